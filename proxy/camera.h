#pragma once

// The one connection to the camera: read, judged and repaired once by the
// library's stream engine, each whole frame handed to the hub.

#include <string>

#include "hub.h"

struct source_settings {
    std::string url;          // http:// or https://, or "-" for standard input
    std::string credentials;  // user:password for the camera, or empty
    long timeout = 10;        // seconds the camera may send nothing before it counts as lost
};

// The largest frame held; one larger is counted and dropped, since no
// viewer can be sent a part of a frame.
inline constexpr std::size_t frame_limit = 16u << 20;

// Reads the source until the proxy stops: a camera is reconnected with a
// growing wait whenever it ends or fails, standard input is read to its end.
// False if it failed: out of memory, or a read error.
bool run_source(const source_settings& settings, hub& frames);

// Wakes the source's thread, once the hub has been told to stop, so that
// it ends at once, even while the camera sends nothing.
void stop_source();

// The URL as the logs may show it: no user name, password or query, which
// cameras also use for credentials.
std::string printable_url(const std::string& url);

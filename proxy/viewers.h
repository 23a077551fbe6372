#pragma once

// The viewers' side: an HTTP server of the library that serves the hub's
// frames on four paths, and nothing else.

#include <string>

#include "hub.h"

struct server_settings {
    std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
    unsigned short port = 8090;
    unsigned max_viewers = 32;
};

class viewers {
public:
    viewers(const server_settings& settings, hub& frames)
        : settings_(settings), context_{frames, settings.max_viewers} {}
    ~viewers() { stop(); }
    viewers(const viewers&) = delete;
    viewers& operator=(const viewers&) = delete;

    // Listens; false, with the reason in why, if it cannot.
    bool start(std::string& why);
    // Closes every connection; the hub must have been told to stop, so that
    // no viewer waits for a frame.
    void stop();

    struct context {
        hub& frames;
        unsigned max_viewers;
    };

private:
    server_settings settings_;
    context context_;
    struct MHD_Daemon* daemon_ = nullptr;
};

#pragma once

// The viewers' side: an HTTP server of the library that serves the hub's
// frames on four paths, and nothing else, from one thread of its own.

#include <memory>
#include <string>
#include <thread>

#include "hub.h"

struct server_settings {
    std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
    unsigned short port = 8090;
    unsigned max_viewers = 32;
};

class viewers {
public:
    viewers(const server_settings& settings, hub& frames);
    ~viewers();
    viewers(const viewers&) = delete;
    viewers& operator=(const viewers&) = delete;

    // Listens and starts serving; false, with the reason in why, if it cannot.
    bool start(std::string& why);
    // Closes every connection and ends the thread.
    void stop();

    struct state;

private:
    std::unique_ptr<state> state_;
    std::thread loop_;
};

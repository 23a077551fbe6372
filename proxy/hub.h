#pragma once

// What the camera's thread and the server's share: the newest whole
// frame, the counts /status shows, and the word to stop. Frames are
// immutable once published and shared by reference, so a viewer that is
// still sending an old one holds it alone, and the camera never waits for
// anyone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dhtfix.h"

// The proxy's own stream: its type, with the boundary, and the boundary's
// line, which ends each part as soon as its frame is sent.
inline constexpr char stream_type[] = "multipart/x-mixed-replace;boundary=dhtproxy-frame";
inline constexpr char boundary_line[] = "\r\n--dhtproxy-frame\r\n";

struct frame {
    std::uint64_t number = 0;  // from 1, of the frames served, in the order the camera sent them
    std::vector<std::uint8_t> jpeg;
    std::string head;  // the part's headers on /stream.mjpeg
};

enum class source_state { connecting, connected, waiting, ended };

struct hub_counts {
    std::uint64_t frames_in = 0, repaired = 0, with_tables = 0, needs_none = 0;
    std::uint64_t unfit = 0, not_whole = 0, passed = 0;  // as they came
    std::uint64_t too_large = 0;  // dropped: no viewer can be given a part of a frame
    std::uint64_t last_unfit = 0; // the number of the last frame the tables did not fit
};

class hub {
public:
    // Takes a judged frame, and serves it unless serve is false; too large
    // ones are only counted.
    void publish(std::vector<std::uint8_t> jpeg, dhtfix_stream_kind kind, bool serve = true);

    std::shared_ptr<const frame> latest();
    // Called, on the camera's thread, after each frame is published; empty:
    // none.
    void on_frame(std::function<void()> listener);

    void set_source(source_state state);
    void stop();
    bool stopping() const { return stopping_.load(); }
    // Waits up to the time given, or until the proxy stops; true if it stops.
    bool sleep(std::chrono::milliseconds time);

    // The /status document, with what the server counts.
    std::string status_json(std::size_t viewers, std::uint64_t bytes_out);

private:
    bool take(std::vector<std::uint8_t> jpeg, dhtfix_stream_kind kind, bool serve);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const frame> latest_;
    hub_counts counts_;
    source_state source_ = source_state::connecting;
    std::uint64_t published_ = 0;
    std::mutex listener_mutex_;
    std::function<void()> listener_;
    std::atomic<bool> stopping_{false};
};

// One line on standard error, with the program's name in front; quiet
// lines are left out under -q.
enum class importance { event, failure };
void log_line(importance level, const char* format, ...) __attribute__((format(printf, 2, 3)));
extern bool quiet;

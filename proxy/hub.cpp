/*
 * Holds the state that the source thread and the server share, each part under a lock. publish
 * counts every judged frame by kind. Unless a frame is too large or not to be served, publish
 * wraps it as a numbered, immutable frame with its part headers and makes it the latest. After
 * that it calls the listener. Readers take the latest frame as a shared pointer. stop and sleep
 * let waiting loops end promptly, and status_json renders the counts as JSON.
 */
#include "hub.h"

#include <cstdarg>
#include <cstdio>

bool quiet = false;

void log_line(importance level, const char* format, ...) {
    // Under -q only failures are written.
    if (quiet && level != importance::failure) return;
    // One write per line, so that lines from different threads never mix.
    char line[1024];
    std::va_list args;
    va_start(args, format);
    // The message gets at most sizeof line - n - 1 bytes including its terminator, so the
    // terminator lands at index 1022 at most. Clamping n to 1022 therefore always leaves room for
    // the newline, which replaces that terminator. A 2000-character message is written as 1023
    // bytes.
    int n = std::snprintf(line, sizeof line, "dhtproxy: ");
    n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, args);
    va_end(args);
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n] = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(n) + 1, stderr);
}

void hub::publish(std::vector<std::uint8_t> jpeg, dhtfix_stream_kind kind, bool serve) {
    // The listener is called after mutex_ is released, under its own lock, so it can call latest()
    // without deadlocking.
    if (!take(std::move(jpeg), kind, serve)) return;
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_) listener_();
}

void hub::on_frame(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = std::move(listener);
}

// Returns whether a new latest frame was made.
bool hub::take(std::vector<std::uint8_t> jpeg, dhtfix_stream_kind kind, bool serve) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (kind) {
    case DHTFIX_IMAGE_REPAIRED: ++counts_.repaired; break;
    case DHTFIX_IMAGE_HAS_TABLES: ++counts_.with_tables; break;
    case DHTFIX_IMAGE_UNFIT: ++counts_.unfit; break;
    case DHTFIX_IMAGE_NOT_WHOLE: ++counts_.not_whole; break;
    case DHTFIX_IMAGE_TOO_LARGE: ++counts_.too_large; break;
    case DHTFIX_IMAGE_NEEDS_NONE: ++counts_.needs_none; break;
    default: ++counts_.passed; break;
    }
    // frames_in counts every judged frame, including too-large and unserved ones, so last_unfit is
    // a position among all frames, not a served frame's number.
    ++counts_.frames_in;
    if (kind == DHTFIX_IMAGE_UNFIT) counts_.last_unfit = counts_.frames_in;
    if (kind == DHTFIX_IMAGE_TOO_LARGE || !serve) return false;
    auto f = std::make_shared<frame>();
    // Only served frames are numbered, so numbers stay consecutive for viewers.
    f->number = ++published_;
    // The header uses the size before the vector is moved into the frame.
    f->head = "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
    f->jpeg = std::move(jpeg);
    // The previous frame is freed only when the last viewer holding it lets go.
    latest_ = std::move(f);
    return true;
}

std::shared_ptr<const frame> hub::latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

void hub::set_source(source_state state) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = state;
}

void hub::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the flag under mutex_ keeps a sleeper from missing the notification between its
        // predicate check and its wait.
        stopping_ = true;
    }
    changed_.notify_all();
}

bool hub::sleep(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, time, [&] { return stopping_.load(); });
}

std::string hub::status_json(std::size_t viewers, std::uint64_t bytes_out) {
    hub_counts c;
    source_state s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        c = counts_;
        s = source_;
    }
    static const char* const states[] = {"connecting", "connected", "waiting", "ended"};
    char text[640];
    std::snprintf(text, sizeof text,
                  "{\"source\": \"%s\", \"frames_in\": %llu, \"repaired\": %llu, \"left_alone\": %llu, "
                  "\"with_tables\": %llu, \"needs_none\": %llu, \"unfit\": %llu, \"last_unfit_frame\": %llu, \"not_whole\": %llu, "
                  "\"passed\": %llu, \"too_large\": %llu, \"viewers\": %zu, \"bytes_out\": %llu}\n",
                  states[static_cast<int>(s)], static_cast<unsigned long long>(c.frames_in),
                  static_cast<unsigned long long>(c.repaired),
                  static_cast<unsigned long long>(c.unfit + c.not_whole + c.passed + c.too_large),
                  static_cast<unsigned long long>(c.with_tables), static_cast<unsigned long long>(c.needs_none),
                  static_cast<unsigned long long>(c.unfit),
                  static_cast<unsigned long long>(c.last_unfit), static_cast<unsigned long long>(c.not_whole),
                  static_cast<unsigned long long>(c.passed), static_cast<unsigned long long>(c.too_large),
                  viewers, static_cast<unsigned long long>(bytes_out));
    return text;
}

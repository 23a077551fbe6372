/*
 * Turns the camera's HTTP stream, or standard input, into whole frames for the hub. Bytes from
 * curl's write callback, or from reads of standard input, are fed to the library's stream engine.
 * The engine calls back with the bytes of each image and then with the image's judgement, and each
 * finished image is handed to the hub. run_source loops over connections with a growing wait
 * between them. stop_source wakes the transfer's poll from another thread through the handle
 * shared under multi_mutex.
 */
#include "camera.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "os.h"

namespace {

// Collects each image's bytes from the engine and publishes it whole.
struct intake {
    // The hub that each finished image is handed to, and whose stopping flag cuts the engine's
    // callbacks short.
    hub& frames;
    // The image being assembled; it is moved out whole into publish, then replaced.
    std::vector<std::uint8_t> building;
    // Set once an image outgrows the limit; later bytes of that image are dropped, and the image
    // is published as too large.
    bool overflow = false;
    bool discard = false;  // what a lost connection leaves held is no frame
    bool ending = false;   // an image cut by the end of the input is none either
    // Images handed to the hub, counting too-large ones but not cut ones; run_source compares it
    // across a connection to reset its wait.
    std::uint64_t published = 0;
};

// Called by the engine for each run of bytes. It returns non-zero only when the hub is stopping,
// and zero otherwise, including on overflow. Bytes outside an image are ignored because the hub
// writes its own part headers.
int take_bytes(void* user, const void* data, std::size_t size, int in_image) {
    auto& in = *static_cast<intake*>(user);
    if (in.frames.stopping()) return 1;
    if (in_image == 0 || in.overflow) return 0;  // the camera's own framing is replaced
    // Room for the segment a repair adds to a frame the engine held.
    if (in.building.size() + size > frame_limit + 1024) {
        in.overflow = true;
        // Releases the memory of the oversized image at once instead of keeping it until the image
        // ends.
        in.building = {};
        return 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    in.building.insert(in.building.end(), bytes, bytes + size);
    return 0;
}

// Called by the engine when an image ends, with its kind. It publishes the collected bytes unless
// a lost connection is being finished.
void take_image(void* user, const dhtfix_stream_image* image) {
    auto& in = *static_cast<intake*>(user);
    // The capacity is read before the buffer is moved away; the next buffer reserves that much,
    // capped at frame_limit, so frames of similar size do not regrow it.
    const std::size_t expected = in.building.capacity();
    if (!in.discard) {
        // Cut short by the end of the input, it is counted but not served.
        const bool cut = in.ending && image->kind == DHTFIX_IMAGE_NOT_WHOLE;
        in.frames.publish(std::move(in.building), in.overflow ? DHTFIX_IMAGE_TOO_LARGE : image->kind, !cut);
        in.published += cut ? 0 : 1;
    }
    // A moved-from vector has no guaranteed state, so it is reset before it is reused.
    in.building = {};
    in.building.reserve(std::min(expected, frame_limit));
    in.overflow = false;
}

struct engine {
    intake in;
    dhtfix_stream* stream = nullptr;

    // If dhtfix_stream_new fails, stream stays null; run_source checks for that before using the
    // engine.
    explicit engine(hub& frames) : in{frames, {}} {
        dhtfix_stream_options options{};
        options.limit = frame_limit;
        options.write = take_bytes;
        options.image = take_image;
        options.user = &in;
        dhtfix_stream_new(&options, &stream);
    }
    ~engine() { dhtfix_stream_free(stream); }
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    bool feed(const void* data, std::size_t size) { return dhtfix_stream_feed(stream, data, size) == DHTFIX_OK; }
    // Ends one input; after a lost connection, what is held is dropped.
    void finish(bool whole) {
        in.discard = !whole;
        in.ending = true;
        dhtfix_stream_finish(stream);
        in.discard = false;
        in.ending = false;
        in.building.clear();
        in.overflow = false;
    }
};

struct transfer {
    engine& images;
    hub& frames;
    const std::string& shown;
    bool connected = false;
    long refused = 0;  // an HTTP status that is no success
    bool fed_failed = false;
    CURL* curl = nullptr;
};

// curl's write callback. Returning anything other than size makes curl abort the transfer with a
// write error, which is how a refusal or a failed feed ends it.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto& t = *static_cast<transfer*>(user);
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        // A refusal's body, as after a failed authentication, is no stream.
        t.refused = code;
        return 0;
    }
    // The source is marked connected only on the first successful body bytes of this connection,
    // not when the socket opens.
    if (!t.connected) {
        t.connected = true;
        t.frames.set_source(source_state::connected);
        log_line(importance::event, "source connected: %s", t.shown.c_str());
    }
    if (!t.images.feed(data, size)) {
        t.fed_failed = true;
        return 0;
    }
    return size;
}

// The transfer's handle, which stop_source wakes.
std::mutex multi_mutex;
// Set only while perform runs, and cleared under the lock before the handle is cleaned up, so
// stop_source never wakes a freed handle.
CURLM* current_multi = nullptr;

// Runs the transfer until it ends or the proxy stops.
CURLcode perform(CURL* curl, hub& frames) {
    // The multi interface is used so that curl_multi_poll, which can be woken by
    // curl_multi_wakeup, replaces a blocking easy perform.
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    {
        std::lock_guard<std::mutex> lock(multi_mutex);
        current_multi = multi;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (!frames.stopping()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            // Any multi-level failure is reported as CURLE_OUT_OF_MEMORY.
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int left = 0;
            if (CURLMsg* done = curl_multi_info_read(multi, &left)) result = done->data.result;
            break;
        }
        // Waits up to one second for socket activity; a wakeup from stop_source returns earlier,
        // and the loop then sees stopping.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(multi_mutex);
        current_multi = nullptr;
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
}

// One connection, to its end; returns why it ended, or "" when it stopped.
std::string connect_once(const source_settings& settings, const std::string& shown, engine& images, hub& frames) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return "cannot start a transfer";
    // t and error live on this stack frame and curl writes into both, so they must outlive perform
    // and are not read after the handle is cleaned up.
    transfer t{images, frames, shown};
    t.curl = curl;
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, settings.url.c_str());
    // Only the web's own protocols, before and after a redirect.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    if (!settings.credentials.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, settings.credentials.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "dhtproxy/" DHTFIX_VERSION);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.timeout);
    // Silence for the timeout is a lost camera.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.timeout);
    // Keeps curl from using signals, which matters because the transfer runs on its own thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // A frame in a few reads, not one every 16 KiB.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    const CURLcode result = perform(curl, frames);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // A refusal without a body never reached on_body.
    if (t.refused == 0 && code != 0 && (code < 200 || code > 299)) t.refused = code;
    curl_easy_cleanup(curl);
    // Only a transfer that ended with CURLE_OK lets the engine publish what it still holds.
    images.finish(result == CURLE_OK);
    if (frames.stopping()) return "";
    // The HTTP status is checked before curl's error because on_body's refusal also leaves curl
    // with a write error, and the status says more.
    if (t.refused != 0) return "the camera answered HTTP " + std::to_string(t.refused);
    if (t.fed_failed) return "out of memory";
    if (result != CURLE_OK) return error[0] != '\0' ? error : curl_easy_strerror(result);
    const char* note = dhtfix_stream_note(images.stream);
    if (note != nullptr) return std::string("no frames in what it sent: ") + note;
    return "the camera ended the stream";
}

// Reads standard input until it ends, fails or the proxy stops. Returns false only for a read
// error or a feed that failed while the proxy was not stopping.
bool read_standard_input(engine& images, hub& frames) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    frames.set_source(source_state::connected);
    bool failed = false;
    while (!frames.stopping()) {
        // Waits at most 200 ms for data, so stopping is checked at least that often.
        if (!os_wait_readable(stdin, 200)) continue;
        const std::ptrdiff_t n = os_read_some(stdin, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            log_line(importance::failure, "standard input: %s", os_error_text(os_error()));
            failed = true;
            break;
        }
        if (!images.feed(buffer.data(), static_cast<std::size_t>(n))) {
            // Once the hub is stopping, a failed feed is neither logged nor counted as a failure.
            if (!frames.stopping()) log_line(importance::failure, "out of memory");
            failed = !frames.stopping();
            break;
        }
    }
    images.finish(!failed && !frames.stopping());
    frames.set_source(source_state::ended);
    if (frames.stopping()) return true;
    const char* note = dhtfix_stream_note(images.stream);
    if (note != nullptr) log_line(importance::failure, "no frames on standard input: %s", note);
    if (!failed) log_line(importance::event, "standard input ended");
    return !failed;
}

}  // namespace

// For example, user:pass@cam/video?pwd=x with an http scheme is shown as the camera's URL ending
// in /video?..., so the logs reveal that a query existed without its contents. Any URL that curl
// cannot parse is shown as "(unreadable URL)".
std::string printable_url(const std::string& url) {
    std::string shown = "(unreadable URL)";
    CURLU* parts = curl_url();
    if (parts == nullptr) return shown;
    char* text = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        curl_url_set(parts, CURLUPART_USER, nullptr, 0);
        curl_url_set(parts, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(parts, CURLUPART_OPTIONS, nullptr, 0);
        // The query is only checked for existence here; its text is freed at once.
        const bool query = curl_url_get(parts, CURLUPART_QUERY, &text, 0) == CURLUE_OK;
        curl_free(text);
        curl_url_set(parts, CURLUPART_QUERY, nullptr, 0);
        curl_url_set(parts, CURLUPART_FRAGMENT, nullptr, 0);
        if (curl_url_get(parts, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            shown = std::string(text) + (query ? "?..." : "");
            curl_free(text);
        }
    }
    curl_url_cleanup(parts);
    return shown;
}

bool run_source(const source_settings& settings, hub& frames) {
    engine images(frames);
    if (images.stream == nullptr) {
        log_line(importance::failure, "out of memory");
        return false;
    }
    if (settings.url == "-") return read_standard_input(images, frames);
    const std::string shown = printable_url(settings.url);
    // The wait between attempts in seconds: 1, 2, 4, 8, 16, then capped at 30.
    long wait = 1;
    while (!frames.stopping()) {
        frames.set_source(source_state::connecting);
        const std::uint64_t before = images.in.published;
        const std::string why = connect_once(settings, shown, images, frames);
        if (frames.stopping()) break;
        // A camera that gave frames before it went is tried again soon.
        if (images.in.published > before) wait = 1;
        frames.set_source(source_state::waiting);
        log_line(importance::failure, "source lost: %s: %s", shown.c_str(), why.c_str());
        log_line(importance::event, "reconnecting in %ld s", wait);
        // The sleep returns true when the proxy stops, so shutdown does not wait out the delay.
        if (frames.sleep(std::chrono::seconds(wait))) break;
        wait = std::min(wait * 2, 30L);
    }
    return true;
}

// The lock keeps perform from cleaning up the handle between the null check and the wakeup.
void stop_source() {
    std::lock_guard<std::mutex> lock(multi_mutex);
    if (current_multi != nullptr) curl_multi_wakeup(current_multi);
}

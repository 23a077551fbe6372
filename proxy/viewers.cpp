#include "viewers.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>

#include <cstring>
#include <list>

#include "os.h"

namespace {

const char index_page[] =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Camera</title>\n"
    "<style>html,body{margin:0;height:100%;background:#000}"
    "img{display:block;width:100%;height:100%;object-fit:contain}</style>\n"
    "</head><body><img src=\"stream.mjpeg\" alt=\"the camera's stream\"></body></html>\n";

enum class page { index, stream, snapshot, status, none };

page page_of(const char* path) {
    if (path == nullptr) return page::none;
    if (std::strcmp(path, "/") == 0) return page::index;
    if (std::strcmp(path, "/stream.mjpeg") == 0) return page::stream;
    if (std::strcmp(path, "/snapshot.jpg") == 0) return page::snapshot;
    if (std::strcmp(path, "/status") == 0) return page::status;
    return page::none;
}

// A viewer of /stream.mjpeg. It is sent whole parts only, one at a time,
// each the newest frame when the one before has left: one that falls
// behind skips frames and holds no one back.
struct viewer {
    viewers::state& server;
    evhttp_request* request;
    std::string address;
    std::uint64_t last = 0, sent = 0, skipped = 0;
    bool sending = false;
};

}  // namespace

struct viewers::state {
    server_settings settings;
    hub& frames;
    event_base* base = nullptr;
    evhttp* http = nullptr;
    event* frame_came = nullptr;
    std::list<viewer> watching;
    std::uint64_t bytes_out = 0;  // of the bodies, all on the server's thread
};

namespace {

// A frame's bytes go to the socket from the frame itself, which the buffer
// holds until they have left.
void release_frame(const void*, std::size_t, void* hold) { delete static_cast<std::shared_ptr<const frame>*>(hold); }

void add_frame(evbuffer* out, const std::shared_ptr<const frame>& f) {
    evbuffer_add_reference(out, f->jpeg.data(), f->jpeg.size(), release_frame, new std::shared_ptr<const frame>(f));
}

void no_caching(evhttp_request* request) {
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Cache-Control", "no-cache, no-store, must-revalidate");
    evhttp_add_header(headers, "Pragma", "no-cache");
}

// Sends the body, or for HEAD its length alone: the library would send
// the body to HEAD too.
void send_body(viewers::state& s, evhttp_request* request, int code, const char* reason, evbuffer* body) {
    const std::size_t size = evbuffer_get_length(body);
    if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
        evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Length", std::to_string(size).c_str());
        evhttp_send_reply(request, code, reason, nullptr);
    } else {
        s.bytes_out += size;
        evhttp_send_reply(request, code, reason, body);
    }
    evbuffer_free(body);
}

void send_text(viewers::state& s, evhttp_request* request, int code, const char* reason, const std::string& text,
               const char* type) {
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", type);
    no_caching(request);
    if (code == HTTP_BADMETHOD) evhttp_add_header(headers, "Allow", "GET, HEAD");
    if (code == HTTP_SERVUNAVAIL) evhttp_add_header(headers, "Retry-After", "1");
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, text.data(), text.size());
    send_body(s, request, code, reason, body);
}

void part_sent(evhttp_connection* connection, void* arg);

// Sends the newest frame if it is newer than the last one sent.
void send_newest(viewer& v) {
    std::shared_ptr<const frame> f = v.server.frames.latest();
    if (!f || f->number <= v.last) return;
    if (v.last != 0) v.skipped += f->number - v.last - 1;
    v.last = f->number;
    v.sending = true;
    evbuffer* part = evbuffer_new();
    evbuffer_add(part, f->head.data(), f->head.size());
    add_frame(part, f);
    evbuffer_add(part, boundary_line, sizeof boundary_line - 1);
    v.server.bytes_out += evbuffer_get_length(part);
    evhttp_send_reply_chunk_with_cb(v.request, part, part_sent, &v);
    evbuffer_free(part);
}

// The opening boundary line has left: the viewer is ready for a frame.
void opened(evhttp_connection*, void* arg) {
    auto& v = *static_cast<viewer*>(arg);
    v.sending = false;
    send_newest(v);
}

void part_sent(evhttp_connection* connection, void* arg) {
    ++static_cast<viewer*>(arg)->sent;
    opened(connection, arg);
}

void log_left(const viewer& v) {
    log_line(importance::event, "viewer left: %s (%llu frames, %llu skipped)", v.address.c_str(),
             static_cast<unsigned long long>(v.sent), static_cast<unsigned long long>(v.skipped));
}

void viewer_gone(evhttp_connection*, void* arg) {
    auto* v = static_cast<viewer*>(arg);
    // A connection that failed while its reply was still being sent leaves
    // the request to whoever was sending it.
    if (evhttp_request_get_connection(v->request) == nullptr) evhttp_send_reply_end(v->request);
    log_left(*v);
    v->server.watching.remove_if([v](const viewer& w) { return &w == v; });
}

// On the server's thread, woken by the camera's: each viewer that is not
// still sending a part gets the new frame.
void frame_came(evutil_socket_t, short, void* arg) {
    auto& s = *static_cast<viewers::state*>(arg);
    for (auto at = s.watching.begin(); at != s.watching.end();) {
        viewer& v = *at++;  // a viewer whose connection fails may leave the list
        if (!v.sending) send_newest(v);
    }
}

void answer_stream(viewers::state& s, evhttp_request* request) {
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
        evhttp_add_header(headers, "Content-Type", stream_type);
        no_caching(request);
        evhttp_send_reply(request, HTTP_OK, "OK", nullptr);
        return;
    }
    if (s.watching.size() >= s.settings.max_viewers) {
        send_text(s, request, HTTP_SERVUNAVAIL, "Service Unavailable", "too many viewers\n", "text/plain");
        return;
    }
    evhttp_connection* connection = evhttp_request_get_connection(request);
    char* host = nullptr;
    ev_uint16_t port = 0;
    evhttp_connection_get_peer(connection, &host, &port);
    const std::string where = host == nullptr ? "?" : std::strchr(host, ':') != nullptr
                                                          ? "[" + std::string(host) + "]:" + std::to_string(port)
                                                          : std::string(host) + ":" + std::to_string(port);
    viewer& v = s.watching.emplace_back(viewer{s, request, where});
    log_line(importance::event, "viewer came: %s", v.address.c_str());
    evhttp_connection_set_closecb(connection, viewer_gone, &v);
    // A frame in as few writes as the socket takes: the library's default,
    // 16 KiB a write, costs a system call for each.
    bufferevent* socket = evhttp_connection_get_bufferevent(connection);
    bufferevent_set_max_single_write(socket, 1 << 22);
    // What the system holds for a viewer is late already, and out of reach
    // of the skipping: a few frames' worth, not the megabytes it would grow to.
    os_limit_send_buffer(bufferevent_getfd(socket), 512 * 1024);
    evhttp_add_header(headers, "Content-Type", stream_type);
    no_caching(request);
    evhttp_send_reply_start(request, HTTP_OK, "OK");
    // The body begins with the first boundary line; each part then ends
    // with the next one.
    evbuffer* opening = evbuffer_new();
    evbuffer_add(opening, boundary_line, sizeof boundary_line - 1);
    s.bytes_out += sizeof boundary_line - 1;
    v.sending = true;
    evhttp_send_reply_chunk_with_cb(request, opening, opened, &v);
    evbuffer_free(opening);
}

void answer_snapshot(viewers::state& s, evhttp_request* request) {
    std::shared_ptr<const frame> f = s.frames.latest();
    if (!f) {
        send_text(s, request, HTTP_SERVUNAVAIL, "Service Unavailable", "no frame yet\n", "text/plain");
        return;
    }
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "image/jpeg");
    no_caching(request);
    evbuffer* body = evbuffer_new();
    add_frame(body, f);
    send_body(s, request, HTTP_OK, "OK", body);
}

void answer(evhttp_request* request, void* arg) {
    auto& s = *static_cast<viewers::state*>(arg);
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
    // A request for another host's URL is not ours to answer: no proxy.
    const page p = uri == nullptr || evhttp_uri_get_host(uri) != nullptr ? page::none : page_of(evhttp_uri_get_path(uri));
    if (p == page::none) return send_text(s, request, HTTP_NOTFOUND, "Not Found", "not found\n", "text/plain");
    const evhttp_cmd_type method = evhttp_request_get_command(request);
    if (method != EVHTTP_REQ_GET && method != EVHTTP_REQ_HEAD)
        return send_text(s, request, HTTP_BADMETHOD, "Method Not Allowed", "only GET and HEAD\n", "text/plain");
    switch (p) {
    case page::stream: return answer_stream(s, request);
    case page::snapshot: return answer_snapshot(s, request);
    case page::status: return send_text(s, request, HTTP_OK, "OK", s.frames.status_json(s.watching.size(), s.bytes_out), "application/json");
    default: return send_text(s, request, HTTP_OK, "OK", index_page, "text/html; charset=utf-8");
    }
}

}  // namespace

viewers::viewers(const server_settings& settings, hub& frames) : state_(new state{settings, frames, nullptr, nullptr, nullptr, {}}) {}

viewers::~viewers() { stop(); }

bool viewers::start(std::string& why) {
    state& s = *state_;
    // The camera's thread wakes this one through the library's own lock.
    if (evthread_use_pthreads() != 0 || (s.base = event_base_new()) == nullptr ||
        (s.http = evhttp_new(s.base)) == nullptr) {
        why = "the HTTP server did not start";
        return false;
    }
    // Every method reaches answer, which allows GET and HEAD alone.
    evhttp_set_allowed_methods(s.http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                           EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE |
                                           EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    evhttp_set_max_headers_size(s.http, 16 * 1024);
    evhttp_set_max_body_size(s.http, 16 * 1024);
    // A viewer that takes nothing for a minute is gone.
    evhttp_set_timeout(s.http, 60);
    evhttp_set_gencb(s.http, answer, &s);
    if (evhttp_bind_socket_with_handle(s.http, s.settings.address.c_str(), s.settings.port) == nullptr) {
        why = "in use, or not an address of this machine";
        return false;
    }
    s.frame_came = event_new(s.base, -1, 0, frame_came, &s);
    s.frames.on_frame([&s] { event_active(s.frame_came, 0, 0); });
    loop_ = std::thread([&s] { event_base_loop(s.base, EVLOOP_NO_EXIT_ON_EMPTY); });
    return true;
}

void viewers::stop() {
    state& s = *state_;
    if (s.base == nullptr) return;
    s.frames.on_frame(nullptr);
    event_base_loopbreak(s.base);
    if (loop_.joinable()) loop_.join();
    for (viewer& v : s.watching) {
        log_left(v);
        evhttp_connection_set_closecb(evhttp_request_get_connection(v.request), nullptr, nullptr);
    }
    s.watching.clear();
    if (s.http != nullptr) evhttp_free(s.http);
    if (s.frame_came != nullptr) event_free(s.frame_came);
    // What closing the connections left for the loop to free.
    event_base_loop(s.base, EVLOOP_NONBLOCK);
    event_base_free(s.base);
    s.base = nullptr;
    s.http = nullptr;
    s.frame_came = nullptr;
}

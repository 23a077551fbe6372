#include "viewers.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "os.h"

using context = viewers::context;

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

page page_of(const char* url) {
    if (std::strcmp(url, "/") == 0) return page::index;
    if (std::strcmp(url, "/stream.mjpeg") == 0) return page::stream;
    if (std::strcmp(url, "/snapshot.jpg") == 0) return page::snapshot;
    if (std::strcmp(url, "/status") == 0) return page::status;
    return page::none;
}

std::string address_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

// Copies what of a piece lies at position at onward; advances at and out.
std::size_t copy_piece(const void* piece, std::size_t size, std::size_t& at, char*& out, std::size_t& room) {
    if (at >= size || room == 0) {
        at -= at >= size ? size : 0;
        return 0;
    }
    const std::size_t n = std::min(size - at, room);
    std::memcpy(out, static_cast<const char*>(piece) + at, n);
    out += n;
    room -= n;
    at = 0;
    return n;
}

// A viewer of /stream.mjpeg: whole parts only, each the newest frame when
// it begins, so one that falls behind skips frames and holds no one back.
struct viewer {
    hub& frames;
    std::string address;
    int socket;
    std::shared_ptr<const frame> current;  // the part being sent
    std::size_t at = 0;                    // how much of it is sent
    std::uint64_t last = 0, sent = 0, dropped = 0;
    bool opened = false;
};

ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto& v = *static_cast<viewer*>(cls);
    const std::size_t line = sizeof boundary_line - 1;
    if (!v.opened) {
        // The body begins with the first boundary line; each part then ends
        // with the next one.
        std::memcpy(buffer, boundary_line, line);
        v.opened = true;
        v.frames.bytes_out += line;
        return static_cast<ssize_t>(line);
    }
    if (!v.current) {
        std::shared_ptr<const frame> next;
        // While no frame comes, as when the camera is away, a viewer that
        // leaves is noticed within a second, and its place freed.
        while (!(next = v.frames.next(v.last, std::chrono::seconds(1)))) {
            if (v.frames.stopping()) return MHD_CONTENT_READER_END_OF_STREAM;
            if (os_peer_gone(v.socket)) return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        if (v.last != 0) v.dropped += next->number - v.last - 1;
        v.last = next->number;
        v.current = std::move(next);
        v.at = 0;
    }
    const frame& f = *v.current;
    char* out = buffer;
    std::size_t room = max, at = v.at;
    copy_piece(f.head.data(), f.head.size(), at, out, room);
    copy_piece(f.jpeg.data(), f.jpeg.size(), at, out, room);
    copy_piece(boundary_line, line, at, out, room);
    const auto n = static_cast<std::size_t>(out - buffer);
    v.at += n;
    if (v.at == f.head.size() + f.jpeg.size() + line) {
        v.current.reset();
        ++v.sent;
    }
    v.frames.bytes_out += n;
    return static_cast<ssize_t>(n);
}

void viewer_gone(void* cls) {
    auto* v = static_cast<viewer*>(cls);
    --v->frames.viewers;
    log_line(importance::event, "viewer left: %s (%llu frames, %llu skipped)", v->address.c_str(),
             static_cast<unsigned long long>(v->sent), static_cast<unsigned long long>(v->dropped));
    delete v;
}

// A snapshot: one frame, held by the response while it is sent.
struct snapshot {
    hub& frames;
    std::shared_ptr<const frame> image;
};

ssize_t read_snapshot(void* cls, std::uint64_t pos, char* buffer, std::size_t max) {
    auto& s = *static_cast<snapshot*>(cls);
    const std::size_t n = std::min(max, s.image->jpeg.size() - static_cast<std::size_t>(pos));
    std::memcpy(buffer, s.image->jpeg.data() + pos, n);
    s.frames.bytes_out += n;
    return static_cast<ssize_t>(n);
}

void snapshot_done(void* cls) { delete static_cast<snapshot*>(cls); }

ssize_t read_nothing(void*, std::uint64_t, char*, std::size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

void no_caching(MHD_Response* response) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache, no-store, must-revalidate");
    MHD_add_response_header(response, MHD_HTTP_HEADER_PRAGMA, "no-cache");
}

MHD_Result send(MHD_Connection* connection, unsigned code, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;
    const MHD_Result result = MHD_queue_response(connection, code, response);
    MHD_destroy_response(response);
    return result;
}

// The stream's headers, for GET and HEAD alike.
MHD_Result send_stream(MHD_Connection* connection, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;
    // As camera servers send it: no chunks, the body ends with the connection.
    MHD_set_response_options(response, MHD_RF_HTTP_1_0_SERVER, MHD_RO_END);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, stream_type);
    no_caching(response);
    return send(connection, MHD_HTTP_OK, response);
}

MHD_Result send_text(hub& frames, MHD_Connection* connection, unsigned code, const std::string& text,
                     const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    no_caching(response);
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (code == MHD_HTTP_SERVICE_UNAVAILABLE) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    frames.bytes_out += text.size();
    return send(connection, code, response);
}

MHD_Result answer_stream(context& self, MHD_Connection* connection, bool head) {
    hub& frames = self.frames;
    if (head) {
        MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64, read_nothing, nullptr, nullptr);
        return send_stream(connection, response);
    }
    if (frames.viewers.fetch_add(1) >= self.max_viewers) {
        --frames.viewers;
        return send_text(frames, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many viewers\n", "text/plain");
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* v = new viewer{frames, address_of(connection), info != nullptr ? info->connect_fd : -1, nullptr, 0, 0, 0, 0, false};
    log_line(importance::event, "viewer came: %s", v->address.c_str());
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 256 * 1024, read_stream, v, viewer_gone);
    if (response == nullptr) {
        viewer_gone(v);
        return MHD_NO;
    }
    return send_stream(connection, response);
}

MHD_Result answer_snapshot(context& self, MHD_Connection* connection) {
    std::shared_ptr<const frame> image = self.frames.latest();
    if (!image) return send_text(self.frames, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame yet\n", "text/plain");
    auto* s = new snapshot{self.frames, std::move(image)};
    MHD_Response* response =
        MHD_create_response_from_callback(s->image->jpeg.size(), 64 * 1024, read_snapshot, s, snapshot_done);
    if (response == nullptr) {
        delete s;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
    no_caching(response);
    return send(connection, MHD_HTTP_OK, response);
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, std::size_t*, void**) {
    auto& self = *static_cast<context*>(cls);
    const page p = page_of(url);
    if (p == page::none) return send_text(self.frames, connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return send_text(self.frames, connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "text/plain");
    switch (p) {
    case page::stream: return answer_stream(self, connection, head);
    case page::snapshot: return answer_snapshot(self, connection);
    case page::status: return send_text(self.frames, connection, MHD_HTTP_OK, self.frames.status_json(), "application/json");
    default: return send_text(self.frames, connection, MHD_HTTP_OK, index_page, "text/html; charset=utf-8");
    }
}

}  // namespace

bool viewers::start(std::string& why) {
    sockaddr_storage address{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, settings_.address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(settings_.port);
    } else if (inet_pton(AF_INET6, settings_.address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(settings_.port);
        flags |= MHD_USE_IPv6;
    } else {
        why = "not a numeric address: " + settings_.address;
        return false;
    }
    errno = 0;
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, &context_,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                               // Room to answer "too many viewers" and the other pages.
                               MHD_OPTION_CONNECTION_LIMIT, settings_.max_viewers + 16,
                               // A viewer that takes nothing for a minute is gone.
                               MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(512 * 1024),
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        why = errno != 0 ? os_error_text(errno) : "the HTTP server did not start";
        return false;
    }
    return true;
}

void viewers::stop() {
    if (daemon_ == nullptr) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

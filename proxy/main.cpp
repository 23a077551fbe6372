// dhtproxy [OPTION]... SOURCE: serves one camera's Motion-JPEG stream over
// HTTP to any number of viewers, every frame that lacks Huffman tables
// given the standard ones by the library's stream engine. The camera is
// read once, whatever the number of viewers; a slow viewer skips frames
// and holds no one back; a camera that goes away is reconnected.
//
// Status: 0 when stopped by a signal or at the end of standard input, 1 for
// a usage error, a start that failed, or standard input that could not be
// read.

#include <curl/curl.h>

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "camera.h"
#include "os.h"
#include "viewers.h"

namespace {

const char usage[] =
    "Usage: dhtproxy [OPTION]... SOURCE\n"
    "Serves the Motion-JPEG stream of SOURCE over HTTP, every frame that lacks\n"
    "Huffman tables given the standard ones. SOURCE is a camera's http:// or\n"
    "https:// URL (a multipart/x-mixed-replace stream or raw frames), or - for\n"
    "standard input.\n"
    "\n"
    "  --listen ADDRESS:PORT  where viewers connect (127.0.0.1:8090); 0.0.0.0:PORT\n"
    "                         serves every network this machine is on\n"
    "  --credentials FILE     the camera's user:password, from the first line of FILE\n"
    "  --max-viewers N        viewers of the stream at once (32); one more gets 503\n"
    "  --timeout SECONDS      a camera silent this long is lost, and reconnected (10)\n"
    "  -q                     log failures only\n"
    "  --help                 show this help\n"
    "  --version              show the version\n"
    "  --                     the argument after it is the source\n"
    "\n"
    "Paths: / (a page that shows the stream), /stream.mjpeg, /snapshot.jpg and\n"
    "/status (JSON). SIGINT, SIGTERM or SIGHUP stops it.\n"
    "\n"
    "Exit status: 0 when stopped, 1 for a usage error, a start that failed or\n"
    "standard input that could not be read.\n";

// Returns 1, the exit status for a usage error, so callers can return it directly.
int usage_error(const char* text, const char* arg) {
    std::fprintf(stderr, "dhtproxy: %s%s\nTry 'dhtproxy --help'.\n", text, arg);
    return 1;
}

// The value of --name=VALUE or --name VALUE; nullptr if arg is not it,
// "" if the value is missing.
const char* value_of(const char* option, int argc, char** argv, int& i) {
    // For example, "--listen=[::1]:80" yields "[::1]:80", "--listenx" yields nullptr, and a final
    // "--listen" yields "". When the value is the next argument, i is advanced past it.
    const char* arg = argv[i];
    const std::size_t n = std::strlen(option);
    if (std::strncmp(arg, option, n) != 0) return nullptr;
    if (arg[n] == '=') return arg + n + 1;
    if (arg[n] != '\0') return nullptr;
    return i + 1 < argc ? argv[++i] : "";
}

bool number_of(const char* text, unsigned long low, unsigned long high, unsigned long& out) {
    // A leading digit is required because strtoul also accepts leading spaces and a minus sign,
    // which would turn "-1" into a huge value.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && out >= low && out <= high;
}

// ADDRESS:PORT, the address in brackets if it is IPv6.
bool listen_of(const char* text, server_settings& out) {
    // The last colon separates the port, so the colons of an IPv6 address stay in it. A leading
    // colon, as in ":8090", leaves no address and is rejected.
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text) return false;
    std::string address(text, static_cast<std::size_t>(colon - text));
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
    }
    // inet_pton takes only numeric addresses, so this one name is mapped by hand.
    if (address == "localhost") address = "127.0.0.1";
    unsigned char parsed[16];
    if (inet_pton(AF_INET, address.c_str(), parsed) != 1 && inet_pton(AF_INET6, address.c_str(), parsed) != 1)
        return false;
    unsigned long port = 0;
    if (!number_of(colon + 1, 1, 65535, port)) return false;
    out.address = address;
    out.port = static_cast<unsigned short>(port);
    return true;
}

// The first line of the file, without its line ending; nullptr, or why not.
const char* read_credentials(const char* path, std::string& out) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return os_error_text(os_error());
    char line[4096];
    // fgets keeps at most 4095 bytes, so a longer first line arrives with no newline and is caught
    // below.
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return "cannot be read";
    out = read ? line : "";
    const bool whole = !out.empty() && out.back() == '\n';
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!whole && out.size() == sizeof line - 1) return "its first line is longer than 4095 bytes";
    // An empty file leaves an empty line and fails here.
    if (out.find(':') == std::string::npos) return "its first line is not user:password";
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    source_settings source;
    server_settings server;
    const char* credentials = nullptr;
    bool options_end = false;
    const char* given = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        unsigned long n = 0;
        // A lone "-" is the source, not an option, and everything after "--" is treated as a
        // source.
        if (options_end || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            if (given != nullptr) return usage_error("one source only; a second: ", arg);
            given = arg;
        } else if (std::strcmp(arg, "--") == 0) {
            options_end = true;
        } else if ((value = value_of("--listen", argc, argv, i)) != nullptr) {
            if (!listen_of(value, server))
                return usage_error("--listen needs a numeric ADDRESS:PORT, such as 127.0.0.1:8090 or [::1]:8090: ",
                                   value);
        } else if ((value = value_of("--credentials", argc, argv, i)) != nullptr) {
            if (*value == '\0') return usage_error("--credentials needs a file", "");
            credentials = value;
        } else if ((value = value_of("--max-viewers", argc, argv, i)) != nullptr) {
            if (!number_of(value, 1, 10000, n)) return usage_error("--max-viewers needs a number from 1 to 10000: ", value);
            server.max_viewers = static_cast<unsigned>(n);
        } else if ((value = value_of("--timeout", argc, argv, i)) != nullptr) {
            if (!number_of(value, 1, 3600, n)) return usage_error("--timeout needs seconds from 1 to 3600: ", value);
            source.timeout = static_cast<long>(n);
        } else if (std::strcmp(arg, "-q") == 0) {
            quiet = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            // Exits 1 if the help text cannot be written.
            return std::fputs(usage, stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
        } else if (std::strcmp(arg, "--version") == 0) {
            return std::printf("dhtproxy (dhtfix) %s\n", dhtfix_version()) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
        } else {
            return usage_error("unknown option ", arg);
        }
    }
    if (given == nullptr) return usage_error("no source: give a camera's URL, or - for standard input", "");
    source.url = given;
    if (source.url != "-" && strncasecmp(given, "http://", 7) != 0 && strncasecmp(given, "https://", 8) != 0)
        return usage_error("the source is a camera's http:// or https:// URL, or -", "");
    if (credentials != nullptr) {
        if (const char* why = read_credentials(credentials, source.credentials)) {
            std::fprintf(stderr, "dhtproxy: %s: %s\n", credentials, why);
            return 1;
        }
    }

    // Before any thread starts, so that only this one takes the signals.
    os_hold_stop_signals();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fputs("dhtproxy: the HTTP client library did not start\n", stderr);
        return 1;
    }
    hub frames;
    viewers served(server, frames);
    std::string why;
    // An IPv6 address is bracketed so that the port stays readable in the log.
    const std::string where = server.address.find(':') != std::string::npos
                                  ? "[" + server.address + "]:" + std::to_string(server.port)
                                  : server.address + ":" + std::to_string(server.port);
    if (!served.start(why)) {
        log_line(importance::failure, "cannot listen on %s: %s", where.c_str(), why.c_str());
        curl_global_cleanup();
        return 1;
    }
    // printable_url keeps credentials carried in the URL out of the log.
    const std::string shown = source.url == "-" ? "standard input" : printable_url(source.url);
    log_line(importance::event, "serving http://%s/ from %s", where.c_str(), shown.c_str());

    std::atomic<bool> source_ended{false};
    bool source_ok = true;
    // source_ok is written by this thread and read only after join, which orders the two.
    std::thread reader([&] {
        source_ok = run_source(source, frames);
        source_ended = true;
    });
    // Polls every 100 ms for a stop signal or for the source to finish, as at the end of standard
    // input.
    while (!source_ended && !os_wait_stop_signal(100)) {
    }
    // The hub is stopped first so that every loop sees stopping; then the transfer's poll is
    // woken, the server stopped and the reader joined. curl_global_cleanup waits until no thread
    // uses curl.
    frames.stop();
    stop_source();
    served.stop();
    reader.join();
    curl_global_cleanup();
    log_line(importance::event, "stopped");
    return source_ok ? 0 : 1;
}

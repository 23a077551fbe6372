// dhtcat [OPTION]... [FILE]...: copies a stream of JPEG images to standard
// output with every image that lacks tables repaired by dhtfix's rule: the
// raw concatenated frames that cameras and capture tools write, or the
// multipart/x-mixed-replace body that HTTP cameras serve, with the
// response's headers in front or not. Anything else passes through byte
// for byte. The library's stream engine finds the images; this front end
// reads, writes and reports.
//
// Status: 0 when everything was copied, 1 for a usage error or an input
// that cannot be opened, 2 for a read or write error, which ends the run;
// a reader that goes away ends the run as SIGPIPE does.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhtfix.h"
#include "os.h"

namespace {

const char usage[] =
    "Usage: dhtcat [OPTION]... [FILE]...\n"
    "Copies each FILE, or standard input when there is none or FILE is -, to\n"
    "standard output, with every JPEG image that lacks Huffman tables given the\n"
    "standard ones. Raw concatenated images and multipart/x-mixed-replace bodies\n"
    "(an HTTP response's headers in front or not) are repaired; anything else\n"
    "passes through unchanged.\n"
    "\n"
    "  --split=PATTERN  write each image to a file of its own instead, named by a\n"
    "                   printf pattern with one integer conversion (frames/%06d.jpg)\n"
    "  --force          with --split, replace files that exist\n"
    "  --limit=BYTES    pass images larger than this through unchanged (67108864)\n"
    "  -q               no closing summary on standard error\n"
    "  --help           show this help\n"
    "  --version        show the version\n"
    "  --               the arguments after it are files\n"
    "\n"
    "Exit status: 0 if everything was copied, 1 for a usage error or an input that\n"
    "cannot be opened, 2 for a read or write error.\n";

// The widest field a pattern may ask for: no file name is longer.
constexpr unsigned widest = 255;

struct front {
    const char* split = nullptr;
    bool force = false;
    std::size_t limit = 0;
    unsigned long long index = 0, files = 0;
    std::FILE* file = nullptr;  // the image being written, under its temporary name
    char name[4096], temporary[4200];
    bool failed = false;        // a write failed: the run ends
};

[[noreturn]] void reader_gone() {
    // The shell's convention for a pipe whose reader left: 128 + SIGPIPE.
    std::exit(141);
}

// Ends the image's file: it takes its name only once it is whole.
void close_file(front& f, bool keep) {
    if (f.file == nullptr) return;
    bool ok = std::fclose(f.file) == 0;
    f.file = nullptr;
    if (keep && ok && !os_rename(f.temporary, f.name, f.force)) {
        std::fprintf(stderr, "dhtcat: %s: %s\n", f.name, f.force ? os_error_text(os_error()) : "exists; --force replaces it");
        f.failed = true;
        ok = false;
    } else if (!ok) {
        std::fprintf(stderr, "dhtcat: %s: %s\n", f.temporary, os_error_text(os_error()));
        f.failed = true;
    }
    if (!ok || !keep) os_remove(f.temporary);
    os_remove_on_signal(nullptr);
    if (ok && keep) ++f.files;
}

int write_out(void* user, const void* data, std::size_t size, int in_image) {
    front& f = *static_cast<front*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (f.failed) return 1;
    if (f.split == nullptr) {
        if (os_write_all(stdout, bytes, size)) return 0;
        if (errno == EPIPE) reader_gone();
        std::fprintf(stderr, "dhtcat: cannot write: %s\n", os_error_text(os_error()));
        f.failed = true;
        return 1;
    }
    if (in_image == 0) return 0;  // between images: no file's
    if (f.file == nullptr) {
        (void)std::snprintf(f.name, sizeof f.name, f.split, f.index++);
        (void)std::snprintf(f.temporary, sizeof f.temporary, "%s.%lu.part", f.name, os_process_id());
        os_remove_on_signal(f.temporary);
        f.file = os_create_new(f.temporary);
        if (f.file == nullptr) {
            std::fprintf(stderr, "dhtcat: %s: %s\n", f.temporary, os_error_text(os_error()));
            os_remove_on_signal(nullptr);
            f.failed = true;
            return 1;
        }
    }
    if (os_write_all(f.file, bytes, size)) return 0;
    std::fprintf(stderr, "dhtcat: %s: %s\n", f.temporary, os_error_text(os_error()));
    close_file(f, false);
    f.failed = true;
    return 1;
}

void image_done(void* user, const dhtfix_stream_image* image) {
    front& f = *static_cast<front*>(user);
    if (image->kind == DHTFIX_IMAGE_TOO_LARGE)
        std::fprintf(stderr, "dhtcat: an image of more than %zu bytes passes through unchanged\n", f.limit);
    close_file(f, true);
}

// The --split pattern, made to take the image's index as an unsigned long
// long: one conversion %d, %i or %u with flags and a width no wider than a
// file name, and %% for a percent sign; false for anything else.
bool make_pattern(const char* given, char* out, std::size_t room) {
    int conversions = 0;
    std::size_t n = 0;
    for (const char* p = given; *p != '\0'; ++p) {
        if (n + 8 >= room) return false;
        out[n++] = *p;
        if (*p != '%') continue;
        if (p[1] == '%') {
            out[n++] = *++p;
            continue;
        }
        while (p[1] != '\0' && std::strchr("0-+ #", p[1]) != nullptr && n + 8 < room) out[n++] = *++p;
        unsigned width = 0;
        while (p[1] >= '0' && p[1] <= '9' && n + 8 < room) {
            width = 10 * width + static_cast<unsigned>(p[1] - '0');
            if (width > widest) return false;
            out[n++] = *++p;
        }
        if (p[1] != 'd' && p[1] != 'i' && p[1] != 'u') return false;
        ++p;
        out[n++] = 'l';
        out[n++] = 'l';
        out[n++] = 'u';
        ++conversions;
    }
    out[n] = '\0';
    return conversions == 1;
}

// An option's value: after "=" in the same argument, or the next argument.
const char* value_of(char** argv, int& i, int paths, const char* arg, const char* option) {
    const std::size_t n = std::strlen(option);
    if (std::strncmp(arg, option, n) != 0) return nullptr;
    if (arg[n] == '=') return arg + n + 1;
    if (arg[n] != '\0') return nullptr;
    return i + 1 < paths ? os_path_text(argv, ++i) : "";
}

int usage_error(const char* text, const char* arg) {
    std::fprintf(stderr, "dhtcat: %s%s\nTry 'dhtcat --help' for more information.\n", text, arg);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool output_open = os_prepare_run();
    const int paths = os_paths(argc, argv);
    front f;
    bool quiet = false, options = true;
    static char pattern[4096];
    int* inputs = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(paths)));
    if (inputs == nullptr) return 2;
    // Given back on every way out.
    const struct freed {
        void* p;
        ~freed() { std::free(p); }
    } free_inputs{inputs};
    int n = 0;
    for (int i = 1; i < paths; ++i) {
        const char* arg = os_path_text(argv, i);
        if (!(options && arg[0] == '-' && arg[1] != '\0')) {
            inputs[n++] = i;
            continue;
        }
        const char* value = nullptr;
        if (std::strcmp(arg, "--") == 0) {
            options = false;
        } else if (std::strcmp(arg, "-q") == 0) {
            quiet = true;
        } else if (std::strcmp(arg, "--force") == 0) {
            f.force = true;
        } else if ((value = value_of(argv, i, paths, arg, "--split")) != nullptr) {
            if (*value == '\0') return usage_error("--split needs a pattern, such as frames/%06d.jpg", "");
            if (!make_pattern(value, pattern, sizeof pattern))
                return usage_error("--split needs a pattern with one integer conversion no wider than 255, "
                                   "such as frames/%06d.jpg: ", value);
            f.split = pattern;
        } else if ((value = value_of(argv, i, paths, arg, "--limit")) != nullptr) {
            char* end = nullptr;
            const unsigned long long limit = std::strtoull(value, &end, 10);
            if (*value < '0' || *value > '9' || *end != '\0' || limit == 0 || limit > SIZE_MAX / 4)
                return usage_error("--limit needs a number of bytes: ", value);
            f.limit = static_cast<std::size_t>(limit);
        } else if (std::strcmp(arg, "--help") == 0) {
            return std::fputs(usage, stdout) < 0 || std::fflush(stdout) != 0 ? 2 : 0;
        } else if (std::strcmp(arg, "--version") == 0) {
            return std::printf("dhtcat (dhtfix) %s\n", dhtfix_version()) < 0 || std::fflush(stdout) != 0 ? 2 : 0;
        } else {
            return usage_error("unknown option ", arg);
        }
    }
    if (!output_open && f.split == nullptr) {
        std::fprintf(stderr, "dhtcat: standard output is closed\n");
        return 2;
    }
    if (f.limit == 0) f.limit = std::size_t{64} << 20;

    dhtfix_stream_options settings{};
    settings.limit = f.limit;
    settings.write = write_out;
    settings.image = image_done;
    settings.user = &f;
    dhtfix_stream* engine = nullptr;
    if (dhtfix_stream_new(&settings, &engine) != DHTFIX_OK) {
        std::fprintf(stderr, "dhtcat: %s\n", dhtfix_status_text(DHTFIX_NO_MEMORY));
        return 2;
    }
    static std::uint8_t chunk[65536];
    int status = 0;
    for (int k = 0; k <= n && !f.failed; ++k) {
        if (k == n && n != 0) break;
        const bool standard = n == 0 || std::strcmp(os_path_text(argv, inputs[k]), "-") == 0;
        std::FILE* in = standard ? stdin : os_open_stream(argv, inputs[k]);
        if (in == nullptr) {
            std::fprintf(stderr, "dhtcat: %s: %s\n", os_path_text(argv, inputs[k]), os_error_text(os_error()));
            if (status == 0) status = 1;
            continue;
        }
        int done = DHTFIX_OK;
        for (;;) {
            const std::ptrdiff_t got = os_read_some(in, chunk, sizeof chunk);
            if (got < 0) {
                std::fprintf(stderr, "dhtcat: %s: cannot read: %s\n", standard ? "-" : os_path_text(argv, inputs[k]),
                             os_error_text(os_error()));
                status = 2;
                break;
            }
            if (got == 0) break;
            done = dhtfix_stream_feed(engine, chunk, static_cast<std::size_t>(got));
            if (done != DHTFIX_OK) break;
        }
        if (done == DHTFIX_OK) done = dhtfix_stream_finish(engine);
        if (done == DHTFIX_NO_MEMORY) {
            std::fprintf(stderr, "dhtcat: %s\n", dhtfix_status_text(done));
            f.failed = true;
        }
        if (!standard) (void)std::fclose(in);
    }
    close_file(f, false);
    if (f.failed) status = 2;
    if (!quiet) {
        dhtfix_stream_counts counts{};
        dhtfix_stream_get_counts(engine, &counts);
        const char* note = counts.images == 0 ? dhtfix_stream_note(engine) : nullptr;
        char written[64];
        if (f.split != nullptr) (void)std::snprintf(written, sizeof written, "%llu files", f.files);
        else (void)std::snprintf(written, sizeof written, "%llu out", counts.bytes_out);
        std::fprintf(stderr, "dhtcat: %llu images%s%s%s, %llu repaired, %llu with tables, %llu left alone; %llu bytes in, %s\n",
                     counts.images, note != nullptr ? " (" : "", note != nullptr ? note : "", note != nullptr ? ")" : "",
                     counts.repaired, counts.with_tables, counts.left_alone, counts.bytes_in, written);
    }
    dhtfix_stream_free(engine);
    return status;
}

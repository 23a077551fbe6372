// Fuzzes the stream engine. Fed whole and fed in pieces of sizes drawn from
// the input itself, it must hand on the same bytes, tell of the same images
// and count alike: its output may not depend on how the input was cut. The
// images it tells of lie one after another in the output and hold exactly
// the bytes it marked as theirs; a raw stream's output is the input grown
// by 420 bytes for each image repaired; and it never holds more than its
// limit allows.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dhtfix.h"

namespace {

constexpr std::size_t size_cap = 1 << 20;
constexpr std::size_t limit = 4096;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

struct run {
    std::vector<std::uint8_t> out;
    std::vector<unsigned char> marked;  // 1 for each output byte given as an image's
    std::vector<dhtfix_stream_image> images;
    std::size_t largest = 0;            // the largest block asked for
    dhtfix_stream_counts counts{};
};

int take(void* user, const void* data, std::size_t size, int in_image) {
    run& r = *static_cast<run*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    r.out.insert(r.out.end(), bytes, bytes + size);
    r.marked.insert(r.marked.end(), size, in_image != 0 ? 1 : 0);
    return 0;
}

void told(void* user, const dhtfix_stream_image* image) { static_cast<run*>(user)->images.push_back(*image); }

void* allocate(void* opaque, std::size_t size) {
    run& r = *static_cast<run*>(opaque);
    if (size > r.largest) r.largest = size;
    return std::malloc(size);
}

void release(void*, void* block) { std::free(block); }

// Feeds data in pieces whose sizes come from seed; 0: whole.
run feed(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
    run r;
    dhtfix_stream_options options{};
    options.limit = limit;
    options.write = take;
    options.image = told;
    options.user = &r;
    options.allocate = allocate;
    options.release = release;
    options.opaque = &r;
    dhtfix_stream* s = nullptr;
    check(dhtfix_stream_new(&options, &s) == DHTFIX_OK, "a new stream");
    for (std::size_t at = 0; at < size;) {
        std::size_t n = size - at;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t most = (seed >> 16) % 4 == 0 ? 3 : 300;
            n = 1 + (seed >> 8) % most;
            if (n > size - at) n = size - at;
        }
        check(dhtfix_stream_feed(s, data + at, n) == DHTFIX_OK, "feed");
        at += n;
    }
    check(dhtfix_stream_finish(s) == DHTFIX_OK, "finish");
    dhtfix_stream_get_counts(s, &r.counts);
    dhtfix_stream_free(s);
    return r;
}

bool same_images(const run& a, const run& b) {
    if (a.images.size() != b.images.size()) return false;
    for (std::size_t i = 0; i < a.images.size(); ++i)
        if (a.images[i].offset != b.images[i].offset || a.images[i].size != b.images[i].size
            || a.images[i].kind != b.images[i].kind)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > size_cap) return 0;
    const run whole = feed(data, size, 0);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < size && i < 4; ++i) seed = seed * 31 + data[i];
    const run cut = feed(data, size, seed | 1);
    check(whole.out == cut.out, "the same bytes however the input is cut");
    check(whole.marked == cut.marked, "the same bytes marked as images'");
    check(same_images(whole, cut), "the same images");
    check(std::memcmp(&whole.counts, &cut.counts, sizeof whole.counts) == 0, "the same counts");

    check(whole.counts.bytes_in == size && whole.counts.bytes_out == whole.out.size(), "every byte counted");
    check(whole.counts.images == whole.images.size(), "every image told of");
    unsigned long long end = 0, marked = 0;
    for (const dhtfix_stream_image& image : whole.images) {
        check(image.offset >= end && image.offset + image.size <= whole.out.size(), "images one after another");
        for (unsigned long long i = image.offset; i < image.offset + image.size; ++i) check(whole.marked[i] == 1, "an image's bytes marked");
        end = image.offset + image.size;
        marked += image.size;
    }
    unsigned long long all_marked = 0;
    for (const unsigned char m : whole.marked) all_marked += m;
    check(all_marked == marked, "no byte marked outside an image");
    // What is held: the image or part, a piece more, and a header block.
    check(whole.largest <= limit + 3 * 65536 + 65536, "memory within the limit");

    // Without a Content-Length to change, the output is the input and the
    // segments.
    static const char length_name[] = "ength";
    bool has_length = false;
    for (std::size_t i = 0; i + 5 <= size && !has_length; ++i) has_length = std::memcmp(data + i, length_name, 5) == 0;
    if (!has_length)
        check(whole.out.size() == size + 420 * whole.counts.repaired, "the input and 420 bytes an image repaired");
    if (whole.counts.repaired == 0 && !has_length)
        check(size == 0 || std::memcmp(whole.out.data(), data, size) == 0, "nothing repaired: every byte as it came");
    return 0;
}

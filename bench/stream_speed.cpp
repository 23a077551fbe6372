// The stream engine in memory: a stream fed in 64 KiB pieces, each handed
// on to a write that only counts, against memcpy of the same pieces. Built
// and run by bench/run.
//
//   stream_speed ROUNDS FILE

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench.h"
#include "dhtfix.h"

namespace {

// Write callback that adds each piece's size to the size_t that user points at and returns 0, so
// handing output on costs the engine almost nothing; in_image is ignored.
int count_only(void* user, const void*, std::size_t size, int) {
    *static_cast<std::size_t*>(user) += size;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_speed ROUNDS FILE\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const std::vector<std::uint8_t> input = load(argv[2]);
    constexpr std::size_t piece = 65536;
    std::vector<std::uint8_t> copy(piece);
    volatile unsigned char sink = 0;
    const double floor = microseconds(rounds, [&] {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            // The last piece is whatever remains: a 150,000-byte file goes as 65,536, 65,536 and
            // 18,928 bytes.
            const std::size_t n = input.size() - at < piece ? input.size() - at : piece;
            std::memcpy(copy.data(), input.data() + at, n);
            // Storing a copied byte into the volatile sink keeps the copy loop from being dropped
            // as unused work.
            sink = copy[n / 2];
        }
    });
    std::size_t out = 0;
    dhtfix_stream_counts counts{};
    // Each round makes a new stream, feeds, finishes and frees it, so setup and teardown are timed
    // too; counts keeps the last round's figures.
    const double engine = microseconds(rounds, [&] {
        dhtfix_stream_options options{};
        options.write = count_only;
        options.user = &out;
        dhtfix_stream* s = nullptr;
        if (dhtfix_stream_new(&options, &s) != DHTFIX_OK) std::exit(1);
        for (std::size_t at = 0; at < input.size(); at += piece)
            (void)dhtfix_stream_feed(s, input.data() + at, input.size() - at < piece ? input.size() - at : piece);
        (void)dhtfix_stream_finish(s);
        dhtfix_stream_get_counts(s, &counts);
        dhtfix_stream_free(s);
    });
    (void)sink;
    // The ratio divides the engine's time by the memcpy floor; the per-image time divides it by
    // counts.images.
    std::printf("  %llu images, %llu repaired: memcpy %.1f ms, the engine %.1f ms (%.2f x), %.1f us an image\n",
                counts.images, counts.repaired, floor / 1e3, engine / 1e3, engine / floor,
                engine / static_cast<double>(counts.images));
    return 0;
}

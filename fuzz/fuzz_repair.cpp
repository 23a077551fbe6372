// Fuzzes the segment walk, the fit check, the in-place insertion and the
// library. Besides not crashing, the walk and the fit check must agree with
// plain ones written out separately, image by image, and the rewritten file must be
// the original with the standard segment in front of the DQT of each image
// that fits, and the repaired first image must then find its DHT. The
// library, given the input in a buffer exactly its size, must reach the
// tool's verdict, and its repair into a buffer and in place must both make
// the tool's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "dht_repair.h"
#include "dhtfix.h"
#include "rewrite.h"
#include "standard_dht_segment.h"

namespace {

constexpr std::size_t size_cap = 1 << 20;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The walk written out plainly, with the marker codes spelled out: from
// SOI, marker by marker (fill bytes first), lengthless ones (01, D0 to D9)
// by two bytes, the rest by their lengths, until SOS (DA) or the end; the
// first DHT decides, else the first DQT; any damage finds nothing.
tag reference_scan(const std::uint8_t* data, std::uint32_t count) {
    const tag none{tag_kind::none, 0};
    if (count < 2 || data[0] != 0xFF || data[1] != 0xD8) return none;
    tag dqt = none;
    std::uint64_t at = 2;
    while (at < count) {
        if (data[at] != 0xFF) return none;
        std::uint64_t code = at + 1;
        while (code < count && data[code] == 0xFF) ++code;
        if (code == count || data[code] == 0xDA) break;
        if (data[code] == 0x00) return none;
        if (data[code] == 0x01 || (data[code] >= 0xD0 && data[code] <= 0xD9)) {
            at = code + 1;
            continue;
        }
        if (code + 2 >= count) return none;
        const std::uint64_t end = code + 1 + data[code + 1] * 256u + data[code + 2];
        if (end < code + 3 || end > count) return none;
        const auto marker = static_cast<std::uint32_t>(code - 1);
        if (data[code] == 0xC4) return {tag_kind::dht, marker};
        if (data[code] == 0xDB && dqt.kind == tag_kind::none) dqt = {tag_kind::dqt, marker};
        at = end;
    }
    return dqt;
}

// One image as a plain walk sees it: whether it is damaged before its
// first scan, lacks tables (a DQT and no DHT there, and not
// arithmetic-coded), reached its EOI, and where the next one starts (0:
// none). Markers are spelled out: D8 SOI, D9 EOI, DA SOS, C4 DHT, DB DQT.
struct plain_image {
    bool damaged, lacks, whole;
    std::uint64_t next;
    // What the fit check reads, from in front of the first scan: the first
    // frame header and its code, the first scan's header and the marker
    // that ends its data, the restart interval, the quantization tables.
    std::uint8_t frame_code;
    std::uint64_t frame, scan, scan_end;
    std::uint32_t restart_interval;
    std::uint64_t quant[4];
    bool wide[4];
};

bool lengthless(std::uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD9); }

plain_image reference_image(const std::uint8_t* data, std::uint64_t count, std::uint64_t start) {
    plain_image image{};
    bool header = true, dht = false, dqt = false, frame = false, arithmetic = false;
    std::uint64_t at = start + 2;
    while (at < count) {
        if (data[at] != 0xFF) {
            image.damaged = header;
            break;
        }
        std::uint64_t code = at + 1;
        while (code < count && data[code] == 0xFF) ++code;
        if (code == count) break;
        const std::uint8_t c = data[code];
        if (header && c == 0x00) {
            image.damaged = true;
            break;
        }
        if (!header && c == 0xD9) {
            image.whole = true;
            at = code + 1;
            break;
        }
        if (!header && c == 0xD8) {
            image.next = code - 1;
            break;
        }
        if (lengthless(c)) {
            at = code + 1;
            continue;
        }
        if (c == 0x00 || code + 2 >= count) break;
        const std::uint64_t length = data[code + 1] * 256u + data[code + 2];
        if (length < 2) {
            image.damaged = header && c != 0xDA;  // a scan header's length is judged with the scan
            break;
        }
        if (code + 1 + length > count) break;
        if (header) {
            dht = dht || c == 0xC4;
            dqt = dqt || c == 0xDB;
            // The first frame header tells: C9 to CB and CD to CF are arithmetic.
            if (!frame && c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC) {
                frame = true;
                arithmetic = (c >= 0xC9 && c <= 0xCB) || c >= 0xCD;
                image.frame_code = c;
                image.frame = code + 1;
            }
            if (c == 0xDD && length == 4) image.restart_interval = data[code + 3] * 256u + data[code + 4];
            // Pq and Tq, then 64 entries of 8 or 16 bits, as long as they fit.
            for (std::uint64_t p = code + 3; c == 0xDB && p < code + 1 + length;) {
                const std::uint64_t size = data[p] >> 4 == 0 ? 64 : 128;
                if (data[p] >> 4 > 1 || (data[p] & 0x0F) > 3 || p + 1 + size > code + 1 + length) break;
                image.quant[data[p] & 0x0F] = p + 1;
                image.wide[data[p] & 0x0F] = size == 128;
                p += 1 + size;
            }
            if (c == 0xDA) {
                header = false;
                image.scan = code + 1;
            }
        }
        at = code + 1 + length;
        if (c != 0xDA) continue;
        for (;;) {  // coded data: up to an FF that is not FF 00, RST0 to RST7 or a fill byte
            while (at < count && data[at] != 0xFF) ++at;
            std::uint64_t after = at + 1;
            while (after < count && data[after] == 0xFF) ++after;
            if (after >= count) {
                at = count;
                break;
            }
            if (data[after] != 0x00 && (data[after] < 0xD0 || data[after] > 0xD7)) break;
            at = after + 1;
        }
        if (image.scan_end == 0) image.scan_end = at;
    }
    image.lacks = !image.damaged && dqt && !dht && !arithmetic;
    if (image.whole) {
        std::uint64_t pad = at;
        while (pad < count && (data[pad] == 0x00 || data[pad] == 0xFF)) ++pad;
        if (pad < count && pad > at && data[pad] == 0xD8 && data[pad - 1] == 0xFF) image.next = pad - 1;
    }
    return image;
}

// The scan's data bit by bit, FF 00 read as FF; -1 at a marker or the end.
struct plain_bits {
    const std::uint8_t* data;
    std::uint64_t at, count;
    std::uint32_t byte = 0;
    int left = 0;
    std::uint64_t used = 0;  // bits read, over every interval

    int bit() {
        if (left == 0) {
            if (at >= count || (data[at] == 0xFF && (at + 1 >= count || data[at + 1] != 0x00))) return -1;
            byte = data[at];
            at += data[at] == 0xFF ? 2 : 1;
            left = 8;
        }
        --left;
        ++used;
        return static_cast<int>(byte >> left & 1);
    }
    // The bits up to the marker, if they are all 1-bits; -1 if not.
    int ones_to_marker() {
        int n = 0;
        for (int b; (b = bit()) != -1; ++n)
            if (b == 0) return -1;
        return n;
    }
    // A code of the table whose class/destination byte stands at offset
    // table of the standard segment, read one bit at a time; -1: none.
    int symbol(std::size_t table) {
        const std::uint8_t* counts = standard_dht_segment + table + 1;
        std::size_t code = 0, first = 0, index = 0;
        for (int length = 1; length <= 16; ++length) {
            const int b = bit();
            if (b == -1) return -1;
            code = code << 1 | static_cast<std::size_t>(b);
            // Shorter codes took every smaller value, so code >= first.
            if (code - first < counts[length - 1]) return standard_dht_segment[table + 17 + index + code - first];
            index += counts[length - 1];
            first = (first + counts[length - 1]) << 1;
        }
        return -1;
    }
    // A value of size bits, as T.81 F.2.2.1 gives it; a large number past the data.
    std::int64_t value(int size) {
        std::int64_t v = 0;
        for (int i = 0; i < size; ++i) {
            const int b = bit();
            if (b == -1) return 1 << 20;
            v = v << 1 | b;
        }
        return size != 0 && v < (1 << (size - 1)) ? v - ((1 << size) - 1) : v;
    }
};

// The fit check written out plainly, on what the plain walk found: the
// frame and scan headers read field by field (DC tables at 4 and 33 of the
// segment, AC at 62 and 241), every block decoded a coefficient at a time,
// each bound worked out where it is used. 1,024 blocks, or all of a scan
// of 4,096 or fewer.
bool plain_fit(const std::uint8_t* d, std::uint64_t count, const plain_image& im) {
    if (im.frame_code != 0xC0 && im.frame_code != 0xC1) return false;
    const std::uint8_t* f = d + im.frame;
    const std::uint8_t* s = d + im.scan;
    const unsigned frame_length = f[0] * 256u + f[1], n = f[7];
    if (frame_length < 8 || f[2] != 8 || n == 0 || frame_length != 8 + 3 * n) return false;
    const std::uint64_t lines = f[3] * 256u + f[4], width = f[5] * 256u + f[6];
    if (width == 0) return false;
    unsigned h_max = 1, v_max = 1;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned h = f[9 + 3 * i] >> 4, v = f[9 + 3 * i] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        h_max = h > h_max ? h : h_max;
        v_max = v > v_max ? v : v_max;
    }
    const unsigned scan_length = s[0] * 256u + s[1], ns = s[2];
    if (scan_length < 3 || ns < 1 || ns > 4 || scan_length != 6 + 2 * ns) return false;
    if (s[3 + 2 * ns] != 0 || s[4 + 2 * ns] != 63 || s[5 + 2 * ns] != 0) return false;
    struct block { std::size_t dc, ac; unsigned component, table; };
    std::vector<block> mcu_blocks;
    std::uint64_t mcus = 0, least = 0;
    for (unsigned j = 0; j < ns; ++j) {
        const unsigned id = s[3 + 2 * j], td = s[4 + 2 * j] >> 4, ta = s[4 + 2 * j] & 15;
        if (td > 1 || ta > 1) return false;
        for (unsigned k = 0; k < j; ++k)
            if (s[3 + 2 * k] == id) return false;
        unsigned i = 0;
        while (i < n && f[8 + 3 * i] != id) ++i;
        if (i == n || f[10 + 3 * i] > 3 || im.quant[f[10 + 3 * i]] == 0) return false;
        const unsigned h = f[9 + 3 * i] >> 4, v = f[9 + 3 * i] & 15;
        const unsigned in_mcu = ns == 1 ? 1 : h * v;
        if (mcu_blocks.size() + in_mcu > 10) return false;
        for (unsigned b = 0; b < in_mcu; ++b) {
            mcu_blocks.push_back({td == 0 ? 4u : 33u, ta == 0 ? 62u : 241u, j, f[10 + 3 * i]});
            least += ta == 0 ? 6 : 4;  // 2 bits of DC, and EOB: 1010 or 00
        }
        if (ns == 1)
            mcus = ((width * h + h_max - 1) / h_max + 7) / 8 * (((lines * v + v_max - 1) / v_max + 7) / 8);
    }
    if (ns > 1) mcus = (width + 8 * h_max - 1) / (8 * h_max) * ((lines + 8 * v_max - 1) / (8 * v_max));
    const auto quantizer = [&](unsigned table, int k) -> std::int64_t {
        const std::uint8_t* q = d + im.quant[table];
        const std::int64_t value = im.wide[table] ? q[2 * k] * 256 + q[2 * k + 1] : q[k];
        return value == 0 ? 1 : value;
    };
    const std::uint64_t data = im.scan + scan_length;
    const std::uint64_t scan_bits = 8 * (im.scan_end - data);
    const bool known_end = mcus != 0, whole = known_end && mcus * mcu_blocks.size() <= 4096;
    plain_bits r{d, data, count};
    std::int64_t dc[4] = {};
    std::uint64_t blocks = 0;
    for (std::uint64_t mcu = 0; !known_end || mcu < mcus; ++mcu) {
        if (!whole && blocks >= 1024) return true;
        if (im.restart_interval != 0 && mcu != 0 && mcu % im.restart_interval == 0) {
            if (r.ones_to_marker() == -1) return false;
            std::uint64_t code = r.at;
            while (code < count && d[code] == 0xFF) ++code;
            if (code == count || d[code] != 0xD0 + (mcu / im.restart_interval - 1) % 8) return false;
            r.at = code + 1;
            r.left = 0;
            for (std::int64_t& v : dc) v = 0;
        }
        if (!known_end) {
            plain_bits ahead = r;
            if (ahead.ones_to_marker() != -1) return true;
        }
        for (const block& b : mcu_blocks) {
            const int category = r.symbol(b.dc);
            if (category == -1 || category > 11) return false;
            dc[b.component] += r.value(category);
            const std::int64_t dc_bound = 1024 / quantizer(b.table, 0) + 1;
            if (dc[b.component] > dc_bound || dc[b.component] < -dc_bound) return false;
            for (int k = 1; k < 64;) {
                const int rs = r.symbol(b.ac);
                if (rs == -1) return false;
                if (rs == 0x00) break;
                if (rs == 0xF0) {
                    k += 16;
                    if (k > 64) return false;
                    continue;
                }
                const int size = rs & 15;
                k += rs >> 4;
                if (size == 0 || size > 10 || k > 63) return false;
                const std::int64_t v = r.value(size), bound = 2560 / quantizer(b.table, k) + 1;
                if (v > bound || v < -bound) return false;
                ++k;
            }
        }
        blocks += mcu_blocks.size();
        if (known_end && r.used + (mcus - mcu - 1) * least > scan_bits) return false;
    }
    const int padding = r.ones_to_marker();
    return padding != -1 && padding < 8;
}

// An in-memory file, unbuffered like the tool's, reused across inputs.
std::FILE* scratch_file() {
    static std::FILE* f = [] {
#ifdef __linux__
        std::FILE* s = fdopen(memfd_create("fuzz_repair", 0), "w+b");
#else
        std::FILE* s = std::tmpfile();
#endif
        check(s != nullptr, "memfd stream");
        std::setvbuf(s, nullptr, _IONBF, 0);
        return s;
    }();
    return f;
}

// The library's repair of the input, into a buffer and in place, each
// just the size that inspect gives; they must agree with each other.
std::vector<std::uint8_t> library_repair(const std::uint8_t* data, std::size_t size, dhtfix_report& report) {
    check(dhtfix_inspect(data, size, &report, nullptr, 0) == DHTFIX_OK, "inspect");
    const int done = report.fitting != 0                                              ? DHTFIX_OK
                     : report.verdict == DHTFIX_LACKS_TABLES && report.lacking != 0 ? DHTFIX_NOT_REPAIRED
                                                                                      : DHTFIX_UNCHANGED;
    std::vector<std::uint8_t> out(report.repaired_size), in_place(report.repaired_size);
    std::size_t written = 0;
    check(dhtfix_repair(data, size, out.data(), out.size(), &written) == done && written == out.size(), "repair");
    if (size != 0) std::memcpy(in_place.data(), data, size);
    check(dhtfix_repair_in_place(in_place.data(), size, in_place.size(), &written) == done
              && written == in_place.size(),
          "repair in place");
    check(in_place == out, "in place as into a buffer");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > size_cap) return 0;
    const auto count = static_cast<std::uint32_t>(size);
    const tag found = find_first_tag(data, count);
    const tag expected = reference_scan(data, count);
    check(found.kind == expected.kind && found.offset == expected.offset, "scan agrees");
    dhtfix_report report{};
    const std::vector<std::uint8_t> library = library_repair(data, size, report);
    const bool unchanged = library.size() == size && (size == 0 || std::memcmp(library.data(), data, size) == 0);
    if (size < minimum_size || found.kind != tag_kind::dqt) {
        check(unchanged && report.fitting == 0, "the library leaves what the tool leaves");
        check(size < minimum_size ? report.verdict == DHTFIX_TOO_SHORT
                                  : (report.verdict == DHTFIX_HAS_TABLES) == (found.kind == tag_kind::dht),
              "the library's verdict");
        return 0;
    }
    check(report.verdict == DHTFIX_LACKS_TABLES && report.tag_offset == found.offset, "the library lacks tables too");

    std::vector<lacking_image> lacking;
    bool first_fits = false;
    for (std::size_t start = 0;;) {
        const jpeg_image image = judge_image(data, count, start);
        const plain_image plain = reference_image(data, count, start);
        check((image.kind == image_kind::damaged) == plain.damaged, "damage agrees");
        const bool lacks = image.kind == image_kind::fits || image.kind == image_kind::unfit
                           || image.kind == image_kind::ends_early;
        check(lacks == plain.lacks, "lacking tables agrees");
        check(!lacks || (image.kind == image_kind::ends_early) == !plain.whole, "the end agrees");
        check(image.next == plain.next, "the next image agrees");
        if (lacks && image.kind != image_kind::ends_early)
            check((image.kind == image_kind::fits) == plain_fit(data, count, plain), "the fit agrees");
        if (lacks) {
            check(data[image.tag] == 0xFF && data[image.tag + 1] == 0xDB, "a DQT is named");
            lacking.push_back({image.kind, image.tag, image.field_sizes});
            if (start == 0) first_fits = image.kind == image_kind::fits;
        }
        if (image.kind == image_kind::damaged || image.next == 0) break;
        check(image.next > start, "images move forward");
        start = image.next;
    }
    const auto n = static_cast<std::uint32_t>(lacking.size());
    check(report.lacking == n, "the library finds as many images");
    std::vector<dhtfix_image> listed(n);
    check(dhtfix_inspect(data, size, &report, listed.data(), n) == DHTFIX_OK, "inspect with the list");
    for (std::uint32_t i = 0; i < n; ++i)
        check(listed[i].offset == lacking[i].dqt
                  && (listed[i].fit == DHTFIX_FITS) == (lacking[i].kind == image_kind::fits),
              "the library lists the same images");
    if (first_written(lacking.data(), n) == 0) {
        check(unchanged, "the library leaves unfit images alone");
        return 0;
    }

    // What the rewrite must leave: every byte in order, the segment in
    // front of each fitting DQT, and grown field sizes.
    std::vector<std::uint8_t> want;
    std::size_t at = 0;
    for (const lacking_image& image : lacking) {
        if (image.kind != image_kind::fits) continue;
        if (image.field_sizes != 0) {
            std::uint8_t sizes[8];
            grown_field_sizes(data, image.field_sizes, sizes);
            want.insert(want.end(), data + at, data + image.field_sizes);
            want.insert(want.end(), sizes, sizes + 8);
            at = image.field_sizes + 8;
        }
        want.insert(want.end(), data + at, data + image.dqt);
        want.insert(want.end(), standard_dht_segment, standard_dht_segment + sizeof standard_dht_segment);
        at = image.dqt;
    }
    want.insert(want.end(), data + at, data + size);

    std::FILE* f = scratch_file();
    const int fd = fileno(f);
    check(ftruncate(fd, 0) == 0 && std::fseek(f, 0, SEEK_SET) == 0, "reset");
    check(std::fwrite(data, 1, size, f) == size, "load");
    rewrite_trace trace{};
    check(insert_dht_segment(f, data, count, lacking.data(), n, trace) == repair_result::dht_added, "insert");
    check(trace.reached == want.size(), "the writes reached the end");
    std::vector<std::uint8_t> after(want.size() + 1);
    const auto got = pread(fd, after.data(), after.size(), 0);
    check(got == static_cast<ssize_t>(want.size()), "grew by the segments");
    check(std::memcmp(after.data(), want.data(), want.size()) == 0, "segments in place, every other byte kept");
    check(library == want, "the library makes the tool's bytes");
    const tag again = find_first_tag(after.data(), static_cast<std::uint32_t>(got));
    check(!first_fits || (again.kind == tag_kind::dht && again.offset == lacking[0].dqt),
          "second scan finds the DHT");
    return 0;
}

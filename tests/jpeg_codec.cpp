/*
 * Wraps the system JPEG library for the tests: it builds deterministic pictures, encodes them with
 * chosen settings, decodes them, drops DHT segments and reads Huffman tables back. Each library
 * object lives in reader or writer. Their constructors install strict_errors before the create
 * call, so every library error throws std::runtime_error, and their destructors release the
 * library state while the exception unwinds. decode and file_tables go through reader, whose
 * header is already read, and encode and encoder_tables go through writer.
 */
#include "jpeg_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace {

// format_message renders the library's text for the current error into the buffer, and throwing
// replaces the library's default exit.
[[noreturn]] void throw_error(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    throw std::runtime_error(text);
}

void throw_on_warning(j_common_ptr cinfo, int level) {
    // The library reports warnings such as corrupt data at level -1; trace messages at level 0 and
    // up pass.
    if (level < 0) throw_error(cinfo);
}

void ignore_warning(j_common_ptr, int) {}

jpeg_error_mgr* strict_errors(jpeg_error_mgr* err, tolerance allowed = tolerance::none) {
    jpeg_std_error(err);
    err->error_exit = throw_error;
    err->emit_message = allowed == tolerance::none ? throw_on_warning : ignore_warning;
    return err;
}

std::optional<huffman_table> table_of(const JHUFF_TBL* t) {
    if (t == nullptr) return std::nullopt;
    // bits[0] of a JHUFF_TBL is unused, so counts for code lengths 1..16 sit at bits[1..16].
    huffman_table out{bytes(t->bits + 1, t->bits + 17), {}};
    std::size_t n = 0;
    // The counts' sum is how many huffval entries are in use; counts summing to 12 keep
    // huffval[0..11].
    for (auto b : out.bits) n += b;
    out.values.assign(t->huffval, t->huffval + n);
    return out;
}

template <typename Info>
table_set tables_of(const Info& info) {
    return {table_of(info.dc_huff_tbl_ptrs[0]), table_of(info.dc_huff_tbl_ptrs[1]),
            table_of(info.ac_huff_tbl_ptrs[0]), table_of(info.ac_huff_tbl_ptrs[1])};
}

// The decompressor, set up on jpeg and with its header read.
struct reader {
    explicit reader(const bytes& jpeg, tolerance allowed = tolerance::none) {
        d.err = strict_errors(&err, allowed);
        jpeg_create_decompress(&d);
        // The source reads from jpeg's bytes, so jpeg must outlive the reader.
        jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&d, TRUE);
    }
    ~reader() { jpeg_destroy_decompress(&d); }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    jpeg_error_mgr err{};
    jpeg_decompress_struct d{};
};

struct writer {
    writer() {
        c.err = strict_errors(&err);
        jpeg_create_compress(&c);
    }
    ~writer() {
        jpeg_destroy_compress(&c);
        // jpeg_mem_dest allocates out with malloc; out stays null if no destination was set, and
        // freeing null does nothing.
        std::free(out);
    }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;
    jpeg_error_mgr err{};
    jpeg_compress_struct c{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
};

}  // namespace

picture test_pattern(int width, int height, int components) {
    picture p{width, height, components, {}};
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                // A fixed seed makes every call give the same picture; noise >> 28 adds 0 to 15.
                noise = noise * 1103515245u + 12345u;
                const int edge = ((x / 7 + y / 5) % 3 == 0) ? 90 : 0;
                const int v = (x * 255 / width) * (c + 1) / 2 + y * (3 - c) + edge
                              + static_cast<int>(noise >> 28);
                p.pixels.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
    return p;
}

picture flat(int width, int height, int components, std::uint8_t level) {
    return {width, height, components, bytes(static_cast<std::size_t>(width * height * components), level)};
}

picture checkerboard(int width, int height, int components) {
    picture p = flat(width, height, components, 0);
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        // at is the pixel index, x = at % width, y = at / width; with width 4, pixel 5 is (1,1),
        // whose even sum makes it white.
        const auto at = i / static_cast<std::size_t>(components);
        if ((at % static_cast<std::size_t>(width) + at / static_cast<std::size_t>(width)) % 2 == 0) p.pixels[i] = 255;
    }
    return p;
}

picture black_top(int width, int height, int components) {
    picture p = test_pattern(width, height, components);
    // Zeroes height * 2 / 5 whole rows, rounded down: 6 rows when height is 16.
    std::fill_n(p.pixels.begin(), static_cast<std::size_t>(width * components * (height * 2 / 5)), 0);
    return p;
}

bytes encode(const picture& p, const encoding& e) {
    writer w;
    jpeg_mem_dest(&w.c, &w.out, &w.size);
    w.c.image_width = static_cast<JDIMENSION>(p.width);
    w.c.image_height = static_cast<JDIMENSION>(p.height);
    w.c.input_components = p.components;
    // Only 3 components are taken as RGB; any other count is coded as grayscale.
    w.c.in_color_space = p.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&w.c);
    // Must follow jpeg_set_defaults, which resets the quantization tables; baseline keeps the
    // quantizers within 1..255.
    jpeg_set_quality(&w.c, e.quality, e.baseline ? TRUE : FALSE);
    // Set after the defaults, which would otherwise put their own sampling back.
    w.c.comp_info[0].h_samp_factor = e.luma_h;
    w.c.comp_info[0].v_samp_factor = e.luma_v;
    w.c.restart_interval = static_cast<unsigned>(e.restart_interval);
    w.c.optimize_coding = e.optimize ? TRUE : FALSE;
    w.c.arith_code = e.arithmetic ? TRUE : FALSE;
    if (e.progressive) jpeg_simple_progression(&w.c);
    jpeg_start_compress(&w.c, TRUE);
    while (w.c.next_scanline < w.c.image_height) {
        // The library takes a non-const row pointer, but it only reads the samples.
        auto* row = const_cast<JSAMPLE*>(p.pixels.data()
                                         + w.c.next_scanline * static_cast<std::size_t>(p.width * p.components));
        jpeg_write_scanlines(&w.c, &row, 1);
    }
    jpeg_finish_compress(&w.c);
    return bytes(w.out, w.out + w.size);
}

picture decode(const bytes& jpeg, tolerance allowed) {
    reader r(jpeg, allowed);
    jpeg_start_decompress(&r.d);
    picture p{static_cast<int>(r.d.output_width), static_cast<int>(r.d.output_height),
              r.d.output_components, {}};
    // output_width and output_components hold their final values only after jpeg_start_decompress.
    const std::size_t stride = r.d.output_width * static_cast<std::size_t>(r.d.output_components);
    p.pixels.resize(stride * r.d.output_height);
    while (r.d.output_scanline < r.d.output_height) {
        JSAMPLE* row = p.pixels.data() + r.d.output_scanline * stride;
        jpeg_read_scanlines(&r.d, &row, 1);
    }
    jpeg_finish_decompress(&r.d);
    return p;
}

bytes strip_dht(const bytes& jpeg) {
    bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
    std::size_t at = 2;
    // Stops at SOS (FF DA), at a byte that is not FF, or with fewer than 4 bytes left; the rest is
    // copied unchanged.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        // The length counts itself but not the marker: a segment at 2 with length 0x0010 ends at
        // 20.
        const std::size_t end = at + 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        // C4 marks a DHT segment, which is left out.
        if (jpeg[at + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                                             jpeg.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

table_set file_tables(const bytes& jpeg) {
    // The decoder falls back to the typical tables only when it starts
    // decoding, so right after the header these are the file's own.
    reader r(jpeg);
    return tables_of(r.d);
}

table_set encoder_tables() {
    writer w;
    w.c.in_color_space = JCS_RGB;
    w.c.input_components = 3;
    jpeg_set_defaults(&w.c);
    // After jpeg_set_defaults the compressor already holds its default tables, so no picture or
    // destination is needed.
    return tables_of(w.c);
}

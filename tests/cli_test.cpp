/*
 * Builds JPEG files and byte streams in memory, runs the dhtfix, dhtcat and dhtcheck programs on
 * them, and compares exit status, standard output, standard error and the bytes left on disk with
 * what each case expects. Small helpers assemble frames from marker pieces and hand-coded scan
 * bits, so each case changes one thing: the frame header, the restart markers, a coded value at or
 * past its bound, the padding bits, or the bytes between images. The single-file cases also feed
 * library_repair and then run the program again on its own output, so one table checks the
 * program, the library and repeat runs together. Multi-path, large, sparse and non-ASCII runs
 * follow, then dhtcat stream cases read in several chunk sizes, its split mode, and dhtcheck's
 * verdict lines.
 */
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "dhtfix.h"
#include "markers.h"

namespace {

// One run of dhtfix on one file: the input bytes, the exit status, the exact standard output, and
// the file's bytes afterwards.
struct cli_case {
    const char* name;
    bytes before;
    int status;
    std::string out;
    bytes after;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

// 0x14 is offset 20, which is why every expected repair of this frame below is repaired(frame,
// 20).
const bytes& frame = bare_frame;                                     // DQT at 0x14
// 49 zeros and FF DB make 51 bytes, one under the 52 that edge_jpeg shows is accepted. It expects
// status 4, no output and an untouched file.
const bytes short_dqt = zeros(49) + bytes{0xFF, 0xDB};               // 51 bytes
// An APP1 whose length field FFFF runs past a 61-byte file. It expects only the byte-count line,
// with no DQT verdict.
const bytes damaged_app = soi + bytes{0xFF, 0xE1, 0xFF, 0xFF} + dqt_head + zeros(50);  // length past the end
// An FF DB pair that does not follow an SOI at the start. It is read (66 bytes) and nothing is
// reported for it.
const bytes text = bytes{'t', 'e', 'x', 't', 0xFF, 0xDB} + zeros(60);
// A 12-byte RIFF/AVI header in front of the 117-byte frame gives 129 bytes. The frame inside is
// not judged, and only the read line is expected.
const bytes avi = bytes{'R', 'I', 'F', 'F', 0x00, 0x01, 0x00, 0x00, 'A', 'V', 'I', ' '} + frame;
// A DQT of length 0x30 covers its 2 length bytes plus the 46 zeros, so the file ends exactly where
// a scan would start. The verdict is early(2).
const bytes ends_before_scan = soi + bytes{0xFF, 0xDB, 0x00, 0x30} + zeros(46);  // 52 bytes, DQT at 2
// 52 bytes in all: an empty DQT (length 2), then a COM of length 0x10 covering 14 zeros, then a
// complete scan. With no quantization table defined it is judged unfit, not rejected as too short.
const bytes edge_jpeg = soi + bytes{0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xFE, 0x00, 0x10} + zeros(14) + sof0 + sos
                        + four_blocks + eoi;  // 52 bytes, DQT at 2

// The offset is printed in upper-case hex without padding: 20 prints as "14" and 137 as "89".
std::string dqt_line(std::size_t at, const char* verdict) {
    char line[96];
    std::snprintf(line, sizeof line, "FF DB/DQT tag ofs: %X; %s\n", static_cast<unsigned>(at), verdict);
    return line;
}
// The three verdict lines a frame lacking DHT can get: repaired, unfit, or cut off.
std::string added(std::size_t at) { return dqt_line(at, "adding DHT"); }
std::string unfit(std::size_t at) { return dqt_line(at, "standard tables do not fit; left alone"); }
std::string early(std::size_t at) { return dqt_line(at, "image ends early; left alone"); }

// The file with the segment in front of each offset, the offsets in order.
bytes repaired_at(bytes file, std::initializer_list<std::size_t> offsets) {
    // Inserting from the last offset back to the first keeps the earlier offsets valid, since each
    // insertion shifts only bytes after it. For {0x14, 0x89}, the segment goes in at 0x89 first
    // and 0x14 still names the first DQT.
    for (auto t = std::rbegin(offsets); t != std::rend(offsets); ++t) file = repaired(file, *t);
    return file;
}

// Builds two images with something between them, the shape most of the multi-image cases share.
bytes join(const bytes& a, const bytes& padding, const bytes& b) { return a + padding + b; }

// The same grey frame with another frame header, restart markers, or scan.
bytes frame_with(const bytes& frame_header, const bytes& restarts, const bytes& scan) {
    // An empty header or restart argument drops that piece. With no frame header the file is 104
    // bytes, 13 fewer than the usual 117.
    return soi + app0 + dqt + frame_header + restarts + sos + scan + eoi;
}
// Only the marker code and the precision byte differ, e.g. sof_as(0xC2, 8) for progressive or
// sof_as(0xC1, 12) for 12-bit extended.
bytes sof_as(std::uint8_t code, std::uint8_t precision) {
    // Copies sof0 so the shared constant stays unchanged.
    bytes header = sof0;
    // header[0] is the FF prefix, so index 1 is the marker code and index 4, after the two length
    // bytes, is the sample precision.
    header[1] = code;
    header[4] = precision;
    return header;
}
// DRI of length 4 with a restart interval of 1.
const bytes dri_1{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01};  // a restart after every MCU
// Each block of the four padded to its byte with 1-bits: 001010 11.
bytes restarted(std::initializer_list<std::uint8_t> markers, const bytes& padding = {}) {
    // 0x2B is the first block. Each marker then adds its padding, the two-byte RSTn and one more
    // block, so three markers give four blocks: 130 bytes, or 136 with FF 00 padding each time and
    // 133 with a single 00.
    bytes scan{0x2B};
    // The padding goes before each marker, after the previous block's byte.
    for (const std::uint8_t m : markers) scan = scan + padding + bytes{0xFF, m, 0x2B};
    // dri_1 goes between the frame header and the scan header, as frame_with orders them.
    return frame_with(sof0, dri_1, scan);
}
// After unstuffing, the scan is sixteen 1-bits, and no DC code starts that way.
const bytes unfit_frame = frame_with(sof0, {}, bytes{0xFF, 0x00, 0xFF, 0x00});  // DC code 1111 1111 1 is none

// A field of an interlaced frame: the grey frame behind an AVI1 APP0 with
// its polarity and both sizes.
bytes field(std::uint8_t polarity, std::uint32_t size, std::uint32_t less_padding) {
    // Big-endian 32-bit field, as the AVI1 sizes are stored.
    const auto be32 = [](std::uint32_t v) {
        return bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    // The APP0 length 0x10 counts its 2 length bytes, "AVI1", polarity, one zero byte and the two
    // 4-byte sizes.
    const bytes avi1 = bytes{0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', polarity, 0x00} + be32(size) + be32(less_padding);
    return soi + avi1 + dqt + sof0 + sos + four_blocks + eoi;  // 117 bytes, DQT at 0x14
}

// Copies joined by padding, with no padding after the last copy.
bytes repeated(const bytes& image, int times, const bytes& padding) {
    bytes out = image;
    for (int i = 1; i < times; ++i) out = out + padding + image;
    return out;
}
// The offsets are 20, 20 + stride, and so on. With stride 118 (117 bytes plus one zero) and 30
// copies the last DQT is at 3442, and the file is 30 × 117 + 29 = 3539 bytes.
std::string added_every(std::size_t stride, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += added(20 + stride * static_cast<std::size_t>(i));
    return out;
}
// Repairing one copy and repeating it matches repairing each copy, since every copy is identical
// and the segment goes at offset 20 of each.
bytes repaired_every(const bytes& image, int times, const bytes& padding) {
    return repeated(repaired(image, 20), times, padding);
}

// The grey frame's scan with only three of its four blocks.
const bytes three_blocks_only = frame_with(sof0, {}, bytes{0x28, 0xA2, 0x8F});  // the fourth cut off

// Scan data from a string of bits (spaces for the eye), padded to its byte
// with 1-bits, an FF stuffed with 00.
bytes coded(const std::string& fields) {
    // The spaces only group the bits by field, so they are dropped first.
    std::string bits;
    for (const char c : fields)
        if (c != ' ') bits += c;
    while (bits.size() % 8 != 0) bits += '1';
    bytes out;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        // Each group of 8 characters is read as one byte in base 2.
        out.push_back(static_cast<std::uint8_t>(std::stoul(bits.substr(i, 8), nullptr, 2)));
        // An FF byte in scan data needs a 00 after it, or it would read as a marker.
        if (out.back() == 0xFF) out.push_back(0x00);
    }
    return out;
}
std::string times(const std::string& bits, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += bits;
    return out;
}
// The grey frame with every quantizer q, behind the given frame header.
bytes quantized(std::uint8_t q, const bytes& frame_header, const bytes& scan) {
    // A DQT with all 64 entries set to q, with no APP or restart changes beyond frame_with's
    // layout.
    return soi + app0 + dqt_head + bytes(64, q) + frame_header + sos + scan + eoi;
}
// The byte-count line for a file whose size is easier to compute than to write.
std::string read(const bytes& file) { return "read " + std::to_string(file.size()) + " bytes\n"; }
// With the standard luma tables: a flat block is DC 0 (00) and EOB (1010).
const std::string flat_block = "00 1010";
// The last of four blocks with a DC difference of 1 (010 1): 26 bits.
const bytes padded_with_ones = frame_with(sof0, {}, coded(times(flat_block, 3) + "010 1 1010"));
// The same 26 bits, followed by six explicit 0-bits, so the byte is padded with zeros instead of
// ones; this case expects unfit where the ones case is repaired.
const bytes padded_with_zeros = frame_with(sof0, {}, coded(times(flat_block, 3) + "010 1 1010 000000"));
// Quantizers of 255 allow a DC value of 5 (100: size 3) and an AC value of
// 11 (1011: run 0, size 4).
const bytes dc_at_bound = quantized(255, sof0, coded("100 101 1010" + times(flat_block, 3)));
// Category 3 with value bits 110 (6), one past the bound of 5. The only difference from
// dc_at_bound is that bit field.
const bytes dc_past_bound = quantized(255, sof0, coded("100 110 1010" + times(flat_block, 3)));
// DC 0, then AC code 1011 with value bits 1011 (11), then EOB, followed by three flat blocks.
const bytes ac_at_bound = quantized(255, sof0, coded("00 1011 1011 1010" + times(flat_block, 3)));
// Value bits 1100 (12), one past 11.
const bytes ac_past_bound = quantized(255, sof0, coded("00 1011 1100 1010" + times(flat_block, 3)));
// 1024x1024 grey: 16,384 blocks, each at least 6 bits; here 9 (a 1 at
// index 1: 00 1), for all of them or for 1,100 only.
const bytes sof0_1024{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x04, 0x00, 0x04, 0x00, 0x01, 0x01, 0x11, 0x00};
// 0x0400 by 0x0400 is 1024 × 1024, so there are 128 × 128 = 16,384 blocks. At 9 bits each that is
// 147,456 bits, enough for every block.
const bytes data_for_every_block = frame_with(sof0_1024, {}, coded(times("00 001 1010", 16384)));
// 1,100 blocks of 9 bits is 9,900 bits, far under the 16,384 × 6 = 98,304 bits the frame needs at
// least, so it is unfit.
const bytes too_little_data = frame_with(sof0_1024, {}, coded(times("00 001 1010", 1100)));
// Its one component selects quantization table 1, which no DQT defines.
const bytes sof0_table_1{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x01};

// Each image is judged in order, and listing stops at bytes that are neither fill nor an SOI, as
// trailing_garbage_ends_the_list shows. A file whose first image already has DHT is "nothing to
// do" as a whole, even with a bare frame after it. AVI1 sizes grow by 420, the 537 − 117 the
// segment adds, only when the polarity is non-zero and the two sizes match. Otherwise they are
// kept (1000), while the next field's sizes still grow, to 537.
const cli_case cli_cases[] = {
    {"empty", {}, 4, "", {}},
    {"one_byte_short", short_dqt, 4, "", short_dqt},
    // Judged, and unfit: no frame this short has room for a quantization table.
    {"just_long_enough", edge_jpeg, 0, "read 52 bytes\n" + unfit(2), edge_jpeg},
    {"frame_without_tables", frame, 0, "read 117 bytes\nFF DB/DQT tag ofs: 14; adding DHT\n",
     repaired(frame, 20)},
    {"frame_repaired_before", repaired(frame, 20), 0,
     "read 537 bytes\nFF C4/DHT tag ofs: 15; nothing to do\n", repaired(frame, 20)},
    {"photo_keeps_its_bytes", photo, 0, "read 155 bytes\nFF C4/DHT tag ofs: 5A; nothing to do\n", photo},
    {"damaged_app_segment", damaged_app, 0, "read 61 bytes\n", damaged_app},
    {"text_with_dqt_pair", text, 0, "read 66 bytes\n", text},
    {"avi_holding_a_frame", avi, 0, "read 129 bytes\n", avi},
    // Several images: each is judged, in order, and only those that fit change.
    {"two_frames_back_to_back", frame + frame, 0, "read 234 bytes\n" + added(0x14) + added(0x89),
     repaired_at(frame + frame, {0x14, 0x89})},
    {"two_frames_with_a_zero_between", join(frame, {0x00}, frame), 0, "read 235 bytes\n" + added(0x14) + added(0x8A),
     repaired_at(join(frame, {0x00}, frame), {0x14, 0x8A})},
    {"two_frames_with_fill_between", join(frame, fill, frame), 0, "read 237 bytes\n" + added(0x14) + added(0x8C),
     repaired_at(join(frame, fill, frame), {0x14, 0x8C})},
    {"thirty_frames", repeated(frame, 30, {0x00}), 0, "read 3539 bytes\n" + added_every(118, 30),
     repaired_every(frame, 30, {0x00})},
    {"trailing_garbage_ends_the_list", join(frame, text, frame), 0, "read 300 bytes\n" + added(0x14),
     join(repaired(frame, 20), text, frame)},
    {"last_frame_ends_early", frame + slice(frame, 0, 100), 0, "read 217 bytes\n" + added(0x14) + early(0x89),
     repaired(frame, 20) + slice(frame, 0, 100)},
    {"frame_cut_short_by_the_next_soi", slice(frame, 0, 113) + frame, 0,
     "read 230 bytes\n" + early(0x14) + added(0x85), slice(frame, 0, 113) + repaired(frame, 20)},
    {"unfit_frame_between_two", frame + unfit_frame + frame, 0,
     "read 352 bytes\n" + added(0x14) + unfit(0x89) + added(0xFF),
     repaired(frame, 20) + unfit_frame + repaired(frame, 20)},
    {"second_image_of_a_photo_without_dht", photo + frame, 0,
     "read 272 bytes\nFF C4/DHT tag ofs: 5A; nothing to do\n", photo + frame},
    {"photo_after_a_frame", frame + photo, 0, "read 272 bytes\n" + added(0x14), repaired(frame, 20) + photo},
    {"interlaced_fields_grow_their_sizes", join(field(1, 119, 117), {0x00, 0x00}, field(2, 117, 117)), 0,
     "read 236 bytes\n" + added(0x14) + added(0x8B),
     join(repaired(field(1, 539, 537), 20), {0x00, 0x00}, repaired(field(2, 537, 537), 20))},
    {"interlaced_sizes_that_do_not_match", field(1, 1000, 117) + field(2, 117, 117), 0,
     "read 234 bytes\n" + added(0x14) + added(0x89), repaired(field(1, 1000, 117), 20) + repaired(field(2, 537, 537), 20)},
    {"avi1_polarity_0_keeps_its_sizes", field(0, 117, 117), 0, "read 117 bytes\n" + added(0x14),
     repaired(field(0, 117, 117), 20)},
    // The fit: frame header, scan, restarts.
    {"progressive", frame_with(sof_as(0xC2, 8), {}, four_blocks), 0, "read 117 bytes\n" + unfit(0x14),
     frame_with(sof_as(0xC2, 8), {}, four_blocks)},
    {"lossless", frame_with(sof_as(0xC3, 8), {}, four_blocks), 0, "read 117 bytes\n" + unfit(0x14),
     frame_with(sof_as(0xC3, 8), {}, four_blocks)},
    {"twelve_bit_extended", frame_with(sof_as(0xC1, 12), {}, four_blocks), 0, "read 117 bytes\n" + unfit(0x14),
     frame_with(sof_as(0xC1, 12), {}, four_blocks)},
    {"eight_bit_extended", frame_with(sof_as(0xC1, 8), {}, four_blocks), 0, "read 117 bytes\n" + added(0x14),
     repaired(frame_with(sof_as(0xC1, 8), {}, four_blocks), 20)},
    {"arithmetic_needs_no_tables", frame_with(sof_as(0xC9, 8), {}, four_blocks), 0, "read 117 bytes\n",
     frame_with(sof_as(0xC9, 8), {}, four_blocks)},
    {"arithmetic_then_frame", frame_with(sof_as(0xC9, 8), {}, four_blocks) + frame, 0,
     "read 234 bytes\n" + added(0x89), frame_with(sof_as(0xC9, 8), {}, four_blocks) + repaired(frame, 20)},
    {"no_frame_header", frame_with({}, {}, four_blocks), 0, "read 104 bytes\n" + unfit(0x14),
     frame_with({}, {}, four_blocks)},
    {"ends_before_its_scan", ends_before_scan, 0, "read 52 bytes\n" + early(2), ends_before_scan},
    {"scan_ends_before_its_last_block", three_blocks_only, 0, "read 117 bytes\n" + unfit(0x14), three_blocks_only},
    {"bytes_after_the_last_block", frame_with(sof0, {}, four_blocks + bytes{0xFF, 0x00, 0x12}), 0,
     "read 120 bytes\n" + unfit(0x14), frame_with(sof0, {}, four_blocks + bytes{0xFF, 0x00, 0x12})},
    {"last_block_padded_with_1_bits", padded_with_ones, 0, read(padded_with_ones) + added(0x14),
     repaired(padded_with_ones, 20)},
    {"last_block_padded_with_0_bits", padded_with_zeros, 0, read(padded_with_zeros) + unfit(0x14), padded_with_zeros},
    {"dc_value_at_its_bound", dc_at_bound, 0, read(dc_at_bound) + added(0x14), repaired(dc_at_bound, 20)},
    {"dc_value_past_its_bound", dc_past_bound, 0, read(dc_past_bound) + unfit(0x14), dc_past_bound},
    {"ac_value_at_its_bound", ac_at_bound, 0, read(ac_at_bound) + added(0x14), repaired(ac_at_bound, 20)},
    {"ac_value_past_its_bound", ac_past_bound, 0, read(ac_past_bound) + unfit(0x14), ac_past_bound},
    {"data_for_every_block", data_for_every_block, 0, read(data_for_every_block) + added(0x14),
     repaired(data_for_every_block, 20)},
    {"too_little_data_for_its_blocks", too_little_data, 0, read(too_little_data) + unfit(0x14), too_little_data},
    {"quantization_table_not_defined", frame_with(sof0_table_1, {}, four_blocks), 0, "read 117 bytes\n" + unfit(0x14),
     frame_with(sof0_table_1, {}, four_blocks)},
    {"restarts_in_order", restarted({0xD0, 0xD1, 0xD2}), 0, "read 130 bytes\n" + added(0x14),
     repaired(restarted({0xD0, 0xD1, 0xD2}), 20)},
    {"restart_padded_with_a_stuffed_byte", restarted({0xD0, 0xD1, 0xD2}, {0xFF, 0x00}), 0,
     "read 136 bytes\n" + added(0x14), repaired(restarted({0xD0, 0xD1, 0xD2}, {0xFF, 0x00}), 20)},
    {"restarts_out_of_order", restarted({0xD0, 0xD2, 0xD3}), 0, "read 130 bytes\n" + unfit(0x14),
     restarted({0xD0, 0xD2, 0xD3})},
    {"restart_padded_with_zero_bits", restarted({0xD0, 0xD1, 0xD2}, {0x00}), 0, "read 133 bytes\n" + unfit(0x14),
     restarted({0xD0, 0xD1, 0xD2}, {0x00})},
};

// Parameterized by cli_case, one test per entry of cli_cases.
class cli : public testing::TestWithParam<cli_case> {};

TEST_P(cli, status_output_and_file) {
    // Each case runs in a scratch directory of its own, on a file named frame.jpg.
    const cli_case& c = GetParam();
    scratch_dir dir;
    const std::string path = dir.path("frame.jpg");
    write_file(path, c.before);
    const run_result r = run_dhtfix({path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // The file on disk must hold exactly the expected bytes, whether repaired or left alone.
    EXPECT_EQ(read_file(path), c.after);
    // The library makes the same bytes in memory.
    EXPECT_EQ(library_repair(c.before), c.after);
    // Run again, a repaired file finds its tables and stays as it is.
    if (c.after == c.before) return;
    // The second run sees the file the first one wrote. It must succeed and leave it byte for
    // byte, e.g. as in frame_repaired_before.
    const run_result again = run_dhtfix({path});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(path), c.after) << again.out;
}

// The case's name becomes the test's name, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(files, cli, testing::ValuesIn(cli_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Exit status 1 with no standard output in each of three cases: no argument, a path that does not
// exist, and a directory.
TEST(cli, refuses_without_touching_anything) {
    scratch_dir dir;
    const std::string missing = dir.path("missing.jpg");
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {missing}, {dir.root}}) {
        const run_result r = run_dhtfix(args);
        EXPECT_EQ(r.status, 1) << (args.empty() ? "no argument" : args[0]);
        EXPECT_EQ(r.out, "");
    }
    // Trying to open the missing path must not create it.
    EXPECT_FALSE(std::filesystem::exists(native_path(missing)));
}

// A file in the scratch directory: missing if it has no bytes before, a
// directory if its name ends in '/'; read-only files bind root too.
struct named_file {
    // The name within the scratch directory; a trailing '/' makes it a directory.
    std::string name;
    // No value means nothing is written, so the file starts missing. Its contents are then not
    // checked afterwards.
    std::optional<bytes> before;
    bytes after;
    // Set to owner-read only before the run and given back full owner permissions afterwards.
    bool read_only = false;
};

// One run over several paths: the files to lay out, the arguments, and the exact status, standard
// output and standard error.
struct several_case {
    const char* name;
    std::vector<named_file> files;
    std::vector<std::string> args;  // relative to the scratch directory
    int status;
    std::string out, err;
};

void PrintTo(const several_case& c, std::ostream* os) { *os << c.name; }

// With more than one path, each line is prefixed by the path as given.
const std::string repaired_a = "a.jpg: read 117 bytes\na.jpg: FF DB/DQT tag ofs: 14; adding DHT\n";

// Standard error's line for a path that cannot be opened for update, ending with the status it
// gives.
std::string cannot_open(const std::string& name, open_error error) {
    return "dhtfix: " + name + ": cannot open it for reading and writing: " + open_error_text(error) + " (status 1)\n";
}

// The lines of a frame repaired under a name as it is printed.
std::string repaired_as(const std::string& printed) {
    // Same lines as repaired_a, under another printed name.
    return printed + ": read 117 bytes\n" + printed + ": FF DB/DQT tag ofs: 14; adding DHT\n";
}

// A failed path is reported on standard error and the next one is still handled. The status is the
// highest one seen: 4 for the empty file beats 1 for the folder. Names print with \n, \t, \\, \r
// and \x escapes, so no name can end a line early.
const several_case several_cases[] = {
    {"repaired_has_tables_missing",
     {{"a.jpg", frame, repaired(frame, 20)}, {"b.jpg", repaired(frame, 20), repaired(frame, 20)}},
     {"a.jpg", "b.jpg", "missing.jpg"}, 1,
     repaired_a + "b.jpg: read 537 bytes\nb.jpg: FF C4/DHT tag ofs: 15; nothing to do\n",
     cannot_open("missing.jpg", open_error::missing)},
    {"same_file_twice", {{"a.jpg", frame, repaired(frame, 20)}}, {"a.jpg", "a.jpg"}, 0,
     repaired_a + "a.jpg: read 537 bytes\na.jpg: FF C4/DHT tag ofs: 15; nothing to do\n", ""},
    {"empty_file_and_directory_first",
     {{"empty.jpg", bytes{}, {}}, {"sub/", std::nullopt, {}}, {"a.jpg", frame, repaired(frame, 20)}},
     {"empty.jpg", "sub", "a.jpg"}, 4, repaired_a,
     "dhtfix: empty.jpg: shorter than 52 bytes (status 4)\n" + cannot_open("sub", open_error::directory)},
    {"options_are_file_names",
     {{"-x.jpg", frame, repaired(frame, 20)}, {"text.txt", text, text}}, {"-x.jpg", "--help", "text.txt", "-"}, 1,
     "-x.jpg: read 117 bytes\n-x.jpg: FF DB/DQT tag ofs: 14; adding DHT\ntext.txt: read 66 bytes\n",
     cannot_open("--help", open_error::missing) + cannot_open("-", open_error::missing)},
    {"names_beyond_ascii_as_they_are",
     {{"\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80.jpg", frame, repaired(frame, 20)}},
     {"\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80.jpg", "\xC3\xBC.jpg"}, 1,
     repaired_as("\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80.jpg"), cannot_open("\xC3\xBC.jpg", open_error::missing)},
#ifndef _WIN32
    // Wine run by root opens a read-only file for writing, as root may.
    {"read_only_file", {{"ro.jpg", frame, frame, true}, {"a.jpg", frame, repaired(frame, 20)}}, {"ro.jpg", "a.jpg"}, 1,
     repaired_a, cannot_open("ro.jpg", open_error::denied)},
    // A name cannot end its line or pass for another file's.
    {"names_that_could_forge_a_line",
     {{"x.jpg: read 5 bytes\ny.jpg", frame, repaired(frame, 20)}, {"tab\t.jpg", frame, repaired(frame, 20)},
      {"back\\slash.jpg", frame, repaired(frame, 20)}},
     {"x.jpg: read 5 bytes\ny.jpg", "tab\t.jpg", "back\\slash.jpg", "gone\x1b[2J\r\x7f.jpg"}, 1,
     repaired_as("x.jpg: read 5 bytes\\ny.jpg") + repaired_as("tab\\t.jpg") + repaired_as("back\\\\slash.jpg"),
     cannot_open("gone\\x1b[2J\\r\\x7f.jpg", open_error::missing)},
#endif
};
// Parameterized by several_case.
class several : public testing::TestWithParam<several_case> {};

TEST_P(several, each_path_as_if_alone_and_named) {
    const several_case& c = GetParam();
    scratch_dir dir, logs;
    for (const named_file& f : c.files) {
        // A trailing '/' makes a directory; otherwise the file is written only if it has contents
        // before.
        if (f.name.back() == '/') std::filesystem::create_directory(native_path(dir.path(f.name)));
        else if (f.before) write_file(dir.path(f.name), *f.before);
        // Read-only is set after writing, so the write itself still succeeds.
        if (f.read_only) std::filesystem::permissions(native_path(dir.path(f.name)), std::filesystem::perms::owner_read);
    }
    const run_result r =
        run_dhtfix(c.args, {.obey_file_modes = true, .directory = dir.root, .err_file = logs.path("err")});
    // A run that cannot give up root's override of file modes returns this status, and the case
    // goes to SKIP_UNLESS_CI instead of being compared.
    if (r.status == cannot_drop_root_override) SKIP_UNLESS_CI("root cannot give up its power over file modes here");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Standard error is compared whole, line order included.
    const bytes err = read_file(logs.path("err"));
    EXPECT_EQ(std::string(err.begin(), err.end()), c.err);
    for (const named_file& f : c.files) {
        // Directories and files never written have no expected bytes to compare.
        if (!f.before) continue;
        EXPECT_EQ(read_file(dir.path(f.name)), f.after) << f.name;
        // Else the scratch folder would not go on Windows.
        if (f.read_only) std::filesystem::permissions(native_path(dir.path(f.name)), std::filesystem::perms::owner_all);
    }
}

INSTANTIATE_TEST_SUITE_P(paths, several, testing::ValuesIn(several_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// A 6 MiB input, to check that a large file is read and rewritten in full.
TEST(cli, large_file_is_repaired_exactly) {
    scratch_dir dir;
    const std::string path = dir.path("large.jpg");
    // frame_of(6 << 20) gives a 6,291,573-byte file, per the expected read line.
    bytes large = frame_of(6 << 20);
    // The FF at 12345 lies inside a comment, so its segment length must carry the scan past it.
    large[12345] = 0xFF;  // a lone prefix in a comment, passed over by its length
    write_file(path, large);
    const run_result r = run_dhtfix({path});
    EXPECT_EQ(r.status, 0);
    // Only one DQT is reported, at 0x14, despite the extra FF.
    EXPECT_EQ(r.out, "read 6291573 bytes\nFF DB/DQT tag ofs: 14; adding DHT\n");
    // EXPECT_TRUE keeps a failure from printing both multi-megabyte values.
    EXPECT_TRUE(read_file(path) == repaired(large, 20));
}

// Names beyond the ANSI code page of Windows, and beyond ASCII anywhere.
TEST(cli, names_outside_ascii_open) {
    // Names in Cyrillic and with a check mark, both in UTF-8.
    scratch_dir dir;
    for (const char* name : {"\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80 01.jpg", "\xC3\xBC\xE2\x9C\x93.jpg"}) {
        const std::string path = dir.path(name);
        write_file(path, frame);
        const run_result r = run_dhtfix({path});
        // Each name must open, read and be repaired like the plain frame.
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "read 117 bytes\nFF DB/DQT tag ofs: 14; adding DHT\n");
        EXPECT_EQ(read_file(path), repaired(frame, 20));
    }
}

// Sparse, so they cost nothing: one byte past the signed 32-bit length, and
// a length that a 32-bit size would wrap to 100 bytes, a file it would "repair".
TEST(cli, file_of_2_gib_or_more_is_status_3) {
    // The same path is reused for both sizes; write_file starts each one from the frame again.
    scratch_dir dir;
    const std::string path = dir.path("sparse.jpg");
    // 2^31 + 1 is 2,147,483,649 bytes; 2^32 + 100 truncated to 32 bits is exactly 100.
    for (const unsigned long long size : {(1ull << 31) + 1, (1ull << 32) + 100}) {
        write_file(path, frame);
        // Growing the file past the frame leaves the rest as a hole, so no real disk space is
        // used.
        std::filesystem::resize_file(native_path(path), size);
        // Status 3 for both sizes: refused before anything is read.
        const run_result r = run_dhtfix({path});
        EXPECT_EQ(r.status, 3) << size;
        EXPECT_EQ(r.out, "");  // nothing is written before the byte-count line
        // The size must stay as it was, so nothing was truncated or appended.
        EXPECT_EQ(std::filesystem::file_size(native_path(path)), size);
    }
}


// dhtcat: the input with the segment in front of each image that fits and
// Content-Length values to match, nothing else, whatever the reads.
bytes text_of(const std::string& t) { return bytes(t.begin(), t.end()); }

// A multipart/x-mixed-replace body of these parts, with or without lengths.
bytes multipart(const std::vector<bytes>& parts, bool lengths) {
    // Each part is a boundary line, a Content-Type, an optional Content-Length of the part's own
    // size, a blank line, the bytes and a CRLF. The closing boundary follows the last part.
    bytes out;
    for (const bytes& p : parts) {
        out = out + text_of("--frame\r\nContent-Type: image/jpeg\r\n");
        // Built from p's size, so multipart({fixed}, true) says 537 where the input said 117.
        if (lengths) out = out + text_of("Content-Length: " + std::to_string(p.size()) + "\r\n");
        out = out + text_of("\r\n") + p + text_of("\r\n");
    }
    return out + text_of("--frame--\r\n");
}

// Five kinds in turn, each six times: bare, larger, unfit, restarted and an interlaced field.
bytes thirty_frames() {
    const bytes kinds[] = {bare_frame, frame_of(100), unfit_frame, restarted({0xD0, 0xD1, 0xD2}), field(1, 117, 117)};
    bytes out;
    for (int i = 0; i < 30; ++i) out = out + kinds[i % 5];
    return out;
}

// An empty output with non-empty input means the expected bytes are library_repair's result for
// the input.
struct stream_case {
    const char* name;
    bytes input, output;
    // Extra command-line options, such as --limit.
    std::vector<std::string> options = {};
};

// Two bare frames as parts without lengths, reused behind preambles and headers.
const bytes two_parts = multipart({bare_frame, bare_frame}, false);
// A part's headers before its length value; the case appends 117 or 537.
const std::string part_headers = "Content-Type: image/jpeg\r\nContent-Length: ";
// A stuffed FF turned into FF 40, which, like a segment one byte short,
// runs past the next SOI, where the image then ends.
const bytes flipped_bit = soi + app0 + dqt + sof0 + sos + bytes{0x28, 0xFF, 0x40, 0x8A} + eoi;
// The first 3115 bytes of a larger frame, without its end. Under --limit=1000 the frames after it
// must still be found and repaired.
const bytes large_without_eoi = slice(frame_of(3000), 0, 3115);

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

// The bare frame with the segment at offset 20: 537 bytes.
const bytes fixed = repaired(bare_frame, 20);
// Lengths are rewritten only when they match the part: a lying length (60) or two disagreeing
// lengths leave the part as it came. Frames are found after a blank line, a preamble, a whole HTTP
// response head, or headers before any boundary.
const stream_case stream_cases[] = {
    {"thirty_frames", thirty_frames(), {}},  // output: what dhtfix leaves
    {"zero_and_fill_bytes_between", bare_frame + bytes{0xFF, 0x00, 0xFF} + bare_frame, {}},
    {"trailing_garbage", bare_frame + text_of("garbage") + bare_frame, fixed + text_of("garbage") + fixed},
    {"cut_off_mid_frame", bare_frame + slice(bare_frame, 0, 60), fixed + slice(bare_frame, 0, 60)},
    {"photo_first", photo + bare_frame, photo + bare_frame},
    {"multipart_with_lengths", multipart({bare_frame, unfit_frame, bare_frame}, true),
     multipart({fixed, unfit_frame, fixed}, true)},
    {"multipart_without_lengths", multipart({bare_frame, fixed}, false), multipart({fixed, fixed}, false)},
    {"multipart_with_a_length_that_lies",
     text_of("--frame\r\nContent-Length: 60\r\n\r\n") + bare_frame + text_of("\r\n--frame--\r\n"),
     text_of("--frame\r\nContent-Length: 60\r\n\r\n") + bare_frame + text_of("\r\n--frame--\r\n")},
    {"empty", {}, {}},
    {"only_fill_bytes", bytes(10000, 0xFF), bytes(10000, 0xFF)},
    {"boundary_line_of_100_kb", text_of("--") + bytes(100000, 'x') + text_of("\r\n") + bare_frame,
     text_of("--") + bytes(100000, 'x') + text_of("\r\n") + bare_frame},
    {"text", text, text},
    // Where real sources put the frames.
    {"multipart_after_a_blank_line", text_of("\r\n") + two_parts, text_of("\r\n") + multipart({fixed, fixed}, false)},
    {"multipart_after_a_preamble", text_of("a preamble\r\n") + two_parts,
     text_of("a preamble\r\n") + multipart({fixed, fixed}, false)},
    {"http_response_in_front",
     text_of("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n") + two_parts,
     text_of("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n")
         + multipart({fixed, fixed}, false)},
    {"part_headers_before_the_first_boundary",
     text_of(part_headers + "117\r\n\r\n") + bare_frame + text_of("\r\n") + multipart({bare_frame}, true),
     text_of(part_headers + "537\r\n\r\n") + fixed + text_of("\r\n") + multipart({fixed}, true)},
    {"raw_joined_mid_frame", slice(bare_frame, 50, 117) + bare_frame + bare_frame,
     slice(bare_frame, 50, 117) + fixed + fixed},
    {"zero_bytes_in_front", zeros(4) + bare_frame, zeros(4) + fixed},
    {"last_part_without_a_length_or_boundary", text_of("--frame\r\n\r\n") + bare_frame,
     text_of("--frame\r\n\r\n") + fixed},
    {"two_lengths_that_disagree",
     text_of("--frame\r\nContent-Length: 117\r\nContent-Length: 118\r\n\r\n") + bare_frame + text_of("\r\n--frame--\r\n"),
     text_of("--frame\r\nContent-Length: 117\r\nContent-Length: 118\r\n\r\n") + bare_frame + text_of("\r\n--frame--\r\n")},
    {"image_over_the_limit_without_an_eoi", large_without_eoi + bare_frame + bare_frame,
     large_without_eoi + fixed + fixed, {"--limit=1000"}},
    {"segment_short_after_the_scan", bare_frame + short_segment + bare_frame, fixed + short_segment + fixed},
    {"stuffed_byte_flipped", bare_frame + flipped_bit + bare_frame, fixed + flipped_bit + fixed},
};

// Parameterized by stream_case.
class stream : public testing::TestWithParam<stream_case> {};

TEST_P(stream, passes_through_dhtcat_in_reads_of_any_size) {
    const stream_case& c = GetParam();
    // An empty input expects empty output rather than a call to the library.
    const bytes want = c.output.empty() && !c.input.empty() ? library_repair(c.input) : c.output;
    std::vector<std::string> options = c.options;
    // -q keeps standard output to the stream itself, so it can be compared byte for byte.
    options.push_back("-q");
    // The same input goes through every read size, so a marker or header split across reads must
    // give the same output as one read.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        const run_result r = run_with_input("dhtcat", options, c.input, chunk);
        EXPECT_EQ(r.status, 0) << "reads of " << chunk;
        // EXPECT_TRUE avoids printing the byte vectors of large cases.
        EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) == want) << "reads of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(dhtcat, stream, testing::ValuesIn(stream_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Each image to a file of its own, named by the pattern, never over one
// that is there unless forced; bad patterns are usage errors.
TEST(dhtcat, splits_into_files_and_refuses_to_overwrite) {
    // Two parts: a bare frame, which is repaired, and an unfit one, which is kept as it is.
    scratch_dir dir;
    const bytes input = text_of("--frame\r\n\r\n") + bare_frame + text_of("\r\n--frame\r\n\r\n") + unfit_frame
                        + text_of("\r\n--frame--\r\n");
    const std::string pattern = dir.path("%03d.jpg");
    // The first split writes 000.jpg and 001.jpg with status 0. The second finds them there and
    // gives 2, leaving their contents as they were.
    for (const int status : {0, 2}) {
        const run_result r = run_with_input("dhtcat", {"-q", "--split", pattern}, input);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir.path("000.jpg")), fixed);
        EXPECT_EQ(read_file(dir.path("001.jpg")), unfit_frame);
    }
    // An empty 000.jpg shows that --force really rewrites it.
    write_file(dir.path("000.jpg"), {});
    EXPECT_EQ(run_with_input("dhtcat", {"-q", "--force", "--split", pattern}, input).status, 0);
    EXPECT_EQ(read_file(dir.path("000.jpg")), fixed);
    // Only the two split files are in the directory: nothing stray was created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(native_path(dir.root)), {}), 2);
    // A pattern with no number, with two, or with %s each give a usage error, status 1.
    for (const char* bad : {"x.jpg", "%d-%d.jpg", "%s.jpg"})
        EXPECT_EQ(run_with_input("dhtcat", {"--split", dir.path(bad)}, bare_frame).status, 1) << bad;
    // The usual options: a version line, and -- before a name like an option.
    for (const char* program : {"dhtcat", "dhtcheck"}) {
        const run_result version = run_with_input(program, {"--version"}, {});
        EXPECT_EQ(version.status, 0);
        // The version line is the program name, "(dhtfix)" and the library's version.
        EXPECT_EQ(version.out, std::string(program) + " (dhtfix) " + dhtfix_version() + "\n");
        // An unknown option is status 1 for dhtcat but 2 for dhtcheck, whose 1 means a file needs
        // tables.
        EXPECT_EQ(run_with_input(program, {"--no-such-option"}, {}).status, std::string(program) == "dhtcat" ? 1 : 2);
    }
    write_file(dir.path("-x.jpg"), bare_frame);
    child_setup here;
    here.program = "dhtcat";
    here.directory = dir.root;
    // After --, -x.jpg is a file name, and dhtcat writes the repaired frame to standard output.
    const run_result dashed = run_dhtfix({"-q", "--", "-x.jpg"}, here);
    EXPECT_EQ(dashed.status, 0);
    EXPECT_EQ(bytes(dashed.out.begin(), dashed.out.end()), fixed);
}

// dhtcheck: a line for each file and nothing written. A folder opens
// for reading on POSIX, and not at all on Windows.
#ifdef _WIN32
const std::string folder_reason = "cannot open it for reading: " + open_error_text(open_error::directory);
#else
// On POSIX a folder opens, so it is refused for not being a regular file instead.
const std::string folder_reason = "not a regular file";
#endif

// One run of dhtcheck over the same fixed set of files, with these options.
struct check_case {
    const char* name;
    std::vector<std::string> options;
    int status;
    std::string out;
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

// Status 2 because of missing.jpg and sub. With -q only files needing tables are listed; -0 ends
// each with NUL, so "a.jpg", NUL, "h.jpg", NUL is 12 bytes, which is why the length is given.
const check_case check_cases[] = {
    {"every_verdict", {}, 2,
     "a.jpg: needs tables (1 of 1 images)\nb.jpg: has tables\nc.jpg: standard tables do not fit\n"
     "d.jpg: ends early\ne.txt: not a JPEG\nf.jpg: damaged\ng.jpg: no tables needed\n"
     "h.jpg: needs tables (2 of 3 images)\ni.jpg: no tables needed\nj.txt: not a JPEG\nk.jpg: too short\n"
     "missing.jpg: unreadable: cannot open it for reading: "
         + open_error_text(open_error::missing) + "\nsub: unreadable: " + folder_reason + "\n"},
    {"only_those_that_need_tables", {"-q"}, 2, "a.jpg\nh.jpg\n"},
    {"ended_by_nul", {"-q", "-0"}, 2, std::string("a.jpg\0h.jpg\0", 12)},
};

class check : public testing::TestWithParam<check_case> {};

TEST_P(check, judges_without_writing) {
    const check_case& c = GetParam();
    scratch_dir dir;
    // One file per verdict. h.jpg holds three images, two of them bare frames and an unfit one
    // between. k.jpg is only SOI and APP0, which is too short.
    const std::vector<std::pair<std::string, bytes>> files = {
        {"a.jpg", bare_frame}, {"b.jpg", fixed}, {"c.jpg", unfit_frame}, {"d.jpg", slice(frame_of(100), 0, 150)},
        {"e.txt", text}, {"f.jpg", damaged_app}, {"g.jpg", soi + app0 + sof0 + sos + four_blocks + zeros(10) + eoi},
        {"h.jpg", bare_frame + unfit_frame + bare_frame}, {"i.jpg", frame_with(sof_as(0xC9, 8), {}, four_blocks)},
        {"j.txt", text_of("five\n")}, {"k.jpg", soi + app0}};
    for (const auto& [name, content] : files) write_file(dir.path(name), content);
    std::filesystem::create_directory(native_path(dir.path("sub")));
    std::vector<std::string> args = c.options;
    // The files in table order, then a missing path and a folder, giving one line each in that
    // order.
    for (const auto& [name, content] : files) args.push_back(name);
    args.push_back("missing.jpg");
    args.push_back("sub");
    scratch_dir logs;
    child_setup setup;
    setup.program = "dhtcheck";
    setup.directory = dir.root;
    setup.err_file = logs.path("err");
    const run_result r = run_dhtfix(args, setup);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // What could not be read is named on standard error, with -q too.
    const bytes err = read_file(logs.path("err"));
    // Both unreadable paths are named on standard error under every option set, -q and -0
    // included.
    EXPECT_EQ(std::string(err.begin(), err.end()), "dhtcheck: missing.jpg: cannot open it for reading: "
                                                       + open_error_text(open_error::missing) + "\ndhtcheck: sub: "
                                                       + folder_reason + "\n");
    // Later runs send standard error back to its default.
    setup.err_file.clear();
    // dhtcheck must leave each file's bytes as they were.
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(dir.path(name)), content) << name;
    // Without a file that cannot be read: 1 while one needs tables, else 0.
    EXPECT_EQ(run_dhtfix({"a.jpg", "b.jpg"}, setup).status, 1);
    // Status 0: b.jpg has tables and c.jpg is unfit, so neither needs them.
    EXPECT_EQ(run_dhtfix({"b.jpg", "c.jpg"}, setup).status, 0);
}

// Each check_case becomes a test named after it.
INSTANTIATE_TEST_SUITE_P(dhtcheck, check, testing::ValuesIn(check_cases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

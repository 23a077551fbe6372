#pragma once

#include <cstddef>
#include <cstdint>

// A segment's 16-bit big-endian field.
inline std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

// How much of a first scan the fit check decodes, in blocks (whole MCUs):
// at least check_blocks, and a scan of no more than whole_scan_blocks all
// through, so that its end is judged too, which is what catches small
// frames; such a scan costs at most four times the least. Decoding further
// while the data read stays small (flat regions, black bars) caught 2 more
// of 4,099 frames coded with other tables, and doubled the cost on real
// camera frames, whose first rows are often dark.
inline constexpr std::uint32_t check_blocks = 1024;
inline constexpr std::uint32_t whole_scan_blocks = 4096;

// A quantization table as its DQT defines it: 64 entries in zigzag order,
// 8- or 16-bit.
struct quant_table {
    std::size_t at;  // its first entry; 0: the table is not defined
    bool wide;       // 16-bit entries
};

// Where a frame's headers stand, as the segment walk found them: each an
// offset of the segment's length bytes, with the segment whole in the data.
struct scan_headers {
    std::size_t frame;               // the SOF0 or SOF1 segment
    std::size_t scan;                // the first SOS segment; its coded data follows it
    std::size_t scan_end;            // the marker that ends that coded data
    std::uint32_t restart_interval;  // in MCUs, from a DRI before the scan; 0: none
    quant_table quant[4];            // the last definition of each before the scan
};

// True if the first scan decodes with the standard tables as only data
// coded with them can: every code is in its table, the coefficient index
// stays within the block, no component selects table 2 or 3, each
// component's DC value and every AC coefficient stay within what 8-bit
// samples and the component's quantizers allow, the blocks still to come
// could fit in the coded data left, the restart markers come in turn after
// every interval with only 1-bits as padding before them, no marker comes
// before the last MCU, and after it, when the whole scan is decoded, fewer
// than 8 1-bits stand before the next marker. Reads buffer[0, count) only.
bool standard_tables_fit(const std::uint8_t* buffer, std::size_t count, const scan_headers& at);

#include "scan_fit.h"

#include <cstring>

#include "dht_repair.h"
#include "standard_dht_segment.h"

namespace {

// Codes up to this long are looked up at once; longer ones, rare in real
// scans, in a second table. DC codes are fewer and shorter, and a smaller
// table leaves more of the first-level cache to the others.
constexpr int ac_bits = 11, dc_bits = 9;

// A fast entry's fields: the bits a code takes together with its extra
// bits; how far the coefficient index moves on (run + 1, 16 for ZRL, 0 for
// EOB); the extra bits alone (the value's size). A length of 0 sends the
// lookup to the long codes.
//
// For AC codes an entry also holds every whole symbol that the lookup bits
// hold, up to and including an EOB: their bits, how far they reach (their
// advance in all, and one more for an EOB, which must still stand inside
// the block), whether an EOB ends them, and the largest size among them.
// Most blocks of a camera frame are a few short symbols, so this takes two
// or three at once. An entry that holds no whole symbol reaches past any
// block. A DC entry's run is its one symbol.
//
// The run's bits come first and 6 wide, so that the shift that skips them
// takes the entry as it is: each lookup waits for the one before, and this
// is the chain that bounds the decode.
constexpr int run_bits_shift = 0, reach_shift = 6, eob_shift = 13, run_size_shift = 14;
constexpr int length_shift = 18, advance_shift = 23, size_shift = 28;
constexpr std::uint32_t no_run = 127;

constexpr unsigned field(std::uint32_t entry, int shift, unsigned width) { return entry >> shift & ((1u << width) - 1); }

// The codes longer than the lookup take little of the 16-bit code space
// (a standard AC table's 130 of them fill its last 192 values), so a
// second table indexed by the next 16 bits less the first of them holds
// them all.
constexpr std::uint32_t long_room = 256;

template <int Bits>
struct code_table {
    static constexpr int bits = Bits;
    std::uint32_t fast[1 << Bits];
    std::uint32_t long_codes[long_room];
    std::uint32_t long_base;     // the first long code, as 16 bits
    std::uint8_t shortest;       // the shortest code's length
    std::uint8_t eob_length;     // AC: the EOB code's
};

struct symbol {
    bool valid;
    std::uint8_t length;   // code and extra bits
    std::uint8_t advance;
    std::uint8_t size;     // extra bits
};

// What a symbol of the table means. DC categories above 11 and AC symbols
// with a size of 0 other than EOB and ZRL cannot occur in 8-bit baseline
// data.
constexpr symbol meaning(bool ac, int code_length, std::uint8_t value) {
    if (!ac) return {value <= 11, static_cast<std::uint8_t>(code_length + value), 0, value};
    const int run = value >> 4, size = value & 0x0F;
    if (value == 0x00) return {true, static_cast<std::uint8_t>(code_length), 0, 0};
    if (value == 0xF0) return {true, static_cast<std::uint8_t>(code_length), 16, 0};
    return {size != 0 && size <= 10, static_cast<std::uint8_t>(code_length + size),
            static_cast<std::uint8_t>(run + 1), static_cast<std::uint8_t>(size)};
}

constexpr std::uint32_t entry_of(const symbol& s) {
    return s.valid ? std::uint32_t{s.length} << length_shift | std::uint32_t{s.advance} << advance_shift
                         | std::uint32_t{s.size} << size_shift
                   : 0;
}

// Adds to each AC entry the run of whole symbols its lookup bits hold.
template <class Table>
constexpr void add_runs(Table& t) {
    constexpr int fast_bits = Table::bits;
    constexpr std::uint32_t all = (1u << fast_bits) - 1;
    for (std::uint32_t index = 0; index <= all; ++index) {
        std::uint32_t used = 0, advance = 0, eob = 0, largest = 0;
        while (used < fast_bits) {
            // The bits not yet used, at the top, zeros after them.
            const std::uint32_t one = t.fast[(index << used) & all];
            const std::uint32_t length = field(one, length_shift, 5), step = field(one, advance_shift, 5);
            if (length == 0 || length > fast_bits - used || advance + step > 63) break;
            used += length;
            if (step == 0) {
                eob = 1;
                break;
            }
            advance += step;
            if (field(one, size_shift, 4) > largest) largest = field(one, size_shift, 4);
        }
        const std::uint32_t reach = used == 0 ? no_run : advance + eob;
        t.fast[index] |= used << run_bits_shift | reach << reach_shift | eob << eob_shift | largest << run_size_shift;
    }
}

// Builds the table that starts at offset at of the standard segment.
template <int fast_bits>
constexpr code_table<fast_bits> build(std::size_t at) {
    code_table<fast_bits> t{};
    const bool ac = standard_dht_segment[at] >> 4 != 0;
    const std::uint8_t* counts = standard_dht_segment + at + 1;
    const std::uint8_t* values = counts + 16;
    std::uint32_t code = 0;
    int index = 0;
    t.long_base = 1u << 16;
    for (int length = 1; length <= 16; ++length) {
        const int n = counts[length - 1];
        if (length == fast_bits + 1) t.long_base = code << (16 - length);
        if (n != 0 && t.shortest == 0) t.shortest = static_cast<std::uint8_t>(length);
        for (int i = 0; i < n; ++i, ++code, ++index) {
            if (values[index] == 0x00) t.eob_length = static_cast<std::uint8_t>(length);
            const std::uint32_t entry = entry_of(meaning(ac, length, values[index]));
            // Every lookup index that starts with this code.
            const int shift = length <= fast_bits ? fast_bits - length : 16 - length;
            const std::uint32_t first = code << shift, last = first + (1u << shift);
            const std::uint32_t run = ac || entry == 0 ? 0 : field(entry, length_shift, 5) << run_bits_shift;
            for (std::uint32_t j = first; j < last; ++j) {
                if (length <= fast_bits) t.fast[j] = entry | run;
                else t.long_codes[j - t.long_base] = entry | run;
            }
        }
        code <<= 1;
    }
    if (ac) add_runs(t);
    return t;
}

// The tables' offsets in the segment: DC 0, DC 1, AC 0, AC 1.
constexpr std::size_t table_offset(int which) {
    std::size_t at = 4;
    for (int i = 0; i < which; ++i) {
        std::size_t n = 0;
        for (std::size_t j = 1; j <= 16; ++j) n += standard_dht_segment[at + j];
        at += 17 + n;
    }
    return at;
}

using dc_table = code_table<dc_bits>;
using ac_table = code_table<ac_bits>;
constexpr dc_table dc_tables[2] = {build<dc_bits>(table_offset(0)), build<dc_bits>(table_offset(1))};
constexpr ac_table ac_tables[2] = {build<ac_bits>(table_offset(2)), build<ac_bits>(table_offset(3))};

// Reads the coded data bit by bit, with stuffed bytes taken out. At a
// marker, or at the end of the data, it stops loading and makes up zero
// bits, and counts them, so that a decode that used any of them is known
// to have run past the data. The unread bits stand at the top, so that a
// lookup needs no shift that depends on the count: the decode is a chain
// of lookups, and each link is what it costs.
struct bit_reader {
    const std::uint8_t* next;  // the next byte to load
    const std::uint8_t* end;   // the end of the data
    std::uint64_t bits = 0;    // the top `count` bits are unread, zeros below them
    int count = 0;
    int made_up = 0;           // zero bits at the end of the unread ones that no data holds
    bool stopped = false;      // at a marker (next points at its first FF) or at the end
    std::uint64_t loaded = 0;  // bits of data loaded, stuffed bytes aside

    // Loads one byte, or stops at a marker; false once stopped.
    bool load_byte() {
        if (next == end) {
            stopped = true;
            return false;
        }
        const std::uint8_t b = *next;
        if (b == marker_prefix) {
            if (end - next < 2 || next[1] != 0x00) {
                stopped = true;
                return false;
            }
            ++next;  // FF 00 is one FF of data
        }
        ++next;
        bits |= std::uint64_t{b} << (56 - count);
        count += 8;
        loaded += 8;
        return true;
    }

    // At least 32 unread bits, made up ones included.
    void fill() {
        while (count <= 56) {
            if (count <= 32 && !stopped && end - next >= 4) {
                std::uint32_t word;
                std::memcpy(&word, next, 4);
                // No FF among the four: none of ~word's bytes is zero.
                const std::uint32_t inverse = ~word;
                if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
                    const std::uint64_t big = std::uint32_t{next[0]} << 24 | std::uint32_t{next[1]} << 16
                                              | std::uint32_t{next[2]} << 8 | next[3];
                    bits |= big << (32 - count);
                    count += 32;
                    loaded += 32;
                    next += 4;
                    continue;
                }
            }
            if (stopped || !load_byte()) {
                count += 8;
                made_up += 8;
            }
        }
    }

    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bits >> (64 - n)); }
    void skip(unsigned n) {
        bits <<= n;
        count -= static_cast<int>(n);
    }
    bool overrun() const { return made_up > count; }
    int real() const { return count - made_up; }
    std::uint64_t used() const { return loaded - static_cast<std::uint64_t>(real()); }

    // True if every bit left before the marker is a 1: the padding that
    // ends an interval, a stuffed FF of it included.
    bool only_padding_left() {
        for (;;) {
            fill();
            if (overrun()) return false;
            if (real() == 0) return stopped;
            if (!ones_left()) return false;
            if (stopped) return true;
            // All ones so far: drop them and look further.
            bits = real() == 64 ? 0 : bits << real();
            count -= real();
        }
    }

    // True if the scan ends here: fewer than 8 bits before the marker, all
    // 1-bits, as an encoder pads its last byte. Anything more is data that
    // the scan's last MCU did not take, which a scan coded with other
    // tables leaves when it is read with these.
    bool at_scan_end() {
        fill();
        return !overrun() && stopped && real() < 8 && ones_left();
    }

    bool ones_left() const {
        const int n = real();
        return n == 64 ? bits == ~0ull : n == 0 || bits >> (64 - n) == (1ull << n) - 1;
    }
};

// The entry of a code too long for the table's lookup; 0 if it is none.
template <class Table>
std::uint32_t long_entry(const Table& t, std::uint32_t next16) {
    const std::uint32_t at = next16 - t.long_base;  // wraps for codes below the first
    return at < (1u << 16) - t.long_base ? t.long_codes[at] : 0;
}

// The largest quantized coefficients that 8-bit samples can give, for one
// component. Samples less 128 lie in [-128, 127], so the DC coefficient,
// 8 times their mean, lies in [-1024, 1016], and an AC coefficient within
// 1024 in theory; encoders' fast integer DCTs overshoot that (up to 2.41
// times on patterns that drive one coefficient to its extreme), so AC
// takes 2.5 times it.
struct component_bounds {
    std::int32_t dc;
    std::int32_t ac[64];          // by zigzag index, as the DQT lists them
    std::uint8_t safe[64];        // the largest size whose every value is within ac[k]
    std::uint8_t safe_anywhere;   // the least of safe[1] to safe[63]
};

// The largest size whose every value is within bound: sizes up to 15,
// since an AC value has at most 10 bits and 15 stands for any.
constexpr std::uint8_t safe_size(std::int32_t bound) {
    std::uint8_t size = 0;
    while (size < 15 && (std::int32_t{2} << size) - 1 <= bound) ++size;
    return size;
}

// The AC bound and its safe size for each 8-bit quantizer, so that a frame
// costs no division; a quantizer of 0 is no encoder's, and the tightest
// true one, 1, stands in for it.
struct quantizer_bounds {
    std::int32_t ac[256];
    std::uint8_t safe[256];
};

constexpr std::int32_t ac_bound(std::uint32_t q) { return static_cast<std::int32_t>(2560 / (q == 0 ? 1 : q) + 1); }

constexpr quantizer_bounds make_quantizer_bounds() {
    quantizer_bounds b{};
    for (std::uint32_t q = 0; q < 256; ++q) {
        b.ac[q] = ac_bound(q);
        b.safe[q] = safe_size(b.ac[q]);
    }
    return b;
}

constexpr quantizer_bounds by_quantizer = make_quantizer_bounds();

void set_bounds(const std::uint8_t* table, bool wide, component_bounds& b) {
    const std::uint32_t q0 = wide ? be16(table) : table[0];
    b.dc = static_cast<std::int32_t>(1024 / (q0 == 0 ? 1 : q0) + 1);
    for (int k = 1; k < 64; ++k) {
        if (wide) {
            b.ac[k] = ac_bound(be16(table + 2 * k));
            b.safe[k] = safe_size(b.ac[k]);
        } else {
            b.ac[k] = by_quantizer.ac[table[k]];
            b.safe[k] = by_quantizer.safe[table[k]];
        }
    }
    b.safe_anywhere = 15;
    for (int k = 1; k < 64; ++k)
        if (b.safe[k] < b.safe_anywhere) b.safe_anywhere = b.safe[k];
}

struct block_plan {
    const dc_table* dc;
    const ac_table* ac;
    const component_bounds* bounds;
    std::uint32_t component;  // its place in the scan, whose DC value it adds to
};

// The value that the size extra bits at the end of the next length bits
// stand for, as T.81 F.2.2.1 gives it; 0 for a size of 0. Without a branch:
// the signs of DC differences come at random.
inline std::int32_t extended(const bit_reader& r, unsigned length, unsigned size) {
    const std::uint32_t mask = (1u << size) - 1, bits = r.peek(length) & mask;
    return static_cast<std::int32_t>(bits - (bits < (mask + 1) / 2 ? mask : 0));
}

// Decodes one block, adding its DC difference to dc_value; false on a code
// that is not in its table, a coefficient past the end of the block, or a
// value out of bounds.
inline bool decode_block(bit_reader& r, const block_plan& plan, std::int32_t& dc_value) {
    if (r.count < 32) r.fill();
    std::uint32_t entry = plan.dc->fast[r.peek(dc_bits)];
    if (entry == 0) {
        entry = long_entry(*plan.dc, r.peek(16));
        if (entry == 0) return false;
    }
    unsigned length = field(entry, run_bits_shift, 6), size = field(entry, size_shift, 4);
    dc_value += extended(r, length, size);
    if (dc_value > plan.bounds->dc || dc_value < -plan.bounds->dc) return false;
    r.skip(length);
    const component_bounds& bounds = *plan.bounds;
    const ac_table& ac = *plan.ac;
    // A run may take any size that every index of the block allows.
    const unsigned safe = bounds.safe_anywhere;
    unsigned k = 1;
    while (k < 64) {
        if (r.count < 32) r.fill();
        entry = ac.fast[r.peek(ac_bits)];
        // The whole run at once where it stays inside the block (a block
        // that ends at index 63 has no EOB, and the bits after it belong to
        // the next block) and no size in it can pass a bound.
        const unsigned reach = field(entry, reach_shift, 7);
        if (k + reach <= 64 && field(entry, run_size_shift, 4) <= safe) {
            r.skip(field(entry, run_bits_shift, 6));
            if (field(entry, eob_shift, 1) != 0) return true;
            k += reach;
            continue;
        }
        if (field(entry, length_shift, 5) == 0) {
            entry = long_entry(ac, r.peek(16));
            if (entry == 0) return false;
        }
        length = field(entry, length_shift, 5);
        const unsigned advance = field(entry, advance_shift, 5);
        size = field(entry, size_shift, 4);
        if (advance == 0) {  // EOB
            r.skip(length);
            return true;
        }
        k += advance;
        if (k > 64) return false;
        // The coefficient stands at k - 1; ZRL has none.
        if (size > bounds.safe[k - 1] && size != 0) {
            const std::int32_t value = extended(r, length, size);
            if (value > bounds.ac[k - 1] || value < -bounds.ac[k - 1]) return false;
        }
        r.skip(length);
    }
    return true;
}

struct scan_layout {
    block_plan blocks[10];
    std::uint32_t count;        // blocks in an MCU
    std::uint32_t components;   // in the scan
    std::uint64_t mcus;         // in the scan; 0: not known before its end (DNL)
    std::uint64_t least_bits;   // the fewest bits an MCU can take
    component_bounds bounds[4];           // by quantization table
    const component_bounds* bounds_of[4];  // those set so far
};

// Reads the frame and scan headers; false where the standard tables cannot
// serve them: other than 8-bit sequential data, table 2 or 3, a component
// whose quantization table is not defined, or headers that do not add up.
bool read_layout(const std::uint8_t* buffer, const scan_headers& at, scan_layout& out) {
    const std::uint8_t* frame = buffer + at.frame;
    const std::uint8_t* scan = buffer + at.scan;
    const std::uint32_t frame_length = be16(frame);
    if (frame_length < 8) return false;
    const std::uint32_t components = frame[7];
    if (frame[2] != 8 || components == 0 || frame_length != 8 + 3 * components) return false;
    const std::uint32_t lines = be16(frame + 3), width = be16(frame + 5);
    if (width == 0) return false;
    std::uint32_t h_max = 1, v_max = 1;
    for (std::uint32_t i = 0; i < components; ++i) {
        const std::uint32_t h = frame[9 + 3 * i] >> 4, v = frame[9 + 3 * i] & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        if (h > h_max) h_max = h;
        if (v > v_max) v_max = v;
    }
    const std::uint32_t scan_length = be16(scan);
    if (scan_length < 3) return false;
    const std::uint32_t selected = scan[2];
    if (selected < 1 || selected > 4 || scan_length != 6 + 2 * selected) return false;
    const std::uint8_t* tail = scan + 3 + 2 * selected;
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return false;  // Ss, Se, Ah and Al of sequential data
    out.count = 0;
    out.components = selected;
    out.least_bits = 0;
    for (std::uint32_t j = 0; j < selected; ++j) {
        const std::uint8_t id = scan[3 + 2 * j], td = scan[4 + 2 * j] >> 4, ta = scan[4 + 2 * j] & 0x0F;
        if (td > 1 || ta > 1) return false;
        for (std::uint32_t k = 0; k < j; ++k)
            if (scan[3 + 2 * k] == id) return false;
        std::uint32_t i = 0;
        while (i < components && frame[8 + 3 * i] != id) ++i;
        if (i == components) return false;
        const std::uint32_t h = frame[9 + 3 * i] >> 4, v = frame[9 + 3 * i] & 0x0F, tq = frame[10 + 3 * i];
        if (tq > 3 || at.quant[tq].at == 0) return false;
        // Components that share a table share its bounds.
        if (out.bounds_of[tq] == nullptr) {
            out.bounds_of[tq] = &out.bounds[tq];
            set_bounds(buffer + at.quant[tq].at, at.quant[tq].wide, out.bounds[tq]);
        }
        // One component alone is coded block by block over its own size.
        const std::uint32_t in_mcu = selected == 1 ? 1 : h * v;
        if (out.count + in_mcu > 10) return false;
        const dc_table& dc = dc_tables[td];
        const ac_table& ac = ac_tables[ta];
        // No block takes fewer bits than its shortest DC code and an EOB,
        // or the four symbols at least that reach index 63 without one.
        const std::uint32_t ending = ac.eob_length < 4u * ac.shortest ? ac.eob_length : 4u * ac.shortest;
        for (std::uint32_t b = 0; b < in_mcu; ++b, ++out.count) {
            out.blocks[out.count] = {&dc, &ac, out.bounds_of[tq], j};
            out.least_bits += dc.shortest + ending;
        }
        if (selected == 1) {
            const std::uint64_t samples_x = (std::uint64_t{width} * h + h_max - 1) / h_max;
            const std::uint64_t samples_y = (std::uint64_t{lines} * v + v_max - 1) / v_max;
            out.mcus = ((samples_x + 7) / 8) * ((samples_y + 7) / 8);
        }
    }
    if (selected > 1)
        out.mcus = std::uint64_t{(width + 8 * h_max - 1) / (8 * h_max)} * ((lines + 8 * v_max - 1) / (8 * v_max));
    return true;
}

}  // namespace

bool standard_tables_fit(const std::uint8_t* buffer, std::size_t count, const scan_headers& at) {
    scan_layout layout{};
    if (!read_layout(buffer, at, layout)) return false;
    const bool known_end = layout.mcus != 0;
    const bool whole = known_end && layout.mcus * layout.count <= whole_scan_blocks;
    const std::size_t data = at.scan + be16(buffer + at.scan);
    bit_reader r{buffer + data, buffer + count};
    // The scan's bytes, stuffed ones and restart markers included, so that
    // it can only be more than its data; and the data's bits used so far,
    // padding included.
    const std::uint64_t scan_bits = 8 * std::uint64_t{at.scan_end - data};
    std::uint64_t used_before = 0;
    std::int32_t dc_values[4] = {};
    std::uint64_t blocks = 0;
    for (std::uint64_t mcu = 0; !known_end || mcu < layout.mcus; ++mcu) {
        if (!whole && blocks >= check_blocks) return true;
        if (at.restart_interval != 0 && mcu != 0 && mcu % at.restart_interval == 0) {
            if (!r.only_padding_left()) return false;
            const std::uint8_t* code = r.next;
            while (code != r.end && *code == marker_prefix) ++code;
            const auto expected = static_cast<std::uint8_t>(rst0_code + (mcu / at.restart_interval - 1) % 8);
            if (code == r.end || *code != expected) return false;
            used_before += r.used();
            r = bit_reader{code + 1, r.end};
            for (std::int32_t& v : dc_values) v = 0;
        }
        // Without a line count, the scan ends at the marker after an MCU.
        if (!known_end) {
            bit_reader ahead = r;
            if (ahead.only_padding_left()) return true;
        }
        for (std::uint32_t b = 0; b < layout.count; ++b) {
            const block_plan& plan = layout.blocks[b];
            if (!decode_block(r, plan, dc_values[plan.component])) return false;
        }
        if (r.overrun()) return false;
        blocks += layout.count;
        // The blocks still to come must fit in what is left.
        if (known_end && used_before + r.used() + (layout.mcus - mcu - 1) * layout.least_bits > scan_bits) return false;
    }
    return r.at_scan_end();
}

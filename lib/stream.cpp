// The stream engine: finds the images of a stream as its bytes arrive, raw
// images back to back or the parts of a multipart body, and hands each on
// judged and repaired by the rule. Every byte is looked at a bounded number
// of times however the input is cut: a raw image is walked once, segment by
// segment, as its bytes come; a part's end is searched for once. What is
// held is the image or part being assembled, from the front of one buffer
// that is compacted only when it must grow.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dht_repair.h"
#include "dhtfix.h"
#include "scan_fit.h"

namespace {

constexpr std::size_t piece = 65536;            // input taken at once, and the held bytes' margin
constexpr std::size_t default_limit = std::size_t{64} << 20;
constexpr std::size_t longest_line = 1000;      // a boundary, status or header line
constexpr std::size_t longest_headers = 65536;  // a part's or a response's header block
constexpr std::size_t first_look = 65536;       // how far an input's shape is looked for
constexpr int most_lengths = 4;                 // Content-Length headers a part may repeat

enum class mode { find, response, raw, multipart, through };
enum class decided { not_yet, repair, pass };
enum class phase { seek, marker, segment, coded, field_padding, to_soi, done };
enum class walked { more, whole, not_whole };
enum class part_phase { seek, headers, body };
enum class length_state { none, valid, invalid };

// One image of a part, as the rule judges the part as a file.
struct part_image {
    std::size_t start, end;  // in the body; end past its EOI, or where it was cut
    image_kind kind;
    std::size_t tag, field_sizes;
};

}  // namespace

struct dhtfix_stream {
    dhtfix_stream_options options;
    std::size_t limit;
    dhtfix_stream_counts counts;
    const char* note;
    bool stopped;

    std::uint8_t* held;           // held[start, size): what is read and not yet handed on
    std::size_t start, size, room;
    unsigned long long input_bytes;  // of this input

    mode shape;
    decided decision;
    bool found_image;

    // Raw: the image from held[start], walked up to pos.
    phase step;
    std::size_t pos, seg_end, code_at, soi_from, eoi_end, span, judge_count;
    bool in_body, is_scan, field_header, oversize;
    unsigned long long image_offset;

    // Multipart.
    char boundary[longest_line];
    std::size_t boundary_size;  // 0: not known yet
    part_phase part;
    std::size_t scan;           // where the search goes on
    std::size_t body_at;        // the body's first byte
    length_state lengths;
    std::size_t length_at[most_lengths], length_digits[most_lengths];
    int length_count;
    unsigned long long length;
    unsigned long long oversize_bytes;  // of a part too large to hold, passed on so far
    bool closed;                // the closing boundary has come
    bool mid_line;              // what is held begins inside a line that has partly gone on
    bool response;              // in front of the body: an HTTP response's headers

    part_image* images;
    std::size_t image_room;
};

namespace {

using stream = dhtfix_stream;

void* get_memory(stream& s, std::size_t n) {
    return s.options.allocate != nullptr ? s.options.allocate(s.options.opaque, n) : std::malloc(n);
}
void give_back(stream& s, void* p) {
    if (p == nullptr) return;
    if (s.options.release != nullptr) s.options.release(s.options.opaque, p);
    else std::free(p);
}

// Hands bytes on; false once the caller has asked to stop.
bool emit(stream& s, const std::uint8_t* data, std::size_t n, bool in_image) {
    if (s.stopped) return false;
    if (n == 0) return true;
    if (s.options.write(s.options.user, data, n, in_image ? 1 : 0) != 0) {
        s.stopped = true;
        return false;
    }
    s.counts.bytes_out += n;
    return true;
}

// Counts an image whose bytes have all been handed on, and tells of it.
void tell(stream& s, unsigned long long offset, dhtfix_stream_kind kind) {
    if (s.stopped) return;  // not all of it was written
    ++s.counts.images;
    s.found_image = true;
    if (kind == DHTFIX_IMAGE_REPAIRED) ++s.counts.repaired;
    else if (kind == DHTFIX_IMAGE_HAS_TABLES) ++s.counts.with_tables;
    else if (kind != DHTFIX_IMAGE_NEEDS_NONE) ++s.counts.left_alone;
    if (s.options.image != nullptr) {
        const dhtfix_stream_image image{offset, s.counts.bytes_out - offset, kind};
        s.options.image(s.options.user, &image);
    }
}

// Passes n held bytes on, that are no image, and lets them go.
void pass(stream& s, std::size_t n) {
    emit(s, s.held + s.start, n, false);
    s.start += n;
}

// Every position kept is relative to held; compaction moves them all.
void compact(stream& s) {
    const std::size_t by = s.start;
    if (by == 0) return;
    std::memmove(s.held, s.held + by, s.size - by);
    s.size -= by;
    s.start = 0;
    for (std::size_t* p : {&s.pos, &s.seg_end, &s.code_at, &s.soi_from, &s.eoi_end, &s.span, &s.judge_count,
                           &s.scan, &s.body_at})
        *p = *p >= by ? *p - by : 0;
    for (int i = 0; i < s.length_count; ++i) s.length_at[i] = s.length_at[i] >= by ? s.length_at[i] - by : 0;
}

// Room for n more bytes; false if there is no memory.
bool make_room(stream& s, std::size_t n) {
    if (s.room - s.size >= n) return true;
    compact(s);
    if (s.room - s.size >= n) return true;
    // Doubling, but never past what the limit lets be held.
    std::size_t room = s.room == 0 ? 2 * piece : s.room;
    while (room - s.size < n) room *= 2;
    const std::size_t most = s.limit + 2 * piece + longest_headers;
    if (room > most && most - s.size >= n) room = most;
    auto* grown = static_cast<std::uint8_t*>(get_memory(s, room));
    if (grown == nullptr) return false;
    if (s.size != 0) std::memcpy(grown, s.held, s.size);
    give_back(s, s.held);
    s.held = grown;
    s.room = room;
    return true;
}

// The first FF D8 in held[from, to), or to; to is size unless given.
std::size_t find_soi(const stream& s, std::size_t from, std::size_t to = SIZE_MAX) {
    if (to > s.size) to = s.size;
    while (from + 1 < to) {
        const void* ff = std::memchr(s.held + from, marker_prefix, to - from - 1);
        if (ff == nullptr) return to;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - s.held);
        if (s.held[at + 1] == soi_code) return at;
        from = at + 1;
    }
    return to;
}

// ---- Raw images ----

void begin_image(stream& s) {
    s.step = phase::marker;
    s.pos = s.start + 2;
    s.in_body = s.field_header = s.oversize = false;
    s.image_offset = s.counts.bytes_out;
}

// Walks the image from held[start] as far as its bytes go: whole at its
// EOI (an AVI1 field with the padding up to the next SOI, which its sizes
// count); not whole where an SOI or damage ends it early, at the next SOI,
// which coded data cannot hold. The segments are read as the rule reads
// them, so that it judges the same image.
walked walk_image(stream& s, bool at_end) {
    const std::uint8_t* h = s.held;
    for (;;) {
        switch (s.step) {
        case phase::done:
        case phase::seek:  // not walked: drain_raw begins an image first
            return walked::whole;
        case phase::marker: {
            if (s.pos >= s.size) return at_end ? (s.span = s.size, walked::not_whole) : walked::more;
            if (h[s.pos] != marker_prefix) {
                s.step = phase::to_soi;
                s.soi_from = s.pos;
                continue;
            }
            std::size_t q = s.pos + 1;
            while (q < s.size && h[q] == marker_prefix) ++q;
            if (q == s.size) {
                s.pos = q - 1;  // a run of fill bytes is passed over once
                if (!at_end) return walked::more;
                s.span = s.size;
                return walked::not_whole;
            }
            const std::uint8_t code = h[q];
            if (code == 0x00) {
                s.step = phase::to_soi;
                s.soi_from = q;
                continue;
            }
            if (s.in_body && code == eoi_code) {
                s.eoi_end = q + 1;
                if (s.field_header) {
                    s.pos = s.eoi_end;
                    s.step = phase::field_padding;
                    continue;
                }
                s.span = s.judge_count = s.eoi_end;
                s.step = phase::done;
                return walked::whole;
            }
            if (s.in_body && code == soi_code) {
                s.span = q - 1;
                return walked::not_whole;
            }
            if (has_no_length(code)) {
                s.pos = q + 1;
                continue;
            }
            if (q + 2 >= s.size) {
                s.pos = q - 1;
                if (!at_end) return walked::more;
                s.span = s.size;
                return walked::not_whole;
            }
            const std::size_t length = be16(h + q + 1);
            if (length < 2) {
                s.step = phase::to_soi;
                s.soi_from = q + 1;
                continue;
            }
            s.code_at = q;
            s.seg_end = q + 1 + length;
            s.is_scan = code == sos_code;
            s.soi_from = q + 1;
            s.step = phase::segment;
            continue;
        }
        case phase::segment: {
            // A segment after the scan that holds an SOI ends the image
            // there: it was cut short, or its length is wrong.
            if (s.in_body) {
                const std::size_t to = s.seg_end < s.size ? s.seg_end : s.size;
                const std::size_t soi = find_soi(s, s.soi_from, to);
                if (soi != to) {
                    s.span = soi;
                    return walked::not_whole;
                }
                if (to > s.soi_from + 1) s.soi_from = to - 1;
            }
            if (s.seg_end > s.size) {
                if (!at_end) return walked::more;
                s.span = s.size;
                return walked::not_whole;
            }
            // FF E0, length 16, "AVI1", a field's polarity: the rule grows
            // its sizes only with the padding up to the next field.
            if (!s.in_body && h[s.code_at] == app0_code && s.seg_end - s.code_at == 17
                && std::memcmp(h + s.code_at + 3, "AVI1", 4) == 0 && (h[s.code_at + 7] == 1 || h[s.code_at + 7] == 2))
                s.field_header = true;
            s.pos = s.seg_end;
            if (s.is_scan) s.in_body = true;
            s.step = s.is_scan ? phase::coded : phase::marker;
            continue;
        }
        case phase::coded: {
            // Up to an FF that is not a stuffed zero, a restart or fill.
            for (;;) {
                const void* ff = s.pos < s.size ? std::memchr(h + s.pos, marker_prefix, s.size - s.pos) : nullptr;
                if (ff == nullptr) {
                    s.pos = s.size;
                    if (!at_end) return walked::more;
                    s.span = s.size;
                    return walked::not_whole;
                }
                const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - h);
                std::size_t q = at + 1;
                while (q < s.size && h[q] == marker_prefix) ++q;
                if (q == s.size) {
                    s.pos = at;
                    if (!at_end) return walked::more;
                    s.span = s.size;
                    return walked::not_whole;
                }
                if (h[q] == 0x00 || is_restart(h[q])) {
                    s.pos = q + 1;
                    continue;
                }
                s.pos = at;
                break;
            }
            s.step = phase::marker;
            continue;
        }
        case phase::field_padding: {
            std::size_t p = s.pos;
            while (p < s.size && (h[p] == 0x00 || h[p] == marker_prefix)) ++p;
            s.pos = p;
            if (p == s.size) {
                if (!at_end) return walked::more;
                s.span = s.judge_count = s.size;
            } else if (h[p] == soi_code && p > s.eoi_end && h[p - 1] == marker_prefix) {
                s.span = p - 1;  // the next field's SOI, seen by the rule
                s.judge_count = p + 1;
            } else {
                s.span = p;  // something else: trailing data, as the rule sees it
                s.judge_count = p + 1;
            }
            s.step = phase::done;
            return walked::whole;
        }
        case phase::to_soi: {
            const std::size_t soi = find_soi(s, s.soi_from);
            if (soi != s.size) {
                s.span = soi;
                return walked::not_whole;
            }
            s.soi_from = s.size > s.soi_from + 1 ? s.size - 1 : s.soi_from;
            if (!at_end) return walked::more;
            s.span = s.size;
            return walked::not_whole;
        }
        }
    }
}

// How far the image surely goes, from what its walk has seen: never past
// where it ends, which may be an SOI whose FF is the last byte held. A
// segment in front of the scan is kept whole, to be read.
std::size_t held_for_sure(const stream& s) {
    switch (s.step) {
    case phase::segment: return s.in_body ? s.soi_from : s.code_at - 1;
    case phase::to_soi: return s.soi_from;
    case phase::field_padding: return s.eoi_end;
    default: return s.pos < s.size ? s.pos : s.size;
    }
}

dhtfix_stream_kind kind_of(image_kind kind) {
    switch (kind) {
    case image_kind::fits: return DHTFIX_IMAGE_REPAIRED;
    case image_kind::has_dht: return DHTFIX_IMAGE_HAS_TABLES;
    case image_kind::unfit: return DHTFIX_IMAGE_UNFIT;
    case image_kind::no_tables:
    case image_kind::arithmetic: return DHTFIX_IMAGE_NEEDS_NONE;
    default: return DHTFIX_IMAGE_NOT_WHOLE;
    }
}

// Hands on the image at buffer[0, span), with the standard segment where
// it fits, as a file's image.
void put_image(stream& s, const std::uint8_t* image, std::size_t span, const part_image& judged, bool repair) {
    const unsigned long long offset = s.counts.bytes_out;
    std::size_t at = 0;
    const bool fits = repair && judged.kind == image_kind::fits;
    if (fits)
        at = put_repaired_image(image, 0, lacking_image{judged.kind, judged.tag, judged.field_sizes},
                                [&](const std::uint8_t* data, std::size_t n) { emit(s, data, n, true); });
    emit(s, image + at, span - at, true);
    dhtfix_stream_kind kind = kind_of(judged.kind);
    if (!repair && kind != DHTFIX_IMAGE_HAS_TABLES && kind != DHTFIX_IMAGE_NEEDS_NONE && kind != DHTFIX_IMAGE_NOT_WHOLE)
        kind = DHTFIX_IMAGE_PASSED;
    tell(s, offset, kind);
}

// Raw images: each from its SOI, judged once it is whole; what stands
// between them passes on.
void drain_raw(stream& s, bool at_end) {
    while (!s.stopped) {
        if (s.step == phase::seek) {
            const std::size_t soi = find_soi(s, s.start);
            if (soi == s.size) {
                // A last FF may begin the next SOI, unless the input ends.
                const std::size_t keep = !at_end && s.size > s.start && s.held[s.size - 1] == marker_prefix;
                pass(s, s.size - s.start - keep);
                return;
            }
            pass(s, soi - s.start);
            begin_image(s);
        }
        const walked w = walk_image(s, at_end);
        if (w == walked::more) {
            // Too large to hold, it goes on as the walk passes its bytes:
            // only those it is sure to hold, which never pass its end.
            const std::size_t sure = held_for_sure(s);
            if (!s.oversize && sure - s.start > s.limit) s.oversize = true;
            if (s.oversize && sure > s.start) {
                emit(s, s.held + s.start, sure - s.start, true);
                s.start = sure;
            }
            return;
        }
        // However the bytes came, an image over the limit is too large.
        if (s.oversize || s.span - s.start > s.limit) {
            emit(s, s.held + s.start, s.span - s.start, true);
            s.start = s.span;
            tell(s, s.image_offset, DHTFIX_IMAGE_TOO_LARGE);
            s.oversize = false;
            s.step = phase::seek;
            continue;
        }
        const std::uint8_t* image = s.held + s.start;
        const std::size_t span = s.span - s.start;
        if (w == walked::whole && s.decision == decided::not_yet) {
            // The first whole image decides, once as many bytes have come
            // as a file must hold, or the input has ended.
            if (s.input_bytes < minimum_size && !at_end) return;
            s.decision = s.input_bytes >= minimum_size
                                 && decide_image(image, span).kind == verdict::lacks_tables
                             ? decided::repair
                             : decided::pass;
        }
        part_image judged{0, span, image_kind::damaged, 0, 0};
        if (w == walked::whole && s.decision == decided::repair) {
            const jpeg_image j = judge_image(image, s.judge_count - s.start, 0);
            judged = {0, span, j.kind, j.tag, j.field_sizes};
        } else if (w == walked::whole) {
            judged.kind = decide_image(image, span).kind == verdict::has_dht ? image_kind::has_dht : image_kind::unfit;
        }
        put_image(s, image, span, judged, s.decision == decided::repair);
        s.start = s.span;
        s.step = phase::seek;
    }
}

// ---- Multipart bodies ----

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t'; }

// The line at held[at], its line feed included: its size, 0 if it has not
// all come (at the end of the input, what is there).
std::size_t line_at(const stream& s, std::size_t at, bool at_end) {
    const void* lf = std::memchr(s.held + at, '\n', s.size - at);
    if (lf != nullptr) return static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - (s.held + at)) + 1;
    return at_end ? s.size - at : 0;
}

// The line's text without its line feed, carriage return and trailing
// blanks.
std::size_t text_size(const std::uint8_t* line, std::size_t n) {
    while (n != 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || is_space(line[n - 1]))) --n;
    return n;
}

// Whether the line is a boundary, learning the boundary from it when none
// is known yet: "--" and the token, "--" after it at the end of the body.
bool is_delimiter(stream& s, const std::uint8_t* line, std::size_t n, bool& closing) {
    const std::size_t text = text_size(line, n);
    if (text < 3 || line[0] != '-' || line[1] != '-') return false;
    if (s.boundary_size == 0) {
        std::size_t token = text - 2;
        for (std::size_t i = 2; i < text; ++i)
            if (line[i] < 0x21 || line[i] > 0x7E) return false;
        if (token > 4 && line[text - 1] == '-' && line[text - 2] == '-') token -= 2;  // a closing one
        if (token >= sizeof s.boundary) return false;
        std::memcpy(s.boundary, line + 2, token);
        s.boundary_size = token;
    }
    if (text < 2 + s.boundary_size || std::memcmp(line + 2, s.boundary, s.boundary_size) != 0) return false;
    const std::size_t rest = text - 2 - s.boundary_size;
    closing = rest == 2 && line[text - 1] == '-' && line[text - 2] == '-';
    return rest == 0 || closing;
}

// "Name:" with a token for a name: a header line.
bool is_header_line(const std::uint8_t* line, std::size_t n) {
    std::size_t i = 0;
    while (i < n && line[i] > 0x20 && line[i] < 0x7F && line[i] != ':') ++i;
    return i != 0 && i < n && line[i] == ':';
}

bool names(const std::uint8_t* line, std::size_t n, const char* name) {
    const std::size_t k = std::strlen(name);
    if (n <= k || line[k] != ':') return false;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint8_t c = line[i];
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<std::uint8_t>(name[i])) return false;
    }
    return true;
}

// A Content-Length header's value: digits alone between blanks, a number
// that fits; anything else makes the part's length untrustworthy.
void read_length(stream& s, std::size_t at, std::size_t n) {
    const std::uint8_t* line = s.held + at;
    const std::size_t text = text_size(line, n);
    std::size_t i = sizeof "content-length:" - 1;
    while (i < text && is_space(line[i])) ++i;
    std::size_t digits = 0;
    unsigned long long value = 0;
    bool fits = true;
    while (i + digits < text && line[i + digits] >= '0' && line[i + digits] <= '9') {
        const unsigned d = static_cast<unsigned>(line[i + digits] - '0');
        if (value > (~0ull - d) / 10) fits = false;
        value = 10 * value + d;
        ++digits;
    }
    if (digits == 0 || i + digits != text || !fits || value > SIZE_MAX || s.length_count == most_lengths
        || (s.lengths == length_state::valid && value != s.length)) {
        s.lengths = length_state::invalid;
        return;
    }
    if (s.lengths == length_state::none) s.lengths = length_state::valid;
    s.length = value;
    s.length_at[s.length_count] = at + i;
    s.length_digits[s.length_count++] = digits;
}

bool keep_images(stream& s, std::size_t n) {
    if (n <= s.image_room) return true;
    std::size_t room = s.image_room == 0 ? 4 : 2 * s.image_room;
    while (room < n) room *= 2;
    auto* grown = static_cast<part_image*>(get_memory(s, room * sizeof(part_image)));
    if (grown == nullptr) return false;
    if (s.image_room != 0) std::memcpy(grown, s.images, s.image_room * sizeof(part_image));
    give_back(s, s.images);
    s.images = grown;
    s.image_room = room;
    return true;
}

// A part is whole: its headers go on with the Content-Length that its
// repaired body has, then the body, image by image, judged as a file.
void put_part(stream& s, std::size_t body_size) {
    const std::uint8_t* body = s.held + s.body_at;
    const bool trusted = s.lengths != length_state::invalid;
    const bool repair = trusted && decide(body, body_size).kind == verdict::lacks_tables;
    std::size_t n = 0, fitting = 0;
    for (std::size_t at = 0; at + 1 < body_size && body[at] == marker_prefix && body[at + 1] == soi_code;) {
        const jpeg_image j = judge_image(body, body_size, at);
        if (j.kind == image_kind::damaged) break;
        if (!keep_images(s, n + 1)) break;  // no memory: the rest passes as it came
        const std::size_t end = j.end != 0 ? j.end : j.next != 0 ? j.next : body_size;
        s.images[n++] = {at, end, j.kind, j.tag, j.field_sizes};
        fitting += repair && j.kind == image_kind::fits;
        if (j.next == 0) break;
        at = j.next;
    }
    const std::size_t grown = body_size + fitting * sizeof standard_dht_segment;
    std::size_t at = s.start;
    if (fitting != 0) {
        char digits[24];
        std::size_t k = sizeof digits;
        for (std::size_t v = grown; k == sizeof digits || v != 0; v /= 10) digits[--k] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < s.length_count; ++i) {
            emit(s, s.held + at, s.length_at[i] - at, false);
            emit(s, reinterpret_cast<const std::uint8_t*>(digits + k), sizeof digits - k, false);
            at = s.length_at[i] + s.length_digits[i];
        }
    }
    emit(s, s.held + at, s.body_at - at, false);
    std::size_t done = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const part_image& image = s.images[i];
        emit(s, body + done, image.start - done, false);
        put_image(s, body + image.start, image.end - image.start,
                  {0, 0, image.kind, image.tag - image.start, image.field_sizes ? image.field_sizes - image.start : 0},
                  repair);
        done = image.end;
    }
    emit(s, body + done, body_size - done, false);
    s.start = s.body_at + body_size;
}

// Where the body that began at body_at ends: the line feed before a
// boundary line, less a carriage return before it; body_at - 1 if not yet.
std::size_t body_end(stream& s, bool at_end, bool& found) {
    found = false;
    for (;;) {
        const void* lf = s.scan < s.size ? std::memchr(s.held + s.scan, '\n', s.size - s.scan) : nullptr;
        if (lf == nullptr) {
            s.scan = s.size;
            break;
        }
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - s.held);
        const std::size_t line = line_at(s, at + 1, at_end);
        if (line == 0) {
            // The line after it has not all come: look again from here,
            // unless it is too long to be a boundary.
            if (s.size - at - 1 < longest_line) {
                s.scan = at;
                return 0;
            }
            s.scan = at + 1;
            continue;
        }
        bool closing = false;
        if (line <= longest_line && is_delimiter(s, s.held + at + 1, line, closing)) {
            found = true;
            s.scan = at + 1;  // the boundary line's start
            return at > s.body_at && s.held[at - 1] == '\r' ? at - 1 : at;
        }
        s.scan = at + 1;
    }
    return 0;
}

// The part's headers go on as they came, and its body as an image too large.
void start_oversize_part(stream& s) {
    s.oversize = true;
    pass(s, s.body_at - s.start);
    s.body_at = s.start;
    s.image_offset = s.counts.bytes_out;
}

void drain_multipart(stream& s, bool at_end) {
    while (!s.stopped) {
        if (s.part == part_phase::seek) {
            // Up to a boundary line: blank lines, a preamble, anything out
            // of step passes on; lines are looked at from their starts.
            for (;;) {
                if (s.start == s.size) return;
                const std::size_t line = line_at(s, s.start, at_end);
                if (line == 0) {
                    // Not all come: unless it cannot be a boundary, wait.
                    const bool maybe = !s.mid_line && s.held[s.start] == '-' && s.size - s.start < longest_line;
                    if (maybe) return;
                    pass(s, s.size - s.start);
                    s.mid_line = true;
                    return;
                }
                bool closing = false;
                const bool delimiter = !s.closed && !s.mid_line && line <= longest_line
                                       && is_delimiter(s, s.held + s.start, line, closing);
                s.mid_line = false;
                pass(s, line);
                if (delimiter && closing) s.closed = true;  // the epilogue follows
                if (delimiter && !closing) break;
            }
            s.part = part_phase::headers;
            s.scan = s.start;
            s.lengths = length_state::none;
            s.length_count = 0;
        }
        if (s.part == part_phase::headers) {
            for (;;) {
                if (s.scan - s.start > longest_headers) {
                    s.part = part_phase::seek;  // no headers: out of step
                    break;
                }
                const std::size_t line = line_at(s, s.scan, at_end);
                if (line == 0 && s.size - s.start > longest_headers) {
                    s.part = part_phase::seek;  // a header block too long: out of step
                    break;
                }
                if (line == 0) return;
                const std::uint8_t* text = s.held + s.scan;
                if (text_size(text, line) == 0) {
                    s.scan += line;
                    s.body_at = s.scan;
                    s.part = part_phase::body;
                    s.image_offset = s.counts.bytes_out;
                    s.oversize = false;
                    s.oversize_bytes = 0;
                    break;
                }
                if (names(text, line, "content-length")) read_length(s, s.scan, line);
                s.scan += line;
            }
            if (s.part != part_phase::body) continue;
        }
        // The body, by its length when it can be trusted, else up to the
        // next boundary line. One larger than the limit goes on as it comes,
        // however its bytes came: only what surely belongs to it, then the
        // rest once its end is found.
        std::size_t size = 0;
        bool whole = false;
        if (s.lengths == length_state::valid && s.length > s.limit) {
            if (!s.oversize) start_oversize_part(s);
            const unsigned long long left = s.length - s.oversize_bytes;
            const std::size_t n = s.size - s.start < left ? s.size - s.start : static_cast<std::size_t>(left);
            emit(s, s.held + s.start, n, true);
            s.start += n;
            s.oversize_bytes += n;
            if (s.oversize_bytes < s.length && !at_end) return;
            tell(s, s.image_offset, DHTFIX_IMAGE_TOO_LARGE);
            s.part = part_phase::seek;
            if (at_end) return;
            continue;
        }
        if (s.lengths == length_state::valid) {
            whole = s.size - s.body_at >= s.length;
            size = whole ? static_cast<std::size_t>(s.length) : s.size - s.body_at;
        } else {
            const std::size_t end = body_end(s, at_end, whole);
            size = whole ? end - s.body_at : s.size - s.body_at;
            const std::size_t sure = s.scan > s.body_at + 1 ? s.scan - 1 : s.body_at;
            if (!whole && !at_end && (s.oversize || sure - s.body_at > s.limit)) {
                if (!s.oversize) start_oversize_part(s);
                emit(s, s.held + s.start, sure - s.start, true);
                s.start = s.body_at = sure;
                return;
            }
        }
        if (!whole && !at_end) return;
        if (!s.oversize && size > s.limit) start_oversize_part(s);
        if (s.oversize) {
            emit(s, s.held + s.start, s.body_at + size - s.start, true);
            s.start = s.body_at + size;
            tell(s, s.image_offset, DHTFIX_IMAGE_TOO_LARGE);
        } else {
            if (!whole && s.lengths == length_state::valid) s.lengths = length_state::invalid;  // cut off: as it came
            put_part(s, size);
        }
        s.part = part_phase::seek;
        if (at_end && !whole) return;
    }
}

// ---- An input's shape ----

void start_multipart(stream& s, part_phase first) {
    s.shape = mode::multipart;
    s.part = first;
    s.scan = s.start;
    s.lengths = length_state::none;
    s.length_count = 0;
}

// The response's headers: a multipart type's boundary, if it gives one.
void read_response_line(stream& s, const std::uint8_t* line, std::size_t n) {
    if (!names(line, n, "content-type") || s.options.boundary != nullptr) return;
    const std::size_t text = text_size(line, n);
    static const char key[] = "boundary=";
    for (std::size_t i = 0; i + sizeof key - 1 < text; ++i) {
        std::size_t k = 0;
        while (k < sizeof key - 1 && (line[i + k] | 0x20) == key[k]) ++k;
        if (k != sizeof key - 1) continue;
        std::size_t from = i + k, to = from;
        const bool quoted = from < text && line[from] == '"';
        if (quoted) ++from, ++to;
        while (to < text && (quoted ? line[to] != '"' : line[to] != ';' && !is_space(line[to]))) ++to;
        // Some cameras give the boundary with the "--" of its lines.
        if (to - from > 2 && line[from] == '-' && line[from + 1] == '-') from += 2;
        if (to > from && to - from < sizeof s.boundary) {
            std::memcpy(s.boundary, line + from, to - from);
            s.boundary_size = to - from;
        }
        return;
    }
}

// Finds what the input is from its first bytes; false if more must come.
bool find_shape(stream& s, bool at_end) {
    for (;;) {
        if (s.start == s.size) {
            if (at_end) s.note = "empty";
            return !at_end ? false : (s.shape = mode::through, true);
        }
        const std::size_t line = line_at(s, s.start, at_end);
        const std::size_t n = line == 0 ? s.size - s.start : line;
        const std::uint8_t* text = s.held + s.start;
        const bool known_line = line != 0 && line <= longest_line;
        if (line == 0 && n < longest_line && !at_end && !(n >= 2 && text[0] == marker_prefix && text[1] == soi_code))
            return false;  // the first line may yet tell
        if (known_line && text_size(text, line) == 0) {
            pass(s, line);  // blank lines in front
            continue;
        }
        if (known_line && s.shape == mode::find && !s.response && n >= 5 && std::memcmp(text, "HTTP/", 5) == 0) {
            s.shape = mode::response;
            pass(s, line);
            return true;
        }
        bool closing = false;
        if (known_line && text[0] == '-' && is_delimiter(s, text, line, closing)) {
            start_multipart(s, part_phase::seek);
            return true;
        }
        if (known_line && is_header_line(text, line)) {
            start_multipart(s, part_phase::headers);
            return true;
        }
        if (s.boundary_size != 0) {
            start_multipart(s, part_phase::seek);
            return true;
        }
        break;
    }
    // Neither: whichever comes first, an SOI or a boundary line.
    const std::size_t window = s.size - s.start < first_look ? s.size - s.start : first_look;
    const std::size_t soi = find_soi(s, s.start);
    for (std::size_t at = s.start; at < s.start + window && at < soi;) {
        const void* lf = std::memchr(s.held + at, '\n', s.start + window - at);
        if (lf == nullptr) break;
        const auto next = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - s.held) + 1;
        if (next >= soi) break;
        const std::size_t line = line_at(s, next, at_end);
        if (line == 0 && !at_end && s.size - next < longest_line) return false;
        bool closing = false;
        if (line != 0 && line <= longest_line && s.held[next] == '-' && next + line <= soi
            && is_delimiter(s, s.held + next, line, closing)) {
            pass(s, next - s.start);
            start_multipart(s, part_phase::seek);
            return true;
        }
        at = next;
    }
    if (soi != s.size && soi < s.start + first_look) {
        pass(s, soi - s.start);
        s.shape = mode::raw;
        s.step = phase::seek;
        return true;
    }
    if (window == first_look || at_end) {
        s.note = window == first_look ? "no SOI and no boundary in the first 64 KiB" : "no SOI and no boundary";
        s.shape = mode::through;
        return true;
    }
    return false;
}

void reset_input(stream& s) {
    s.start = s.size = 0;
    s.input_bytes = 0;
    s.shape = mode::find;
    s.decision = decided::not_yet;
    s.step = phase::seek;
    s.found_image = false;
    s.boundary_size = 0;
    s.response = false;
    s.closed = false;
    s.mid_line = false;
    s.oversize = false;
    if (s.options.boundary != nullptr) {
        const std::size_t n = std::strlen(s.options.boundary);
        std::memcpy(s.boundary, s.options.boundary, n);
        s.boundary_size = n;
    }
}

void drain(stream& s, bool at_end) {
    while (!s.stopped) {
        const mode before = s.shape;
        if (s.shape == mode::find && !find_shape(s, at_end)) return;
        if (s.shape == mode::response) {
            // Its headers pass on, up to the blank line; then the body's
            // shape is found as an input's is.
            const std::size_t line = line_at(s, s.start, at_end);
            if (line > longest_line || (line == 0 && s.size - s.start >= longest_line)) {
                s.shape = mode::find;  // no header line: the body
            } else if (line == 0) {
                return;
            } else {
                read_response_line(s, s.held + s.start, line);
                const bool blank = text_size(s.held + s.start, line) == 0;
                pass(s, line);
                if (blank) {
                    s.response = true;
                    s.shape = mode::find;
                }
                if (s.start == s.size && !at_end) return;
                continue;
            }
        }
        if (s.shape == mode::raw) drain_raw(s, at_end);
        if (s.shape == mode::multipart) drain_multipart(s, at_end);
        if (s.shape == mode::through) pass(s, s.size - s.start);
        if (s.shape == before) return;
    }
}

int run(stream& s, bool at_end) {
    drain(s, at_end);
    if (s.stopped) return DHTFIX_STOPPED;
    return DHTFIX_OK;
}

}  // namespace

extern "C" {

int dhtfix_stream_new(const dhtfix_stream_options* options, dhtfix_stream** out) {
    if (out == nullptr) return DHTFIX_INVALID_ARGUMENT;
    *out = nullptr;
    if (options == nullptr || options->write == nullptr || (options->allocate == nullptr) != (options->release == nullptr))
        return DHTFIX_INVALID_ARGUMENT;
    if (options->boundary != nullptr && (options->boundary[0] == '\0' || std::strlen(options->boundary) >= longest_line))
        return DHTFIX_INVALID_ARGUMENT;
    void* memory = options->allocate != nullptr ? options->allocate(options->opaque, sizeof(dhtfix_stream))
                                                : std::malloc(sizeof(dhtfix_stream));
    if (memory == nullptr) return DHTFIX_NO_MEMORY;
    std::memset(memory, 0, sizeof(dhtfix_stream));
    auto* s = static_cast<dhtfix_stream*>(memory);
    s->options = *options;
    s->limit = options->limit != 0 ? options->limit : default_limit;
    reset_input(*s);
    *out = s;
    return DHTFIX_OK;
}

int dhtfix_stream_feed(dhtfix_stream* s, const void* data, size_t size) {
    if (s == nullptr || (data == nullptr && size != 0)) return DHTFIX_INVALID_ARGUMENT;
    if (s->stopped) return DHTFIX_STOPPED;
    const auto* from = static_cast<const std::uint8_t*>(data);
    // A piece at a time, so that what is held stays within the limit and
    // a piece, whatever the caller reads at once.
    while (size != 0) {
        const std::size_t n = size < piece ? size : piece;
        if (!make_room(*s, n)) return DHTFIX_NO_MEMORY;
        std::memcpy(s->held + s->size, from, n);
        s->size += n;
        s->input_bytes += n;
        s->counts.bytes_in += n;
        from += n;
        size -= n;
        const int status = run(*s, false);
        if (status != DHTFIX_OK) return status;
    }
    return DHTFIX_OK;
}

int dhtfix_stream_finish(dhtfix_stream* s) {
    if (s == nullptr) return DHTFIX_INVALID_ARGUMENT;
    const int status = run(*s, true);
    if (s->start != s->size && !s->stopped) pass(*s, s->size - s->start);  // never a byte held back
    const bool found = s->found_image;
    const char* note = s->note;
    reset_input(*s);
    s->note = found ? nullptr : note != nullptr ? note : "no image";
    return s->stopped ? DHTFIX_STOPPED : status;
}

void dhtfix_stream_get_counts(const dhtfix_stream* s, dhtfix_stream_counts* counts) {
    if (s != nullptr && counts != nullptr) *counts = s->counts;
}

const char* dhtfix_stream_note(const dhtfix_stream* s) { return s != nullptr ? s->note : nullptr; }

void dhtfix_stream_free(dhtfix_stream* s) {
    if (s == nullptr) return;
    give_back(*s, s->held);
    give_back(*s, s->images);
    give_back(*s, s);
}

}  // extern "C"

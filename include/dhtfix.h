/* libdhtfix: gives JPEG frames in memory the standard Huffman tables they
 * lack, by the same rule as the dhtfix tool gives them to files.
 *
 * A Motion-JPEG frame often leaves out its DHT segment and counts on the
 * decoder to know the typical tables of ITU-T T.81 Annex K.3. This library
 * puts the 420-byte segment with those tables in front of the first DQT
 * segment of every image of a buffer that lacks tables and that they fit.
 *
 * No frame function allocates, does I/O, keeps state or prints: any thread
 * may call any of them on any buffer. Each reads and writes only the
 * buffers it is given, whatever their bytes, and a null pointer with a size
 * of 0 is an empty buffer. A stream (below) keeps its state and memory, and
 * is used by one thread at a time. Failures are returned codes;
 * dhtfix_status_text names them.
 */
#ifndef DHTFIX_H
#define DHTFIX_H

#include <stddef.h>

#if defined(_WIN32) && defined(DHTFIX_SHARED)
#define DHTFIX_API __declspec(dllimport)
#elif defined(__GNUC__)
#define DHTFIX_API __attribute__((visibility("default")))
#else
#define DHTFIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define DHTFIX_VERSION_MAJOR 4
#define DHTFIX_VERSION_MINOR 3
#define DHTFIX_VERSION_PATCH 0
#define DHTFIX_VERSION "4.3.0"

/* What a buffer's first image decides for it, as the tool decides for a
 * file with those bytes. */
typedef enum dhtfix_verdict {
    DHTFIX_TOO_SHORT = 0,     /* under 52 bytes: left as it is */
    DHTFIX_NOT_JPEG = 1,      /* it does not start with SOI: never written */
    DHTFIX_DAMAGED = 2,       /* its first image is damaged before its scan */
    DHTFIX_HAS_TABLES = 3,    /* a DHT segment comes before the first scan */
    DHTFIX_NEEDS_NONE = 4,    /* neither a DHT nor a DQT segment before it */
    DHTFIX_LACKS_TABLES = 5   /* a DQT and no DHT: every image is judged */
} dhtfix_verdict;

/* What became of an image that lacks tables. */
typedef enum dhtfix_fit {
    DHTFIX_FITS = 0,        /* the standard tables decode its first scan: it takes them */
    DHTFIX_UNFIT = 1,       /* they cannot stand in for the ones it was coded with: left alone */
    DHTFIX_ENDS_EARLY = 2   /* its data ends before its EOI: left alone until it is whole */
} dhtfix_fit;

typedef struct dhtfix_image {
    size_t offset;   /* of its first DQT segment's 0xFF byte, where the segment goes */
    dhtfix_fit fit;
} dhtfix_image;

typedef struct dhtfix_report {
    dhtfix_verdict verdict;
    size_t tag_offset;     /* the deciding DHT's or DQT's 0xFF byte; 0 for the other verdicts */
    size_t images;         /* images judged: all when the first lacks tables; else 1, or 0 if no JPEG */
    size_t lacking;        /* of those, the images that lack tables */
    size_t fitting;        /* of those, the ones that take the standard tables */
    size_t repaired_size;  /* the size after repair: the size plus 420 for each fitting image */
} dhtfix_report;

typedef enum dhtfix_status {
    DHTFIX_OK = 0,                 /* done; for a repair: at least one image took the tables */
    DHTFIX_UNCHANGED = 1,          /* a repair had nothing to do: the bytes are as they were */
    DHTFIX_NOT_REPAIRED = 2,       /* it lacks tables, and none of its images could take the
                                      standard ones (they do not fit, or its data ends early):
                                      the bytes are as they were, and decoders will still refuse it */
    DHTFIX_BUFFER_TOO_SMALL = -1,  /* the output needs more room: *size_out says how much */
    DHTFIX_INVALID_ARGUMENT = -2,  /* a null pointer for a buffer with a size, or buffers that overlap */
    DHTFIX_TOO_LARGE = -3,         /* the repaired size would not fit in a size_t */
    DHTFIX_STOPPED = -4,           /* a stream's write function asked it to stop */
    DHTFIX_NO_MEMORY = -5          /* a stream could not have the memory it needs */
} dhtfix_status;

/* The library's version, "4.3.0"; DHTFIX_VERSION is the header's. */
DHTFIX_API const char *dhtfix_version(void);

/* A short English text for a status: "the output buffer is too small". */
DHTFIX_API const char *dhtfix_status_text(int status);

/* A short English text for a verdict: "lacks tables". */
DHTFIX_API const char *dhtfix_verdict_text(int verdict);

/* The standard DHT segment, from its FF C4 marker on: 420 bytes. */
DHTFIX_API const unsigned char *dhtfix_standard_segment(void);
DHTFIX_API size_t dhtfix_standard_segment_size(void);

/* Judges the frame's size bytes into *report, and the first capacity of
 * the images that lack tables into images, in order (images may be null
 * when capacity is 0; report->lacking tells how many there are). Returns
 * DHTFIX_OK, DHTFIX_TOO_LARGE or DHTFIX_INVALID_ARGUMENT. */
DHTFIX_API int dhtfix_inspect(const void *frame, size_t size, dhtfix_report *report, dhtfix_image *images,
                              size_t capacity);

/* Writes the repaired frame into out, which holds capacity bytes and must
 * not overlap the frame: exactly the bytes dhtfix would leave in a file with
 * the frame's content. Returns DHTFIX_OK with the repaired size in
 * *size_out; DHTFIX_UNCHANGED (nothing needed) or DHTFIX_NOT_REPAIRED
 * (tables lacking where they do not fit) with the frame copied as it is
 * and its size in *size_out; or DHTFIX_BUFFER_TOO_SMALL with the size out needs in
 * *size_out, and out's bytes unspecified. */
DHTFIX_API int dhtfix_repair(const void *frame, size_t size, void *out, size_t capacity, size_t *size_out);

/* Repairs the size bytes of a frame in a buffer of capacity bytes, moving
 * them with memmove: a driver's buffer that is larger than the frame. The
 * results are those of dhtfix_repair; with DHTFIX_BUFFER_TOO_SMALL,
 * DHTFIX_UNCHANGED and DHTFIX_NOT_REPAIRED the buffer is untouched, and the bytes past the frame
 * are written only by a repair that is made. */
DHTFIX_API int dhtfix_repair_in_place(void *frame, size_t size, size_t capacity, size_t *size_out);

/* Streams: images as cameras and capture tools send them, in pieces of any
 * size as they arrive. Raw images back to back, or a
 * multipart/x-mixed-replace body, with or without the HTTP response's status
 * line and headers in front, blank lines or a preamble before its first
 * boundary. The output is the input with the standard segment in front of
 * each image that lacks tables and that they fit, and each part's
 * Content-Length changed to match, and nothing else; it is the same bytes
 * however the input is cut. As in a file, the first whole image decides:
 * when it has its tables, the images pass as they came.
 *
 * The engine holds only the image or part being assembled, up to the limit
 * and one piece more; a larger one passes through as it comes. Its output
 * goes to the caller's write function as soon as it is decided: a raw image
 * as soon as its EOI has come, a part once its Content-Length or the next
 * boundary says it is whole. */

typedef struct dhtfix_stream dhtfix_stream;

/* What became of an image of a stream. */
typedef enum dhtfix_stream_kind {
    DHTFIX_IMAGE_REPAIRED = 0,     /* it lacked tables and took the standard ones */
    DHTFIX_IMAGE_HAS_TABLES = 1,   /* a DHT before its scan: as it came */
    DHTFIX_IMAGE_UNFIT = 2,        /* the standard tables do not fit it: as it came */
    DHTFIX_IMAGE_NOT_WHOLE = 3,    /* cut short or damaged, it ends at the next SOI: as it came */
    DHTFIX_IMAGE_TOO_LARGE = 4,    /* larger than the limit: as it came */
    DHTFIX_IMAGE_NEEDS_NONE = 5,   /* no tables needed (arithmetic, no DQT): as it came */
    DHTFIX_IMAGE_PASSED = 6        /* not judged, as in a file whose first image has its tables,
                                      or a part whose Content-Length cannot be trusted: as it came */
} dhtfix_stream_kind;

typedef struct dhtfix_stream_image {
    unsigned long long offset;  /* of its first byte in the output */
    unsigned long long size;    /* its bytes in the output */
    dhtfix_stream_kind kind;
} dhtfix_stream_image;

typedef struct dhtfix_stream_counts {
    unsigned long long images, repaired, with_tables;
    unsigned long long left_alone;  /* unfit, not whole, too large or passed */
    unsigned long long bytes_in, bytes_out;
} dhtfix_stream_counts;

typedef struct dhtfix_stream_options {
    size_t limit;          /* the largest image or part held; 0: 64 MiB */
    const char *boundary;  /* the multipart boundary, without its "--", as a server knows it
                              from its headers; null: found in the stream */
    /* Takes the output in order; in_image is nonzero for bytes of an image,
     * which come together and are followed by a call of image. Returns 0 to
     * go on; anything else stops the stream (a failed write). */
    int (*write)(void *user, const void *data, size_t size, int in_image);
    /* Told of each image once its bytes have gone to write; may be null. */
    void (*image)(void *user, const dhtfix_stream_image *image);
    void *user;
    /* The engine's memory; null: malloc and free. */
    void *(*allocate)(void *opaque, size_t size);
    void (*release)(void *opaque, void *block);
    void *opaque;
} dhtfix_stream_options;

/* Makes a stream; *stream is null on failure. Returns DHTFIX_OK,
 * DHTFIX_INVALID_ARGUMENT (no write function) or DHTFIX_NO_MEMORY. */
DHTFIX_API int dhtfix_stream_new(const dhtfix_stream_options *options, dhtfix_stream **stream);

/* Takes size bytes of input. Returns DHTFIX_OK, DHTFIX_STOPPED once write
 * has asked to stop (nothing more is written), DHTFIX_NO_MEMORY or
 * DHTFIX_INVALID_ARGUMENT. */
DHTFIX_API int dhtfix_stream_feed(dhtfix_stream *stream, const void *data, size_t size);

/* The input has ended: what is held goes out, a part without a
 * Content-Length repaired if it is whole. The stream is then ready for
 * another input, which is found anew; its counts go on. Returns as feed. */
DHTFIX_API int dhtfix_stream_finish(dhtfix_stream *stream);

/* The counts so far, over every input. */
DHTFIX_API void dhtfix_stream_get_counts(const dhtfix_stream *stream, dhtfix_stream_counts *counts);

/* Why the last input that ended held no image, such as "no SOI and no
 * boundary in the first 64 KiB"; null when it held one. */
DHTFIX_API const char *dhtfix_stream_note(const dhtfix_stream *stream);

/* Gives back the stream's memory; a null stream is nothing. */
DHTFIX_API void dhtfix_stream_free(dhtfix_stream *stream);

#ifdef __cplusplus
}
#endif

#endif /* DHTFIX_H */

/* Repairs a camera's stream read from standard input, raw frames or a
 * multipart body, in reads of any size as a pipe or a socket hands them
 * over, and writes it to standard output as it goes:
 * cc repair_frames.c $(pkg-config --cflags --libs dhtfix) */
#include <dhtfix.h>
#include <stdio.h>
#include <unistd.h>

static int write_out(void *user, const void *data, size_t size, int in_image)
{
    (void)user;
    (void)in_image;
    return fwrite(data, 1, size, stdout) != size;
}

int main(void)
{
    static unsigned char piece[65536];
    dhtfix_stream_options options = {0};
    dhtfix_stream *stream;
    dhtfix_stream_counts counts;
    ssize_t n;
    int status;
    options.write = write_out;
    if (dhtfix_stream_new(&options, &stream) != DHTFIX_OK)
        return 1;
    status = DHTFIX_OK;
    while (status == DHTFIX_OK && (n = read(0, piece, sizeof piece)) > 0)
        status = dhtfix_stream_feed(stream, piece, (size_t)n);
    if (status == DHTFIX_OK)
        status = dhtfix_stream_finish(stream);
    dhtfix_stream_get_counts(stream, &counts);
    dhtfix_stream_free(stream);
    if (status != DHTFIX_OK) {
        fprintf(stderr, "repair_frames: %s\n", dhtfix_status_text(status));
        return 1;
    }
    fprintf(stderr, "repair_frames: %llu images, %llu repaired\n", counts.images, counts.repaired);
    return n < 0 || fflush(stdout) != 0;
}

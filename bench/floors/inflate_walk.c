/* Floor: reads a gzip-compressed archive (any number of members) with an
   in-process ISA-L inflate into a 1 MiB window and walks its headers,
   passing over member data, to the first zero block: what listing a
   compressed archive costs at least.
   Usage: inflate_walk ARCHIVE.gz  (build: cc -O2 inflate_walk.c -lisal) */
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { IN_SIZE = 1 << 20, OUT_SIZE = 1 << 20, BLOCK = 512 };

static unsigned long long octal(const unsigned char *field, int width)
{
    unsigned long long value = 0;
    for (int i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (unsigned)(field[i] - '0');
    return value;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return 1;
    static unsigned char in[IN_SIZE], out[OUT_SIZE + BLOCK];
    struct inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
    unsigned long long skip = 0;   /* data bytes still to pass over */
    size_t held = 0;               /* bytes of a block begun in out[] */
    int members = 0;
    for (;;) {
        if (state.avail_in == 0) {
            ssize_t got = read(fd, in, sizeof in);
            if (got <= 0)
                break;
            state.next_in = in;
            state.avail_in = (unsigned)got;
        }
        state.next_out = out + held;
        state.avail_out = OUT_SIZE;
        if (isal_inflate(&state) < 0)
            return 1;
        size_t have = held + (OUT_SIZE - state.avail_out);
        size_t at = 0;
        for (;;) {
            if (skip > 0) {
                size_t step = have - at < skip ? have - at : (size_t)skip;
                at += step;
                skip -= step;
                if (skip > 0)
                    break;
            }
            if (have - at < BLOCK)
                break;
            const unsigned char *h = out + at;
            if (h[0] == 0)
                return 0;
            unsigned long long size = octal(h + 124, 12);
            at += BLOCK;
            skip = (size + BLOCK - 1) / BLOCK * BLOCK;
        }
        held = have - at;
        memmove(out, out + at, held);
        if (state.block_state == ISAL_BLOCK_FINISH) {
            ++members;
            isal_inflate_reset(&state);
            state.crc_flag = ISAL_GZIP;
        }
    }
    return members > 0 ? 0 : 1;
}

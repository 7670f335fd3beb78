/* Floor of a restartable tail shift: the bytes of FILE from offset FROM to
   its end are first copied into a side file and flushed, with a small
   record of where they go (flushed too), then copied down to offset TO,
   the file is cut there and flushed, and the side file and record are
   removed.  Usage: side_shift FILE FROM TO  */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_range.h"


int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    char side[4096], note[4096];
    snprintf(side, sizeof side, "%s.shift", argv[1]);
    snprintf(note, sizeof note, "%s.shift-note", argv[1]);
    int fd = open(argv[1], O_RDWR);
    off_t from = atoll(argv[2]), to = atoll(argv[3]);
    struct stat st;
    if (fd < 0 || to > from || fstat(fd, &st) != 0)
        return 1;
    off_t tail = st.st_size - from;
    int s = open(side, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (s < 0 || copy_range(fd, from, s, 0, tail) != 0 || fdatasync(s) != 0)
        return 1;
    int r = open(note, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char text[64];
    int length = snprintf(text, sizeof text, "%lld %lld\n", (long long)to, (long long)tail);
    if (r < 0 || write(r, text, (size_t)length) != length || fdatasync(r) != 0)
        return 1;
    if (copy_range(s, 0, fd, to, tail) != 0 || ftruncate(fd, to + tail) != 0 || fdatasync(fd) != 0)
        return 1;
    return unlink(note) != 0 || unlink(side) != 0 || close(s) != 0 || close(r) != 0 ||
           close(fd) != 0;
}

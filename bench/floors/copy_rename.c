/* Floor of a delete by a rewritten copy: the bytes of FILE before offset TO
   and from offset FROM to its end are copied in the kernel into a new file
   in the same directory, which is flushed and renamed over FILE, and the
   directory is flushed.  Usage: copy_rename FILE FROM TO  */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_range.h"


int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    char fresh[4096], dir[4096];
    snprintf(fresh, sizeof fresh, "%s.new", argv[1]);
    snprintf(dir, sizeof dir, "%s", argv[1]);
    int fd = open(argv[1], O_RDONLY);
    off_t from = atoll(argv[2]), to = atoll(argv[3]);
    struct stat st;
    if (fd < 0 || to > from || fstat(fd, &st) != 0)
        return 1;
    int out = open(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || copy_range(fd, 0, out, 0, to) != 0 ||
        copy_range(fd, from, out, to, st.st_size - from) != 0 || fdatasync(out) != 0 ||
        rename(fresh, argv[1]) != 0)
        return 1;
    int d = open(dirname(dir), O_RDONLY | O_DIRECTORY);
    return d < 0 || fsync(d) != 0 || close(d) != 0 || close(out) != 0 || close(fd) != 0;
}

/* Floor: creates COUNT files of SIZE bytes in DIR, each written and given
   its owner, mode and times through its descriptor.  With DIRS > 0 the
   files go to DIRS subdirectories in turn (file i to subdirectory i % DIRS,
   as an archive whose consecutive members alternate directories holds
   them), each subdirectory made first and held open by a descriptor for
   the whole run, and given its mode and times at the end.
   Usage: make_files DIR COUNT SIZE [DIRS]  */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    long count = atol(argv[2]);
    size_t size = (size_t)atol(argv[3]);
    long dirs = argc == 5 ? atol(argv[4]) : 0;
    char *data = malloc(size + 1);
    memset(data, 'x', size);
    if (mkdir(argv[1], 0755) != 0)
        return 1;
    int top = open(argv[1], O_RDONLY | O_DIRECTORY);
    int *held = malloc(sizeof *held * (size_t)(dirs > 0 ? dirs : 1));
    held[0] = top;
    for (long d = 0; d < dirs; ++d) {
        char name[32];
        snprintf(name, sizeof name, "d%04ld", d);
        if (mkdirat(top, name, 0700) != 0)
            return 1;
        held[d] = openat(top, name, O_RDONLY | O_DIRECTORY);
        if (held[d] < 0)
            return 1;
    }
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (long i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "f%07ld", i);
        int dir = dirs > 0 ? held[i % dirs] : top;
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || write(fd, data, size) != (ssize_t)size)
            return 1;
        if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0644) != 0 || futimens(fd, times) != 0)
            return 1;
        if (close(fd) != 0)
            return 1;
    }
    for (long d = 0; d < dirs; ++d) {
        char name[32];
        snprintf(name, sizeof name, "d%04ld", d);
        if (fchmodat(top, name, 0755, 0) != 0 || utimensat(top, name, times, 0) != 0)
            return 1;
    }
    return 0;
}

/* Floor: creates COUNT files of SIZE bytes in DIR, each written and given
   its owner, mode and times through its descriptor.
   Usage: make_files DIR COUNT SIZE  */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    long count = atol(argv[2]);
    size_t size = (size_t)atol(argv[3]);
    char *data = malloc(size + 1);
    memset(data, 'x', size);
    if (mkdir(argv[1], 0755) != 0)
        return 1;
    int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (long i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "f%07ld", i);
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || write(fd, data, size) != (ssize_t)size)
            return 1;
        if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0644) != 0 || futimens(fd, times) != 0)
            return 1;
        if (close(fd) != 0)
            return 1;
    }
    return 0;
}

/* Floor: moves the bytes of FILE from offset FROM to its end down to
   offset TO with pread and pwrite of large runs, and cuts the file there.
   Usage: tail_shift FILE FROM TO  */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

enum { CHUNK = 1 << 20 };

int main(int argc, char **argv)
{
    static char buffer[CHUNK];
    if (argc != 4)
        return 2;
    int fd = open(argv[1], O_RDWR);
    off_t from = atoll(argv[2]), to = atoll(argv[3]);
    if (fd < 0 || to > from)
        return 1;
    ssize_t n;
    while ((n = pread(fd, buffer, CHUNK, from)) > 0) {
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(fd, buffer + done, (size_t)(n - done), to + done);
            if (w <= 0)
                return 1;
            done += w;
        }
        from += n;
        to += n;
    }
    return n < 0 || ftruncate(fd, to) != 0 || close(fd) != 0;
}

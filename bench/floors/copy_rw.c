/* Floor: concatenates the input files into OUT with read and write.
   Usage: copy_rw OUT IN...  */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

/* One read moves at most 131072 bytes. */
enum { CHUNK = 128 * 1024 };

int main(int argc, char **argv)
{
    /* Static storage keeps the 128 KiB off the stack. */
    static char buffer[CHUNK];
    if (argc < 3)
        return 2;
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return 1;
    for (int i = 2; i < argc; ++i) {
        int in = open(argv[i], O_RDONLY);
        if (in < 0)
            return 1;
        ssize_t n;
        /* A write may take fewer bytes than asked, so the inner loop resumes at done: with n = 100
           and 60 written, the next call asks for 40. */
        while ((n = read(in, buffer, CHUNK)) > 0)
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(out, buffer + done, (size_t)(n - done));
                if (w <= 0)
                    return 1;
                done += w;
            }
        if (n < 0)
            return 1;
        close(in);
    }
    return close(out) != 0;
}

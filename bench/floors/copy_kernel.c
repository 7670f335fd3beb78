/* Floor: concatenates the input files into OUT with copy_file_range.
   Usage: copy_kernel OUT IN...  */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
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
        while ((n = copy_file_range(in, NULL, out, NULL, 1 << 30, 0)) > 0) {
        }
        if (n < 0)
            return 1;
        close(in);
    }
    return close(out) != 0;
}

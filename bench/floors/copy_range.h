/* Copies SIZE bytes at FROM in IN to TO in OUT in the kernel; 0, or -1 on
   a failure.  Shared by the floors that copy between files.  */
#ifndef COPY_RANGE_H
#define COPY_RANGE_H
#include <unistd.h>

static int copy_range(int in, off_t from, int out, off_t to, off_t size)
{
    while (size > 0) {
        ssize_t n = copy_file_range(in, &from, out, &to, (size_t)size, 0);
        if (n <= 0)
            return -1;
        size -= n;
    }
    return 0;
}
#endif

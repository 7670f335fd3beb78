#include "flushd/kernel_flush.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

int kernel_flush_some_buffers()
{
#ifdef SYS_bdflush
    // No library wrapper exists; the call is reached directly.
    return syscall(SYS_bdflush, 1, 0L) < 0 ? -1 : 0;
#else
    errno = ENOSYS;
    return -1;
#endif
}

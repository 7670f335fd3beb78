/*
 * Wraps single and repeated reads and writes so that a signal does not cut them short, and reads
 * link texts and yes/no answers. The looping functions keep a count of bytes done and move both
 * the buffer position and the remaining size by it after each partial transfer. Callers detect
 * trouble by comparing the returned count with the requested size, since a failure after some
 * progress still yields that progress.
 */
#include "support/sysio.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "support/deepname.h"
#include "support/error.h"
#include "support/version.h"

ssize_t read_retrying(int fd, void *buffer, size_t size)
{
    if (size == 0)
        return 0;
    ssize_t result;
    do
        result = read(fd, buffer, size);
    while (result < 0 && errno == EINTR);
    return result;
}

size_t write_fully(int fd, const void *buffer, size_t size)
{
    const char *next = static_cast<const char *>(buffer);
    size_t total = 0;
    while (total < size) {
        ssize_t written = write(fd, next + total, size - total);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // The bytes written so far still count; the caller sees a total below size, with errno
            // left by write.
            break;
        }
        if (written == 0) {
            // A device that takes nothing would otherwise loop for ever.
            errno = ENOSPC;
            break;
        }
        total += static_cast<size_t>(written);
    }
    return total;
}

ssize_t write_retrying(int fd, const void *buffer, size_t size)
{
    // Some kernels refuse counts with the top bit set; a large aligned
    // count below it keeps the caller's loop going.
    if (size > SSIZE_MAX)
        size = 0x7FFFE000;
    ssize_t result;
    do
        result = write(fd, buffer, size);
    while (result < 0 && errno == EINTR);
    return result;
}

char *read_link_text(const char *path)
{
    size_t size = 128;
    for (;;) {
        char *buffer = static_cast<char *>(alloc_or_die(size));
        ssize_t length = deep_readlink(AT_FDCWD, path, buffer, size);
        if (length < 0) {
            int saved = errno;
            free(buffer);
            errno = saved;
            return nullptr;
        }
        // readlink cuts a long text silently, so only a length below the buffer size proves the
        // text is whole. It also leaves room for the zero: a 128-byte text fills the first buffer
        // and is read again into 256.
        if (static_cast<size_t>(length) < size) {
            buffer[length] = '\0';
            return buffer;
        }
        // The text may have been cut: try again with twice the room.
        free(buffer);
        if (size >= (size_t{1} << 30))
            memory_exhausted();
        size *= 2;
    }
}

bool read_yes_answer(void)
{
    // Both isspace and rpmatch depend on the locale, so a postponed set-up has to happen first.
    locale_needed();
    char answer[128];
    size_t length = 0;
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (length == 0 && isspace(c))
            continue;
        // Characters beyond the buffer are dropped but still read, so the next question does not
        // receive the tail of this line.
        if (length < sizeof answer - 1)
            answer[length++] = static_cast<char>(c);
    }
    answer[length] = '\0';
    return rpmatch(answer) == 1;
}

ssize_t read_fully(int fd, void *buffer, size_t size)
{
    char *bytes = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t got = read_retrying(fd, bytes + done, size - done);
        // If 100 bytes arrived before the error, 100 is returned; the error shows only if a
        // further read fails again.
        if (got < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

size_t pwrite_fully(int fd, const void *buffer, size_t size, off_t offset)
{
    const char *bytes = static_cast<const char *>(buffer);
    size_t done = 0;
    while (done < size) {
        // pwrite leaves the file offset alone, so each round works out its own position: after 300
        // bytes at offset 1000, the next goes to 1300.
        ssize_t put = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            break;
        if (put == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

bool pwrite_whole(int fd, const void *buffer, size_t size, off_t offset)
{
    // A size of 0 makes no system call and counts as whole.
    return pwrite_fully(fd, buffer, size, offset) == size;
}

ssize_t pread_fully(int fd, void *buffer, size_t size, off_t offset)
{
    char *bytes = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

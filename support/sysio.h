// Reads and writes that survive interrupted system calls, reading a
// symbolic link whole, and reading a yes/no answer from the user.
#pragma once

#include <cstddef>
#include <sys/types.h>

// One read(2), repeated while it fails with EINTR. Returns the count read,
// 0 at end of file (or when SIZE is 0, without a system call), or -1 with
// errno set.
ssize_t read_retrying(int fd, void *buffer, size_t size);

// Reads until SIZE bytes have arrived or the file ends, retrying after
// EINTR. Returns the count read (less than SIZE at end of file), or -1 with
// errno set when a read fails before anything arrived; a failure after some
// bytes returns what arrived.
ssize_t read_fully(int fd, void *buffer, size_t size);

// As read_fully, with pread(2) at OFFSET: the file offset is not moved.
ssize_t pread_fully(int fd, void *buffer, size_t size, off_t offset);

// As write_fully, with pwrite(2) at OFFSET: the file offset is not moved.
size_t pwrite_fully(int fd, const void *buffer, size_t size, off_t offset);

// Whether pwrite_fully wrote all SIZE bytes (errno set when not).
bool pwrite_whole(int fd, const void *buffer, size_t size, off_t offset);

// Writes all SIZE bytes, retrying after EINTR and continuing after short
// writes. Returns the number of bytes written: less than SIZE only on
// failure, with errno set (a write(2) that returns 0 counts as ENOSPC).
size_t write_fully(int fd, const void *buffer, size_t size);

// One write(2), repeated while it fails with EINTR; returns the result of
// the first call that did not fail with EINTR (a count, or -1 with errno).
// A size above SSIZE_MAX is lowered to 0x7FFFE000 bytes first.
ssize_t write_retrying(int fd, const void *buffer, size_t size);

// The contents of the symbolic link PATH as a newly allocated,
// zero-terminated text (free with free()), or null with errno set by the
// failed readlink(2). A link text of 2^31 bytes or more is treated as
// memory exhaustion.
char *read_link_text(const char *path);

// Reads one line from standard input and judges it with the locale's
// answer matcher: true only for an affirmative answer. Leading white space
// is skipped and at most 127 bytes of the answer are kept; the rest of the
// line is consumed. End of file at once gives false. The caller writes the
// question.
bool read_yes_answer(void);

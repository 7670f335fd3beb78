// The byte copy of one file into a regular destination file, turning runs
// of zeros into holes when the source is itself sparse.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

struct copy_settings;

// Largest buffer the copy uses; a larger (or zero) preferred block size
// falls back to the smallest one.
constexpr size_t max_data_buffer = 4 * 1024 * 1024;
constexpr size_t min_data_buffer = 512;

// Copies the bytes of source into dest.  A destination known to be absent
// is created with dest_mode; an existing one is truncated (and, with
// remove_after_failed_open, unlinked and recreated when it cannot be opened,
// setting *dest_absent_inout).  The source must still be the file described
// by source_status.  Returns 0, or -1 after reporting the failure.
int copy_file_data(const char *source, const char *dest, const copy_settings &settings,
                   mode_t dest_mode, bool *dest_absent_inout, const struct stat &source_status);

// The same into an already open, empty regular file; dest only names it in
// messages.  dest_fd is left open.  Returns 0, or -1 after reporting.
int copy_file_data_into(const char *source, int dest_fd, const char *dest,
                        const copy_settings &settings, const struct stat &source_status);

// The buffer size for a destination with this status.
size_t data_buffer_size(const struct stat &dest_status);

// Position of the first non-zero byte of buffer[0..n), or n when all are
// zero.  REQUIRES: buffer is writable up to n + 8 bytes (a sentinel is
// stored at buffer[n]).  Words are loaded unaligned.
size_t first_nonzero_byte(unsigned char *buffer, size_t n);

// True when a sparse-aware copy of a file with this status should make
// holes: a regular file with fewer allocated blocks than its size implies.
bool source_looks_sparse(const struct stat &source_status);

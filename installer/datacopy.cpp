// Reads the source once and writes each buffer as one block of the
// destination's preferred size.  Buffers of zeros become holes only when the
// source shows it is sparse, so an ordinary file full of zeros is copied as
// written.
#include "installer/datacopy.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "installer/copy.h"
#include "support/version.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"

namespace {

constexpr size_t word_size = sizeof(uint64_t);

struct data_buffer {
    unsigned char *bytes = nullptr;
    ~data_buffer() { std::free(bytes); }
};

// The loop itself: both descriptors open, nothing closed here.
int copy_descriptor_data(int src_fd, const char *source, int dest_fd, const char *dest,
                         size_t buffer_size, bool make_holes)
{
    data_buffer buffer;
    // One spare word after the data: the word holding the sentinel is read
    // whole.  The allocator's blocks are aligned for any word.
    buffer.bytes = static_cast<unsigned char *>(alloc_or_die(buffer_size + word_size));

    uint64_t total_read = 0;
    bool last_was_hole = false;
    for (;;) {
        ssize_t n = read(src_fd, buffer.bytes, buffer_size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(0, errno, _("reading %s"), quote_locale(source));
            return -1;
        }
        if (n == 0)
            break;
        total_read += static_cast<uint64_t>(n);
        size_t count = static_cast<size_t>(n);

        if (make_holes && first_nonzero_byte(buffer.bytes, count) == count) {
            if (lseek(dest_fd, static_cast<off_t>(count), SEEK_CUR) < 0) {
                error(0, errno, _("cannot lseek %s"), quote_locale(dest));
                return -1;
            }
            last_was_hole = true;
            continue;
        }
        if (write_fully(dest_fd, buffer.bytes, count) != count) {
            error(0, errno, _("writing %s"), quote_locale(dest));
            return -1;
        }
        last_was_hole = false;
    }

    if (last_was_hole) {
        // Give the file its full length: the skipped tail has no bytes yet.
        static const char zero = 0;
        if (write_fully(dest_fd, &zero, 1) != 1
            || ftruncate(dest_fd, static_cast<off_t>(total_read)) < 0) {
            error(0, errno, _("writing %s"), quote_locale(dest));
            return -1;
        }
    }
    return 0;
}

int open_checked_source(const char *source, const struct stat &source_status)
{
    int fd = open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error(0, errno, _("cannot open %s for reading"), quote_locale(source));
        return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) < 0) {
        error(0, errno, _("cannot fstat %s"), quote_locale(source));
        close(fd);
        return -1;
    }
    if (opened.st_ino != source_status.st_ino || opened.st_dev != source_status.st_dev) {
        error(0, 0, _("skipping file %s, as it was replaced while being copied"),
              quote_locale(source));
        close(fd);
        return -1;
    }
    return fd;
}

// Sizes the buffer from the destination, decides on holes and copies.
int copy_open_files(int src_fd, const char *source, int dest_fd, const char *dest,
                    const copy_settings &settings)
{
    struct stat dest_status;
    if (fstat(dest_fd, &dest_status) < 0) {
        error(0, errno, _("cannot fstat %s"), quote_locale(dest));
        return -1;
    }
    size_t buffer_size = data_buffer_size(dest_status);
    bool make_holes = settings.sparse_mode == SPARSE_ALWAYS;
    if (settings.sparse_mode == SPARSE_AUTO && S_ISREG(dest_status.st_mode)) {
        struct stat src_now;
        if (fstat(src_fd, &src_now) < 0) {
            error(0, errno, _("cannot fstat %s"), quote_locale(source));
            return -1;
        }
        make_holes = source_looks_sparse(src_now);
    }
    return copy_descriptor_data(src_fd, source, dest_fd, dest, buffer_size, make_holes);
}

int close_reporting(int fd, const char *name)
{
    if (close(fd) < 0) {
        error(0, errno, _("closing %s"), quote_locale(name));
        return -1;
    }
    return 0;
}

int open_destination(const char *dest, const copy_settings &settings, mode_t dest_mode,
                     bool *dest_absent_inout)
{
    if (*dest_absent_inout)
        return open(dest, O_WRONLY | O_CREAT | O_CLOEXEC, dest_mode);
    int fd = open(dest, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0 || !settings.remove_after_failed_open)
        return fd;
    if (unlink(dest) < 0) {
        error(0, errno, _("cannot remove %s"), quote_locale(dest));
        return -2;
    }
    *dest_absent_inout = true;
    return open(dest, O_WRONLY | O_CREAT | O_CLOEXEC, dest_mode);
}

}  // namespace

size_t data_buffer_size(const struct stat &dest_status)
{
    if (dest_status.st_blksize >= 1
        && static_cast<uintmax_t>(dest_status.st_blksize) <= max_data_buffer)
        return static_cast<size_t>(dest_status.st_blksize);
    return min_data_buffer;
}

size_t first_nonzero_byte(unsigned char *buffer, size_t n)
{
    // The sentinel stops the word loop without a length test per word.
    buffer[n] = 1;
    const unsigned char *p = buffer;
    for (;;) {
        uint64_t word;
        std::memcpy(&word, p, word_size);
        if (word != 0)
            break;
        p += word_size;
    }
    while (*p == 0)
        ++p;
    return static_cast<size_t>(p - buffer);
}

bool source_looks_sparse(const struct stat &source_status)
{
    return S_ISREG(source_status.st_mode)
           && static_cast<uintmax_t>(source_status.st_blocks)
                  < static_cast<uintmax_t>(source_status.st_size) / 512;
}

int copy_file_data(const char *source, const char *dest, const copy_settings &settings,
                   mode_t dest_mode, bool *dest_absent_inout, const struct stat &source_status)
{
    int src_fd = open_checked_source(source, source_status);
    if (src_fd < 0)
        return -1;
    int result = -1;
    int dest_fd = open_destination(dest, settings, dest_mode, dest_absent_inout);
    if (dest_fd == -1)
        error(0, errno, _("cannot create regular file %s"), quote_locale(dest));
    if (dest_fd >= 0) {
        result = copy_open_files(src_fd, source, dest_fd, dest, settings);
        if (close_reporting(dest_fd, dest) < 0)
            result = -1;
    }
    if (close_reporting(src_fd, source) < 0)
        result = -1;
    return result;
}

int copy_file_data_into(const char *source, int dest_fd, const char *dest,
                        const copy_settings &settings, const struct stat &source_status)
{
    int src_fd = open_checked_source(source, source_status);
    if (src_fd < 0)
        return -1;
    int result = copy_open_files(src_fd, source, dest_fd, dest, settings);
    if (close_reporting(src_fd, source) < 0)
        result = -1;
    return result;
}

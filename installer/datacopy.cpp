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

// Reads are made in chunks of several blocks to save system calls; each
// block of the chunk is judged on its own, so the holes are exactly those
// a block-by-block copy makes.
constexpr size_t preferred_chunk = 256 * 1024;

struct copy_run {
    int src_fd;
    const char *source;
    int dest_fd;
    const char *dest;
    size_t block;              // buffer_size: the unit of the zero test
    bool make_holes;
    off_t source_size;         // for skipping a source hole that runs to the end
    bool source_regular;
    bool dest_regular;
    uint64_t total_read = 0;
    uint64_t pending_hole = 0; // bytes to skip in the destination before the next write
    bool last_was_hole = false;
};

int flush_hole(copy_run &run)
{
    if (run.pending_hole == 0)
        return 0;
    if (lseek(run.dest_fd, static_cast<off_t>(run.pending_hole), SEEK_CUR) < 0) {
        error(0, errno, _("cannot lseek %s"), quote_locale(run.dest));
        return -1;
    }
    run.pending_hole = 0;
    return 0;
}

int write_data(copy_run &run, const unsigned char *data, size_t count)
{
    if (count == 0)
        return 0;
    if (flush_hole(run) < 0)
        return -1;
    if (write_fully(run.dest_fd, data, count) != count) {
        error(0, errno, _("writing %s"), quote_locale(run.dest));
        return -1;
    }
    return 0;
}

bool block_is_zero(unsigned char *block, size_t count)
{
    // The sentinel lands on the next block's first byte: keep it.
    unsigned char kept = block[count];
    bool zero = first_nonzero_byte(block, count) == count;
    block[count] = kept;
    return zero;
}

// Inside a hole of the source, whole blocks up to its next data are zeros
// by definition: count them as holes without reading them.
int skip_source_hole(copy_run &run)
{
    if (!run.make_holes || !run.source_regular || !run.last_was_hole
        || run.total_read % run.block != 0)
        return 0;
    off_t here = static_cast<off_t>(run.total_read);
    off_t data = lseek(run.src_fd, here, SEEK_DATA);
    off_t limit;
    if (data >= 0)
        limit = data;
    else if (errno == ENXIO)
        limit = run.source_size;
    else
        return 0;   // no hole information: read on
    uint64_t skip = 0;
    if (limit > here)
        skip = static_cast<uint64_t>(limit - here) / run.block * run.block;
    if (lseek(run.src_fd, here + static_cast<off_t>(skip), SEEK_SET) < 0) {
        error(0, errno, _("reading %s"), quote_locale(run.source));
        return -1;
    }
    run.total_read += skip;
    run.pending_hole += skip;
    return 0;
}

// Writes the n bytes just read, turning zero blocks into holes.
int put_chunk(copy_run &run, unsigned char *bytes, size_t n)
{
    if (!run.make_holes) {
        run.last_was_hole = false;
        return write_data(run, bytes, n);
    }
    size_t data_start = 0;
    for (size_t off = 0; off < n; off += run.block) {
        size_t count = n - off < run.block ? n - off : run.block;
        if (!block_is_zero(bytes + off, count)) {
            run.last_was_hole = false;
            continue;
        }
        if (write_data(run, bytes + data_start, off - data_start) < 0)
            return -1;
        run.pending_hole += count;
        data_start = off + count;
        run.last_was_hole = true;
    }
    return write_data(run, bytes + data_start, n - data_start);
}

// Without holes to make, a regular file is copied inside the kernel, which
// spares moving every byte through this process.  Returns 1 when the kernel
// cannot do it for these files and nothing was copied yet (the caller then
// reads and writes itself), 0 when done, -1 after a reported failure.
int copy_in_kernel(copy_run &run)
{
    bool copied_any = false;
    for (;;) {
        ssize_t n = copy_file_range(run.src_fd, nullptr, run.dest_fd, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        // Some files (those of /proc, say) give the kernel copy nothing at
        // all: read those the ordinary way.
        if (n == 0)
            return copied_any ? 0 : 1;
        if (errno == EINTR)
            continue;
        if (!copied_any
            && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP
                || errno == EBADF || errno == EPERM || errno == ETXTBSY))
            return 1;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
            error(0, errno, _("writing %s"), quote_locale(run.dest));
        else
            error(0, errno, _("reading %s"), quote_locale(run.source));
        return -1;
    }
}

// The loop itself: both descriptors open, nothing closed here.
int copy_descriptor_data(copy_run &run)
{
    if (!run.make_holes && run.source_regular && run.dest_regular) {
        int rc = copy_in_kernel(run);
        if (rc <= 0)
            return rc;
    }

    size_t chunk = run.block >= preferred_chunk ? run.block
                                                : preferred_chunk / run.block * run.block;
    data_buffer buffer;
    // One spare word after the data: the word holding the sentinel is read
    // whole.
    buffer.bytes = static_cast<unsigned char *>(alloc_or_die(chunk + word_size));

    for (;;) {
        if (skip_source_hole(run) < 0)
            return -1;
        ssize_t n = read(run.src_fd, buffer.bytes, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(0, errno, _("reading %s"), quote_locale(run.source));
            return -1;
        }
        if (n == 0)
            break;
        run.total_read += static_cast<uint64_t>(n);
        if (put_chunk(run, buffer.bytes, static_cast<size_t>(n)) < 0)
            return -1;
    }
    if (flush_hole(run) < 0)
        return -1;
    if (run.last_was_hole) {
        // Give the file its full length: the skipped tail has no bytes yet.
        static const char zero = 0;
        if (write_fully(run.dest_fd, &zero, 1) != 1
            || ftruncate(run.dest_fd, static_cast<off_t>(run.total_read)) < 0) {
            error(0, errno, _("writing %s"), quote_locale(run.dest));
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
    copy_run run{src_fd, source, dest_fd, dest, data_buffer_size(dest_status),
                 settings.sparse_mode == SPARSE_ALWAYS, 0, false, S_ISREG(dest_status.st_mode)};
    if (run.make_holes || run.dest_regular) {
        struct stat src_now;
        if (fstat(src_fd, &src_now) < 0) {
            error(0, errno, _("cannot fstat %s"), quote_locale(source));
            return -1;
        }
        if (settings.sparse_mode == SPARSE_AUTO && run.dest_regular)
            run.make_holes = source_looks_sparse(src_now);
        run.source_regular = S_ISREG(src_now.st_mode);
        run.source_size = src_now.st_size;
    }
    return copy_descriptor_data(run);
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

/*
 * Moves the position of an open archive, by a tape request where the device takes one and by an
 * absolute seek where it does not. The movement functions go through tape_request first and
 * compute a target for seek_exactly only after that fails. tape_ioctl and archive_seek choose
 * between the system call and the remote protocol, which wants the handle without its bias.
 */
#include "archiver/format/tape.h"

#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "archiver/format/buffer.h"
#include "archiver/format/remote.h"

namespace {

// The tape request and the seek for either kind of handle: remote handles
// go through the remote tape protocol.
int tape_ioctl(int fd, struct mtop *request)
{
    if (handle_is_remote(fd))
        return remote_tape_control(fd - REMOTE_HANDLE_BIAS, MTIOCTOP, request);
    return ioctl(fd, MTIOCTOP, request);
}

off_t archive_seek(int fd, off_t offset, int whence)
{
    if (handle_is_remote(fd))
        return static_cast<off_t>(remote_seek(fd - REMOTE_HANDLE_BIAS, offset, whence));
    return lseek(fd, offset, whence);
}

// One tape-operation request, tried once more after an I/O error (a tape
// drive may need a second attempt after a hiccup).
int tape_request(int fd, short operation, int count)
{
    struct mtop request {};
    request.mt_op = operation;
    request.mt_count = count;
    if (tape_ioctl(fd, &request) == 0)
        return 0;
    // Other errors, such as ENOTTY from a plain file, return at once and send the caller on to
    // seeking.
    if (errno != EIO)
        return -1;
    return tape_ioctl(fd, &request);
}

// Seeks to `target`; 0 when the position is now exactly there.
int seek_exactly(int fd, std::int64_t target)
{
    off_t reached = archive_seek(fd, static_cast<off_t>(target), SEEK_SET);
    if (reached < 0)
        return -1;
    // The seek reported no error here, so errno is set for the caller's message.
    if (reached != target) {
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace

int tape_move_records(int fd, std::int64_t records, std::uint32_t record_size, std::int64_t *target)
{
    if (target != nullptr)
        *target = 0;
    if (records == 0)
        return 0;
    // mt_count is an int, so larger moves go straight to the seek. The lower bound is -INT_MAX
    // because -INT_MIN would not fit.
    if (records >= -INT_MAX && records <= INT_MAX) {
        int magnitude = static_cast<int>(records < 0 ? -records : records);
        if (tape_request(fd, records > 0 ? MTFSR : MTBSR, magnitude) == 0)
            return 0;
    }
    off_t here = archive_seek(fd, 0, SEEK_CUR);
    if (here < 0)
        return -1;
    std::int64_t distance = 0;
    std::int64_t wanted = 0;
    // From 20480, -3 records of 10240 bytes give -10240, which becomes 0 below. A product or sum
    // that overflows goes to the limit on the side of the move.
    if (__builtin_mul_overflow(records, static_cast<std::int64_t>(record_size), &distance) ||
        __builtin_add_overflow(static_cast<std::int64_t>(here), distance, &wanted))
        wanted = records < 0 ? 0 : INT64_MAX;
    if (wanted < 0)
        wanted = 0;
    if (target != nullptr)
        *target = wanted;
    return seek_exactly(fd, wanted);
}

int tape_step_back_record(int fd, std::uint32_t record_size)
{
    if (tape_request(fd, MTBSR, 1) == 0)
        return 0;
    off_t here = archive_seek(fd, 0, SEEK_CUR);
    if (here < 0)
        return -1;
    std::int64_t wanted = static_cast<std::int64_t>(here) - record_size;
    if (wanted < 0)
        wanted = 0;
    return seek_exactly(fd, wanted);
}

int tape_step_back_file(int fd)
{
    if (tape_request(fd, MTBSF, 1) == 0)
        return 0;
    // Without a tape there are no file marks, so the start of the file stands in for one.
    return seek_exactly(fd, 0);
}

int floppy_flush(int fd)
{
    return ioctl(fd, FDFLUSH);
}

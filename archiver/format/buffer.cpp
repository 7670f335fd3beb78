#include "archiver/format/buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/checkpoint.h"
#include "archiver/format/layout.h"
#include "archiver/format/remote.h"
#include "archiver/format/tape.h"
#include "archiver/support/human.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

buffer_state archive_buffer;
buffer_hooks archive_buffer_hooks;

void buffer_fatal(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    error(0, 0, "%s", text);
    buffer_exit_unrecoverable();
}

namespace {

// The fatal write error of the record writer, in whichever process.
[[noreturn]] void record_write_fatal(ssize_t count, std::uint32_t size)
{
    short_write_error(archive_buffer.archive_name, count, size);
    buffer_exit_unrecoverable();
}

char *bytes_of(archive_block *block)
{
    return reinterpret_cast<char *>(block);
}

std::size_t blocks_between(archive_block *from, archive_block *to)
{
    return static_cast<std::size_t>(bytes_of(to) - bytes_of(from)) / BLOCK_SIZE;
}

archive_block *full_record_stop()
{
    return block_after(archive_buffer.record_area, run_settings.blocking_factor);
}

bool is_pipe_or_socket(const struct stat &status)
{
    return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

// --- reading ahead on pipes -------------------------------------------------

// memory; later requests are served from there first.
ssize_t read_pipe_ahead(void *buffer, std::size_t size)
{
    buffer_state::read_ahead_state &r = archive_buffer.read_ahead;
    if (r.start == r.end) {
        struct iovec pieces[2] = {{buffer, size}, {r.memory, r.capacity}};
        ssize_t count;
        do {
            count = readv(r.handle, pieces, 2);
        } while (count < 0 && errno == EINTR);
        if (count <= static_cast<ssize_t>(size))
            return count;
        r.start = 0;
        r.end = static_cast<std::size_t>(count) - size;
        return static_cast<ssize_t>(size);
    }
    std::size_t count = r.end - r.start;
    if (count > size)
        count = size;
    std::memcpy(buffer, r.memory + r.start, count);
    r.start += count;
    return static_cast<ssize_t>(count);
}

ssize_t archive_read_raw(int handle, void *buffer, std::size_t size)
{
    if (archive_buffer_hooks.read_archive != nullptr)
        return archive_buffer_hooks.read_archive(handle, buffer, size);
    if (handle_is_remote(handle))
        return remote_read(handle - REMOTE_HANDLE_BIAS, buffer, size);
    if (handle == archive_buffer.read_ahead.handle && size > 0)
        return read_pipe_ahead(buffer, size);
    return read_retrying(handle, buffer, size);
}

// One more record counted towards the next checkpoint.
void count_checkpoint_record(bool writing)
{
    if (!run_settings.checkpoint)
        return;
    ++archive_buffer.checkpoint_count;
    unsigned interval = run_settings.checkpoint_interval;
    if (archive_buffer.checkpoint_count % interval == 0)
        checkpoint_reached(archive_buffer.checkpoint_count, writing);
}

// `format` says which way the record went: the write text or the read one.
void checkpoint_tick(const char *format)
{
    if (archive_buffer_hooks.record_progress)
        archive_buffer_hooks.record_progress();
    count_checkpoint_record(std::strcmp(format, N_("Write checkpoint %d")) == 0);
}

// --- reading ---------------------------------------------------------------

// A read error on the current record: reported, then retried unless it is
// at the very start or the record has failed too often.
void read_error_retry()
{
    buffer_state &b = archive_buffer;
    read_error(archive_buffer.archive_name);
    if (b.record_block_no == 0)
        buffer_fatal("%s", _("At beginning of tape, quitting now"));
    if (b.read_error_count++ > 10)
        buffer_fatal("%s", _("Too many errors, quitting"));
}

void echo_record_to_stdout()
{
    ssize_t count = write_record_to(1, archive_buffer.record_area, run_settings.record_size);
    if (count != static_cast<ssize_t>(run_settings.record_size)) {
        end_if_reader_gone(1);
        record_write_fatal(count, run_settings.record_size);
    }
}

// A read gave `received` bytes, less than a record.  Aligned pieces are
// kept as a short record (a file's end, or a tape record of another size);
// otherwise, or always with -B, the rest is read until the record is full
// or the medium ends.  A trailing part of a block is dropped.  Returns the
// bytes received, that part included.
std::size_t complete_short_read(std::size_t received)
{
    buffer_state &b = archive_buffer;
    const bool reblock = archive_buffer.read_full_records;
    char *area = bytes_of(b.record_area);
    bool last_read_had_data = received > 0;
    std::size_t left = run_settings.record_size - received;
    if (!(left % BLOCK_SIZE == 0 && (received == 0 || !reblock))) {
        while (left > 0) {
            ssize_t more = read_record_retrying(area + received, left);
            if (more == 0) {
                last_read_had_data = false;
                break;
            }
            if (!reblock)
                buffer_fatal(_("Unaligned block (%lu bytes) in archive"),
                             static_cast<unsigned long>(received));
            received += static_cast<std::size_t>(more);
            left -= static_cast<std::size_t>(more);
            last_read_had_data = true;
        }
    }
    if (!reblock && run_settings.verbose && b.record_block_no == 0 && last_read_had_data)
        error(0, 0, _("Record size = %lu blocks"),
              static_cast<unsigned long>(received / BLOCK_SIZE));
    b.record_stop = block_after(b.record_area, static_cast<std::ptrdiff_t>(received / BLOCK_SIZE));
    ++b.record_read_count;
    return received;
}

void read_record()
{
    buffer_state &b = archive_buffer;
    const std::size_t record_size = run_settings.record_size;
    checkpoint_tick(N_("Read checkpoint %d"));
    b.read_error_count = 0;
    if (b.echo_records_to_stdout && b.record_block_no != 0)
        echo_record_to_stdout();
    if (run_settings.multi_volume && archive_buffer_hooks.remember_continuation)
        archive_buffer_hooks.remember_continuation();

    char *area = bytes_of(b.record_area);
    ssize_t count;
    if (run_settings.multi_volume) {
        // A medium that says it has no space left while reading has ended:
        // the next volume follows.
        count = archive_read_raw(b.archive_handle, area, record_size);
        if (count < 0 && errno == ENOSPC) {
            count = 0;
        } else if (count < 0) {
            read_error_retry();
            count = read_record_retrying(area, record_size);
        }
    } else {
        count = read_record_retrying(area, record_size);
    }
    if (b.first_read_probe != nullptr) {
        bool (*probe)(char *, ssize_t *) = b.first_read_probe;
        b.first_read_probe = nullptr;
        if (probe(area, &count)) {
            b.record_stop = b.record_area;
            b.last_read_size = 0;
            return;
        }
    }
    b.last_read_size = record_size;
    if (static_cast<std::size_t>(count) == record_size) {
        ++b.record_read_count;
        return;
    }
    if (run_settings.multi_volume && archive_buffer_hooks.next_volume &&
        (count == 0 || !archive_buffer.read_full_records)) {
        while (archive_buffer_hooks.next_volume(b.open_mode)) {
            count = read_record_retrying(area, record_size);
            if (static_cast<std::size_t>(count) != record_size)
                break;
            if (archive_buffer_hooks.accept_volume_headers == nullptr ||
                archive_buffer_hooks.accept_volume_headers()) {
                ++b.record_read_count;
                return;
            }
        }
    }

    b.last_read_size = complete_short_read(static_cast<std::size_t>(count));
}

// Whether records not needed may be passed by seeking: a local regular
// file or block device, read plainly and on its own (a filter or remote
// handle has no such status; volumes, the echo of a delete through a pipe
// and a read routed through a hook need every record read).
bool archive_seekable()
{
    const buffer_state &b = archive_buffer;
    const mode_t mode = b.archive_status.st_mode;
    return (S_ISREG(mode) || S_ISBLK(mode)) && !run_settings.multi_volume &&
           !b.echo_records_to_stdout && archive_buffer_hooks.read_archive == nullptr &&
           !handle_is_remote(b.archive_handle) && b.codec.read == nullptr &&
           b.buffer_direction == DIRECTION_READING && !b.start_writing_flag && !b.at_end;
}

// With the current record used up, passes as many of the records that
// `bytes` covers as lie wholly before the end of the medium by moving the
// position over them, and accounts for them as if they had been read.  What
// is left (the last part of a record, or a record that the end cuts) is
// read as usual, so a short end is found and reported as it always is.
// Returns the bytes passed.
std::uint64_t seek_over_records(std::uint64_t bytes)
{
    buffer_state &b = archive_buffer;
    const std::uint64_t record_size = run_settings.record_size;
    if (bytes < record_size || b.cursor != b.record_stop || b.record_stop != full_record_stop() ||
        !archive_seekable())
        return 0;
    const int fd = b.archive_handle;
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return 0;
    // A regular file's end is the size it had at open, which saves a seek
    // per member: what grew since is read as usual, and were another
    // process to cut the file meanwhile, the first read past the new end
    // finds the end of the archive.
    off_t end = S_ISREG(b.archive_status.st_mode) ? b.archive_status.st_size
                                                  : lseek(fd, 0, SEEK_END);
    std::uint64_t records = 0;
    if (end > here) {
        records = bytes / record_size;
        std::uint64_t present = static_cast<std::uint64_t>(end - here) / record_size;
        if (records > present)
            records = present;
    }
    off_t target = here + static_cast<off_t>(records * record_size);
    if (records != 0 && lseek(fd, target, SEEK_SET) != target) {
        seek_error_to(archive_buffer.archive_name, static_cast<std::uint64_t>(target));
        buffer_exit_unrecoverable();
    }
    b.record_block_no += records * static_cast<std::uint64_t>(run_settings.blocking_factor);
    b.record_read_count += records;
    b.read_error_count = 0;
    if (run_settings.checkpoint)
        for (std::uint64_t i = 0; i < records; ++i)
            checkpoint_tick(N_("Read checkpoint %d"));
    return records * record_size;
}

// --- writing ---------------------------------------------------------------

void write_record()
{
    buffer_state &b = archive_buffer;
    const std::uint32_t record_size = run_settings.record_size;
    checkpoint_tick(N_("Write checkpoint %d"));

    ssize_t count;
    if (run_settings.tape_length != 0 && b.bytes_written_volume >= run_settings.tape_length) {
        count = 0;
        errno = ENOSPC;
    } else if (b.archive_is_dev_null) {
        count = record_size;
    } else if (b.codec.write != nullptr) {
        count = b.codec.write(bytes_of(b.record_area), record_size);
    } else {
        count = append_write_record(b.archive_handle, b.record_area, record_size,
                                    b.write_start_block == nullptr
                                        ? 0
                                        : blocks_between(b.record_area, b.write_start_block));
    }
    bool full = count == static_cast<ssize_t>(record_size);
    // Only a full medium moves on to the next volume; other errors stay fatal.
    bool volume_change = !full && run_settings.multi_volume &&
                         archive_buffer_hooks.write_on_next_volume != nullptr &&
                         (errno == ENOSPC || errno == EIO || errno == ENXIO);
    if (!full && !volume_change) {
        int saved = errno;
        // The archive is standard output itself (a compressor's pipe is not
        // a standard stream): a reader that left ends the run quietly.
        if (b.handle_is_standard_stream)
            end_if_reader_gone(b.archive_handle);
        if (run_settings.multi_volume && archive_buffer_hooks.write_on_next_volume == nullptr &&
            (saved == ENOSPC || saved == EIO || saved == ENXIO))
            error(0, 0, "%s", _("Changing volumes is not built in this version"));
        // A filter that died is the real story: report its end first.
        if (b.wait_for_filter != nullptr)
            b.wait_for_filter();
        if (run_settings.totals)
            report_totals();
        errno = saved;
        record_write_fatal(count, record_size);
    }
    if (count > 0) {
        ++b.record_write_count;
        b.bytes_written_volume += static_cast<double>(count);
    }
    if (volume_change) {
        archive_buffer_hooks.write_on_next_volume();
        return;
    }
    if (run_settings.multi_volume && archive_buffer_hooks.remember_continuation)
        archive_buffer_hooks.remember_continuation();
}

// Steps the archive back over the record just read, `bytes` long, so that
// it is written again.  When that is impossible the old data stays, and the
// blocks of the record before the new output are zeroed: a reader without
// -i then sees the end of the archive there instead of a repeated part.
void step_back_record(std::size_t bytes)
{
    buffer_state &b = archive_buffer;
    // A local regular file has no tape requests to try first.
    if (S_ISREG(b.archive_status.st_mode) && !handle_is_remote(b.archive_handle) &&
        lseek(b.archive_handle, -static_cast<off_t>(bytes), SEEK_CUR) >= 0)
        return;
    if (tape_step_back_record(b.archive_handle, static_cast<std::uint32_t>(bytes)) == 0)
        return;
    error(0, 0, "%s", _("Cannot backspace archive file; it may be unreadable without -i"));
    if (b.write_start_block != nullptr && b.write_start_block > b.record_area)
        std::memset(b.record_area, 0,
                    blocks_between(b.record_area, b.write_start_block) * BLOCK_SIZE);
}

// --- appending ---------------------------------------------------------------

// The archive is a local regular file written plainly, where a block can
// be written on its own later.
static_assert(sizeof(buffer_state::held_block::bytes) == BLOCK_SIZE);

bool append_can_hold_back()
{
    const buffer_state &b = archive_buffer;
    return b.open_mode == open_for_update && S_ISREG(b.archive_status.st_mode) &&
           !b.echo_records_to_stdout && !b.archive_is_dev_null && b.compress_program == nullptr &&
           !run_settings.multi_volume && !handle_is_remote(b.archive_handle);
}

}  // namespace

int remote_open_flags(archive_open_mode mode)
{
    // A new archive must not keep an old one's tail, as a local one does
    // not; a tape drive on the far side takes no notice of O_TRUNC.
    if (mode == open_for_writing)
        return (run_settings.verify ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    if (run_settings.verify || mode == open_for_update)
        return O_RDWR | O_CREAT;
    return O_RDONLY;
}

// --- helpers shared with the filter -----------------------------------------

ssize_t write_record_to(int fd, const archive_block *record, std::size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(record);
    // A short count leaves errno telling why the rest did not go, or 0.
    errno = 0;
    if (handle_is_remote(fd))
        return remote_write(fd - REMOTE_HANDLE_BIAS, bytes, size);
    std::size_t total = write_fully(fd, bytes, size);
    if (total == 0 && size != 0)
        return -1;
    if (total < size) {
        struct stat status;
        bool keep_going = fstat(fd, &status) == 0 && is_pipe_or_socket(status);
        while (keep_going && total < size) {
            std::size_t more = write_fully(fd, bytes + total, size - total);
            if (more == 0)
                break;
            total += more;
        }
    }
    return static_cast<ssize_t>(total);
}

ssize_t append_write_record(int fd, const archive_block *record, std::size_t size,
                            std::size_t start_block)
{
    buffer_state::held_block &h = archive_buffer.append_hold;
    if (!h.armed && archive_buffer.record_write_count == 0 && append_can_hold_back()) {
        off_t here = lseek(fd, 0, SEEK_CUR);
        if (here >= 0) {
            h = buffer_state::held_block{};
            h.armed = true;
            h.fd = fd;
            h.offset = here + static_cast<off_t>(start_block * BLOCK_SIZE);
        }
    }
    if (!h.armed || h.captured || h.fd != fd)
        return write_record_to(fd, record, size);
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return -1;
    const char *bytes = reinterpret_cast<const char *>(record);
    if (h.offset < here || h.offset >= here + static_cast<off_t>(size))
        return write_record_to(fd, record, size);
    std::size_t before = static_cast<std::size_t>(h.offset - here);
    std::memcpy(h.bytes, bytes + before, BLOCK_SIZE);
    h.captured = true;
    std::size_t after = before + BLOCK_SIZE;
    if (!pwrite_whole(fd, bytes, before, here) ||
        !pwrite_whole(fd, bytes + after, size - after, here + static_cast<off_t>(after)))
        return -1;
    if (lseek(fd, here + static_cast<off_t>(size), SEEK_SET) < 0)
        return -1;
    return static_cast<ssize_t>(size);
}

bool append_finish()
{
    buffer_state::held_block &h = archive_buffer.append_hold;
    if (!h.armed)
        return true;
    h.armed = false;
    if (!h.captured)
        return true;
    const char *name = archive_buffer.archive_name;
    // Everything behind the block reaches the medium before the block that
    // makes it part of the archive.
    if (fdatasync(h.fd) != 0 && errno != EINVAL) {
        failure_error("fdatasync", name);
        return false;
    }
    if (!pwrite_whole(h.fd, h.bytes, BLOCK_SIZE, h.offset)) {
        failure_error("write", name);
        return false;
    }
    if (fdatasync(h.fd) != 0 && errno != EINVAL) {
        failure_error("fdatasync", name);
        return false;
    }
    return true;
}

void buffer_note_archive(int fd, const char *name)
{
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        std::memset(&status, 0, sizeof status);
    note_archive_status(status, name);
}

void note_archive_status(const struct stat &status, const char *name)
{
    buffer_state &b = archive_buffer;
    b.archive_is_dev_null = std::strcmp(name, "/dev/null") == 0;
    if (!b.archive_is_dev_null && S_ISCHR(status.st_mode)) {
        struct stat null_status;
        b.archive_is_dev_null = stat("/dev/null", &null_status) == 0 &&
                                null_status.st_dev == status.st_dev &&
                                null_status.st_ino == status.st_ino;
    }
    if (S_ISREG(status.st_mode)) {
        b.identity.device = static_cast<std::uint64_t>(status.st_dev);
        b.identity.inode = static_cast<std::uint64_t>(status.st_ino);
    } else {
        b.identity = archive_identity{};
    }
}

ssize_t read_record_retrying(char *where, std::size_t size)
{
    if (archive_buffer.codec.read != nullptr)
        return archive_buffer.codec.read(where, size);
    return read_archive_retrying(where, size);
}

ssize_t read_archive_retrying(char *where, std::size_t size)
{
    for (;;) {
        ssize_t count = archive_read_raw(archive_buffer.archive_handle, where, size);
        if (count >= 0)
            return count;
        read_error_retry();
    }
}

void buffer_enter_child(const char *program_name)
{
    archive_buffer.running_in_child = true;
    // The parent's finishing work is the parent's alone.
    run_failures.unrecoverable_exit_hook = nullptr;
    diag_program_name = program_name;
}

bool buffer_in_child()
{
    return archive_buffer.running_in_child;
}

void buffer_exit_unrecoverable()
{
    if (!archive_buffer.running_in_child)
        exit_unrecoverable();
    error(0, 0, "%s", _("Error is not recoverable: exiting now"));
    _exit(2);
}

// --- the interface ---------------------------------------------------------

void buffer_track_member(const char *name, std::uint64_t total)
{
    if (!run_settings.multi_volume)
        return;
    buffer_state &b = archive_buffer;
    std::free(b.multivol_member_name);
    b.multivol_member_name = name ? strdup_or_die(name) : nullptr;
    b.multivol_member_total = total;
    b.multivol_member_remaining = total;
}

void buffer_track_remaining(std::uint64_t left)
{
    if (run_settings.multi_volume)
        archive_buffer.multivol_member_remaining = left;
}

// --- the member-data stream --------------------------------------------------

void report_archive_end(archive_end_policy policy)
{
    if (policy == END_TO_CALLER)
        return;
    // The one end is said once, however many readers meet it after.
    if (!archive_buffer.end_reported)
        error(0, 0, "%s", _("Unexpected EOF in archive"));
    archive_buffer.end_reported = true;
    if (policy == END_FATAL)
        buffer_exit_unrecoverable();
    raise_exit_status(2);
}

void report_archive_end_fatal()
{
    report_archive_end(END_FATAL);
    buffer_exit_unrecoverable();
}

member_data_cursor member_data_begin(const char *name, std::uint64_t size,
                                     archive_end_policy policy)
{
    if (name != nullptr)
        buffer_track_member(name, size);
    member_data_cursor cursor;
    cursor.remaining = size;
    cursor.policy = policy;
    return cursor;
}

bool member_data_next(member_data_cursor *cursor, member_data_piece *piece, std::size_t most)
{
    if (cursor->remaining == 0) {
        buffer_track_remaining(0);
        return false;
    }
    buffer_track_remaining(cursor->remaining);
    archive_block *block = cursor_block();
    if (block == nullptr) {
        cursor->archive_ended = true;
        report_archive_end(cursor->policy);
        return false;
    }
    std::size_t size = room_after(block);
    if (size > most)
        size = most;
    if (size > cursor->remaining)
        size = static_cast<std::size_t>(cursor->remaining);
    advance_past(block_after(block, static_cast<std::ptrdiff_t>((size - 1) / BLOCK_SIZE)));
    cursor->remaining -= size;
    piece->bytes = block_bytes(block);
    piece->size = size;
    return true;
}

void member_data_skip(member_data_cursor *cursor)
{
    std::uint64_t padded = (cursor->remaining + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    if (!run_settings.multi_volume) {
        // Nothing is tracked: whole records may be passed by seeking.
        cursor->remaining = 0;
        if (!skip_archive_bytes(padded)) {
            cursor->archive_ended = true;
            report_archive_end(cursor->policy);
        }
        return;
    }
    member_data_piece piece;
    while (member_data_next(cursor, &piece)) {
    }
}

std::uint64_t member_data_copy_out(member_data_cursor *cursor, int fd)
{
    std::uint64_t copied = buffer_copy_records_out(fd, cursor->remaining);
    cursor->remaining -= copied;
    return copied;
}

void member_data_end()
{
    buffer_track_member(nullptr, 0);
}

bool member_output_next(member_data_cursor *cursor, member_data_piece *piece, std::size_t most)
{
    if (cursor->remaining == 0)
        return false;
    buffer_track_remaining(cursor->remaining);
    archive_block *block = cursor_block();
    std::uint64_t wanted = cursor->remaining < most ? cursor->remaining : most;
    piece->bytes = block_bytes(block);
    piece->size = data_room(block, static_cast<std::int64_t>(wanted));
    return true;
}

void member_output_take(member_data_cursor *cursor, const member_data_piece &piece)
{
    archive_block *block = block_at(piece.bytes);
    advance_past(block_after(block, static_cast<std::ptrdiff_t>((piece.size - 1) / BLOCK_SIZE)));
    cursor->remaining -= piece.size;
}

std::uint64_t member_output_copy_in(member_data_cursor *cursor, int fd)
{
    std::uint64_t copied = buffer_copy_records_in(fd, cursor->remaining);
    cursor->remaining -= copied;
    return copied;
}

void member_output_pad(member_data_cursor *cursor)
{
    member_data_piece piece;
    while (member_output_next(cursor, &piece, BLOCK_SIZE)) {
        std::memset(piece.bytes, 0, piece.size);
        member_output_take(cursor, piece);
    }
}

void member_output_shrank(member_data_cursor *cursor, const member_data_piece &piece,
                          std::size_t filled, const char *name)
{
    std::memset(piece.bytes + filled, 0, piece.size - filled);
    std::uint64_t missing = cursor->remaining + (piece.size - filled);
    error(0, 0, _("%s: File shrank by %s bytes; padding with zeros"), quote_colon(name),
          std::to_string(missing).c_str());
    if (!run_settings.ignore_failed_read)
        raise_exit_status(2);
}

void pad_member(std::int64_t remaining)
{
    member_data_cursor cursor;
    cursor.remaining = remaining > 0 ? static_cast<std::uint64_t>(remaining) : 0;
    member_output_pad(&cursor);
}

bool archive_is_this_file(const struct stat &status)
{
    for (const archive_identity &identity :
         {archive_buffer.identity, archive_buffer.replaced_identity})
        if (identity.device != 0 && identity.device == static_cast<std::uint64_t>(status.st_dev) &&
            identity.inode == static_cast<std::uint64_t>(status.st_ino))
            return true;
    return false;
}

char *block_bytes(archive_block *block)
{
    return reinterpret_cast<char *>(block);
}

archive_block *block_after(archive_block *block, std::ptrdiff_t count)
{
    return block_at(reinterpret_cast<char *>(block) +
                    count * static_cast<std::ptrdiff_t>(BLOCK_SIZE));
}

archive_block *block_at(char *bytes)
{
    return reinterpret_cast<archive_block *>(bytes);
}

archive_block *cursor_block()
{
    buffer_state &b = archive_buffer;
    if (b.cursor == b.record_stop) {
        if (b.at_end)
            return nullptr;
        exchange_record();
        if (b.cursor == b.record_stop) {
            b.at_end = true;
            return nullptr;
        }
    }
    return b.cursor;
}

void advance_past(archive_block *block)
{
    buffer_state &b = archive_buffer;
    while (b.cursor <= block) {
        if (b.cursor >= b.record_stop) {
            error(0, 0, "advance_past beyond the end of the record");
            abort();
        }
        b.cursor = block_after(b.cursor, 1);
    }
}

std::size_t room_after(archive_block *block)
{
    return static_cast<std::size_t>(bytes_of(archive_buffer.record_stop) - bytes_of(block));
}

std::size_t data_room(archive_block *block, std::int64_t wanted)
{
    std::size_t n = room_after(block);
    if (wanted < static_cast<std::int64_t>(n)) {
        n = static_cast<std::size_t>(wanted);
        std::size_t tail = n % BLOCK_SIZE;
        if (tail != 0)
            std::memset(block_bytes(block) + n, 0, BLOCK_SIZE - tail);
    }
    return n;
}

bool skip_archive_bytes(std::uint64_t bytes)
{
    buffer_state &b = archive_buffer;
    while (bytes > 0) {
        bytes -= seek_over_records(bytes);
        if (bytes == 0)
            break;
        archive_block *block = cursor_block();
        if (block == nullptr)
            return false;
        std::uint64_t take = room_after(block);
        if (take > bytes)
            take = bytes;
        b.cursor = block_after(block, static_cast<std::ptrdiff_t>(take / BLOCK_SIZE));
        bytes -= take;
    }
    return true;
}

std::uint64_t cursor_block_number()
{
    return archive_buffer.record_block_no +
           blocks_between(archive_buffer.record_area, archive_buffer.cursor);
}

void exchange_record()
{
    buffer_state &b = archive_buffer;
    std::size_t blocks_held = blocks_between(b.record_area, b.record_stop);
    if (b.buffer_direction == DIRECTION_READING && b.start_writing_flag) {
        b.start_writing_flag = false;
        b.buffer_direction = DIRECTION_WRITING;
        step_back_record(blocks_held * BLOCK_SIZE);
        if (blocks_held < static_cast<std::size_t>(run_settings.blocking_factor)) {
            // The record read was short (the end of a file archive): what
            // it held stays in place and the rest of the record is filled
            // before it is written whole.  Writing it now would put the
            // stale tail of the buffer into the archive.
            b.cursor = b.record_stop;
            b.record_stop = full_record_stop();
            b.record_write_pending = true;
            return;
        }
    }
    b.record_write_pending = false;
    b.record_block_no += blocks_held;
    b.record_stop = full_record_stop();
    b.cursor = b.record_area;
    if (b.buffer_direction == DIRECTION_READING)
        read_record();
    else
        write_record();
}

void begin_writing_here()
{
    buffer_state &b = archive_buffer;
    if (!b.at_end)
        return;
    b.at_end = false;
    b.cursor = b.record_area;
    b.record_stop = full_record_stop();
    b.buffer_direction = DIRECTION_WRITING;
}

void buffer_start_writing_at(archive_block *block)
{
    archive_buffer.write_start_block = block;
    archive_buffer.start_writing_flag = true;
}

void buffer_count_record_written()
{
    buffer_state &b = archive_buffer;
    count_checkpoint_record(true);
    ++b.record_write_count;
    b.bytes_written_volume += static_cast<double>(run_settings.record_size);
}

void buffer_count_records_moved(std::uint64_t count)
{
    buffer_state &b = archive_buffer;
    b.record_write_count += count;
    b.bytes_written_volume += static_cast<double>(count * run_settings.record_size);
    b.record_block_no += count * static_cast<std::uint64_t>(run_settings.blocking_factor);
    b.record_read_count += count;
}

void buffer_restart_reading()
{
    buffer_state &b = archive_buffer;
    b.buffer_direction = DIRECTION_READING;
    b.start_writing_flag = false;
    b.write_start_block = nullptr;
    b.at_end = false;
    b.record_block_no = 0;
    b.cursor = b.record_area;
    b.record_stop = b.record_area;
}

void buffer_resume_writing()
{
    buffer_state &b = archive_buffer;
    b.buffer_direction = DIRECTION_WRITING;
    b.at_end = false;
    b.cursor = b.record_area;
    b.record_stop = full_record_stop();
}

void buffer_stop_echo()
{
    archive_buffer.echo_records_to_stdout = false;
}

void write_end_marker()
{
    archive_block *block = cursor_block();
    std::memset(block, 0, BLOCK_SIZE);
    advance_past(block);
    block = cursor_block();
    std::memset(block, 0, room_after(block));
    advance_past(block);
}

void buffer_finish_records()
{
    buffer_state &b = archive_buffer;
    if (b.start_writing_flag || b.buffer_direction == DIRECTION_WRITING) {
        exchange_record();
        if (b.record_write_pending)
            exchange_record();
    }
    if (b.codec.finish != nullptr)
        b.codec.finish();
    if (b.buffer_direction == DIRECTION_READING && is_pipe_or_socket(b.archive_status)) {
        // Let the writer on the other side finish instead of cutting it off.
        while (archive_read_raw(b.archive_handle, b.memory, run_settings.record_size) > 0) {
        }
    }
}

void buffer_stop_read_ahead()
{
    buffer_state &b = archive_buffer;
    std::free(b.read_ahead.memory);
    b.read_ahead = buffer_state::read_ahead_state{};
}

void buffer_release()
{
    buffer_state &b = archive_buffer;
    buffer_stop_read_ahead();
    if (b.codec.release != nullptr)
        b.codec.release();
    std::free(b.multivol_member_name);
    b.multivol_member_name = nullptr;
    std::free(b.memory);
    b.memory = nullptr;
    b.record_area = b.record_stop = b.cursor = nullptr;
    b.write_start_block = nullptr;
}

void clear_progress_line()
{
    if (archive_buffer_hooks.clear_progress)
        archive_buffer_hooks.clear_progress();
}

void report_totals()
{
    clear_progress_line();
    const buffer_state &b = archive_buffer;
    double total = b.bytes_written_total + b.bytes_written_volume;
    double elapsed = 0;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        elapsed = static_cast<double>(now.tv_sec - run_settings.start_time.tv_sec) +
                  static_cast<double>(now.tv_nsec - run_settings.start_time.tv_nsec) / 1e9;
    } else {
        elapsed = static_cast<double>(time(nullptr) - run_settings.start_time.tv_sec);
    }
    char total_text[HUMAN_SIZE_BUFFER];
    char rate_text[HUMAN_SIZE_BUFFER];
    const char *total_human = human_size(static_cast<std::uint64_t>(total), total_text);
    const char *rate_human = "?";
    double rate = elapsed > 0 ? total / elapsed : 0;
    if (elapsed > 0 && rate < 18446744073709551616.0)
        rate_human = human_size(static_cast<std::uint64_t>(rate), rate_text);
    char exact[64];
    snprintf(exact, sizeof exact, "%.0f", total);
    // Listing lines written so far come first.
    fflush(stdout);
    fprintf(stderr, _("Total bytes written: %s (%sB, %sB/s)\n"), exact, total_human, rate_human);
}

// --- in-kernel copies of member data --------------------------------------

namespace {

// The archive is a local regular file that every record goes to or comes
// from unchanged: nothing else (a filter, volume changes, a length limit,
// an echo to standard output) needs to see the records go by.
bool archive_takes_kernel_copies()
{
    const buffer_state &b = archive_buffer;
    return archive_buffer.kernel_copy_usable && b.is_open && S_ISREG(b.archive_status.st_mode) &&
           archive_buffer.compress_program == nullptr && b.codec.release == nullptr &&
           !run_settings.multi_volume && run_settings.tape_length == 0 && !b.archive_is_dev_null &&
           !b.echo_records_to_stdout && archive_buffer_hooks.read_archive == nullptr &&
           !handle_is_remote(b.archive_handle) && b.archive_handle >= 0;
}

constexpr off_t MAPPED_COPY_PAGE = 4096;
// Mapped a window at a time, each window read in as it is mapped.
constexpr std::uint64_t MAPPED_COPY_WINDOW = 4u << 20;

// Writes up to `bytes` from `from` at `offset` to `to` at its own offset,
// from windows of a shared read-only mapping of `from`.  Only the kernel
// touches the mapping (in the write calls): a source that shrinks under it
// meanwhile gives a short write, never a signal.  Returns the bytes written; what is
// left, the caller copies another way.
std::uint64_t copy_from_mapping(int from, off_t offset, int to, std::uint64_t bytes)
{
    // Past its end a mapping reads as zeros up to the page boundary: only
    // what the source holds is mapped, and the rest is left to the caller
    // (which finds the source cut short).
    struct stat from_status;
    if (fstat(from, &from_status) != 0 || !S_ISREG(from_status.st_mode) ||
        from_status.st_size <= offset)
        return 0;
    std::uint64_t held = static_cast<std::uint64_t>(from_status.st_size - offset);
    if (bytes > held)
        bytes = held;
    std::uint64_t done = 0;
    while (done < bytes) {
        off_t at = offset + static_cast<off_t>(done);
        off_t base = at / MAPPED_COPY_PAGE * MAPPED_COPY_PAGE;
        std::uint64_t lead = static_cast<std::uint64_t>(at - base);
        std::uint64_t length = bytes - done < MAPPED_COPY_WINDOW ? bytes - done
                                                                 : MAPPED_COPY_WINDOW;
        void *window = mmap(nullptr, lead + length, PROT_READ, MAP_SHARED | MAP_POPULATE, from,
                            base);
        if (window == MAP_FAILED)
            break;
        std::uint64_t written = write_fully(to, static_cast<const char *>(window) + lead, length);
        munmap(window, lead + length);
        done += written;
        if (written < length)
            break;
    }
    return done;
}

// Copies up to `bytes` (whole records) from `from` to `to`, each at its
// own offset.  A copy that stops inside a record (the archive is cut short,
// the file shrank) is taken back on both sides, so that the caller goes on
// with read and write from a record boundary; when `to` was written at its
// end, the bytes taken back are cut off it again, so that it ends where a
// copy through the buffer would have left it.  Returns the bytes copied, a
// multiple of the record size.
std::uint64_t copy_whole_records(int from, int to, std::uint64_t bytes)
{
    const std::uint64_t record_size = run_settings.record_size;
    struct stat to_status;
    off_t to_start = lseek(to, 0, SEEK_CUR);
    bool to_at_end = to_start >= 0 && fstat(to, &to_status) == 0 && to_status.st_size == to_start;
    off_t from_start = lseek(from, 0, SEEK_CUR);
    // The source is read once, front to back: the kernel may read further
    // ahead and drop what was read sooner.
    if (from_start >= 0)
        (void)posix_fadvise(from, from_start, static_cast<off_t>(bytes), POSIX_FADV_SEQUENTIAL);
    std::uint64_t done = 0;
    // Member data sits at 512-byte offsets in the archive, so source and
    // target seldom share their offset within a page; a kernel copy
    // between files then handles every page in two pieces, and writing
    // from a mapping of the source is faster.
    if (from_start >= 0 && to_start >= 0 && (from_start - to_start) % MAPPED_COPY_PAGE != 0) {
        done = copy_from_mapping(from, from_start, to, bytes);
        if (lseek(from, from_start + static_cast<off_t>(done), SEEK_SET) < 0)
            buffer_fatal("%s", _("Cannot seek back after a partial in-kernel copy"));
    }
    while (done < bytes) {
        ssize_t count = copy_file_range(from, nullptr, to, nullptr, bytes - done, 0);
        if (count <= 0) {
            if (count < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                              errno == EOPNOTSUPP || errno == EBADF))
                archive_buffer.kernel_copy_usable = false;
            break;
        }
        done += static_cast<std::uint64_t>(count);
    }
    off_t partial = static_cast<off_t>(done % record_size);
    if (partial != 0 &&
        (lseek(from, -partial, SEEK_CUR) < 0 || lseek(to, -partial, SEEK_CUR) < 0)) {
        // The offsets cannot be trusted any more: nothing is left to fall
        // back on.
        buffer_fatal("%s", _("Cannot seek back after a partial in-kernel copy"));
    }
    if (partial != 0 && to_at_end)
        (void)!ftruncate(to, to_start + static_cast<off_t>(done) - partial);
    return done - static_cast<std::uint64_t>(partial);
}

// The copied records count as records exchanged with the medium.
// The copied records count as records exchanged with the medium; the
// block number moves first, so that the progress line shows them.
void account_copied_records(std::uint64_t records, const char *checkpoint_format)
{
    buffer_state &b = archive_buffer;
    b.record_block_no += records * run_settings.blocking_factor;
    for (std::uint64_t i = 0; i < records; ++i)
        checkpoint_tick(checkpoint_format);
}

// The bytes of one in-kernel copy call: whole records, at most
// KERNEL_COPY_PIECE unless a record is larger.
std::uint64_t copy_piece(std::uint64_t left)
{
    const std::uint64_t record_size = run_settings.record_size;
    std::uint64_t piece = KERNEL_COPY_PIECE / record_size * record_size;
    if (piece == 0)
        piece = record_size;
    return left < piece ? left : piece;
}

}  // namespace

std::uint64_t buffer_copy_records_in(int fd, std::uint64_t bytes)
{
    buffer_state &b = archive_buffer;
    const std::uint64_t record_size = run_settings.record_size;
    if (bytes < record_size || b.open_mode != open_for_writing ||
        b.buffer_direction != DIRECTION_WRITING || !archive_takes_kernel_copies())
        return 0;
    // A full record still in the buffer goes out first, so that the copy
    // lands right after it.
    if (b.cursor == b.record_stop)
        exchange_record();
    if (b.cursor != b.record_area)
        return 0;
    const std::uint64_t wanted = bytes / record_size * record_size;
    std::uint64_t total = 0;
    while (total < wanted) {
        std::uint64_t piece = copy_piece(wanted - total);
        std::uint64_t copied = copy_whole_records(fd, b.archive_handle, piece);
        std::uint64_t records = copied / record_size;
        account_copied_records(records, N_("Write checkpoint %d"));
        b.record_write_count += records;
        b.bytes_written_volume += static_cast<double>(copied);
        total += copied;
        if (copied < piece)
            break;
    }
    return total;
}

std::uint64_t buffer_copy_records_out(int fd, std::uint64_t bytes)
{
    buffer_state &b = archive_buffer;
    const std::uint64_t record_size = run_settings.record_size;
    if (bytes < record_size || b.open_mode != open_for_reading ||
        b.buffer_direction != DIRECTION_READING || b.at_end || b.cursor != b.record_stop ||
        !archive_takes_kernel_copies())
        return 0;
    // Only a record used up whole ends where the next one starts in the file.
    std::size_t held = blocks_between(b.record_area, b.record_stop);
    if (held != 0 && held != static_cast<std::size_t>(run_settings.blocking_factor))
        return 0;
    const std::uint64_t wanted = bytes / record_size * record_size;
    std::uint64_t total = 0;
    while (total < wanted) {
        std::uint64_t piece = copy_piece(wanted - total);
        std::uint64_t copied = copy_whole_records(b.archive_handle, fd, piece);
        if (copied == 0)
            break;
        if (total == 0) {
            // The record in the buffer is used up and the copied ones were
            // never in it: the next exchange reads the record after them.
            b.record_block_no += held;
            b.record_stop = b.record_area;
            b.cursor = b.record_area;
        }
        std::uint64_t records = copied / record_size;
        account_copied_records(records, N_("Read checkpoint %d"));
        b.record_read_count += records;
        b.read_error_count = 0;
        total += copied;
        if (copied < piece)
            break;
    }
    return total;
}

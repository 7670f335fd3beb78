#include "archiver/ops/modify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/filter.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/multivol.h"
#include "archiver/format/prompt.h"
#include "archiver/format/remote.h"
#include "archiver/format/tape.h"
#include "archiver/ops/create.h"
#include "archiver/ops/delete_shift.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/names.h"
#include "archiver/ops/options.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/sparse.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

constexpr std::size_t BLOCK = BLOCK_SIZE;

// What follows the current header: whether sparse extension blocks do, and
// how many data blocks.
struct member_extent {
    bool extended = false;
    uint64_t data_blocks = 0;
};

member_extent extent_of_current_member()
{
    member_extent extent;
    const archive_block *header = current_member.header;
    extent.extended = extension_blocks_follow(header);
    // Directories carry no data for any reader of this archive, whatever
    // their size field says; the same rule keeps every member boundary.
    if (header->header.typeflag != TYPE_DIRECTORY && current_member.size > 0)
        extent.data_blocks = (static_cast<uint64_t>(current_member.size) + BLOCK - 1) / BLOCK;
    return extent;
}

// Passes over the current member as the reader would, keeping the header's
// bytes intact in the record (it may be written back).
void skip_member_keeping_header()
{
    member_extent extent = extent_of_current_member();
    if (!pass_header_and_extensions(current_member.header))
        report_archive_end_fatal();
    // A volume change inside the data checks the next volume's
    // continuation header against this member.
    // The continuation header counts the member's bytes, not its blocks.
    int64_t data_bytes = static_cast<int64_t>(extent.data_blocks * BLOCK);
    if (run_settings.multi_volume &&
        current_member.size > data_bytes - static_cast<int64_t>(BLOCK) &&
        current_member.size <= data_bytes)
        data_bytes = current_member.size;
    buffer_track_member(current_member.name.c_str(), static_cast<uint64_t>(data_bytes));
    skip_member_data(data_bytes);
    buffer_track_member(nullptr, 0);
}

bool archive_is_regular_file()
{
    return S_ISREG(archive_buffer.archive_status.st_mode);
}

// With -i a zero block ends the archive only when nothing but zeros follows
// it: members after it (archives joined one after the other keep their end
// markers) must not be written over.  Only a regular file can be looked
// ahead in; on other media the archive ends where the medium does.
bool only_zeros_follow(archive_block *block)
{
    for (archive_block *p = block; p < archive_buffer.record_stop; p = block_after(p, 1))
        if (!bytes_are_zero(p->buffer, BLOCK))
            return false;
    if (!archive_is_regular_file())
        return false;
    int fd = archive_buffer.archive_handle;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset < 0)
        return false;
    static char chunk[65536];
    for (;;) {
        ssize_t count = pread(fd, chunk, sizeof chunk, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        for (ssize_t i = 0; i < count; ++i)
            if (chunk[i] != 0)
                return false;
        offset += count;
    }
}

// ---------------------------------------------------------------------------
// Append, update, concatenate

// For update: remembers the member's stored name and time; a file stored
// under that name later is up to date when it is not newer.
void note_archived_member()
{
    member_report_fields(&current_member, FIELDS_NO_IDS);
    note_archived_copy(current_member.name.c_str(), current_member.mtime);
}

// A regular file whose length is not whole blocks ends in a part block that
// the reader dropped.  The buffer steps back over the blocks of the record
// it holds before writing it again, so the position must be where those
// blocks end, not after the stray bytes.
void align_for_rewriting_record()
{
    if (!archive_is_regular_file())
        return;
    const buffer_state &b = archive_buffer;
    uint64_t end = (b.record_block_no - b.volume_start_block + room_after(b.record_area) / BLOCK) *
                   BLOCK;
    if (lseek(b.archive_handle, static_cast<off_t>(end), SEEK_SET) < 0) {
        seek_error_to(current_archive_name(), end);
        exit_unrecoverable();
    }
}

// The next header, with the long records in front of it absorbed.  Long
// records that no member follows would give their name to the first member
// written after them: the archive ends inside a member, and nothing is
// written.
header_status read_header_for_appending()
{
    header_status status = read_member_header(true, &current_member);
    if (status != hs_long_record)
        return status;
    int before = run_failures.exit_status;
    status = read_member_header(false, &current_member);
    if (status == hs_end_of_archive || status == hs_zero_block) {
        // A long record cut short has been reported by the reader already.
        if (run_failures.exit_status == before || before == 2)
            report_archive_end_fatal();
        exit_unrecoverable();
    }
    return status;
}

// Reads to the end of the archive and arranges for writing to start there.
void read_to_end_for_appending()
{
    previous_header previous = previous_header::NONE;
    for (;;) {
        switch (read_header_past_bad_blocks(previous, read_header_for_appending)) {
        case hs_ok:
            if (run_settings.operation == op_update)
                note_archived_member();
            skip_member_keeping_header();
            break;
        case hs_zero_block:
            if (run_settings.ignore_zeros && !only_zeros_follow(current_member.header)) {
                advance_past(current_member.header);
                break;
            }
            align_for_rewriting_record();
            // The old end marker is overwritten by what is added.
            buffer_start_writing_at(current_member.header);
            return;
        case hs_end_of_archive: {
            // A file whose length is not whole blocks ends in a part block
            // the reader dropped: new blocks go where the last whole block
            // ends, not after the stray bytes.
            uint64_t volume_offset = cursor_block_number() - archive_buffer.volume_start_block;
            if (archive_is_regular_file() &&
                lseek(archive_buffer.archive_handle, static_cast<off_t>(volume_offset * BLOCK),
                      SEEK_SET) < 0) {
                seek_error_to(current_archive_name(), volume_offset * BLOCK);
                exit_unrecoverable();
            }
            begin_writing_here();
            return;
        }
        case hs_bad_checksum:  // passed over by read_header_past_bad_blocks
        case hs_long_record:   // absorbed by read_header_for_appending
            break;
        }
    }
}

// Writes `count` zero blocks at the cursor.
void write_zero_blocks(uint64_t count)
{
    while (count > 0) {
        archive_block *block = cursor_block();
        uint64_t n = room_after(block) / BLOCK;
        if (n > count)
            n = count;
        std::memset(block_bytes(block), 0, static_cast<std::size_t>(n) * BLOCK);
        advance_past(block_after(block, static_cast<std::ptrdiff_t>(n) - 1));
        count -= n;
    }
}

uint64_t blocks_for(uint64_t bytes)
{
    return (bytes + BLOCK - 1) / BLOCK;
}

// What keeps the file whose first `count` bytes are `bytes` from being
// added by concatenation, or null.  Its blocks are copied unchecked, so
// anything but an archive (or nothing but zeros) would become garbage
// behind the members already there.
const char *concatenation_problem(char *bytes, std::size_t count)
{
    bool zeros = bytes_are_zero(bytes, std::min<std::size_t>(count, BLOCK));
    if (zeros || (count >= BLOCK && header_checksum_matches(block_at(bytes))))
        return nullptr;
    if (compressor_for_magic(bytes, count) != nullptr)
        return _("Cannot concatenate compressed archives");
    return _("This does not look like a stowa archive");
}

// The copy loop of append_archive_file.  Returns the bytes copied; fewer
// than `size` only after a read error, the file's early end (reported) or
// a first block that is no archive's (reported, nothing copied).
uint64_t copy_file_blocks(int fd, const char *name, uint64_t size)
{
    uint64_t copied = 0;
    while (copied < size) {
        archive_block *block = cursor_block();
        char *bytes = block_bytes(block);
        std::size_t n = room_after(block);
        if (size - copied < n)
            n = static_cast<std::size_t>(size - copied);
        // Short reads are completed, so that every block is filled whole
        // before the next one starts.
        std::size_t got = 0;
        ssize_t count = 0;
        while (got < n && (count = read_retrying(fd, bytes + got, n - got)) > 0)
            got += static_cast<std::size_t>(count);
        // A file that shrank before its first block was whole is reported
        // as shrinking below; any other first block is checked.  Nothing
        // has been advanced past yet: what was read is simply written over.
        if (copied == 0 && got > 0 && (got == n || got >= BLOCK)) {
            if (const char *problem = concatenation_problem(bytes, got)) {
                error(0, 0, "%s: %s", quote_colon(name), problem);
                raise_exit_status(2);
                return 0;
            }
        }
        if (got > 0) {
            std::size_t whole = static_cast<std::size_t>(blocks_for(got)) * BLOCK;
            std::memset(bytes + got, 0, whole - got);
            advance_past(block_after(block, static_cast<std::ptrdiff_t>(whole / BLOCK) - 1));
            copied += got;
        }
        if (got == n)
            continue;
        if (count < 0) {
            read_error_at(name, copied, static_cast<uint32_t>(n - got));
        } else {
            char shrank[32];
            std::snprintf(shrank, sizeof shrank, "%llu",
                          static_cast<unsigned long long>(size - copied));
            error(0, 0, _("%s: File shrank by %s bytes"), quote_colon(name), shrank);
            raise_exit_status(2);
        }
        break;
    }
    return copied;
}

void add_named_files()
{
    while (const char *name = names_next_unvisited()) {
        if (is_excluded(name))
            continue;
        if (run_settings.operation == op_catenate) {
            if (run_settings.interactive && !confirm_action("add", name))
                continue;
            append_archive_file(name);
        } else {
            // It asks for confirmation itself with -w.
            add_file_to_archive(name, ORIGIN_USER, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Delete

struct delete_state {
    archive_block *kept_record = nullptr;  // one record of surviving blocks
    std::size_t kept_count = 0;            // blocks in it
    uint64_t records_before_rewrite = 0;   // records left as they are
    uint64_t kept_records_written = 0;     // records written by the rewrite
    uint64_t written_trailing_zeros = 0;   // zero blocks ending what was written
    bool through_pipe = false;             // "-": read stdin, write stdout
};

delete_state deletion;

[[noreturn]] void reposition_fatal(uint64_t target)
{
    seek_error_to(current_archive_name(), target);
    exit_unrecoverable();
}

// Moves a regular-file archive to an exact byte offset.  A rewrite that
// cannot be put where it belongs must not be written anywhere else.
void seek_archive_to(uint64_t offset)
{
    off_t reached = lseek(archive_buffer.archive_handle, static_cast<off_t>(offset), SEEK_SET);
    if (reached < 0 || static_cast<uint64_t>(reached) != offset)
        reposition_fatal(offset);
}

// Zero blocks at the end of the first `count` blocks of kept_record.
std::size_t kept_trailing_zeros(std::size_t count)
{
    std::size_t zeros = 0;
    while (zeros < count &&
           bytes_are_zero(
               block_after(deletion.kept_record, static_cast<std::ptrdiff_t>(count - zeros) - 1)
                   ->buffer,
               BLOCK))
        ++zeros;
    return zeros;
}

void count_written_record()
{
    const std::size_t per_record = static_cast<std::size_t>(run_settings.blocking_factor);
    std::size_t zeros = kept_trailing_zeros(per_record);
    deletion.written_trailing_zeros = zeros == per_record ? deletion.written_trailing_zeros + zeros
                                                          : zeros;

    buffer_count_record_written();
    ++deletion.kept_records_written;
}

void transfer_kept_record(int fd)
{
    const std::uint32_t size = run_settings.record_size;
    ssize_t count = write_record_to(fd, deletion.kept_record, size);
    if (count != static_cast<ssize_t>(size)) {
        if (run_settings.totals)
            report_totals();
        short_write_fatal(current_archive_name(), count, size);
    }
}

// Where the next kept record goes in a regular-file archive.
uint64_t write_offset()
{
    return (deletion.records_before_rewrite + deletion.kept_records_written) *
           static_cast<uint64_t>(run_settings.record_size);
}

// Writes `size` bytes at `offset` of a regular-file archive, whole or not
// at all.
void put_at(const char *bytes, std::size_t size, uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(archive_buffer.archive_handle, bytes + done, size - done,
                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (run_settings.totals)
                report_totals();
            short_write_fatal(current_archive_name(), done > 0 ? static_cast<int64_t>(done) : n,
                              static_cast<uint32_t>(size));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Reads up to `size` bytes at `offset`; returns the count read, short only
// at the end of the file or on an error.
std::size_t get_at(char *bytes, std::size_t size, uint64_t offset)
{
    ssize_t got = pread_fully(archive_buffer.archive_handle, bytes, size,
                              static_cast<off_t>(offset));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Writes kept_record at the write position; with move_back, returns to the
// read position afterwards.
void write_kept_record(bool move_back)
{
    const uint64_t record_size = run_settings.record_size;
    buffer_state &b = archive_buffer;
    if (deletion.through_pipe) {
        transfer_kept_record(1);
    } else if (archive_is_regular_file()) {
        // A positioned write at the absolute offset leaves the read
        // position alone (the last record read may have been short, which
        // relative moves by whole records would not account for).
        put_at(block_bytes(deletion.kept_record), record_size, write_offset());
    } else {
        int64_t behind = static_cast<int64_t>(deletion.records_before_rewrite +
                                              deletion.kept_records_written) -
                         static_cast<int64_t>(b.record_read_count);
        if (reposition_archive(behind) != 0)
            exit_unrecoverable();
        transfer_kept_record(b.archive_handle);
        if (move_back && reposition_archive(-behind - 1) != 0)
            exit_unrecoverable();
    }
    count_written_record();
    deletion.kept_count = 0;
}

void copy_saved_blocks(const char *blocks, std::size_t count)
{
    const std::size_t per_record = static_cast<std::size_t>(run_settings.blocking_factor);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(block_bytes(block_after(deletion.kept_record,
                                            static_cast<std::ptrdiff_t>(deletion.kept_count))),
                    blocks + i * BLOCK, BLOCK);
        if (++deletion.kept_count == per_record)
            write_kept_record(true);
    }
}

// Bytes moved by one positioned read and write of a tail shift.
constexpr std::size_t SHIFT_RUN_BYTES = 1 << 20;

// Kept blocks that start at a record boundary of a regular-file archive
// move as a run, past the record buffer: large positioned reads from the
// read position and writes at the write position, which is behind it, so
// nothing is overwritten before it has been read.  The records written are
// those the record-by-record copy would write, and the last blocks that do
// not fill a record are left in kept_record as that copy would leave them.
// Returns the blocks moved, a multiple of the blocking factor.
uint64_t shift_whole_records(uint64_t count)
{
    buffer_state &b = archive_buffer;
    const std::size_t per_record = static_cast<std::size_t>(run_settings.blocking_factor);
    const std::size_t record_size = run_settings.record_size;
    // With --checkpoint the reads and writes share one count, in the
    // order of the record-by-record copy.
    if (deletion.through_pipe || !archive_is_regular_file() || run_settings.checkpoint ||
        count / per_record == 0 || b.cursor != b.record_stop || b.at_end ||
        b.record_stop != block_after(b.record_area, static_cast<std::ptrdiff_t>(per_record)))
        return 0;
    off_t read_position = lseek(b.archive_handle, 0, SEEK_CUR);
    struct stat status;
    if (read_position < 0 || fstat(b.archive_handle, &status) != 0 ||
        status.st_size <= read_position)
        return 0;
    uint64_t records = count / per_record;
    uint64_t present = static_cast<uint64_t>(status.st_size - read_position) / record_size;
    if (records > present)
        records = present;
    if (records == 0)
        return 0;

    const std::size_t chunk_records = SHIFT_RUN_BYTES / record_size > 0
                                          ? SHIFT_RUN_BYTES / record_size
                                          : 1;
    const std::size_t chunk = chunk_records * record_size;
    const std::size_t held = deletion.kept_count * BLOCK;
    char *run = static_cast<char *>(std::malloc(held + chunk));
    if (!run)
        memory_exhausted();
    // The kept blocks go out in front of the run's first bytes.
    std::memcpy(run, deletion.kept_record, held);
    uint64_t source = static_cast<uint64_t>(read_position);
    uint64_t moved = 0;
    uint64_t zeros = deletion.written_trailing_zeros;
    while (moved < records) {
        uint64_t want = records - moved < chunk_records ? records - moved : chunk_records;
        std::size_t got = get_at(run + held, static_cast<std::size_t>(want) * record_size, source);
        uint64_t whole = got / record_size;
        if (whole == 0)
            break;
        std::size_t out = static_cast<std::size_t>(whole) * record_size;
        put_at(run, out, write_offset());
        for (std::size_t i = 0; i < out / BLOCK; ++i)
            zeros = bytes_are_zero(run + i * BLOCK, BLOCK) ? zeros + 1 : 0;
        std::memmove(run, run + out, held);
        deletion.kept_records_written += whole;
        buffer_count_records_moved(whole);
        source += out;
        moved += whole;
        if (got != static_cast<std::size_t>(want) * record_size)
            break;
    }
    std::memcpy(deletion.kept_record, run, held);
    std::free(run);
    deletion.written_trailing_zeros = zeros;
    seek_archive_to(source);
    return moved * per_record;
}

// Takes `count` blocks from the archive, keeping them when `keep` is set.
// Returns false when the archive ended first.
bool move_blocks(uint64_t count, bool keep)
{
    const std::size_t per_record = static_cast<std::size_t>(run_settings.blocking_factor);
    if (!keep && count <= UINT64_MAX / BLOCK)
        return skip_archive_bytes(count * BLOCK);
    while (count > 0) {
        count -= shift_whole_records(count);
        if (count == 0)
            break;
        archive_block *block = cursor_block();
        if (!block)
            return false;
        uint64_t n = room_after(block) / BLOCK;
        if (n > count)
            n = count;
        if (keep && n > per_record - deletion.kept_count)
            n = per_record - deletion.kept_count;
        if (keep)
            copy_saved_blocks(block_bytes(block), static_cast<std::size_t>(n));
        advance_past(block_after(block, static_cast<std::ptrdiff_t>(n) - 1));
        count -= n;
    }
    return true;
}

// Passes the sparse extension blocks that follow a header, keeping them
// when asked.  Returns false when the archive ended first.
bool move_extension_blocks(bool extended, bool keep)
{
    while (extended) {
        archive_block *block = cursor_block();
        if (!block)
            return false;
        extended = block->buffer[EXTENSION_MAP_EXTENDED_OFFSET] != 0;
        if (keep)
            copy_saved_blocks(block_bytes(block), 1);
        advance_past(block);
    }
    return true;
}

// The current member (its header at the cursor, long records already
// absorbed) is dropped or kept whole.  Returns false when the archive ended
// inside it.
bool move_current_member(bool keep)
{
    member_extent extent = extent_of_current_member();
    archive_block *header = current_member.header;
    if (keep) {
        // The extended header belongs to its member: kept or dropped with it.
        copy_saved_blocks(current_member.extended_record.data(), current_member.extended_blocks);
        copy_saved_blocks(current_member.long_name_record.data(), current_member.long_name_blocks);
        copy_saved_blocks(current_member.long_link_record.data(), current_member.long_link_blocks);
        copy_saved_blocks(block_bytes(header), 1);
    }
    advance_past(header);
    if (!move_extension_blocks(extent.extended, keep) || !move_blocks(extent.data_blocks, keep)) {
        report_archive_end(END_REPORTED);
        return false;
    }
    return true;
}

enum class first_change { DELETE_MEMBER, COPY_FROM_HERE, END };

// Phase 1: reads (raw) up to the first member to delete or the first long
// record, whose member is decided in phase 2.
first_change find_first_change()
{
    previous_header previous = previous_header::NONE;
    for (;;) {
        switch (read_header_past_bad_blocks(
            previous, [] { return read_member_header(true, &current_member); })) {
        case hs_ok:
            if (name_entry *entry = names_find_selecting(current_member.name.c_str())) {
                entry->found = true;
                return first_change::DELETE_MEMBER;
            }
            skip_member_keeping_header();
            break;
        case hs_long_record: return first_change::COPY_FROM_HERE;
        case hs_zero_block:
            if (!run_settings.ignore_zeros)
                return first_change::END;
            advance_past(current_member.header);
            break;
        case hs_end_of_archive: return first_change::END;
        case hs_bad_checksum:  // passed over by read_header_past_bad_blocks
            break;
        }
    }
}

void rewrite_members();

// Phase 2: every member after the first change is dropped or kept until
// the end.  What follows the end (the zero blocks and anything after them,
// such as further archives joined to this one) is kept as it stands.
// Global extended headers apply to every later member, whichever of them
// go: they are always kept.
void keep_global_header(const char *blocks, std::size_t count)
{
    copy_saved_blocks(blocks, count);
}

void rewrite_rest()
{
    global_header_hook = keep_global_header;
    rewrite_members();
    global_header_hook = nullptr;
}

void rewrite_members()
{
    for (;;) {
        switch (read_member_header(false, &current_member)) {
        case hs_ok:
            if (name_entry *entry = names_find_selecting(current_member.name.c_str())) {
                entry->found = true;
                if (!move_current_member(false))
                    return;
            } else if (!move_current_member(true)) {
                return;
            }
            break;
        case hs_zero_block:
            if (run_settings.ignore_zeros) {
                advance_past(current_member.header);
                break;
            }
            move_blocks(UINT64_MAX, true);
            return;
        case hs_end_of_archive: return;
        case hs_bad_checksum:
            error(0, 0, "%s", _("Deleting non-header from archive"));
            raise_exit_status(2);
            advance_past(current_member.header);
            break;
        case hs_long_record:
            // Only raw reading returns it.
            break;
        }
    }
}

// Zero blocks after the last kept one, at least two of them, and the whole
// last record.
void finish_rewrite()
{
    const std::size_t per_record = static_cast<std::size_t>(run_settings.blocking_factor);
    // Zero blocks kept from the old end count towards the new end marker.
    if (deletion.kept_count == 0 && deletion.kept_records_written > 0 &&
        deletion.written_trailing_zeros >= 2) {
        // The last record went out with a move back to the read position.
        if (!deletion.through_pipe && !archive_is_regular_file() &&
            reposition_archive(static_cast<int64_t>(deletion.records_before_rewrite +
                                                    deletion.kept_records_written) -
                               static_cast<int64_t>(archive_buffer.record_read_count)) != 0)
            exit_unrecoverable();
        return;
    }
    std::size_t zeros = per_record - deletion.kept_count;
    uint64_t trailing = zeros + kept_trailing_zeros(deletion.kept_count);
    if (trailing == per_record)
        trailing += deletion.written_trailing_zeros;
    std::memset(block_bytes(block_after(deletion.kept_record,
                                        static_cast<std::ptrdiff_t>(deletion.kept_count))),
                0, zeros * BLOCK);
    if (trailing >= 2) {
        write_kept_record(false);
        return;
    }
    write_kept_record(true);
    std::memset(deletion.kept_record, 0, run_settings.record_size);
    write_kept_record(false);
}

// Stopping an archive rewritten in place between two records would leave a
// member deleted and the next one doubled, the first copy with wrong data.
// During the rewrite every signal that could end the run is held (SIGHUP,
// SIGINT, SIGTERM, a broken pipe of the listing, timers and the rest), and
// one that arrives takes effect once the archive is whole again, cut to its
// new end. Left alone are the signals of faults, which no holding survives,
// and those of job control, which only pause the run. A pipe is not
// rewritten in place; nothing is held for it.
bool hold_termination_signals(sigset_t *previous)
{
    if (deletion.through_pipe)
        return false;
    sigset_t held;
    sigfillset(&held);
    for (int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGCHLD, SIGCONT,
                       SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGURG})
        sigdelset(&held, number);
    return sigprocmask(SIG_BLOCK, &held, previous) == 0;
}

// The archive file ends where the rewrite ended.
void cut_archive_here()
{
    if (deletion.through_pipe || archive_is_remote(run_settings.archive_names[0]))
        return;
    int fd = archive_buffer.archive_handle;
    off_t end = static_cast<off_t>(
        (deletion.records_before_rewrite + deletion.kept_records_written) *
        run_settings.record_size);
    if (!archive_is_regular_file())
        end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ftruncate(fd, end) != 0)
        truncate_warning(run_settings.archive_names[0]);
}

}  // namespace

// ---------------------------------------------------------------------------

int reposition_archive(std::int64_t records)
{
    if (records == 0)
        return 0;
    std::int64_t target = 0;
    if (tape_move_records(archive_buffer.archive_handle, records, run_settings.record_size,
                          &target) == 0)
        return 0;
    seek_error_to(current_archive_name(), static_cast<uint64_t>(target));
    return -1;
}

void append_archive_file(const char *name)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0) {
        open_error(name);
        return;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        stat_error(name);
        close(fd);
        return;
    }
    if (archive_is_this_file(status)) {
        error(0, 0, _("%s: file is the archive; not dumped"), quote_colon(name));
        close(fd);
        return;
    }
    uint64_t size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    uint64_t copied = copy_file_blocks(fd, name, size);
    // Blocks already handed to the archive stay; the rest of the file's
    // length becomes zeros, so that a member cut short inside it cannot
    // take what follows as its data.  Nothing copied: nothing to make up.
    if (copied > 0 && copied < size)
        write_zero_blocks(blocks_for(size) - blocks_for(copied));
    if (close(fd) != 0)
        close_error(name);
}

void run_append_update()
{
    names_collect();
    buffer_open(open_for_update);
    read_to_end_for_appending();
    // The global headers read apply to what is added after them too.
    member_being_written.before_every_member = records_cancelling_global_values();
    add_named_files();
    member_being_written.before_every_member.clear();
    write_end_marker();
    remove_archived_files(buffer_close());
    names_close_list();
    names_report_unmatched();
}

void run_delete()
{
    names_collect();
    buffer_open(open_for_update);
    // A local file is rewritten so that a run stopped at any moment can be
    // finished by the next one.
    if (delete_by_shift()) {
        buffer_close();
        names_close_list();
        names_report_unmatched();
        return;
    }
    deletion = delete_state{};
    deletion.through_pipe = std::strcmp(run_settings.archive_names[0], "-") == 0;

    first_change change = find_first_change();
    // Nothing to delete in a file: the archive stays exactly as it is.  A
    // pipe must still pass its last records on.
    if (change == first_change::END && !deletion.through_pipe) {
        buffer_close();
        names_close_list();
        names_report_unmatched();
        return;
    }

    sigset_t unheld;
    bool holding = hold_termination_signals(&unheld);
    buffer_state &b = archive_buffer;
    buffer_stop_echo();
    deletion.records_before_rewrite = b.record_read_count > 0 ? b.record_read_count - 1 : 0;
    deletion.kept_record = static_cast<archive_block *>(std::calloc(1, run_settings.record_size));
    if (!deletion.kept_record)
        memory_exhausted();

    // The blocks of this record before the change survive as they are.
    archive_block *here = b.cursor;
    deletion.kept_count = static_cast<std::size_t>(block_bytes(here) - block_bytes(b.record_area)) /
                          BLOCK;
    std::memcpy(deletion.kept_record, b.record_area, deletion.kept_count * BLOCK);

    switch (change) {
    case first_change::DELETE_MEMBER:
        if (move_current_member(false))
            rewrite_rest();
        break;
    case first_change::COPY_FROM_HERE: rewrite_rest(); break;
    case first_change::END:
        // A pipe with nothing to delete: what is left goes out unchanged.
        move_blocks(UINT64_MAX, true);
        break;
    }
    finish_rewrite();

    std::free(deletion.kept_record);
    deletion.kept_record = nullptr;
    cut_archive_here();
    if (holding)
        sigprocmask(SIG_SETMASK, &unheld, nullptr);
    buffer_close();
    names_close_list();
    names_report_unmatched();
}

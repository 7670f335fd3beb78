#include "archiver/ops/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/tape.h"
#include "archiver/ops/incremental.h"
#include "archiver/ops/names.h"
#include "archiver/ops/operations.h"
#include "archiver/ops/listing.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/sparse.h"
#include "archiver/ops/transform.h"
#include "archiver/ops/xattrs.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// What creation archived under each stored name, so that verification
// compares with the same files even where leading '/' were removed from
// the names or -C changed directories between them.
struct written_file {
    std::string name;
    int dir_fd;
};

// The comparison's and the verification's state, one for the run.
struct compare_state {
    // True while verify_written_archive runs ("Verify " before verbose lines).
    bool in_verify_pass = false;
    // The file being compared, and one record's worth of room for its data.
    compare_file file;
    // Where the member's names are looked up: the working directory, or in
    // the verification pass the directory the file was archived from.  The
    // same for the target of a hard link, whose name the pass may also map
    // back.
    int dir_fd = AT_FDCWD;
    int link_target_dir_fd = AT_FDCWD;
    std::string link_target_name;
    // Each stored name keeps the files creation wrote under it in the order
    // they were written (a name may be archived twice); last_verified holds
    // the one verification met last, for the hard links that name it.
    std::unordered_map<std::string, std::deque<written_file>> written_files;
    std::unordered_map<std::string, written_file> last_verified;
    // The working directories creation ran in, as descriptors; the last
    // one's identity, so that it is opened again only after a change.
    std::vector<int> written_dirs;
    dev_t written_dir_device = 0;
    ino_t written_dir_inode = 0;
};

compare_state compare_run;

bool status_at(int dir_fd, const char *name, struct stat *status);

// An entry manifest computed now for an incremental directory, and how
// much of it the archived data has not been matched against yet.
struct expected_manifest {
    const char *next = nullptr;
    std::size_t left = 0;
};

// The working directory as a descriptor, opened again only when creation
// has moved to another one.
int current_written_dir()
{
    struct stat here;
    if (stat(".", &here) != 0)
        return AT_FDCWD;
    if (!compare_run.written_dirs.empty() && here.st_dev == compare_run.written_dir_device &&
        here.st_ino == compare_run.written_dir_inode)
        return compare_run.written_dirs.back();
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return AT_FDCWD;
    compare_run.written_dirs.push_back(fd);
    compare_run.written_dir_device = here.st_dev;
    compare_run.written_dir_inode = here.st_ino;
    return fd;
}

}  // namespace

void note_written_member(const char *name, const char *stored)
{
    if (!run_settings.verify)
        return;
    compare_run.written_files[stored].push_back(written_file{name, current_written_dir()});
}

namespace {

// In the verification pass: the file the current member was made from.
// Members that creation did not write in this run (older members of an
// appended archive) are looked up by their stored names.
void find_written_file(char type)
{
    compare_run.dir_fd = AT_FDCWD;
    compare_run.link_target_dir_fd = AT_FDCWD;
    compare_run.link_target_name = current_member.link_target;
    if (!compare_run.in_verify_pass)
        return;
    if (type == TYPE_HARD_LINK) {
        auto target = compare_run.last_verified.find(current_member.link_target);
        if (target != compare_run.last_verified.end()) {
            compare_run.link_target_name = target->second.name;
            compare_run.link_target_dir_fd = target->second.dir_fd;
        }
    }
    auto found = compare_run.written_files.find(current_member.name);
    if (found == compare_run.written_files.end() || found->second.empty())
        return;
    written_file file = found->second.front();
    found->second.pop_front();
    compare_run.last_verified[current_member.name] = file;
    current_member.name = file.name;
    compare_run.dir_fd = file.dir_fd;
}

void forget_written_files()
{
    compare_run.written_files.clear();
    compare_run.last_verified.clear();
    for (int fd : compare_run.written_dirs)
        close(fd);
    compare_run.written_dirs.clear();
}

const char *member_name()
{
    return current_member.name.c_str();
}

bool name_ends_in_slash(const std::string &name)
{
    return !name.empty() && name.back() == '/';
}

// Feeds the member's data with the continuation name set while it passes,
// so that a volume change in the middle knows which member it cut.
void feed_with_continuation(std::int64_t size, data_processor processor, void *context)
{
    buffer_track_member(name_as_stored(member_name()),
                        size > 0 ? static_cast<std::uint64_t>(size) : 0);
    feed_member_data(size, processor, context);
    member_data_end();
}

bool compare_manifest_data(void *context, std::size_t count, const char *bytes)
{
    expected_manifest *manifest = static_cast<expected_manifest *>(context);
    if (manifest->left < count || std::memcmp(manifest->next, bytes, count) != 0) {
        note_difference(_("Contents differ"));
        return false;
    }
    manifest->next += count;
    manifest->left -= count;
    return true;
}

void report_mode_difference(const struct stat &status)
{
    if ((status.st_mode & 07777) != (current_member.mode & 07777))
        note_difference(_("Mode differs"));
}

// Mode, owner, group and modification time, each reported on its own.
void report_attribute_differences(const struct stat &status)
{
    report_mode_difference(status);
    if (status.st_uid != current_member.uid)
        note_difference(_("Uid differs"));
    if (status.st_gid != current_member.gid)
        note_difference(_("Gid differs"));
    // Nanoseconds count when the archive carries them.
    if (status.st_mtime != current_member.mtime ||
        (current_member.mtime_nsec != 0 && status.st_mtim.tv_nsec != current_member.mtime_nsec))
        note_difference(_("Mod time differs"));
}

// Opens the member's file as compare_run.file.fd; false (reported) when it cannot.
bool open_compare_file(const char *name)
{
    compare_run.file.fd = deep_open(compare_run.dir_fd, name, O_RDONLY | O_NOCTTY);
    if (compare_run.file.fd >= 0)
        return true;
    open_error(name);
    return false;
}

void close_compare_file(const char *name)
{
    if (close(compare_run.file.fd) != 0)
        close_error(name);
    compare_run.file.fd = -1;
}

// ---------------------------------------------------------------------------
// Sparse members

std::uint64_t blocks_for(std::uint64_t bytes)
{
    return (bytes + BLOCK_SIZE - 1) / BLOCK_SIZE;
}

// Compares `length` bytes of the file at its current position with the
// region's blocks.  Returns false at the first difference or failed read
// (reported); the blocks compared are consumed either way.
bool compare_region(std::uint32_t length, bool *different, std::uint64_t *blocks_used)
{
    const char *name = member_name();
    while (length > 0) {
        archive_block *block = cursor_block();
        if (!block)
            report_archive_end_fatal();
        std::size_t wanted = length < BLOCK_SIZE ? length : BLOCK_SIZE;
        ssize_t got = read_retrying(compare_run.file.fd, compare_run.file.buffer, wanted);
        advance_past(block);
        ++*blocks_used;
        length -= static_cast<std::uint32_t>(wanted);
        if (got < 0) {
            read_error(name);
            note_difference(nullptr);
            return false;
        }
        if (static_cast<std::size_t>(got) < wanted) {
            char text[128];
            std::snprintf(text, sizeof text, _("Could only read %lu of %lu bytes"),
                          static_cast<unsigned long>(got), static_cast<unsigned long>(wanted));
            note_difference(text);
            return false;
        }
        if (std::memcmp(compare_run.file.buffer, block->buffer, wanted) != 0) {
            *different = true;
            return false;
        }
    }
    return true;
}

// The map of the member (header copy `header`), its extension blocks
// consumed.  False when there is none to compare with: the archive ended
// in the map (nothing more to read) or the map is unsound, in which case the
// stored data is passed over.  Both are reported with exit status 2.
bool load_region_map(const archive_block &header, std::int64_t size)
{
    switch (read_region_map(&header, size, member_name(), &current_member.sparse_values)) {
    case MAP_OK: return true;
    case MAP_ARCHIVE_ENDED: return false;
    case MAP_REJECTED: break;
    }
    skip_member_data(size);
    return false;
}

// Compares each stored region with the same bytes of the file; holes are
// not read.  The member's data is consumed whole.
void compare_sparse_member(const archive_block &header, std::int64_t size)
{
    if (!load_region_map(header, size))
        return;
    std::uint64_t remaining = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    const std::uint64_t data_blocks = blocks_for(remaining);
    std::uint64_t blocks_used = 0;
    bool comparing = true;
    bool different = false;
    for (const sparse_region &r : region_map.regions) {
        if (remaining == 0 || r.size == 0)
            break;
        std::uint32_t length = r.size < remaining ? r.size : static_cast<std::uint32_t>(remaining);
        remaining -= length;
        if (!comparing) {
            std::uint64_t skip = blocks_for(length);
            skip_member_data(static_cast<std::int64_t>(skip * BLOCK_SIZE));
            blocks_used += skip;
            continue;
        }
        if (!cursor_block())
            report_archive_end_fatal();
        if (lseek(compare_run.file.fd, static_cast<off_t>(r.offset), SEEK_SET) < 0) {
            seek_error_to(member_name(), static_cast<std::uint64_t>(r.offset));
            note_difference(nullptr);
        }
        std::uint64_t before = blocks_used;
        comparing = compare_region(length, &different, &blocks_used);
        if (!comparing) {
            std::uint64_t skip = blocks_for(length) - (blocks_used - before);
            skip_member_data(static_cast<std::int64_t>(skip * BLOCK_SIZE));
            blocks_used += skip;
        }
    }
    // Stored data that no region accounts for is passed over, so that the
    // next header is read in its place.
    if (blocks_used < data_blocks)
        skip_member_data(static_cast<std::int64_t>((data_blocks - blocks_used) * BLOCK_SIZE));
    region_map.regions.clear();
    if (different)
        note_difference(_("Contents differ"));
}

// ---------------------------------------------------------------------------
// Member kinds

// The member name without its trailing '/' characters (a lone "/" stays):
// the directory is looked up, and named in messages, by it.
void drop_trailing_slashes()
{
    std::string &name = current_member.name;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
}

void compare_directory()
{
    drop_trailing_slashes();
    struct stat status;
    if (!status_for_compare(member_name(), &status))
        return;
    if (!S_ISDIR(status.st_mode)) {
        note_difference(_("File type differs"));
        return;
    }
    report_mode_difference(status);
    compare_file_attributes(compare_run.dir_fd, member_name(), current_member, TYPE_DIRECTORY);
}

void compare_regular_file(const archive_block &header)
{
    const char *name = member_name();
    const bool sparse = current_member.type == TYPE_SPARSE;
    struct stat status;
    if (!status_for_compare(name, &status)) {
        skip_current_member();
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        note_difference(_("File type differs"));
        skip_current_member();
        return;
    }
    report_attribute_differences(status);
    compare_file_attributes(compare_run.dir_fd, name, current_member, TYPE_REGULAR);
    // A sparse member stores only its regions; the file's real size is
    // in full_size, and a file that grew or shrank past the last region
    // would otherwise compare equal.
    std::int64_t archived_size = current_member.size;
    if (sparse)
        archived_size = current_member.sparse_values.real_size >= 0
                            ? current_member.sparse_values.real_size
                            : DECODE_FIELD(decode_off, header.header.legacy.full_size);
    if (status.st_size != archived_size) {
        note_difference(_("Size differs"));
        skip_current_member();
        return;
    }
    if (!open_compare_file(name)) {
        skip_current_member();
        return;
    }
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (sparse)
        compare_sparse_member(header, current_member.size);
    else
        feed_with_continuation(current_member.size, compare_raw_data, &compare_run.file);
    close_compare_file(name);
    if (run_settings.atime_preserve)
        deep_utimens(compare_run.dir_fd, name, times, 0);
}

void compare_hard_link()
{
    struct stat member_status;
    struct stat target_status;
    if (!status_for_compare(member_name(), &member_status))
        return;
    if (!status_at(compare_run.link_target_dir_fd, compare_run.link_target_name.c_str(),
                   &target_status))
        return;
    if (member_status.st_dev == target_status.st_dev &&
        member_status.st_ino == target_status.st_ino)
        return;
    char *text = nullptr;
    const char *quoted = quote_locale(current_member.link_target.c_str());
    const char *format = _("Not linked to %s");
    std::size_t length = std::strlen(format) + std::strlen(quoted) + 1;
    text = static_cast<char *>(alloc_or_die(length));
    std::snprintf(text, length, format, quoted);
    note_difference(text);
    std::free(text);
}

void compare_symlink()
{
    const char *name = member_name();
    const std::string &target = current_member.link_target;
    std::vector<char> text(target.size() + 1);
    ssize_t length = deep_readlink(compare_run.dir_fd, name, text.data(), text.size());
    if (length < 0) {
        // Something other than a link stands there: that is a difference
        // between archive and file system, not a failure to look.
        if (errno == EINVAL) {
            note_difference(_("File type differs"));
            return;
        }
        if (errno == ENOENT)
            readlink_warning(name);
        else
            readlink_error(name);
        note_difference(nullptr);
        return;
    }
    if (static_cast<std::size_t>(length) != target.size() ||
        std::memcmp(text.data(), target.data(), target.size()) != 0)
        note_difference(_("Symlink differs"));
    compare_file_attributes(compare_run.dir_fd, name, current_member, TYPE_SYMLINK);
}

void compare_special_file(char type)
{
    struct stat status;
    if (!status_for_compare(member_name(), &status))
        return;
    bool same_type = type == TYPE_CHAR_DEVICE    ? S_ISCHR(status.st_mode)
                     : type == TYPE_BLOCK_DEVICE ? S_ISBLK(status.st_mode)
                                                 : S_ISFIFO(status.st_mode);
    if (!same_type) {
        note_difference(_("File type differs"));
        return;
    }
    if (type != TYPE_FIFO && status.st_rdev != current_member.device) {
        note_difference(_("Device number differs"));
        return;
    }
    report_mode_difference(status);
    compare_file_attributes(compare_run.dir_fd, member_name(), current_member, type);
}

void compare_incremental_directory()
{
    std::string name = current_member.name;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    // Only the verification of an incremental creation has the directory
    // table the scan works from.
    bool scan_available = run_settings.operation == op_create && run_settings.incremental;
    if (!scan_available) {
        // Without the directory scan there is nothing to hold the stored
        // contents against: say so rather than let them pass as equal.
        error(0, 0, _("%s: Cannot compare the contents of incremental directories in this version"),
              quote_colon(member_name()));
        raise_exit_status(2);
        feed_with_continuation(current_member.size, ignore_data, nullptr);
    } else {
        const char *manifest = scan_directory_for_dump(name.c_str(), 0);
        if (manifest != nullptr) {
            const char *end = manifest;
            while (*end != '\0')
                end += std::strlen(end) + 1;
            expected_manifest expected{manifest, static_cast<std::size_t>(end - manifest) + 1};
            feed_with_continuation(current_member.size, compare_manifest_data, &expected);
        } else {
            feed_with_continuation(current_member.size, ignore_data, nullptr);
        }
    }
    compare_directory();
}

void compare_continued_file(const archive_block &header)
{
    if (name_ends_in_slash(current_member.name)) {
        compare_directory();
        return;
    }
    const char *name = member_name();
    // Where the piece ends is the file's size: the offset and size from the
    // archive must add up to a size a file can have.
    std::int64_t offset = DECODE_FIELD(decode_off, header.header.legacy.volume_offset);
    if (offset < 0 || current_member.size < 0 || offset > INT64_MAX - current_member.size) {
        error(0, 0, _("%s: Corrupt continuation offset"), quote_colon(name));
        raise_exit_status(2);
        skip_current_member();
        return;
    }
    struct stat status;
    if (!status_for_compare(name, &status))
        return;
    if (!S_ISREG(status.st_mode)) {
        note_difference(_("File type differs"));
        skip_current_member();
        return;
    }
    if (status.st_size != offset + current_member.size) {
        note_difference(_("Size differs"));
        skip_current_member();
        return;
    }
    compare_run.file.fd = deep_open(compare_run.dir_fd, name, O_RDONLY | O_NOCTTY);
    if (compare_run.file.fd < 0) {
        open_error(name);
        note_difference(nullptr);
        skip_current_member();
        return;
    }
    off_t at = static_cast<off_t>(offset);
    if (lseek(compare_run.file.fd, at, SEEK_SET) != at) {
        seek_error_to(name, static_cast<std::uint64_t>(offset));
        note_difference(nullptr);
        skip_member_data(current_member.size);
        close_compare_file(name);
        return;
    }
    feed_with_continuation(current_member.size, compare_raw_data, &compare_run.file);
    close_compare_file(name);
}

// ---------------------------------------------------------------------------
// Verification

// Puts the medium back at the start of what was written.  False when it
// cannot be done (reported).
bool rewind_archive()
{
    // Remote handles are moved through the remote side's tape control.
    if (tape_step_back_file(archive_buffer.archive_handle) == 0)
        return true;
    // Nothing will be compared: the run must not end as if it had been.
    failure_error("seek", run_settings.archive_names.empty() ? "-" : run_settings.archive_names[0]);
    return false;
}

void compare_written_members()
{
    for (;;) {
        header_status result = read_member_header(false, &current_member);
        if (result == hs_bad_checksum) {
            int invalid = 0;
            while (result == hs_bad_checksum) {
                ++invalid;
                advance_past(current_member.header);
                result = read_member_header(false, &current_member);
            }
            error(0, 0, _("VERIFY FAILURE: %d invalid header(s) detected"), invalid);
            raise_exit_status(2);
        }
        if (result != hs_ok)
            return;
        compare_member();
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void compare_setup()
{
    if (compare_run.file.buffer == nullptr)
        compare_run.file.buffer = static_cast<char *>(alloc_or_die(run_settings.record_size));
}

void note_difference(const char *message)
{
    if (message != nullptr) {
        clear_progress_line();
        std::fprintf(archive_buffer.listing_stream, "%s: %s\n", quote_colon(member_name()),
                     message);
        std::fflush(archive_buffer.listing_stream);
    }
    raise_exit_status(1);
}

void feed_member_data(std::int64_t size, data_processor processor, void *context)
{
    member_data_cursor data = member_data_begin(
        nullptr, size > 0 ? static_cast<std::uint64_t>(size) : 0, END_REPORTED);
    member_data_piece piece;
    while (member_data_next(&data, &piece))
        if (!processor(context, piece.size, piece.bytes))
            processor = ignore_data;
}

bool ignore_data(void *, std::size_t, const char *)
{
    return true;
}

bool compare_raw_data(void *context, std::size_t count, const char *bytes)
{
    const compare_file *file = static_cast<const compare_file *>(context);
    ssize_t got = read_retrying(file->fd, file->buffer, count);
    if (got < 0) {
        read_error(member_name());
        note_difference(nullptr);
        return false;
    }
    if (static_cast<std::size_t>(got) < count) {
        char text[128];
        std::snprintf(text, sizeof text, _("Could only read %lu of %lu bytes"),
                      static_cast<unsigned long>(got), static_cast<unsigned long>(count));
        note_difference(text);
        return false;
    }
    if (std::memcmp(file->buffer, bytes, count) != 0) {
        note_difference(_("Contents differ"));
        return false;
    }
    return true;
}

bool status_for_compare(const char *name, struct stat *status)
{
    return status_at(compare_run.dir_fd, name, status);
}

namespace {

bool status_at(int dir_fd, const char *name, struct stat *status)
{
    int flags = run_settings.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
    if (deep_stat(dir_fd, name, status, flags) == 0)
        return true;
    if (errno == ENOENT)
        stat_warning(name);
    else
        stat_error(name);
    note_difference(nullptr);
    return false;
}

}  // namespace

void compare_member()
{
    // The reader's copy of the header: its map and offsets are read after
    // blocks that may bring in a new record.
    const archive_block &header = current_member.block;
    advance_past(current_member.header);
    member_report_fields(&current_member, FIELDS_ALL);

    if (run_settings.verbose) {
        if (compare_run.in_verify_pass) {
            clear_progress_line();
            std::fputs(_("Verify "), archive_buffer.listing_stream);
        }
        print_listing_line(classify_magic(&header));
    }

    char type = current_member.type;
    find_written_file(type);
    switch (type) {
    case TYPE_OLD_REGULAR:
    case TYPE_REGULAR:
    case TYPE_CONTIGUOUS:
    case TYPE_SPARSE:
        if (name_ends_in_slash(current_member.name))
            compare_directory();
        else
            compare_regular_file(header);
        return;
    case TYPE_HARD_LINK: compare_hard_link(); return;
    case TYPE_SYMLINK: compare_symlink(); return;
    case TYPE_CHAR_DEVICE:
    case TYPE_BLOCK_DEVICE:
    case TYPE_FIFO: compare_special_file(type); return;
    case TYPE_DUMPDIR: compare_incremental_directory(); return;
    case TYPE_DIRECTORY: compare_directory(); return;
    case TYPE_CONTINUED: compare_continued_file(header); return;
    case TYPE_VOLUME_LABEL: return;
    default:
        error(0, 0, _("%s: Unknown file type '%s', diffed as normal file"),
              quote_colon(member_name()), quote_name_n(1, std::string(1, type).c_str()));
        raise_exit_status(2);
        compare_regular_file(header);
        return;
    }
}

void verify_written_archive()
{
    compare_setup();
    int handle = archive_buffer.archive_handle;
    if (handle >= 0 && handle < REMOTE_HANDLE_BIAS) {
        // Both may fail on media that have nothing to flush.
        fsync(handle);
        floppy_flush(handle);
    }
    if (!rewind_archive())
        return;
    compare_run.in_verify_pass = true;
    buffer_restart_reading();
    compare_written_members();
    buffer_resume_writing();
    compare_run.in_verify_pass = false;
    compare_run.dir_fd = AT_FDCWD;
    compare_run.link_target_dir_fd = AT_FDCWD;
    forget_written_files();
}

#include "archiver/ops/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/prompt.h"
#include "archiver/ops/dirscan.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/incremental.h"
#include "archiver/ops/names.h"
#include "archiver/ops/operations.h"
#include "archiver/ops/options.h"
#include "archiver/ops/sparse.h"
#include "archiver/ops/transform.h"
#include "archiver/ops/xattrs.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/quote.h"
#include "support/savedir.h"
#include "support/sysio.h"
#include "support/version.h"

// ---------------------------------------------------------------------------
// Files with several hard links that are already in the archive.

struct seen_inode {
    dev_t device;
    ino_t inode;
    nlink_t links_left;  // names of the file not met yet
    char *name;          // points just past the record, in the same allocation
};

// --remove-files: a file goes only once its data is safe in the archive,
// which is known only when the archive was closed without error (a
// compressor holds back what it was given until it ends).  Until then the
// names wait here, grouped by the working directory they are relative to
// (-C moves it), each group holding that directory open.
struct removal_group {
    int dir_fd;
    dev_t device;
    ino_t inode;
    std::string names;  // in the order archived, each followed by a NUL
};

// Creation's own state.
struct create_state {
    hash_table *seen_inodes = nullptr;  // the seen_inode records
    std::vector<removal_group> pending_removals;
    // The entry of the incremental name list that produced the current call,
    // whose entry manifest a 'D' member carries.
    name_entry *incremental_entry = nullptr;
};

static create_state creating;

static size_t hash_seen_inode(const void *entry, size_t bucket_count)
{
    const seen_inode *seen = static_cast<const seen_inode *>(entry);
    std::uint64_t key = static_cast<std::uint64_t>(seen->device) ^
                        static_cast<std::uint64_t>(seen->inode);
    return static_cast<size_t>(key % bucket_count);
}

static bool same_inode(const void *a, const void *b)
{
    const seen_inode *x = static_cast<const seen_inode *>(a);
    const seen_inode *y = static_cast<const seen_inode *>(b);
    return x->device == y->device && x->inode == y->inode;
}

static seen_inode *find_seen_inode(const struct stat &status)
{
    if (creating.seen_inodes == nullptr)
        return nullptr;
    seen_inode probe{status.st_dev, status.st_ino, 0, nullptr};
    return static_cast<seen_inode *>(hash_lookup(creating.seen_inodes, &probe));
}

// Called once a member for the file is complete in the archive, so that a
// later name of the same inode can point at a member that really holds the
// data.  A name whose data could not be archived whole is never remembered:
// the next name then carries the data itself.
static void remember_seen_inode(const char *name, const struct stat &status)
{
    if (status.st_nlink <= 1 || S_ISDIR(status.st_mode))
        return;
    if (creating.seen_inodes == nullptr) {
        creating.seen_inodes = hash_create(0, nullptr, hash_seen_inode, same_inode, nullptr);
        if (creating.seen_inodes == nullptr)
            memory_exhausted();
    }
    size_t length = std::strlen(name);
    char *memory = static_cast<char *>(alloc_or_die(sizeof(seen_inode) + length + 1));
    seen_inode *entry = reinterpret_cast<seen_inode *>(memory);
    entry->device = status.st_dev;
    entry->inode = status.st_ino;
    entry->links_left = status.st_nlink - 1;
    entry->name = memory + sizeof(seen_inode);
    std::memcpy(entry->name, name, length + 1);
    void *stored = hash_insert(creating.seen_inodes, entry);
    if (stored == nullptr)
        memory_exhausted();
    if (stored != entry)
        std::free(memory);
}

// ---------------------------------------------------------------------------
// Small helpers

static bool ignore_failures()
{
    return run_settings.ignore_failed_read;
}

static void report_soft_failure(const char *action, const char *name)
{
    if (ignore_failures())
        failure_warning(action, name);
    else
        failure_error(action, name);
}

static void mark_error_unless_ignored()
{
    if (!ignore_failures())
        raise_exit_status(2);
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets the access and modification times back to what they were before
// the file was read.  A failure is not reported: the data is archived.
static void restore_times(int fd, const char *name, const struct stat &status)
{
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (fd >= 0)
        futimens(fd, times);
    else
        deep_utimens(AT_FDCWD, name, times, 0);
}

// Copies a link target into the 100-byte linkname field: at most 100 bytes,
// the last one always NUL (longer targets went into a long-link record).
static void store_link_target(archive_block *block, const char *target)
{
    std::strncpy(block->header.linkname, target, NAME_SIZE);
    block->header.linkname[NAME_SIZE - 1] = '\0';
}

archive_block *begin_member_header(const char *name, struct stat *status,
                                   const member_header_plan &plan)
{
    // A hard link's attributes are those of the member that holds the data.
    if (plan.type != TYPE_HARD_LINK)
        add_file_attribute_records(plan.fd, name, *status);
    if (plan.link_target && std::strlen(plan.link_target) >= NAME_SIZE)
        write_long_name_record(plan.link_target, TYPE_LONG_LINK);
    if (!plan.has_data)
        status->st_size = 0;
    archive_block *header = header_begin(name, status);
    if (plan.link_target)
        store_link_target(header, plan.link_target);
    if (plan.type != 0)
        header->header.typeflag = plan.type;
    return header;
}

// The group of the working directory, found or opened; null when the
// directory cannot be held (reported: the file then stays).
static removal_group *current_removal_group(const char *name)
{
    struct stat here;
    if (stat(".", &here) != 0) {
        failure_error("stat", ".");
        return nullptr;
    }
    std::vector<removal_group> &groups = creating.pending_removals;
    for (auto group = groups.rbegin(); group != groups.rend(); ++group)
        if (group->device == here.st_dev && group->inode == here.st_ino)
            return &*group;
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failure_error("open", name);
        return nullptr;
    }
    creating.pending_removals.push_back(removal_group{fd, here.st_dev, here.st_ino, std::string()});
    return &creating.pending_removals.back();
}

static void remove_archived(const char *name)
{
    if (!run_settings.remove_files)
        return;
    removal_group *group = current_removal_group(name);
    if (group == nullptr)
        return;
    group->names += name;
    group->names += '\0';
}

void remove_archived_files(bool archive_sound)
{
    std::vector<removal_group> groups;
    groups.swap(creating.pending_removals);
    if (groups.empty())
        return;
    int here = archive_sound ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (archive_sound && here < 0) {
        failure_error("open", ".");
        archive_sound = false;
    }
    for (const removal_group &group : groups) {
        const char *end = group.names.data() + group.names.size();
        if (archive_sound && fchdir(group.dir_fd) != 0) {
            failure_error("chdir", group.names.c_str());
        } else if (archive_sound) {
            for (const char *name = group.names.data(); name < end; name += std::strlen(name) + 1)
                if (deep_unlink(name, 0) != 0)
                    failure_error("unlink", name);
        }
        close(group.dir_fd);
    }
    if (here >= 0) {
        if (fchdir(here) != 0)
            chdir_fatal(".");
        close(here);
    }
}

// The largest size the size field can hold in the format being written.
// The legacy and extended POSIX formats fall back to base-256, which holds
// any 64-bit size; the others are limited to eleven octal digits.
static bool size_fits_format(std::int64_t size)
{
    constexpr std::int64_t octal_limit = 8589934591;  // 8^11 - 1
    if (run_settings.write_format != fmt_v7 && run_settings.write_format != fmt_posix_strict)
        return true;
    if (size <= octal_limit)
        return true;
    error(0, 0, _("value %s out of %s range %s..%s"), std::to_string(size).c_str(), "off_t", "0",
          std::to_string(octal_limit).c_str());
    raise_exit_status(2);
    return false;
}

// ---------------------------------------------------------------------------
// Member data

enum data_outcome {
    DATA_COMPLETE,  // every byte the header promises came from the file
    DATA_PADDED,    // a read failed or the file shrank: zeros stand in
};

// Moves `size` bytes of data into the archive, straight into the record
// buffer's blocks.  With fd -1 nothing is read (the archive is the null
// device or the file is empty); `data` non-null supplies the bytes instead
// of a file (an entry manifest).
static data_outcome write_member_data(const char *name, int fd, const char *data, std::int64_t size)
{
    // A big file goes to the archive by in-kernel copies of whole records
    // where it can; the blocks around them go through the record buffer.
    bool kernel_copy = fd >= 0 && data == nullptr &&
                       static_cast<std::uint64_t>(size) >= KERNEL_COPY_THRESHOLD;
    // A continuation header names the member as stored, so that the next
    // volume is checked against what a reader reads.
    member_data_cursor out = member_data_begin(member_being_written.stored_name.c_str(),
                                               static_cast<std::uint64_t>(size), END_FATAL);
    member_data_piece piece;
    for (;;) {
        if (kernel_copy)
            member_output_copy_in(&out, fd);
        if (!member_output_next(&out, &piece))
            break;
        std::int64_t done = size - static_cast<std::int64_t>(out.remaining);
        ssize_t count;
        if (data != nullptr) {
            std::memcpy(piece.bytes, data + done, piece.size);
            count = static_cast<ssize_t>(piece.size);
        } else if (fd < 0) {
            count = static_cast<ssize_t>(piece.size);
        } else {
            count = read_fully(fd, piece.bytes, piece.size);
        }
        if (count < 0) {
            std::uint64_t offset = static_cast<std::uint64_t>(done);
            if (ignore_failures())
                read_warning_at(name, offset, static_cast<std::uint32_t>(piece.size));
            else
                read_error_at(name, offset, static_cast<std::uint32_t>(piece.size));
            member_output_pad(&out);
            return DATA_PADDED;
        }
        member_output_take(&out, piece);
        if (static_cast<size_t>(count) < piece.size) {
            member_output_shrank(&out, piece, static_cast<size_t>(count), name);
            member_output_pad(&out);
            return DATA_PADDED;
        }
    }
    return DATA_COMPLETE;
}

// ---------------------------------------------------------------------------
// Regular files

// After the data of a regular file went out whole: look at the file again,
// and only when it did not change while it was read restore its times and
// honour --remove-files.  Returns true when the member is sound.
static bool finish_regular_file(const char *name, int fd, const struct stat &status)
{
    bool unchanged = true;
    struct stat after;
    if (fstat(fd, &after) != 0) {
        report_soft_failure("stat", name);
        unchanged = false;
    } else if (!same_time(after.st_ctim, status.st_ctim)) {
        // What was stored is whole, only perhaps not the latest: status 1,
        // as for a comparison that found differences.
        if (warning_wanted(WARNING_FILE_CHANGED)) {
            error(0, 0, _("%s: file changed as we read it"), quote_colon(name));
            if (!ignore_failures())
                raise_exit_status(1);
        }
        unchanged = false;
    }
    // Times are set back through the descriptor before closing it, so that
    // they reach the very file that was read.
    if (unchanged && run_settings.atime_preserve)
        restore_times(fd, name, status);
    if (close(fd) != 0) {
        report_soft_failure("close", name);
        unchanged = false;
    }
    return unchanged;
}

void finish_regular_member(const char *name, int fd, const struct stat &status)
{
    if (fd >= 0 && !finish_regular_file(name, fd, status))
        return;
    remember_seen_inode(name, status);
    remove_archived(name);
}

static void add_regular_file(const char *name, int origin, struct stat &status)
{
    if (!size_fits_format(status.st_size))
        return;

    std::int64_t size = status.st_size;
    int fd = -1;
    bool readable_empty = size == 0 && (status.st_mode & 0444) == 0444;
    if (!archive_buffer.archive_is_dev_null && !readable_empty) {
        // Without -h the file must still be what lstat saw, not a symbolic
        // link put in its place since.
        int no_follow = run_settings.dereference ? 0 : O_NOFOLLOW;
        fd = deep_open(AT_FDCWD, name, O_RDONLY | O_NOCTTY | O_CLOEXEC | no_follow);
        if (fd < 0) {
            if (origin == ORIGIN_DIRECTORY && errno == ENOENT)
                file_removed_warning(name);
            else
                report_soft_failure("open", name);
            return;
        }
    }

    archive_block *header = begin_member_header(name, &status, {.fd = fd});
    header_finish(header);
    data_outcome outcome = write_member_data(name, fd, nullptr, size);
    buffer_track_member(nullptr, 0);

    if (outcome == DATA_PADDED) {
        // The archived copy is incomplete: keep the file, and leave its
        // times alone since it may have changed under us.
        if (fd >= 0)
            close(fd);
        return;
    }
    finish_regular_member(name, fd, status);
}

// ---------------------------------------------------------------------------
// Hard links, symbolic links and special files

static void add_hard_link(const char *name, struct stat &status, const seen_inode *first)
{
    std::string target = stored_link_target(strip_member_name(first->name), NAME_HARDLINK);
    if (target.empty()) {
        report_emptied_link_target(name);
        return;
    }
    archive_block *header = begin_member_header(
        name, &status, {.type = TYPE_HARD_LINK, .link_target = target.c_str(), .has_data = false});
    header_finish(header);
    remove_archived(name);
}

static void add_symbolic_link(const char *name, struct stat &status)
{
    // The link is read whole whatever its status said, so a target that
    // changed since the status was taken is neither cut short nor overrun.
    char *read_target = read_link_text(name);
    if (read_target == nullptr) {
        report_soft_failure("readlink", name);
        return;
    }
    std::string target = stored_link_target(read_target, NAME_SYMLINK);
    std::free(read_target);
    if (target.empty()) {
        report_emptied_link_target(name);
        return;
    }
    archive_block *header = begin_member_header(
        name, &status, {.type = TYPE_SYMLINK, .link_target = target.c_str(), .has_data = false});
    header_finish(header);
    remember_seen_inode(name, status);
    remove_archived(name);
}

static void add_special_file(const char *name, struct stat &status, char typeflag)
{
    archive_block *header = begin_member_header(name, &status,
                                                {.type = typeflag, .has_data = false});
    if (typeflag != TYPE_FIFO) {
        ENCODE_FIELD(encode_major, static_cast<std::int32_t>(major(status.st_rdev)),
                     header->header.devmajor);
        ENCODE_FIELD(encode_minor, static_cast<std::int32_t>(minor(status.st_rdev)),
                     header->header.devminor);
    }
    header_finish(header);
    remember_seen_inode(name, status);
    remove_archived(name);
}

static void report_unknown_type(const char *name)
{
    error(0, 0, _("%s: Unknown file type; file ignored"), quote_colon(name));
    mark_error_unless_ignored();
}

// ---------------------------------------------------------------------------
// Directories

static std::int64_t manifest_length(const char *manifest)
{
    const char *p = manifest;
    while (*p != '\0')
        p += std::strlen(p) + 1;
    return static_cast<std::int64_t>(p - manifest) + 1;
}

// The member name of a directory: its name with exactly one trailing '/'.
static std::string directory_member_name(const char *name)
{
    std::string member = name;
    while (member.size() > 1 && member.back() == '/')
        member.pop_back();
    if (member.back() != '/')
        member += '/';
    return member;
}

// A directory being archived whose entries are still to be visited.  The
// walk keeps these on an explicit stack rather than recursing, so that the
// depth of a tree is bounded by memory, not by the stack limit.  Its member
// name is not kept here: it is the front of the walk's one path string, of
// member_length bytes, so that a deep chain costs memory in proportion to
// its depth rather than to the square of it.
struct directory_frame {
    struct stat status;      // as the directory's header recorded it
    char *entries;           // list_directory_names, freed once done
    const char *next_entry;  // the next entry of `entries` to visit
    std::size_t member_length;
};

// The end of a directory once its entries are done.
static void finish_directory(const char *name, directory_frame &frame)
{
    std::free(frame.entries);
    frame.entries = nullptr;

    // A directory whose entries changed meanwhile keeps its new times.
    struct stat after;
    if (run_settings.atime_preserve && file_status(run_settings.dereference, name, &after) == 0 &&
        same_time(after.st_ctim, frame.status.st_ctim))
        restore_times(-1, name, frame.status);
}

// Update mode: whether the archive already holds a copy of the file that
// is not older, under the name it would be stored as now (--transform
// applied), since that is the name the archive knows it by.
static bool up_to_date(const char *name, const struct stat &status)
{
    if (run_settings.operation != op_update)
        return false;
    const char *stripped = strip_member_name(name);
    return is_up_to_date(header_writer_hooks.stored_name ? header_writer_hooks.stored_name(stripped)
                                                         : std::string(stripped),
                         status);
}

// Writes the header of directory `name` and decides whether its entries are
// visited; if so fills `frame` (entries and status) and returns true, the
// caller then visiting them before finish_directory; otherwise the directory
// is finished here and false returned.
static bool begin_directory(const char *name, int origin, dev_t parent_device, struct stat &status,
                            directory_frame &frame)
{
    const exclude_tag_rule *tag = run_settings.exclude_tags.empty() ? nullptr
                                                                    : find_exclude_tag(name);
    if (tag != nullptr && tag->kind == tag_all) {
        if (run_settings.verbose)
            error(0, 0, _("%s: contains the tag file %s; not dumped"), quote_colon(name),
                  quote_name_n(1, tag->file_name));
        return false;
    }
    errno = 0;
    char *entries = list_directory_names(name);
    bool readable = entries != nullptr;
    if (!readable) {
        if (origin == ORIGIN_DIRECTORY && errno == ENOENT) {
            file_removed_warning(name);
            return false;
        }
        // The directory itself is still stored, with what lstat told of
        // it; only its entries are missing, as the message says (which the
        // incremental scan of the directory has given already).
        if (!run_settings.incremental || creating.incremental_entry == nullptr)
            report_soft_failure("open", name);
        entries = static_cast<char *>(calloc_or_die(1, 1));  // an empty name list
    }
    // Of a directory tagged for its contents, only the tag file is kept.
    if (tag != nullptr && tag->kind == tag_contents) {
        std::size_t length = std::strlen(tag->file_name) + 1;
        entries = static_cast<char *>(realloc_or_die(entries, length + 1));
        std::memcpy(entries, tag->file_name, length);
        entries[length] = '\0';
    }
    if (run_settings.sort_order == order_name)
        sort_entry_names(entries);
    else if (run_settings.sort_order == order_inode)
        sort_entries_by_inode(name, entries);

    std::string member = directory_member_name(name);
    bool visit_entries = true;
    // A directory whose name --transform empties still has its entries.
    if (!up_to_date(member.c_str(), status) &&
        stored_name_survives(strip_member_name(member.c_str()))) {
        char type = run_settings.incremental ? TYPE_DUMPDIR : TYPE_DIRECTORY;
        archive_block *header = begin_member_header(member.c_str(), &status,
                                                    {.type = type, .has_data = false});
        const name_entry *listed = creating.incremental_entry;
        const char *manifest = listed ? listed->dir_contents : nullptr;
        if (run_settings.incremental && manifest != nullptr) {
            std::int64_t length = manifest_length(manifest);
            ENCODE_FIELD(encode_off, length, header->header.size);
            header_finish(header);
            write_member_data(member.c_str(), -1, manifest, length);
            buffer_track_member(nullptr, 0);
            // The incremental name list supplies the entries.
            visit_entries = false;
        } else {
            header_finish(header);
        }
    }

    if (!readable || (visit_entries && run_settings.recursion == RECURSION_OFF))
        visit_entries = false;
    // A tagged cache directory is archived empty, and so is one tagged for
    // everything under it.
    if (visit_entries && run_settings.exclude_caches && has_cache_tag(name))
        visit_entries = false;
    if (tag != nullptr && tag->kind == tag_under)
        visit_entries = false;
    if (visit_entries && run_settings.one_file_system && origin == ORIGIN_DIRECTORY &&
        status.st_dev != parent_device) {
        if (run_settings.verbose)
            error(0, 0, _("%s: file is on a different filesystem; not dumped"), quote_colon(name));
        visit_entries = false;
    }

    frame.status = status;
    frame.entries = entries;
    frame.next_entry = entries;
    if (visit_entries)
        return true;
    finish_directory(name, frame);
    return false;
}

// ---------------------------------------------------------------------------
// One file

static bool older_than_threshold(const struct stat &status)
{
    std::int64_t threshold = newer_threshold();
    if (threshold == NEWER_TIME_UNSET)
        return false;
    // The fraction belongs to a date given on the command line only.
    long fraction = threshold == run_settings.newer_time ? run_settings.newer_time_nsec : 0;
    auto before = [&](const struct timespec &t) {
        return t.tv_sec < threshold || (t.tv_sec == threshold && t.tv_nsec < fraction);
    };
    if (!before(status.st_mtim))
        return false;
    return !run_settings.newer_by_ctime_too || before(status.st_ctim);
}

// Archives one file; for a directory, only its header: returns true when
// its entries are to be visited, with `frame` filled for the walk.
static bool add_one_file(const char *name, int origin, dev_t parent_device, directory_frame &frame)
{
    if (run_settings.interactive && !confirm_action("add", name))
        return false;

    struct stat status;
    if (file_status(run_settings.dereference, name, &status) != 0) {
        // A directory entry gone since the directory was read (and not a
        // symbolic link that -h cannot follow).
        struct stat link_status;
        if (origin == ORIGIN_DIRECTORY && errno == ENOENT &&
            deep_stat(AT_FDCWD, name, &link_status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            file_removed_warning(name);
        else
            report_soft_failure("stat", name);
        return false;
    }

    if ((origin == ORIGIN_USER || !run_settings.incremental) && !S_ISDIR(status.st_mode) &&
        older_than_threshold(status)) {
        if (origin == ORIGIN_USER)
            error(0, 0, _("%s: file is unchanged; not dumped"), quote_colon(name));
        return false;
    }

    if (archive_is_this_file(status)) {
        error(0, 0, _("%s: file is the archive; not dumped"), quote_colon(name));
        return false;
    }

    if (S_ISDIR(status.st_mode))
        return begin_directory(name, origin, parent_device, status, frame);

    if (up_to_date(name, status) || !stored_name_survives(strip_member_name(name)))
        return false;

    // (--remove-files removes nothing before the end, so link counts hold.)
    if (status.st_nlink > 1) {
        seen_inode *first = find_seen_inode(status);
        if (first != nullptr && (status.st_nlink > 1 || first->links_left > 0)) {
            if (first->links_left > 0)
                --first->links_left;
            add_hard_link(name, status, first);
            return false;
        }
    }

    bool old_format = run_settings.write_format == fmt_v7;
    if (S_ISREG(status.st_mode)) {
        if (run_settings.sparse && add_sparse_file(name, origin, &status))
            return false;
        add_regular_file(name, origin, status);
    } else if (S_ISLNK(status.st_mode)) {
        add_symbolic_link(name, status);
    } else if (S_ISCHR(status.st_mode) && !old_format) {
        add_special_file(name, status, TYPE_CHAR_DEVICE);
    } else if (S_ISBLK(status.st_mode) && !old_format) {
        add_special_file(name, status, TYPE_BLOCK_DEVICE);
    } else if (S_ISFIFO(status.st_mode) && !old_format) {
        add_special_file(name, status, TYPE_FIFO);
    } else if (S_ISSOCK(status.st_mode)) {
        error(0, 0, _("%s: socket ignored"), quote_colon(name));
    } else {
        report_unknown_type(name);
    }
    return false;
}

// The walk is pre-order: a directory's header, then its entries in order,
// each subdirectory entirely before the next entry.
void add_file_to_archive(const char *name, int origin, dev_t parent_device)
{
    directory_frame frame;
    if (!add_one_file(name, origin, parent_device, frame))
        return;

    std::string path = directory_member_name(name);
    frame.member_length = path.size();
    std::vector<directory_frame> pending;
    pending.push_back(frame);
    ignore_scope_enter(path);
    while (!pending.empty()) {
        directory_frame &top = pending.back();
        path.resize(top.member_length);
        if (*top.next_entry == '\0') {
            // Below the first, a directory's name is its member name
            // without the '/' that was added to it.
            if (pending.size() == 1) {
                finish_directory(name, top);
            } else {
                path.pop_back();
                finish_directory(path.c_str(), top);
            }
            pending.pop_back();
            ignore_scope_leave();
            continue;
        }
        path += top.next_entry;
        top.next_entry += std::strlen(top.next_entry) + 1;
        if (is_excluded(path.c_str()) || ignored_by_scopes(path.c_str()))
            continue;
        if (add_one_file(path.c_str(), ORIGIN_DIRECTORY, top.status.st_dev, frame)) {
            path += '/';
            frame.member_length = path.size();
            pending.push_back(frame);
            ignore_scope_enter(path);
        }
    }
}

// ---------------------------------------------------------------------------
// The operation

// The incremental name list walked in order: each entry not yet visited
// (and not a placeholder) is marked, its -C directory entered, and made the
// current entry whose entry manifest its directory member carries.
static name_entry *next_unvisited_entry(name_entry *from)
{
    for (name_entry *entry = from; entry != nullptr; entry = entry->next) {
        if (entry->found || entry->is_placeholder)
            continue;
        entry->found = true;
        work_dir_enter(entry->dir_index);
        return entry;
    }
    return nullptr;
}

static void create_incremental()
{
    names_expand_dirs();

    name_entry *entry = names_list_head();
    while ((entry = next_unvisited_entry(entry)) != nullptr) {
        creating.incremental_entry = entry;
        if (!is_excluded(entry->text.c_str()))
            add_file_to_archive(entry->text.c_str(), ORIGIN_INCREMENTAL, 0);
    }
    creating.incremental_entry = nullptr;

    // Second pass: the files the scan marked for dumping inside each
    // directory of the list.
    for (entry = names_list_head(); entry != nullptr; entry = entry->next)
        entry->found = false;
    entry = names_list_head();
    while ((entry = next_unvisited_entry(entry)) != nullptr) {
        if (is_excluded(entry->text.c_str()) || entry->dir_contents == nullptr)
            continue;
        std::string prefix = entry->text;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        for (const char *item = entry->dir_contents; *item != '\0'; item += std::strlen(item) + 1) {
            if (item[0] != 'Y')
                continue;
            std::string path = prefix + (item + 1);
            add_file_to_archive(path.c_str(), ORIGIN_INCREMENTAL, 0);
        }
    }
}

void run_create()
{
    buffer_open(open_for_writing);

    if (run_settings.incremental) {
        create_incremental();
    } else {
        while (const char *name = names_read_next(true)) {
            if (!is_excluded(name))
                add_file_to_archive(name, ORIGIN_USER, 0);
        }
    }

    write_end_marker();
    bool sound = buffer_close();

    if (run_settings.listed_incremental != nullptr)
        save_incremental_state();
    remove_archived_files(sound);
}

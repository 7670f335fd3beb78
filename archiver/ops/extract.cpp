#include "archiver/ops/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/overwrite.h"
#include "archiver/format/prompt.h"
#include "archiver/ops/attributes.h"
#include "archiver/ops/beneath.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/incremental.h"
#include "archiver/ops/operations.h"
#include "archiver/ops/options.h"
#include "archiver/ops/listing.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/sparse.h"
#include "archiver/ops/to_command.h"
#include "archiver/ops/transform.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// Extraction's own state: warnings given once per run, and what the
// member being extracted already did.
struct extract_state {
    bool warned_leading_slash = false;
    bool warned_link_slash = false;
    bool warned_contiguous = false;
    // Set while one member is extracted: its intermediate directories were
    // already made once.
    bool made_dirs = false;
};

extract_state extracting;

// Nothing outside the extraction directory may be reached through a name
// from the archive: a ".." component is refused and leading slashes are
// dropped, unless -P.  `warned` is the one-time flag of the slash warning
// and `warning` its text.  Returns null after reporting a refused name
// (exit status 2).
const char *checked_name(const char *name, bool &warned, const char *warning)
{
    if (run_settings.absolute_names)
        return name;
    if (has_dotdot_component(name)) {
        error(0, 0, _("%s: Member name contains `..'"), quote_colon(name));
        raise_exit_status(2);
        return nullptr;
    }
    size_t slashes = strspn(name, "/");
    if (slashes > 0 && !warned) {
        warned = true;
        error(0, 0, warning, (int)slashes, name);
    }
    return name + slashes;
}

const char *safe_name(const char *name)
{
    return checked_name(name, extracting.warned_leading_slash,
                        _("Removing leading `%.*s' from member names"));
}

// --one-top-level: the name inside the top-level directory.  A name that
// already starts with that directory is left as it is, so that extracting
// an archive whose members are all in it does not make it twice.
std::string under_top_level(const char *name)
{
    const char *top = run_settings.one_top_level;
    if (!top)
        return name;
    const char *rest = name;
    while (rest[0] == '.' && rest[1] == '/') {
        rest += 2;
        while (*rest == '/')
            ++rest;
    }
    size_t length = strlen(top);
    if (strncmp(rest, top, length) == 0 && (rest[length] == '/' || rest[length] == '\0'))
        return rest;
    if (rest[0] == '\0' || strcmp(rest, ".") == 0)
        return top;
    return std::string(top) + '/' + rest;
}

// The target of a hard link ties the new name to an existing file, so it
// gets the same treatment as a member name: without it a member could give
// a name inside the extraction directory to any file of the system.
const char *safe_link_target(const char *target)
{
    return checked_name(target, extracting.warned_link_slash,
                        _("Removing leading `%.*s' from hard link targets"));
}

// Passes over `bytes` of member data, keeping the volume bookkeeping so
// that a volume change in the middle still knows the member.
void skip_data(int64_t bytes)
{
    if (bytes <= 0)
        return;
    buffer_track_member(name_as_stored(current_member.name.c_str()), static_cast<uint64_t>(bytes));
    skip_member_data(bytes);
    buffer_track_member(nullptr, 0);
}

// Passes over the sparse extension blocks that follow a consumed header
// that is not extracted as a sparse file (a sparse header whose name ends
// in "/" is a directory), as the listing passes over them.
void skip_extension_blocks(bool map_extended)
{
    while (map_extended) {
        archive_block *block = cursor_block();
        if (!block)
            report_archive_end_fatal();
        map_extended = block->buffer[EXTENSION_MAP_EXTENDED_OFFSET] != 0;
        advance_past(block);
    }
}

// The data of a member that is not extracted (a directory member has none
// as far as the reader is concerned, whatever its size field says).
void skip_member_rest(char typeflag)
{
    if (typeflag != TYPE_DIRECTORY)
        skip_data(current_member.size);
}

void fail_member()
{
    if (run_settings.backup)
        undo_backup(archive_buffer.listing_stream);
}

// Reports a failed call on name, unless the lookup of the name failed and
// said why already (a link on the way that leads outside).
void report_failure(const char *action, const char *name)
{
    if (!beneath_take_refusal())
        failure_error(action, name);
}

// True when what holds place's name is to be replaced by a new file made
// aside and renamed over it, so that the old one stays whole until the new
// one is: a file, a symbolic link or a special file, under a policy that
// replaces them.  A directory in the way is left to retry_after_failure.
bool replaces_aside(const beneath_place &place)
{
    existing_file_policy_kind policy = run_settings.existing_file_policy;
    if (policy != policy_default && policy != policy_overwrite_dir && policy != policy_overwrite &&
        policy != policy_keep_newer)
        return false;
    struct stat status;
    return fstatat(place.dir_fd, place.entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(status.st_mode);
}

// Puts what was made aside under place's name; false after reporting a
// failure, with what was made aside removed.
bool rename_into_place(const beneath_place &place, const std::string &aside, const char *name)
{
    if (renameat(place.dir_fd, aside.c_str(), place.dir_fd, place.entry.c_str()) == 0) {
        beneath_forget(name);
        return true;
    }
    failure_error("rename", name);
    unlinkat(place.dir_fd, aside.c_str(), 0);
    return false;
}

// What make_at_name did.
enum made_kind {
    MADE,              // the entry is in place
    NOT_MADE,          // the creation failed: the caller reports it (errno says why)
    FAILURE_REPORTED,  // a failure reported already
};

// Makes an entry with `make` (taking the directory and the entry, returning
// 0 or -1 with errno) under name: directly when the name is free, aside and
// then renamed over it when something replaceable holds it (after `finish`
// gave the new entry its attributes), retrying after making missing
// directories or removing what is in the way.
template <typename Make, typename Finish>
made_kind make_at_name(const char *name, Make make, Finish finish)
{
    for (;;) {
        beneath_place place;
        if (beneath_parent(name, place) == 0) {
            if (make(place.dir_fd, place.entry.c_str()) == 0) {
                note_for_sync(name, false);
                beneath_place made = beneath_next_to(place, place.entry);
                finish(made);
                return MADE;
            }
            if (errno == EEXIST && replaces_aside(place)) {
                std::string aside = beneath_make_aside(
                    place, [&](const char *entry) { return make(place.dir_fd, entry); });
                if (aside.empty())
                    return NOT_MADE;
                beneath_place made = beneath_next_to(place, aside);
                finish(made);
                if (!rename_into_place(place, aside, name))
                    return FAILURE_REPORTED;
                note_for_sync(name, false);
                return MADE;
            }
        }
        if (!retry_after_failure(name, extracting.made_dirs))
            return beneath_take_refusal() ? FAILURE_REPORTED : NOT_MADE;
    }
}

// Writes the member's data to fd and consumes all of it from the archive.
// A short write is reported and the rest of the data is passed over; the
// archive ending first is reported, and the end met again while passing
// over the rest ends the run.  Returns true when all the data was written.
// With reader_may_stop a reader that stopped reading (EPIPE) only means the
// rest is passed over.
bool write_member_data(int fd, const char *name, bool reader_may_stop = false)
{
    const char *stored = name_as_stored(current_member.name.c_str());
    uint64_t size = current_member.size > 0 ? current_member.size : 0;
    member_data_cursor data = member_data_begin(stored, size, END_REPORTED);
    bool written_whole = true;
    // A big member goes to a regular file by in-kernel copies of whole
    // records where it can; the blocks around them go through the buffer.
    struct stat target;
    bool kernel_copy = size >= KERNEL_COPY_THRESHOLD && fstat(fd, &target) == 0 &&
                       S_ISREG(target.st_mode);
    member_data_piece piece;
    for (;;) {
        if (kernel_copy)
            member_data_copy_out(&data, fd);
        if (!member_data_next(&data, &piece))
            break;
        size_t written = write_fully(fd, piece.bytes, piece.size);
        if (written < piece.size) {
            if (reader_may_stop && errno == EPIPE)
                break;
            if (fd == STDOUT_FILENO)
                end_if_reader_gone(fd);
            // Nothing at all written means the call failed: show why.
            short_write_error(name, written > 0 ? (int64_t)written : -1, piece.size);
            written_whole = false;
            break;
        }
    }
    // What a failure left is passed over; the archive ending (again) there
    // ends the run.
    uint64_t left = (data.remaining + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    member_data_cursor rest = member_data_begin(stored, left, END_FATAL);
    member_data_skip(&rest);
    member_data_end();
    return written_whole && left == 0;
}

// Writes a sparse member's regions (its map already read) at their offsets
// and passes over what a failure left unconsumed.
bool write_sparse_data(int fd, const char *name, bool reader_may_stop = false)
{
    int64_t remaining = current_member.size > 0 ? current_member.size : 0;
    bool complete = write_sparse_member(fd, remaining, name, reader_may_stop);
    skip_data(remaining);
    return complete;
}

// Where the data of a regular member goes.
struct data_target {
    beneath_place place;    // the name's directory and entry
    std::string aside;      // the private entry written instead, or empty
    bool in_place = false;  // an existing file written into (--overwrite)
};

// Opens name for the member's data: a free name directly (O_EXCL), a name
// held by a file, link or special file through a new file made aside that
// replaces it once complete.  With --overwrite an existing regular file is
// truncated and written in place; anything else in the way (a symbolic
// link, a device, a FIFO) is replaced like under the default policy, so
// that the data can never go through it to somewhere else.
int open_for_data(const char *name, data_target &target)
{
    mode_t mode = current_member.mode & 0777 & ~extraction.applied_umask;
    for (;;) {
        beneath_place &place = target.place;
        int fd = -1;
        if (beneath_parent(name, place) == 0) {
            const char *entry = place.entry.c_str();
            int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
            if (run_settings.existing_file_policy == policy_overwrite) {
                // Truncating the archive being read would cut off the rest of
                // the extraction: such a name is replaced like under the
                // default policy, while the open archive is still read whole.
                struct stat status;
                bool exists = fstatat(place.dir_fd, entry, &status, AT_SYMLINK_NOFOLLOW) == 0;
                bool is_archive = exists && archive_is_this_file(status);
                // A free name is still made afresh, so that a file that
                // cannot be written whole can go again.
                target.in_place = exists && S_ISREG(status.st_mode) && !is_archive;
                if (target.in_place)
                    flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
            }
            fd = openat(place.dir_fd, entry, flags, mode);
            if (fd < 0 && errno == EEXIST && replaces_aside(place)) {
                // The directory descriptor must outlive the writing.
                if (beneath_keep(place) != 0)
                    return -1;
                target.aside = beneath_make_aside(place, [&](const char *candidate) {
                    fd = openat(place.dir_fd, candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                mode);
                    return fd < 0 ? -1 : 0;
                });
                return fd;
            }
        }
        if (fd >= 0 || !retry_after_failure(name, extracting.made_dirs))
            return fd;
    }
}

// The data of a regular member could not be written whole: the new file
// goes, so that no incomplete file is left under the name (an old file
// replaced aside is still there, untouched).  An existing file written in
// place with --overwrite stays, as the user asked for that very file.
// Either way a message says what became of it.
void discard_data(const data_target &target, const char *name)
{
    if (target.in_place) {
        error(0, 0, _("%s: File left partly written (--overwrite)"), quote_colon(name));
        return;
    }
    const std::string &entry = target.aside.empty() ? target.place.entry : target.aside;
    if (unlinkat(target.place.dir_fd, entry.c_str(), 0) == 0)
        error(0, 0, _("%s: Partly written file removed"), quote_colon(name));
    else
        unlink_error(name);
}

// --to-command: the data goes to a run of the command of its own.
void pipe_to_command(const char *name, char typeflag)
{
    int fd = to_command_start();
    if (fd < 0) {
        skip_data(current_member.size);
        return;
    }
    if (typeflag == TYPE_SPARSE)
        write_sparse_data(fd, name, true);
    else
        write_member_data(fd, name, true);
    to_command_finish(fd);
}

void extract_regular(const char *name, char typeflag)
{
    if (run_settings.to_command) {
        pipe_to_command(name, typeflag);
        return;
    }
    int fd = STDOUT_FILENO;
    data_target target;
    if (!run_settings.to_stdout) {
        if (!prepare_target(name)) {
            skip_data(current_member.size);
            fail_member();
            return;
        }
        if (typeflag == TYPE_CONTIGUOUS && !extracting.warned_contiguous) {
            extracting.warned_contiguous = true;
            error(0, 0, _("Extracting contiguous files as regular files"));
        }
        fd = open_for_data(name, target);
        if (fd < 0) {
            report_failure("open", name);
            skip_data(current_member.size);
            fail_member();
            return;
        }
    }
    bool complete = typeflag == TYPE_SPARSE ? write_sparse_data(fd, name)
                                            : write_member_data(fd, name);
    if (run_settings.to_stdout)
        return;
    bool overwrite = run_settings.existing_file_policy == policy_overwrite;
    // What a cut archive held of a member that replaces nothing is kept, as
    // the most that can be recovered; a file that could not be written, or
    // an incomplete one made aside, never takes the name.
    bool cut = !complete && archive_buffer.at_end;
    if (!complete && (!cut || !target.aside.empty())) {
        close(fd);
        discard_data(target, name);
        fail_member();
        return;
    }
    // The attributes go on through the descriptor before it is closed.
    restore_attributes(name, current_member_attributes(), nullptr, 0,
                       overwrite ? perm_existing : perm_from_archive, typeflag, fd);
    bool flushed = !run_settings.sync_extracted || fsync(fd) == 0;
    if (!flushed)
        failure_error("fsync", name);
    // The file system may have lost data that it took: the file goes.
    if (close(fd) != 0) {
        if (flushed)
            failure_error("close", name);
        flushed = false;
    }
    if (!flushed) {
        discard_data(target, name);
        fail_member();
        return;
    }
    if (!target.aside.empty() && !rename_into_place(target.place, target.aside, name)) {
        fail_member();
        return;
    }
    note_for_sync(name, false);
}

bool same_file(const char *a, const char *b)
{
    struct stat status_a, status_b;
    // A name that leads outside is reported when it is used.
    return beneath_stat(a, &status_a, true) == 0 && beneath_stat(b, &status_b, true) == 0 &&
           status_a.st_dev == status_b.st_dev && status_a.st_ino == status_b.st_ino;
}

void extract_hard_link(const char *name)
{
    const char *checked = safe_link_target(current_member.link_target.c_str());
    if (!checked) {
        fail_member();
        return;
    }
    std::string placed = under_top_level(checked);
    const char *target = placed.c_str();
    // A link to a name that is already that file (the same file archived
    // twice, or under two spellings of one name) is there already; clearing
    // the way for it would remove the only copy.
    if (same_file(target, name))
        return;
    if (!prepare_target(name))
        return;
    // The target is reached beneath the extraction directory too, and its
    // last component is not followed: the new name gets the very entry.
    beneath_place existing;
    made_kind made = FAILURE_REPORTED;
    if (beneath_parent(target, existing, false, name) == 0 && beneath_keep(existing) == 0)
        made = make_at_name(
            name,
            [&](int dir_fd, const char *entry) {
                return linkat(existing.dir_fd, existing.entry.c_str(), dir_fd, entry, 0);
            },
            [](const beneath_place &) {});
    else if (!beneath_take_refusal())
        made = NOT_MADE;
    if (made == MADE) {
        join_pending_link(target, name);
        return;
    }
    if (made == NOT_MADE) {
        int saved = errno;
        if (run_settings.incremental && saved == EEXIST)
            return;
        if (same_file(target, name))
            return;
        errno = saved;
        hard_link_error(target, name);
    }
    fail_member();
}

// Creates the placeholder that holds the name of a link made only at the end.
void defer_link_creation(const char *name, const char *target)
{
    int fd = -1;
    made_kind made = make_at_name(
        name,
        [&](int dir_fd, const char *entry) {
            fd = openat(dir_fd, entry, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
            return fd < 0 ? -1 : 0;
        },
        [](const beneath_place &) {});
    if (made != MADE) {
        if (made == NOT_MADE)
            failure_error("open", name);
        if (fd >= 0)
            close(fd);
        fail_member();
        return;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        failure_error("stat", name);
        close(fd);
        fail_member();
        return;
    }
    if (close(fd) != 0) {
        failure_error("close", name);
        fail_member();
        return;
    }
    defer_symlink(name, target, status);
}

void extract_symlink(const char *name)
{
    const char *target = current_member.link_target.c_str();
    if (!prepare_target(name))
        return;
    // A link that could lead outside (absolute, or climbing with "..") is
    // made only at the end: until then an empty file with no permissions
    // holds its name, so later members cannot be written through it.
    // Links that only lead downwards are harmless and made at once.
    if (!run_settings.absolute_names && (target[0] == '/' || has_dotdot_component(target))) {
        defer_link_creation(name, target);
        return;
    }
    made_kind made = make_at_name(
        name, [&](int dir_fd, const char *entry) { return symlinkat(target, dir_fd, entry); },
        [&](const beneath_place &place) {
            restore_attributes(name, current_member_attributes(), nullptr, 0, perm_existing,
                               TYPE_SYMLINK, -1, &place);
        });
    if (made == MADE)
        return;
    if (made == NOT_MADE)
        symlink_error(target, name);
    fail_member();
}

void extract_special(const char *name, char typeflag)
{
    if (!prepare_target(name))
        return;
    mode_t mode = current_member.mode & 07777;
    const char *action = typeflag == TYPE_FIFO ? "mkfifo" : "mknod";
    mode_t type = typeflag == TYPE_FIFO          ? S_IFIFO
                  : typeflag == TYPE_CHAR_DEVICE ? S_IFCHR
                                                 : S_IFBLK;
    dev_t device = typeflag == TYPE_FIFO ? 0 : current_member.device;
    made_kind made = make_at_name(
        name,
        [&](int dir_fd, const char *entry) { return mknodat(dir_fd, entry, mode | type, device); },
        [&](const beneath_place &place) {
            restore_attributes(name, current_member_attributes(), nullptr, 0, perm_from_archive,
                               typeflag, -1, &place);
        });
    if (made == MADE)
        return;
    if (made == NOT_MADE)
        failure_error(action, name);
    fail_member();
}

// A directory that extraction fills must let its owner write and search
// it, even when the umask takes those bits away: gives the new directory
// `needed` when its mode `made` lacks some of them, and returns the mode it
// has then.
mode_t keep_owner_access(const char *name, mode_t made, mode_t needed,
                         const beneath_place *place = nullptr)
{
    if ((made & needed) == needed)
        return made;
    int result = place ? chmod_no_follow(place->dir_fd, place->entry.c_str(), made | needed)
                       : beneath_chmod(name, made | needed);
    if (result != 0) {
        chmod_error(name, made | needed);
        return made;
    }
    return made | needed;
}

// mkdir(2) of name beneath the extraction directory.  A file, link or
// special file in the way is swapped with a directory made aside, in one
// step, and then removed: the name never goes missing.
int make_directory(const char *name, mode_t mode)
{
    beneath_place place;
    if (beneath_parent(name, place) != 0)
        return -1;
    if (mkdirat(place.dir_fd, place.entry.c_str(), mode) != 0) {
        if (errno != EEXIST || !replaces_aside(place))
            return -1;
        std::string aside = beneath_make_aside(
            place, [&](const char *entry) { return mkdirat(place.dir_fd, entry, mode); });
        if (aside.empty())
            return -1;
        if (renameat2(place.dir_fd, aside.c_str(), place.dir_fd, place.entry.c_str(),
                      RENAME_EXCHANGE) != 0) {
            // A file system that cannot swap: the old entry is removed first.
            unlinkat(place.dir_fd, aside.c_str(), AT_REMOVEDIR);
            errno = EEXIST;
            return -1;
        }
        unlinkat(place.dir_fd, aside.c_str(), 0);
        beneath_forget(name);
    }
    note_for_sync(name, true);
    return 0;
}

// What mkdir met in its way.
enum existing_dir_kind {
    NO_DIRECTORY,        // nothing usable: clear the way or fail
    ADOPTED,             // one this extraction made for earlier members
    EXISTING_DIRECTORY,  // a directory that is kept
};

// After mkdir failed with EEXIST.  lstat, not stat: a symbolic link to a
// directory is never taken for the directory, so neither the archive's
// attributes nor later members can be steered through it.
existing_dir_kind look_at_existing(const char *name, bool overwriting, mode_t &mode)
{
    struct stat status;
    if (beneath_stat(name, &status) != 0 || !S_ISDIR(status.st_mode))
        return NO_DIRECTORY;
    // A directory made earlier in this run only because members inside it
    // came first takes the archived attributes now that its own member
    // has arrived.
    if (extracting.made_dirs || is_intermediate_dir(status)) {
        adopt_existing_dir(name, status);
        return ADOPTED;
    }
    if (!overwriting)
        return NO_DIRECTORY;
    mode = status.st_mode & ~extraction.applied_umask;
    return EXISTING_DIRECTORY;
}

// --keep-directory-symlink: a symbolic link at a directory member's name
// that leads to a directory inside the extraction directory stays, and the
// members inside go through it.  Any other link is not kept: the member
// replaces it as without the option, and one that leads to a directory
// outside is named in a warning.  The link is judged as the names of the
// members inside will be resolved: from the extraction directory, with
// every link on the way kept beneath it.
bool kept_directory_link(const char *name)
{
    if (!run_settings.keep_directory_symlink)
        return false;
    struct stat status;
    if (beneath_stat(name, &status, true) != 0 || !S_ISLNK(status.st_mode))
        return false;
    // The parent of an entry inside the link's directory is that directory.
    std::string inside_name = std::string(name) + "/x";
    beneath_place place;
    int result = beneath_parent(inside_name.c_str(), place, true);
    if (result == 0 && place.dir_fd == AT_FDCWD)  // -P or --follow-outside-links
        result = deep_stat(AT_FDCWD, name, &status, 0);
    else if (result == 0)
        result = fstat(place.dir_fd, &status);
    if (result == 0 && S_ISDIR(status.st_mode))
        return true;
    if (result != 0 && errno == EXDEV)
        error(0, 0, _("%s: Symbolic link leads outside the extraction directory; not kept"),
              quote_colon(name));
    return false;
}

void extract_directory(const char *name_in, char typeflag)
{
    std::string stripped = name_in;
    while (stripped.size() > 1 && stripped.back() == '/')
        stripped.pop_back();
    if (stripped.empty())
        stripped.assign(1, '.');  // the member "/" stands for the extraction directory
    const char *name = stripped.c_str();

    if (typeflag == TYPE_DUMPDIR) {
        // Brings the directory back to the entries it had at dump time;
        // with -O the disk is not touched, so the list is only read past.
        if (run_settings.incremental && !run_settings.to_stdout)
            prune_directory(name);
        else
            skip_data(current_member.size);
    } else if (typeflag != TYPE_DIRECTORY) {
        skip_data(current_member.size);  // a regular type whose name ends in '/'
    }
    if (!prepare_target(name))
        return;

    mode_t archived = current_member.mode;
    mode_t mode = (archived | (extraction.running_as_root ? 0 : 0300)) & 0777;
    existing_file_policy_kind policy = run_settings.existing_file_policy;
    bool overwriting = policy == policy_overwrite_dir || policy == policy_overwrite;
    bool created = false;
    if (kept_directory_link(name))
        return;  // kept as it is, and extracted through
    for (;;) {
        if (make_directory(name, mode) == 0) {
            created = true;
            break;
        }
        if (errno == EEXIST) {
            existing_dir_kind kind = look_at_existing(name, overwriting, mode);
            if (kind == ADOPTED)
                return;
            if (kind == EXISTING_DIRECTORY)
                break;
            errno = EEXIST;
        }
        if (retry_after_failure(name, extracting.made_dirs))
            continue;
        if (errno == EEXIST)
            break;  // an existing directory, kept
        report_failure("mkdir", name);
        fail_member();
        return;
    }
    if (!created && !overwriting)
        return;  // kept as it is, attributes and all
    mode_t invert_bits = (mode ^ archived) & 0777;
    if (created) {
        // The bits that the final pass flips are those between what mkdir
        // made and what the directory is to have.
        mode_t made = keep_owner_access(name, mode & ~extraction.applied_umask,
                                        extraction.running_as_root ? 0 : 0300);
        invert_bits = (made ^ (archived & ~extraction.applied_umask)) & 0777;
    }
    remember_dir(name, current_member_attributes(), invert_bits,
                 created ? perm_from_archive : perm_existing);
}

// Reads the whole data of the current member; false when the archive ended
// first (reported).
bool read_member_text(std::string &data)
{
    uint64_t remaining = current_member.size > 0 ? current_member.size : 0;
    if (remaining > MEMBER_TEXT_LIMIT) {
        error(0, 0, _("%s: Name changes of %ju bytes are over the limit of %ju; not applied"),
              quote_colon(current_member.name.c_str()), static_cast<uintmax_t>(remaining),
              static_cast<uintmax_t>(MEMBER_TEXT_LIMIT));
        raise_exit_status(2);
        skip_data(current_member.size);
        return false;
    }
    member_data_cursor text = member_data_begin(nullptr, remaining, END_TO_CALLER);
    member_data_piece piece;
    while (member_data_next(&text, &piece))
        data.append(piece.bytes, piece.size);
    if (text.archive_ended) {
        error(0, 0, _("Unexpected EOF in mangled names"));
        raise_exit_status(2);
        return false;
    }
    // The text ends at its first NUL, as a C string would.
    data.resize(strlen(data.c_str()));
    return true;
}

void unescape(std::string &text)
{
    unescape_in_place(text.data());
    text.resize(strlen(text.c_str()));
}

void rename_command(const char *old_name, const char *new_name)
{
    beneath_place from, to;
    int result = -1;
    if (beneath_parent(old_name, from) == 0 && beneath_keep(from) == 0 &&
        beneath_parent(new_name, to) == 0)
        result = renameat(from.dir_fd, from.entry.c_str(), to.dir_fd, to.entry.c_str());
    if (result != 0) {
        if (!beneath_take_refusal()) {
            error(0, errno, _("%s: Cannot rename to %s"), quote_colon(old_name),
                  quote_locale_n(1, new_name));
            raise_exit_status(2);
        }
        return;
    }
    beneath_forget(old_name);
    beneath_forget(new_name);
    if (run_settings.verbose) {
        error(0, 0, _("Renamed %s to %s"), old_name, new_name);
    }
}

void symlink_command(const char *target, const char *name)
{
    beneath_place place;
    bool placed = beneath_parent(name, place) == 0;
    int result = placed ? symlinkat(target, place.dir_fd, place.entry.c_str()) : -1;
    int saved = errno;
    if (result != 0 && placed && unlinkat(place.dir_fd, place.entry.c_str(), 0) == 0) {
        beneath_forget(name);
        result = symlinkat(target, place.dir_fd, place.entry.c_str());
        saved = errno;
    }
    if (result != 0 && beneath_take_refusal())
        return;
    if (result != 0) {
        error(0, saved, _("%s: Cannot symlink to %s"), quote_colon(target),
              quote_locale_n(1, name));
        raise_exit_status(2);
    } else if (run_settings.verbose) {
        error(0, 0, _("Symlinked %s to %s"), target, name);
    }
}

// One line of a mangled-names member.
void apply_name_change(const std::string &line)
{
    static const char rename_word[] = "Rename ";
    static const char symlink_word[] = "Symlink ";
    bool is_rename = line.compare(0, sizeof rename_word - 1, rename_word) == 0;
    bool is_symlink = line.compare(0, sizeof symlink_word - 1, symlink_word) == 0;
    size_t word = is_rename ? sizeof rename_word - 1 : is_symlink ? sizeof symlink_word - 1 : 0;
    // The separator may begin at the blank that ends the command word.
    size_t separator = word ? line.find(" to ", word - 1) : std::string::npos;
    if (separator == std::string::npos) {
        error(0, 0, _("Unknown demangling command %s"), quote_name(line.c_str()));
        raise_exit_status(2);
        return;
    }
    std::string first = separator >= word ? line.substr(word, separator - word) : "";
    std::string second = line.substr(separator + 4);
    unescape(second);
    if (is_symlink)
        unescape(first);
    else if (!second.empty() && second.back() == '/')
        second.pop_back();
    // Both names lead into the file system: the same checks as member names.
    const char *checked_a = safe_name(first.c_str());
    const char *checked_b = checked_a ? safe_name(second.c_str()) : nullptr;
    if (!checked_a || !checked_b)
        return;
    std::string placed_a = under_top_level(checked_a);
    std::string placed_b = under_top_level(checked_b);
    const char *a = placed_a.c_str();
    const char *b = placed_b.c_str();
    if (is_rename)
        rename_command(a, b);
    else
        symlink_command(a, b);
}

// The member types that put something under the member's name, and so may
// need the old file there backed up first.
bool creates_at_name(char typeflag)
{
    switch (typeflag) {
    case TYPE_VOLUME_LABEL:
    case TYPE_CONTINUED:
    case TYPE_LONG_LINK:
    case TYPE_LONG_NAME:
    case TYPE_OLD_NAMES: return false;
    default: return true;
    }
}

bool is_regular_type(char typeflag)
{
    return typeflag == TYPE_OLD_REGULAR || typeflag == TYPE_REGULAR ||
           typeflag == TYPE_CONTIGUOUS || typeflag == TYPE_SPARSE;
}

// --skip-old-files and --keep-newer-files: whether what is already at
// name stays and the member is passed over.  Directories are never passed
// over: the members inside them are decided one by one.
bool existing_entry_stays(const char *name, char typeflag)
{
    existing_file_policy_kind policy = run_settings.existing_file_policy;
    if (policy != policy_skip_old && policy != policy_keep_newer)
        return false;
    size_t length = strlen(name);
    bool directory = typeflag == TYPE_DIRECTORY || typeflag == TYPE_DUMPDIR ||
                     (length > 0 && name[length - 1] == '/');
    if (directory || !creates_at_name(typeflag))
        return false;
    struct stat status;
    if (beneath_stat(name, &status, true) != 0)
        return false;
    if (policy == policy_skip_old)
        return true;
    member_report_fields(&current_member, FIELD_MTIME);
    if (status.st_mtim.tv_sec < current_member.mtime ||
        (status.st_mtim.tv_sec == current_member.mtime &&
         status.st_mtim.tv_nsec < current_member.mtime_nsec))
        return false;
    error(0, 0, _("%s: Kept: the file there is not older than the member"), quote_colon(name));
    return true;
}

void dispatch_member(const char *name, char typeflag)
{
    size_t length = strlen(name);
    bool trailing_slash = length > 0 && name[length - 1] == '/';
    if (is_regular_type(typeflag) && trailing_slash) {
        extract_directory(name, typeflag);
        return;
    }
    switch (typeflag) {
    case TYPE_OLD_REGULAR:
    case TYPE_REGULAR:
    case TYPE_CONTIGUOUS:
    case TYPE_SPARSE: extract_regular(name, typeflag); break;
    case TYPE_HARD_LINK:
        extract_hard_link(name);
        skip_data(current_member.size);
        break;
    case TYPE_SYMLINK:
        extract_symlink(name);
        skip_data(current_member.size);
        break;
    case TYPE_CHAR_DEVICE:
    case TYPE_BLOCK_DEVICE:
    case TYPE_FIFO:
        extract_special(name, typeflag);
        skip_data(current_member.size);
        break;
    case TYPE_DIRECTORY:
    case TYPE_DUMPDIR: extract_directory(name, typeflag); break;
    case TYPE_VOLUME_LABEL:
        if (run_settings.verbose) {
            clear_progress_line();
            fprintf(archive_buffer.listing_stream, _("Reading %s\n"), quote_locale(name));
            fflush(archive_buffer.listing_stream);
        }
        skip_data(current_member.size);
        break;
    case TYPE_CONTINUED:
        error(0, 0, _("%s: Cannot extract -- file is continued from another volume"),
              quote_colon(name));
        raise_exit_status(2);
        skip_data(current_member.size);
        fail_member();
        break;
    case TYPE_LONG_LINK:
    case TYPE_LONG_NAME:
        error(0, 0, _("Visible long name error"));
        raise_exit_status(2);
        skip_data(current_member.size);
        fail_member();
        break;
    case TYPE_OLD_NAMES:
        // Standard output receives file data only: nothing is renamed then.
        if (run_settings.to_stdout)
            skip_data(current_member.size);
        else
            apply_name_changes();
        break;
    default:
        error(0, 0, _("%s: Unknown file type '%s', extracted as normal file"), quote_colon(name),
              quote_name_n(1, std::string(1, typeflag).c_str()));
        extract_regular(name, TYPE_REGULAR);
        break;
    }
}

// True when name, once its leading "./" components are skipped, is empty
// or ".".
bool names_working_directory(const char *name)
{
    while (name[0] == '.' && name[1] == '/') {
        name += 2;
        while (*name == '/')
            ++name;
    }
    return name[0] == '\0' || strcmp(name, ".") == 0;
}

}  // namespace

bool prepare_target(const char *name)
{
    if (run_settings.to_stdout)
        return false;
    if (run_settings.existing_file_policy != policy_unlink_first)
        return true;
    // A member that names the extraction directory itself ("./", ".") is
    // never cleared away: with --recursive-unlink that would empty the
    // whole directory the user extracts into.
    if (names_working_directory(name))
        return true;
    if (remove_path(name, run_settings.recursive_unlink) || errno == 0 || errno == ENOENT)
        return true;
    report_failure("unlink", name);
    return false;
}

bool retry_after_failure(const char *name, bool &dirs_made)
{
    if (dirs_made)
        return false;
    switch (errno) {
    case ENOENT:
        if (make_parent_dirs(name)) {
            dirs_made = true;
            return true;
        }
        errno = ENOENT;
        return false;
    case EEXIST: {
        existing_file_policy_kind policy = run_settings.existing_file_policy;
        if (policy != policy_default && policy != policy_overwrite_dir &&
            policy != policy_overwrite && policy != policy_keep_newer)
            return false;
        bool removed = remove_path(name, false);
        errno = EEXIST;
        return removed;
    }
    default: return false;
    }
}

namespace {

// The directory that place's entry names, opened to go one level down
// from it: beneath the directory it is in, or by an ordinary lookup when
// names are not confined.  -1 with errno set on failure.
int step_into(const beneath_place &place)
{
    if (run_settings.absolute_names || run_settings.follow_outside_links)
        return openat(place.dir_fd, place.entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return beneath_step(place.dir_fd, place.entry.c_str());
}

}  // namespace

bool make_parent_dirs(const char *name_in)
{
    std::string name = name_in;
    // Without root the owner must be able to write and search the new
    // directory while it is filled, whatever the umask says.
    mode_t extra = extraction.running_as_root ? 0 : (extraction.initial_umask & 0300);
    mode_t mode = ((~extraction.initial_umask) & 0777) ^ extra;
    // The name is walked a component at a time from the directory reached
    // so far: looking each prefix up from the top would cost time
    // quadratic in the depth.  Where a step from there is refused (a link
    // that climbs above it), the next prefix is looked up whole, beneath the
    // extraction directory.
    beneath_place place;  // where the current prefix's last component is
    bool placed = false;
    held_dir stepped;
    bool created = false;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] != '/' || name[i - 1] == '/')
            continue;
        size_t start = name.rfind('/', i - 1);
        start = start == std::string::npos ? 0 : start + 1;
        if (placed) {
            place.entry.assign(name, start, i - start);
        } else {
            if (beneath_parent(name.substr(0, i).c_str(), place) != 0 || beneath_keep(place) != 0)
                break;
            placed = true;
        }
        const std::string &component = place.entry;
        if (component != "." && component != "..") {
            if (mkdirat(place.dir_fd, component.c_str(), mode) == 0) {
                std::string prefix = name.substr(0, i);
                note_for_sync(prefix.c_str(), true);
                mode_t made_mode = mode & ~extraction.applied_umask;
                if ((made_mode & extra) != extra || run_settings.verbose > 1) {
                    keep_owner_access(prefix.c_str(), made_mode, extra, &place);
                    print_creating_directory(prefix.c_str(), prefix.size(), mode ^ extra);
                }
                remember_dir(std::string_view(name).substr(0, i), current_member_attributes(),
                             extra, perm_intermediate);
                created = true;
            } else if (errno != EEXIST) {
                break;
            }
        }
        int next = step_into(place);
        if (next >= 0) {
            stepped.replace(next);
            place.dir_fd = next;
        } else if (errno == EXDEV || errno == ELOOP || errno == EAGAIN || errno == ENOSYS) {
            placed = false;
        } else {
            break;  // nothing further down can be made
        }
    }
    return created;
}

void apply_name_changes()
{
    std::string data;
    if (!read_member_text(data))
        return;
    size_t position = 0;
    while (position < data.size()) {
        size_t end = data.find('\n', position);
        if (end == std::string::npos)
            end = data.size();  // a last line without its newline still counts
        std::string line = data.substr(position, end - position);
        position = end + 1;
        if (!line.empty())
            apply_name_change(line);
    }
}

void extract_member()
{
    extracting.made_dirs = false;
    beneath_take_refusal();  // a refusal is reported for the member it concerns
    char typeflag = current_member.type;
    bool map_extended = extension_blocks_follow(&current_member.block);
    advance_past(current_member.header);
    member_report_fields(&current_member, FIELDS_ALL);
    const char *member_name = current_member.name.c_str();

    if (run_settings.interactive && !confirm_action("extract", member_name)) {
        skip_extension_blocks(map_extended);
        skip_member_rest(typeflag);
        return;
    }
    if (run_settings.verbose)
        print_listing_line(current_member.magic);
    // The map of a sparse member is read from the reader's copy of the
    // header, before anything else moves the cursor.
    size_t name_length = strlen(member_name);
    bool sparse_file = typeflag == TYPE_SPARSE &&
                       (name_length == 0 || member_name[name_length - 1] != '/');
    if (sparse_file) {
        region_map_status map = read_region_map(&current_member.block, current_member.size,
                                                member_name, &current_member.sparse_values);
        if (map == MAP_ARCHIVE_ENDED)
            return;
        if (map == MAP_REJECTED) {
            skip_member_rest(typeflag);
            return;
        }
    } else {
        skip_extension_blocks(map_extended);
    }

    const char *checked = safe_name(member_name);
    if (!checked) {
        skip_member_rest(typeflag);
        return;
    }
    std::string placed = under_top_level(checked);
    const char *name = placed.c_str();
    // A directory member counts as inside itself, with or without the
    // trailing slash of its name: a pending entry made for it while its
    // entries came first must wait for it.
    size_t length = strlen(name);
    if ((typeflag == TYPE_DIRECTORY || typeflag == TYPE_DUMPDIR) && length > 0 &&
        name[length - 1] != '/')
        apply_pending_dirs((std::string(name) + '/').c_str(), false);
    else
        apply_pending_dirs(name, false);

    if (!run_settings.to_stdout && existing_entry_stays(name, typeflag)) {
        skip_member_rest(typeflag);
        return;
    }
    if (run_settings.backup && !run_settings.to_stdout && creates_at_name(typeflag) &&
        !backup_before_overwrite(name, false, archive_buffer.listing_stream)) {
        error(0, errno, _("%s: Was unable to backup this file"), quote_colon(name));
        raise_exit_status(2);
        skip_member_rest(typeflag);
        return;
    }
    dispatch_member(name, typeflag);
}

#include "archiver/ops/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "archiver/format/buffer.h"
#include "archiver/format/header.h"
#include "archiver/ops/attributes.h"
#include "archiver/ops/failures.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/operations.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/settings.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/sysio.h"

// The -w prompt of the command line.
bool confirm_action(const char *action, const char *name);

namespace {

bool warned_leading_slash = false;
bool warned_contiguous = false;

// Set while one member is extracted: its intermediate directories were
// already made once.
bool made_dirs = false;

// Read from the header before its record can be exchanged.
bool current_member_map_extended = false;

// The member's name as the file system sees it: members may not climb out
// of the extraction directory with "..", and leading slashes are dropped,
// unless -P.  Returns null after reporting a refused name.
const char *safe_name(const char *name)
{
    if (run_settings.absolute_names)
        return name;
    if (has_dotdot_component(name)) {
        error(0, 0, _("%s: Member name contains `..'"), quote_colon(name));
        pending_exit_status = 2;
        return nullptr;
    }
    size_t slashes = strspn(name, "/");
    if (slashes > 0 && !warned_leading_slash) {
        warned_leading_slash = true;
        error(0, 0, _("Removing leading `%.*s' from member names"), (int)slashes, name);
    }
    return name + slashes;
}

void set_multivol_name(const char *name)
{
    free(archive_buffer.multivol_member_name);
    archive_buffer.multivol_member_name = name ? strdup_or_die(name) : nullptr;
}

// Passes over what is left of a member whose header was consumed.
void skip_rest(int64_t remaining)
{
    skip_member_data(remaining);
    if (run_settings.multi_volume)
        set_multivol_name(nullptr);
}

// Passes over the sparse extension blocks that follow a consumed header.
// REQUIRES: map_extended was read from the header before anything else
// was taken from the buffer.
void skip_extension_blocks(bool map_extended)
{
    while (map_extended) {
        archive_block *block = cursor_block();
        if (!block) {
            error(0, 0, _("Unexpected EOF in archive"));
            exit_unrecoverable();
        }
        map_extended = block->extension.map_extended != 0;
        advance_past(block);
    }
}

// Everything of the current member after its (consumed) header.
void skip_after_header(char typeflag, bool map_extended)
{
    skip_extension_blocks(map_extended);
    if (typeflag != TYPE_DIRECTORY)
        skip_rest(current_member.size);
}

// Writes the member's data to fd; returns false after an unrecoverable
// short write (the rest is skipped by the caller either way).
void write_member_data(int fd, const char *name)
{
    uint64_t remaining = current_member.size;
    if (run_settings.multi_volume) {
        set_multivol_name(current_member.name.c_str());
        archive_buffer.multivol_member_total = remaining;
    }
    while (remaining > 0) {
        if (run_settings.multi_volume)
            archive_buffer.multivol_member_remaining = remaining;
        archive_block *block = cursor_block();
        if (!block) {
            error(0, 0, _("Unexpected EOF in archive"));
            pending_exit_status = 2;
            remaining = 0;
            break;
        }
        size_t wanted = std::min<uint64_t>(room_after(block), remaining);
        ssize_t written = write_fully(fd, block_bytes(block), wanted);
        if (written > 0)
            remaining -= written;
        advance_past(block_after(block, (wanted - 1) / 512));
        if (written < (ssize_t)wanted) {
            short_write_error(name, written, wanted);
            break;
        }
    }
    // Data that was not consumed starts at the block after the last one used.
    uint64_t used = current_member.size - remaining;
    uint64_t unused_blocks = (current_member.size + 511) / 512 - (used + 511) / 512;
    skip_rest(unused_blocks * 512);
}

void fail_member()
{
    if (run_settings.backup)
        undo_backup();
}

void extract_regular(const char *name, char typeflag)
{
    if (typeflag == 'S') {
        // Sparse members need their region map to be written correctly;
        // writing the stored chunks back to back would give a wrong file.
        error(0, 0, _("%s: Cannot extract sparse members in this version"), quote_colon(name));
        pending_exit_status = 2;
        skip_after_header(typeflag, current_member_map_extended);
        fail_member();
        return;
    }
    int fd;
    if (run_settings.to_stdout) {
        fd = STDOUT_FILENO;
    } else {
        if (!prepare_target(name)) {
            skip_rest(current_member.size);
            fail_member();
            return;
        }
        if (typeflag == '7' && !warned_contiguous) {
            warned_contiguous = true;
            error(0, 0, _("Extracting contiguous files as regular files"));
        }
        bool overwrite = run_settings.existing_file_policy == policy_overwrite;
        int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
        mode_t mode = current_member.mode & 0777 & ~extraction.applied_umask;
        for (;;) {
            fd = open(name, flags, mode);
            if (fd >= 0 || !retry_after_failure(name, made_dirs))
                break;
        }
        if (fd < 0) {
            failure_error("open", name);
            skip_rest(current_member.size);
            fail_member();
            return;
        }
    }
    write_member_data(fd, name);
    if (run_settings.to_stdout)
        return;
    if (close(fd) != 0) {
        failure_error("close", name);
        if (run_settings.backup)
            undo_backup();
    }
    bool overwrite = run_settings.existing_file_policy == policy_overwrite;
    restore_attributes(name, current_member_attributes(), nullptr, 0,
                       overwrite ? perm_existing : perm_from_archive, typeflag);
}

void extract_hard_link(const char *name)
{
    const char *target = safe_name(current_member.link_target.c_str());
    if (!target) {
        fail_member();
        return;
    }
    if (!prepare_target(name))
        return;
    for (;;) {
        if (link(target, name) == 0) {
            join_pending_link(target, name);
            return;
        }
        if (!retry_after_failure(name, made_dirs))
            break;
    }
    int saved = errno;
    if (run_settings.incremental && saved == EEXIST)
        return;
    struct stat target_status, name_status;
    if (stat(target, &target_status) == 0 && stat(name, &name_status) == 0 &&
        target_status.st_dev == name_status.st_dev && target_status.st_ino == name_status.st_ino)
        return;
    errno = saved;
    hard_link_error(target, name);
    fail_member();
}

void extract_symlink(const char *name)
{
    const char *target = current_member.link_target.c_str();
    if (!prepare_target(name))
        return;
    if (run_settings.absolute_names || (target[0] != '/' && !has_dotdot_component(target))) {
        for (;;) {
            if (symlink(target, name) == 0) {
                restore_attributes(name, current_member_attributes(), nullptr, 0,
                                   perm_existing, '2');
                return;
            }
            if (!retry_after_failure(name, made_dirs))
                break;
        }
        symlink_error(target, name);
        fail_member();
        return;
    }
    // A link that could lead outside is made only at the end: until then an
    // empty file with no permissions holds its name, so later members cannot
    // be written through it.
    int fd;
    for (;;) {
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0);
        if (fd >= 0 || !retry_after_failure(name, made_dirs))
            break;
    }
    if (fd < 0) {
        failure_error("open", name);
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

void extract_special(const char *name, char typeflag)
{
    if (!prepare_target(name))
        return;
    mode_t mode = current_member.mode & 07777;
    const char *action = typeflag == '6' ? "mkfifo" : "mknod";
    for (;;) {
        int result;
        if (typeflag == '6') {
            result = mkfifo(name, mode);
        } else {
            mode_t type = typeflag == '3' ? S_IFCHR : S_IFBLK;
            dev_t device = makedev((current_member.device >> 8) & 0xff,
                                   current_member.device & 0xff);
            result = mknod(name, mode | type, device);
        }
        if (result == 0)
            break;
        int saved = errno;
        prepare_target(name);
        errno = saved;
        if (!retry_after_failure(name, made_dirs)) {
            failure_error(action, name);
            fail_member();
            return;
        }
    }
    restore_attributes(name, current_member_attributes(), nullptr, 0, perm_from_archive,
                       typeflag);
}

void extract_directory(const char *name_in, char typeflag)
{
    std::string stripped = name_in;
    while (stripped.size() > 1 && stripped.back() == '/')
        stripped.pop_back();
    const char *name = stripped.c_str();

    // The entry manifest of an incremental directory member is not needed
    // to create the directory.
    if (typeflag == 'D')
        skip_rest(current_member.size);
    if (!prepare_target(name))
        return;

    mode_t archived = current_member.mode;
    mode_t mode = (archived | (running_as_root ? 0 : 0300)) & 0777;
    existing_file_policy_kind policy = run_settings.existing_file_policy;
    bool overwriting = policy == policy_overwrite_dir || policy == policy_overwrite;
    bool created = false;
    bool existing = false;
    for (;;) {
        if (mkdir(name, mode) == 0) {
            created = true;
            break;
        }
        if (errno == EEXIST && (made_dirs || overwriting)) {
            // lstat, not stat: a symbolic link to a directory is not taken
            // for the directory itself, so the archive's attributes (and
            // later members) can never be steered through it.
            struct stat status;
            if (lstat(name, &status) == 0 && S_ISDIR(status.st_mode)) {
                if (made_dirs) {
                    adopt_existing_dir(name, status);
                    return;
                }
                mode = status.st_mode & ~extraction.applied_umask;
                existing = true;
                break;
            }
            errno = EEXIST;
        }
        if (retry_after_failure(name, made_dirs))
            continue;
        if (errno == EEXIST) {
            existing = true;
            break;
        }
        failure_error("mkdir", name);
        fail_member();
        return;
    }
    if (existing && !overwriting)
        return;
    (void)created;
    remember_dir(name, current_member_attributes(), (mode ^ archived) & 0777,
                 created ? perm_from_archive : perm_existing);
}

}  // namespace

bool prepare_target(const char *name)
{
    if (run_settings.to_stdout)
        return false;
    if (run_settings.existing_file_policy != policy_unlink_first)
        return true;
    if (remove_path(name, run_settings.recursive_unlink) || errno == 0 || errno == ENOENT)
        return true;
    failure_error("unlink", name);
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
            policy != policy_overwrite)
            return false;
        bool removed = remove_path(name, false);
        errno = EEXIST;
        return removed;
    }
    default:
        return false;
    }
}

bool make_parent_dirs(const char *name_in)
{
    std::string name = name_in;
    mode_t extra = running_as_root ? 0 : (extraction.initial_umask & 0300);
    mode_t mode = ((~extraction.initial_umask) & 0777) ^ extra;
    bool created = false;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] != '/' || name[i - 1] == '/')
            continue;
        // Not after a "." or ".." component.
        size_t start = name.rfind('/', i - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string component = name.substr(start, i - start);
        if (component == "." || component == "..")
            continue;
        std::string prefix = name.substr(0, i);
        if (mkdir(prefix.c_str(), mode) == 0) {
            remember_dir(prefix.c_str(), current_member_attributes(), extra, perm_intermediate);
            print_creating_directory(prefix.c_str(), prefix.size(), mode & ~extra);
            created = true;
        } else if (errno != EEXIST) {
            break;
        }
    }
    return created;
}

void apply_name_changes()
{
    uint64_t size = current_member.size;
    std::string data;
    uint64_t remaining = size;
    while (remaining > 0) {
        archive_block *block = cursor_block();
        if (!block) {
            error(0, 0, _("Unexpected EOF in mangled names"));
            pending_exit_status = 2;
            return;
        }
        size_t n = std::min<uint64_t>(room_after(block), remaining);
        data.append(block_bytes(block), n);
        remaining -= n;
        advance_past(block_after(block, (n - 1) / 512));
    }
    size_t position = 0;
    while (position < data.size()) {
        size_t end = data.find('\n', position);
        if (end == std::string::npos)
            end = data.size();
        std::string line = data.substr(position, end - position);
        position = end + 1;
        if (line.empty())
            continue;
        bool is_rename = line.compare(0, 7, "Rename ") == 0;
        bool is_symlink = line.compare(0, 8, "Symlink ") == 0;
        size_t word = is_rename ? 7 : is_symlink ? 8 : 0;
        size_t separator = word ? line.find(" to ", word - 1) : std::string::npos;
        if (separator == std::string::npos) {
            error(0, 0, _("Unknown demangling command %s"), line.c_str());
            pending_exit_status = 2;
            continue;
        }
        std::string first = line.substr(word, separator - word);
        std::string second = line.substr(separator + 4);
        unescape_in_place(second.data());
        second.resize(strlen(second.c_str()));
        if (is_symlink) {
            unescape_in_place(first.data());
            first.resize(strlen(first.c_str()));
        } else if (!second.empty() && second.back() == '/') {
            second.pop_back();
        }
        const char *a = safe_name(first.c_str());
        const char *b = a ? safe_name(second.c_str()) : nullptr;
        if (!a || !b)
            continue;
        if (is_rename) {
            if (rename(a, b) != 0) {
                error(0, errno, _("%s: Cannot rename to %s"), quote_colon(a), quote_locale_n(1, b));
                pending_exit_status = 2;
            } else if (run_settings.verbose) {
                error(0, 0, _("Renamed %s to %s"), a, b);
            }
        } else {
            int result = symlink(a, b);
            if (result != 0 && unlink(b) == 0)
                result = symlink(a, b);
            if (result != 0) {
                error(0, errno, _("%s: Cannot symlink to %s"), quote_colon(a), quote_locale_n(1, b));
                pending_exit_status = 2;
            } else if (run_settings.verbose) {
                error(0, 0, _("Symlinked %s to %s"), a, b);
            }
        }
    }
}

void extract_member()
{
    made_dirs = false;
    archive_block *header = current_member.header;
    char typeflag = header->header.typeflag;
    current_member_map_extended = header->header.legacy.map_extended != 0;
    advance_past(header);
    decode_member_header(header, &current_member, nullptr, true);
    const char *member_name = current_member.name.c_str();

    if (run_settings.interactive && !confirm_action("extract", member_name)) {
        skip_after_header(typeflag, current_member_map_extended);
        return;
    }
    if (run_settings.verbose)
        print_listing_line(current_member.magic);

    const char *name = safe_name(member_name);
    if (!name) {
        skip_after_header(typeflag, current_member_map_extended);
        return;
    }
    apply_pending_dirs(name, false);

    if (run_settings.backup && !run_settings.to_stdout && !backup_before_overwrite(name, false)) {
        error(0, errno, _("%s: Was unable to backup this file"), quote_colon(name));
        pending_exit_status = 2;
        skip_after_header(typeflag, current_member_map_extended);
        return;
    }

    size_t length = strlen(name);
    bool trailing_slash = length > 0 && name[length - 1] == '/';
    switch (typeflag) {
    case '\0': case '0': case '7': case 'S':
        if (trailing_slash)
            extract_directory(name, '5');
        else
            extract_regular(name, typeflag);
        break;
    case '1':
        extract_hard_link(name);
        break;
    case '2':
        extract_symlink(name);
        break;
    case '3': case '4': case '6':
        extract_special(name, typeflag);
        break;
    case '5': case 'D':
        extract_directory(name, typeflag);
        break;
    case 'V':
        if (run_settings.verbose)
            fprintf(archive_buffer.listing_stream, _("Reading %s\n"), quote_locale(name));
        skip_after_header(typeflag, current_member_map_extended);
        break;
    case 'M':
        error(0, 0, _("%s: Cannot extract -- file is continued from another volume"),
              quote_colon(name));
        pending_exit_status = 2;
        skip_after_header(typeflag, current_member_map_extended);
        fail_member();
        break;
    case 'K': case 'L':
        error(0, 0, _("Visible long name error"));
        pending_exit_status = 2;
        skip_after_header(typeflag, current_member_map_extended);
        fail_member();
        break;
    case 'N':
        apply_name_changes();
        break;
    default:
        error(0, 0, _("%s: Unknown file type '%c', extracted as normal file"),
              quote_colon(name), typeflag);
        extract_regular(name, '0');
        break;
    }
}

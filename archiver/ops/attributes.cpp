#include "archiver/ops/attributes.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/listing.h"
#include "archiver/ops/reader.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

extraction_state extraction;

namespace {

struct pending_dir {
    // The name is the first `length` bytes of `text`: the directories made
    // on the way to one member share that member's name, so a name many
    // levels deep does not keep a copy of itself per level.
    std::shared_ptr<const std::string> text;
    size_t length = 0;
    std::string name() const { return text->substr(0, length); }
    std::string_view name_view() const { return std::string_view(*text).substr(0, length); }
    member_attributes attributes;
    dev_t device = 0;  // recorded only once the entry waits for links
    ino_t inode = 0;
    mode_t invert_bits = 0;
    perm_source source = perm_existing;
    bool wait_for_links = false;
    bool applied_before = false;  // applied once; device and inode are known
};

struct pending_link {
    dev_t device;
    ino_t inode;
    struct timespec mtime;
    member_attributes archived;  // owner and times of the member
    std::string target;
    std::vector<std::string> names;  // newest first
};

// What extraction still owes the file system.
struct delayed_state {
    // Both lists are newest first; the vectors keep the newest at the back.
    std::vector<pending_dir> pending_dirs;
    std::vector<pending_link> pending_links;

    // Directories whose attributes were applied when the archive left them,
    // by name. In an archive whose members do not come depth first (an
    // incremental dump lists every directory before the files) a member may
    // still land inside one: it is then pending again, so that its times are
    // put back once the archive has left it for good, at the latest at the
    // end.
    std::unordered_map<std::string, pending_dir> applied_dirs;
};

delayed_state delayed;

void note_applied(const pending_dir &dir)
{
    struct stat status;
    if (dir.source == perm_intermediate ||
        deep_stat(AT_FDCWD, dir.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode))
        return;
    pending_dir again = dir;
    // Mode and owner are on already: putting them on again changes nothing
    // (no bits are flipped twice); only the times need it.
    again.invert_bits = 0;
    again.wait_for_links = false;
    again.applied_before = true;
    again.device = status.st_dev;
    again.inode = status.st_ino;
    delayed.applied_dirs[dir.name()] = std::move(again);
}

// Without root, a directory whose archived mode was put on may no longer
// let its owner add entries: it gets write and search for the owner back
// until the archive leaves it again, when the bits are taken away again.
void keep_open_for_filling(pending_dir &dir)
{
    struct stat status;
    if (extraction.running_as_root ||
        deep_stat(AT_FDCWD, dir.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_dev != dir.device || status.st_ino != dir.inode ||
        (status.st_mode & 0300) == 0300)
        return;
    if (deep_chmod(dir.name().c_str(), (status.st_mode | 0300) & 07777) == 0)
        dir.invert_bits = ~status.st_mode & 0300;
}

// Makes pending again each applied directory that holds name, outermost
// first. The directory that name itself stands for is not one of them:
// its own member brings its attributes.
void reopen_applied_dirs(const char *name)
{
    if (delayed.applied_dirs.empty())
        return;
    std::string path = name;
    size_t end = path.find_last_not_of('/');
    for (size_t slash = path.find('/'); slash != std::string::npos && slash < end;
         slash = path.find('/', slash + 1)) {
        auto found = delayed.applied_dirs.find(path.substr(0, slash));
        if (found == delayed.applied_dirs.end())
            continue;
        pending_dir dir = std::move(found->second);
        delayed.applied_dirs.erase(found);
        keep_open_for_filling(dir);
        delayed.pending_dirs.push_back(std::move(dir));
    }
}

bool same_timespec(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool is_placeholder(const struct stat &status, const pending_link &link)
{
    return status.st_dev == link.device && status.st_ino == link.inode &&
           same_timespec(status.st_mtim, link.mtime);
}

// True when the directory holds name: name continues dir with a '/', or
// dir itself ends in '/'.
bool directory_contains(std::string_view dir, const char *name)
{
    size_t length = dir.size();
    if (strnlen(name, length + 1) <= length || strncmp(name, dir.data(), length) != 0)
        return false;
    return name[length] == '/' || (length > 0 && dir[length - 1] == '/');
}

// True when name lies directly inside dir.
bool directly_inside(std::string_view dir, const char *name)
{
    size_t length = dir.size();
    if (strncmp(name, dir.data(), length) != 0 || name[length] != '/')
        return false;
    return strchr(name + length + 1, '/') == nullptr;
}

// Each attribute call goes through fd when the file is open (-1 when it is
// not): the kernel then need not look the name up again, and the call
// reaches the very file that was written even if the name changed since.
// A symbolic link gets its own times, never its target's.
void set_times(int fd, const char *name, const member_attributes &attributes, bool symlink)
{
    struct timespec times[2];
    if (attributes.has_atime) {
        times[0] = {attributes.atime, attributes.atime_nsec};
    } else {
        times[0] = {run_settings.start_time.tv_sec, 0};
    }
    times[1] = {attributes.mtime, attributes.mtime_nsec};
    int result = fd >= 0 ? futimens(fd, times)
                         : deep_utimens(AT_FDCWD, name, times, symlink ? AT_SYMLINK_NOFOLLOW : 0);
    if (result != 0) {
        failure_error("utime", name);
        return;
    }
    if (attributes.has_atime)
        warn_if_future(name, attributes.atime);
    warn_if_future(name, attributes.mtime);
}

}  // namespace

member_attributes current_member_attributes()
{
    member_attributes attributes;
    attributes.mode = current_member.mode;
    attributes.uid = current_member.uid;
    attributes.gid = current_member.gid;
    attributes.atime = current_member.atime;
    attributes.atime_nsec = current_member.atime_nsec;
    attributes.has_atime = current_member.has_atime;
    attributes.mtime = current_member.mtime;
    attributes.mtime_nsec = current_member.mtime_nsec;
    return attributes;
}

void extraction_setup()
{
    extraction.running_as_root = geteuid() == 0;
    extraction.same_owner = run_settings.same_owner + (extraction.running_as_root ? 1 : 0);
    extraction.same_permissions =
        run_settings.same_permissions + (extraction.running_as_root ? 1 : 0);
    extraction.initial_umask = umask(0);
    if (extraction.same_permissions > 0) {
        extraction.applied_umask = 0;
    } else {
        umask(extraction.initial_umask);
        extraction.applied_umask = extraction.initial_umask;
    }
}

void extraction_finish()
{
    apply_pending_dirs("", false);
    create_pending_links();
    apply_pending_dirs("", true);
}

void restore_attributes(const char *name, const member_attributes &attributes,
                        const struct stat *status, mode_t invert_bits,
                        perm_source source, char typeflag, int fd)
{
    bool is_symlink = typeflag == '2';
    if (!run_settings.touch && source != perm_intermediate)
        set_times(fd, name, attributes, is_symlink);
    if (!is_symlink)
        restore_mode(name, attributes, status, invert_bits, source, typeflag, fd);
    if (extraction.same_owner > 0 && source != perm_intermediate) {
        int result = fd >= 0 ? fchown(fd, attributes.uid, attributes.gid)
                             : deep_chown(name, attributes.uid, attributes.gid,
                                          is_symlink ? AT_SYMLINK_NOFOLLOW : 0);
        if (result != 0)
            chown_error(name, attributes.uid, attributes.gid);
        else if (!is_symlink && (attributes.mode & 07000))
            // chown(2) may have cleared the set-id bits: put them back.  The
            // bits to flip were flipped already; flipping them again would
            // undo them, so only the archived mode is put on again.
            restore_mode(name, attributes, nullptr, 0, source, typeflag, fd);
    }
}

void restore_mode(const char *name, const member_attributes &attributes,
                  const struct stat *status, mode_t invert_bits,
                  perm_source source, char typeflag, int fd)
{
    mode_t mode;
    if (extraction.same_permissions > 0 && source != perm_intermediate) {
        if (source == perm_from_archive && (attributes.mode & ~mode_t(0777)) == 0 &&
            typeflag != '5' && typeflag != 'D')
            return;  // created with exactly these bits
        mode = attributes.mode;
    } else {
        if (invert_bits == 0)
            return;
        struct stat current;
        if (!status) {
            int result = fd >= 0 ? fstat(fd, &current) : deep_stat(AT_FDCWD, name, &current, 0);
            if (result != 0) {
                failure_error("stat", name);
                return;
            }
            status = &current;
        }
        mode = status->st_mode ^ invert_bits;
    }
    int result = fd >= 0 ? fchmod(fd, mode & 07777) : deep_chmod(name, mode & 07777);
    if (result != 0)
        chmod_error(name, mode);
}

void warn_if_future(const char *name, time_t time)
{
    if (time <= run_settings.start_time.tv_sec || !warning_wanted(WARNING_TIMESTAMP))
        return;
    time_t now = ::time(nullptr);
    if (time <= now)
        return;
    error(0, 0, _("%s: time stamp %s is %lu s in the future"), name,
          format_listing_time(time).c_str(), (unsigned long)(time - now));
}

void remember_dir(const char *name, const member_attributes &attributes,
                  mode_t invert_bits, perm_source source)
{
    remember_dir_prefix(std::make_shared<const std::string>(name), strlen(name), attributes,
                        invert_bits, source);
}

void remember_dir_prefix(const std::shared_ptr<const std::string> &text, size_t length,
                         const member_attributes &attributes, mode_t invert_bits,
                         perm_source source)
{
    pending_dir entry;
    entry.text = text;
    entry.length = length;
    entry.attributes = attributes;
    entry.invert_bits = invert_bits;
    entry.source = source;
    delayed.pending_dirs.push_back(std::move(entry));
}

void adopt_existing_dir(const char *name, const struct stat &status)
{
    for (auto it = delayed.pending_dirs.rbegin(); it != delayed.pending_dirs.rend(); ++it) {
        struct stat dir_status;
        if (deep_stat(AT_FDCWD, it->name().c_str(), &dir_status, 0) != 0) {
            failure_error("stat", it->name().c_str());
            break;
        }
        if (dir_status.st_dev == status.st_dev && dir_status.st_ino == status.st_ino) {
            it->attributes = current_member_attributes();
            it->invert_bits = (current_member.mode ^ dir_status.st_mode) & 0777;
            it->source = perm_from_archive;
            return;
        }
    }
    error(0, 0, _("%s: Unexpected inconsistency when making directory"), quote_colon(name));
    raise_exit_status(2);
}

bool is_intermediate_dir(const struct stat &status)
{
    for (auto it = delayed.pending_dirs.rbegin(); it != delayed.pending_dirs.rend(); ++it) {
        struct stat dir_status;
        if (it->source == perm_intermediate && deep_stat(AT_FDCWD, it->name().c_str(), &dir_status, 0) == 0 &&
            dir_status.st_dev == status.st_dev && dir_status.st_ino == status.st_ino)
            return true;
    }
    return false;
}

static void apply_dirs_left(const char *name, bool links_done)
{
    // Once an entry that waited for the links has been met, every entry is
    // checked: the links may have changed what the names lead to.
    bool verifying = false;
    while (!delayed.pending_dirs.empty()) {
        pending_dir &head = delayed.pending_dirs.back();
        if (head.wait_for_links && !links_done)
            return;
        if (directory_contains(head.name_view(), name))
            return;
        verifying = verifying || head.wait_for_links;
        bool skip = false;
        struct stat status;
        const struct stat *known = nullptr;
        if (head.applied_before) {
            // A later member may have put something else under the name.
            skip = deep_stat(AT_FDCWD, head.name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                   !S_ISDIR(status.st_mode) || status.st_dev != head.device ||
                   status.st_ino != head.inode;
            known = &status;
        } else if (verifying) {
            if (deep_stat(AT_FDCWD, head.name().c_str(), &status, 0) != 0) {
                failure_error("stat", head.name().c_str());
                skip = true;
            } else if (status.st_dev != head.device || status.st_ino != head.inode) {
                error(0, 0, _("%s: Directory renamed before its status could be extracted"),
                      quote_colon(head.name().c_str()));
                raise_exit_status(2);
                skip = true;
            } else {
                known = &status;
            }
        }
        // A directory made on the way with no bits to take back gets
        // nothing: its name is not even spelled out, which for the levels
        // of a deep name would cost their total length.
        bool nothing_to_put = head.source == perm_intermediate && head.invert_bits == 0;
        if (!skip && !nothing_to_put) {
            restore_attributes(head.name().c_str(), head.attributes, known, head.invert_bits,
                               head.source, '5');
            note_applied(head);
        }
        delayed.pending_dirs.pop_back();
    }
}

void apply_pending_dirs(const char *name, bool links_done)
{
    apply_dirs_left(name, links_done);
    if (*name != '\0')
        reopen_applied_dirs(name);
}

void defer_symlink(const char *name, const char *target, const struct stat &placeholder_status)
{
    pending_link link;
    link.device = placeholder_status.st_dev;
    link.inode = placeholder_status.st_ino;
    link.mtime = placeholder_status.st_mtim;
    link.archived = current_member_attributes();
    link.target = target;
    link.names.push_back(name);
    delayed.pending_links.push_back(std::move(link));

    if (delayed.pending_dirs.empty() || delayed.pending_dirs.back().wait_for_links ||
        !directly_inside(delayed.pending_dirs.back().name_view(), name))
        return;
    for (auto it = delayed.pending_dirs.rbegin(); it != delayed.pending_dirs.rend(); ++it) {
        if (it != delayed.pending_dirs.rbegin() && it->wait_for_links)
            break;
        struct stat status;
        if (deep_stat(AT_FDCWD, it->name().c_str(), &status, 0) != 0) {
            failure_error("stat", it->name().c_str());
            continue;
        }
        it->wait_for_links = true;
        it->device = status.st_dev;
        it->inode = status.st_ino;
    }
}

bool join_pending_link(const char *existing_name, const char *new_name)
{
    if (delayed.pending_links.empty())
        return false;
    struct stat status;
    if (deep_stat(AT_FDCWD, existing_name, &status, 0) != 0)
        return false;
    for (auto it = delayed.pending_links.rbegin(); it != delayed.pending_links.rend(); ++it) {
        if (is_placeholder(status, *it)) {
            it->names.insert(it->names.begin(), new_name);
            return true;
        }
    }
    return false;
}

void create_pending_links()
{
    while (!delayed.pending_links.empty()) {
        pending_link link = std::move(delayed.pending_links.back());
        delayed.pending_links.pop_back();
        const char *first_link = nullptr;
        for (const std::string &entry : link.names) {
            const char *name = entry.c_str();
            struct stat status;
            if (deep_stat(AT_FDCWD, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !is_placeholder(status, link))
                continue;  // something else holds the name now
            if (deep_unlink(name, 0) != 0) {
                failure_error("unlink", name);
                continue;
            }
            if (first_link && deep_link(AT_FDCWD, first_link, name) == 0)
                continue;
            if (deep_symlink(link.target.c_str(), name) != 0) {
                symlink_error(link.target.c_str(), name);
                continue;
            }
            restore_attributes(name, link.archived, nullptr, 0, perm_existing, '2');
            first_link = name;
        }
    }
}

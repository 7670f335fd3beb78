#include "archiver/ops/attributes.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/ops/beneath.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/listing.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/xattrs.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

extraction_state extraction;

namespace {

// The name of a pending directory: the name of the pending directory it
// lies in, shared, and what follows that name. A chain of nested
// directories then costs memory in its depth, not in the square of it.
struct dir_name {
    std::shared_ptr<const dir_name> parent;  // null: `rest` is the whole name
    std::string rest;                        // after the parent's name
    size_t length = 0;                       // of the whole name
};
using dir_name_ref = std::shared_ptr<const dir_name>;

dir_name_ref make_dir_name(dir_name_ref parent, std::string_view name)
{
    auto made = std::make_shared<dir_name>();
    size_t start = parent ? parent->length : 0;
    made->rest.assign(name.substr(start));
    made->length = name.size();
    made->parent = std::move(parent);
    return made;
}

// The whole name, spelled out for one call.
std::string spelled(const dir_name &name)
{
    std::string text(name.length, '\0');
    for (const dir_name *part = &name; part; part = part->parent.get())
        text.replace(part->length - part->rest.size(), part->rest.size(), part->rest);
    return text;
}

// True when `text` begins with the whole name.
bool begins_with(std::string_view text, const dir_name &name)
{
    if (text.size() < name.length)
        return false;
    for (const dir_name *part = &name; part; part = part->parent.get())
        if (text.compare(part->length - part->rest.size(), part->rest.size(), part->rest) != 0)
            return false;
    return true;
}

struct pending_dir {
    dir_name_ref name_parts;
    std::string name() const
    {
        return spelled(*name_parts);
    }
    member_attributes attributes;
    dev_t device = 0;  // recorded only once the entry waits for links
    ino_t inode = 0;
    mode_t invert_bits = 0;
    perm_source source = perm_existing;
    bool wait_for_links = false;
    bool applied_before = false;  // applied once; device and inode are known
    bool times_owed = false;      // left again, its times put back at the end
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

    // Directories whose attributes were applied when the archive left them.
    // In an archive whose members do not come depth first (an incremental
    // dump lists every directory before the files) a member may still land
    // inside one: it is then pending again, so that its times are put back
    // once the archive has left it for good, at the latest at the end. Kept
    // by a hash of the name, so that a chain of them holds no name of its
    // own; the prefixes of a member's name are hashed as it is walked.
    std::unordered_multimap<uint64_t, pending_dir> applied_dirs;

    // With --sync, the directories to flush at the end, by -C directory and
    // name (files are flushed as they are written).
    std::set<std::pair<int, std::string>> dirs_to_flush;

    // Set once extraction ends: nothing is put off any more.
    bool finishing = false;
};

delayed_state delayed;

// Flushes the recorded directories, each from the -C directory it was
// made in.
void flush_directories()
{
    if (delayed.dirs_to_flush.empty())
        return;
    // Taken out first: a fatal failure on the way comes back here through
    // the exit hook, and must find nothing left to do.
    std::set<std::pair<int, std::string>> dirs;
    dirs.swap(delayed.dirs_to_flush);
    int back_to = work_dir_current_index();
    for (const auto &[index, name] : dirs) {
        work_dir_enter(index);
        int fd = beneath_open(name.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || fsync(fd) != 0) {
            if (!beneath_take_refusal())
                failure_error("fsync", name.c_str());
        }
        if (fd >= 0)
            close(fd);
    }
    work_dir_enter(back_to);
}

constexpr uint64_t HASH_START = 14695981039346656037ull;

uint64_t hash_more(uint64_t hash, std::string_view bytes)
{
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// The applied directory of this name (and its hash), or the end.
std::unordered_multimap<uint64_t, pending_dir>::iterator find_applied(uint64_t hash,
                                                                      std::string_view name)
{
    auto [first, last] = delayed.applied_dirs.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const dir_name &known = *it->second.name_parts;
        if (known.length == name.size() && begins_with(name, known))
            return it;
    }
    return delayed.applied_dirs.end();
}

void note_applied(const pending_dir &dir)
{
    struct stat status;
    if (dir.source == perm_intermediate)
        return;
    std::string name = dir.name();
    if (beneath_stat(name.c_str(), &status, true) != 0 || !S_ISDIR(status.st_mode))
        return;
    pending_dir again = dir;
    // Mode and owner are on already: putting them on again changes nothing
    // (no bits are flipped twice); only the times need it.
    again.invert_bits = 0;
    again.wait_for_links = false;
    again.applied_before = true;
    again.device = status.st_dev;
    again.inode = status.st_ino;
    uint64_t hash = hash_more(HASH_START, name);
    if (auto found = find_applied(hash, name); found != delayed.applied_dirs.end())
        found->second = std::move(again);
    else
        delayed.applied_dirs.emplace(hash, std::move(again));
}

// Without root, a directory whose archived mode was put on may no longer
// let its owner add entries: it gets write and search for the owner back
// until the archive leaves it again, when the bits are taken away again.
void keep_open_for_filling(pending_dir &dir)
{
    struct stat status;
    if (extraction.running_as_root || beneath_stat(dir.name().c_str(), &status, true) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_dev != dir.device || status.st_ino != dir.inode ||
        (status.st_mode & 0300) == 0300)
        return;
    if (beneath_chmod(dir.name().c_str(), (status.st_mode | 0300) & 07777) == 0)
        dir.invert_bits = ~status.st_mode & 0300;
}

// Makes pending again each applied directory that holds name, outermost
// first. The directory that name itself stands for is not one of them:
// its own member brings its attributes.
void reopen_applied_dirs(const char *name)
{
    if (delayed.applied_dirs.empty())
        return;
    std::string_view path = name;
    size_t end = path.find_last_not_of('/');
    uint64_t hash = HASH_START;
    size_t hashed = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos && slash < end;
         slash = path.find('/', slash + 1)) {
        hash = hash_more(hash, path.substr(hashed, slash - hashed));
        hashed = slash;
        auto found = find_applied(hash, path.substr(0, slash));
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

// The last byte of the name (which is not empty).
char last_byte(const dir_name &dir)
{
    return dir.rest.empty() ? last_byte(*dir.parent) : dir.rest.back();
}

// True when the directory holds name: name continues dir with a '/', or
// dir itself ends in '/'.
bool directory_contains(const dir_name &dir, std::string_view name)
{
    size_t length = dir.length;
    if (name.size() <= length || !begins_with(name, dir))
        return false;
    return name[length] == '/' || (length > 0 && last_byte(dir) == '/');
}

// True when name lies directly inside dir.
bool directly_inside(const dir_name &dir, std::string_view name)
{
    size_t length = dir.length;
    if (name.size() <= length || name[length] != '/' || !begins_with(name, dir))
        return false;
    return name.find('/', length + 1) == std::string_view::npos;
}

// The name of a new pending directory: it shares the name of the newest
// pending directory when it lies inside that one, as each level of a
// chain lies inside the one before.
dir_name_ref pending_name(std::string_view name)
{
    dir_name_ref parent;
    if (!delayed.pending_dirs.empty()) {
        const dir_name_ref &newest = delayed.pending_dirs.back().name_parts;
        if (newest->length < name.size() && name[newest->length] == '/' &&
            begins_with(name, *newest))
            parent = newest;
    }
    return make_dir_name(std::move(parent), name);
}

// Attribute calls by name go to `place` when the caller has the file's
// directory at hand, else to the name looked up beneath the extraction
// directory; the last component is never followed.
int place_utimens(const char *name, const beneath_place *place, const struct timespec times[2])
{
    return place ? utimensat(place->dir_fd, place->entry.c_str(), times, AT_SYMLINK_NOFOLLOW)
                 : beneath_utimens(name, times);
}

int place_chown(const char *name, const beneath_place *place, uid_t uid, gid_t gid)
{
    return place ? fchownat(place->dir_fd, place->entry.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW)
                 : beneath_chown(name, uid, gid);
}

int place_chmod(const char *name, const beneath_place *place, mode_t mode)
{
    return place ? chmod_no_follow(place->dir_fd, place->entry.c_str(), mode)
                 : beneath_chmod(name, mode);
}

int place_stat(const char *name, const beneath_place *place, struct stat *status)
{
    return place ? fstatat(place->dir_fd, place->entry.c_str(), status, AT_SYMLINK_NOFOLLOW)
                 : beneath_stat(name, status);
}

// The name the ACL and extended-attribute calls take for place's entry: a
// path through the descriptor of its directory, so that they reach the
// entry found beneath the extraction directory (and one made aside).
std::string attribute_path(const char *name, const beneath_place *place)
{
    static const bool have_proc = access("/proc/self/fd", X_OK) == 0;
    if (!place || place->dir_fd == AT_FDCWD || !have_proc)
        return place && place->dir_fd == AT_FDCWD ? place->entry : std::string(name);
    return "/proc/self/fd/" + std::to_string(place->dir_fd) + "/" + place->entry;
}

// Each attribute call goes through fd when the file is open (-1 when it is
// not): the kernel then need not look the name up again, and the call
// reaches the very file that was written even if the name changed since.
// A symbolic link gets its own times, never its target's.
void set_times(int fd, const char *name, const beneath_place *place,
               const member_attributes &attributes)
{
    struct timespec times[2];
    if (attributes.has_atime) {
        times[0] = {attributes.atime, attributes.atime_nsec};
    } else {
        times[0] = {run_settings.start_time.tv_sec, 0};
    }
    times[1] = {attributes.mtime, attributes.mtime_nsec};
    int result = fd >= 0 ? futimens(fd, times) : place_utimens(name, place, times);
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
    const member_info &m = current_member;
    if ((!m.xattrs.empty() || m.has_access_acl || m.has_default_acl) && attributes_in_force().any())
        attributes.records = std::make_shared<const attribute_records>(member_attribute_records(m));
    return attributes;
}

void extraction_setup()
{
    extraction.running_as_root = geteuid() == 0;
    extraction.same_owner = run_settings.same_owner + (extraction.running_as_root ? 1 : 0);
    extraction.same_permissions = run_settings.same_permissions +
                                  (extraction.running_as_root ? 1 : 0);
    extraction.initial_umask = umask(0);
    if (extraction.same_permissions > 0) {
        extraction.applied_umask = 0;
    } else {
        umask(extraction.initial_umask);
        extraction.applied_umask = extraction.initial_umask;
    }
}

// The directories whose times are owed become pending again, the deepest
// newest, so that each gets its times before the one holding it.
void take_back_owed_dirs()
{
    std::vector<pending_dir> owed;
    for (auto it = delayed.applied_dirs.begin(); it != delayed.applied_dirs.end();) {
        if (it->second.times_owed) {
            owed.push_back(std::move(it->second));
            it = delayed.applied_dirs.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(owed.begin(), owed.end(), [](const pending_dir &a, const pending_dir &b) {
        return a.name_parts->length < b.name_parts->length;
    });
    for (pending_dir &dir : owed) {
        dir.times_owed = false;
        delayed.pending_dirs.push_back(std::move(dir));
    }
}

void extraction_finish()
{
    delayed.finishing = true;
    apply_pending_dirs("", false);
    create_pending_links();
    // After the links: making them changed the times of their directories.
    take_back_owed_dirs();
    apply_pending_dirs("", true);
    flush_directories();
    beneath_release();
}

void restore_attributes(const char *name, const member_attributes &attributes,
                        const struct stat *status, mode_t invert_bits, perm_source source,
                        char typeflag, int fd, const beneath_place *place)
{
    // Looked up once for all the calls: each lookup of a name that leads
    // outside would report it again.
    beneath_place found;
    if (fd < 0 && !place) {
        if (beneath_parent(name, found) != 0) {
            if (!beneath_take_refusal())
                failure_error("stat", name);
            return;
        }
        place = &found;
    }
    bool is_symlink = typeflag == '2';
    bool intermediate = source == perm_intermediate;
    // The owner first: chown(2) clears the set-id bits and a file
    // capability, which the mode and the attributes then put back.
    if (extraction.same_owner > 0 && !intermediate) {
        int result = fd >= 0 ? fchown(fd, attributes.uid, attributes.gid)
                             : place_chown(name, place, attributes.uid, attributes.gid);
        if (result != 0)
            chown_error(name, attributes.uid, attributes.gid);
    }
    if (!is_symlink) {
        // The set-id bits that chown(2) may have cleared must come back
        // even on a file created with the archived bits.
        mode_t setid = attributes.mode & 06000;
        restore_mode(name, attributes, status, invert_bits, source, typeflag, fd,
                     setid != 0 && extraction.same_owner > 0 && !intermediate, place);
    }
    // ACLs after the mode, whose chmod(2) would change their mask.
    if (attributes.records && !intermediate) {
        std::string path = fd >= 0 ? std::string(name) : attribute_path(name, place);
        restore_file_acls(fd, path.c_str(), name, *attributes.records, typeflag);
        restore_file_xattrs(fd, path.c_str(), name, *attributes.records, typeflag);
    }
    if (!run_settings.touch && !intermediate)
        set_times(fd, name, place, attributes);
}

void restore_mode(const char *name, const member_attributes &attributes, const struct stat *status,
                  mode_t invert_bits, perm_source source, char typeflag, int fd, bool after_chown,
                  const beneath_place *place)
{
    mode_t mode;
    if (extraction.same_permissions > 0 && source != perm_intermediate) {
        if (source == perm_from_archive && (attributes.mode & ~mode_t(0777)) == 0 &&
            typeflag != '5' && typeflag != 'D' && !after_chown)
            return;  // created with exactly these bits
        mode = attributes.mode;
    } else {
        if (invert_bits == 0)
            return;
        struct stat current;
        if (!status) {
            int result = fd >= 0 ? fstat(fd, &current) : place_stat(name, place, &current);
            if (result != 0) {
                failure_error("stat", name);
                return;
            }
            status = &current;
        }
        mode = status->st_mode ^ invert_bits;
    }
    int result = fd >= 0 ? fchmod(fd, mode & 07777) : place_chmod(name, place, mode & 07777);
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

void remember_dir(std::string_view name, const member_attributes &attributes, mode_t invert_bits,
                  perm_source source)
{
    pending_dir entry;
    entry.name_parts = pending_name(name);
    entry.attributes = attributes;
    entry.invert_bits = invert_bits;
    entry.source = source;
    delayed.pending_dirs.push_back(std::move(entry));
}

void adopt_existing_dir(const char *name, const struct stat &status)
{
    for (auto it = delayed.pending_dirs.rbegin(); it != delayed.pending_dirs.rend(); ++it) {
        struct stat dir_status;
        if (beneath_stat(it->name().c_str(), &dir_status) != 0) {
            if (!beneath_take_refusal())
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
        if (it->source == perm_intermediate &&
            beneath_stat(it->name().c_str(), &dir_status, true) == 0 &&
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
        if (directory_contains(*head.name_parts, name))
            return;
        verifying = verifying || head.wait_for_links;
        // A directory the archive comes back into (members that alternate
        // directories) has its owner and mode on already, and nothing to
        // take back: only its times, which each entry made in it changes,
        // are owed, and they are put back once, at the end, in place of
        // each time the archive leaves it again.
        if (head.applied_before && head.invert_bits == 0 && !head.wait_for_links &&
            !delayed.finishing) {
            pending_dir owed = std::move(head);
            delayed.pending_dirs.pop_back();
            owed.times_owed = true;
            std::string owed_name = owed.name();
            delayed.applied_dirs.emplace(hash_more(HASH_START, owed_name), std::move(owed));
            continue;
        }
        bool skip = false;
        struct stat status;
        const struct stat *known = nullptr;
        if (head.applied_before) {
            // A later member may have put something else under the name.
            skip = beneath_stat(head.name().c_str(), &status, true) != 0 ||
                   !S_ISDIR(status.st_mode) || status.st_dev != head.device ||
                   status.st_ino != head.inode;
            known = &status;
        } else if (verifying) {
            if (beneath_stat(head.name().c_str(), &status) != 0) {
                if (!beneath_take_refusal())
                    failure_error("stat", head.name().c_str());
                skip = true;
            } else if (!S_ISDIR(status.st_mode) || status.st_dev != head.device ||
                       status.st_ino != head.inode) {
                // A name that holds no directory now lost it, whatever its
                // number: a link made since may reuse the removed directory's.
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
        !directly_inside(*delayed.pending_dirs.back().name_parts, name))
        return;
    for (auto it = delayed.pending_dirs.rbegin(); it != delayed.pending_dirs.rend(); ++it) {
        if (it != delayed.pending_dirs.rbegin() && it->wait_for_links)
            break;
        struct stat status;
        if (beneath_stat(it->name().c_str(), &status) != 0) {
            if (!beneath_take_refusal())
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
    if (beneath_stat(existing_name, &status, true) != 0)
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
        std::string first_link;  // the name made first, empty until then
        for (const std::string &entry : link.names) {
            const char *name = entry.c_str();
            beneath_place place;
            struct stat status;
            if (beneath_parent(name, place, true) != 0 || beneath_keep(place) != 0 ||
                fstatat(place.dir_fd, place.entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !is_placeholder(status, link)) {
                beneath_take_refusal();
                continue;  // something else holds the name now
            }
            // The link is made aside and renamed over the placeholder, so
            // that the name is never missing, whenever the run is stopped.
            std::string aside;
            beneath_place first;
            if (!first_link.empty() && beneath_parent(first_link.c_str(), first) == 0)
                aside = beneath_make_aside(place, [&](const char *candidate) {
                    return linkat(first.dir_fd, first.entry.c_str(), place.dir_fd, candidate, 0);
                });
            if (aside.empty()) {
                aside = beneath_make_aside(place, [&](const char *candidate) {
                    return symlinkat(link.target.c_str(), place.dir_fd, candidate);
                });
                if (aside.empty()) {
                    symlink_error(link.target.c_str(), name);
                    continue;
                }
                beneath_place made = beneath_next_to(place, aside);
                restore_attributes(name, link.archived, nullptr, 0, perm_existing, '2', -1, &made);
            }
            if (renameat(place.dir_fd, aside.c_str(), place.dir_fd, place.entry.c_str()) != 0) {
                failure_error("rename", name);
                unlinkat(place.dir_fd, aside.c_str(), 0);
                continue;
            }
            beneath_forget(name);
            first_link = entry;
        }
    }
}

void note_for_sync(const char *name, bool is_directory)
{
    if (!run_settings.sync_extracted)
        return;
    int index = work_dir_current_index();
    std::string path = name;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (is_directory)
        delayed.dirs_to_flush.emplace(index, path);
    size_t slash = path.find_last_of('/');
    delayed.dirs_to_flush.emplace(index, slash == std::string::npos ? std::string(".")
                                         : slash == 0               ? std::string("/")
                                                                    : path.substr(0, slash));
}

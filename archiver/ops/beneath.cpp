#include "archiver/ops/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/ops/fsutil.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace {

// Each symbolic link resolved by hand counts against the same limit the
// kernel applies to a lookup.
constexpr int LINK_LIMIT = 40;

// Parent directories opened for recent names, kept so that an archive whose
// consecutive members go back and forth between a few directories looks
// each one up once, not once per member.  Each entry is the directory its
// path (in canonical form, beneath the extraction directory) led to when
// it was opened; nothing is ever looked up through a kept descriptor's
// path again, so keeping it opens no window between a check and a use.
// Should another process later swap the directory's name for a symbolic
// link, the descriptor still refers to the real directory, which was
// found inside the tree, not to where the link leads: calls through it
// never follow the link, and writes stay where they were going.  (A
// directory moved away whole takes its descriptor with it, as it would
// between any lookup and the calls after it.)  What this extraction
// removes or renames is dropped from the cache by beneath_forget, so that
// a later member never lands in a directory that lost its name.
// At most this many, and never more than an eighth of the descriptors the
// process may open, so that what extraction itself opens always finds room.
constexpr size_t KEPT_DIRS = 128;

struct kept_dir {
    std::string path;  // canonical path beneath the root; empty when free
    int fd = -1;
    unsigned long used = 0;  // the tick of the last lookup that found it
};

struct beneath_state {
    int root = -1;        // the extraction directory, or -1 before it is opened
    int root_index = -1;  // the -C directory it was opened in
    kept_dir kept[KEPT_DIRS];
    unsigned long tick = 0;
    size_t capacity = 0;      // how many may be kept, 0 before it is known
    int unconfined = -1;      // the parent of a long ordinary path (-P), or -1
    bool refusal = false;     // a refusal was reported and not yet taken
    bool no_openat2 = false;  // the kernel lacks openat2: every lookup walks
    unsigned random_state = 0;
};
beneath_state state;

void close_keeping_errno(int &fd)
{
    if (fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    fd = -1;
}

void drop_kept(kept_dir &entry)
{
    close_keeping_errno(entry.fd);
    entry.path.clear();
    entry.used = 0;
}

void close_held()
{
    for (kept_dir &entry : state.kept)
        if (entry.fd >= 0)
            drop_kept(entry);
    close_keeping_errno(state.unconfined);
}

// The kept directory of path, or null.
kept_dir *find_kept(const std::string &path)
{
    for (kept_dir &entry : state.kept)
        if (entry.fd >= 0 && entry.path == path)
            return &entry;
    return nullptr;
}

// The kept directory with the longest path that path lies below, or null.
kept_dir *nearest_kept_above(const std::string &path)
{
    kept_dir *best = nullptr;
    for (kept_dir &entry : state.kept) {
        size_t length = entry.path.size();
        if (entry.fd >= 0 && length > 0 && path.size() > length && path[length] == '/' &&
            path.compare(0, length, entry.path) == 0 && (!best || length > best->path.size()))
            best = &entry;
    }
    return best;
}

size_t kept_capacity()
{
    if (state.capacity == 0) {
        struct rlimit limit;
        rlim_t share = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur / 8 : 1;
        state.capacity = share >= KEPT_DIRS ? KEPT_DIRS : share > 0 ? share : 1;
    }
    return state.capacity;
}

// Keeps fd for path, in place of the entry used least recently.
void keep(std::string path, int fd)
{
    kept_dir *slot = &state.kept[0];
    for (size_t i = 0; i < kept_capacity(); ++i) {
        kept_dir &entry = state.kept[i];
        if (entry.fd < 0) {
            slot = &entry;
            break;
        }
        if (entry.used < slot->used)
            slot = &entry;
    }
    drop_kept(*slot);
    slot->path = std::move(path);
    slot->fd = fd;
    slot->used = ++state.tick;
}

bool names_confined()
{
    return !run_settings.absolute_names && !run_settings.follow_outside_links;
}

// The extraction directory: the working directory, which changes with -C.
int root_fd()
{
    int index = work_dir_current_index();
    if (state.root >= 0 && state.root_index == index)
        return state.root;
    close_held();
    if (state.root >= 0)
        close(state.root);
    state.root = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    state.root_index = state.root >= 0 ? index : -1;
    return state.root;
}

// Splits name into its components, leaving out empty ones and ".".
std::vector<std::string> components_of(const char *name)
{
    std::vector<std::string> parts;
    const char *p = name;
    while (*p) {
        while (*p == '/')
            ++p;
        const char *start = p;
        while (*p && *p != '/')
            ++p;
        size_t length = static_cast<size_t>(p - start);
        if (length == 0 || (length == 1 && start[0] == '.'))
            continue;
        parts.emplace_back(start, length);
    }
    return parts;
}

std::string joined(const std::vector<std::string> &parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += parts[i];
    }
    return path;
}

long openat2_call(int dir_fd, const char *path)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
}

// openat2 beneath dir_fd; the kernel answers EAGAIN when a rename raced
// with a ".." on the way, and a repeated lookup settles it.
int open_beneath(int dir_fd, const std::string &path)
{
    if (state.no_openat2) {
        errno = ENOSYS;
        return -1;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = openat2_call(dir_fd, path.c_str());
        if (fd >= 0 || errno != EAGAIN) {
            state.no_openat2 = fd < 0 && errno == ENOSYS;
            return static_cast<int>(fd);
        }
    }
    return -1;
}

// Opens the canonical parts below root one at a time, never following a
// link: a link met on the way is read and its text walked in its place,
// so that only where it leads inside the tree is ever opened.  Used where
// openat2 is missing, for names too long for it, and to find the link
// that took a lookup outside.  Returns a new descriptor, or -1 with errno
// set; on EXDEV `outside` names the link that led out.
int walk_beneath(int root, const std::vector<std::string> &parts, std::string &outside)
{
    std::deque<std::string> pending(parts.begin(), parts.end());
    std::vector<std::string> reached;  // real directories from root on
    std::string last_link;
    held_dir at;
    int current = root;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (reached.empty()) {
                outside = last_link;
                errno = EXDEV;
                return -1;
            }
            reached.pop_back();
            // Back from the top: the directory left may have moved since.
            at.replace(-1);
            current = root;
            for (const std::string &step : reached) {
                int next = openat(current, step.c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next < 0)
                    return -1;
                at.replace(next);
                current = next;
            }
            continue;
        }
        int next = openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            at.replace(next);
            current = next;
            reached.push_back(std::move(part));
            continue;
        }
        int saved = errno;
        struct stat status;
        if ((saved != ENOTDIR && saved != ELOOP) ||
            fstatat(current, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(status.st_mode)) {
            errno = saved;
            return -1;
        }
        if (++links > LINK_LIMIT) {
            errno = ELOOP;
            return -1;
        }
        std::string link_name = joined(reached, reached.size());
        link_name += link_name.empty() ? "" : "/";
        link_name += part;
        char text[PATH_MAX];
        ssize_t length = readlinkat(current, part.c_str(), text, sizeof text - 1);
        if (length < 0)
            return -1;
        text[length] = '\0';
        last_link = link_name;
        if (text[0] == '/') {
            outside = link_name;
            errno = EXDEV;
            return -1;
        }
        std::vector<std::string> more = components_of(text);
        // ".." parts are kept: components_of drops only empty and "." ones.
        pending.insert(pending.begin(), more.begin(), more.end());
    }
    if (current == root)
        return fcntl(root, F_DUPFD_CLOEXEC, 0);
    int result = at.fd;
    at.fd = -1;
    return result;
}

// A path too long for one lookup, opened in pieces that each fit, every
// piece beneath the directory the one before reached (stricter than beneath
// root: a link climbing above its piece is refused, and left to the walk).
int open_in_pieces(int root, const std::string &path)
{
    held_dir reached;
    int at = root;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.size();
        if (end - start >= PATH_MAX) {
            end = path.rfind('/', start + PATH_MAX - 1);
            if (end == std::string::npos || end <= start) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        int next = open_beneath(at, path.substr(start, end - start));
        if (next < 0)
            return -1;
        reached.replace(next);
        at = next;
        start = end + 1;
    }
    int result = reached.fd;
    reached.fd = -1;
    return result;
}

// A descriptor of the directory of the first `count` parts, beneath the
// extraction directory.  On a refusal the link is reported for `label`, or
// for `member` when the name is the target of that member's hard link.
int open_parent(int root, const std::vector<std::string> &parts, size_t count, const char *label,
                bool quiet, const char *member)
{
    std::string path = joined(parts, count);
    if (kept_dir *entry = find_kept(path)) {
        entry->used = ++state.tick;
        return entry->fd;
    }
    int fd = -1;
    // Going one or more levels deeper than a directory kept (the usual
    // order of an archive) starts from it: a lookup from there is never
    // less strict than one from the top.  Only what that stricter lookup
    // refuses is looked up again from the top.
    kept_dir *above = nearest_kept_above(path);
    bool from_held = above != nullptr;
    if (from_held)
        fd = open_beneath(above->fd, path.substr(above->path.size() + 1));
    if (fd < 0 && (!from_held || errno == EXDEV || errno == ELOOP || errno == EAGAIN ||
                   errno == ENOSYS || errno == ENAMETOOLONG)) {
        fd = path.size() < PATH_MAX ? open_beneath(root, path) : open_in_pieces(root, path);
        if (fd < 0 && (errno == ENOSYS || errno == EXDEV || errno == EAGAIN || errno == ELOOP ||
                       errno == ENAMETOOLONG)) {
            std::vector<std::string> head(parts.begin(), parts.begin() + count);
            std::string outside;
            fd = walk_beneath(root, head, outside);
            if (fd < 0 && errno == EXDEV && !quiet) {
                if (member)
                    error(0, 0,
                          _("%s: Not extracted: the symbolic link %s on the way to the "
                            "link's target %s leads outside the extraction directory"),
                          quote_colon(member), quote_locale_n(1, outside.c_str()),
                          quote_locale_n(2, label));
                else
                    error(0, 0,
                          _("%s: Not extracted: the symbolic link %s leads outside the "
                            "extraction directory"),
                          quote_colon(label), quote_locale_n(1, outside.c_str()));
                raise_exit_status(2);
                state.refusal = true;
                errno = EXDEV;
            }
        }
    }
    if (fd < 0)
        return -1;
    keep(std::move(path), fd);
    return fd;
}

}  // namespace

int beneath_parent(const char *name, beneath_place &place, bool quiet, const char *member)
{
    if (!names_confined()) {
        place.entry = name;
        place.dir_fd = AT_FDCWD;
        size_t length = strnlen(name, PATH_MAX);
        if (length < PATH_MAX)
            return 0;
        // Too long for one call: the parent is reached by ordinary lookups
        // in steps that each fit.
        const char *slash = strrchr(name, '/');
        // One component that long is no name any file system takes.
        if (!slash) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string parent(name, static_cast<size_t>(slash - name));
        int fd = deep_open(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        close_keeping_errno(state.unconfined);
        state.unconfined = fd;
        place.dir_fd = fd;
        place.entry = slash + 1;
        return 0;
    }
    int root = root_fd();
    if (root < 0)
        return -1;
    std::vector<std::string> parts = components_of(name);
    if (parts.empty()) {
        place.dir_fd = root;
        place.entry = ".";
        return 0;
    }
    place.entry = std::move(parts.back());
    if (parts.size() == 1) {
        place.dir_fd = root;
        return 0;
    }
    int fd = open_parent(root, parts, parts.size() - 1, name, quiet, member);
    if (fd < 0)
        return -1;
    place.dir_fd = fd;
    return 0;
}

int beneath_keep(beneath_place &place)
{
    if (place.dir_fd < 0 || place.dir_fd == state.root || place.dir_fd == place.kept.fd)
        return 0;
    int fd = fcntl(place.dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    place.kept.replace(fd);
    place.dir_fd = fd;
    return 0;
}

bool beneath_take_refusal()
{
    bool was = state.refusal;
    state.refusal = false;
    return was;
}

void beneath_forget(const char *name)
{
    if (!names_confined()) {
        close_held();
        return;
    }
    std::vector<std::string> parts = components_of(name);
    std::string path = joined(parts, parts.size());
    for (kept_dir &entry : state.kept) {
        const std::string &held = entry.path;
        if (entry.fd >= 0 &&
            (path.empty() || (held.compare(0, path.size(), path) == 0 &&
                              (held.size() == path.size() || held[path.size()] == '/'))))
            drop_kept(entry);
    }
}

std::string beneath_private_sibling(const beneath_place &place)
{
    if (state.random_state == 0)
        state.random_state = static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(time(nullptr));
    state.random_state = state.random_state * 1103515245u + 12345u;
    char tail[32];
    snprintf(tail, sizeof tail, ".stowa-new-%08x", state.random_state);
    std::string sibling;
    size_t slash = place.dir_fd == AT_FDCWD ? place.entry.rfind('/') : std::string::npos;
    if (slash != std::string::npos)
        sibling = place.entry.substr(0, slash + 1);
    sibling += tail;
    return sibling;
}

int beneath_stat(const char *name, struct stat *status, bool quiet)
{
    beneath_place place;
    if (beneath_parent(name, place, quiet) != 0)
        return -1;
    return fstatat(place.dir_fd, place.entry.c_str(), status, AT_SYMLINK_NOFOLLOW);
}

int beneath_unlink(const char *name, int flags)
{
    beneath_place place;
    if (beneath_parent(name, place) != 0)
        return -1;
    int result = unlinkat(place.dir_fd, place.entry.c_str(), flags);
    if (result == 0)
        beneath_forget(name);
    return result;
}

int beneath_step(int dir_fd, const char *entry)
{
    int fd = open_beneath(dir_fd, entry);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    return openat(dir_fd, entry, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int chmod_no_follow(int dir_fd, const char *entry, mode_t mode)
{
    long result = syscall(SYS_fchmodat2, dir_fd, entry, mode, AT_SYMLINK_NOFOLLOW);
    if (result == 0 || errno != ENOSYS)
        return static_cast<int>(result);
    // Older kernels: the C library does the same through a descriptor.
    return fchmodat(dir_fd, entry, mode, AT_SYMLINK_NOFOLLOW);
}

int beneath_chmod(const char *name, mode_t mode)
{
    beneath_place place;
    if (beneath_parent(name, place) != 0)
        return -1;
    return chmod_no_follow(place.dir_fd, place.entry.c_str(), mode);
}

int beneath_chown(const char *name, uid_t uid, gid_t gid)
{
    beneath_place place;
    if (beneath_parent(name, place) != 0)
        return -1;
    return fchownat(place.dir_fd, place.entry.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

int beneath_utimens(const char *name, const struct timespec times[2])
{
    beneath_place place;
    if (beneath_parent(name, place) != 0)
        return -1;
    return utimensat(place.dir_fd, place.entry.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int beneath_open(const char *name, int flags, mode_t mode)
{
    beneath_place place;
    if (beneath_parent(name, place) != 0)
        return -1;
    return openat(place.dir_fd, place.entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

void beneath_release()
{
    close_held();
    if (state.root >= 0)
        close(state.root);
    state.root = -1;
    state.root_index = -1;
}

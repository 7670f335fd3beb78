/*
 * Runs single file-system calls on names that may exceed PATH_MAX. The thin wrappers pass their
 * call as a lambda to reached_call, which has reach walk the leading directories and then runs the
 * lambda on the descriptor and the remaining name. A held_dir keeps the last directory open until
 * that call is done. deep_opendir and the long-name branch of deep_chdir build on deep_open
 * instead.
 */
#include "support/deepname.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

void held_dir::replace(int next)
{
    // Takes over next and closes the old descriptor. The destructor runs this after a failed call,
    // so errno has to survive the close.
    if (fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    fd = next;
}

namespace {

// Opens leading directories of name from dir_fd until what is left fits in
// one call.  Returns that rest, with dir_fd moved to the directory it is
// relative to (held by `held`), or null with errno set.
const char *reach(int &dir_fd, const char *name, held_dir &held)
{
    // PATH_MAX counts the terminating null, so PATH_MAX - 1 bytes is the longest name that passes.
    // strnlen stops there instead of measuring the whole rest each round.
    while (strnlen(name, PATH_MAX) >= PATH_MAX) {
        // The last separator that leaves a head the kernel accepts; a
        // component longer than that cannot be named in any way.
        const char *cut = static_cast<const char *>(memrchr(name, '/', PATH_MAX - 1));
        if (cut == nullptr) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        char head[PATH_MAX];
        // A slash at index 0 would leave an empty head, so the root itself is opened.
        size_t length = cut == name ? 1 : static_cast<size_t>(cut - name);
        memcpy(head, name, length);
        head[length] = '\0';
        // O_PATH avoids needing read permission on the directories passed through.
        int fd = openat(dir_fd, head, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        // The old descriptor may be the one openat just worked from, so it is released only after
        // the new one is open.
        held.replace(fd);
        dir_fd = fd;
        name = cut + 1;
        // A rest that began with '/' would count as absolute and ignore dir_fd.
        while (*name == '/')
            name++;
        if (*name == '\0')
            return ".";  // the name ended in slashes: the directory itself
    }
    return name;
}

// Makes `call` on the rest of name, relative to the directory reached.
template <typename Call> auto reached_call(int dir_fd, const char *name, Call call)
{
    // Lives until call has returned, so the descriptor passed to it is still open.
    held_dir held;
    const char *rest = reach(dir_fd, name, held);
    return rest ? call(dir_fd, rest) : -1;
}

}  // namespace

int deep_stat(int dir_fd, const char *name, struct stat *status, int flags)
{
    return reached_call(dir_fd, name,
                        [&](int at, const char *rest) { return fstatat(at, rest, status, flags); });
}

int deep_open(int dir_fd, const char *name, int flags, mode_t mode)
{
    return reached_call(dir_fd, name,
                        [&](int at, const char *rest) { return openat(at, rest, flags, mode); });
}

int deep_mkdir(const char *name, mode_t mode)
{
    return reached_call(AT_FDCWD, name,
                        [&](int at, const char *rest) { return mkdirat(at, rest, mode); });
}

int deep_mknod(const char *name, mode_t mode, dev_t device)
{
    return reached_call(AT_FDCWD, name,
                        [&](int at, const char *rest) { return mknodat(at, rest, mode, device); });
}

int deep_unlink(const char *name, int flags)
{
    return reached_call(AT_FDCWD, name,
                        [&](int at, const char *rest) { return unlinkat(at, rest, flags); });
}

int deep_symlink(const char *target, const char *name)
{
    // target is only text stored in the link, so it is passed on whole and not walked.
    return reached_call(AT_FDCWD, name,
                        [&](int at, const char *rest) { return symlinkat(target, at, rest); });
}

int deep_link(int target_dir_fd, const char *target, const char *name)
{
    // The second name is reached inside the first one's lambda, which keeps both directories open
    // for linkat. Flag 0 links a symbolic link itself instead of following it.
    return reached_call(target_dir_fd, target, [&](int target_at, const char *target_rest) {
        return reached_call(AT_FDCWD, name, [&](int at, const char *rest) {
            return linkat(target_at, target_rest, at, rest, 0);
        });
    });
}

int deep_rename(const char *from, const char *to)
{
    return reached_call(AT_FDCWD, from, [&](int from_at, const char *from_rest) {
        return reached_call(AT_FDCWD, to, [&](int to_at, const char *to_rest) {
            return renameat(from_at, from_rest, to_at, to_rest);
        });
    });
}

int deep_chmod(const char *name, mode_t mode)
{
    // Flag 0 follows a symbolic link in the last component.
    return reached_call(AT_FDCWD, name,
                        [&](int at, const char *rest) { return fchmodat(at, rest, mode, 0); });
}

int deep_chown(const char *name, uid_t uid, gid_t gid, int flags)
{
    return reached_call(AT_FDCWD, name, [&](int at, const char *rest) {
        return fchownat(at, rest, uid, gid, flags);
    });
}

int deep_utimens(int dir_fd, const char *name, const struct timespec times[2], int flags)
{
    return reached_call(
        dir_fd, name, [&](int at, const char *rest) { return utimensat(at, rest, times, flags); });
}

ssize_t deep_readlink(int dir_fd, const char *name, char *buffer, std::size_t size)
{
    // As with readlink, the buffer gets no terminating null; the result is the number of bytes
    // stored.
    return reached_call(dir_fd, name, [&](int at, const char *rest) -> ssize_t {
        return readlinkat(at, rest, buffer, size);
    });
}

DIR *deep_opendir(const char *name)
{
    int fd = deep_open(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // On success the stream owns fd and closedir closes it; on failure it is still ours to close.
    DIR *stream = fdopendir(fd);
    if (!stream) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

int deep_chdir(const char *name)
{
    if (strnlen(name, PATH_MAX) < PATH_MAX)
        return chdir(name);
    int fd = deep_open(AT_FDCWD, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The working directory stays in effect once fd is closed. errno is saved across that close
    // for the caller.
    int result = fchdir(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

// An error-injecting double for the black-box tests, preloaded into the
// program under test: listing the extended attributes of the file named by
// FAILING_XATTRS_PATH (an absolute name), through a descriptor or by name,
// reports EIO, as a damaged file system does.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool is_failing_path(const char *path)
{
    const char *target = getenv("FAILING_XATTRS_PATH");
    return target != nullptr && path != nullptr && strcmp(path, target) == 0;
}

bool is_failing_fd(int fd)
{
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    return is_failing_path(path);
}

// The name made absolute against the working directory.
bool is_failing_name(const char *name)
{
    if (name[0] == '/')
        return is_failing_path(name);
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr)
        return false;
    size_t length = strlen(path);
    snprintf(path + length, sizeof path - length, "/%s", name);
    // A directory's member name ends in '/'.
    for (length = strlen(path); length > 1 && path[length - 1] == '/'; --length)
        path[length - 1] = '\0';
    return is_failing_path(path);
}

template <typename Function>
Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t flistxattr(int fd, char *list, size_t size)
{
    static auto real_flistxattr = real<ssize_t (*)(int, char *, size_t)>("flistxattr");
    if (is_failing_fd(fd)) {
        errno = EIO;
        return -1;
    }
    return real_flistxattr(fd, list, size);
}

extern "C" ssize_t llistxattr(const char *name, char *list, size_t size)
{
    static auto real_llistxattr = real<ssize_t (*)(const char *, char *, size_t)>("llistxattr");
    if (is_failing_name(name)) {
        errno = EIO;
        return -1;
    }
    return real_llistxattr(name, list, size);
}

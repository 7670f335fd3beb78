// An error-injecting double for the black-box tests, preloaded into the
// program under test: close() of the file named by FAILING_CLOSE_PATH (an
// absolute name), or of the file made under no name to take that name,
// closes it and then reports EIO, as a network file system
// reports a write that failed after it was accepted.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool is_failing_file(int fd)
{
    const char *target = getenv("FAILING_CLOSE_PATH");
    if (target == nullptr)
        return false;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    if (strcmp(path, target) == 0)
        return true;
    // A file made under no name in the same directory, which takes the
    // name of the target once it is complete.
    const char *slash = strrchr(target, '/');
    size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
    const char *unnamed = " (deleted)";
    return directory > 0 && strncmp(path, target, directory) == 0 && path[directory] == '#' &&
           static_cast<size_t>(length) > strlen(unnamed) &&
           strcmp(path + length - strlen(unnamed), unnamed) == 0;
}

}  // namespace

extern "C" int close(int fd)
{
    using close_function = int (*)(int);
    static close_function real_close =
        reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
    bool failing = is_failing_file(fd);
    int result = real_close(fd);
    if (failing && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

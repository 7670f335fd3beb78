// File-system calls on names of any length.  The kernel refuses a name of
// PATH_MAX bytes or more whole, so such a name is reached through
// descriptors: its leading directories are opened in steps that each fit,
// and the call works on the rest relative to the last one.  Shorter names
// go to the call unchanged, so they cost nothing more than before.
//
// Each routine takes what its *at counterpart takes (dir_fd may be
// AT_FDCWD) and returns what it returns: -1 (or null) with errno from the
// step that failed.  Symbolic links on the way are followed as a path
// lookup would follow them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

// A directory descriptor opened on the way to a name (-1 while none is),
// closed when replaced or dropped without disturbing errno.
struct held_dir {
    int fd = -1;
    held_dir() = default;
    held_dir(const held_dir &) = delete;
    held_dir &operator=(const held_dir &) = delete;
    ~held_dir()
    {
        replace(-1);
    }
    void replace(int next);
};

int deep_stat(int dir_fd, const char *name, struct stat *status, int flags);
int deep_open(int dir_fd, const char *name, int flags, mode_t mode = 0);
int deep_mkdir(const char *name, mode_t mode);
int deep_mknod(const char *name, mode_t mode, dev_t device);
int deep_unlink(const char *name, int flags);
int deep_symlink(const char *target, const char *name);
int deep_link(int target_dir_fd, const char *target, const char *name);
int deep_rename(const char *from, const char *to);
int deep_chmod(const char *name, mode_t mode);
int deep_chown(const char *name, uid_t uid, gid_t gid, int flags);
int deep_utimens(int dir_fd, const char *name, const struct timespec times[2], int flags);
ssize_t deep_readlink(int dir_fd, const char *name, char *buffer, std::size_t size);

// opendir(3) of the directory name: null with errno set on failure.
DIR *deep_opendir(const char *name);

// chdir(2): a long name is entered through a descriptor that needs only
// search permission, as chdir(2) does.
int deep_chdir(const char *name);

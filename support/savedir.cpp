/*
 * Remembers the working directory as an open descriptor so it can be returned to with fchdir, and
 * gathers a directory's entry names into one heap block. A record is filled by saved_dir_take, can
 * be returned to more than once, and ends with saved_dir_release. The reporting return calls the
 * quiet one and adds only the message.
 */
#include "support/savedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/deepname.h"
#include "support/error.h"
#include "support/version.h"

int saved_dir_take(saved_dir *dir)
{
    dir->descriptor = -1;
    dir->name = nullptr;
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error(0, errno, "%s", _("cannot open current directory"));
        return 1;
    }
    dir->descriptor = fd;
    return 0;
}

int saved_dir_return_quietly(const saved_dir *dir)
{
    // The descriptor is preferred over the name. A record with neither, as saved_dir_release
    // leaves it, fails with EBADF.
    if (dir->descriptor != -1)
        return fchdir(dir->descriptor) == 0 ? 0 : 1;
    if (!dir->name) {
        errno = EBADF;
        return 1;
    }
    return chdir(dir->name) == 0 ? 0 : 1;
}

int saved_dir_return(const saved_dir *dir, const char *dir_label, const char *from_label)
{
    if (saved_dir_return_quietly(dir) == 0)
        return 0;
    if (dir->descriptor == -1 && dir->name) {
        error(0, errno, "%s", dir->name);
        return 1;
    }
    // Read before the labels are looked up, so the message carries the error of the failed return.
    int saved_errno = errno;
    const char *label = dir_label ? dir_label : _("saved working directory");
    const char *from = from_label ? _(" from ") : "";
    error(0, saved_errno, _("cannot return to %s%s%s"), label, from, from_label ? from_label : "");
    return 1;
}

void saved_dir_release(saved_dir *dir)
{
    if (dir->descriptor != -1)
        close(dir->descriptor);
    std::free(dir->name);
    dir->descriptor = -1;
    dir->name = nullptr;
}

char *list_directory_names(const char *directory)
{
    DIR *stream = deep_opendir(directory);
    if (!stream)
        return nullptr;

    size_t allocated = 512;
    size_t used = 0;
    char *block = static_cast<char *>(alloc_or_die(allocated));
    int read_errno;
    for (;;) {
        // The allocator may touch errno even when it succeeds, so clear it
        // right before each read: only readdir's own report counts.
        errno = 0;
        const dirent *entry = readdir(stream);
        if (!entry) {
            read_errno = errno;
            break;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        size_t size = std::strlen(name) + 1;
        size_t new_end = used + size;
        // Growing on equality too keeps a byte spare for the final zero: with 500 bytes used, an
        // 11-letter name takes 12, new_end is 512, and the block doubles to 1024.
        if (new_end >= allocated) {
            while (allocated <= new_end) {
                if (allocated > SIZE_MAX / 2)
                    memory_exhausted();
                allocated *= 2;
            }
            block = static_cast<char *>(realloc_or_die(block, allocated));
        }
        std::memcpy(block + used, name, size);
        used = new_end;
    }
    block[used] = '\0';
    // A failed close discards the names as well, and its error replaces an earlier one from
    // readdir.
    if (closedir(stream) != 0)
        read_errno = errno;
    if (read_errno != 0) {
        std::free(block);
        // Set last, because closedir and free may have changed errno since the read failed.
        errno = read_errno;
        return nullptr;
    }
    return block;
}

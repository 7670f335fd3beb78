// A destination is left alone only when reading both files shows nothing
// to change; the check never writes, so any doubt simply means installing.
#include "installer/unchanged.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sysio.h"

namespace {

// Closes a descriptor on every way out.
struct open_file {
    int fd;
    explicit open_file(int descriptor) : fd(descriptor) {}
    ~open_file()
    {
        if (fd >= 0)
            close(fd);
    }
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
};

bool attributes_match(const struct stat &source, const struct stat &dest,
                      const installed_attributes &wanted)
{
    return S_ISREG(source.st_mode) && S_ISREG(dest.st_mode)
        && !(source.st_ino == dest.st_ino && source.st_dev == dest.st_dev)
        && source.st_size == dest.st_size && (dest.st_mode & 07777) == wanted.mode
        && dest.st_uid == wanted.uid && dest.st_gid == wanted.gid;
}

bool same_bytes(int a, int b)
{
    static char left[65536], right[sizeof left];
    for (;;) {
        ssize_t n = read_fully(a, left, sizeof left);
        ssize_t m = read_fully(b, right, sizeof right);
        if (n < 0 || n != m || std::memcmp(left, right, static_cast<size_t>(n)) != 0)
            return false;
        if (n < static_cast<ssize_t>(sizeof left))
            return true;
    }
}

}  // namespace

// The same file as the one examined by name before it was opened.
bool same_inode(int fd, const struct stat &named)
{
    struct stat opened;
    return fstat(fd, &opened) == 0 && opened.st_ino == named.st_ino
        && opened.st_dev == named.st_dev;
}

bool destination_is_current(const char *source, const char *dest,
                            const installed_attributes &wanted)
{
    // Examined by name first: opening a device or a FIFO can have effects
    // of its own, so only two regular files are ever opened.
    struct stat src_sb, dst_sb;
    if (stat(source, &src_sb) < 0 || lstat(dest, &dst_sb) < 0
        || !attributes_match(src_sb, dst_sb, wanted))
        return false;
    open_file src(open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    open_file dst(open(dest, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return src.fd >= 0 && dst.fd >= 0 && same_inode(src.fd, src_sb)
        && same_inode(dst.fd, dst_sb) && same_bytes(src.fd, dst.fd);
}

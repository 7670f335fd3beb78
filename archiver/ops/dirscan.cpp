/*
 * Sorts a directory's entry names and recognises names and tag files that mark content to leave
 * out, all by exact byte comparison. The path test cuts a path into components and hands them to
 * the single-name test, so both follow one table. Only the cache test touches the file system, and
 * no state is kept between calls.
 */
#include "archiver/ops/dirscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/deepname.h"
#include "support/sysio.h"

namespace {

// The folders and files the common version-control systems keep beside
// the files they track.
constexpr const char *VCS_NAMES[] = {
    ".git", ".gitignore", ".gitattributes", ".gitmodules",  // git
    ".hg", ".hgignore", ".hgtags",                          // Mercurial
    ".svn",                                                 // Subversion
    "CVS", ".cvsignore",                                    // CVS
    "RCS", "SCCS",                                          // RCS, SCCS
    ".bzr", ".bzrignore", ".bzrtags",                       // Bazaar
    "_darcs",                                               // Darcs
    ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update",  // Arch
};

// Every cache directory tag begins with these bytes.
constexpr char CACHE_SIGNATURE[] = "Signature: 8a477f597d28d172789f06886806bc55";

}  // namespace

void sort_entry_names(char *entries)
{
    // The names are copied out first because the loop at the end overwrites the block they came
    // from.
    std::vector<std::string> names;
    for (const char *entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1)
        names.emplace_back(entry);
    // std::string compares as unsigned bytes (char_traits<char>::compare
    // is memcmp), which is the order wanted whatever the locale.
    std::sort(names.begin(), names.end());
    // Sorting keeps the total size, so the names refill the same bytes and the block's final zero
    // stays in place: "b\0a\0\0" becomes "a\0b\0\0".
    char *out = entries;
    for (const std::string &name : names) {
        std::memcpy(out, name.c_str(), name.size() + 1);
        out += name.size() + 1;
    }
}

bool is_vcs_entry(const char *name, std::size_t length)
{
    // Equal lengths are required first, so memcmp stays inside both strings and `name` needs no
    // zero byte after it.
    for (const char *vcs : VCS_NAMES)
        if (std::strlen(vcs) == length && std::memcmp(vcs, name, length) == 0)
            return true;
    return false;
}

bool has_vcs_component(const char *path)
{
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        // After a trailing slash the component is empty and is skipped; "a//.git/x" yields "a",
        // then ".git", which matches.
        if (p > start && is_vcs_entry(start, static_cast<std::size_t>(p - start)))
            return true;
    }
    return false;
}

bool has_cache_tag(const char *directory)
{
    std::string tag = directory;
    if (tag.empty() || tag.back() != '/')
        tag += '/';
    tag += "CACHEDIR.TAG";
    // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer appears; the
    // S_ISREG check then turns it away.
    int fd = deep_open(AT_FDCWD, tag.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return false;
    }
    // Without the terminating zero, which the file need not contain.
    constexpr std::size_t length = sizeof CACHE_SIGNATURE - 1;
    char start[length];
    ssize_t got = read_fully(fd, start, length);
    close(fd);
    return got == static_cast<ssize_t>(length) && std::memcmp(start, CACHE_SIGNATURE, length) == 0;
}

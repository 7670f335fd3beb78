#include "archiver/ops/fsutil.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/ops/attributes.h"
#include "archiver/ops/beneath.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/savedir.h"
#include "support/version.h"
#include "support/xstrtol.h"

// Skips leading "./" components: a '.' followed by one or more '/'.
static const char *skip_dot_slashes(const char *name)
{
    while (name[0] == '.' && name[1] == '/') {
        name += 2;
        while (*name == '/')
            name++;
    }
    return name;
}

int rmdir_guarded(const char *name)
{
    const char *rest = skip_dot_slashes(name);
    if (rest[0] == '\0' || (rest[0] == '.' && rest[1] == '\0')) {
        errno = 0;
        return -1;
    }
    return beneath_unlink(rest, AT_REMOVEDIR);
}

static std::string joined_path(const char *directory, const char *entry)
{
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += entry;
    return path;
}

// The entry names of the directory name, read through a descriptor opened
// beneath the extraction directory; false with errno set on failure.
static bool read_entry_names(const char *name, std::vector<std::string> &names)
{
    int fd = beneath_open(name, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    errno = 0;
    while (struct dirent *entry = readdir(stream)) {
        const char *entry_name = entry->d_name;
        if (std::strcmp(entry_name, ".") != 0 && std::strcmp(entry_name, "..") != 0)
            names.emplace_back(entry_name);
        errno = 0;
    }
    int saved = errno;
    closedir(stream);
    errno = saved;
    return saved == 0;
}

// Removes every entry of a directory, depth first.  Stops at the first
// entry that cannot be removed, leaving errno as that failure left it.
static bool remove_entries(const char *name)
{
    std::vector<std::string> entries;
    if (!read_entry_names(name, entries))
        return false;
    for (const std::string &entry : entries) {
        std::string path = joined_path(name, entry.c_str());
        if (!remove_path(path.c_str(), true))
            return false;
    }
    return true;
}

bool remove_path(const char *name, bool recursive)
{
    int unlink_errno = 0;
    if (!extraction.running_as_root) {
        if (beneath_unlink(name, 0) == 0)
            return true;
        // POSIX answers EPERM for a directory, Linux EISDIR: either way the
        // name may be a directory, so try that next.
        if (errno != EPERM && errno != EISDIR)
            return false;
        unlink_errno = errno;
    }

    if (rmdir_guarded(name) == 0)
        return true;

    switch (errno) {
    case 0:
    case EEXIST:
    case ENOTEMPTY:
        if (!recursive || !remove_entries(name))
            return false;
        return rmdir_guarded(name) == 0;
    case ENOTDIR:
        if (extraction.running_as_root)
            return beneath_unlink(name, 0) == 0;
        // Not a directory after all: the unlink's refusal is the real reason.
        errno = unlink_errno;
        return false;
    default: return false;
    }
}

// The -C directories.  Entry 0 is the starting directory.
struct work_dir {
    std::string name;
    bool saved;
    saved_dir handle;
};

// The -C directories met, and which one is the working directory now.
struct work_dir_state {
    std::vector<work_dir> entries;
    int current = 0;  // index into entries
};

static work_dir_state work_dirs;

int work_dir_add(const char *name)
{
    if (work_dirs.entries.size() == work_dirs.entries.capacity())
        work_dirs.entries.reserve((work_dirs.entries.size() + 1) * 2);
    if (work_dirs.entries.empty())
        work_dirs.entries.push_back(work_dir{".", false, saved_dir{}});

    const char *rest = skip_dot_slashes(name);
    if (name[0] != '\0' && (rest[0] == '\0' || (rest[0] == '.' && rest[1] == '\0')))
        return static_cast<int>(work_dirs.entries.size()) - 1;

    work_dirs.entries.push_back(work_dir{name, false, saved_dir{}});
    return static_cast<int>(work_dirs.entries.size()) - 1;
}

int work_dir_current_index()
{
    return work_dirs.current;
}

// Keeps a handle on the directory being left, so that it can be
// re-entered later whatever its name (relative or not) has become.
static void save_current_work_dir()
{
    work_dir &current = work_dirs.entries[work_dirs.current];
    if (current.saved)
        return;
    current.saved = true;
    if (saved_dir_take(&current.handle) != 0) {
        error(0, 0, "%s", _("Cannot save working directory"));
        exit_unrecoverable();
    }
}

void work_dir_enter(int index)
{
    if (index == work_dirs.current)
        return;
    if (work_dirs.entries.empty())
        work_dirs.entries.push_back(work_dir{".", false, saved_dir{}});

    save_current_work_dir();
    work_dir &target = work_dirs.entries[index];
    if (target.saved) {
        if (saved_dir_return(&target.handle, target.name.c_str(),
                             work_dirs.entries[work_dirs.current].name.c_str()) != 0) {
            error(0, 0, "%s", _("Cannot change working directory"));
            exit_unrecoverable();
        }
    } else {
        // Each relative -C is relative to the one before it.  The one
        // passed through is saved too, so that every directory is entered
        // by name only once.
        if (index > 0 && target.name[0] != '/') {
            work_dir_enter(index - 1);
            save_current_work_dir();
        }
        if (deep_chdir(target.name.c_str()) != 0)
            failure_fatal("chdir", target.name.c_str());
    }
    work_dirs.current = index;
}

char *escape_newlines(const char *text)
{
    size_t extra = 0;
    for (const char *p = text; *p != '\0'; p++)
        if (*p == '\n' || *p == '\\')
            extra++;
    if (extra == 0)
        return nullptr;

    char *copy = static_cast<char *>(alloc_or_die(std::strlen(text) + extra + 1));
    char *out = copy;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\n') {
            *out++ = '\\';
            *out++ = 'n';
        } else if (*p == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return copy;
}

bool unescape_in_place(char *text)
{
    bool all_valid = true;
    char *out = text;
    const char *in = text;
    while (*in != '\0') {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        char next = in[1];
        if (is_octal_digit(next)) {
            unsigned value = 0;
            int digits = 0;
            in++;
            while (digits < 3 && is_octal_digit(*in)) {
                value = value * 8 + static_cast<unsigned>(*in - '0');
                in++;
                digits++;
            }
            *out++ = static_cast<char>(value & 0xff);
            continue;
        }
        char replacement;
        switch (next) {
        case '?': replacement = 127; break;
        case '\\': replacement = '\\'; break;
        case 'b': replacement = '\b'; break;
        case 'f': replacement = '\f'; break;
        case 'n': replacement = '\n'; break;
        case 'r': replacement = '\r'; break;
        case 't': replacement = '\t'; break;
        case '\0':
            // A trailing backslash stays as it is.
            *out++ = *in++;
            all_valid = false;
            continue;
        default:
            *out++ = *in++;
            *out++ = *in++;
            all_valid = false;
            continue;
        }
        *out++ = replacement;
        in += 2;
    }
    *out = '\0';
    return all_valid;
}

int file_status(bool follow_links, const char *name, struct stat *status)
{
    return deep_stat(AT_FDCWD, name, status, follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
}

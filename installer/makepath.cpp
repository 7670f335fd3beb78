// The walk changes into each directory as it goes so that every creation
// works on a short name; it always comes back to where it started.
// Intermediate directories that must end up without owner write or search
// permission are made 0700 first (otherwise the walk could not go on) and
// given their final mode on the way back, deepest first.
//
// Only the last directory is given the owner and group asked for: a parent
// made on the way belongs to whoever runs the walk, so that the new owner of
// the last one cannot rename or replace what the caller keeps beside it.
#include "installer/makepath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/version.h"
#include "support/backup.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/savedir.h"

namespace {

constexpr uid_t unchanged_uid = static_cast<uid_t>(-1);
constexpr gid_t unchanged_gid = static_cast<gid_t>(-1);
constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

struct owned_text {
    char *text;
    ~owned_text() { std::free(text); }
};

bool ownership_given(uid_t owner, gid_t group)
{
    return owner != unchanged_uid || group != unchanged_gid;
}

// An existing final directory: owner and group first, then the mode.
int adjust_existing(const char *path, mode_t mode, uid_t owner, gid_t group)
{
    int result = 0;
    if (ownership_given(owner, group) && chown(path, owner, group) < 0) {
        error(0, errno, _("cannot change owner and/or group of %s"), quote_locale(path));
        result = 1;
    }
    if (chmod(path, mode) < 0) {
        error(0, errno, _("cannot change permissions of %s"), quote_locale(path));
        result = 1;
    }
    return result;
}

// Directories just made are changed without following links, so that a
// link put in their place cannot pass the new owner to something else.
int change_created_owner(const char *name, uid_t owner, gid_t group)
{
    return lchown(name, owner, group);
}

// A line on standard output, beside the copies the engine reports there.
void announce_dir(const char *announce, const char *full_name)
{
    if (!announce)
        return;
    std::printf(announce, quote_locale(full_name));
    std::putchar('\n');
}

// Trailing slashes of the last component go; a name of only slashes keeps
// one.
char *working_copy(const char *path)
{
    char *copy = strdup_or_die(path);
    size_t len = std::strlen(copy);
    while (len > 1 && copy[len - 1] == '/')
        copy[--len] = '\0';
    return copy;
}

struct walk_state {
    char *dirpath;                  // the working copy
    bool changing_dirs = false;     // the walk enters each directory
    saved_dir start;
    bool have_start = false;
    mode_t old_umask = 0;
    std::vector<size_t> reprotect; // positions of the '/' ending each name
};

// Leaving after a failure: umask and working directory as they were.
int fail_walk(walk_state &walk)
{
    umask(walk.old_umask);
    if (walk.have_start) {
        if (walk.changing_dirs) {
            int saved_errno = errno;
            if (saved_dir_return_quietly(&walk.start) != 0)
                error(0, errno, _("failed to return to initial working directory"));
            errno = saved_errno;
        }
        saved_dir_release(&walk.start);
    }
    return 1;
}

}  // namespace

char *directory_part(const char *path)
{
    size_t len = directory_part_length(path);
    if (len == 0)
        return strdup_or_die(".");
    char *part = static_cast<char *>(alloc_or_die(len + 1));
    std::memcpy(part, path, len);
    part[len] = '\0';
    return part;
}

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int make_one_dir(const char *dir, const char *full_name, mode_t mode, bool *created_out)
{
    bool created = mkdir(dir, mode) == 0;
    if (!created) {
        int mkdir_errno = errno;
        struct stat st;
        if (stat(dir, &st) < 0) {
            error(0, mkdir_errno, _("cannot create directory %s"), quote_locale(full_name));
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            error(0, 0, _("%s exists but is not a directory"), quote_locale(full_name));
            return 1;
        }
    }
    if (created_out)
        *created_out = created;
    return 0;
}

int make_dir_path(const char *path, mode_t mode, mode_t parent_mode, uid_t owner, gid_t group,
                  bool keep_existing, const char *announce)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error(0, 0, _("%s exists but is not a directory"), quote_locale(path));
            return 1;
        }
        if (keep_existing)
            return 0;
        return adjust_existing(path, mode, owner, group);
    }

    walk_state walk;
    walk.old_umask = umask(0);
    owned_text copy{working_copy(path)};
    walk.dirpath = copy.text;
    char *dirpath = walk.dirpath;

    mode_t temp_mode = 0700;
    bool reprotecting = true;
    if ((parent_mode & 0300) == 0300) {
        temp_mode = parent_mode;
        reprotecting = false;
    }

    walk.have_start = saved_dir_take(&walk.start) == 0;
    walk.changing_dirs = walk.have_start;
    if (walk.changing_dirs && dirpath[0] == '/' && chdir("/") < 0)
        walk.changing_dirs = false;

    char *slash = dirpath;
    while (*slash == '/')
        ++slash;
    char *component = slash;
    for (;;) {
        slash = std::strchr(component, '/');
        if (!slash)
            break;
        *slash = '\0';
        const char *name = walk.changing_dirs ? component : dirpath;
        bool created = false;
        if (make_one_dir(name, dirpath, temp_mode, &created) != 0)
            return fail_walk(walk);
        if (created) {
            announce_dir(announce, dirpath);
            if (reprotecting)
                walk.reprotect.push_back(static_cast<size_t>(slash - dirpath));
        }
        if (walk.changing_dirs && chdir(name) < 0) {
            error(0, errno, _("cannot chdir to directory %s"), quote_locale(dirpath));
            return fail_walk(walk);
        }
        *slash = '/';
        while (slash[1] == '/')
            ++slash;
        component = slash + 1;
    }

    int result = 0;
    umask(walk.old_umask);
    const char *name = walk.changing_dirs ? component : dirpath;
    bool created = false;
    if (make_one_dir(name, dirpath, mode, &created) != 0)
        return fail_walk(walk);
    if (created)
        announce_dir(announce, dirpath);
    if (ownership_given(owner, group)) {
        int rc = created ? change_created_owner(name, owner, group) : chown(name, owner, group);
        if (rc < 0) {
            error(0, errno, _("cannot change owner and/or group of %s"), quote_locale(dirpath));
            result = 1;
        }
    }
    // Creation may drop the set-id and sticky bits: set them explicitly.
    if ((mode & special_bits) && chmod(name, mode) < 0) {
        error(0, errno, _("cannot change permissions of %s"), quote_locale(dirpath));
        result = 1;
    }

    if (walk.have_start) {
        if (walk.changing_dirs && saved_dir_return_quietly(&walk.start) != 0) {
            error(0, errno, _("failed to return to initial working directory"));
            saved_dir_release(&walk.start);
            return 1;
        }
        saved_dir_release(&walk.start);
    }

    for (auto it = walk.reprotect.rbegin(); it != walk.reprotect.rend(); ++it) {
        dirpath[*it] = '\0';
        if (chmod(dirpath, parent_mode) < 0) {
            error(0, errno, _("cannot change permissions of %s"), quote_locale(dirpath));
            result = 1;
        }
        dirpath[*it] = '/';
    }
    return result;
}

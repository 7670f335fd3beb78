// Names from the archive resolved beneath the extraction directory.
//
// Extraction reaches each name through a descriptor of its parent
// directory, opened from a descriptor of the extraction directory so that
// no symbolic link on the way leads outside it and no ".." climbs out of
// it, and then works on the last component alone, which is never
// followed.  There is no moment between a check and the call it guards in
// which a concurrent change of the tree could steer a call elsewhere:
// every creating, linking, removing, renaming and attribute call goes
// through the parent descriptor.
//
// With -P, or with --follow-outside-links, names are ordinary paths from
// the working directory instead (links on the way followed wherever they
// lead, the last component still not followed).
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "support/deepname.h"

// Where a name's last component lives.
struct beneath_place {
    int dir_fd = -1;    // the parent directory (AT_FDCWD for ordinary paths)
    std::string entry;  // the last component, or the whole name for AT_FDCWD
    held_dir kept;      // dir_fd when beneath_keep gave the place its own
};

// Gives place a descriptor of its own, so that it stays valid while other
// names are resolved.  Returns 0, or -1 with errno set.
int beneath_keep(beneath_place &place);

// Opens the parent directory of name (held by the module, which keeps the
// parents of recent names open for the names that follow: valid until the
// next call that changes the tree under it, or until other lookups push it
// out) and sets place.  Returns 0, or
// -1 with errno set.  A symbolic link on the way that leads outside the
// extraction directory is reported here, naming the link, with exit
// status 2; errno is EXDEV then and beneath_take_refusal tells callers
// not to report the failure again.  With quiet set nothing is reported:
// for checks whose failure is no fault.  A name that is the target of the
// hard link `member` is reported under the member's name.
int beneath_parent(const char *name, beneath_place &place, bool quiet = false,
                   const char *member = nullptr);

// True once after beneath_parent reported a refusal (and clears it).
bool beneath_take_refusal();

// Tells the module that name was removed or renamed by this extraction, so
// that no directory it held for a name through it is used again.
void beneath_forget(const char *name);

// The name of a private entry next to place's entry, for a file made
// aside and renamed over place's entry once complete.
std::string beneath_private_sibling(const beneath_place &place);

// Makes something under a fresh private name next to place's entry:
// `make` (taking the candidate entry, returning 0 or -1 with errno set) is
// called until it succeeds or fails other than with EEXIST.  Returns the
// entry used, or an empty string with errno set.
template <typename Make> std::string beneath_make_aside(const beneath_place &place, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string entry = beneath_private_sibling(place);
        if (make(entry.c_str()) == 0)
            return entry;
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

// A place for entry in the directory of `place`, borrowing its descriptor.
inline beneath_place beneath_next_to(const beneath_place &place, const std::string &entry)
{
    return {place.dir_fd, entry, {}};
}

// The usual calls on name, through its parent; the last component is never
// followed.  Each returns what its *at form returns.
int beneath_stat(const char *name, struct stat *status, bool quiet = false);
int beneath_unlink(const char *name, int flags);
int beneath_chmod(const char *name, mode_t mode);
int beneath_chown(const char *name, uid_t uid, gid_t gid);
int beneath_utimens(const char *name, const struct timespec times[2]);
int beneath_open(const char *name, int flags, mode_t mode = 0);

// Opens the directory entry names in dir_fd (O_PATH), following a link
// only where it stays beneath dir_fd: one step down a name.  -1 with errno
// set (EXDEV for a link that leads elsewhere) on failure.
int beneath_step(int dir_fd, const char *entry);

// fchmodat on dir_fd and entry that never follows entry when it is a
// symbolic link.
int chmod_no_follow(int dir_fd, const char *entry, mode_t mode);

// Closes what the module holds (at the end of extraction).
void beneath_release();

// Creating a directory with all its missing parents, and the small path
// routines the installer and the copy engine share.
#pragma once

#include <sys/types.h>

// Creates path and every missing directory above it.  Intermediate
// directories end up with parent_mode, the last one with mode; those that
// are created get owner and group (all bits set: leave unchanged).  An
// existing final directory is given owner, group and mode unless
// keep_existing.  announce, when not null, is a format with one %s that is
// reported for every directory created (and for the final one always).
// Returns 0, or 1 after reporting.  The working directory and the umask are
// the caller's again on return (except after a reported failure to return to
// the starting directory).
int make_dir_path(const char *path, mode_t mode, mode_t parent_mode, uid_t owner, gid_t group,
                  bool keep_existing, const char *announce);

// Creates dir (a name relative to the current directory) with mode; an
// existing directory of that name counts as success.  Messages name
// full_name.  *created_out (when not null) tells whether this call created
// it.  Returns 0 or 1.
int make_one_dir(const char *dir, const char *full_name, mode_t mode, bool *created_out);

// A newly allocated copy of the directory part of path: "." when it has
// none, "/" for a name directly under the root.
char *directory_part(const char *path);

// True when path (links followed) is a directory.
bool is_directory(const char *path);

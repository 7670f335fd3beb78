// Creating a directory with all its missing parents, and the small path
// routines the installer and the copy engine share.
#pragma once

#include <sys/types.h>

// Creates path and every missing directory above it.  Intermediate
// directories that are created end up with parent_mode and the caller's
// own owner and group; existing ones are left as they are.  The last one
// gets mode, and owner and group (all bits set: leave unchanged); an
// existing last directory is given them too unless keep_existing.
// announce, when not null, is a format with one %s for the quoted name,
// printed as a line on standard output for every directory created.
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

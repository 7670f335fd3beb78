// File-system helpers shared by the archive operations: removal of files
// and trees, the -C working directories, backslash escapes in names and
// status queries with or without following symbolic links.
#pragma once

#include <sys/stat.h>

// Removes name: a file, a symbolic link, an empty directory, or with
// recursive set a whole tree (depth first).  Returns true when the name was
// removed, false otherwise with errno describing the failure (the first
// failing entry's errno for a tree).  Prints nothing.
// Root (extraction.running_as_root) tries rmdir(2) before unlink(2), so
// that it never unlinks a directory (which the kernel might allow it to
// do); for anyone else a directory is only attempted when unlink(2) fails
// with EPERM.
bool remove_path(const char *name, bool recursive);

// rmdir(2) after skipping leading "./" components.  Returns -1 with errno 0
// without calling rmdir when what is left is empty or ".", so the working
// directory is never removed this way.
int rmdir_guarded(const char *name);

// Registers a -C directory (the name is copied) and returns its index.
// Index 0 is the starting directory, created with the first call.  A name
// made only of "./" components (but not empty) returns the index of the
// last entry: such a -C changes nothing.
int work_dir_add(const char *name);

// Makes the directory of the given index the working directory.  Relative
// names are entered from the previous -C directory; once entered, a
// directory is re-entered through a saved handle.  Never returns on
// failure: the run ends through exit_unrecoverable.
// REQUIRES: index is 0 or was returned by work_dir_add.
void work_dir_enter(int index);

// The index of the -C directory the process is in now (0 at start).
int work_dir_current_index();

// Returns a newly allocated copy of text (free with free()) in which each
// newline is written as backslash + 'n' and each backslash as two
// backslashes, or null when text holds neither (use text itself then).
char *escape_newlines(const char *text);

// Undoes backslash escapes in place: 1 to 3 octal digits, '?' (DEL),
// '\\', 'b', 'f', 'n', 'r', 't'.  Returns true when every escape was valid;
// an invalid one (or a trailing backslash) is kept as it stands.
bool unescape_in_place(char *text);

// stat(2) with follow_links, lstat(2) without; returns what they return.
int file_status(bool follow_links, const char *name, struct stat *status);

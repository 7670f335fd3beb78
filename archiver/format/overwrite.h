// The backup made before a file is overwritten (--backup), and its undo
// when the new file could not be written: used for extracted files and for
// the archive itself when it is created or written through a filter.
#pragma once

#include <cstdio>

// Moves an existing file aside under the backup name of the run's backup
// type before it is overwritten.  With is_archive set, a remote archive
// name (host:file) and character or block devices are left alone.
// Directories are never backed up.  At most one backup is pending; the
// next call forgets the previous one.
// With --verbose the renaming is told on `listing`, the stream of the
// listing lines.
// Returns true when the caller may go on (nothing needed saving, or the
// backup was made), false when the backup failed (already reported, exit
// status 2).
bool backup_before_overwrite(const char *name, bool is_archive, FILE *listing);

// Moves the pending backup, if any, back to its original name and forgets
// it, telling it on `listing` with --verbose.  A failure is reported (exit
// status 2); nothing is returned.
void undo_backup(FILE *listing);

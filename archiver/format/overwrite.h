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

// While a new archive is written beside an old one that the backup moved
// aside, the old one must come back under its name if the run ends before
// the new one takes it: by a fatal error, a signal or an early exit. Armed
// by the opener once both exist; disarmed when the new archive has taken
// the name or the backup has been undone. return_archive_backup_now is
// safe in a signal handler and at exit: it puts the old archive back only
// while armed, only in the process that armed it, and never over a file
// that has meanwhile appeared under the name.
void arm_archive_backup_return();
void disarm_archive_backup_return();
void return_archive_backup_now();

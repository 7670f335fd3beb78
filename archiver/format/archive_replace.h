#pragma once
// Keeping the user's only good copy of an archive through any interruption.
//
// Replacing: a new archive for a local regular file is written into a
// temporary file in the archive's directory (unnamed where the file system
// allows it) and only once it is complete, flushed and given the old
// file's permissions is it renamed over the archive's name.  Until then
// the old archive is untouched; a run whose archive could not be written,
// compressed or verified, or that is interrupted or killed, leaves it as it
// was.  A file left out with an error does not stop the replacement.
//
// Appending: the first block written over the old end of the archive is
// held back and written last, after everything behind it has been flushed,
// so that until that one block is in place the old end marker still ends
// the archive.
//
// Locking: a run that changes a local regular-file archive in place holds
// an exclusive advisory lock on it for the whole run, a run that reads one
// a shared lock, so that no reader sees a half-changed archive and no two
// changes interleave.  Creation that replaces the archive never changes
// the old file's bytes: it holds the exclusive lock only around the
// rename, so that it can read its names from a reader of the old archive.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "archiver/format/buffer.h"

// Starts a replacement of the archive `name`.  Returns a read-write
// descriptor of the temporary file that takes its place, or -1 when the
// archive is to be written in place: a name that is no local regular file
// (nor absent), one with other hard links, owned by another user (unless
// run as root), one this process may not write, in a directory that cannot
// be written, or a temporary file that cannot be made.  At most one replacement is pending.
int replace_begin(const char *name);

// Whether a replacement is pending.
bool replace_pending();

// The new archive being complete, takes the exclusive lock on the file
// that now bears the archive's name (waiting for its holder as
// archive_lock_for does), kept until replace_finish has renamed over it.
// Nothing to lock (no file, no regular one, no locks) is no failure.
void replace_lock_old_archive();

// Makes the file `name` in the directory open on `dir_fd` go when the run
// ends (at exit, or by a signal whose default action ends it) until
// keep_at_run_end is called.  One such file at a time.
void remove_at_run_end(int dir_fd, const char *name);
void keep_at_run_end();

// Holds the signals whose default action ends the run (those of faults
// and of job control excepted) until release_ending_signals, so that one
// that arrives takes effect once the work in between is done.
void hold_ending_signals();
void release_ending_signals();

// Ends the pending replacement: with `complete`, flushes the temporary
// file, gives it the old file's permission bits (and as root its owner and
// group), renames it over the archive's name and flushes the directory;
// without it, or when any of that fails (reported), removes the temporary
// file and leaves the old archive alone.  Returns true when the new
// archive took the name (or nothing was pending and `complete` is set).
bool replace_finish(bool complete);

// Takes the advisory lock on the archive named by the settings, about to
// be opened for `mode`: exclusive for writing and update, shared for
// reading.  A name that does not exist yet has nothing to lock, except
// for update of a plain archive, which makes the file here as its opening
// would.  After a second of waiting the user is told who is waited for.  When the name no longer leads to the locked file once the lock is
// held (it was replaced meanwhile), the new file is locked instead.
// Standard streams, remote archives, names that are no regular file, file
// systems without locks and files that cannot be opened go unlocked.  The
// lock is kept until the run ends; a call while one is held does nothing.
// Returns true when this call took the lock.
bool archive_lock_for(archive_open_mode mode);

// Turns the lock held on the archive into an exclusive or a shared one.
void archive_lock_exclusively(bool exclusive);

// Forgets the pending replacement and the held lock, closing what they
// hold.  For unit tests.
void archive_replace_reset_for_tests();

#pragma once
// Opening and closing the archive of one operation: a local file, a
// standard stream, a remote archive or a device, the refusal of a
// terminal, the compression filters, the detection of a compressed archive
// read without a compression option, and reading ahead on pipes.  What
// passes once the archive is open is the record buffer's (buffer.h).

#include "archiver/format/buffer.h"

// Opens the archive named by the settings for one operation, allocates the
// record and reads the first record (reading, update).  Every failure is
// fatal with its message.
void buffer_open(archive_open_mode mode);

// Writes the last record when writing, drains a pipe when reading, runs the
// verification hook, closes the archive, waits for a compression child and
// reports its end (status 2 on failure), and frees the buffer.  Returns
// true when all of that went without error: everything written is then in
// the archive (a verification that found differences counts as an error).
bool buffer_close();

// Puts the format layer back as at start-up: the buffer state (freeing
// what an archive left open holds), its hooks, the buffer's own
// bookkeeping and the header code's once-per-run warnings.  For unit
// tests, which run many cases in one process.
void buffer_reset_for_tests();

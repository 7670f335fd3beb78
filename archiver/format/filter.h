#pragma once
// Compression filter processes.
//
// With a compression program the record buffer exchanges its records with a
// pipe.  Between the pipe and the real archive sit a child and, when the
// compressor cannot work on the archive file directly, a grandchild running
// the compressor.  The child and the grandchild never return into the
// operation code: they end in the compressor, in _exit, or in a fatal error.

#include <sys/types.h>

// Starts the compressor for writing.  On return archive_buffer.archive_handle
// is the write end of a pipe.  Failures are fatal.
void start_write_filter();

// Starts the compressor for reading ("-d").  On return archive_handle is the
// read end of a pipe and run_settings.read_full_records is on.
void start_read_filter();

// Waits for the filter child (if any) and reports a failed end with
// "Child died with signal %d" / "Child returned status %d", setting the exit
// status to 2.  Resets archive_buffer.filter_child_pid.
void wait_for_filter_child();

// Makes `from` available as `to`: closes `to`, duplicates `from` onto it and
// closes `from`.  Does nothing when they are equal.  Failures are fatal.
void move_descriptor(int from, int to);

// Closes one end of a pipe; a failure is reported as an error on "(pipe)".
void close_pipe_end(int fd);

// True when `name` is a regular file, or does not exist at all.
bool archive_is_plain_file(const char* name);

#pragma once
// Compression filter processes.
//
// With a compression program the record buffer exchanges its records with a
// pipe.  Between the pipe and the real archive sit a child and, when the
// compressor cannot work on the archive file directly, a grandchild running
// the compressor.  The child and the grandchild never return into the
// operation code: they end in the compressor, in _exit, or in a fatal error.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The child of each filter reblocks through `record`, a record area of
// run_settings.record_size bytes (the buffer's, which the child inherits).

// Starts the compressor for writing.  On return archive_buffer.archive_handle
// is the write end of a pipe.  Failures are fatal.
void start_write_filter(char *record);

// Starts the compressor for reading ("-d").  On return archive_handle is the
// read end of a pipe and run_settings.read_full_records is on.
void start_read_filter(char *record);

// Starts the decompressor for an archive already open on `archive` and
// read so far into `record`, its first `prefix_size` bytes.  A local regular file is handed to the
// decompressor from its start; anything else (a pipe, a device, a remote
// archive) goes on being read by the child, which gives the decompressor
// the bytes already read first.  The parent's own copy of `archive` is
// closed (standard input is left open); on return archive_handle is the
// read end of a pipe, as after start_read_filter.
void start_read_filter_on(int archive, char *record, std::size_t prefix_size);

// The longest signature of a compressed stream.
constexpr std::size_t COMPRESSION_MAGIC_MAX = 6;

// The decompressing program for a stream that begins with `bytes`
// (`count` of them), or null when none is recognised.
const char *compressor_for_magic(const char *bytes, std::size_t count);

// The compressing program for an archive name by its suffix (.gz, .tbz2,
// .zst, ...), or null.
const char *compressor_for_suffix(const char *name);
// The compression suffix (".gz", ".tgz", ...) that name ends in, or null.
const char *compression_suffix_of(const char *name);

// True when `program` is one of the programs whose streams
// compressor_for_magic recognises.
bool compressor_is_known(const char *program);

// The compression levels `program` (one of the programs chosen by the
// compression options) takes as its own "-N" option: true with the range,
// or false when it takes none (compress, or an unknown command).
bool compression_level_range(const char *program, int *lowest, int *highest);

// The words that ask `program` for compression at `level`, appended to a
// compressing command: "-9", or "--ultra -22" for zstd's highest levels.
// REQUIRES: compression_level_range(program) holds `level`.
std::vector<std::string> compression_level_words(const char *program, int level);

// True when the first word of `command` names a program that can be run:
// a path with a slash that is executable, or a name found executable along
// PATH.  False with errno (ENOENT, EACCES) otherwise.
bool compressor_can_run(const char *command);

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
bool archive_is_plain_file(const char *name);

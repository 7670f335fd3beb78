#pragma once
// The archive through a built-in codec: the record buffer hands its records
// to the codec and the codec's output to the archive, or reads the archive
// into the codec and the codec's output into its records.  No process and
// no pipe stand between them.  Which archives go this way is decided at
// open time (archive_open.h); the archive itself is opened as a plain one.

#include <sys/types.h>

#include <cstddef>

#include "archiver/format/codec.h"

// The built-in codec for the compression program of the archive, when
// there is one and the program was not given as a command (-I).
bool archive_codec_built_in(codec_kind *kind);

// Starts the codec on the archive open on archive_buffer.archive_handle and
// installs the calls below as archive_buffer.codec.  Reading: `prefix`
// holds the first `prefix_size` bytes already read from the archive (they
// are decompressed first).  Failures are fatal.
void archive_codec_start(codec_kind kind, bool writing, const char *prefix,
                         std::size_t prefix_size);

// Up to `size` bytes of decompressed data at `where`; 0 at the end of the
// compressed data.  A damaged or cut stream is fatal, with the codec's
// message.  Read errors are reported and retried as the record reader's.
ssize_t archive_codec_read(char *where, std::size_t size);

// Compresses one record and writes whatever output is ready.  Returns
// `size`, or, when writing the output failed, what write_record_to
// returned for it, with errno.
ssize_t archive_codec_write(const char *record, std::size_t size);

// The end of the records.  Writing: the rest of the compressed stream goes
// out (fatal on a failed write).  Reading: the stream is read to its end
// so that its check is verified; a failure is reported (status 2) and
// false returned.
bool archive_codec_finish();

// Stops the codec and frees it (nothing when none runs).
void archive_codec_release();

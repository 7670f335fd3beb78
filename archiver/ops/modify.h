// Changing an existing archive in place: append (-r), update (-u),
// concatenate (-A) and delete (--delete).  The entry points run_append_update
// and run_delete are declared with the other operations in operations.h.
#pragma once

#include <cstdint>

#include "archiver/ops/operations.h"

// Copies the bytes of the archive file `name` into the archive being
// written, at the cursor, zero-padding the last block.  Open and status
// failures are reported (status 2) and the file is passed over; a file that
// cannot be read or shrinks while it is copied is reported (status 2) and
// the rest of its declared length is written as zeros, so that the archive
// keeps its block structure.  The archive itself is never copied into
// itself.
// REQUIRES: the record buffer is open and writing.
void append_archive_file(const char *name);

// Moves the archive's position by a signed number of records: the tape
// request first, then seeking (clamped at 0).  Returns 0, or -1 after
// reporting the failed seek (status 2).
int reposition_archive(std::int64_t records);

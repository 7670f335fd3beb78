// Comparison of an archive with the file system (-d), and the verification
// pass (-W) that reads a just-written archive back and compares it.
//
// A difference is not an error: it prints "NAME: TEXT" on the listing
// stream and raises the exit status to 1.  Failures to read the file system
// are errors (status 2) reported as everywhere else, except a file that does
// not exist, which is a difference reported in the warning form.
// Member names are used as they are stored: no leading '/' is removed and
// no ".." component refused.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

union archive_block;

// Receives `count` bytes of member data at `bytes`, with the context its
// caller handed to feed_member_data.  Returns true to go on comparing,
// false once a difference was reported; the rest of the member is then
// consumed without comparison.
using data_processor = bool (*)(void *context, std::size_t count, const char *bytes);

// The file a member's data is compared with, the context of
// compare_raw_data: its descriptor (-1 when none is open) and room for
// `count` bytes of it.
struct compare_file {
    int fd = -1;
    char *buffer = nullptr;
};

// Allocates the comparison buffer (one record); memory exhaustion ends the
// program.  Calling it again keeps the buffer.
void compare_setup();

// Compares current_member (its header at the cursor, as read by
// read_member_header) with the file system and consumes the member.
// REQUIRES: compare_setup was called.
void compare_member();

// Prints "NAME: MESSAGE" for the current member when message is not null,
// and raises the exit status to 1 in any case.
void note_difference(const char *message);

// Passes the member's next `size` bytes of data through `processor` with
// `context`, consuming them and tracking the bytes left (the caller names
// the member with buffer_track_member).  The archive ending first is
// reported with exit status 2.
void feed_member_data(std::int64_t size, data_processor processor, void *context);

// Processors.  ignore_data always goes on.  compare_raw_data reads `count`
// bytes of the file its context (a compare_file) names and compares them
// with the data.
bool ignore_data(void *context, std::size_t count, const char *bytes);
bool compare_raw_data(void *context, std::size_t count, const char *bytes);

// Takes the file's status (stat with --dereference, else lstat) into
// *status.  A missing file is a difference (warning form), any other
// failure an error; both return false.
bool status_for_compare(const char *name, struct stat *status);

// Rewinds the archive just written and compares every member with the
// file system; the buffer is left in the writing direction.  A medium that
// cannot be rewound is an error: nothing could be verified.
void verify_written_archive();

// With --verify: remembers that creation is about to write the member for
// file `name` under the name `stored`, for the verification pass to find
// the file again. Does nothing without --verify. The header writer's begin
// hook.
void note_written_member(const char *name, const char *stored);

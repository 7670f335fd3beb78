#pragma once
// Magnetic-tape and floppy control on local archive descriptors.
//
// Each movement first asks the device through its tape ioctl, retries once
// when that fails with an I/O error, and falls back to seeking when the
// device refuses (a plain file or a pipe is not a tape).

#include <sys/types.h>

#include <cstdint>

// Moves the position by `records` records of `record_size` bytes (negative:
// backwards).  The seek target is clamped at 0.  Returns 0 on success, -1 on
// failure with errno set; *target (when not null) receives the seek target
// that was tried, for the caller's message.
int tape_move_records(int fd, std::int64_t records, std::uint32_t record_size,
                      std::int64_t *target);

// Steps back one record.  Returns 0 when the position is now exactly one
// record earlier (or 0), -1 otherwise.
int tape_step_back_record(int fd, std::uint32_t record_size);

// Steps back over one file mark, or seeks to the start of the file.
// Returns 0 on success, -1 when the position is not the start.
int tape_step_back_file(int fd);

// Asks a floppy device to drop its buffers; the result may be ignored.
int floppy_flush(int fd);

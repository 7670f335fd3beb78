// The listing line of a member: "-t" and the verbose lines of extraction,
// comparison and creation, with its time form and the running width of
// its owner/size column.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "archiver/format/member.h"

// Prints the listing line for current_member (its header and name) to the
// listing stream. `kind` magic_none: the header carries no user or group
// names.
void print_listing_line(magic_kind kind);

// The verbose line of a header being written; install_hooks makes it
// header_writer_hooks.listing.
void listing_of_written_header(const archive_block *block, const char *name,
                               const std::string &extended, magic_kind kind);

// The "Creating directory:" line of extraction (verbose above 1 only);
// prints the first `length` bytes of the quoted name.
void print_creating_directory(const char *name, size_t length, mode_t mode);

// The listing form of a time: "YYYY-MM-DD HH:MM:SS" in local time (UTC
// with --utc), ".NNNNNNNNN" after it with --full-time; or the seconds
// right-aligned in 19 columns when the time cannot be converted.
std::string format_listing_time(time_t seconds, long nanoseconds = 0);

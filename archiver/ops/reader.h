// Reading an archive member by member: the read loop, member selection,
// skipping members that are not wanted and the -t handler. A member's
// header is decoded by format/member, its listing line printed by listing.
#pragma once

#include "archiver/format/member.h"

// The current archive member, the one instance the handlers share: the
// read loop fills it through read_member_header.
extern member_info current_member;

// Forgets the names of the current member and of the member being written,
// and the extended-header values held for the next member: the record
// buffer's forget_current_member hook, run when an archive opens or closes.
void forget_current_member();

// A per-member handler: works on current_member and consumes the member
// (header, extension blocks, data) itself.
using member_handler = void (*)();

// The read loop of list, compare and extract: opens the archive, hands
// every selected member to `handler`, skips the others, closes the archive
// and reports names never found.
void for_each_member(member_handler handler);

// What the read loop met before the block it reads now: nothing yet, a
// good header, or a block that is not one.
enum class previous_header { NONE, GOOD, BAD };

// The header step shared by the read loops of listing, comparison,
// extraction, appending and deletion: reads with `read` (read_member_header
// or a wrapper) until what it returns is not a bad block, passing over each
// bad block. The first of each run of bad blocks is reported, as "This does
// not look like a stowa archive" and "Skipping to next header" when no good
// header came before it, else the second alone, with exit status 2.
// `previous` carries from one call to the next; never hs_bad_checksum.
header_status read_header_past_bad_blocks(previous_header &previous, header_status (*read)());

// The listing handler of -t.
void list_member();

// Consumes the current member (skip_member).
void skip_current_member();

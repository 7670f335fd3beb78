// Reading an archive member by member: header validation, long names and
// link targets, decoding into current_member, member selection, the
// listing line, and skipping members that are not wanted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "archiver/format/header.h"

// The decoded current archive member; one process-wide instance.
struct member_info {
    // The header inside the record buffer; valid until the next record
    // exchange (that is, until the next cursor_block() past this record).
    archive_block *header = nullptr;
    // The long name, or prefix "/" name (POSIX magic, non-empty prefix), or
    // the name field.
    std::string name;
    // The long link target, or the linkname field.
    std::string link_target;
    magic_kind magic = magic_none;       // set by decode_member_header
    mode_t mode = 0;                     // the 12 permission bits
    uint32_t uid = 0;
    uint32_t gid = 0;
    dev_t device = 0;                    // major * 256 + minor for devices, else 0
    int64_t size = 0;                    // bytes of member data; 0 for hard links
    time_t mtime = 0;
    time_t atime = 0;                    // legacy magic with incremental only
    time_t ctime = 0;                    // likewise
    // The raw "L" record that preceded this header: a copy of its header
    // block, its data and a NUL; empty when there was none. Its length in
    // blocks (header + data blocks), 0 when none.
    std::vector<char> long_name_record;
    size_t long_name_blocks = 0;
    // The same for a "K" record.
    std::vector<char> long_link_record;
    size_t long_link_blocks = 0;
};

extern member_info current_member;

// The most bytes of member data that reading holds in memory as one piece
// of text: a long name or link target ("L", "K"), a mangled-names script
// ("N"), one name of a directory's entry list. No file system takes a name
// anywhere near this long; more is corrupt input, refused without being held.
constexpr std::uint64_t MEMBER_TEXT_LIMIT = 1024 * 1024;

enum header_status {
    hs_ok,             // a member header; current_member.name/link_target set
    hs_long_record,    // raw mode only: an "L" or "K" record, not consumed
    hs_zero_block,     // an all-zero block (not consumed)
    hs_end_of_archive, // no more blocks
    hs_bad_checksum,   // not a valid header (not consumed)
};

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

// Reads the next header at the cursor into current_member (header, name,
// link_target, size). With raw false, long-name and long-link records are
// read and absorbed; with raw true they come back as hs_long_record and
// stay unconsumed. The header block itself is never consumed.
// A long record too large to hold ends the run (memory exhausted).
header_status read_member_header(bool raw);

// Fills info's mode, mtime (atime, ctime with legacy magic and
// incremental), uid and gid (when with_ids, or always for headers without
// magic) and device from `block`. Stores the magic kind in
// *magic_kind_out when that is not null, and in info->magic.
void decode_member_header(const archive_block *block, member_info *info,
                          magic_kind *magic_kind_out, bool with_ids);

// The listing handler of -t.
void list_member();

// Prints the listing line for current_member (its header and name) to the
// listing stream. `kind` magic_none: the header carries no user or group
// names.
void print_listing_line(magic_kind kind);

// The "Creating directory:" line of extraction (verbose above 1 only);
// prints the first `length` bytes of the quoted name.
void print_creating_directory(const char *name, size_t length, mode_t mode);

// Consumes ceil(size / 512) blocks of member data; the archive ending
// first is fatal.
void skip_member_data(int64_t size);

// Consumes the current header, its sparse extension blocks and its data.
void skip_current_member();

// The listing form of a time: local "YYYY-MM-DD HH:MM:SS", or the seconds
// right-aligned in 19 columns when the time cannot be converted.
std::string format_listing_time(time_t seconds);

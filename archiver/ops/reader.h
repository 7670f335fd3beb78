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

#include "archiver/format/extended.h"
#include "archiver/format/header.h"
#include "archiver/ops/sparse.h"

// Bits of member_info.held_fields and of member_report_fields: the header
// fields whose decoding had something to say.
constexpr unsigned FIELD_MODE = 1u << 0;
constexpr unsigned FIELD_MTIME = 1u << 1;
constexpr unsigned FIELD_ATIME = 1u << 2;
constexpr unsigned FIELD_CTIME = 1u << 3;
constexpr unsigned FIELD_UID = 1u << 4;
constexpr unsigned FIELD_GID = 1u << 5;
constexpr unsigned FIELD_DEVICE = 1u << 6;
// What a handler that restores or compares a member uses.
constexpr unsigned FIELDS_ALL = 0x7f;
// What the long listing and the up-to-date check use.
constexpr unsigned FIELDS_NO_IDS = FIELD_MODE | FIELD_MTIME | FIELD_ATIME | FIELD_CTIME |
                                   FIELD_DEVICE;

// The current archive member, one process-wide instance. read_member_header
// fills every field for each member it hands over, in one place: first the
// header fields, then the long-name and long-link records, then the
// extended headers ("g" values, overridden by the "x" that precedes the
// member). No field keeps a value from an earlier member.
struct member_info {
    // Where the header lies in the record buffer: for consuming it
    // (advance_past) and what follows it. Valid until the next record
    // exchange, that is until the cursor moves past this record.
    archive_block *header = nullptr;
    // A copy of the header block as read, for handlers that need its raw
    // bytes (sparse map, continuation offset) after consuming it. Valid
    // until the next read_member_header.
    archive_block block = {};
    std::string name;        // path; long name; prefix "/" name; name field
    std::string link_target; // linkpath; long link; linkname field
    std::string uname;       // uname; the field (empty without magic)
    std::string gname;       // gname; the field (empty without magic)
    char type = 0;           // the type flag
    magic_kind magic = magic_none;
    mode_t mode = 0;         // the 12 permission bits
    // The ids to restore: of uname and gname when they name a user and a
    // group here (unless --numeric-owner), else as archived (uid, gid or
    // the fields).
    // Looking the names up costs a user-database search, so it waits for
    // member_report_fields with FIELD_UID or FIELD_GID: read the ids only
    // after that call.
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool owner_resolved = false;  // uid and gid have been looked up
    bool uid_extended = false;  // uid came from an extended header
    bool gid_extended = false;
    int64_t size = 0;        // bytes of member data; 0 for hard links
    time_t mtime = 0;
    long mtime_nsec = 0;
    time_t atime = 0;        // legacy magic with incremental, or extended atime
    long atime_nsec = 0;
    bool has_atime = false;  // an archived atime is there to restore
    time_t ctime = 0;
    long ctime_nsec = 0;
    uint32_t dev_major = 0;  // the two device fields, char and block devices only
    uint32_t dev_minor = 0;
    dev_t device = 0;        // makedev(dev_major, dev_minor), else 0
    // Fields whose decoding held back a message, still to be reported by
    // member_report_fields (FIELD_ bits).
    unsigned held_fields = 0;
    // The raw "L" record that preceded this header: a copy of its header
    // block, its data and a NUL; empty when there was none. Its length in
    // blocks (header + data blocks), 0 when none.
    std::vector<char> long_name_record;
    size_t long_name_blocks = 0;
    // The same for a "K" record.
    std::vector<char> long_link_record;
    size_t long_link_blocks = 0;
    // The extended attributes and ACLs its "x" header carried.
    attribute_records attributes;
    // The sparse map's values its extended headers carried.
    sparse_map_values sparse_values;
    // A continuation header's offset its extended header carried; -1 none.
    int64_t volume_offset = -1;
    // The same for the "x" extended header that described this member.
    std::vector<char> extended_record;
    size_t extended_blocks = 0;
};

extern member_info current_member;

// The most bytes of member data that reading holds in memory as one piece
// of text: a long name or link target ("L", "K"), a mangled-names script
// ("N"), one name of a directory's entry list. No file system takes a name
// anywhere near this long; more is corrupt input, refused without being held.
constexpr std::uint64_t MEMBER_TEXT_LIMIT = 1024 * 1024;

enum header_status {
    hs_ok,             // a member header; current_member filled
    hs_long_record,    // raw mode only: an "L", "K", "x" or "g" record, not consumed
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

// Reads the next header at the cursor into current_member, every field.
// With raw false, long-name, long-link and extended header records are
// read and absorbed; with raw true they come back as hs_long_record and
// stay unconsumed. The header block itself is never consumed.
// A long record over MEMBER_TEXT_LIMIT is reported and its member passed
// over; an extended header over EXTENDED_HEADER_MAX is reported and its
// data passed over unread, and the member is read from its own fields.
header_status read_member_header(bool raw);

// Prints, once per member, the messages held back while the fields in
// `fields` (FIELD_ bits) of current_member were decoded: a handler calls it
// for the fields it uses, so that a member passed over says nothing.
void member_report_fields(unsigned fields);

// While set, every "g" header the reader absorbs is handed over whole
// (header and data blocks) as it is read: the deletion rewrite keeps them.
extern void (*global_header_hook)(const char *blocks, size_t count);

// Fills *info from a header this program is writing and the extended
// header data written before it (empty when none), for the verbose line.
void decode_written_header(const archive_block *block, const std::string &extended,
                           member_info *info);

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

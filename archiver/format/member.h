// An archive member as read: the header fields, the long-name and
// long-link records ("L", "K") and the extended headers ("x", "g") in
// front of it, decoded into one member_info; the messages its fields hold
// back until a handler uses them; and passing over a member unread.
//
// Extended-header keys are matched through one table in member.cpp,
// `extended_keys`. A row is either an exact key ("mtime") with a routine
// that puts its value over the member's fields, or a key family: a prefix
// ("SCHILY.xattr.") under which every key belongs to the row, collected
// into one member_info field of type std::vector<family_value>. Adding a
// family takes two lines:
//   1. a field here:      std::vector<family_value> xattrs;
//   2. a row there:       {"SCHILY.xattr.", KEY_FAMILY, nullptr, &member_info::xattrs},
// The reader then fills the field for every member: one entry per key of
// the family in force (its "x" value over its "g" value; an empty value
// cancels the key), the prefix taken off, in the order the keys first
// appeared. Nothing else needs to know the family. A family of a member's
// own (KEY_MEMBER_FAMILY, the extended attributes) is taken from the "x"
// header alone, and an empty value there is a value like any other.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "archiver/format/layout.h"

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

// What the extended header of a sparse member carries in place of fields
// too small for it (see SPARSE_REALSIZE_KEY): the real size, -1 when not
// given, and the offsets of the regions in map order, when given.
struct sparse_map_values {
    std::int64_t real_size = -1;
    bool offsets_given = false;
    std::vector<std::int64_t> offsets;
};

// One key of a key family in force for a member: the key with the
// family's prefix taken off, and its value (never empty).
struct family_value {
    std::string name;
    std::string value;
};

// A member as read_member_header hands it over. Every field is filled for
// each member, in one place: first the header fields, then the long-name
// and long-link records, then the extended headers ("g" values, overridden
// by the "x" that precedes the member). No field keeps a value from an
// earlier member.
struct member_info {
    // Where the header lies in the record buffer: for consuming it
    // (advance_past) and what follows it. Valid until the next record
    // exchange, that is until the cursor moves past this record.
    archive_block *header = nullptr;
    // A copy of the header block as read, for handlers that need its raw
    // bytes (sparse map, continuation offset) after consuming it. Valid
    // until the next read_member_header.
    archive_block block = {};
    std::string name;         // path; long name; prefix "/" name; name field
    std::string link_target;  // linkpath; long link; linkname field
    std::string uname;        // uname; the field (empty without magic)
    std::string gname;        // gname; the field (empty without magic)
    char type = 0;            // the type flag
    magic_kind magic = magic_none;
    mode_t mode = 0;  // the 12 permission bits
    // The ids to restore: of uname and gname when they name a user and a
    // group here (unless --numeric-owner), else as archived (uid, gid or
    // the fields).
    // Looking the names up costs a user-database search, so it waits for
    // member_report_fields with FIELD_UID or FIELD_GID: read the ids only
    // after that call.
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool owner_resolved = false;  // uid and gid have been looked up
    bool uid_extended = false;    // uid came from an extended header
    bool gid_extended = false;
    int64_t size = 0;  // bytes of member data; 0 for hard links
    time_t mtime = 0;
    long mtime_nsec = 0;
    time_t atime = 0;  // legacy magic with incremental, or extended atime
    long atime_nsec = 0;
    bool has_atime = false;  // an archived atime is there to restore
    time_t ctime = 0;
    long ctime_nsec = 0;
    uint32_t dev_major = 0;  // the two device fields, char and block devices only
    uint32_t dev_minor = 0;
    dev_t device = 0;  // makedev(dev_major, dev_minor), else 0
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
    // The sparse map's values its extended headers carried.
    sparse_map_values sparse_values;
    // A continuation header's offset its extended header carried; -1 none.
    int64_t volume_offset = -1;
    // The file's extended attributes its "x" header carried (SCHILY.xattr.
    // records, the name after the prefix; an empty value is a value), and
    // its ACLs in text form (SCHILY.acl.access, SCHILY.acl.default).
    std::vector<family_value> xattrs;
    bool has_access_acl = false;
    std::string access_acl;
    bool has_default_acl = false;
    std::string default_acl;
    // The same for the "x" extended header that described this member.
    std::vector<char> extended_record;
    size_t extended_blocks = 0;
    // Archive block number where this member's records begin: its first
    // long-name, long-link or extended header, else its header.  Records
    // of a member passed over unread (see MEMBER_TEXT_LIMIT) lie before it.
    uint64_t first_block = 0;
    // The global extended headers among those records, each as its first
    // block number and its length in blocks: they describe later members
    // too, whatever becomes of this one.
    std::vector<std::pair<uint64_t, uint64_t>> global_spans;
};

// The most bytes of member data that reading holds in memory as one piece
// of text: a long name or link target ("L", "K"), a mangled-names script
// ("N"), one name of a directory's entry list. No file system takes a name
// anywhere near this long; more is corrupt input, refused without being held.
constexpr std::uint64_t MEMBER_TEXT_LIMIT = 1024 * 1024;

enum header_status {
    hs_ok,              // a member header; *out filled
    hs_long_record,     // raw mode only: an "L", "K", "x" or "g" record, not consumed
    hs_zero_block,      // an all-zero block (not consumed)
    hs_end_of_archive,  // no more blocks
    hs_bad_checksum,    // not a valid header (not consumed)
};

// Reads the next header at the cursor into *out, every field. With raw
// false, long-name, long-link and extended header records are read and
// absorbed; with raw true they come back as hs_long_record and stay
// unconsumed. The header block itself is never consumed; out->header
// points at it for every status but hs_end_of_archive.
// A long record over MEMBER_TEXT_LIMIT is reported and its member passed
// over; an extended header over EXTENDED_HEADER_MAX is reported and its
// data passed over unread, and the member is read from its own fields.
// The "g" values stay in force until forget_extended_values.
// REQUIRES: an archive open for reading; out is not null.
header_status read_member_header(bool raw, member_info *out);

// Prints, once per member, the messages held back while the fields in
// `fields` (FIELD_ bits) of *member were decoded: a handler calls it for
// the fields it uses, so that a member passed over says nothing. With
// FIELD_UID or FIELD_GID, the owner names are looked up first (see
// member_info::uid).
void member_report_fields(member_info *member, unsigned fields);

// Fills *info from a header this program is writing and the extended
// header data written before it (empty when none), for the verbose line.
void decode_written_header(const archive_block *block, const std::string &extended,
                           member_info *info);

// Forgets the "g" values and a waiting "x" header: an archive was opened
// or closed.
void forget_extended_values();

// Extended-header records that cancel every value the "g" headers read so
// far put in force ("key=" for each), or an empty string when none is: a
// member written after those headers reads back as written when they come
// in front of it.
std::string records_cancelling_global_values();

// Reports an "x" header that no member followed (the archive ended or a
// zero block came first), with exit status 2, and forgets it.
void report_orphan_extended_header();

// While set, every "g" header the reader absorbs is handed over whole
// (header and data blocks) as it is read: the deletion rewrite keeps them.
extern void (*global_header_hook)(const char *blocks, size_t count);

// Set by a run that copies every member it keeps byte for byte, whatever
// it holds: a long record or extended header over its limit, passed over
// unread, is then reported as a warning and no error.
extern bool oversized_records_kept;

// Consumes ceil(size / 512) blocks of member data; the archive ending
// first is fatal.
void skip_member_data(int64_t size);

// Consumes a member's header block and the sparse extension blocks that
// follow it.  False when the archive ends among them (nothing reported).
bool pass_header_and_extensions(archive_block *header);

// Consumes the member's header (member->header), its sparse extension
// blocks and its data.
void skip_member(const member_info *member);

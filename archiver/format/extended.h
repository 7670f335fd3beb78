// Extended headers: the data of a member of type "x" (describes the next
// member) or "g" (applies to every later member), a sequence of records
//
//     LEN KEY=VALUE\n
//
// where LEN is the decimal length of the whole record, its own digits, the
// blank and the newline included. Values are bytes (UTF-8 by convention);
// nothing here converts them.
//
// The parser is pure: no messages, no exit, no global state. The reader
// words the messages and decides what a failure costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The largest extended header data this archiver holds. A larger one is
// refused without being read into memory.
constexpr size_t EXTENDED_HEADER_MAX = size_t{1} << 20;

// Type flags of the two extended header members (byte 156).
constexpr char TYPE_EXTENDED = 'x';         // describes the next member
constexpr char TYPE_GLOBAL_EXTENDED = 'g';  // applies to every later member

// Keys of this archiver's own, for what the fields of a sparse member
// ("S") cannot hold when the archive may use no base-256 numbers. The
// member's stored size goes in the common "size" key.
//   STOWA.sparse.realsize  the file's real size, decimal, in place of the
//                          header's real-size field (which then holds 0)
//   STOWA.sparse.offsets   the offset of every region of the map, in map
//                          order, decimal, separated by commas; the offset
//                          fields of the header and its extension blocks
//                          then hold 0 and only their sizes are read
// Either is written only when a value is beyond the octal range of its
// field. A reader that does not know them lists the member with its field
// values; this one applies them.
constexpr const char SPARSE_REALSIZE_KEY[] = "STOWA.sparse.realsize";
constexpr const char SPARSE_OFFSETS_KEY[] = "STOWA.sparse.offsets";

// The same for the continuation header ("M") that starts a volume in the
// middle of a member: an "x" header in front of it carries, when its field
// cannot, the bytes of the member still to come in "size" and
//   STOWA.volume.offset    the byte of the member the volume continues at,
//                          decimal, in place of the header's offset field
constexpr const char VOLUME_OFFSET_KEY[] = "STOWA.volume.offset";

// A file's extended attributes and ACLs, in the keys archives already use
// for them, in the member's "x" header:
//   SCHILY.xattr.NAME   one record per attribute, NAME its full name
//                       ("user.comment"), the value its bytes exactly (NUL
//                       included: the record length says where it ends)
//   SCHILY.acl.access   the access ACL in its text form
//   SCHILY.acl.default  a directory's default ACL, the same way
constexpr const char XATTR_KEY_PREFIX[] = "SCHILY.xattr.";
constexpr const char ACL_ACCESS_KEY[] = "SCHILY.acl.access";
constexpr const char ACL_DEFAULT_KEY[] = "SCHILY.acl.default";

// Member name given to the "x" headers this archiver writes.
constexpr const char EXTENDED_HEADER_NAME[] = "././@ExtendedHeader";

// One record. Both views point into the data that was parsed and are valid
// as long as it is.
struct extended_record {
    std::string_view key;    // never empty, never holds '='
    std::string_view value;  // may be empty, may hold any byte
};

enum extended_status {
    ext_ok,         // every record well formed; *records holds them in order
    ext_malformed,  // a record is not "LEN KEY=VALUE\n" within the data
    ext_too_large,  // size is over EXTENDED_HEADER_MAX; nothing was read
};

// Parses `size` bytes at `data` (which need not be NUL-terminated and may
// hold NUL bytes anywhere) into *records, which is cleared first. LEN must
// be decimal digits without a leading zero, followed by one blank; the
// record must end inside the data with a newline exactly LEN bytes after
// its start; the key must be non-empty. Nothing outside [data, data + size)
// is read. On any status but ext_ok, *records is left empty.
// REQUIRES: records is not null; data may be null only when size is 0.
extended_status parse_extended_records(const char *data, size_t size,
                                       std::vector<extended_record> *records);

// A time value: decimal seconds, optionally negative, optionally with a
// fraction of up to any number of digits (digits beyond nanoseconds are
// dropped, not rounded). "-1.5" is 1.5 seconds before the epoch:
// seconds -2, nanoseconds 500000000. Returns false, storing nothing, when
// the text is not such a number or the seconds overflow 64 bits.
bool parse_extended_time(std::string_view text, int64_t *seconds, long *nanoseconds);

// A decimal number from 0 to `max` without sign or blanks. Returns false,
// storing nothing, otherwise.
bool parse_extended_number(std::string_view text, uint64_t max, uint64_t *value);

// Appends one record "LEN KEY=VALUE\n" to *out, LEN computed.
void append_extended_record(std::string *out, const std::string &key, const std::string &value);

// The text of a time as written: seconds, and a fraction without trailing
// zeros when nanoseconds is not 0 (0 <= nanoseconds < 10^9).
std::string extended_time_text(int64_t seconds, long nanoseconds);

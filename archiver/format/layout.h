// The on-medium layout of an archive: 512-byte blocks, the member header
// and its fields, type flags, magic strings, the checksum and the numeric
// field encodings (octal, base-256; negative octal and obsolete base-64 are
// only read). A codec of bytes in place: nothing here moves the record
// buffer; the header writer builds on it.
//
// Every constant of the block layout lives here, so that a reader of the
// format has one place to look.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "archiver/base/settings.h"

// ---------------------------------------------------------------------------
// Blocks

// The unit of every archive read or write: a header, a data block (zero
// padded), a sparse extension block or a zero block.
constexpr int BLOCK_SIZE = 512;
// The settings' default record size is counted in these blocks.
static_assert(DEFAULT_RECORD_SIZE == DEFAULT_BLOCKING_FACTOR * BLOCK_SIZE);

// Width of the user and group name fields; also the width the name caches
// compare and copy.
constexpr size_t NAME_FIELD_SIZE = 32;

// Longest member name the `name` field takes directly: 99 bytes and a NUL.
// Names of NAME_SIZE bytes or more go through a long-name record.
constexpr size_t NAME_SIZE = 100;

// Width of the POSIX `prefix` field (read only; never written).
constexpr size_t PREFIX_SIZE = 155;

// Member name given to long-name and long-link records.
constexpr const char LONG_LINK_NAME[] = "././@LongLink";

// One entry of a sparse map: where a stored chunk lives in the real file.
struct sparse_entry {
    char sparse_offset[12];  // off_t: byte offset of the chunk in the file
    char sparse_length[12];  // size_t: bytes in the chunk
};

// Number of sparse entries in a legacy header and in an extension block.
constexpr size_t SPARSES_IN_HEADER = 4;
constexpr size_t SPARSES_IN_EXTENSION = 21;

// Area 345..511 as the POSIX variants lay it out.
struct posix_tail {
    char prefix[PREFIX_SIZE];  // 345: leading part of the name
    char unused[12];           // 500: zero
};

// Area 345..511 as the legacy variant lays it out.
struct legacy_tail {
    char atime[12];              // 345: time_t, incremental dumps only
    char ctime[12];              // 357: time_t, incremental dumps only
    char volume_offset[12];      // 369: off_t, data offset a continuation resumes at
    char reserved_longnames[4];  // 381: zero
    char unused_pad;             // 385: zero
    sparse_entry sparse_map[SPARSES_IN_HEADER];  // 386: stored chunks of a sparse file
    char map_extended;                           // 482: 1 when sparse extension blocks follow
    char full_size[12];                          // 483: off_t, real size of a sparse file
    char unused[17];                             // 495: zero
};

// The member header, offsets in the comments.
struct header_block {
    char name[NAME_SIZE];         //   0: member name, NUL-terminated when shorter
    char mode[8];                 // 100: mode_t
    char uid[8];                  // 108: uid_t
    char gid[8];                  // 116: gid_t
    char size[12];                // 124: off_t, bytes of member data that follow
    char mtime[12];               // 136: time_t, seconds since the epoch
    char chksum[8];               // 148: header checksum
    char typeflag;                // 156: one of the TYPE_ flags below
    char linkname[NAME_SIZE];     // 157: link target, NUL-terminated when shorter
    char magic[6];                // 257: see the MAGIC_ constants
    char version[2];              // 263
    char uname[NAME_FIELD_SIZE];  // 265: owner user name, NUL-padded
    char gname[NAME_FIELD_SIZE];  // 297: owner group name, NUL-padded
    char devmajor[8];             // 329: major_t
    char devminor[8];             // 337: minor_t
    union {                       // 345: depends on the variant
        posix_tail posix;
        legacy_tail legacy;
    };
};

// A block of sparse map entries that follows a sparse header.
struct sparse_extension_block {
    sparse_entry sparse_map[SPARSES_IN_EXTENSION];  //   0
    char map_extended;                              // 504: 1 when another follows
    char unused[7];                                 // 505
};

union archive_block {
    char buffer[BLOCK_SIZE];
    header_block header;
    sparse_extension_block extension;
};

static_assert(sizeof(header_block) == BLOCK_SIZE);
static_assert(sizeof(sparse_extension_block) == BLOCK_SIZE);
static_assert(sizeof(archive_block) == BLOCK_SIZE);
static_assert(offsetof(header_block, mode) == 100);
static_assert(offsetof(header_block, uid) == 108);
static_assert(offsetof(header_block, gid) == 116);
static_assert(offsetof(header_block, size) == 124);
static_assert(offsetof(header_block, mtime) == 136);
static_assert(offsetof(header_block, chksum) == 148);
static_assert(offsetof(header_block, typeflag) == 156);
static_assert(offsetof(header_block, linkname) == 157);
static_assert(offsetof(header_block, magic) == 257);
static_assert(offsetof(header_block, version) == 263);
static_assert(offsetof(header_block, uname) == 265);
static_assert(offsetof(header_block, gname) == 297);
static_assert(offsetof(header_block, devmajor) == 329);
static_assert(offsetof(header_block, devminor) == 337);
static_assert(offsetof(header_block, posix.prefix) == 345);
static_assert(offsetof(header_block, legacy.atime) == 345);
static_assert(offsetof(header_block, legacy.ctime) == 357);
static_assert(offsetof(header_block, legacy.volume_offset) == 369);
static_assert(offsetof(header_block, legacy.reserved_longnames) == 381);
static_assert(offsetof(header_block, legacy.sparse_map) == 386);
static_assert(offsetof(header_block, legacy.map_extended) == 482);
static_assert(offsetof(header_block, legacy.full_size) == 483);
static_assert(offsetof(sparse_extension_block, map_extended) == 504);

// Byte offsets used where code looks at the raw block.
constexpr size_t CHKSUM_OFFSET = 148;
constexpr size_t CHKSUM_WIDTH = 8;
constexpr size_t MAP_EXTENDED_OFFSET = 482;            // in a header
constexpr size_t EXTENSION_MAP_EXTENDED_OFFSET = 504;  // in an extension block

// ---------------------------------------------------------------------------
// Type flags (byte 156)

constexpr char TYPE_OLD_REGULAR =
    '\0';                             // regular file; old-style directory when the name ends in '/'
constexpr char TYPE_REGULAR = '0';    // regular file
constexpr char TYPE_HARD_LINK = '1';  // hard link to linkname; size taken as 0
constexpr char TYPE_SYMLINK = '2';    // symbolic link to linkname
constexpr char TYPE_CHAR_DEVICE = '3';   // character device (devmajor, devminor)
constexpr char TYPE_BLOCK_DEVICE = '4';  // block device
constexpr char TYPE_DIRECTORY = '5';     // directory
constexpr char TYPE_FIFO = '6';          // FIFO
constexpr char TYPE_CONTIGUOUS = '7';    // contiguous file, read as regular
constexpr char TYPE_DUMPDIR = 'D';       // incremental directory; data is its entry manifest
constexpr char TYPE_LONG_LINK = 'K';     // data is the link target of the next header
constexpr char TYPE_LONG_NAME = 'L';     // data is the name of the next header
constexpr char TYPE_CONTINUED = 'M';     // continuation of a member from the previous volume
constexpr char TYPE_OLD_NAMES = 'N';     // old long-names record ("--Mangled file names--")
constexpr char TYPE_SPARSE = 'S';        // sparse file: sparse_map, map_extended, full_size valid
constexpr char TYPE_VOLUME_LABEL = 'V';  // volume label: name is the label; no data

// ---------------------------------------------------------------------------
// Magic and version (bytes 257..264)

// POSIX variants: "ustar" NUL, then version "00".
constexpr const char MAGIC_POSIX[6] = {'u', 's', 't', 'a', 'r', '\0'};
constexpr const char VERSION_POSIX[2] = {'0', '0'};
// Legacy variant: the eight bytes "ustar", blank, blank, NUL.
constexpr const char MAGIC_LEGACY_FULL[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

// What the magic of a header read from an archive says. Also passed to the
// listing line: magic_none means the header carries no user or group names.
enum magic_kind { magic_none, magic_legacy, magic_posix };

// REQUIRES: block holds BLOCK_SIZE bytes.
magic_kind classify_magic(const archive_block *block);

// Whether the header holds a sparse map: only an "S" header lays bytes
// 345..499 out as the legacy tail. Every other header keeps its own layout
// there (a POSIX name prefix; access and change times that some writers put
// at 476..499), so none of its bytes reads as a map entry or as the
// "extension blocks follow" flag at 482. The "S" type means that tail with
// either magic: the ustar and extended formats have always written their
// sparse members with the POSIX magic, and archives made so must keep
// restoring their holes. A header without magic has no such type.
bool header_has_sparse_map(const archive_block *block);

// Whether sparse extension blocks follow the header: header_has_sparse_map
// and byte 482 set.
bool extension_blocks_follow(const archive_block *block);

// The type a header is read as: its type flag, but an "S" header without
// a magic (no map in its header) is read as the regular file its
// stored data makes, as an unknown vendor type is.
char member_type_of(const archive_block *block);

// ---------------------------------------------------------------------------
// Numeric fields
//
// Encoders write `value` into `field` of `width` bytes in place, according to
// run_settings.write_format. An out-of-range value is reported; uid and gid
// substitute the ids of "nobody", the others leave the field untouched and
// set run_failures.exit_status to 2.

void encode_gid(uint32_t value, char *field, size_t width);
void encode_major(int32_t value, char *field, size_t width);
void encode_minor(int32_t value, char *field, size_t width);
void encode_mode(mode_t value, char *field, size_t width);
void encode_off(int64_t value, char *field, size_t width);
void encode_size(uint32_t value, char *field, size_t width);
void encode_time(int64_t value, char *field, size_t width);
void encode_uid(uint32_t value, char *field, size_t width);
void encode_uintmax(uint64_t value, char *field, size_t width);

// Decoders read `width` bytes of `field` (never more) and return the value,
// or the all-ones value (-1) when the field is not a valid number of the
// type; the problem has then been reported and run_failures.exit_status is 2.
uint32_t decode_gid(const char *field, size_t width);
int32_t decode_major(const char *field, size_t width);
int32_t decode_minor(const char *field, size_t width);
mode_t decode_mode(const char *field, size_t width);  // permission bits only
int64_t decode_off(const char *field, size_t width);
uint32_t decode_size(const char *field, size_t width);
int64_t decode_time(const char *field, size_t width);
uint32_t decode_uid(const char *field, size_t width);
uint64_t decode_uintmax(const char *field, size_t width);

// The largest value an octal field of `width` bytes (its NUL included)
// holds.
uint64_t octal_limit(size_t width);

// Writes `value` as width - 1 octal digits and a NUL, without a range
// check: digits above the field's are lost.
void write_octal(uint64_t value, char *field, size_t width);

// Lets the once-per-run warning of the decoders be given again (part of
// header_reset_warnings).
void layout_reset_warnings();

// The general decoder under the ones above. `type_name` null decodes
// silently. The value lies in -minus_min .. max; a negative result is
// returned in two's complement. Returns false (and stores nothing) when the
// field is not a valid number in range.
bool decode_number(const char *field, size_t width, const char *type_name, uint64_t minus_min,
                   uint64_t max, uint64_t *value_out);

// The text of a fixed-width field (a name, a link target, an owner name):
// up to its first NUL, or all `width` bytes when it holds none.
std::string field_text(const char *field, size_t width);

// As decode_number, with the messages held back: *noted is set when the
// same decoding would have printed one (an error or a warning). The value
// is the one the reporting decoder returns.
bool decode_number_held(const char *field, size_t width, const char *type_name, uint64_t minus_min,
                        uint64_t max, uint64_t *value_out, bool *noted);

// The field kinds of a member header, for decoding them all at once with
// the messages held back until a handler uses the field.
enum numeric_kind { nk_mode, nk_uid, nk_gid, nk_time, nk_major, nk_minor, nk_off };

// The value decode_mode, decode_uid, ... would return for the field, as 64
// bits (a negative value in two's complement), printing nothing; *noted is
// set when that decoder would have printed a message.
uint64_t decode_field_held(numeric_kind kind, const char *field, size_t width, bool *noted);

// Convenience for callers of the macro-style field names:
#define ENCODE_FIELD(encoder, value, field) encoder((value), (field), sizeof(field))
#define DECODE_FIELD(decoder, field) decoder((field), sizeof(field))

// Sets up the base-64 reverse table; the read loop does it at its start,
// decoders do it themselves when it has not been done.
void build_base64_table();

// ---------------------------------------------------------------------------
// Checksum

// The sums of one header block, taken in one pass over its 512 bytes.
struct header_sums {
    uint32_t all_bytes;     // every byte as stored: 0 only for a zero block
    uint32_t unsigned_sum;  // the chksum field counted as blanks
    int32_t signed_sum;     // the same, bytes 128..255 counted as -128..-1
};
header_sums header_checksums(const archive_block *block);

// Unsigned byte sum of the block with the chksum field counted as blanks.
uint32_t header_checksum_unsigned(const archive_block *block);
// The same sum with bytes 128..255 counted as -128..-1.
int32_t header_checksum_signed(const archive_block *block);
// True when all `count` bytes are zero (a zero block, when count is
// BLOCK_SIZE).
bool bytes_are_zero(const char *bytes, size_t count);
// True when the chksum field holds the block's unsigned or signed sum:
// the block is a header, not data and not a compressed stream.
bool header_checksum_matches(const archive_block *block);
// Fills chksum with blanks, then writes the unsigned sum as six octal
// digits, NUL, blank.
void write_header_checksum(archive_block *block);

#include "archiver/format/header.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archiver/base/failures.h"
#include "archiver/format/buffer.h"
#include "archiver/format/extended.h"
#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/modechange.h"
#include "support/quote.h"
#include "support/version.h"

written_member member_being_written;
header_hooks header_writer_hooks;

namespace {

// Once-per-run warnings.
bool warned_base64 = false;
bool warned_dotdot = false;
bool warned_leading_slash = false;

// Set while write_long_name_record starts its record's header, whose name
// and time are fixed.
bool starting_long_record = false;

// Reverse table of the base-64 alphabet; -1 for bytes outside it.
signed char base64_value[256];
bool base64_ready = false;

constexpr const char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string decimal(uint64_t magnitude, bool negative)
{
    char digits[24];
    size_t at = sizeof digits;
    digits[--at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        digits[--at] = '-';
    return std::string(digits + at);
}

// A value as two's complement bits and whether it is negative.
struct numeric_value {
    uint64_t bits;
    bool negative;
};

uint64_t magnitude_of(numeric_value v)
{
    return v.negative ? ~v.bits + 1 : v.bits;
}

std::string decimal(numeric_value v)
{
    return decimal(magnitude_of(v), v.negative);
}

void write_octal(uint64_t value, char *field, size_t width)
{
    size_t at = width - 1;
    field[at] = '\0';
    while (at > 0) {
        field[--at] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

void write_base256(numeric_value v, char *field, size_t width)
{
    uint64_t bits = v.bits;
    for (size_t at = width - 1; at > 0; --at) {
        field[at] = static_cast<char>(bits & 0xff);
        bits >>= 8;
        if (v.negative)
            bits |= UINT64_C(0xff) << 56;
    }
    field[0] = static_cast<char>(v.negative ? 255 : 128);
}

bool format_allows_base256()
{
    header_format f = run_settings.write_format;
    // The extended format carries in its extended headers what octal
    // cannot hold.
    return f != fmt_v7 && f != fmt_posix_strict && f != fmt_extended;
}

// True when `magnitude` is below 2^bits.
bool below_power_of_two(uint64_t magnitude, unsigned bits)
{
    return bits >= 64 || magnitude < (UINT64_C(1) << bits);
}

// Writes v in the first form that holds it; false when none does.
bool encode_in_place(numeric_value v, char *field, size_t width)
{
    unsigned digits = static_cast<unsigned>(width - 1);
    if (!v.negative && below_power_of_two(v.bits, 3 * digits)) {
        write_octal(v.bits, field, width);
        return true;
    }
    if (format_allows_base256()) {
        uint64_t held = v.negative ? ~v.bits : v.bits;
        if (below_power_of_two(held, 8 * digits)) {
            write_base256(v, field, width);
            return true;
        }
    }
    return false;
}

// The smallest and largest values the field can hold in the format written.
void field_range(size_t width, std::string *smallest, std::string *largest)
{
    unsigned digits = static_cast<unsigned>(width - 1);
    if (!format_allows_base256()) {
        *smallest = "0";
        *largest = decimal((UINT64_C(1) << (3 * digits)) - 1, false);
    } else if (8 * digits >= 64) {
        *smallest = "-9223372036854775808";
        *largest = "18446744073709551615";
    } else {
        uint64_t limit = UINT64_C(1) << (8 * digits);
        *smallest = decimal(limit, true);
        *largest = decimal(limit - 1, false);
    }
}

// Encodes v; when it does not fit, substitutes *substitute (when given) or
// reports and leaves the field alone.
void encode_number(numeric_value v, char *field, size_t width,
                   const char *type_name, const numeric_value *substitute)
{
    if (encode_in_place(v, field, width))
        return;
    std::string smallest, largest;
    field_range(width, &smallest, &largest);
    if (substitute) {
        error(0, 0, _("value %s out of %s range %s..%s; substituting %s"),
              decimal(v).c_str(), type_name, smallest.c_str(), largest.c_str(),
              decimal(*substitute).c_str());
        encode_number(*substitute, field, width, type_name, nullptr);
        return;
    }
    error(0, 0, _("value %s out of %s range %s..%s"), decimal(v).c_str(), type_name,
          smallest.c_str(), largest.c_str());
    raise_exit_status(2);
}

numeric_value signed_value(int64_t value)
{
    return {static_cast<uint64_t>(value), value < 0};
}

numeric_value unsigned_value(uint64_t value)
{
    return {value, false};
}

// The ids of "nobody", looked up once per run.
uint32_t nobody_id(bool group)
{
    static bool looked_up[2];
    static uint32_t id[2];
    int which = group ? 1 : 0;
    if (!looked_up[which]) {
        looked_up[which] = true;
        id[which] = 4294967294u;
        if (group) {
            gid_t gid;
            if (group_name_to_gid("nobody", &gid))
                id[which] = gid;
        } else {
            uid_t uid;
            if (user_name_to_uid("nobody", &uid))
                id[which] = uid;
        }
    }
    return id[which];
}

// Who hears a decoder's messages. A null type_name decodes silently and
// without the readings that only make sense for a type; with `held` set the
// readings are made but the messages are only noted, for the caller to
// have them printed later by decoding again.
struct decode_voice {
    const char *type_name;
    bool held;
    bool noted = false;
};

// Whether a message is to be printed now; notes it when it is held back.
bool speaks(decode_voice *voice)
{
    if (!voice->type_name)
        return false;
    if (voice->held) {
        voice->noted = true;
        return false;
    }
    return true;
}

// Every decoder message but the two's-complement warning is an error.
void decode_failed()
{
    raise_exit_status(2);
}

// The field from its first byte to its last non-NUL byte, quoted in the
// locale style.
std::string quoted_field(const char *field, size_t width)
{
    size_t length = width;
    while (length > 0 && field[length - 1] == '\0')
        --length;
    quote_options options;
    options.style = QS_LOCALE;
    std::string text = quote_name_options(0, field, length, &options);
    if (text.size() > 1000)
        text.resize(1000);
    return text;
}

bool is_octal_digit(unsigned char c)
{
    return c >= '0' && c <= '7';
}

bool is_blank_byte(unsigned char c)
{
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    locale_needed();
    return std::isspace(c) != 0;
}

// Octal digits at [digits, end): the value as a two's complement negative
// number, when the reading makes sense for the type. Returns false when the
// magnitude overflows or exceeds minus_min.
bool octal_twos_complement(const unsigned char *digits, const unsigned char *end,
                           uint64_t minus_min, uint64_t *magnitude)
{
    uint64_t complement = 0;
    for (const unsigned char *p = digits; p < end; ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (p == digits)
            d |= 4;
        if (complement > (UINT64_MAX >> 3))
            return false;
        complement = (complement << 3) | (7 - d);
    }
    if (complement == UINT64_MAX || complement + 1 > minus_min)
        return false;
    *magnitude = complement + 1;
    return true;
}

enum class parse_result { VALUE, INVALID };

// Step 3 of decoding: octal digits. *where is a digit.
parse_result parse_octal(const unsigned char *&where, const unsigned char *lim,
                         decode_voice *voice, uint64_t minus_min, uint64_t max,
                         numeric_value *out)
{
    const unsigned char *digits = where;
    uint64_t value = 0;
    bool overflow = false;
    for (; where < lim && is_octal_digit(*where); ++where) {
        if (value > (UINT64_MAX >> 3))
            overflow = true;
        value = (value << 3) | static_cast<uint64_t>(*where - '0');
    }
    if (!overflow && value <= max) {
        *out = {value, false};
        return parse_result::VALUE;
    }
    int length = static_cast<int>(where - digits);
    uint64_t magnitude;
    if (voice->type_name && *digits >= '2' &&
        octal_twos_complement(digits, where, minus_min, &magnitude)) {
        if (speaks(voice))
            error(0, 0, _("Archive octal value %.*s is out of %s range; assuming two's complement"),
                  length, reinterpret_cast<const char *>(digits), voice->type_name);
        *out = {~magnitude + 1, true};
        return parse_result::VALUE;
    }
    if (speaks(voice)) {
        error(0, 0, _("Archive octal value %.*s is out of %s range"), length,
              reinterpret_cast<const char *>(digits), voice->type_name);
        decode_failed();
    }
    return parse_result::INVALID;
}

// Step 4: obsolete signed base-64. *where is '+' or '-'.
parse_result parse_base64(const unsigned char *&where, const unsigned char *lim,
                          const char *field, size_t width, decode_voice *voice,
                          numeric_value *out)
{
    build_base64_table();
    if (!warned_base64 && speaks(voice)) {
        warned_base64 = true;
        error(0, 0, _("Archive contains obsolescent base-64 headers"));
    }
    bool negative = *where++ == '-';
    uint64_t value = 0;
    for (; where < lim && base64_value[*where] >= 0; ++where) {
        if (value > (UINT64_MAX >> 6)) {
            if (speaks(voice)) {
                error(0, 0, _("Archive signed base-64 string %s is out of %s range"),
                      quoted_field(field, width).c_str(), voice->type_name);
                decode_failed();
            }
            return parse_result::INVALID;
        }
        value = (value << 6) | static_cast<uint64_t>(base64_value[*where]);
    }
    *out = {negative ? ~value + 1 : value, negative && value != 0};
    return parse_result::VALUE;
}

// Step 5: base-256. *where is 128 or 255; the rest of the field follows.
parse_result parse_base256(const unsigned char *where, const unsigned char *lim,
                           decode_voice *voice, numeric_value *out)
{
    bool negative = (*where & 0x40) != 0;
    // A negative value is accumulated as its ones' complement, so that
    // nothing ever overflows a signed type: -1 starts at complement 0.
    uint64_t accumulated = 0;
    for (const unsigned char *p = where + 1; p < lim; ++p) {
        unsigned byte = negative ? (*p ^ 0xffu) : *p;
        if (accumulated >> 56) {
            if (speaks(voice)) {
                error(0, 0, _("Archive base-256 value is out of %s range"), voice->type_name);
                decode_failed();
            }
            return parse_result::INVALID;
        }
        accumulated = (accumulated << 8) | byte;
    }
    if (!negative) {
        *out = {accumulated, false};
        return parse_result::VALUE;
    }
    // The magnitude is accumulated + 1; a signed 64-bit value holds at most
    // 2^63 of it.
    if (accumulated > static_cast<uint64_t>(INT64_MAX)) {
        if (speaks(voice)) {
            error(0, 0, _("Archive base-256 value is out of %s range"), voice->type_name);
            decode_failed();
        }
        return parse_result::INVALID;
    }
    *out = {~accumulated, true};
    return parse_result::VALUE;
}

// Decoders by type: the range is -minus_min .. max.
struct type_range {
    const char *name;
    uint64_t minus_min;
    uint64_t max;
};

constexpr type_range RANGE_ID32 = {nullptr, 0, 4294967295u};
constexpr type_range RANGE_SIGNED32 = {nullptr, UINT64_C(2147483648), 2147483647};
constexpr type_range RANGE_TIME = {nullptr, UINT64_C(9223372036854775808),
                                   static_cast<uint64_t>(INT64_MAX)};

uint64_t decode_typed(const char *field, size_t width, const char *type_name,
                      type_range range)
{
    uint64_t value;
    if (!decode_number(field, width, type_name, range.minus_min, range.max, &value))
        return ~UINT64_C(0);
    return value;
}

}  // namespace

void header_reset_warnings()
{
    warned_base64 = false;
    warned_dotdot = false;
    warned_leading_slash = false;
}

magic_kind classify_magic(const archive_block *block)
{
    const char *magic = block->header.magic;
    if (std::memcmp(magic, MAGIC_LEGACY_FULL, sizeof MAGIC_LEGACY_FULL) == 0)
        return magic_legacy;
    if (std::memcmp(magic, MAGIC_POSIX, sizeof MAGIC_POSIX) == 0)
        return magic_posix;
    return magic_none;
}

bool header_has_sparse_map(const archive_block *block)
{
    return block->header.typeflag == TYPE_SPARSE && classify_magic(block) == magic_legacy;
}

bool extension_blocks_follow(const archive_block *block)
{
    return header_has_sparse_map(block) && block->buffer[MAP_EXTENDED_OFFSET] != 0;
}

char member_type_of(const archive_block *block)
{
    char type = block->header.typeflag;
    return type == TYPE_SPARSE && !header_has_sparse_map(block) ? TYPE_REGULAR : type;
}

void build_base64_table()
{
    std::memset(base64_value, -1, sizeof base64_value);
    for (int i = 0; BASE64_ALPHABET[i]; ++i)
        base64_value[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<signed char>(i);
    base64_ready = true;
}

namespace {

bool decode_with_voice(const char *field, size_t width, decode_voice *voice,
                       uint64_t minus_min, uint64_t max, uint64_t *value_out)
{
    const char *type_name = voice->type_name;
    if (!base64_ready)
        build_base64_table();
    const unsigned char *where = reinterpret_cast<const unsigned char *>(field);
    const unsigned char *lim = where + width;

    // Some writers leave a NUL in front when the previous field overflowed.
    if (where < lim && *where == '\0')
        ++where;
    while (where < lim && is_blank_byte(*where))
        ++where;
    if (where == lim) {
        if (speaks(voice)) {
            error(0, 0, _("Blanks in header where numeric %s value expected"), type_name);
            decode_failed();
        }
        return false;
    }

    numeric_value v = {0, false};
    parse_result result = parse_result::VALUE;
    if (is_octal_digit(*where)) {
        result = parse_octal(where, lim, voice, minus_min, max, &v);
    } else if (*where == '+' || *where == '-') {
        result = parse_base64(where, lim, field, width, voice, &v);
    } else if (*where == 128 || *where == 255) {
        result = parse_base256(where, lim, voice, &v);
        where = lim;
    }
    if (result == parse_result::INVALID)
        return false;

    if (where < lim && *where != '\0' && !is_blank_byte(*where)) {
        if (speaks(voice)) {
            error(0, 0, _("Archive contains %.*s where numeric %s value expected"),
                  1000, quoted_field(field, width).c_str(), type_name);
            decode_failed();
        }
        return false;
    }

    uint64_t magnitude = magnitude_of(v);
    if (v.negative ? magnitude > minus_min : magnitude > max) {
        if (speaks(voice)) {
            error(0, 0, _("Archive value %s is out of %s range %s..%s"),
                  decimal(v).c_str(), type_name, decimal(minus_min, minus_min != 0).c_str(),
                  decimal(max, false).c_str());
            decode_failed();
        }
        return false;
    }
    *value_out = v.bits;
    return true;
}

}  // namespace

bool decode_number(const char *field, size_t width, const char *type_name,
                   uint64_t minus_min, uint64_t max, uint64_t *value_out)
{
    decode_voice voice = {type_name, false};
    return decode_with_voice(field, width, &voice, minus_min, max, value_out);
}

bool decode_number_held(const char *field, size_t width, const char *type_name,
                        uint64_t minus_min, uint64_t max, uint64_t *value_out, bool *noted)
{
    decode_voice voice = {type_name, true};
    bool ok = decode_with_voice(field, width, &voice, minus_min, max, value_out);
    *noted = voice.noted;
    return ok;
}

// ---------------------------------------------------------------------------
// Typed encoders and decoders

// The substitute is looked up only for an id that does not fit: the lookup
// of "nobody" reads the user or group database, which most ids never need.
static void encode_owner_id(uint32_t value, char *field, size_t width, bool group)
{
    if (encode_in_place(unsigned_value(value), field, width))
        return;
    numeric_value substitute = unsigned_value(nobody_id(group));
    encode_number(unsigned_value(value), field, width, group ? "gid_t" : "uid_t", &substitute);
}

void encode_gid(uint32_t value, char *field, size_t width)
{
    encode_owner_id(value, field, width, true);
}

void encode_uid(uint32_t value, char *field, size_t width)
{
    encode_owner_id(value, field, width, false);
}

void encode_major(int32_t value, char *field, size_t width)
{
    encode_number(signed_value(value), field, width, "major_t", nullptr);
}

void encode_minor(int32_t value, char *field, size_t width)
{
    encode_number(signed_value(value), field, width, "minor_t", nullptr);
}

void encode_mode(mode_t value, char *field, size_t width)
{
    header_format f = run_settings.write_format;
    if (f == fmt_posix_strict || f == fmt_posix_ext || f == fmt_extended)
        value &= 07777;
    encode_number(unsigned_value(value), field, width, "mode_t", nullptr);
}

void encode_off(int64_t value, char *field, size_t width)
{
    encode_number(signed_value(value), field, width, "off_t", nullptr);
}

void encode_size(uint32_t value, char *field, size_t width)
{
    encode_number(unsigned_value(value), field, width, "size_t", nullptr);
}

void encode_time(int64_t value, char *field, size_t width)
{
    // Times are 64 bits: no octal form holds a negative one, since a reader
    // takes every octal time as it stands (up to 2242).
    encode_number(signed_value(value), field, width, "time_t", nullptr);
}

void encode_uintmax(uint64_t value, char *field, size_t width)
{
    encode_number(unsigned_value(value), field, width, "uintmax_t", nullptr);
}

uint32_t decode_gid(const char *field, size_t width)
{
    return static_cast<uint32_t>(decode_typed(field, width, "gid_t", RANGE_ID32));
}

uint32_t decode_uid(const char *field, size_t width)
{
    return static_cast<uint32_t>(decode_typed(field, width, "uid_t", RANGE_ID32));
}

uint32_t decode_size(const char *field, size_t width)
{
    return static_cast<uint32_t>(decode_typed(field, width, "size_t", RANGE_ID32));
}

int32_t decode_major(const char *field, size_t width)
{
    return static_cast<int32_t>(decode_typed(field, width, "major_t", RANGE_SIGNED32));
}

int32_t decode_minor(const char *field, size_t width)
{
    return static_cast<int32_t>(decode_typed(field, width, "minor_t", RANGE_SIGNED32));
}

int64_t decode_time(const char *field, size_t width)
{
    return static_cast<int64_t>(decode_typed(field, width, "time_t", RANGE_TIME));
}

uint64_t decode_field_held(numeric_kind kind, const char *field, size_t width, bool *noted)
{
    struct kind_range {
        const char *name;
        uint64_t minus_min;
        uint64_t max;
    };
    static const kind_range ranges[] = {
        {"mode_t", 0, UINT64_MAX},
        {"uid_t", RANGE_ID32.minus_min, RANGE_ID32.max},
        {"gid_t", RANGE_ID32.minus_min, RANGE_ID32.max},
        {"time_t", RANGE_TIME.minus_min, RANGE_TIME.max},
        {"major_t", RANGE_SIGNED32.minus_min, RANGE_SIGNED32.max},
        {"minor_t", RANGE_SIGNED32.minus_min, RANGE_SIGNED32.max},
        {"off_t", 0, static_cast<uint64_t>(INT64_MAX)},
    };
    const kind_range &range = ranges[kind];
    uint64_t value;
    if (!decode_number_held(field, width, range.name, range.minus_min, range.max, &value, noted))
        value = ~UINT64_C(0);
    else if (kind == nk_mode)
        value &= 07777;
    // The typed decoders give the values of their own width.
    if (kind == nk_uid || kind == nk_gid)
        value &= UINT32_MAX;
    if (kind == nk_major || kind == nk_minor)
        value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
    return value;
}

int64_t decode_off(const char *field, size_t width)
{
    return static_cast<int64_t>(
        decode_typed(field, width, "off_t", {nullptr, 0, static_cast<uint64_t>(INT64_MAX)}));
}

mode_t decode_mode(const char *field, size_t width)
{
    uint64_t value;
    if (!decode_number(field, width, "mode_t", 0, UINT64_MAX, &value))
        return static_cast<mode_t>(-1);
    return static_cast<mode_t>(value & 07777);
}

uint64_t decode_uintmax(const char *field, size_t width)
{
    return decode_typed(field, width, "uintmax_t", {nullptr, 0, UINT64_MAX});
}

std::string field_text(const char *field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

// ---------------------------------------------------------------------------
// Checksum

header_sums header_checksums(const archive_block *block)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(block->buffer);
    // Every header read is summed, so the block is summed many bytes at a
    // time. A byte of 128 or more counts 256 less in the signed sum: its
    // top bits are counted too.
    uint32_t total = 0;
    uint32_t high = 0;
#if defined(__SSE2__)
    // Sums of absolute differences from zero add up the bytes and, of the
    // bytes shifted down to their top bit, the high bytes.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(1);
    __m128i lanes = zero;
    __m128i high_lanes = zero;
    for (size_t i = 0; i < BLOCK_SIZE; i += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(chunk, zero));
        __m128i tops = _mm_and_si128(_mm_srli_epi16(chunk, 7), ones);
        high_lanes = _mm_add_epi64(high_lanes, _mm_sad_epu8(tops, zero));
    }
    total = static_cast<uint32_t>(_mm_cvtsi128_si32(lanes)) +
            static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(lanes, 8)));
    high = static_cast<uint32_t>(_mm_cvtsi128_si32(high_lanes)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(high_lanes, 8)));
#else
    for (size_t i = 0; i < BLOCK_SIZE; ++i) {
        total += bytes[i];
        high += bytes[i] >> 7;
    }
#endif
    uint32_t field = 0;
    uint32_t field_high = 0;
    for (size_t i = CHKSUM_OFFSET; i < CHKSUM_OFFSET + CHKSUM_WIDTH; ++i) {
        field += bytes[i];
        field_high += bytes[i] >> 7;
    }
    header_sums sums;
    sums.all_bytes = total;
    sums.unsigned_sum = total - field + ' ' * CHKSUM_WIDTH;
    sums.signed_sum = static_cast<int32_t>(sums.unsigned_sum) -
                      256 * static_cast<int32_t>(high - field_high);
    return sums;
}

uint32_t header_checksum_unsigned(const archive_block *block)
{
    return header_checksums(block).unsigned_sum;
}

int32_t header_checksum_signed(const archive_block *block)
{
    return header_checksums(block).signed_sum;
}

bool bytes_are_zero(const char *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

bool header_checksum_matches(const archive_block *block)
{
    std::uint64_t recorded;
    if (!decode_number(block->header.chksum, CHKSUM_WIDTH, nullptr, 0, 2147483647, &recorded))
        return false;
    return recorded == header_checksum_unsigned(block) ||
           static_cast<std::int64_t>(recorded) == header_checksum_signed(block);
}

void write_header_checksum(archive_block *block)
{
    char *field = block->header.chksum;
    std::memset(field, ' ', CHKSUM_WIDTH);
    // Six digits and a NUL; the eighth byte keeps its blank.
    write_octal(header_checksum_unsigned(block), field, 7);
}

// ---------------------------------------------------------------------------
// Header writers

bool has_dotdot_component(const char *name)
{
    const char *p = name;
    for (;;) {
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
            return true;
        p = std::strchr(p, '/');
        if (p == nullptr)
            return false;
        p++;
    }
}

const char *strip_member_name(const char *name)
{
    if (run_settings.absolute_names)
        return name;
    if (!warned_dotdot && has_dotdot_component(name)) {
        warned_dotdot = true;
        error(0, 0, _("Member names contain `..'"));
    }
    const char *stored = name;
    while (*stored == '/')
        ++stored;
    if (stored != name && !warned_leading_slash) {
        warned_leading_slash = true;
        error(0, 0, _("Removing leading `%.*s' from member names"),
              static_cast<int>(stored - name), name);
    }
    return stored;
}

uint64_t octal_limit(size_t width)
{
    return (UINT64_C(1) << (3 * (width - 1))) - 1;
}

namespace {

archive_block *take_cleared_block()
{
    archive_block *block = cursor_block();
    // Writing always has a block at the cursor; null means the buffer is
    // not open for writing, a programming error.
    if (!block)
        std::abort();
    std::memset(block->buffer, 0, BLOCK_SIZE);
    return block;
}

void put_magic(header_block *header)
{
    switch (run_settings.write_format) {
    case fmt_v7:
        break;
    case fmt_posix_strict:
    case fmt_posix_ext:
    case fmt_extended:
        std::memcpy(header->magic, MAGIC_POSIX, sizeof header->magic);
        std::memcpy(header->version, VERSION_POSIX, sizeof header->version);
        break;
    default:
        std::memcpy(header->magic, MAGIC_LEGACY_FULL, sizeof MAGIC_LEGACY_FULL);
        break;
    }
}


// Writes the "x" header holding `data` and its data blocks at the cursor.
void write_extended_header(const std::string &data, const header_block &member)
{
    archive_block *block = take_cleared_block();
    header_block *header = &block->header;
    std::memcpy(header->name, EXTENDED_HEADER_NAME, sizeof EXTENDED_HEADER_NAME - 1);
    ENCODE_FIELD(encode_mode, 0644, header->mode);
    std::memcpy(header->uid, member.uid, sizeof header->uid);
    std::memcpy(header->gid, member.gid, sizeof header->gid);
    ENCODE_FIELD(encode_off, static_cast<int64_t>(data.size()), header->size);
    std::memcpy(header->mtime, member.mtime, sizeof header->mtime);
    header->typeflag = TYPE_EXTENDED;
    put_magic(header);
    write_header_checksum(block);
    advance_past(block);
    for (size_t done = 0; done < data.size(); done += BLOCK_SIZE) {
        archive_block *piece = take_cleared_block();
        size_t length = std::min(data.size() - done, static_cast<size_t>(BLOCK_SIZE));
        std::memcpy(piece->buffer, data.data() + done, length);
        advance_past(piece);
    }
}

// What the ustar fields of the member being written cannot hold goes into
// an extended header in front of it, and the field keeps what it can: the
// first bytes of a name, the nearest time, zero for a number.
struct extended_fields {
    std::string data;  // the records
    void add(const char *key, const std::string &value) { append_extended_record(&data, key, value); }
};

void extend_number(extended_fields *x, const char *key, uint64_t value, char *field, size_t width)
{
    if (value <= octal_limit(width))
        return;
    x->add(key, std::to_string(value));
    write_octal(0, field, width);
}

void extend_time(extended_fields *x, const char *key, const struct timespec &time, char *field,
                 size_t width)
{
    int64_t seconds = time.tv_sec;
    bool in_range = seconds >= 0 && static_cast<uint64_t>(seconds) <= octal_limit(width);
    uint64_t nearest = seconds < 0 ? 0 : in_range ? static_cast<uint64_t>(seconds) : octal_limit(width);
    write_octal(nearest, field, width);
    if (!in_range || time.tv_nsec != 0)
        x->add(key, extended_time_text(seconds, time.tv_nsec));
}

void extend_owner_name(extended_fields *x, const char *key, uint32_t id, bool group, char *field)
{
    if (strnlen(field, NAME_FIELD_SIZE) < NAME_FIELD_SIZE)
        return;
    x->add(key, group ? group_name_of(id) : user_name_of(id));
    std::memset(field, 0, NAME_FIELD_SIZE);
}

// The numeric fields of a member in the extended format, and the records
// for what they cannot hold. The header's other fields are already set.
void encode_extended_fields(header_block *header, const char *stored, uid_t uid, gid_t gid,
                            const struct stat *status, const struct timespec &mtime,
                            extended_fields *x)
{
    size_t length = std::strlen(stored);
    if (length >= NAME_SIZE)
        x->add("path", stored);
    // A link target the caller gave before the header (see
    // write_long_name_record).
    if (!member_being_written.stored_link.empty())
        x->add("linkpath", member_being_written.stored_link);
    write_octal(static_cast<uint64_t>(status->st_size > 0 ? status->st_size : 0), header->size,
                sizeof header->size);
    extend_number(x, "size", static_cast<uint64_t>(status->st_size > 0 ? status->st_size : 0),
                  header->size, sizeof header->size);
    write_octal(uid, header->uid, sizeof header->uid);
    extend_number(x, "uid", uid, header->uid, sizeof header->uid);
    write_octal(gid, header->gid, sizeof header->gid);
    extend_number(x, "gid", gid, header->gid, sizeof header->gid);
    extend_time(x, "mtime", mtime, header->mtime, sizeof header->mtime);
    if (run_settings.incremental) {
        // The ustar layout has no fields for them.
        x->add("atime", extended_time_text(status->st_atim.tv_sec, status->st_atim.tv_nsec));
        x->add("ctime", extended_time_text(status->st_ctim.tv_sec, status->st_ctim.tv_nsec));
    }
    if (!run_settings.numeric_owner) {
        extend_owner_name(x, "uname", uid, false, header->uname);
        extend_owner_name(x, "gname", gid, true, header->gname);
    }
}

}  // namespace

int64_t member_mtime(int64_t file_mtime)
{
    if (!run_settings.mtime_given)
        return file_mtime;
    if (run_settings.clamp_mtime && file_mtime <= run_settings.forced_mtime)
        return file_mtime;
    return run_settings.forced_mtime;
}

// member_mtime to the nanosecond: a time replaced by --mtime has no
// fraction, and --clamp-mtime keeps only times not after the date given.
static struct timespec member_time(const struct timespec &file_time)
{
    if (!run_settings.mtime_given)
        return file_time;
    if (run_settings.clamp_mtime &&
        (file_time.tv_sec < run_settings.forced_mtime ||
         (file_time.tv_sec == run_settings.forced_mtime && file_time.tv_nsec == 0)))
        return file_time;
    return {static_cast<time_t>(run_settings.forced_mtime), 0};
}

archive_block *header_begin(const char *name, const struct stat *status)
{
    // A long-name record's header takes nothing of the member's.
    std::string extra;
    if (!starting_long_record)
        extra.swap(member_being_written.extra_extended);
    const char *stored = strip_member_name(name);
    std::string rewritten;
    if (header_writer_hooks.stored_name && !starting_long_record) {
        rewritten = header_writer_hooks.stored_name(stored);
        stored = rewritten.c_str();
    }
    if (header_writer_hooks.begin)
        header_writer_hooks.begin(name, stored);
    size_t length = std::strlen(stored);
    bool extended = run_settings.write_format == fmt_extended;
    if (length >= NAME_SIZE && !extended)
        write_long_name_record(stored, TYPE_LONG_NAME);

    archive_block *block = take_cleared_block();
    header_block *header = &block->header;
    member_being_written.stored_name.assign(stored, length);
    std::memcpy(header->name, stored, length < NAME_SIZE ? length : NAME_SIZE - 1);

    uid_t uid = run_settings.owner_override != static_cast<uid_t>(-1)
                    ? run_settings.owner_override : status->st_uid;
    gid_t gid = run_settings.group_override != static_cast<gid_t>(-1)
                    ? run_settings.group_override : status->st_gid;
    mode_t mode = status->st_mode;
    if (run_settings.mode_changes)
        mode = (mode & S_IFMT) |
               (mode_apply_changes(mode, run_settings.mode_changes) & 07777);

    bool v7 = run_settings.write_format == fmt_v7;
    ENCODE_FIELD(encode_mode, v7 ? mode & 07777 : mode, header->mode);
    // --mtime and --clamp-mtime apply to members, not to the long-name
    // records written for them.
    struct timespec mtime = starting_long_record ? status->st_mtim : member_time(status->st_mtim);
    if (!extended) {
        ENCODE_FIELD(encode_uid, uid, header->uid);
        ENCODE_FIELD(encode_gid, gid, header->gid);
        ENCODE_FIELD(encode_off, status->st_size, header->size);
        ENCODE_FIELD(encode_time, mtime.tv_sec, header->mtime);
    }
    if (run_settings.incremental && run_settings.write_format == fmt_legacy) {
        ENCODE_FIELD(encode_time, status->st_atime, header->legacy.atime);
        ENCODE_FIELD(encode_time, status->st_ctime, header->legacy.ctime);
    }
    header->typeflag = v7 ? TYPE_OLD_REGULAR : TYPE_REGULAR;
    put_magic(header);
    if (!v7 && !run_settings.numeric_owner) {
        uid_to_user_name(uid, header->uname);
        gid_to_group_name(gid, header->gname);
    }
    extended_fields x;
    // Later records win: the member's own values come after the ones that
    // cancel a global header's.
    if (!starting_long_record)
        x.data = member_being_written.before_every_member;
    if (extended)
        encode_extended_fields(header, stored, uid, gid, status, mtime, &x);
    // What the writers added for this member goes in front of it in any
    // format but v7, which has no extended headers.
    if (!v7)
        x.data += extra;
    if (x.data.empty())
        return block;
    // The extended header goes first: the member's header moves to the
    // block after it.
    archive_block member = *block;
    write_extended_header(x.data, member.header);
    block = take_cleared_block();
    *block = member;
    member_being_written.extended_data = x.data;
    return block;
}

void header_finish(archive_block *block)
{
    write_header_checksum(block);
    char type = block->header.typeflag;
    if (type != TYPE_LONG_NAME && type != TYPE_LONG_LINK && type != TYPE_EXTENDED) {
        if (run_settings.verbose && header_writer_hooks.listing) {
            magic_kind kind = magic_none;
            switch (run_settings.write_format) {
            case fmt_v7: kind = magic_none; break;
            case fmt_posix_strict:
            case fmt_posix_ext:
            case fmt_extended: kind = magic_posix; break;
            default: kind = magic_legacy; break;
            }
            header_writer_hooks.listing(block, member_being_written.stored_name.c_str(),
                                member_being_written.extended_data, kind);
        }
        member_being_written.stored_link.clear();
        member_being_written.extended_data.clear();
    }
    advance_past(block);
}

void write_long_name_record(const char *text, char flag)
{
    size_t length = std::strlen(text) + 1;
    if (flag == TYPE_LONG_LINK)
        member_being_written.stored_link.assign(text, length - 1);
    // The extended format carries the target in the member's extended
    // header, which header_begin writes.
    if (run_settings.write_format == fmt_extended)
        return;
    struct stat status;
    std::memset(&status, 0, sizeof status);
    status.st_size = static_cast<off_t>(length);
    starting_long_record = true;
    archive_block *block = header_begin(LONG_LINK_NAME, &status);
    starting_long_record = false;
    block->header.typeflag = flag;
    header_finish(block);

    for (size_t done = 0; done < length; done += BLOCK_SIZE) {
        archive_block *data = take_cleared_block();
        size_t piece = length - done < BLOCK_SIZE ? length - done : BLOCK_SIZE;
        std::memcpy(data->buffer, text + done, piece);
        advance_past(data);
    }
}

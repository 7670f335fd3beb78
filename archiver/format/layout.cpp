#include "archiver/format/layout.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archiver/base/failures.h"
#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/xstrtol.h"

namespace {

// Once-per-run warning.
bool warned_base64 = false;

// Reverse table of the base-64 alphabet; -1 for bytes outside it.
signed char base64_value[256];
bool base64_ready = false;

constexpr const char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A value as two's complement bits and whether it is negative.
struct numeric_value {
    uint64_t bits;
    bool negative;
};

uint64_t magnitude_of(numeric_value v)
{
    return v.negative ? ~v.bits + 1 : v.bits;
}

// The decimal text of v.
std::string value_text(numeric_value v)
{
    return decimal(magnitude_of(v), v.negative);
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
void encode_number(numeric_value v, char *field, size_t width, const char *type_name,
                   const numeric_value *substitute)
{
    if (encode_in_place(v, field, width))
        return;
    std::string smallest, largest;
    field_range(width, &smallest, &largest);
    if (substitute) {
        error(0, 0, _("value %s out of %s range %s..%s; substituting %s"), value_text(v).c_str(),
              type_name, smallest.c_str(), largest.c_str(), value_text(*substitute).c_str());
        encode_number(*substitute, field, width, type_name, nullptr);
        return;
    }
    error(0, 0, _("value %s out of %s range %s..%s"), value_text(v).c_str(), type_name,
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
parse_result parse_octal(const unsigned char *&where, const unsigned char *lim, decode_voice *voice,
                         uint64_t minus_min, uint64_t max, numeric_value *out)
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
parse_result parse_base64(const unsigned char *&where, const unsigned char *lim, const char *field,
                          size_t width, decode_voice *voice, numeric_value *out)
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

uint64_t decode_typed(const char *field, size_t width, const char *type_name, type_range range)
{
    uint64_t value;
    if (!decode_number(field, width, type_name, range.minus_min, range.max, &value))
        return ~UINT64_C(0);
    return value;
}

}  // namespace

void layout_reset_warnings()
{
    warned_base64 = false;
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
    return block->header.typeflag == TYPE_SPARSE && classify_magic(block) != magic_none;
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

bool decode_with_voice(const char *field, size_t width, decode_voice *voice, uint64_t minus_min,
                       uint64_t max, uint64_t *value_out)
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
            error(0, 0, _("Archive contains %.*s where numeric %s value expected"), 1000,
                  quoted_field(field, width).c_str(), type_name);
            decode_failed();
        }
        return false;
    }

    uint64_t magnitude = magnitude_of(v);
    if (v.negative ? magnitude > minus_min : magnitude > max) {
        if (speaks(voice)) {
            error(0, 0, _("Archive value %s is out of %s range %s..%s"), value_text(v).c_str(),
                  type_name, decimal(minus_min, minus_min != 0).c_str(),
                  decimal(max, false).c_str());
            decode_failed();
        }
        return false;
    }
    *value_out = v.bits;
    return true;
}

}  // namespace

bool decode_number(const char *field, size_t width, const char *type_name, uint64_t minus_min,
                   uint64_t max, uint64_t *value_out)
{
    decode_voice voice = {type_name, false};
    return decode_with_voice(field, width, &voice, minus_min, max, value_out);
}

bool decode_number_held(const char *field, size_t width, const char *type_name, uint64_t minus_min,
                        uint64_t max, uint64_t *value_out, bool *noted)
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

uint64_t octal_limit(size_t width)
{
    return (UINT64_C(1) << (3 * (width - 1))) - 1;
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

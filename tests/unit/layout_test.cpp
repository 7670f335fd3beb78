// Known-answer tests of the header block's layout: numeric fields, checksum
// and magic.
// Every case that may print starts from the base and format layers as at
// start-up (run_case), so that the once-per-run warnings start fresh in
// each and messages can be compared; cases that write an archive run in a
// forked child.
#include "archiver/format/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/modechange.h"
#include "tests/unit/child_run.h"
#include "tests/unit/header_writing.h"

namespace {


// What a case gives back: the field bytes, the exit status and the
// messages.
struct outcome {
    // Whatever string the body returned: raw header bytes from the encoders, a decimal number from
    // the decoders, or a list of mismatches that is empty on success.
    std::string field;
    // Taken from run_failures after the body. In these tests it is 2 once a value was reported as
    // unusable and stays 0 for a mere warning.
    int status;
    std::string err;
};

// Runs `body` with the base and format layers reset, capturing what it
// prints on standard error; the layers are reset again after it, so that
// no setting of the case reaches the next test.
outcome run_case(const std::function<std::string()> &body)
{
    // The resets come before the capture starts and before the body runs, so a case has to choose
    // its write_format inside the body; a choice made earlier would not survive.
    base_reset_for_tests();
    buffer_reset_for_tests();
    ::testing::internal::CaptureStderr();
    std::string field = body();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The exit status has to be copied here, ahead of the second pair of resets, because those put
    // the base layer back to its start-up state.
    outcome o = {field, run_failures.exit_status, messages(err)};
    base_reset_for_tests();
    buffer_reset_for_tests();
    return o;
}

// The expected text depends on the machine that runs the test: the uid of its "nobody" account, or
// 4294967294 (2^32 - 2) when there is none. `uid` is read only after a successful lookup, since it
// starts uninitialised.
std::string nobody_uid_text()
{
    uid_t uid;
    return std::to_string(user_name_to_uid("nobody", &uid) ? uid : 4294967294u);
}

// ---------------------------------------------------------------------------
// Encoders

enum class enc { UID, GID, MAJOR, MODE, OFF, TIME, UINTMAX, SIZE };

// One row of the encoder table: the value goes through one encoder under one format, and the field
// bytes, the messages and the exit status are all compared.
struct encode_case {
    const char *what;
    header_format format;
    enc encoder;
    // run_encoder narrows this to the type of the encoder. A uintmax row with -1 therefore passes
    // 18446744073709551615, while a major row with -1 stays negative.
    int64_t value;  // uintmax rows pass the bits
    // An octal field gives its last byte to the NUL, so width 8 holds 7 digits (up to 8^7 - 1 =
    // 2097151) and width 12 holds 11 (up to 8^11 - 1 = 8589934591).
    size_t width;
    // Exactly `width` bytes, NULs included, which is why rows build it with an explicit length; a
    // plain C string would end at the first NUL.
    std::string expected_field;
    std::string expected_messages;
    // 0 also for the row that substitutes nobody, although it prints a message; 2 where no form of
    // the format can hold the value.
    int expected_status;
};

// Calls the encoder picked by `e` on a field of exactly `width` bytes and returns the raw bytes.
// The field starts as all NUL, so its content is defined even if an encoder reports the value and
// stores nothing.
std::string run_encoder(enc e, int64_t value, size_t width)
{
    std::string field(width, '\0');
    char *f = field.data();
    switch (e) {
    case enc::UID: encode_uid(static_cast<uint32_t>(value), f, width); break;
    case enc::GID: encode_gid(static_cast<uint32_t>(value), f, width); break;
    case enc::MAJOR: encode_major(static_cast<int32_t>(value), f, width); break;
    case enc::MODE: encode_mode(static_cast<mode_t>(value), f, width); break;
    case enc::OFF: encode_off(value, f, width); break;
    case enc::TIME: encode_time(static_cast<int64_t>(value), f, width); break;
    case enc::UINTMAX: encode_uintmax(static_cast<uint64_t>(value), f, width); break;
    case enc::SIZE: encode_size(static_cast<uint32_t>(value), f, width); break;
    }
    return field;
}

// The rows follow the order of fallbacks: octal if the digits fit, then base-256 in the legacy and
// extended posix formats, then, for a uid in strict posix, the uid of nobody, and at last an error
// with a zero field.
TEST(header_encode, writes_the_first_form_that_holds_the_value)
{
    const std::string nobody = nobody_uid_text();
    std::string nobody_octal(8, '\0');
    // Seven digits and the NUL fill the 8 bytes exactly. A nobody uid of 65534, for example, gives
    // "0177776" and a NUL.
    snprintf(nobody_octal.data(), 8, "%07o", static_cast<unsigned>(std::stoul(nobody)));
    const std::string zero8(8, '\0');
    const std::string zero12(12, '\0');

    // In base-256 the first byte is only a marker, 0x80 for positive and 0xff for negative, and
    // the rest is big-endian two's complement. 2097152 is 0x200000, hence the tail 20 00 00; 9 GiB
    // is 0x240000000, hence 02 40 00 00 00. Seven bytes remain in an 8-byte field, so its range is
    // -2^56 to 2^56 - 1, which the uintmax message quotes.
    const encode_case cases[] = {
        {"largest octal uid", fmt_legacy, enc::UID, 2097151, 8, bytes("7777777\0", 8), "", 0},
        {"uid past octal goes base-256", fmt_legacy, enc::UID, 2097152, 8,
         bytes("\x80\0\0\0\0\x20\0\0", 8), "", 0},
        {"posix extended also base-256", fmt_posix_ext, enc::UID, 2097152, 8,
         bytes("\x80\0\0\0\0\x20\0\0", 8), "", 0},
        // Substitution is not an error: the archive stays usable.
        {"strict posix substitutes nobody", fmt_posix_strict, enc::UID, 2097152, 8, nobody_octal,
         "value 2097152 out of uid_t range 0..2097151; substituting " + nobody + "\n", 0},
        {"9 GiB size in legacy", fmt_legacy, enc::OFF, INT64_C(9663676416), 12,
         bytes("\x80\0\0\0\0\0\0\x02\x40\0\0\0", 12), "", 0},
        {"9 GiB size in v7 is out of range", fmt_v7, enc::OFF, INT64_C(9663676416), 12, zero12,
         "value 9663676416 out of off_t range 0..8589934591\n", 2},
        {"largest 12-byte octal", fmt_v7, enc::OFF, INT64_C(8589934591), 12,
         bytes("77777777777\0", 12), "", 0},
        {"mtime -1 in legacy", fmt_legacy, enc::TIME, -1, 12, std::string(12, '\xff'), "", 0},
        // An octal time is read as it stands: v7 holds no negative time.
        {"mtime -1 in v7 is out of range", fmt_v7, enc::TIME, -1, 12, zero12,
         "value -1 out of time_t range 0..8589934591\n", 2},
        {"mtime past 2038 in v7 is octal", fmt_v7, enc::TIME, INT64_C(4102444800), 12,
         bytes("36441453400\0", 12), "", 0},
        {"mtime past octal in legacy is base-256", fmt_legacy, enc::TIME, INT64_C(8589934592), 12,
         bytes("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), "", 0},
        // 32 bits do not fit 7 octal digits, and v7 has no base-256.
        {"negative major in v7", fmt_v7, enc::MAJOR, -1, 8, zero8,
         "value -1 out of major_t range 0..2097151\n", 2},
        {"negative major in legacy", fmt_legacy, enc::MAJOR, -1, 8, std::string(8, '\xff'), "", 0},
        {"largest uintmax overflows an 8-byte field", fmt_legacy, enc::UINTMAX, -1, 8, zero8,
         "value 18446744073709551615 out of uintmax_t range "
         "-72057594037927936..72057594037927935\n", 2},
        {"largest uintmax fits 12 bytes", fmt_legacy, enc::UINTMAX, -1, 12,
         bytes("\x80\0\0\0", 4) + std::string(8, '\xff'), "", 0},
        {"most negative off_t in 12 bytes", fmt_legacy, enc::OFF, INT64_MIN, 12,
         bytes("\xff\xff\xff\xff\x80\0\0\0\0\0\0\0", 12), "", 0},
        {"legacy keeps the file type in the mode", fmt_legacy, enc::MODE, 0100644, 8,
         bytes("0100644\0", 8), "", 0},
        {"posix keeps only permission bits", fmt_posix_ext, enc::MODE, 0104755, 8,
         bytes("0004755\0", 8), "", 0},
        {"zero", fmt_legacy, enc::SIZE, 0, 12, bytes("00000000000\0", 12), "", 0},
        {"size_t range message in posix strict", fmt_posix_strict, enc::SIZE, 4294967295, 8, zero8,
         "value 4294967295 out of size_t range 0..2097151\n", 2},
    };
    for (const encode_case &c : cases) {
        // All rows share the same EXPECT lines and a failure does not end the loop, so the trace
        // is what tells which row failed.
        SCOPED_TRACE(c.what);
        outcome o = run_case([&] {
            // Set inside the body because run_case resets the settings just before calling it.
            writable_settings.write_format = c.format;
            return run_encoder(c.encoder, c.value, c.width);
        });
        EXPECT_EQ(o.field, c.expected_field);
        EXPECT_EQ(o.err, c.expected_messages);
        EXPECT_EQ(o.status, c.expected_status);
    }
}

// Uses v7, where a large gid has neither octal nor base-256 to go to, so the substitute is taken.
// The substitute may itself be too large, and the test checks that this ends in one more message
// instead of another substitution.
TEST(header_encode, gid_substitute_is_encoded_without_further_substitution)
{
    // Preset to the same number nobody_uid_text falls back to, for a machine where the lookup
    // finds no group of that name.
    gid_t nobody_gid = 4294967294u;
    group_name_to_gid("nobody", &nobody_gid);
    outcome o = run_case([] {
        writable_settings.write_format = fmt_v7;
        // 4294967295 is the largest 32-bit gid and needs 11 octal digits, four more than the field
        // has.
        return run_encoder(enc::GID, 4294967295, 8);
    });
    std::string expected_message = "value 4294967295 out of gid_t range 0..2097151; substituting " +
                                   std::to_string(nobody_gid) + "\n";
    // Which messages are due depends on the machine: a nobody group of 65534 fits 7 octal digits
    // and gives one message, while 4294967294 does not and gives two.
    if (nobody_gid > 2097151)
        // The substitute itself does not fit: reported once more, no loop.
        expected_message += "value " + std::to_string(nobody_gid) +
                            " out of gid_t range 0..2097151\n";
    EXPECT_EQ(o.err, expected_message);
    // The bytes are compared only when the substitute fits in octal; otherwise the messages above
    // are the whole check.
    if (nobody_gid <= 2097151) {
        char octal[8];
        snprintf(octal, sizeof octal, "%07o", static_cast<unsigned>(nobody_gid));
        EXPECT_EQ(o.field, std::string(octal, 7) + std::string(1, '\0'));
    }
}

// ---------------------------------------------------------------------------
// Decoders

enum class dec { UID, GID, MAJOR, MODE, OFF, TIME, UINTMAX, SIZE };

// Gives the result as decimal text, so that types of different width and sign can share one column
// of expected values. A field that cannot be read shows as the type's all-ones value: 4294967295
// for the 32-bit unsigned types, -1 for off_t and time_t.
std::string run_decoder(dec d, const char *field, size_t width)
{
    switch (d) {
    case dec::UID: return std::to_string(decode_uid(field, width));
    case dec::GID: return std::to_string(decode_gid(field, width));
    case dec::MAJOR: return std::to_string(decode_major(field, width));
    case dec::MODE: return std::to_string(decode_mode(field, width));
    case dec::OFF: return std::to_string(decode_off(field, width));
    case dec::TIME: return std::to_string(decode_time(field, width));
    case dec::UINTMAX: return std::to_string(decode_uintmax(field, width));
    case dec::SIZE: return std::to_string(decode_size(field, width));
    }
    // No enumerator gets here; the return gives the function a value on the path after the switch.
    return "";
}

struct decode_case {
    const char *what;
    dec decoder;
    // Built with an explicit length where it contains NULs, because size() is passed on as the
    // field width and has to count them.
    std::string field;  // its size is the width
    // For a row that fails, this is the type's all-ones value as printed by run_decoder, not a
    // number found in the field.
    std::string expected_value;
    std::string expected_messages;
    int expected_status;
};

TEST(header_decode, reads_every_form_and_reports_what_is_not_a_number)
{
    // Octal: "0001750" is 1000, and mode 0104755 loses its file type, leaving 04755 = 2541.
    // Base-64 has a sign and then digits with A = 0 and B = 1, so "+BA" is 1 * 64 + 0 = 64 and
    // "-B" is -1. Eleven digits "/" (63) make 66 one bits, more than 64 can hold. Base-256 ff ff
    // ff ff ff ff ff ff 00 00 00 00 is -2^32.
    const decode_case cases[] = {
        {"octal with NUL", dec::UID, bytes("0001750\0", 8), "1000", "", 0},
        {"octal with blank", dec::GID, bytes("0001750 ", 8), "1000", "", 0},
        {"leading blanks", dec::SIZE, bytes("    123\0", 8), "83", "", 0},
        {"leading NUL, then digits", dec::UID, bytes("\0" "1234567", 8), "342391", "", 0},
        {"all NUL is zero", dec::OFF, std::string(12, '\0'), "0", "", 0},
        {"all blanks", dec::UID, std::string(8, ' '), "4294967295",
         "Blanks in header where numeric uid_t value expected\n", 2},
        // Times are 64 bits: every octal time is a date after 1970.
        {"octal time past 32 bits", dec::TIME, bytes("37777777777\0", 12), "4294967295", "", 0},
        {"largest octal time", dec::TIME, bytes("77777777777\0", 12), "8589934591", "", 0},
        {"base-256 time before 1901", dec::TIME, bytes("\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00", 12),
         "-4294967296", "", 0},
        {"letter after the digits", dec::TIME, bytes("17777777777x", 12), "-1",
         "Archive contains `17777777777x' where numeric time_t value expected\n", 2},
        {"letter first", dec::MODE, bytes("x000644\0", 8), "4294967295",
         "Archive contains `x000644' where numeric mode_t value expected\n", 2},
        {"unsigned type has no negative reading", dec::SIZE, bytes("77777777777\0", 12),
         "4294967295", "Archive octal value 77777777777 is out of size_t range\n", 2},
        {"mode keeps permission bits", dec::MODE, bytes("0104755\0", 8), "2541", "", 0},
        {"base-256 size", dec::OFF, bytes("\x80\0\0\0\0\0\0\x02\x40\0\0\0", 12), "9663676416",
         "", 0},
        {"base-256 negative time", dec::TIME, bytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12),
         "-2", "", 0},
        {"base-256 gid past 32 bits", dec::GID, bytes("\x80\0\0\x01\0\0\0\0", 8), "4294967295",
         "Archive value 4294967296 is out of gid_t range 0..4294967295\n", 2},
        {"base-256 negative size is out of range", dec::OFF, std::string(12, '\xff'), "-1",
         "Archive value -1 is out of off_t range 0..9223372036854775807\n", 2},
        // The most negative 64-bit value must not become a negative size.
        {"base-256 most negative off_t", dec::OFF,
         bytes("\xff\xff\xff\xff\x80\0\0\0\0\0\0\0", 12), "-1",
         "Archive value -9223372036854775808 is out of off_t range 0..9223372036854775807\n", 2},
        {"base-256 below 64 bits", dec::OFF, bytes("\xff\xff\xff\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 12),
         "-1", "Archive base-256 value is out of off_t range\n", 2},
        {"base-256 past signed 64 bits", dec::OFF, bytes("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), "-1",
         "Archive value 9223372036854775808 is out of off_t range 0..9223372036854775807\n", 2},
        {"base-256 largest uintmax", dec::UINTMAX,
         bytes("\x80\0\0\0", 4) + std::string(8, '\xff'), "18446744073709551615", "", 0},
        {"base-256 past 64 bits", dec::UINTMAX, bytes("\x80\0\x01\0\0\0\0\0\0\0\0\0", 12),
         "18446744073709551615", "Archive base-256 value is out of uintmax_t range\n", 2},
        {"base-64 positive", dec::UID, bytes("+BA\0\0\0\0\0", 8), "64",
         "Archive contains obsolescent base-64 headers\n", 0},
        {"base-64 negative", dec::TIME, bytes("-B\0\0\0\0\0\0\0\0\0\0", 12), "-1",
         "Archive contains obsolescent base-64 headers\n", 0},
        {"base-64 past 64 bits", dec::UINTMAX, bytes("+///////////", 12), "18446744073709551615",
         "Archive contains obsolescent base-64 headers\n"
         "Archive signed base-64 string `+///////////' is out of uintmax_t range\n", 2},
        {"base-64 negative uid is out of range", dec::UID, bytes("-B\0\0\0\0\0\0", 8),
         "4294967295",
         "Archive contains obsolescent base-64 headers\n"
         "Archive value -1 is out of uid_t range 0..4294967295\n", 2},
        {"octal in range of major", dec::MAJOR, bytes("0000010\0", 8), "8", "", 0},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs its own run_case: several rows expect the base-64 warning, and a warning
        // given once per run would be missing from all but the first if they shared one. The exit
        // status would also carry over from a failing row to those after it.
        outcome o = run_case([&] {
            return run_decoder(c.decoder, c.field.data(), c.field.size());
        });
        EXPECT_EQ(o.field, c.expected_value);
        EXPECT_EQ(o.err, c.expected_messages);
        EXPECT_EQ(o.status, c.expected_status);
    }
}

// A field that is all digits (or base-64 characters) up to its last byte
// must not be read past its end: the bytes after it belong to other fields.
TEST(header_decode, stops_at_the_end_of_the_field)
{
    struct case_ {
        const char *what;
        dec decoder;
        // What follows the field is itself made of valid digits, so reading too far changes the
        // value instead of ending the number. The mode row reads "00000755" = 493 and must not
        // take in "1750"; the base-256 row would become 257 instead of 1 with one byte more.
        std::string memory;  // the field, then what follows it
        // Smaller than the size of `memory`, unlike in the table above, where the whole string is
        // the field.
        size_t width;
        std::string expected_value;
    } cases[] = {
        {"octal up to the end", dec::UINTMAX, "123456701234" "555555555555", 12, "11219468956"},
        {"octal mode field", dec::MODE, "000007551750", 8, "493"},
        {"base-64 up to the end", dec::UINTMAX, "+AAAAAAAAAAA" "BBBBBBBBBBBB", 12, "0"},
        {"base-256 up to the end", dec::UID, bytes("\x80\0\0\0\0\0\0\x01\x01", 9), 8, "1"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        outcome o = run_case([&] { return run_decoder(c.decoder, c.memory.data(), c.width); });
        EXPECT_EQ(o.field, c.expected_value);
        // The messages are not compared, since the base-64 row prints its warning about
        // obsolescent headers while the status stays 0.
        EXPECT_EQ(o.status, 0);
    }
}

// With a null type name decode_number must only return false: no message, no exit status, and the
// caller's value left as it was. The three fields fail in different ways: all blanks, a letter
// among the digits, and a base-256 number (2^80) far above the allowed maximum.
TEST(header_decode, silent_without_a_type_name)
{
    outcome o = run_case([] {
        // A starting value that none of the fields could produce, so that a store made on failure
        // would show in the result.
        uint64_t value = 7;
        std::string results;
        const char *fields[] = {"        ", "12x4567\0", "\x80\x01\0\0\0\0\0\0\0\0\0\0"};
        // Given apart from the fields because these contain NULs, so their lengths cannot be found
        // from the strings.
        const size_t widths[] = {8, 8, 12};
        for (int i = 0; i < 3; ++i)
            results += decode_number(fields[i], widths[i], nullptr, 0, 2147483647, &value) ? "1" : "0";
        // Appended after the three return values, so the expected "0007" reads as three failures
        // followed by the untouched 7.
        results += std::to_string(value);
        return results;
    });
    EXPECT_EQ(o.field, "0007");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

TEST(header_numbers, every_encoded_value_decodes_to_itself)
{
    // 8589934591 is the last offset that fits 11 octal digits and 8589934592 the first that needs
    // base-256, so both forms and the switch between them are covered.
    const int64_t offsets[] = {0, 1, 511, 8589934591, 8589934592, INT64_C(1) << 40, INT64_MAX};
    // The negative times have no octal form and take the base-256 path both ways; the others fit
    // in octal.
    const int32_t times[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1000000000};
    // Only formats that fall back on base-256 are used. Under v7 the larger offsets and the
    // negative times would be reported as out of range instead of being stored.
    const header_format formats[] = {fmt_legacy, fmt_posix_ext};
    outcome o = run_case([&] {
        // Collects a line for each value that comes back changed, so an empty string means success
        // and a failure names all the values concerned.
        std::string mismatches;
        for (header_format f : formats) {
            writable_settings.write_format = f;
            for (int64_t v : offsets) {
                char field[12] = {};
                encode_off(v, field, sizeof field);
                if (decode_off(field, sizeof field) != v)
                    mismatches += "off " + std::to_string(v) + "\n";
            }
            for (int32_t v : times) {
                char field[12] = {};
                encode_time(v, field, sizeof field);
                if (decode_time(field, sizeof field) != v)
                    mismatches += "time " + std::to_string(v) + "\n";
            }
        }
        return mismatches;
    });
    EXPECT_EQ(o.field, "");
    // The round trip must also be silent; a warning from either direction fails the test even when
    // the values agree.
    EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------------------
// Checksum

TEST(header_checksum, sums_with_the_checksum_field_as_blanks)
{
    // The block is not initialised by its declaration, so the whole of it is filled before
    // summing. That also puts 'A' in the checksum field: a sum that took those bytes as they are
    // would give 512 * 65 = 33280 instead of 33016.
    archive_block block;
    std::memset(block.buffer, 'A', BLOCK_SIZE);
    // 504 bytes of 'A' (65) and 8 blanks, whatever the field holds.
    EXPECT_EQ(header_checksum_unsigned(&block), 504u * 65 + 8 * 32);
    // 'A' is below 128, so both sums agree here; they differ only for bytes with the top bit set.
    EXPECT_EQ(header_checksum_signed(&block), 504 * 65 + 8 * 32);

    // 0xff counts as 255 in the unsigned sum and as -1 in the signed one, giving 128776 and -248.
    // The 8 blanks add 256 to both.
    std::memset(block.buffer, 0xff, BLOCK_SIZE);
    EXPECT_EQ(header_checksum_unsigned(&block), 504u * 255 + 256);
    EXPECT_EQ(header_checksum_signed(&block), -504 + 256);
}

// The sums are taken a word at a time; blocks of every mix of bytes must
// give what adding them one by one gives.
TEST(header_checksum, word_sums_match_byte_sums)
{
    // A fixed seed, so that every run tests the same 200 blocks and a failing round can be
    // repeated.
    uint32_t state = 12345;
    for (int round = 0; round < 200; ++round) {
        archive_block block;
        // Rounds alternate between random bytes and runs biased high.
        for (size_t i = 0; i < BLOCK_SIZE; ++i) {
            // Unsigned arithmetic is needed here: the product wraps modulo 2^32, which would be
            // undefined for a signed type.
            state = state * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of such a generator repeat after very
            // short periods.
            unsigned char byte = static_cast<unsigned char>(state >> 16);
            // Odd rounds set the top bit of every byte. All of them are then negative in the
            // signed sum, and the total is at least 512 * 128 = 65536, which no longer fits in 16
            // bits, so a carry lost between parts of a word would show.
            block.buffer[i] = static_cast<char>(round % 2 ? (byte | 0x80) : byte);
        }
        uint32_t all = 0;
        int32_t signed_all = 0;
        for (size_t i = 0; i < BLOCK_SIZE; ++i) {
            unsigned char byte = static_cast<unsigned char>(block.buffer[i]);
            // The signed reference puts a blank in place of each field byte as it goes, while
            // `all` takes the bytes as stored; the unsigned sum is derived from `all` further
            // down.
            bool in_field = i >= CHKSUM_OFFSET && i < CHKSUM_OFFSET + CHKSUM_WIDTH;
            all += byte;
            // The cast to signed char is explicit because the sign of plain char differs between
            // platforms.
            signed_all += in_field ? ' ' : static_cast<signed char>(byte);
        }
        uint32_t field = 0;
        for (size_t i = CHKSUM_OFFSET; i < CHKSUM_OFFSET + CHKSUM_WIDTH; ++i)
            field += static_cast<unsigned char>(block.buffer[i]);
        header_sums sums = header_checksums(&block);
        // ASSERT ends the test at the first wrong block, so a single fault does not print up to
        // 200 failures.
        ASSERT_EQ(sums.all_bytes, all) << "round " << round;
        // Takes the stored field bytes out of the total and puts 8 blanks, 8 * 32 = 256, in their
        // place.
        ASSERT_EQ(sums.unsigned_sum, all - field + ' ' * CHKSUM_WIDTH) << "round " << round;
        ASSERT_EQ(sums.signed_sum, signed_all) << "round " << round;
    }
}

TEST(header_checksum, one_pass_gives_every_sum)
{
    struct sums_case {
        const char *what;
        unsigned char fill, field_fill;
        // Counted from the start of the block. 200 has its top bit set and reads as 200 - 256 =
        // -56 when signed.
        size_t high_bytes;  // leading bytes set to 200
        // all_bytes counts the checksum field as stored, the other sums count it as blanks. A zero
        // block thus has all_bytes 0 although both its checksums are 256.
        uint32_t all_bytes, unsigned_sum;
        int32_t signed_sum;
    };
    // In the last row 494 ones, ten bytes of 200 and eight '0' (48) give all_bytes 494 + 2000 +
    // 384 = 2878. With blanks in the field the unsigned sum is 494 + 2000 + 256 = 2750 and the
    // signed one 494 - 560 + 256 = 190.
    const sums_case cases[] = {
        {"zero block", 0, 0, 0, 0, 256, 256},
        {"high bytes only in the field", 1, 0xff, 0, 504 + 8 * 255, 504 + 256, 504 + 256},
        {"high bytes outside the field", 1, '0', 10, 494 + 2000 + 8 * 48, 494 + 2000 + 256,
         494 + 10 * (200 - 256) + 256},
    };
    for (const sums_case &c : cases) {
        SCOPED_TRACE(c.what);
        archive_block block;
        std::memset(block.buffer, c.fill, BLOCK_SIZE);
        std::memset(block.buffer, 200, c.high_bytes);
        // Filled last, because the fill of the whole block above also covers the checksum field.
        std::memset(block.header.chksum, c.field_fill, sizeof block.header.chksum);
        header_sums sums = header_checksums(&block);
        EXPECT_EQ(sums.all_bytes, c.all_bytes);
        EXPECT_EQ(sums.unsigned_sum, c.unsigned_sum);
        EXPECT_EQ(sums.signed_sum, c.signed_sum);
    }
}

TEST(header_checksum, is_written_as_six_digits_nul_blank)
{
    archive_block block;
    std::memset(block.buffer, 0, BLOCK_SIZE);
    // Copies the letter without a NUL; the rest of the name is already zero and adds nothing to
    // the sum.
    std::memcpy(block.header.name, "a", 1);
    block.header.typeflag = '0';
    write_header_checksum(&block);
    // 'a' (97) + '0' (48) + 8 blanks (256) = 401 = octal 621.
    EXPECT_EQ(bytes(block.header.chksum, 8), bytes("000621\0 ", 8));
}

// The kind is decided by eight bytes together, magic and version. The rows that come close, such
// as a third blank where the legacy form has its NUL, must count as no magic at all.
TEST(header_layout, magic_kinds)
{
    struct case_ {
        const char *what;
        std::string magic;  // bytes 257..264
        magic_kind expected;
    } cases[] = {
        {"legacy", bytes("ustar  \0", 8), magic_legacy},
        {"posix", bytes("ustar\0" "00", 8), magic_posix},
        {"v7", std::string(8, '\0'), magic_none},
        {"legacy without its NUL", "ustar   ", magic_none},
        {"other", "USTAR\0\0\0", magic_none},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        archive_block block;
        std::memset(block.buffer, 0, BLOCK_SIZE);
        std::memcpy(block.buffer + 257, c.magic.data(), 8);
        EXPECT_EQ(classify_magic(&block), c.expected);
    }
}

// Only an "S" header reads byte 482 as "extension blocks follow";
// every other header leaves it to its own layout (a prefix byte, a time).
TEST(header_layout, sparse_map_only_in_a_sparse_header)
{
    struct case_ {
        const char *what;
        // The typeflag byte as stored; `read_as` is the type the reader should act on, and the two
        // differ in the v7 row.
        char type;
        std::string magic;
        // Regular members set it to a nonzero value too, 1 or the digit '7', to show that the byte
        // alone does not announce extension blocks.
        char flag;  // byte 482
        bool follows;
        // Without a magic, type 'S' is not taken as sparse: the v7 row is read as a regular file
        // '0', and its flag byte is ignored.
        char read_as;
    } cases[] = {
        {"legacy sparse, flag set", 'S', bytes("ustar  \0", 8), 1, true, 'S'},
        {"legacy sparse, no flag", 'S', bytes("ustar  \0", 8), 0, false, 'S'},
        {"legacy regular, flag byte set", '0', bytes("ustar  \0", 8), 1, false, '0'},
        {"posix regular, time digit", '0', bytes("ustar\0" "00", 8), '7', false, '0'},
        // As the ustar and extended formats write sparse members.
        {"posix sparse, flag set", 'S', bytes("ustar\0" "00", 8), 1, true, 'S'},
        {"posix sparse, no flag", 'S', bytes("ustar\0" "00", 8), 0, false, 'S'},
        {"v7 sparse type", 'S', std::string(8, '\0'), 1, false, '0'},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        archive_block block;
        std::memset(block.buffer, 0, BLOCK_SIZE);
        std::memcpy(block.buffer + 257, c.magic.data(), 8);
        block.header.typeflag = c.type;
        block.buffer[482] = c.flag;
        // True only when three things come together: type 'S', a legacy or posix magic, and a
        // nonzero byte 482. Each of the false rows lacks one of them.
        EXPECT_EQ(extension_blocks_follow(&block), c.follows);
        EXPECT_EQ(member_type_of(&block), c.read_as);
    }
}

}  // namespace

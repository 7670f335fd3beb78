#include "support/xstrtol.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Markers for "not written". No row may expect one of them as a real value. The wide one does not
// fit 32 bits, so the narrow check needs its own.
constexpr uint32_t untouched32 = 0xDEADBEEF;
constexpr uintmax_t untouched = 0xDEADBEEFCAFEull;

// A bad suffix still stores the number: "10x" with an empty list gives 10 and stops at 2. Text
// without a number stores nothing and stops at 0, the very start, even after blanks. Base 0 goes
// by the prefix, so "010" is 8 and "0x10" is 16.
struct conv_case {
    const char *text;
    int base;
    const char *suffixes;  // null: nothing checked after the number
    conv_result result;
    uintmax_t value;       // expected output; untouched when not written
    int stop;              // where the number stopped, -1 when not reported
};

// Cases whose value fits 32 bits behave the same in both widths.
const conv_case common_cases[] = {
    {"  42", 10, "", CONV_OK, 42, 4},
    {"+7", 10, "", CONV_OK, 7, 2},
    {" -1", 10, "", CONV_INVALID, untouched, -1},
    {"-0", 10, nullptr, CONV_INVALID, untouched, -1},
    {"x", 10, "", CONV_INVALID, untouched, 0},
    {"", 10, nullptr, CONV_INVALID, untouched, 0},
    {"   ", 10, nullptr, CONV_INVALID, untouched, 0},
    {"10x", 10, "", CONV_INVALID_SUFFIX_CHAR, 10, 2},
    {"10", 10, "", CONV_OK, 10, 2},
    {"10 ", 10, "", CONV_INVALID_SUFFIX_CHAR, 10, 2},
    {"10x", 10, nullptr, CONV_OK, 10, 2},     // no list: the rest is the caller's
    {"10k", 10, "kM", CONV_OK, 10, 2},        // an allowed suffix is left to the caller
    {"10q", 10, "kM", CONV_INVALID_SUFFIX_CHAR, 10, 2},
    {"0x10", 0, "", CONV_OK, 16, 4},
    {"010", 0, "", CONV_OK, 8, 3},
    {"10", 0, "", CONV_OK, 10, 2},
    {"8", 8, "", CONV_INVALID, untouched, 0},
    {"644", 8, "", CONV_OK, 0644, 3},
    {"0644x", 8, "", CONV_INVALID_SUFFIX_CHAR, 0644, 4},
    {"zz", 36, "", CONV_OK, 35 * 36 + 35, 2},
    {"ff", 16, "", CONV_OK, 255, 2},
    {"4294967295", 10, "", CONV_OK, 4294967295u, 10},
};

TEST(xstrtol, both_widths_classify_alike)
{
    for (const auto &c : common_cases) {
        uint32_t narrow = untouched32;
        char *end32 = nullptr;
        EXPECT_EQ(xstrtoul(c.text, &end32, c.base, &narrow, c.suffixes), c.result) << c.text;
        uintmax_t wide = untouched;
        char *end = nullptr;
        EXPECT_EQ(xstrtoumax(c.text, &end, c.base, &wide, c.suffixes), c.result) << c.text;
        EXPECT_EQ(wide, c.value) << c.text;
        // The table holds only the wide marker, so it is swapped for the narrow one when nothing
        // should be stored.
        EXPECT_EQ(narrow, c.value == untouched ? untouched32 : c.value) << c.text;
        if (c.stop >= 0) {
            EXPECT_EQ(end, c.text + c.stop) << c.text;
            EXPECT_EQ(end32, c.text + c.stop) << c.text;
        } else {
            // For a minus sign the end pointer keeps its initial null, unlike a stop of 0, where
            // it is set to the start of the text.
            EXPECT_EQ(end, nullptr) << c.text;
        }
    }
}

// 4294967296 is one past the 32-bit maximum, so only the narrow call overflows;
// 18446744073709551616 is one past the 64-bit one, so both do. In the last row overflow wins over
// the bad suffix "x".
TEST(xstrtol, overflow_depends_on_the_width)
{
    struct width_case {
        const char *text;
        int base;
        conv_result narrow_result;
        conv_result wide_result;
        uintmax_t wide_value;
    } cases[] = {
        {"4294967296", 10, CONV_OVERFLOW, CONV_OK, 4294967296ull},
        {"0x100000000", 0, CONV_OVERFLOW, CONV_OK, 0x100000000ull},
        {"18446744073709551615", 10, CONV_OVERFLOW, CONV_OK, UINTMAX_MAX},
        {"18446744073709551616", 10, CONV_OVERFLOW, CONV_OVERFLOW, untouched},
        {"99999999999999999999999x", 10, CONV_OVERFLOW, CONV_OVERFLOW, untouched},
    };
    for (const auto &c : cases) {
        uint32_t narrow = untouched32;
        EXPECT_EQ(xstrtoul(c.text, nullptr, c.base, &narrow, ""), c.narrow_result) << c.text;
        // Each row overflows 32 bits, so the narrow output must keep its marker throughout.
        EXPECT_EQ(narrow, untouched32) << c.text;
        uintmax_t wide = untouched;
        EXPECT_EQ(xstrtoumax(c.text, nullptr, c.base, &wide, ""), c.wide_result) << c.text;
        EXPECT_EQ(wide, c.wide_value) << c.text;
    }
}

TEST(decimal_text, both_ends_of_both_ranges)
{
    EXPECT_EQ(decimal(0), "0");
    EXPECT_EQ(decimal(UINT64_MAX), "18446744073709551615");
    // The magnitude of the most negative 64-bit value, with its sign.
    EXPECT_EQ(decimal(UINT64_C(9223372036854775808), true), "-9223372036854775808");
    EXPECT_EQ(signed_decimal(0), "0");
    EXPECT_EQ(signed_decimal(-1), "-1");
    EXPECT_EQ(signed_decimal(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(signed_decimal(INT64_MIN), "-9223372036854775808");
}

TEST(xstrtol_death, base_out_of_range_is_a_programming_error)
{
    uint32_t value;
    // 37 and -1 lie just outside the accepted range of 0 to 36. The call dies in a child process,
    // and the second argument is a pattern looked for in its stderr.
    EXPECT_DEATH(xstrtoul("1", nullptr, 37, &value, nullptr),
                 "0 <= strtol_base && strtol_base <= 36");
    EXPECT_DEATH(xstrtoul("1", nullptr, -1, &value, nullptr),
                 "0 <= strtol_base && strtol_base <= 36");
}

}  // namespace

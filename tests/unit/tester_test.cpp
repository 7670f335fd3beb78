/*
 * Checks how integer operands are read into an exact_integer (a sign and a string of digits), how
 * such values compare at lengths past 64 bits, and which operator tokens and letters are
 * recognised. The comparison tests build their operands with integer(), so they rest on
 * read_integer_operand(), which the first table checks by itself. The table loops print the text
 * of the case that failed.
 */
#include "tester/test.h"

#include <cstdint>
#include <string>
#include <gtest/gtest.h>

namespace {

struct integer_case {
    const char *text;
    bool ok;
    const char *value;  // sign and digits as stored, when ok
};

const integer_case integer_cases[] = {
    {"0", true, "0"},
    {"42", true, "42"},
    {"  \t42\t ", true, "42"},
    {"+42", true, "42"},
    {"-42", true, "-42"},
    {"-0", true, "0"},           // zero is never negative
    {"-000", true, "0"},
    {"0042", true, "42"},
    {"9223372036854775807", true, "9223372036854775807"},
    {"-9223372036854775808", true, "-9223372036854775808"},
    // past 64 bits: kept whole, never wrapped
    {"18446744073709551617", true, "18446744073709551617"},
    {"-000099999999999999999999999999", true, "-99999999999999999999999999"},
    {"", false, nullptr},
    {" ", false, nullptr},
    {"+", false, nullptr},
    {"-", false, nullptr},
    {"+ 1", false, nullptr},
    {"--1", false, nullptr},
    {"1-", false, nullptr},
    {"1 1", false, nullptr},
    {"\n1", false, nullptr},   // only blanks and tabs are skipped
    {"1\n", false, nullptr},
    {"\v1", false, nullptr},
    {"0x1", false, nullptr},
    {"1e3", false, nullptr},
};

// A zero with its sign flag still set would come out as "-0", so expecting "0" for "-000" checks
// the flag as well as the digits.
std::string shown(const exact_integer &value)
{
    return std::string(value.negative ? "-" : "") + std::string(value.digits);
}

TEST(ReadIntegerOperand, Table)
{
    for (const integer_case &c : integer_cases) {
        exact_integer value;
        // A known value goes in first. A rejected text such as "1-" must leave it showing as
        // -12345, while an accepted "42" must overwrite both fields, or the minus sign would
        // remain.
        value.negative = true;
        value.digits = "12345";
        bool ok = read_integer_operand(c.text, &value);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(shown(value), c.ok ? c.value : "-12345") << '"' << c.text << '"';
    }
}

// For operands that must be valid: a refusal is recorded as a non-fatal failure and the calling
// test goes on.
exact_integer integer(const char *text)
{
    exact_integer value;
    EXPECT_TRUE(read_integer_operand(text, &value)) << text;
    return value;
}

TEST(CompareExactIntegers, OrdersAtEveryLength)
{
    struct order_case {
        const char *left;
        const char *right;
        int order;
    };
    const order_case cases[] = {
        {"0", "-0", 0},
        {"1", "-1", 1},
        {"-1", "1", -1},
        {"9", "10", -1},                  // length decides before the digits
        {"-9", "-10", 1},
        {"123", "124", -1},
        {"-123", "-124", 1},
        {"007", "7", 0},
        {"9223372036854775807", "9223372036854775808", -1},
        {"-9223372036854775808", "-9223372036854775809", 1},
        {"18446744073709551617", "1", 1},  // would be equal modulo 2^64
        {"18446744073709551616", "0", 1},
        {"9223372036854775808", "0", 1},   // would be negative in 64 bits
        {"-18446744073709551615", "-1", -1},
        {"100000000000000000000000000000000000000000", "99999999999999999999999999999999999999999", 1},
    };
    for (const order_case &c : cases) {
        EXPECT_EQ(compare_exact_integers(integer(c.left), integer(c.right)), c.order)
            << c.left << " vs " << c.right;
        // Swapping the operands must negate the answer exactly: "9" against "10" gives -1, "10"
        // against "9" gives 1, and equal values give 0 both ways.
        EXPECT_EQ(compare_exact_integers(integer(c.right), integer(c.left)), -c.order)
            << c.right << " vs " << c.left;
    }
}

TEST(CompareExactIntegers, LengthsAreIntegersLikeAnyOther)
{
    length_digits zero, three, ten, largest;
    EXPECT_EQ(compare_exact_integers(integer_from_length(0, zero), integer("-0")), 0);
    EXPECT_EQ(compare_exact_integers(integer_from_length(3, three), integer("+003")), 0);
    EXPECT_EQ(compare_exact_integers(integer_from_length(10, ten), integer("9")), 1);
    // With a 64-bit size_t, SIZE_MAX is 18446744073709551615, one less than the right side, which
    // no longer fits in 64 bits.
    EXPECT_EQ(compare_exact_integers(integer_from_length(SIZE_MAX, largest),
                                     integer("18446744073709551616")),
              -1);
}

TEST(OperatorTables, BinaryTokensAreExact)
{
    const char *binary[] = {"=", "!=", "<", ">", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
    for (const char *t : binary)
        EXPECT_TRUE(is_binary_op_token(t)) << t;
    // Near misses: another case, a letter too many, a missing dash, a token cut short. A match by
    // prefix would accept some of them.
    const char *not_binary[] = {"==", "-a", "-o", "!", "", "-EQ", "-eqx", "eq", "-l", "<=", ">=", "=<"};
    for (const char *t : not_binary)
        EXPECT_FALSE(is_binary_op_token(t)) << t;
}

TEST(OperatorTables, UnaryLetters)
{
    for (const char *p = "abcdefgkLhprsStuwxOGnz"; *p; p++)
        EXPECT_TRUE(is_unary_op_letter(*p)) << *p;
    // The loop above stops at the terminating NUL, so NUL is tried here; a plain strchr() over the
    // letters would find it.
    for (char c : {'\0', 'l', 'q', 'i', 'H', 'E', 'N', 'T', '-', '!'})
        EXPECT_FALSE(is_unary_op_letter(c)) << int(c);
}

}  // namespace

/*
 * Runs the integer operand parser and two operator lookups against fixed tables, with no state
 * shared between the tests. Accepted and refused inputs are both listed, so loosening a rule shows
 * up as well as tightening it.
 */
#include "tester/test.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

struct integer_case {
    const char *text;
    bool ok;
    std::int64_t value;  // meaningful when ok
};

// In the last wrapping row the digits are 2^64 + 1, which leaves 1 modulo 2^64, and the sign makes
// it -1.
const integer_case integer_cases[] = {
    {"0", true, 0},
    {"42", true, 42},
    {"  \t42\t ", true, 42},
    {"+42", true, 42},
    {"-42", true, -42},
    {"-0", true, 0},
    {"0042", true, 42},
    {"9223372036854775807", true, INT64_MAX},
    {"-9223372036854775808", true, INT64_MIN},
    // wraps modulo 2^64 without failing
    {"9223372036854775808", true, INT64_MIN},
    {"18446744073709551615", true, -1},
    {"18446744073709551616", true, 0},
    {"-18446744073709551617", true, -1},
    {"", false, 0},
    {" ", false, 0},
    {"+", false, 0},
    {"-", false, 0},
    {"+ 1", false, 0},
    {"--1", false, 0},
    {"1-", false, 0},
    {"1 1", false, 0},
    {"\n1", false, 0},   // only blanks and tabs are skipped
    {"1\n", false, 0},
    {"\v1", false, 0},
    {"0x1", false, 0},
    {"1e3", false, 0},
};

TEST(ReadIntegerOperand, Table)
{
    for (const integer_case &c : integer_cases) {
        // No row expects 12345, so finding it afterwards shows that a refused text left the output
        // untouched.
        std::int64_t value = 12345;
        bool ok = read_integer_operand(c.text, &value);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 12345) << '"' << c.text << '"';
    }
}

TEST(OperatorTables, BinaryTokensAreExact)
{
    const char *binary[] = {"=", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
    for (const char *t : binary)
        EXPECT_TRUE(is_binary_op_token(t)) << t;
    // A prefix match in either direction would let "-l" or "-eqx" through.
    const char *not_binary[] = {"==", "-a", "-o", "!", "", "-EQ", "-eqx", "eq", "-l", "<", ">"};
    for (const char *t : not_binary)
        EXPECT_FALSE(is_binary_op_token(t)) << t;
}

TEST(OperatorTables, UnaryLetters)
{
    for (const char *p = "abcdefgkLhprsStuwxOGnz"; *p; p++)
        EXPECT_TRUE(is_unary_op_letter(*p)) << *p;
    // The terminator is listed because a strchr lookup would find it.
    for (char c : {'\0', 'l', 'q', 'i', 'H', 'E', 'N', 'T', '-', '!'})
        EXPECT_FALSE(is_unary_op_letter(c)) << int(c);
}

}  // namespace

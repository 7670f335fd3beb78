// Known-answer tests of the extended header record parser and the value
// readers and writers beside it.
#include "archiver/format/extended.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct parse_case {
    std::string data;
    extended_status status;
    std::vector<std::pair<std::string, std::string>> records;
};

const parse_case PARSE_CASES[] = {
    {"", ext_ok, {}},
    {"11 path=ab\n", ext_ok, {{"path", "ab"}}},
    {"9 uname=\n", ext_ok, {{"uname", ""}}},  // an empty value cancels
    {"12 path=a=b\n15 uid=3000000\n", ext_ok, {{"path", "a=b"}, {"uid", "3000000"}}},
    // The value may hold newlines and NUL bytes: the length decides.
    {std::string("14 path=a\nb\0c\n", 14), ext_ok, {{"path", std::string("a\nb\0c", 5)}}},
    // A length of 100 counts its three digits.
    {"100 path=" + std::string(90, 'n') + "\n", ext_ok, {{"path", std::string(90, 'n')}}},
    {"12 path=ab\n", ext_malformed, {}},        // overruns the data
    {"10 path=ab\n", ext_malformed, {}},        // ends before the newline
    {"0 path=ab\n", ext_malformed, {}},         // zero
    {"011 path=ab\n", ext_malformed, {}},       // leading zero
    {"-11 path=ab\n", ext_malformed, {}},       // negative
    {"1x path=ab\n", ext_malformed, {}},        // not decimal
    {"11path=abc\n", ext_malformed, {}},        // no blank after the length
    {"99999999999999999999999 path=ab\n", ext_malformed, {}},  // huge
    {"10 pathab\n", ext_malformed, {}},         // no "="
    {"7 =ab\n", ext_malformed, {}},             // empty key
    {"3 \n", ext_malformed, {}},                // nothing but the newline
    {std::string("11 path=ab\n\0\0", 13), ext_malformed, {}},  // bytes after the last record
    {"11 path=ab\n12 path=ab\n", ext_malformed, {}},  // a good record, then a bad one
};

TEST(ExtendedParse, KnownAnswers)
{
    for (const parse_case &c : PARSE_CASES) {
        std::vector<extended_record> records = {{"stale", "value"}};
        EXPECT_EQ(parse_extended_records(c.data.data(), c.data.size(), &records), c.status)
            << c.data;
        ASSERT_EQ(records.size(), c.records.size()) << c.data;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].key, c.records[i].first);
            EXPECT_EQ(records[i].value, c.records[i].second);
        }
    }
}

TEST(ExtendedParse, NothingPastTheGivenSizeIsRead)
{
    // The record would be complete one byte further on: the parser must
    // stop at the size it was given.
    std::string data = "11 path=ab\n";
    std::vector<extended_record> records;
    EXPECT_EQ(parse_extended_records(data.data(), data.size() - 1, &records), ext_malformed);
    EXPECT_EQ(parse_extended_records(nullptr, 0, &records), ext_ok);
}

TEST(ExtendedParse, OverTheBoundIsRefusedUnread)
{
    // A size over the bound is refused before any byte is looked at, so a
    // pointer to a single byte is enough.
    char byte = '1';
    std::vector<extended_record> records;
    EXPECT_EQ(parse_extended_records(&byte, EXTENDED_HEADER_MAX + 1, &records), ext_too_large);
}

struct time_case {
    const char *text;
    bool ok;
    int64_t seconds;
    long nanoseconds;
};

const time_case TIME_CASES[] = {
    {"0", true, 0, 0},
    {"1234567890.5", true, 1234567890, 500000000},
    {"2208988800", true, 2208988800, 0},            // 2040, past 32 bits
    {"-1", true, -1, 0},
    {"-1.5", true, -2, 500000000},                  // 1.5 s before the epoch
    {"-0.000000001", true, -1, 999999999},
    {"1.1234567899", true, 1, 123456789},           // digits past ns dropped
    {"9223372036854775807", true, INT64_MAX, 0},
    {"-9223372036854775808", true, INT64_MIN, 0},
    {"9223372036854775808", false, 0, 0},           // over 64 bits
    {"-9223372036854775808.5", false, 0, 0},        // under, by the fraction
    {"", false, 0, 0},
    {"-", false, 0, 0},
    {"1.", false, 0, 0},
    {".5", false, 0, 0},
    {"1.5x", false, 0, 0},
    {"+1", false, 0, 0},
    {" 1", false, 0, 0},
};

TEST(ExtendedTime, KnownAnswers)
{
    for (const time_case &c : TIME_CASES) {
        int64_t seconds = 77;
        long nanoseconds = 77;
        ASSERT_EQ(parse_extended_time(c.text, &seconds, &nanoseconds), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(seconds, 77) << c.text;
            continue;
        }
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(nanoseconds, c.nanoseconds) << c.text;
    }
}

TEST(ExtendedTime, WrittenTextReadsBackExactly)
{
    const std::pair<int64_t, long> times[] = {
        {0, 0}, {1, 1}, {-1, 0}, {-2, 500000000}, {-1, 999999999},
        {4102444800, 123456789}, {INT64_MAX, 0}, {INT64_MIN, 0}, {INT64_MIN + 1, 1}};
    for (auto [seconds, nanoseconds] : times) {
        std::string text = extended_time_text(seconds, nanoseconds);
        int64_t s;
        long ns;
        ASSERT_TRUE(parse_extended_time(text, &s, &ns)) << text;
        EXPECT_EQ(s, seconds) << text;
        EXPECT_EQ(ns, nanoseconds) << text;
    }
    EXPECT_EQ(extended_time_text(-2, 500000000), "-1.5");
    EXPECT_EQ(extended_time_text(5, 120000000), "5.12");
}

TEST(ExtendedNumber, Bounds)
{
    uint64_t value = 0;
    EXPECT_TRUE(parse_extended_number("18446744073709551615", UINT64_MAX, &value));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_FALSE(parse_extended_number("18446744073709551616", UINT64_MAX, &value));
    EXPECT_TRUE(parse_extended_number("4294967295", UINT32_MAX, &value));
    EXPECT_FALSE(parse_extended_number("4294967296", UINT32_MAX, &value));
    EXPECT_FALSE(parse_extended_number("", UINT64_MAX, &value));
    EXPECT_FALSE(parse_extended_number("-1", UINT64_MAX, &value));
}

TEST(ExtendedRecord, LengthCountsItsOwnDigits)
{
    // Lengths near a power of ten are where a one-pass count goes wrong.
    for (size_t value_length = 80; value_length < 1010; ++value_length) {
        std::string out;
        std::string value(value_length, 'v');
        append_extended_record(&out, "path", value);
        std::vector<extended_record> records;
        ASSERT_EQ(parse_extended_records(out.data(), out.size(), &records), ext_ok) << out;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].value, value);
    }
}

}  // namespace

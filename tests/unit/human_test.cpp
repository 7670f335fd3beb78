#include "archiver/support/human.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

struct human_case {
    std::uint64_t count;
    const char *expected;
};

const human_case human_cases[] = {
    {0, "0"},
    {1, "1"},
    {1023, "1023"},           // the largest count without suffix
    {1024, "1.0k"},
    {1536, "1.5k"},
    {5000, "4.9k"},           // 4.88 rounds to 4.9
    {1126, "1.1k"},           // 1.0996: rounding state pushes the tenth up
    {10188, "9.9k"},          // 9.949 stays below 9.95
    {10189, "10k"},           // 9.950: tenths carry into a second digit
    {10240, "10k"},
    {10752, "10k"},           // 10.5: tie goes to the even 10
    {11776, "12k"},           // 11.5: tie goes to the even 12
    {10753, "11k"},           // a hair above the tie rounds up
    {1048064, "1.0M"},        // 1023.5k: tie goes to even 1024, so 1.0M
    {1048063, "1023k"},
    {1048575, "1.0M"},        // rounds up past 1023k
    {1048576, "1.0M"},
    {123456789, "118M"},
    {3221225472ULL, "3.0G"},
    {1ULL << 60, "1.0E"},
    {UINT64_MAX, "16E"},      // the largest count
};

TEST(human_size, known_answers)
{
    for (const auto &c : human_cases) {
        char buffer[HUMAN_SIZE_BUFFER];
        EXPECT_EQ(std::string(c.expected), human_size(c.count, buffer)) << c.count;
    }
}

TEST(human_size, result_lies_inside_the_callers_buffer)
{
    char buffer[HUMAN_SIZE_BUFFER];
    char *text = human_size(UINT64_MAX, buffer);
    EXPECT_GE(text, buffer);
    EXPECT_LT(text, buffer + HUMAN_SIZE_BUFFER);
}

// An independent rendering: exact rational rounding, half to even, with
// 128-bit arithmetic instead of the step-by-step rounding state.
std::string reference_size(std::uint64_t count)
{
    if (count < 1024)
        return std::to_string(count);
    int power = 1;
    while (power < 8 && static_cast<unsigned __int128>(count) >> (10 * (power + 1)) != 0)
        ++power;
    const char *suffixes = "kMGTPEZY";
    unsigned __int128 den = static_cast<unsigned __int128>(1) << (10 * power);
    auto round_even = [den](unsigned __int128 num) {
        unsigned __int128 q = num / den, r = num % den;
        if (2 * r > den || (2 * r == den && (q & 1)))
            ++q;
        return static_cast<std::uint64_t>(q);
    };
    std::uint64_t tenths = round_even(static_cast<unsigned __int128>(count) * 10);
    if (tenths < 100)
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + suffixes[power - 1];
    std::uint64_t whole = round_even(count);
    if (whole == 1024 && power < 8)
        return std::string("1.0") + suffixes[power];
    return std::to_string(whole) + suffixes[power - 1];
}

TEST(human_size, agrees_with_exact_rounding_across_magnitudes)
{
    std::mt19937_64 random(20261222);
    for (int i = 0; i < 200000; ++i) {
        int bits = static_cast<int>(random() % 64) + 1;
        std::uint64_t count = random() >> (64 - bits);
        char buffer[HUMAN_SIZE_BUFFER];
        ASSERT_EQ(reference_size(count), human_size(count, buffer)) << count;
    }
    // Every tie and near-tie around the tenths of the first steps.
    for (std::uint64_t count = 1024; count < 4 * 1024 * 1024; count += 51) {
        char buffer[HUMAN_SIZE_BUFFER];
        ASSERT_EQ(reference_size(count), human_size(count, buffer)) << count;
    }
}

}  // namespace

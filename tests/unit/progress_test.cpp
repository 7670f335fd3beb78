// The text of the --progress line: amounts, the share of a known total,
// the rate once it means something, and the time left.
#include "archiver/ops/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct line_case {
    std::uint64_t done;
    std::uint64_t total;  // 0: unknown
    double elapsed;
    const char *expected;
};

TEST(progress, line_text)
{
    const line_case cases[] = {
        {0, 0, 0, "0"},
        {1536, 0, 0.05, "1.5k"},                    // too early for a rate
        {8 * MiB, 0, 0.999, "8.0M"},                // still under a second of data
        {1536, 0, 1.0, "1.5k, 1.5k/s"},             // no total: no time left
        {0, 4 * MiB, 2.0, "0 of 4.0M (0%)"},        // nothing done: no rate
        {MiB, 4 * MiB, 1.0, "1.0M of 4.0M (25%), 1.0M/s, 0:03 left"},
        {4 * MiB, 4 * MiB, 2.0, "4.0M of 4.0M (100%), 2.0M/s"},
        // A total found beforehand may be passed: the share stops at 100%.
        {5 * MiB, 4 * MiB, 1.0, "5.0M of 4.0M (100%), 5.0M/s"},
        {1000, 5 * MiB, 0.5, "1000 of 5.0M (0%)"},  // no guess from half a second
        {2000, 5 * MiB, 1.0, "2.0k of 5.0M (0%), 2.0k/s, 43:40 left"},
        {1024 * MiB, 10240 * MiB, 4000, "1.0G of 10G (10%), 262k/s, 10:00:00 left"},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(c.expected, progress_text(c.done, c.total, c.elapsed))
            << c.done << " of " << c.total << " after " << c.elapsed;
}

// The line never reaches the terminal's last column, however narrow.
TEST(progress, fit_to_width)
{
    const std::string line = "1.0G of 10G (10%), 262k/s, 10:00:00 left";  // 40 columns
    EXPECT_EQ(line, progress_fit(line, 200));
    EXPECT_EQ(line, progress_fit(line, 41));
    EXPECT_EQ("1.0G of 10G (10%), 262k/s, 10:00:00 lef", progress_fit(line, 40));
    EXPECT_EQ("1.0G of 10G (10%), 26", progress_fit(line, 22));
    EXPECT_EQ("", progress_fit(line, 1));
    EXPECT_EQ("", progress_fit(line, 0));
}

}  // namespace

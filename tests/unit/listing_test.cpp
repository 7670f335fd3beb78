// The listing line: of what is written (installed in the header writer
// with the other hooks) and the "Creating directory:" line of extraction.
#include "archiver/ops/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/ops/wiring.h"
#include "tests/unit/child_run.h"
#include "tests/unit/header_writing.h"

namespace {

TEST(header_finish, prints_the_listing_line_of_what_is_written)
{
    install_hooks();  // the listing line among them
    written w = write_archive([] {
        writable_settings.verbose = 1;
        write_member("/top/name");
        write_member(std::string(120, 'q').c_str());
        writable_settings.verbose = 2;
        write_member("d/", S_IFDIR | 0750);
    });
    std::string expected = "top/name\n" + std::string(120, 'q') + "\n" +
                           "drwxr-x--- root/root         0 " + format_listing_time(1000000000) +
                           " d/\n";
    EXPECT_EQ(w.child.out, expected);
    EXPECT_EQ(messages(w.child.err), "Removing leading `/' from member names\n");
}

TEST(listing, creating_directory_line_only_above_verbose_one)
{
    child_result r = run_child([] {
        writable_settings.verbose = 1;
        print_creating_directory("quiet", 5, 0755);
        writable_settings.verbose = 2;
        print_creating_directory("a/b/c", 3, 0750);
        writable_settings.block_number = true;
        print_creating_directory("x y", 3, 01777);
    });
    // "Creating directory:" is right-aligned in 18 + 18 columns; block
    // numbers count from 0 when no archive is open.
    const std::string pad(36 - 19, ' ');
    EXPECT_EQ(r.out, "drwxr-x--- " + pad + "Creating directory: a/b\n" +
                         "block 0: drwxrwxrwt " + pad + "Creating directory: x y\n");
}

// The hand-made time text matches what the C library's formatting gives
// for the same broken-down time, through years of one to ten digits,
// before year 0, in a zone whose offset is not whole hours, in UTC and
// with the nanoseconds; a time the C library cannot break down shows its
// seconds in 19 columns.
TEST(listing, time_text_as_the_library_formats_it)
{
    child_result r = run_child([] {
        const time_t cases[] = {0,
                                -1,
                                1000000000,
                                59,
                                -62167219200,  // year 0
                                -62200000000,  // before year 0
                                -99999999999,
                                253402300800,  // year 10000
                                67767976233316800,
                                -67768040609740800,
                                INT64_MAX,
                                INT64_MIN};
        struct form {
            const char *zone;
            bool utc, full;
            long nanoseconds;
        };
        for (form f : {form{"UTC0", false, false, 0}, form{"NST3:30NDT,M3.2.0,M11.1.0", false, false, 0},
                       form{"NST3:30NDT,M3.2.0,M11.1.0", true, true, 5},
                       form{"UTC0", false, true, 999999999}}) {
            setenv("TZ", f.zone, 1);
            tzset();
            writable_settings.utc_times = f.utc;
            writable_settings.full_time = f.full;
            for (time_t seconds : cases) {
                struct tm parts;
                char expected[80];
                if (f.utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts)) {
                    int length = std::snprintf(expected, sizeof expected,
                                               "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                                               parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                               parts.tm_min, parts.tm_sec);
                    if (f.full)
                        std::snprintf(expected + length, sizeof expected - length, ".%09ld",
                                      f.nanoseconds);
                } else {
                    std::snprintf(expected, sizeof expected, "%19lld",
                                  static_cast<long long>(seconds));
                }
                std::string got = format_listing_time(seconds, f.nanoseconds);
                if (got != expected)
                    std::printf("%s %lld: %s, not %s\n", f.zone, static_cast<long long>(seconds),
                                got.c_str(), expected);
            }
        }
        std::printf("done\n");
    });
    EXPECT_EQ(r.out, "done\n");
}

}  // namespace

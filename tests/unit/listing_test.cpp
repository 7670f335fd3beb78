// The listing line: of what is written (installed in the header writer
// with the other hooks) and the "Creating directory:" line of extraction.
#include "archiver/ops/listing.h"

#include <gtest/gtest.h>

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

}  // namespace

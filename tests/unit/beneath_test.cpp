#include "archiver/ops/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "support/error.h"
#include "tests/unit/temp_dir.h"

namespace {

// A scratch tree as the working directory:
//   x/in/real/        a directory
//   x/in/down -> real         stays inside
//   x/in/up -> ../other       climbs, and stays inside
//   x/other/
//   x/out -> ../outside       leads outside
//   x/in/deep -> ../out       reaches the link above
//   x/abs -> <absolute>/x/other
//   outside/
class beneath_test : public working_temp_dir_fixture {
protected:
    void SetUp() override
    {
        diag_program_name = "stowa";
        base_reset_for_tests();
        working_temp_dir_fixture::SetUp();
        for (const char *dir : {"x", "x/in", "x/in/real", "x/other", "outside"})
            ASSERT_EQ(mkdir(dir, 0755), 0);
        ASSERT_EQ(symlink("real", "x/in/down"), 0);
        ASSERT_EQ(symlink("../other", "x/in/up"), 0);
        ASSERT_EQ(symlink("../outside", "x/out"), 0);
        ASSERT_EQ(symlink("../out", "x/in/deep"), 0);
        ASSERT_EQ(symlink(path("x/other").c_str(), "x/abs"), 0);
        ASSERT_EQ(chdir("x"), 0);
        writable_settings.absolute_names = false;
        writable_settings.follow_outside_links = false;
    }

    void TearDown() override
    {
        beneath_release();
        working_temp_dir_fixture::TearDown();
    }
};

struct lookup_case {
    const char *name;
    const char *directory;  // where the parent leads, relative to x ("" refused)
    const char *entry;
    int error;              // errno of a failed lookup
};

const lookup_case lookup_cases[] = {
    {"f", ".", "f", 0},
    {"./in//real/./f", "in/real", "f", 0},
    {"in/down/f", "in/real", "f", 0},       // a link that stays inside
    {"in/up/f", "other", "f", 0},           // one that climbs and stays inside
    {"in/down", "in", "down", 0},           // the last component is not followed
    {"out", ".", "out", 0},
    {"out/f", "", "", EXDEV},
    {"in/deep/f", "", "", EXDEV},           // through a link to the link
    {"abs/f", "", "", EXDEV},               // absolute links lead outside
    {"missing/f", "", "", ENOENT},
};

TEST_F(beneath_test, names_are_looked_up_beneath_the_extraction_directory)
{
    for (const lookup_case &row : lookup_cases) {
        SCOPED_TRACE(row.name);
        beneath_place place;
        int result = beneath_parent(row.name, place);
        if (row.error != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, row.error);
            EXPECT_EQ(beneath_take_refusal(), row.error == EXDEV);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(place.entry, row.entry);
        struct stat got, want;
        ASSERT_EQ(fstat(place.dir_fd, &got), 0);
        ASSERT_EQ(stat(row.directory, &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
    }
    EXPECT_EQ(run_failures.exit_status, 2);  // the refusals were reported
}

TEST_F(beneath_test, calls_by_name_never_follow_the_last_component)
{
    ASSERT_EQ(symlink("../outside/victim", "trap"), 0);
    int fd = open("../outside/victim", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(beneath_chmod("trap", 0777), 0);
    EXPECT_EQ(beneath_open("trap", O_WRONLY), -1);
    EXPECT_EQ(errno, ELOOP);
    struct stat status;
    ASSERT_EQ(beneath_stat("trap", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(stat("../outside/victim", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(beneath_unlink("trap", 0), 0);  // the link goes, not its target
    EXPECT_EQ(access("../outside/victim", F_OK), 0);
}

TEST_F(beneath_test, a_directory_removed_and_remade_is_not_used_again)
{
    ASSERT_EQ(mkdir("made", 0755), 0);
    beneath_place place;
    ASSERT_EQ(beneath_parent("made/sub/f", place), -1);  // made/sub is not there yet
    ASSERT_EQ(mkdir("made/sub", 0755), 0);
    ASSERT_EQ(beneath_parent("made/sub/f", place), 0);
    ASSERT_EQ(beneath_unlink("made/sub", AT_REMOVEDIR), 0);
    ASSERT_EQ(mkdir("made/sub", 0755), 0);
    ASSERT_EQ(beneath_parent("made/sub/f", place), 0);
    int fd = openat(place.dir_fd, place.entry.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(access("made/sub/f", F_OK), 0);
}

TEST_F(beneath_test, with_the_option_links_on_the_way_are_followed)
{
    for (bool absolute : {false, true}) {
        writable_settings.absolute_names = absolute;
        writable_settings.follow_outside_links = !absolute;
        beneath_place place;
        ASSERT_EQ(beneath_parent("out/f", place), 0);
        EXPECT_EQ(place.dir_fd, AT_FDCWD);
        EXPECT_EQ(place.entry, "out/f");
    }
    EXPECT_EQ(run_failures.exit_status, 0);
}

}  // namespace

/*
 * Checks how extraction delays directory attributes and symbolic links, using real files in a
 * scratch working directory. Directories are queued with remember_dir, then released by
 * apply_pending_dirs or extraction_finish, and the tests read back times, modes and inodes to see
 * what was applied. The queue, the settings and the exit status are shared state, so the fixture
 * sets them up before each test and finishes extraction after it.
 */
#include "archiver/ops/attributes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/ops/beneath.h"
#include "archiver/ops/reader.h"
#include "support/error.h"
#include "tests/unit/temp_dir.h"

namespace {

// Lies well in the past: a directory just made carries the current time, so finding this one on it
// shows that its attributes were applied.
constexpr time_t ARCHIVED_TIME = 1000000000;

// A scratch directory as the working directory, removed afterwards.
class attributes_test : public working_temp_dir_fixture {
protected:
    void SetUp() override
    {
        diag_program_name = "stowa";
        base_reset_for_tests();
        working_temp_dir_fixture::SetUp();
        writable_settings.touch = false;
        writable_settings.incremental = false;
        clock_gettime(CLOCK_REALTIME, &writable_settings.start_time);
        extraction.same_permissions = 1;
        extraction.same_owner = 0;
    }

    void TearDown() override
    {
        // Comes before the base class tears down the working directory, because the names still
        // pending are relative to it.
        extraction_finish();
        working_temp_dir_fixture::TearDown();
    }

    static member_attributes archived(mode_t mode)
    {
        member_attributes attributes;
        attributes.mode = mode;
        attributes.mtime = ARCHIVED_TIME;
        return attributes;
    }

    // Gives -1 for a name that cannot be examined, which never equals ARCHIVED_TIME and so counts
    // as not applied.
    static time_t mtime_of(const char *name)
    {
        struct stat status;
        return stat(name, &status) == 0 ? status.st_mtime : -1;
    }
};

struct containment_case {
    std::vector<const char *> pending;   // oldest first, as extraction pushes them
    const char *member;
    std::vector<const char *> applied;   // the directories given their attributes
};

// The newest entry is looked at first. With a and a/b pending, member a/c is outside a/b, which is
// applied, but inside a, which goes on waiting; member x is outside both, so both are applied.
const containment_case containment_cases[] = {
    {{"a"}, "a/b", {}},
    {{"a"}, "ab", {"a"}},                    // a longer name is not inside
    {{"a"}, "a", {"a"}},                     // nor is the directory's own name
    {{"a"}, "", {"a"}},
    {{"a", "a/b"}, "a/c", {"a/b"}},          // the completed subtree only
    {{"a", "a/b"}, "a/b/c", {}},
    {{"a", "a/b"}, "x", {"a/b", "a"}},
    {{"a", "x"}, "a/y", {"x"}},              // stops at the first that contains it
    {{"d/"}, "d/e", {}},                     // a name kept with its slash
};

TEST_F(attributes_test, pending_directories_wait_until_the_archive_leaves_them)
{
    for (const containment_case &row : containment_cases) {
        SCOPED_TRACE(row.member);
        for (const char *name : row.pending) {
            ASSERT_EQ(mkdir(name, 0755), 0);
            remember_dir(name, archived(0750), 0, perm_from_archive);
        }
        apply_pending_dirs(row.member, false);
        std::vector<const char *> applied;
        // The modification time alone tells which directories were done.
        for (const char *name : row.pending)
            if (mtime_of(name) == ARCHIVED_TIME)
                applied.push_back(name);
        // Turned into strings so that the comparison is by text and not by pointer, then sorted,
        // since the rows list newest first while the loop above collects oldest first.
        std::vector<std::string> got(applied.begin(), applied.end());
        std::vector<std::string> want(row.applied.begin(), row.applied.end());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // Flushes what the row left waiting, because the next row uses the same names again.
        apply_pending_dirs("", true);
        // Goes backwards since rmdir needs an empty directory: a/b has to go before a.
        for (auto it = row.pending.rbegin(); it != row.pending.rend(); ++it)
            ASSERT_EQ(rmdir(*it), 0);
        // Extraction keeps the directory it fills open; the rows remove
        // and remake directories behind its back.
        beneath_release();
    }
    EXPECT_EQ(run_failures.exit_status, 0);
}

TEST_F(attributes_test, intermediate_directory_is_adopted_by_its_member)
{
    ASSERT_EQ(mkdir("made", 0700), 0);
    remember_dir("made", archived(0700), 0, perm_intermediate);
    // Made with the same mode as the first but never remembered, so only the record of pending
    // directories can tell the two apart.
    ASSERT_EQ(mkdir("other", 0700), 0);
    struct stat made, other;
    ASSERT_EQ(stat("made", &made), 0);
    ASSERT_EQ(stat("other", &other), 0);
    EXPECT_TRUE(is_intermediate_dir(made));
    EXPECT_FALSE(is_intermediate_dir(other));

    // These values replace the 0700 remembered above; the mode found after extraction_finish shows
    // which of the two won.
    current_member.mode = 0751;
    current_member.mtime = ARCHIVED_TIME;
    adopt_existing_dir("made", made);
    EXPECT_EQ(run_failures.exit_status, 0);
    adopt_existing_dir("other", other);
    EXPECT_EQ(run_failures.exit_status, 2);  // no pending entry: an inconsistency

    extraction_finish();
    struct stat after;
    ASSERT_EQ(stat("made", &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(after.st_mtime, ARCHIVED_TIME);
}

TEST_F(attributes_test, pending_link_takes_the_names_of_hard_links_to_its_placeholder)
{
    // An empty file without permission bits stands where the link will be; its status, taken
    // before closing, identifies it to defer_symlink.
    int fd = open("link", O_WRONLY | O_CREAT | O_EXCL, 0);
    ASSERT_GE(fd, 0);
    struct stat placeholder;
    ASSERT_EQ(fstat(fd, &placeholder), 0);
    close(fd);
    defer_symlink("link", "/target/elsewhere", placeholder);
    ASSERT_EQ(link("link", "second"), 0);
    EXPECT_TRUE(join_pending_link("link", "second"));
    // Also checks the open: a failed one passes -1 to close, which then does not return 0.
    ASSERT_EQ(close(open("unrelated", O_WRONLY | O_CREAT, 0600)), 0);
    EXPECT_FALSE(join_pending_link("unrelated", "third"));

    extraction_finish();
    // readlink adds no terminator, so the zeroed buffer and the byte held back provide it.
    char text[64] = {};
    ASSERT_GT(readlink("second", text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "/target/elsewhere");
    struct stat a, b;
    ASSERT_EQ(lstat("link", &a), 0);
    ASSERT_EQ(lstat("second", &b), 0);
    EXPECT_TRUE(S_ISLNK(a.st_mode));
    // Two separate symbolic links with equal text would pass the check above; equal inodes show
    // that the names are still hard links to one another.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(run_failures.exit_status, 0);
}

}  // namespace

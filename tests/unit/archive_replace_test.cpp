// Replacing an archive by a new file that takes its name only when
// complete, on real files in a private directory.

#include "archiver/format/archive_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "file_bytes.h"
#include "temp_dir.h"

namespace {

class ReplaceTest : public temp_dir_fixture {
protected:
    void TearDown() override {
        archive_replace_reset_for_tests();
        temp_dir_fixture::TearDown();
    }
    // Starts a replacement of `name` and writes `bytes` into it.
    void write_new(const std::string& name, const std::string& bytes) {
        int fd = replace_begin(name.c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
};

// Until the end the old file keeps its name and bytes, and nothing else is
// in the directory; complete, the new file takes the name with the old
// file's permission bits.
TEST_F(ReplaceTest, TheNewFileTakesTheNameOnlyWhenComplete) {
    std::string archive = path("a.st");
    write_file(archive, "old bytes");
    chmod(archive.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(archive.c_str(), &before), 0);
    write_new(archive, "new bytes");
    EXPECT_TRUE(replace_pending());
    // The old file is never archived into its successor.
    EXPECT_TRUE(archive_is_this_file(before));
    EXPECT_EQ(read_file(archive), "old bytes");
    EXPECT_EQ(directory_entries(dir), std::set<std::string>{"a.st"});
    EXPECT_TRUE(replace_finish(true));
    EXPECT_FALSE(replace_pending());
    struct stat after;
    ASSERT_EQ(stat(archive.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(archive), "new bytes");
    EXPECT_EQ(directory_entries(dir), std::set<std::string>{"a.st"});
}

TEST_F(ReplaceTest, AnIncompleteReplacementLeavesTheOldFile) {
    std::string archive = path("a.st");
    write_file(archive, "old bytes");
    write_new(archive, "half");
    EXPECT_FALSE(replace_finish(false));
    EXPECT_EQ(read_file(archive), "old bytes");
    EXPECT_EQ(directory_entries(dir), std::set<std::string>{"a.st"});
}

TEST_F(ReplaceTest, ANewArchiveIsMadeTheSameWay) {
    std::string archive = path("new.st");
    write_new(archive, "first");
    EXPECT_EQ(directory_entries(dir), std::set<std::string>{});
    EXPECT_TRUE(replace_finish(true));
    EXPECT_EQ(read_file(archive), "first");
}

// What cannot be replaced is written in place by the caller.
TEST_F(ReplaceTest, OtherLinksAndOtherFilesAreLeftToBeWrittenInPlace) {
    std::string archive = path("a.st");
    write_file(archive, "old");
    ASSERT_EQ(link(archive.c_str(), path("other").c_str()), 0);
    EXPECT_EQ(replace_begin(archive.c_str()), -1);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    EXPECT_EQ(replace_begin(path("dir").c_str()), -1);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    EXPECT_EQ(replace_begin(path("fifo").c_str()), -1);
    EXPECT_FALSE(replace_pending());
}

}  // namespace

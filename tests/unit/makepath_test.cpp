// Directory paths: the directory part of a name, and the walk that creates
// a path, which must leave the working directory and the umask as it found
// them whatever happens.
#include "installer/makepath.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(MakePath, DirectoryPart)
{
    const struct {
        const char *path;
        const char *part;
    } cases[] = {
        {"a/b", "a"},   {"a//b/", "a"}, {"/a", "/"},     {"//a", "/"},
        {"a", "."},     {"a/", "."},    {"x/y/z", "x/y"},
        {"./f", "."},   {"../f", ".."}, {"", "."},
    };
    for (const auto &c : cases) {
        char *part = directory_part(c.path);
        EXPECT_STREQ(part, c.part) << "path " << c.path;
        std::free(part);
    }
}

class MakePathWalk : public ::testing::Test {
protected:
    std::string dir;
    std::string start;
    mode_t old_umask = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/makepath_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char *here = getcwd(nullptr, 0);
        start = here;
        std::free(here);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        old_umask = umask(022);
    }
    void TearDown() override
    {
        umask(old_umask);
        ASSERT_EQ(chdir(start.c_str()), 0);
        std::string cmd = "chmod -R u+rwx '" + dir + "'; rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The walk must come back to where it started with the umask it found.
    void expect_restored()
    {
        char *here = getcwd(nullptr, 0);
        EXPECT_EQ(std::string(here), dir);
        std::free(here);
        mode_t now = umask(022);
        EXPECT_EQ(now, 022u);
    }
    static mode_t mode_of(const char *name)
    {
        struct stat st{};
        stat(name, &st);
        return st.st_mode & 07777;
    }
};

constexpr uid_t keep_uid = static_cast<uid_t>(-1);
constexpr gid_t keep_gid = static_cast<gid_t>(-1);

TEST_F(MakePathWalk, FailuresLeaveTheProcessAsItWas)
{
    ASSERT_EQ(mkdir("a", 0755), 0);
    int fd = open("a/file", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const struct {
        const char *path;
        const char *message;
    } cases[] = {
        {"a/file/c", "`a/file' exists but is not a directory"},
        {"a/file", "`a/file' exists but is not a directory"},
        {"a/file/c/d/e", "`a/file' exists but is not a directory"},
    };
    for (const auto &c : cases) {
        ::testing::internal::CaptureStderr();
        int rc = make_dir_path(c.path, 0755, 0755, keep_uid, keep_gid, false, nullptr);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1) << c.path;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        expect_restored();
    }
}

TEST_F(MakePathWalk, ModesOfCreatedAndExistingDirectories)
{
    const struct {
        const char *path;
        mode_t mode;
        mode_t parent_mode;
        bool keep_existing;
        const char *check[3];
        mode_t expected[3];
    } cases[] = {
        // Parents the walk could not pass through are fixed on the way back.
        {"x/y/z", 0555, 0555, false, {"x", "x/y", "x/y/z"}, {0555, 0555, 0555}},
        {"p/q", 0700, 0751, false, {"p", "p/q", nullptr}, {0751, 0700, 0}},
        // The final directory is made under the caller's umask 022, but its
        // special bits are set explicitly.
        {"s/t", 02777, 0755, false, {"s", "s/t", nullptr}, {0755, 02777, 0}},
        {"m/n", 0777, 0755, false, {"m/n", nullptr, nullptr}, {0755, 0, 0}},
        // Existing: the mode is set, or left alone with keep_existing.
        {"p/q", 0711, 0755, false, {"p/q", nullptr, nullptr}, {0711, 0, 0}},
        {"p/q", 0755, 0755, true, {"p/q", nullptr, nullptr}, {0711, 0, 0}},
    };
    for (const auto &c : cases) {
        ::testing::internal::CaptureStderr();
        int rc = make_dir_path(c.path, c.mode, c.parent_mode, keep_uid, keep_gid, c.keep_existing,
                               nullptr);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << c.path << err;
        for (int i = 0; i < 3 && c.check[i]; ++i)
            EXPECT_EQ(mode_of(c.check[i]), c.expected[i]) << c.path << " " << c.check[i];
        expect_restored();
    }
}

// Only the last directory is given away; the parents made on the way keep
// the walker's own ids, and the announcements go to standard output.
TEST_F(MakePathWalk, OwnerAndGroupGoToTheLastDirectoryOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory away needs root";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = make_dir_path("o/p/q", 0750, 0755, 1234, 4321, false, "made %s");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "made `o'\nmade `o/p'\nmade `o/p/q'\n");
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } expected[] = {
        {"o", getuid(), getgid(), 0755},
        {"o/p", getuid(), getgid(), 0755},
        {"o/p/q", 1234, 4321, 0750},
    };
    for (const auto &e : expected) {
        struct stat st{};
        ASSERT_EQ(lstat(e.name, &st), 0) << e.name;
        EXPECT_EQ(st.st_uid, e.uid) << e.name;
        EXPECT_EQ(st.st_gid, e.gid) << e.name;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    }
    expect_restored();
}

}  // namespace

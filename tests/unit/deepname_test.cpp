/*
 * Runs the deep_ variants of the file calls on names longer than PATH_MAX, which the plain system
 * calls refuse with ENAMETOOLONG. The fixture builds a chain of nested directories one level at a
 * time, and the tests derive their names from its deepest one. Tear-down removes the chain from
 * the bottom up and can remove only empty directories, so each test has to delete what it created
 * down there.
 */
#include "support/deepname.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "temp_dir.h"

namespace {

// A chain of directories under the fixture's directory whose names run
// well past PATH_MAX; removed again before the fixture's own clean-up,
// which works by path.
class deepname_test : public temp_dir_fixture {
protected:
    // Each level adds a slash and 200 bytes, so 25 levels add 25 * 201 = 5025 bytes, past the 4096
    // of PATH_MAX on Linux. A single component stays below the usual limit of 255.
    static constexpr int depth = 25;
    std::string chain;  // absolute name of the deepest directory

    void SetUp() override
    {
        temp_dir_fixture::SetUp();
        chain = dir;
        for (int i = 0; i < depth; i++) {
            chain += "/" + std::string(200, static_cast<char>('a' + i % 26));
            ASSERT_EQ(deep_mkdir(chain.c_str(), 0700), 0) << i;
        }
        // Guards the premise: with a shorter chain the plain calls would succeed too and the tests
        // would prove nothing.
        ASSERT_GT(chain.size(), size_t{PATH_MAX});
    }
    void TearDown() override
    {
        std::string name = chain;
        for (int i = 0; i < depth; i++) {
            // EXPECT and not ASSERT, so that a failed removal does not return before the base
            // class has cleaned up.
            EXPECT_EQ(deep_unlink(name.c_str(), AT_REMOVEDIR), 0) << name.size();
            // Cutting at the last slash gives the parent, which is empty now that its child is
            // gone. After the last round the name is dir itself, which is left to the base class.
            name.resize(name.rfind('/'));
        }
        temp_dir_fixture::TearDown();
    }
    std::string deep(const std::string &rest) const { return chain + "/" + rest; }
};

TEST_F(deepname_test, every_call_reaches_the_bottom)
{
    std::string file = deep("file");
    int fd = deep_open(AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);

    struct stat status;
    ASSERT_EQ(deep_stat(AT_FDCWD, file.c_str(), &status, 0), 0);
    EXPECT_EQ(status.st_size, 5);
    ASSERT_EQ(deep_link(AT_FDCWD, file.c_str(), deep("hard").c_str()), 0);
    ASSERT_EQ(deep_stat(AT_FDCWD, deep("hard").c_str(), &status, 0), 0);
    EXPECT_EQ(status.st_nlink, 2u);

    ASSERT_EQ(deep_symlink("file", deep("link").c_str()), 0);
    char target[16] = {};
    // readlink stores no terminating NUL; the zero-filled array supplies it behind the 4 bytes.
    EXPECT_EQ(deep_readlink(AT_FDCWD, deep("link").c_str(), target, sizeof target), 4);
    EXPECT_STREQ(target, "file");
    // Without AT_SYMLINK_NOFOLLOW the call would describe the file behind the link.
    ASSERT_EQ(deep_stat(AT_FDCWD, deep("link").c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));

    ASSERT_EQ(deep_chmod(file.c_str(), 0600), 0);
    struct timespec times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(deep_utimens(AT_FDCWD, file.c_str(), times, 0), 0);
    // Changing the owner to the caller's own ids needs no privilege.
    ASSERT_EQ(deep_chown(file.c_str(), getuid(), getgid(), 0), 0);
    ASSERT_EQ(deep_rename(file.c_str(), deep("moved").c_str()), 0);
    ASSERT_EQ(deep_stat(AT_FDCWD, deep("moved").c_str(), &status, 0), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The second element of times is the modification time. Mode and times belong to the inode, so
    // they are still found under the new name.
    EXPECT_EQ(status.st_mtime, 2000);

    ASSERT_EQ(deep_mknod(deep("fifo").c_str(), S_IFIFO | 0600, 0), 0);
    DIR *stream = deep_opendir(chain.c_str());
    ASSERT_NE(stream, nullptr);
    int entries = 0;
    while (readdir(stream) != nullptr)
        entries++;
    closedir(stream);
    EXPECT_EQ(entries, 6);  // ".", "..", hard, link, moved, fifo

    for (const char *name : {"hard", "link", "moved", "fifo"})
        EXPECT_EQ(deep_unlink(deep(name).c_str(), 0), 0) << name;
}

TEST_F(deepname_test, names_are_split_only_where_the_kernel_would_split_them)
{
    // Runs of slashes at any place, trailing ones, and a relative start all
    // name the same directory as the plain name.
    std::string slashes = chain;
    // Each separator but the leading one grows to three slashes. Going on at at + 3 steps over all
    // three; otherwise the search would find the inserted ones again and never end.
    for (size_t at = slashes.find('/', 1); at != std::string::npos;
         at = slashes.find('/', at + 3))
        slashes.insert(at, "//");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string relative = chain.substr(dir.size() + 1);
    struct stat expected, status;
    ASSERT_EQ(deep_stat(AT_FDCWD, chain.c_str(), &expected, 0), 0);
    for (const std::string &name : {slashes, chain + "///", relative, "./" + relative + "/"}) {
        ASSERT_EQ(deep_stat(AT_FDCWD, name.c_str(), &status, 0), 0) << name.size();
        EXPECT_EQ(status.st_ino, expected.st_ino) << name.size();
    }
    // Leaves the fixture's directory before it is removed, so that later tests do not run in a
    // deleted working directory.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(deepname_test, failures_give_the_error_of_the_step_that_failed)
{
    int fd = deep_open(AT_FDCWD, deep("plain").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // In the second row the name is also far longer than PATH_MAX, yet the error must be that of
    // the missing directory near its start.
    struct failure_case {
        std::string name;
        int error_number;
    } cases[] = {
        {deep("missing/below"), ENOENT},
        {dir + "/missing/" + chain.substr(dir.size() + 1) + "/x", ENOENT},
        {deep("plain/below"), ENOTDIR},
        {deep(std::string(300, 'n')), ENAMETOOLONG},      // longer than a component may be
        {dir + "/" + std::string(PATH_MAX + 10, 'n'), ENAMETOOLONG},  // no place to split
        {"", ENOENT},
    };
    for (const auto &c : cases) {
        struct stat status;
        // Cleared so that an error left by an earlier row cannot pass for this one.
        errno = 0;
        EXPECT_EQ(deep_stat(AT_FDCWD, c.name.c_str(), &status, 0), -1) << c.name.size();
        EXPECT_EQ(errno, c.error_number) << c.name.size();
    }
    // The deepest directory must be empty again before TearDown removes it.
    EXPECT_EQ(deep_unlink(deep("plain").c_str(), 0), 0);
}

}  // namespace

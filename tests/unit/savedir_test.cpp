/*
 * Checks how the current directory is saved and returned to, and how a directory's names are
 * listed in one block of memory. A saved_dir record goes through take, return and release, and
 * holds either a descriptor or a name to go back by. Return may be called repeatedly before the
 * release. The fixture shares the working directory and diag_program_name with the code under
 * test, both process-wide, and puts them back after each test. Checks that need missing
 * permissions run in a forked child, which reports through its exit status.
 */
#include "support/savedir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/error.h"
#include "tests/unit/temp_dir.h"

namespace {

// A fresh directory per test; the working directory is put back and the
// directory removed afterwards.
class savedir_test : public temp_dir_fixture {
protected:
    char *start_dir = nullptr;
    // Initialized when the fixture is constructed, hence before SetUp puts "prog" in its place.
    const char *saved_name = diag_program_name;

    void SetUp() override
    {
        temp_dir_fixture::SetUp();
        // Others may pass through, so that a child running as nobody meets
        // only the permissions a test sets on purpose.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        // With a null buffer getcwd allocates the result, which TearDown frees.
        start_dir = getcwd(nullptr, 0);
        ASSERT_NE(start_dir, nullptr);
        diag_program_name = "prog";
    }
    void TearDown() override
    {
        // The name is restored first because a failing ASSERT below leaves the function at once.
        // The working directory must be left before the base class removes it.
        diag_program_name = saved_name;
        ASSERT_EQ(chdir(start_dir), 0);
        std::free(start_dir);
        temp_dir_fixture::TearDown();
    }
    void make_file(const std::string &name) const
    {
        // O_EXCL turns a name made twice into a failure instead of silently reusing the file.
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    static std::string cwd()
    {
        char *here = getcwd(nullptr, 0);
        std::string result = here ? here : "";
        std::free(here);
        return result;
    }
};

// The names of a listing block, in block order.
std::vector<std::string> block_names(const char *block)
{
    // Each name ends in a zero byte and an empty name ends the block. "a\0bb\0\0" is read at
    // offsets 0 and 2 and stops at 5; this works because no file name is empty.
    std::vector<std::string> names;
    for (const char *p = block; *p; p += std::strlen(p) + 1)
        names.push_back(p);
    return names;
}

// Drops the privileges of a forked child to those of nobody, so that
// permission checks apply even when the tests run as root.
void become_nobody()
{
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. For a caller who is not root nothing changes.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        std::_Exit(99);
}

TEST_F(savedir_test, take_and_return_after_moving_away)
{
    ASSERT_EQ(mkdir(path("deeper").c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The path is taken from getcwd and not from dir, so that a symbolic link on the way to the
    // directory cannot make the comparison fail.
    std::string expected = cwd();
    saved_dir saved;
    ASSERT_EQ(saved_dir_take(&saved), 0);
    EXPECT_GE(saved.descriptor, 0);
    EXPECT_EQ(saved.name, nullptr);
    // The descriptor must not leak into programs the caller starts.
    EXPECT_TRUE(fcntl(saved.descriptor, F_GETFD) & FD_CLOEXEC);

    ASSERT_EQ(chdir("deeper"), 0);
    EXPECT_EQ(saved_dir_return(&saved, nullptr, nullptr), 0);
    EXPECT_EQ(cwd(), expected);
    // The second return uses the same record, which shows that the first one did not use up the
    // descriptor.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(saved_dir_return_quietly(&saved), 0);
    EXPECT_EQ(cwd(), expected);

    // The number is kept aside because the release overwrites it with -1; EBADF from fcntl then
    // proves that the descriptor was really closed.
    int fd = saved.descriptor;
    saved_dir_release(&saved);
    EXPECT_EQ(saved.descriptor, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(savedir_test, return_failure_messages)
{
    make_file("plain");
    // A null label is replaced by the words "saved working directory", and a null from drops its
    // part of the sentence.
    struct label_case {
        const char *label;
        const char *from;
        const char *text;
    } cases[] = {
        {nullptr, nullptr, "prog: cannot return to saved working directory: Not a directory\n"},
        {"a", "b", "prog: cannot return to a from b: Not a directory\n"},
        {"a", nullptr, "prog: cannot return to a: Not a directory\n"},
        {nullptr, "b", "prog: cannot return to saved working directory from b: Not a directory\n"},
    };
    for (const auto &c : cases) {
        // A descriptor of a plain file cannot be changed to.
        saved_dir saved = {open(path("plain").c_str(), O_RDONLY), nullptr};
        ASSERT_GE(saved.descriptor, 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(saved_dir_return(&saved, c.label, c.from), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);

        ::testing::internal::CaptureStderr();
        // The quiet form prints nothing but leaves the reason in errno. That is checked before the
        // captured text is fetched, since fetching it makes calls that may change errno.
        EXPECT_EQ(saved_dir_return_quietly(&saved), 1);
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        saved_dir_release(&saved);
    }
}

TEST_F(savedir_test, a_record_holding_only_a_name_changes_by_name)
{
    ASSERT_EQ(chdir("/"), 0);
    // The name is a heap copy that passes to the record: saved_dir_release clears the pointer, and
    // the test does not free it itself.
    saved_dir by_name = {-1, strdup(dir.c_str())};
    EXPECT_EQ(saved_dir_return(&by_name, "x", "y"), 0);
    EXPECT_EQ(cwd(), dir);
    saved_dir_release(&by_name);
    EXPECT_EQ(by_name.name, nullptr);

    std::string gone = path("gone");
    saved_dir missing = {-1, strdup(gone.c_str())};
    ::testing::internal::CaptureStderr();
    // The message gives the path itself; the labels "x" and "y" do not appear when the record goes
    // back by name.
    EXPECT_EQ(saved_dir_return(&missing, "x", "y"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "prog: " + gone + ": No such file or directory\n");
    saved_dir_release(&missing);
}

TEST_F(savedir_test, saving_an_unreadable_directory_fails)
{
    // Neither the owner nor others get the read bit, so the failure occurs both for root turned
    // nobody and for an ordinary user who owns the directory.
    ASSERT_EQ(mkdir(path("locked").c_str(), 0311), 0);  // enter, but not read
    // The change of directory and of user stays in the child. Its exit status tells the failures
    // apart: 98 for the chdir, 99 for dropping privileges, 3 for a wrong result.
    EXPECT_EXIT(
        {
            if (chdir(path("locked").c_str()) != 0)
                std::_Exit(98);
            become_nobody();
            saved_dir saved;
            int result = saved_dir_take(&saved);
            std::_Exit(result == 1 && saved.descriptor == -1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        "^prog: cannot open current directory: Permission denied\n$");
}

TEST_F(savedir_test, listing_keeps_stream_order_and_skips_dot_entries)
{
    // "..x" and "..." start like the two skipped entries, and ".hidden" like the first: only an
    // exact match may be left out.
    std::vector<std::string> made = {"a", "bb", ".hidden", "..x", "...", "name with blanks"};
    for (const auto &name : made)
        make_file(name);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);

    char *block = list_directory_names(dir.c_str());
    ASSERT_NE(block, nullptr);
    std::vector<std::string> listed = block_names(block);
    std::free(block);

    std::vector<std::string> stream_order;
    // A second walk gives the order to expect. It relies on nothing being added or removed since
    // the listing was made.
    DIR *stream = opendir(dir.c_str());
    ASSERT_NE(stream, nullptr);
    while (dirent *e = readdir(stream))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            stream_order.push_back(e->d_name);
    closedir(stream);

    EXPECT_EQ(listed, stream_order);
    made.push_back("sub");
    // The names are also compared with those created, in case both walks miss the same entry. Sets
    // are used because the order of a directory stream is up to the file system.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              std::set<std::string>(made.begin(), made.end()));
}

TEST_F(savedir_test, listing_an_empty_directory_gives_one_zero_byte)
{
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    char *block = list_directory_names(path("empty").c_str());
    // An empty directory must still give a block, since null is the sign of failure.
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], '\0');
    std::free(block);
}

TEST_F(savedir_test, listing_grows_past_its_first_block)
{
    std::set<std::string> made;
    // The 400 names take 23 characters plus one to three digits each: 9200 + 1090 + 400 zero
    // bytes, or 10690 bytes before the final zero.
    for (int i = 0; i < 400; i++) {
        std::string name = "entry-with-a-long-name-" + std::to_string(i);
        make_file(name);
        made.insert(name);
    }
    char *block = list_directory_names(dir.c_str());
    ASSERT_NE(block, nullptr);
    std::vector<std::string> listed = block_names(block);
    std::free(block);
    // The sizes are compared separately because the sets below would hide a name listed twice.
    EXPECT_EQ(listed.size(), made.size());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
}

TEST_F(savedir_test, listing_failures_return_null_with_errno)
{
    make_file("plain");
    struct failure_case {
        std::string name;
        int error_number;
    } cases[] = {
        {path("missing"), ENOENT},
        {path("plain"), ENOTDIR},
        {"", ENOENT},
    };
    for (const auto &c : cases) {
        // Cleared in each round so that an error number left by the case before cannot pass for
        // this one's.
        errno = 0;
        EXPECT_EQ(list_directory_names(c.name.c_str()), nullptr) << c.name;
        EXPECT_EQ(errno, c.error_number) << c.name;
    }

    ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
    make_file("locked/secret");
    std::string locked = path("locked");
    // Only the exit status reaches the parent, so errno has to be tested inside the child.
    EXPECT_EXIT(
        {
            become_nobody();
            errno = 0;
            char *block = list_directory_names(locked.c_str());
            std::_Exit(block == nullptr && errno == EACCES ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

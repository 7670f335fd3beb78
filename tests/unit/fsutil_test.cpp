/*
 * Checks the file system helpers against real files: removing paths, setting a file aside before
 * it is overwritten, changing between -C directories, and reading a file's status. The fixture
 * enters a directory of its own, so the tests use short relative names, and it resets the shared
 * settings and exit status that the helpers read or change. Cases that depend on missing rights
 * run in a child process without root, and only the child's exit status comes back. The tests of
 * name escapes and of ".." components work on strings alone and need no directory.
 */
#include "archiver/ops/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/overwrite.h"
#include "archiver/ops/attributes.h"
#include "tests/unit/temp_dir.h"

namespace {

// A fresh directory per test, entered for the test's duration.
class FsutilTest : public temp_dir_fixture {
protected:
    void SetUp() override
    {
        temp_dir_fixture::SetUp();
        // Opens the directory to all users, as some bodies run in a child that has given up root
        // and must still reach and change entries here.
        chmod(dir.c_str(), 0777);
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        start = here;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        extraction.running_as_root = false;
        base_reset_for_tests();
        writable_settings.verbose = 0;
        writable_settings.force_local = false;
        writable_settings.backup_type = backup_type::simple;
    }

    // Steps out of the test's directory first, so that the base class's teardown does not run from
    // inside it.
    void TearDown() override
    {
        ASSERT_EQ(chdir(start.c_str()), 0);
        temp_dir_fixture::TearDown();
    }

    // Static, so that lambdas without a capture can call it in the unprivileged child. A failed
    // ASSERT leaves only this helper, not the calling test.
    static void make_file(const std::string &name, const char *text = "data")
    {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        close(fd);
    }

    static void make_dir(const std::string &name, mode_t mode = 0755)
    {
        ASSERT_EQ(mkdir(name.c_str(), mode), 0) << name;
        // mkdir takes the umask off the mode: 0777 under a umask of 022 would give 0755. chmod
        // then sets the exact bits.
        chmod(name.c_str(), mode);
    }

    // Looks at the name itself, not at what a link points to, so a dangling link counts as
    // present.
    static bool exists(const std::string &name)
    {
        struct stat status;
        return lstat(name.c_str(), &status) == 0;
    }

    static std::string read_text(const std::string &name)
    {
        char buffer[256] = {};
        int fd = open(name.c_str(), O_RDONLY);
        if (fd < 0)
            return "<missing>";
        ssize_t got = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        return got < 0 ? "<unreadable>" : std::string(buffer, static_cast<size_t>(got));
    }

    std::string start;
};

// Runs `body` in a child process, as the unprivileged user when the tests
// run as root, and returns its exit status.
int run_unprivileged(const std::function<int()> &body)
{
    pid_t child = fork();
    if (child == 0) {
        // Group before user, since setuid takes away the right to change the group. Status 100
        // marks a failure here and 101 a child that did not exit normally, so bodies should return
        // other values.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        // Only this status reaches the test: a check that fails inside the body is recorded in the
        // child's copy of the framework and lost with it.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// ---------------------------------------------------------------------------
// remove_path and rmdir_guarded

TEST_F(FsutilTest, RemovePathRemovesEveryKindInBothOrders)
{
    // The same set is built and removed once with each value of the flag. What a pass makes has to
    // be gone by its end, or mkdir and symlink would fail with EEXIST in the next one.
    for (bool as_root : {false, true}) {
        SCOPED_TRACE(as_root ? "root order" : "user order");
        extraction.running_as_root = as_root;
        make_file("file");
        make_dir("empty");
        make_dir("target");
        make_file("target/keep");
        ASSERT_EQ(symlink("target", "link"), 0);
        make_dir("tree");
        make_dir("tree/sub");
        make_file("tree/sub/deep");
        make_file("tree/top");
        ASSERT_EQ(symlink("../target", "tree/sub/to-target"), 0);

        EXPECT_TRUE(remove_path("file", false));
        EXPECT_TRUE(remove_path("empty", false));
        // A link to a directory goes; the directory it names stays whole.
        EXPECT_TRUE(remove_path("link", false));
        EXPECT_TRUE(exists("target/keep"));

        // Without recursive a tree stays, and says why.
        errno = 0;
        EXPECT_FALSE(remove_path("tree", false));
        // POSIX allows either number for rmdir on a directory that is not empty.
        EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST) << std::strerror(errno);
        EXPECT_TRUE(exists("tree/sub/deep"));

        EXPECT_TRUE(remove_path("tree", true));
        EXPECT_FALSE(exists("tree"));
        EXPECT_TRUE(exists("target/keep"));

        errno = 0;
        EXPECT_FALSE(remove_path("missing", true));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_TRUE(remove_path("target", true));
    }
}

// Mode 0555 on tree/locked forbids removing its entry even though tree itself is open to all. The
// removal must fail with EACCES and leave the entry and the directories above it in place.
TEST_F(FsutilTest, RemovePathStopsAtAnEntryThatCannotGo)
{
    make_dir("tree", 0777);
    make_dir("tree/locked", 0755);
    make_file("tree/locked/stuck");
    make_file("tree/loose");
    chmod("tree/loose", 0666);
    chmod("tree/locked", 0555);

    // The unprivileged user may empty "tree" but not "tree/locked".
    int result = run_unprivileged([] {
        errno = 0;
        if (remove_path("tree", true))
            return 1;
        return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(exists("tree/locked/stuck"));
    EXPECT_TRUE(exists("tree"));
    chmod("tree/locked", 0755);
}

// The child creates the file itself and both directories are open to all, so the removal needs no
// right of root.
TEST_F(FsutilTest, RemovePathOfADirectoryWorksForAnOrdinaryUser)
{
    make_dir("tree", 0777);
    make_dir("tree/sub", 0777);
    int result = run_unprivileged([] {
        make_file("tree/sub/mine");
        return remove_path("tree/sub", true) ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(exists("tree/sub"));
}

TEST_F(FsutilTest, RmdirGuardedNeverRemovesTheWorkingDirectory)
{
    // The refused names here are empty or made up of slashes and single dots. Once a real name
    // follows, as in ./victim, the directory is removed, with or without a slash at the end.
    struct {
        const char *name;
        bool refused;
    } cases[] = {
        {".", true},
        {"./", true},
        {"././/./", true},
        {"./.", true},
        {"", true},
        {"./victim", false},
        {".//victim/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_dir("victim");
        // Starting from a value other than 0 proves that a refusal clears errno. The result -1
        // with errno 0 is what sets a refusal apart from an rmdir that the system turned down.
        errno = 12345;
        int result = rmdir_guarded(c.name);
        if (c.refused) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, 0);
            EXPECT_TRUE(exists("victim"));
            rmdir("victim");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(exists("victim"));
        }
    }
    EXPECT_TRUE(exists("."));
}

TEST_F(FsutilTest, RemovePathOfTheWorkingDirectoryEmptiesItButKeepsIt)
{
    make_dir("here");
    make_file("here/a");
    ASSERT_EQ(chdir("here"), 0);
    errno = 5;
    // The entries are removed before the directory itself is refused, so the call returns false
    // although it has emptied the directory.
    EXPECT_FALSE(remove_path(".", true));
    EXPECT_FALSE(exists("a"));
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_TRUE(exists("here"));
}

// ---------------------------------------------------------------------------
// Backups

TEST_F(FsutilTest, BackupMovesTheFileAsideAndUndoPutsItBack)
{
    make_file("f", "old");
    // True means that the caller may go on and write. The file is renamed, not copied, so f is
    // gone until something new is written, and the simple kind chosen in SetUp gives the name f~.
    ASSERT_TRUE(backup_before_overwrite("f", false, stdout));
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(read_text("f~"), "old");

    make_file("f", "half-written");
    undo_backup(stdout);
    EXPECT_EQ(read_text("f"), "old");
    EXPECT_FALSE(exists("f~"));
    // Nothing is pending any more: a second undo does nothing.
    undo_backup(stdout);
    EXPECT_EQ(read_text("f"), "old");
    EXPECT_EQ(run_failures.exit_status, 0);
}

TEST_F(FsutilTest, BackupLeavesAloneWhatNeedsNoSaving)
{
    make_dir("dir");
    // Having nothing to save counts as success: true comes back, though nothing is renamed.
    ASSERT_TRUE(backup_before_overwrite("missing", false, stdout));
    ASSERT_TRUE(backup_before_overwrite("dir", false, stdout));
    EXPECT_TRUE(exists("dir"));
    EXPECT_FALSE(exists("dir~"));
    EXPECT_FALSE(exists("missing~"));
    // Character devices are kept only when they are the archive.
    ASSERT_TRUE(backup_before_overwrite("/dev/null", true, stdout));
    EXPECT_TRUE(exists("/dev/null"));
}

TEST_F(FsutilTest, RemoteArchiveNamesAreNotBackedUp)
{
    make_dir("dir");
    // In these cases a name is remote when it is the archive's, force_local is off, and a colon
    // follows at least one character with no slash before it. Such a name is left alone even
    // though a local file bears it.
    struct {
        const char *name;
        bool is_archive;
        bool force_local;
        bool backed_up;
    } cases[] = {
        {"host:f", true, false, false},   // host, colon, file: remote
        {"host:f", false, false, true},   // not the archive: a plain file name
        {"host:f", true, true, true},     // --force-local
        {"./host:f", true, false, true},  // a slash before the colon
        {":f", true, false, true},        // the colon comes first
        {"dir/host:f", true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.is_archive ? " archive" : "") +
                     (c.force_local ? " force-local" : ""));
        make_file(c.name, "keep");
        writable_settings.force_local = c.force_local;
        ASSERT_TRUE(backup_before_overwrite(c.name, c.is_archive, stdout));
        std::string backup = std::string(c.name) + "~";
        // A backup is a rename, so one of the two names exists afterwards. Both are unlinked
        // below, because host:f comes back in later passes.
        EXPECT_EQ(exists(c.name), !c.backed_up);
        EXPECT_EQ(exists(backup), c.backed_up);
        unlink(c.name);
        unlink(backup.c_str());
    }
}

TEST_F(FsutilTest, FailedBackupIsReportedAndRefused)
{
    make_file("f", "old");
    // A plain file cannot be renamed onto a directory, so this blocks the backup name, for root as
    // well.
    make_dir("f~");
    make_file("f~/occupied");
    writable_settings.verbose = 1;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backup_before_overwrite("f", false, stdout));
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("f: Cannot rename to `f~': "), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(run_failures.exit_status, 2);
    EXPECT_EQ(read_text("f"), "old");
    // The failed backup leaves nothing to undo.
    undo_backup(stdout);
    EXPECT_EQ(read_text("f"), "old");
}

TEST_F(FsutilTest, VerboseBackupSaysWhatItRenamed)
{
    make_file("f", "old");
    writable_settings.verbose = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(backup_before_overwrite("f", false, stdout));
    undo_backup(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Renaming `f' to `f~'\nRenaming `f~' back to `f'\n");
}

// ---------------------------------------------------------------------------
// -C directories

TEST_F(FsutilTest, WorkDirsEnterRelativeChainsAndReturnThroughHandles)
{
    make_dir("a");
    make_dir("a/b");
    make_dir("abs");
    make_file("a/b/in-b");
    make_file("abs/in-abs");
    make_file("a/in-a");
    make_file("in-start");
    std::string absolute = dir + "/abs";

    // Indexes count up from 1 in the order of adding, and 0 is the directory the run started in.
    // Adding b succeeds although the start directory holds no b: the name is looked up on entry,
    // after a has been entered.
    int a = work_dir_add("a");
    int b = work_dir_add("b");
    int abs = work_dir_add(absolute.c_str());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(abs, 3);
    // "./" changes nothing: it stands for the last directory.
    EXPECT_EQ(work_dir_add("./"), abs);
    EXPECT_EQ(work_dir_add("./."), abs);

    // b is relative to a, so entering it first goes through a.
    work_dir_enter(b);
    EXPECT_TRUE(exists("in-b"));
    EXPECT_EQ(work_dir_current_index(), b);
    work_dir_enter(abs);
    EXPECT_TRUE(exists("in-abs"));

    // Once entered, a directory is re-entered through its handle, even
    // after its name has gone.
    ASSERT_EQ(rename((dir + "/a").c_str(), (dir + "/moved").c_str()), 0);
    work_dir_enter(a);
    EXPECT_TRUE(exists("in-a"));
    work_dir_enter(0);
    EXPECT_TRUE(exists("in-start"));
    EXPECT_EQ(work_dir_current_index(), 0);
}

// The name read from a file list lives in a buffer that the next name
// overwrites: the directory keeps a copy of its own.
TEST_F(FsutilTest, WorkDirKeepsItsOwnCopyOfTheName)
{
    make_dir("first");
    make_file("first/in-first");
    std::string buffer = "first";
    int first = work_dir_add(buffer.c_str());
    // Both words have five letters, so the text changes in place and the pointer handed over
    // earlier now reads "other". No such directory exists, so entering by that pointer would end
    // the run.
    buffer.replace(0, buffer.size(), "other");
    work_dir_enter(first);
    EXPECT_TRUE(exists("in-first"));
    work_dir_enter(0);
}

TEST_F(FsutilTest, EnteringAMissingWorkDirEndsTheRun)
{
    // Adding accepts a directory that does not exist; the failure comes on entry.
    int missing = work_dir_add("no-such-directory");
    EXPECT_EXIT(work_dir_enter(missing), testing::ExitedWithCode(2),
                "no-such-directory: Cannot chdir: No such file or directory\n.*"
                "Error is not recoverable: exiting now");
}

// ---------------------------------------------------------------------------
// Names

TEST(FsutilNames, EscapeNewlinesAndBackslashes)
{
    struct {
        const char *text;
        const char *escaped;  // null: nothing to escape
    } cases[] = {
        {"plain name", nullptr},
        {"", nullptr},
        {"a\nb", "a\\nb"},
        {"back\\slash", "back\\\\slash"},
        {"\n\\\n", "\\n\\\\\\n"},
        {"tab\tstays", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Null says that the text can be used as it stands; otherwise the caller gets a new string
        // and has to free it.
        char *escaped = escape_newlines(c.text);
        if (c.escaped == nullptr) {
            EXPECT_EQ(escaped, nullptr);
        } else {
            ASSERT_NE(escaped, nullptr);
            EXPECT_STREQ(escaped, c.escaped);
            // And back again.
            EXPECT_TRUE(unescape_in_place(escaped));
            EXPECT_STREQ(escaped, c.text);
        }
        std::free(escaped);
    }
}

TEST(FsutilNames, UnescapeInPlace)
{
    // In the case of 1234 after a backslash, the first three digits are octal 123, which is 83 or
    // the letter S, and the 4 stays as text. An unknown escape is kept as written and makes the
    // result false.
    struct {
        const char *text;
        const char *result;
        bool valid;
    } cases[] = {
        {"\\012", "\n", true},
        {"a\\101b", "aAb", true},
        {"\\0", "", true},               // the byte 0 ends the text
        {"\\1234", "S4", true},          // three digits at most
        {"\\8", "\\8", false},           // 8 is not octal
        {"\\477", "?", true},            // modulo 256: 0477 = 0x13f
        {"\\?", "\x7f", true},
        {"\\\\", "\\", true},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t", true},
        {"\\q", "\\q", false},
        {"end\\", "end\\", false},
        {"\\q\\n", "\\q\n", false},      // one bad escape does not stop the rest
        {"no escapes", "no escapes", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // A string literal must not be written to, so the text is copied into a buffer that can be
        // changed, with its terminator added by hand.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        EXPECT_EQ(unescape_in_place(buffer.data()), c.valid);
        EXPECT_STREQ(buffer.data(), c.result);
    }
}

TEST(FsutilNames, HasDotdotComponent)
{
    // The two dots must fill a whole component, from the start or a slash to a slash or the end:
    // a/../b counts, a/..b/c and a.. do not.
    struct {
        const char *name;
        bool dotdot;
    } cases[] = {
        {"..", true},
        {"../a", true},
        {"a/..", true},
        {"a/../b", true},
        {"/..", true},
        {"a//../b", true},
        {"...", false},
        {"..a", false},
        {"a..", false},
        {"a/..b/c", false},
        {"a/b..", false},
        {".", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_dotdot_component(c.name), c.dotdot);
    }
}

TEST_F(FsutilTest, FileStatusFollowsLinksOnlyWhenAsked)
{
    make_file("target");
    ASSERT_EQ(symlink("target", "link"), 0);
    struct stat status;
    ASSERT_EQ(file_status(false, "link", &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(file_status(true, "link", &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // A dangling link tells the two modes apart: the link's own status is found, while following
    // it fails with ENOENT.
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    EXPECT_EQ(file_status(false, "dangling", &status), 0);
    errno = 0;
    EXPECT_EQ(file_status(true, "dangling", &status), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

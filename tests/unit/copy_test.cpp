// The copy engine under settings other than the installer's own: recursive
// copies, links, moves, questions, the undo step and the operand sets.
#include "installer/copy.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/hash.h"
#include "tests/unit/temp_dir.h"

namespace {

// Runs the copy engine on small trees of real files and checks both what it leaves on disk and
// what it prints. Each test works inside its own temporary directory, so the names it passes are
// short and relative, as are those in the expected messages. A test builds its files with put and
// system calls, fills a copy_settings, calls run_copy, and then looks at the result through get
// and lstat_of. The engine's table of copied inodes outlives a single copy, which is why it is set
// up and emptied before each test.
class CopyEngine : public temp_dir_fixture {
protected:
    std::string start;

    void SetUp() override
    {
        temp_dir_fixture::SetUp();
        // With a null buffer, getcwd allocates the string itself, so it has to be freed once it is
        // copied.
        char *here = getcwd(nullptr, 0);
        start = here;
        std::free(here);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        create_copied_inode_table();
        // Inode numbers may be given out again once an earlier test's files are gone, and a stale
        // entry could make a new file look like one already copied.
        forget_copied_inodes();
    }
    void TearDown() override
    {
        // Leaves the temporary directory before the base class cleans up, so the process does not
        // stay in a directory that is going away.
        ASSERT_EQ(chdir(start.c_str()), 0);
        temp_dir_fixture::TearDown();
    }

    // The mode takes effect only when the file is created, and the umask is applied to it; an
    // existing file is truncated and keeps its mode.
    static void put(const char *name, const std::string &data, mode_t mode = 0644)
    {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }
    // The marker for a file that cannot be opened differs from the empty string, so a missing file
    // is not mistaken for an empty one.
    static std::string get(const char *name)
    {
        std::string out;
        int fd = open(name, O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    static struct stat lstat_of(const char *name)
    {
        // Zeroed first, so a name that does not exist gives a mode for which the file type checks
        // are false.
        struct stat st{};
        lstat(name, &st);
        return st;
    }

    // Runs one copy, keeping what it said.
    struct outcome {
        int status;
        bool into_self;
        bool rename_done;
        std::string out;
        std::string err;
    };
    static outcome run_copy(const char *source, const char *dest, const copy_settings &x)
    {
        // Value-initialized, so both flags read false when copy leaves them untouched.
        outcome o{};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        o.status = copy(source, dest, false, &x, &o.into_self, &o.rename_done);
        // Text still in the stdio buffer has to reach the captured stream before it is collected.
        std::fflush(stdout);
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        return o;
    }

    // Settings for copying a tree as it stands: lstat with FOLLOW_NONE makes a symbolic link
    // arrive as a link and not as the file it names, and the mask lets all permission bits
    // through.
    static copy_settings tree_settings()
    {
        copy_settings x;
        x.recurse = true;
        x.link_following = FOLLOW_NONE;
        x.source_stat_fn = lstat;
        x.mode_keep_mask = 07777;
        x.keep_hard_links = true;
        return x;
    }
};

TEST_F(CopyEngine, RecursiveCopyKeepsLinksAndHardLinks)
{
    ASSERT_EQ(mkdir("src", 0755), 0);
    ASSERT_EQ(mkdir("src/sub", 0750), 0);
    put("src/f", "eff", 0640);
    put("src/sub/g", "gee");
    ASSERT_EQ(link("src/f", "src/sub/f-again"), 0);
    // The target is relative to src/sub. The copy must keep this text unchanged, so that the new
    // link leads to dst/f.
    ASSERT_EQ(symlink("../f", "src/sub/to-f"), 0);
    ASSERT_EQ(mkfifo("src/pipe", 0600), 0);

    copy_settings x = tree_settings();
    x.verbose_output = true;
    outcome o = run_copy("src", "dst", x);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(get("dst/f"), "eff");
    EXPECT_EQ(get("dst/sub/g"), "gee");
    EXPECT_EQ(lstat_of("dst/f").st_mode & 07777, 0640u);
    EXPECT_EQ(lstat_of("dst/sub").st_mode & 07777, 0750u);
    // Both names were one file in the source, and equal inode numbers show that the second was
    // linked and not copied again.
    EXPECT_EQ(lstat_of("dst/f").st_ino, lstat_of("dst/sub/f-again").st_ino);
    EXPECT_TRUE(S_ISLNK(lstat_of("dst/sub/to-f").st_mode));
    // readlink adds no terminating zero; the zeroed array and the size of one less supply it.
    char target[64] = {};
    ASSERT_GT(readlink("dst/sub/to-f", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../f");
    // The pipe has to be made anew. Opening it to copy its contents would wait for a writer that
    // does not exist.
    EXPECT_TRUE(S_ISFIFO(lstat_of("dst/pipe").st_mode));
    EXPECT_NE(o.out.find("`src' -> `dst'\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("`src/sub/g' -> `dst/sub/g'\n"), std::string::npos) << o.out;
}

TEST_F(CopyEngine, RefusalsOfTheExistingDestination)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/inner", 0755), 0);
    put("f", "file");
    put("g", "other");
    const struct {
        const char *source;
        const char *dest;
        bool recurse;
        const char *message;
        bool into_self;
    } cases[] = {
        {"d", "f", true, "cannot overwrite non-directory `f' with directory `d'", false},
        {"f", "d", false, "cannot overwrite directory `d' with non-directory", false},
        {"d", "d/inner/copy", true, "cannot copy a directory, `d', into itself, `d/inner/copy'",
         true},
        {"d", "elsewhere", false, "omitting directory `d'", false},
        {"f", "./f", false, "`f' and `./f' are the same file", false},
        {"missing", "x", false, "cannot stat `missing': No such file or directory", false},
    };
    for (const auto &c : cases) {
        copy_settings x = tree_settings();
        x.recurse = c.recurse;
        outcome o = run_copy(c.source, c.dest, x);
        EXPECT_EQ(o.status, 1) << c.source << " " << c.dest;
        // Searches for the message as a part of the output, so text around it does not matter.
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.into_self, c.into_self) << c.source << " " << c.dest;
    }
    // Two of the cases name this file as their destination, once under another spelling, and
    // neither may have touched it.
    EXPECT_EQ(get("f"), "file");
}

TEST_F(CopyEngine, QuestionsAndNewerOnly)
{
    put("old", "old data");
    put("new", "new data");
    // Access and modification time are both set to 1000 seconds after the epoch, far older than
    // any file written during the test.
    struct timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "old", past, 0), 0);
    const struct {
        overwrite_query_kind query;
        bool only_if_newer;
        const char *source;
        const char *dest;
        const char *after;  // the destination's contents afterwards
    } cases[] = {
        {QUERY_SKIP, false, "new", "old", "old data"},
        {QUERY_NONE, true, "old", "new", "new data"},   // not newer: skipped
        {QUERY_NONE, true, "new", "old", "new data"},   // newer: replaced
    };
    for (const auto &c : cases) {
        // Both files are rebuilt for every case because a case may replace one. The old time must
        // be set after writing, since writing makes the file current again.
        put("old", "old data");
        ASSERT_EQ(utimensat(AT_FDCWD, "old", past, 0), 0);
        put("new", "new data");
        copy_settings x;
        x.source_stat_fn = stat;
        x.link_following = FOLLOW_ALL;
        x.overwrite_query = c.query;
        x.only_if_newer = c.only_if_newer;
        outcome o = run_copy(c.source, c.dest, x);
        // Skipping a file counts as success; only the contents tell whether it was copied.
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(get(c.dest), c.after) << c.source << " -> " << c.dest;
    }
}

TEST_F(CopyEngine, LinksInsteadOfCopies)
{
    put("f", "eff");
    ASSERT_EQ(mkdir("sub", 0755), 0);
    copy_settings x;
    x.source_stat_fn = lstat;
    x.make_hard_links = true;
    ASSERT_EQ(run_copy("f", "hard", x).status, 0);
    EXPECT_EQ(lstat_of("hard").st_ino, lstat_of("f").st_ino);

    copy_settings s;
    s.source_stat_fn = lstat;
    s.make_symlinks = true;
    ASSERT_EQ(run_copy("f", "soft", s).status, 0);
    EXPECT_TRUE(S_ISLNK(lstat_of("soft").st_mode));
    // A link is resolved from its own directory, so the text f inside sub would mean sub/f. The
    // engine refuses this, while the absolute name below works from anywhere.
    outcome o = run_copy("f", "sub/soft", s);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("`sub/soft': can make relative symbolic links only in current directory"),
              std::string::npos)
        << o.err;
    std::string absolute = dir + "/f";
    ASSERT_EQ(run_copy(absolute.c_str(), "sub/soft", s).status, 0);
    EXPECT_EQ(get("sub/soft"), "eff");
}

TEST_F(CopyEngine, MoveByRename)
{
    put("f", "eff");
    copy_settings x;
    x.source_stat_fn = lstat;
    x.move_by_rename = true;
    outcome o = run_copy("f", "moved", x);
    EXPECT_EQ(o.status, 0);
    // The flag and the vanished source belong together: the data is under the new name and f is
    // gone without a separate removal.
    EXPECT_TRUE(o.rename_done);
    EXPECT_EQ(get("moved"), "eff");
    EXPECT_EQ(access("f", F_OK), -1);
}

TEST_F(CopyEngine, SourcesSeenOnce)
{
    put("f", "eff");
    ASSERT_EQ(mkdir("d", 0755), 0);
    copy_settings x;
    x.source_stat_fn = stat;
    // The set belongs to the test, which passes it to both copies through the same settings. The
    // first copy records f, so the second finds it there, warns and skips it, still with status 0.
    // It is destroyed after the last use.
    x.sources_seen = create_sources_seen_set();
    ASSERT_EQ(run_copy("f", "d/one", x).status, 0);
    outcome o = run_copy("f", "d/two", x);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("warning: source file `f' specified more than once"), std::string::npos)
        << o.err;
    EXPECT_EQ(access("d/two", F_OK), -1);
    hash_destroy(x.sources_seen);
}

// A source whose reading fails after the destination was backed up: the
// backup goes back where it was.  /proc/self/mem opens but cannot be read
// at offset 0.
TEST_F(CopyEngine, FailedCopyPutsTheBackupBack)
{
    // Runs once writing straight to the destination and once with staging; the old contents must
    // survive either way and no dst~ may remain.
    for (bool staged : {false, true}) {
        put("dst", "precious");
        copy_settings x;
        x.source_stat_fn = stat;
        x.link_following = FOLLOW_ALL;
        x.backup_kind = backup_type::simple;
        x.verbose_output = true;
        x.stage_regular_copies = staged;
        x.force_mode = true;
        x.forced_mode = 0600;
        outcome o = run_copy("/proc/self/mem", "dst", x);
        EXPECT_EQ(o.status, 1) << staged;
        EXPECT_NE(o.err.find("reading `/proc/self/mem'"), std::string::npos) << o.err;
        EXPECT_EQ(get("dst"), "precious") << staged;
        EXPECT_EQ(access("dst~", F_OK), -1) << staged;
        // Only the direct copy moved the old file aside and back again.
        EXPECT_EQ(o.out.find("(unbackup)") != std::string::npos, !staged) << o.out;
    }
}

TEST_F(CopyEngine, CreationModes)
{
    // Force wins over the source mode, and keep_mode passes 04755 whole although its mask is 0.
    // Otherwise the mask applies and the set-id bits are dropped: 06755 under 07777 gives 0755.
    const struct {
        bool force_mode;
        bool keep_mode;
        mode_t keep_mask;
        mode_t source_mode;
        mode_t expected;
    } cases[] = {
        {true, false, 0, 04755, 0600},
        {false, true, 0, 04755, 04755},
        {false, false, 07777, 06755, 0755},   // set-id bits never pass the mask
        {false, false, 0755, 0777, 0755},
    };
    for (const auto &c : cases) {
        copy_settings x;
        x.force_mode = c.force_mode;
        x.forced_mode = 0600;
        x.keep_mode = c.keep_mode;
        x.mode_keep_mask = c.keep_mask;
        // The file type is passed in along with the permissions, as in a real st_mode, and must
        // not appear in the result.
        EXPECT_EQ(creation_mode(x, S_IFREG | c.source_mode), c.expected) << c.source_mode;
    }
}

TEST_F(CopyEngine, CreatedTargetsMatchByDirectoryIdentity)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    put("d/x", "x");
    hash_table *set = create_created_targets_set();
    // An entry matches by the identity of its directory and the last part of its name, so other
    // spellings of the path are found while a second hard link to the same inode is not.
    set_add_file(set, "d/x", nullptr);
    std::string absolute = dir + "/d/x";
    EXPECT_TRUE(set_contains_file(set, "d/x", nullptr));
    EXPECT_TRUE(set_contains_file(set, "./d//x", nullptr));
    EXPECT_TRUE(set_contains_file(set, absolute.c_str(), nullptr));
    ASSERT_EQ(link("d/x", "d/y"), 0);
    EXPECT_FALSE(set_contains_file(set, "d/y", nullptr));   // same inode, other name
    // Without a set, nothing counts as contained.
    EXPECT_FALSE(set_contains_file(nullptr, "d/x", nullptr));
    hash_destroy(set);
}

}  // namespace

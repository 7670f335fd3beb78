/*
 * Checks the reporters that turn a failed call into a line on standard error and an exit status.
 * Tables pair a call with the text and status it must leave behind: errno is set, standard error
 * is captured, the call runs, and both results are compared. The exit status is one shared value
 * in run_failures, so the table loops set it before the call. Reporters that end the run, and fork
 * and pipe calls that must fail, go through EXPECT_EXIT, which runs them in a child process.
 */
#include "archiver/base/failures.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/quote.h"

namespace {

// Puts the program name, the base state and the quoting style in place before a test, since the
// expected lines depend on them: the name a:b, for one, is expected with a backslash before its
// colon.
class failures_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        diag_program_name = "stowa";
        base_reset_for_tests();
        set_default_quote_style(nullptr, QS_ESCAPE);  // as the program sets it at start
    }
};

// One reporter call and what it must leave behind. The status before matters as much as the one
// after: an error takes 0 or 1 to 2, while a warning leaves 0 at 0 and 2 at 2.
struct report_case {
    const char *what;
    int status_before;
    std::function<void()> report;
    const char *expected;  // the whole line on standard error
    int status_after;
};

// errno is set right before each call, as after a failed system call.
const report_case report_cases[] = {
    {"stat error", 0, [] { errno = ENOENT; stat_error("missing"); },
     "stowa: missing: Cannot stat: No such file or directory\n", 2},
    {"stat warning leaves status", 0, [] { errno = ENOENT; stat_warning("missing"); },
     "stowa: missing: Warning: Cannot stat: No such file or directory\n", 0},
    {"colon in the name is quoted", 0, [] { errno = EACCES; open_error("a:b"); },
     "stowa: a\\:b: Cannot open: Permission denied\n", 2},
    {"generic error with any action", 0, [] { errno = EIO; failure_error("savedir", "d"); },
     "stowa: d: Cannot savedir: Input/output error\n", 2},
    {"error keeps a higher status", 2, [] { errno = EIO; close_warning("f"); },
     "stowa: f: Warning: Cannot close: Input/output error\n", 2},
    {"error raises a difference status", 1, [] { errno = EIO; read_error("f"); },
     "stowa: f: Cannot read: Input/output error\n", 2},
    {"chmod shows the mode", 0, [] { errno = EPERM; chmod_error("f", 04755); },
     "stowa: f: Cannot change mode to rwsr-xr-x: Operation not permitted\n", 2},
    {"chown shows the ids", 0, [] { errno = EPERM; chown_error("f", 1000, 50); },
     "stowa: f: Cannot change ownership to uid 1000, gid 50: Operation not permitted\n", 2},
    {"hard link names both, second in locale quotes", 0,
     [] { errno = EXDEV; hard_link_error("old:x", "new:y"); },
     "stowa: new\\:y: Cannot hard link to `old:x': Invalid cross-device link\n", 2},
    {"symlink names new name and contents", 0,
     [] { errno = EEXIST; symlink_error("target", "link"); },
     "stowa: link: Cannot create symlink to `target': File exists\n", 2},
    {"read error with offset", 0,
     [] { errno = EIO; read_error_at("f", 18446744073709551615ULL, 512); },
     "stowa: f: Read error at byte 18446744073709551615, reading 512 bytes: "
     "Input/output error\n", 2},
    {"read warning with offset", 0, [] { errno = EIO; read_warning_at("f", 1024, 10240); },
     "stowa: f: Warning: Read error at byte 1024, reading 10240 bytes: Input/output error\n",
     0},
    {"seek error", 0, [] { errno = EINVAL; seek_error_to("f", 4096); },
     "stowa: f: Cannot seek to 4096: Invalid argument\n", 2},
    {"seek warning", 0, [] { errno = EINVAL; seek_warning_to("f", 0); },
     "stowa: f: Warning: Cannot seek to 0: Invalid argument\n", 0},
    {"short write names what stopped the rest, with an unquoted name", 0,
     [] { errno = ENOSPC; short_write_error("a:b", 100, 512); },
     "stowa: a:b: Wrote only 100 of 512 bytes: No space left on device\n", 2},
    {"short write with nothing to tell has no system text", 0,
     [] { errno = 0; short_write_error("a:b", 100, 512); },
     "stowa: a:b: Wrote only 100 of 512 bytes\n", 2},
    {"failed write reports the error", 0,
     [] { errno = ENOSPC; short_write_error("a:b", -1, 512); },
     "stowa: a\\:b: Cannot write: No space left on device\n", 2},
    {"no error number, no system text", 0, [] { errno = 0; unlink_error("f"); },
     "stowa: f: Cannot unlink\n", 2},
};

TEST_F(failures_test, reporters_print_one_line_and_set_the_status)
{
    for (const auto &c : report_cases) {
        // The status outlives a call, so without this line the first error would leave 2 behind
        // and a later warning's expected 0 would fail.
        run_failures.exit_status = c.status_before;
        ::testing::internal::CaptureStderr();
        c.report();
        std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.expected, printed) << c.what;
        EXPECT_EQ(c.status_after, run_failures.exit_status) << c.what;
    }
}

TEST_F(failures_test, every_per_action_reporter_uses_its_own_word)
{
    struct action_case {
        void (*report)(const char *);
        const char *word;
        bool warning;
    };
    const action_case cases[] = {
        {close_error, "close", false},     {close_warning, "close", true},
        {mkdir_error, "mkdir", false},     {mkfifo_error, "mkfifo", false},
        {mknod_error, "mknod", false},     {open_error, "open", false},
        {open_warning, "open", true},      {read_error, "read", false},
        {readlink_error, "readlink", false}, {readlink_warning, "readlink", true},
        {savedir_error, "savedir", false}, {savedir_warning, "savedir", true},
        {seek_error, "seek", false},       {seek_warning, "seek", true},
        {stat_error, "stat", false},       {stat_warning, "stat", true},
        {truncate_error, "truncate", false}, {truncate_warning, "truncate", true},
        {unlink_error, "unlink", false},   {utime_error, "utime", false},
        {waitpid_error, "waitpid", false}, {write_error, "write", false},
    };
    for (const auto &c : cases) {
        run_failures.exit_status = 0;
        // With errno at 0 a reporter adds no system text, so the expected line ends right after
        // the word, as in "stowa: n: Cannot mkdir".
        errno = 0;
        ::testing::internal::CaptureStderr();
        c.report("n");
        std::string printed = ::testing::internal::GetCapturedStderr();
        std::string expected =
            std::string("stowa: n: ") + (c.warning ? "Warning: " : "") + "Cannot " + c.word + "\n";
        EXPECT_EQ(expected, printed) << c.word;
        EXPECT_EQ(c.warning ? 0 : 2, run_failures.exit_status) << c.word;
    }
}

// The larger of the two values stays: 1 raised by 2 gives 2, 2 raised by 1 stays 2, and raising by
// 0 changes nothing.
TEST_F(failures_test, raise_exit_status_never_lowers)
{
    const struct {
        int before, raised, after;
    } cases[] = {{0, 1, 1}, {0, 2, 2}, {1, 2, 2}, {2, 1, 2}, {1, 0, 1}};
    for (const auto &c : cases) {
        run_failures.exit_status = c.before;
        raise_exit_status(c.raised);
        EXPECT_EQ(c.after, run_failures.exit_status) << c.before << " raised by " << c.raised;
    }
}

using failures_death_test = failures_test;

std::vector<int> filler_descriptors;

// Takes the place of the code that prints the program name, so it has to write the prefix itself
// as well as give the descriptors back.
void release_descriptors_and_print_name()
{
    for (int fd : filler_descriptors)
        close(fd);
    // The hook runs again for the second message; an emptied list keeps it from closing numbers
    // that may belong to other files by then.
    filler_descriptors.clear();
    std::fputs("stowa: ", stderr);
}

// None of these calls may return: the child's exit status must be 2. The pattern is searched for
// within its standard error, so an entry may give just the first line; the last one is anchored at
// both ends and allows nothing else.
TEST_F(failures_death_test, fatal_reporters_end_the_run_with_status_2)
{
    const struct {
        std::function<void()> report;
        const char *pattern;
    } cases[] = {
        {[] { errno = ENOENT; open_fatal("/dev/tty"); },
         "stowa: /dev/tty: Cannot open: No such file or directory\n"
         "stowa: Error is not recoverable: exiting now\n"},
        {[] { errno = ENOENT; chdir_fatal("d"); },
         "stowa: d: Cannot chdir: No such file or directory\n"
         "stowa: Error is not recoverable: exiting now\n"},
        {[] { errno = ENOENT; exec_fatal("gzip"); },
         "stowa: gzip: Cannot exec: No such file or directory\n"},
        {[] { errno = EIO; read_fatal("f"); }, "stowa: f: Cannot read: Input/output error\n"},
        {[] { errno = EIO; read_fatal_at("f", 7, 9); },
         "stowa: f: Read error at byte 7, reading 9 bytes: Input/output error\n"},
        {[] { errno = 0; short_write_fatal("f", 3, 512); },
         "stowa: f: Wrote only 3 of 512 bytes\nstowa: Error is not recoverable"},
        {[] { exit_unrecoverable(); }, "^stowa: Error is not recoverable: exiting now\n$"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(c.report(), ::testing::ExitedWithCode(2), c.pattern);
}

TEST_F(failures_death_test, pipe_or_die_names_the_interprocess_channel)
{
    // Every descriptor is taken; the first message gives them back, since
    // the sanitizers need descriptors of their own on the way out.
    auto exhaust_descriptors_then_pipe = [] {
        // New descriptor numbers must stay below 64 from here on, so the loop soon ends with the
        // same error that the pipe will meet. The limit is lowered in the child alone.
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            filler_descriptors.push_back(fd);
        error_print_progname = release_descriptors_and_print_name;
        int fds[2];
        pipe_or_die(fds);
        _exit(0);
    };
    EXPECT_EXIT(exhaust_descriptors_then_pipe(), ::testing::ExitedWithCode(2),
                "stowa: interprocess channel: Cannot pipe: Too many open files\n"
                "stowa: Error is not recoverable: exiting now\n");
}

// The first message lifts the limit again: the leak checker needs a
// process of its own on the way out.
void lift_process_limit_and_print_name()
{
    struct rlimit limit;
    getrlimit(RLIMIT_NPROC, &limit);
    // A process without privileges may raise its soft limit as far as the hard one. This works
    // because the code that set the limit to 0 left the hard one as it was.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NPROC, &limit);
    std::fputs("stowa: ", stderr);
}

// No process may be added: an ordinary user whose process limit is 0.
[[noreturn]] void fork_with_no_processes_left()
{
    struct rlimit limit;
    getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0)
        _exit(102);
    // The kernel does not hold root to the process limit, so root has to become an ordinary user
    // before the fork. The group goes first, since after setuid the process may no longer change
    // it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(100);
    error_print_progname = lift_process_limit_and_print_name;
    pid_t pid = fork_or_die();
    // If the fork succeeds after all, the child leaves with 0 and the parent with 101. Statuses
    // 100, 101 and 102 differ from the expected 2, so they tell which step went wrong.
    if (pid == 0)
        _exit(0);
    _exit(101);
}

TEST_F(failures_death_test, fork_or_die_names_the_child_process)
{
    // The pattern is anchored at both ends, so the two lines must be the whole output.
    EXPECT_EXIT(fork_with_no_processes_left(), ::testing::ExitedWithCode(2),
                "^stowa: child process: Cannot fork: Resource temporarily unavailable\n"
                "stowa: Error is not recoverable: exiting now\n$");
}

TEST_F(failures_test, fork_or_die_returns_the_child)
{
    pid_t pid = fork_or_die();
    // The child leaves through _exit, so it runs neither the rest of the tests nor the exit
    // handlers it inherited.
    if (pid == 0)
        _exit(42);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

TEST_F(failures_test, pipe_or_die_returns_a_working_pipe)
{
    int fds[2] = {-1, -1};
    pipe_or_die(fds);
    // One byte fits into the pipe's buffer, so this write returns though nobody is reading yet.
    ASSERT_EQ(1, write(fds[1], "x", 1));
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    EXPECT_EQ('x', c);
    close(fds[0]);
    close(fds[1]);
}

// The set-user-ID, set-group-ID and sticky bits replace the execute letter of their triple: 04755
// turns the first x of rwxr-xr-x into s, while 04644 has no x there and gives a capital S.
TEST(permission_string, renders_every_bit)
{
    const struct {
        mode_t mode;
        const char *expected;
    } cases[] = {
        {0, "---------"},
        {0777, "rwxrwxrwx"},
        {0644, "rw-r--r--"},
        {04755, "rwsr-xr-x"},
        {04644, "rwSr--r--"},  // set-user-ID without execute
        {02755, "rwxr-sr-x"},
        {02644, "rw-r-Sr--"},
        {01777, "rwxrwxrwt"},
        {01776, "rwxrwxrwT"},  // sticky without execute
        {07000, "--S--S--T"},
        {0100421, "r---w---x"},  // file-type bits are ignored
    };
    for (const auto &c : cases) {
        // Room for nine letters and the terminating NUL. The Z filling makes a letter that was
        // never written show up in the comparison.
        char out[10];
        std::fill(out, out + 10, 'Z');
        permission_string(c.mode, out);
        EXPECT_STREQ(c.expected, out) << std::oct << c.mode;
    }
}

}  // namespace

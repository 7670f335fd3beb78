// The remote tape protocol client, against the test server of the
// command-line tests (tests/cli/remote_server.py) started through the fake
// remote shell next to it.  The server records every command it receives
// and can be told to give one chosen reply.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archiver/format/buffer.h"
#include "archiver/format/remote.h"
#include "tests/unit/temp_dir.h"

namespace {

// A SOURCE_DIR set in the environment wins; otherwise the path is cut at the last "/tests/" of
// this source's own name. Taking the last one matters when the checkout itself lies under such a
// directory: "/w/tests/p/tests/unit/remote_test.cpp" gives "/w/tests/p".
std::string source_dir() {
    const char* dir = std::getenv("SOURCE_DIR");
    if (dir != nullptr) return dir;
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/"));
}

class RemoteTest : public temp_dir_fixture {
protected:
    std::string log;
    std::string shell;

    void SetUp() override {
        temp_dir_fixture::SetUp();
        log = path("log");
        shell = source_dir() + "/tests/cli/fake_rsh.py";
        // The shell and the server behind it inherit this process's environment, so the variables
        // must be in place before open_remote starts them.
        setenv("REMOTE_TEST_ROOT", dir.c_str(), 1);
        setenv("REMOTE_TEST_LOG", log.c_str(), 1);
        unsetenv("REMOTE_TEST_FAULT");
        unsetenv("REMOTE_TEST_FAULT_LETTER");
        write_file("data", "0123456789");
    }

    void TearDown() override {
        // A test stopped by an ASSERT may leave connections open. Every number is closed, used or
        // not, because the tests expect their first open to get number 0.
        for (int c = 0; c < REMOTE_CONNECTIONS; ++c) remote_close(c);
        temp_dir_fixture::TearDown();
        unsetenv("REMOTE_TEST_FAULT");
        unsetenv("REMOTE_TEST_FAULT_LETTER");
    }

    void write_file(const std::string& name, const std::string& text) {
        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // server finds the whole text.
        std::ofstream(path(name)) << text;
    }

    // Picks the command letter whose reply is replaced, such as "R" for a read. It must run before
    // open_remote, since a server already started keeps the environment it was given.
    static void fault(const char* letter, const char* reply) {
        setenv("REMOTE_TEST_FAULT_LETTER", letter, 1);
        setenv("REMOTE_TEST_FAULT", (std::string("reply=") + reply).c_str(), 1);
    }

    // The result is the connection number plus REMOTE_HANDLE_BIAS, while the other remote calls
    // here take the bare number. The first open therefore returns REMOTE_HANDLE_BIAS and is closed
    // with remote_close(0).
    int open_remote(const char* name, int flags = O_RDONLY) {
        return remote_open(name, flags, REMOTE_HANDLE_BIAS, shell.c_str());
    }

    // The commands the server saw, without the remote shell's lines.
    std::vector<std::string> commands() {
        // A log that does not exist yet simply yields an empty list.
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("ARGV ", 0) != 0) lines.push_back(line);
        return lines;
    }
};

TEST_F(RemoteTest, OpenFlagsAreSentAsNumberAndNames) {
    struct Case {
        int flags;
        const char* names;
    };
    // The names come in the client's fixed order, not the order of the table's flags. On Linux the
    // bits of O_SYNC include those of O_DSYNC and equal O_RSYNC, so that one flag is sent as three
    // names.
    const Case cases[] = {
        {O_RDONLY, "O_RDONLY"},
        {O_WRONLY | O_CREAT, "O_WRONLY|O_CREAT"},
        {O_RDWR | O_CREAT | O_TRUNC | O_APPEND, "O_RDWR|O_APPEND|O_CREAT|O_TRUNC"},
        {O_RDWR | O_NOCTTY | O_NONBLOCK, "O_RDWR|O_NOCTTY|O_NONBLOCK"},
        {O_WRONLY | O_SYNC, "O_WRONLY|O_DSYNC|O_RSYNC|O_SYNC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        // The log grows from one connection to the next; without this, seen[0] would still be the
        // first case's open.
        unlink(log.c_str());
        int handle = open_remote("host:/data", c.flags);
        ASSERT_EQ(handle, REMOTE_HANDLE_BIAS) << std::strerror(errno);
        EXPECT_EQ(remote_close(0), 0);
        std::vector<std::string> seen = commands();
        ASSERT_FALSE(seen.empty());
        // The log shows a newline inside a command as a backslash and an n, which keeps each
        // command on one line. O_RDONLY is 0, so the first case reads O/data\n0 O_RDONLY.
        EXPECT_EQ(seen[0], "O/data\\n" + std::to_string(c.flags) + " " + c.names);
    }
}

TEST_F(RemoteTest, FifthConnectionIsRefusedUntilOneCloses) {
    for (int c = 0; c < REMOTE_CONNECTIONS; ++c)
        ASSERT_EQ(open_remote("host:data"), REMOTE_HANDLE_BIAS + c) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(open_remote("host:data"), -1);
    EXPECT_EQ(errno, EMFILE);
    // Closing one in the middle shows that a freed number is found again, rather than numbers
    // being handed out by counting up.
    EXPECT_EQ(remote_close(2), 0);
    EXPECT_EQ(open_remote("host:data"), REMOTE_HANDLE_BIAS + 2);
}

TEST_F(RemoteTest, ReadsWritesAndSeeks) {
    ASSERT_EQ(open_remote("host:data", O_RDWR), REMOTE_HANDLE_BIAS);
    char buffer[16] = {};
    EXPECT_EQ(remote_read(0, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Two before the end of ten bytes is offset 8, so the write replaces "89" and leaves the
    // position at 10, where the next read finds nothing.
    EXPECT_EQ(remote_seek(0, -2, SEEK_END), 8);
    EXPECT_EQ(remote_write(0, "xy", 2), 2);
    EXPECT_EQ(remote_read(0, buffer, sizeof buffer), 0);   // end of file
    EXPECT_EQ(remote_seek(0, 0, SEEK_SET), 0);
    EXPECT_EQ(remote_read(0, buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "01234567xy");
    // Before the start: the remote side's own error comes back.
    errno = 0;
    EXPECT_EQ(remote_seek(0, -5, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(remote_close(0), 0);
    std::vector<std::string> seen = commands();
    // A seek is sent as its offset and then the origin as a number, here 2 for SEEK_END and 0 for
    // SEEK_SET. The log has only the length of a write, not its bytes.
    const std::vector<std::string> expected = {
        "R4", "L-2\\n2", "W2", "R16", "L0\\n0", "R16", "L-5\\n0", "C"};
    // The extra entry is the open command. This has to be an ASSERT, because begin() + 1 below
    // needs at least one element.
    ASSERT_EQ(seen.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), expected);
}

TEST_F(RemoteTest, SeekResults) {
    struct Case {
        const char* reply;
        std::int64_t result;
    };
    // The number may follow blanks and a plus sign, ends at the first character that is no digit,
    // and counts as 0 without digits. Both ends of the 64-bit range are accepted; one past the
    // upper end gives -1.
    const Case cases[] = {
        {"A-1\\n", -1},
        {"A \\t+42\\n", 42},
        {"A9223372036854775807\\n", INT64_MAX},
        {"A-9223372036854775808\\n", INT64_MIN},
        {"A9223372036854775808\\n", -1},   // beyond 64 bits
        {"A\\n", 0},
        {"A12junk\\n", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        fault("L", c.reply);
        ASSERT_EQ(open_remote("host:data"), REMOTE_HANDLE_BIAS);
        EXPECT_EQ(remote_seek(0, 0, SEEK_CUR), c.result);
        // Closing frees number 0 and ends this server, so that the next round starts one that sees
        // the new fault.
        EXPECT_EQ(remote_close(0), 0);
    }
}

// An 'E' reply keeps the connection; 'F' and broken replies close it, so
// that the next request fails without reaching anybody and the number is
// free again.
TEST_F(RemoteTest, FailureRepliesAndTheConnection) {
    struct Case {
        const char* reply;
        int error;
        bool kept;
    };
    // The number after 'E' or 'F' becomes errno, except that a negative one turns into EIO; the
    // letter alone decides whether the connection stays. The long row of zeros would be a valid
    // count of 0, so it is its length that is refused.
    const Case cases[] = {
        {"E5\\nmessage text\\n", 5, true},
        {"F28\\nmessage text\\n", 28, false},
        {" E13\\n\\n", 13, true},
        {"E-4\\nnegative\\n", EIO, true},
        {"Z\\n", EIO, false},
        {"\\n", EIO, false},
        {"A000000000000000000000000000000000000000000000000000000000000000000000\\n", EIO, false},
        {"A11\\n0123456789", EIO, false},   // more than asked for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        fault("R", c.reply);
        ASSERT_EQ(open_remote("host:data"), REMOTE_HANDLE_BIAS);
        char buffer[10];
        errno = 0;
        EXPECT_EQ(remote_read(0, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, c.error);
        if (c.kept) {
            // The fault replaces one reply only, so this read gets the real ten bytes. It also
            // shows that the message line after the number was consumed; left unread, it would be
            // taken for this reply.
            EXPECT_EQ(remote_read(0, buffer, sizeof buffer), 10);
            EXPECT_EQ(remote_close(0), 0);
        } else {
            EXPECT_EQ(remote_read(0, buffer, sizeof buffer), -1);
            // No remote_close comes before this open: getting number 0 again proves that the
            // failed read released it.
            EXPECT_EQ(open_remote("host:data"), REMOTE_HANDLE_BIAS);
            EXPECT_EQ(remote_close(0), 0);
        }
    }
}

TEST_F(RemoteTest, TapeControl) {
    ASSERT_EQ(open_remote("host:data"), REMOTE_HANDLE_BIAS);
    struct mtop operation {};
    operation.mt_op = MTBSR;
    operation.mt_count = -3;
    errno = 0;
    // The test server is no tape drive.
    EXPECT_EQ(remote_tape_control(0, MTIOCTOP, &operation), -1);
    EXPECT_EQ(errno, ENOTTY);
    errno = 0;
    // This request is refused on the client's side. The log holds just the open, the MTIOCTOP
    // command and the close, hence the three entries below.
    EXPECT_EQ(remote_tape_control(0, MTIOCGET, &operation), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(remote_close(0), 0);
    std::vector<std::string> seen = commands();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "I" + std::to_string(MTBSR) + "\\n-3");
    EXPECT_EQ(seen[2], "C");
}

TEST_F(RemoteTest, NamesThatAreRefusedBeforeAnyShell) {
    struct Case {
        const char* name;
        int error;
    };
    // A newline would split the name, as the protocol ends its fields with one. A host or user
    // that starts with a dash could be read by the remote shell as an option.
    const Case cases[] = {
        {"host:da\nta", ENOENT},
        {"-host:data", EINVAL},
        {"-l@host:data", EINVAL},
        {"user@-host:data", EINVAL},
        {"user@:data", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(open_remote(c.name), -1);
        EXPECT_EQ(errno, c.error);
    }
    // SetUp only chooses the log's name, so a missing file means that no server was started.
    EXPECT_NE(access(log.c_str(), F_OK), 0);
}

}  // namespace

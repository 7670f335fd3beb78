#include "archiver/format/remote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "support/backup.h"
#include "support/error.h"
#include "support/sysio.h"
#include "support/version.h"
#include "support/xstrtol.h"

namespace {

constexpr const char *DEFAULT_REMOTE_SHELL = "/usr/bin/rsh";
constexpr const char *REMOTE_SERVER = "/etc/rmt";

// A status line is at most this long, newline included.
constexpr std::size_t STATUS_LINE_MAX = 64;

// The archiver's ends of the two pipes of each connection: replies and data
// come from from_remote, commands and data go to to_remote.
struct connection_pipes {
    int from_remote = -1;
    int to_remote = -1;
};

connection_pipes connections[REMOTE_CONNECTIONS];

bool connection_is_open(int connection)
{
    return connection >= 0 && connection < REMOTE_CONNECTIONS &&
           connections[connection].from_remote >= 0 && connections[connection].to_remote >= 0;
}

// Closes both descriptors of the connection; errno is left as it was.
void shut_connection(int connection)
{
    if (connection < 0 || connection >= REMOTE_CONNECTIONS)
        return;
    int saved = errno;
    connection_pipes &pipes = connections[connection];
    if (pipes.from_remote >= 0)
        close(pipes.from_remote);
    if (pipes.to_remote >= 0)
        close(pipes.to_remote);
    pipes.from_remote = pipes.to_remote = -1;
    errno = saved;
}

// Closes the connection and fails with `failure`.
int fail_closing(int connection, int failure)
{
    shut_connection(connection);
    errno = failure;
    return -1;
}

// Writes with the broken-pipe signal ignored, so that a dead remote shell is
// a write error instead of the end of the archiver.
bool write_ignoring_sigpipe(int fd, const void *bytes, std::size_t size)
{
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    std::size_t written = write_fully(fd, bytes, size);
    int saved = errno;
    sigaction(SIGPIPE, &previous, nullptr);
    errno = saved;
    return written == size;
}

// Sends a whole command; a short write closes the connection with EIO.
int send_command(int connection, const std::string &command)
{
    if (!connection_is_open(connection)) {
        errno = EBADF;
        return -1;
    }
    if (!write_ignoring_sigpipe(connections[connection].to_remote, command.data(), command.size()))
        return fail_closing(connection, EIO);
    return 0;
}

// Reads the rest of an error reply's message line and throws it away.  A
// line that never ends runs into the end of the pipe; nothing is stored.
void skip_message_line(int fd)
{
    char c;
    while (read_retrying(fd, &c, 1) == 1 && c != '\n') {
    }
}

// The errno an error reply carries.  Values that no errno can have (0,
// negative, beyond int, or no number at all) become EIO, so that a failure
// is never reported with "Success" or an arbitrary number.
int reply_errno(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || value <= 0 || value > INT_MAX)
        return EIO;
    return static_cast<int>(value);
}

// Reads one status line into `line` (without the newline, zero-ended).
// Returns a pointer to the result text after 'A', or null with errno set:
// the number of an 'E'/'F' reply, or EIO for a broken reply (connection
// closed then, as after 'F').
const char *read_status(int connection, char (&line)[STATUS_LINE_MAX + 1])
{
    if (!connection_is_open(connection)) {
        errno = EBADF;
        return nullptr;
    }
    int fd = connections[connection].from_remote;
    std::size_t length = 0;
    for (;;) {
        if (length == STATUS_LINE_MAX) {
            fail_closing(connection, EIO);
            return nullptr;
        }
        char c;
        if (read_retrying(fd, &c, 1) != 1) {
            fail_closing(connection, EIO);
            return nullptr;
        }
        if (c == '\n')
            break;
        line[length++] = c;
    }
    line[length] = '\0';

    const char *p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    switch (*p) {
    case 'A': return p + 1;
    case 'E':
    case 'F': {
        int failure = reply_errno(p + 1);
        skip_message_line(fd);
        if (*p == 'F')
            shut_connection(connection);
        errno = failure;
        return nullptr;
    }
    default: fail_closing(connection, EIO); return nullptr;
    }
}

// The result of an 'A' reply as a long in *value; false on failure.
bool status_result(int connection, long *value)
{
    char line[STATUS_LINE_MAX + 1];
    const char *result = read_status(connection, line);
    if (result == nullptr)
        return false;
    *value = std::strtol(result, nullptr, 10);
    return true;
}

// The 64-bit result of a seek reply: blanks skipped, an optional sign,
// digits up to the first non-digit (none gives 0); overflow gives -1.
std::int64_t parse_offset(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        int digit = *text - '0';
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value))
            return -1;
    }
    return value;
}

// "<value> O_ACCESS|O_FLAG..." for the open command: the remote side may
// number the flags differently and can go by the names.
std::string open_flags_text(int flags)
{
    std::string text = std::to_string(flags) + " ";
    switch (flags & O_ACCMODE) {
    case O_RDONLY: text += "O_RDONLY"; break;
    case O_WRONLY: text += "O_WRONLY"; break;
    case O_RDWR: text += "O_RDWR"; break;
    default: std::abort();
    }
    struct named_flag {
        int bit;
        const char *name;
    };
    static const named_flag named[] = {
        {O_APPEND, "|O_APPEND"},     {O_CREAT, "|O_CREAT"},         {O_DSYNC, "|O_DSYNC"},
        {O_EXCL, "|O_EXCL"},         {O_LARGEFILE, "|O_LARGEFILE"}, {O_NOCTTY, "|O_NOCTTY"},
        {O_NONBLOCK, "|O_NONBLOCK"}, {O_RSYNC, "|O_RSYNC"},         {O_SYNC, "|O_SYNC"},
        {O_TRUNC, "|O_TRUNC"},
    };
    for (const named_flag &flag : named)
        if (flag.bit != 0 && (flags & flag.bit) == flag.bit)
            text += flag.name;
    return text;
}

// The parts of user@host:file.  The first '@' ends the user wherever it
// stands; the first ':' ends the host.
struct remote_name_parts {
    std::string user;
    std::string host;
    std::string file;
};

// Splits the name; -1 with errno ENOENT for a newline in it, EINVAL for a
// host or user that the remote shell would take as an option.
int split_remote_name(const char *name, remote_name_parts *parts)
{
    if (std::strchr(name, '\n') != nullptr) {
        errno = ENOENT;
        return -1;
    }
    std::string text = name;
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    std::size_t at = text.find('@');
    std::size_t host_start = 0;
    if (at != std::string::npos) {
        parts->user = text.substr(0, at);
        host_start = at + 1;
        if (at > colon) {
            // The at sign stands after the colon: "h:f@x" is user h, host
            // x, file f.
            parts->host = text.substr(host_start);
            parts->file = text.substr(colon + 1, at - colon - 1);
            std::size_t cut = parts->user.find(':');
            parts->user = parts->user.substr(0, cut);
        } else {
            parts->host = text.substr(host_start, colon - host_start);
            parts->file = text.substr(colon + 1);
        }
    } else {
        parts->host = text.substr(0, colon);
        parts->file = text.substr(colon + 1);
    }
    if (parts->host.empty() || parts->host[0] == '-' ||
        (!parts->user.empty() && parts->user[0] == '-')) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// The child: the pipes become standard input and output, the ids are
// dropped to the real ones, and the remote shell replaces the process.
[[noreturn]] void run_remote_shell(int command_read, int reply_write, const char *shell,
                                   const remote_name_parts &parts)
{
    // Moved above the standard descriptors first, so that neither can be
    // overwritten by the other when one of them already is 0 or 1.
    int input = fcntl(command_read, F_DUPFD_CLOEXEC, 3);
    int output = fcntl(reply_write, F_DUPFD_CLOEXEC, 3);
    if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0)
        _exit(128);
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        _exit(128);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(final_component(shell)));
    argv.push_back(const_cast<char *>(parts.host.c_str()));
    if (!parts.user.empty()) {
        argv.push_back(const_cast<char *>("-l"));
        argv.push_back(const_cast<char *>(parts.user.c_str()));
    }
    argv.push_back(const_cast<char *>(REMOTE_SERVER));
    argv.push_back(nullptr);
    execv(shell, argv.data());
    error(0, errno, "%s", _("Cannot execute remote shell"));
    _exit(128);
}

}  // namespace

bool name_is_remote(const char *name)
{
    const char *colon = std::strchr(name, ':');
    if (colon == nullptr || colon == name)
        return false;
    for (const char *p = name; p < colon; ++p)
        if (*p == '/')
            return false;
    return true;
}

bool archive_is_remote(const char *name)
{
    return !run_settings.force_local && name_is_remote(name);
}

bool handle_is_remote(int handle)
{
    return handle >= REMOTE_HANDLE_BIAS;
}

int remote_open(const char *name, int flags, int bias, const char *rsh_command)
{
    int connection = 0;
    while (connection < REMOTE_CONNECTIONS &&
           (connections[connection].from_remote >= 0 || connections[connection].to_remote >= 0))
        ++connection;
    if (connection == REMOTE_CONNECTIONS) {
        errno = EMFILE;
        return -1;
    }

    remote_name_parts parts;
    if (split_remote_name(name, &parts) != 0)
        return -1;
    const char *shell = rsh_command != nullptr ? rsh_command : DEFAULT_REMOTE_SHELL;

    // Close-on-exec everywhere: a later connection's shell must not hold
    // this one's pipes open, or closing here would never reach the server.
    int to_remote[2];
    int from_remote[2];
    if (pipe2(to_remote, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(from_remote, O_CLOEXEC) != 0) {
        int saved = errno;
        close(to_remote[0]);
        close(to_remote[1]);
        errno = saved;
        return -1;
    }
    // Buffered output must not be written twice, once by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(to_remote[0]);
        close(to_remote[1]);
        close(from_remote[0]);
        close(from_remote[1]);
        errno = saved;
        return -1;
    }
    if (pid == 0)
        run_remote_shell(to_remote[0], from_remote[1], shell, parts);

    close(to_remote[0]);
    close(from_remote[1]);
    connections[connection].to_remote = to_remote[1];
    connections[connection].from_remote = from_remote[0];

    std::string command = "O" + parts.file + "\n" + open_flags_text(flags) + "\n";
    if (send_command(connection, command) != 0)
        return fail_closing(connection, errno);
    char line[STATUS_LINE_MAX + 1];
    if (read_status(connection, line) == nullptr)
        return fail_closing(connection, errno);
    return bias + connection;
}

int remote_close(int connection)
{
    if (send_command(connection, "C\n") != 0)
        return -1;
    long result = -1;
    bool answered = status_result(connection, &result);
    shut_connection(connection);
    return answered ? static_cast<int>(result) : -1;
}

void remote_forget(int connection)
{
    shut_connection(connection);
}

ssize_t remote_read(int connection, void *buffer, std::size_t size)
{
    if (send_command(connection, "R" + std::to_string(size) + "\n") != 0)
        return -1;
    long count = 0;
    if (!status_result(connection, &count))
        return -1;
    // A count beyond the request would overrun the caller's buffer; a
    // negative one is no count at all.
    if (count < 0 || static_cast<unsigned long>(count) > size)
        return fail_closing(connection, EIO);
    char *bytes = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(count)) {
        ssize_t got = read_retrying(connections[connection].from_remote, bytes + done,
                                    static_cast<std::size_t>(count) - done);
        if (got <= 0)
            return fail_closing(connection, EIO);
        done += static_cast<std::size_t>(got);
    }
    return count;
}

ssize_t remote_write(int connection, const void *buffer, std::size_t size)
{
    if (send_command(connection, "W" + std::to_string(size) + "\n") != 0)
        return -1;
    if (!write_ignoring_sigpipe(connections[connection].to_remote, buffer, size))
        return fail_closing(connection, EIO);
    long count = 0;
    if (!status_result(connection, &count))
        return -1;
    if (count < 0) {
        errno = EIO;
        return -1;
    }
    return count;
}

std::int64_t remote_seek(int connection, std::int64_t offset, int whence)
{
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        std::abort();
    std::string command = "L" + signed_decimal(offset) + "\n" + std::to_string(whence) + "\n";
    if (send_command(connection, command) != 0)
        return -1;
    char line[STATUS_LINE_MAX + 1];
    const char *result = read_status(connection, line);
    if (result == nullptr)
        return -1;
    return parse_offset(result);
}

int remote_tape_control(int connection, unsigned long request, void *argument)
{
    if (request != MTIOCTOP) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const struct mtop *operation = static_cast<const struct mtop *>(argument);
    std::string command = "I" + std::to_string(operation->mt_op) + "\n" +
                          signed_decimal(operation->mt_count) + "\n";
    if (send_command(connection, command) != 0)
        return -1;
    long result = 0;
    if (!status_result(connection, &result))
        return -1;
    return static_cast<int>(result);
}

/*
 * Pipes one member's data into a shell command and turns the way that command ended into messages
 * and an exit status. to_command_start forks a child that describes current_member in its own
 * environment and then becomes the shell, while the parent gets the pipe's write end.
 * to_command_finish takes that descriptor back. Between the two calls `running` holds the child's
 * pid and the earlier SIGPIPE action, so a second start before the finish would overwrite both.
 */
#include "archiver/ops/to_command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/layout.h"
#include "archiver/format/multivol.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/sparse.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

struct command_state {
    pid_t pid = 0;
    // What SIGPIPE did before the command started: a command that stops
    // reading early is no failure of ours, so writes to it must not kill
    // the run.
    struct sigaction saved_pipe_action;
};

command_state running;

std::string seconds_text(time_t seconds, long nanoseconds)
{
    char text[64];
    // Nanoseconds are padded to nine digits: 5 s and 7000000 ns give "5.007000000", which unpadded
    // would read as 5.7 s.
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(seconds), nanoseconds);
    return text;
}

std::string octal_text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", value);
    return text;
}

std::string decimal_text(unsigned long long value)
{
    return std::to_string(value);
}

// The member's size as a file: a sparse member's whole length.
long long member_file_size()
{
    // region_map must already hold this member's map when the command starts. For other types a
    // negative size counts as 0.
    if (current_member.type == TYPE_SPARSE)
        return region_map.full_size;
    return current_member.size > 0 ? current_member.size : 0;
}

// In the child: the environment of the command.
void set_member_environment()
{
    const member_info &m = current_member;
    setenv("STOWA_FILENAME", m.name.c_str(), 1);
    setenv("STOWA_FILETYPE", "f", 1);
    setenv("STOWA_SIZE", std::to_string(member_file_size()).c_str(), 1);
    // The mask drops file type bits: 0100644 becomes "0644", 04755 stays "4755".
    setenv("STOWA_MODE", octal_text(m.mode & 07777).c_str(), 1);
    setenv("STOWA_UNAME", m.uname.c_str(), 1);
    setenv("STOWA_GNAME", m.gname.c_str(), 1);
    setenv("STOWA_UID", decimal_text(m.uid).c_str(), 1);
    setenv("STOWA_GID", decimal_text(m.gid).c_str(), 1);
    setenv("STOWA_MTIME", seconds_text(m.mtime, m.mtime_nsec).c_str(), 1);
    // Unsetting keeps a value inherited from our own environment from passing as this member's
    // time.
    if (m.has_atime)
        setenv("STOWA_ATIME", seconds_text(m.atime, m.atime_nsec).c_str(), 1);
    else
        unsetenv("STOWA_ATIME");
    if (m.ctime != 0 || m.ctime_nsec != 0)
        setenv("STOWA_CTIME", seconds_text(m.ctime, m.ctime_nsec).c_str(), 1);
    else
        unsetenv("STOWA_CTIME");
    setenv("STOWA_ARCHIVE", current_archive_name(), 1);
}

}  // namespace

int to_command_start()
{
    int ends[2];
    // Close-on-exec keeps the write end out of the command, which would otherwise never see its
    // input end.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error(0, errno, "%s", _("Cannot create a pipe for --to-command"));
        raise_exit_status(2);
        return -1;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        error(0, errno, "%s", _("Cannot fork for --to-command"));
        raise_exit_status(2);
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (pid == 0) {
        if (dup2(ends[0], STDIN_FILENO) < 0)
            _exit(127);
        set_member_environment();
        // An ignored SIGPIPE would survive the exec, so the command gets the default action back.
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", run_settings.to_command, static_cast<char *>(nullptr));
        int failure = errno;
        error(0, failure, _("%s: Cannot run"), quote_colon("/bin/sh"));
        _exit(127);
    }
    // If the parent kept the read end, writes after the command's exit would fill the pipe and
    // block instead of failing with EPIPE.
    close(ends[0]);
    running.pid = pid;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &running.saved_pipe_action);
    return ends[1];
}

void to_command_finish(int fd)
{
    // Must precede the wait: a command that reads to end of file exits only once this end is
    // closed.
    close(fd);
    int status = 0;
    pid_t pid = running.pid;
    running.pid = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            status = -1;
            break;
        }
    sigaction(SIGPIPE, &running.saved_pipe_action, nullptr);
    const char *name = current_member.name.c_str();
    if (status == -1) {
        error(0, errno, _("%s: Cannot wait for --to-command"), quote_colon(name));
        raise_exit_status(2);
    } else if (WIFSIGNALED(status)) {
        error(0, 0, _("%s: --to-command was killed by signal %d"), quote_colon(name),
              WTERMSIG(status));
        raise_exit_status(2);
    } else if (WEXITSTATUS(status) != 0) {
        error(0, 0, _("%s: --to-command exited with status %d"), quote_colon(name),
              WEXITSTATUS(status));
        raise_exit_status(2);
    }
}

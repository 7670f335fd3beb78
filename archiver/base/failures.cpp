/*
 * Prints diagnostics for failed system calls and decides how the run goes on. A reporter saves
 * errno, prints through error with status 0 so that control comes back, and then raises the shared
 * exit status to 2, leaves it alone for a warning, or moves on to exit_unrecoverable. That exit
 * and the one for a vanished pipe reader both run the hook in run_failures first, and each keeps a
 * fatal error inside the hook from starting it again.
 */
#include "archiver/base/failures.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/base/stdin_claim.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

failure_state run_failures;

void raise_exit_status(int status)
{
    // A graver status stays: after an error has set 2, the 1 from file_removed_warning changes
    // nothing.
    if (status > run_failures.exit_status)
        run_failures.exit_status = status;
}

bool warning_wanted(unsigned kind)
{
    return (run_settings.silenced_warnings & kind) == 0;
}

void file_removed_warning(const char *name)
{
    if (!warning_wanted(WARNING_FILE_REMOVED))
        return;
    error(0, 0, _("%s: File removed before we read it"), quote_colon(name));
    raise_exit_status(1);
}

void base_reset_for_tests()
{
    // Assigned in place: run_settings is a reference to this very object, so it shows the defaults
    // too.
    writable_settings = archiver_settings{};
    run_failures = failure_state{};
    stdin_claim_reset();
}

void exit_unrecoverable()
{
    // Files already extracted keep their final attributes even on the way
    // out; a fatal error while doing so must not start the work again.
    failure_state &f = run_failures;
    // The flag is set before the call and stays set. A failure_fatal inside the hook comes back
    // here, skips this block and exits with 2, so the outer call never resumes.
    if (!f.finishing && f.unrecoverable_exit_hook != nullptr) {
        f.finishing = true;
        f.unrecoverable_exit_hook();
    }
    error(2, 0, "%s", _("Error is not recoverable: exiting now"));
    std::exit(2);  // not reached: error exits with a non-zero status
}

namespace {

// Only the writing end of a pipe or socket learns that its reader left;
// poll answers without writing anything more.
bool reader_gone(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return false;
    struct pollfd probe = {fd, POLLOUT, 0};
    // A timeout of 0 never waits. A result of 0 (a full pipe whose reader is merely slow) or -1
    // counts as a reader still there.
    if (poll(&probe, 1, 0) != 1)
        return false;
    // poll reports these two bits even though the request names POLLOUT alone.
    return (probe.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

void end_if_reader_gone(int fd)
{
    // Outlives the call: if the finish run below asks about a descriptor again, that inner
    // question returns at once and the finish can complete.
    static bool ending = false;
    if (ending || !reader_gone(fd))
        return;
    ending = true;
    end_as_broken_pipe();
}

void end_as_broken_pipe()
{
    void (*finish)() = run_failures.unrecoverable_exit_hook;
    // Taken out before it runs: a fatal error inside the finish then meets a null hook in
    // exit_unrecoverable and goes straight to the message.
    run_failures.unrecoverable_exit_hook = nullptr;
    if (finish != nullptr)
        finish();
    // The record buffer ignores SIGPIPE to hear about dead compressors;
    // here the default death is the point.
    signal(SIGPIPE, SIG_DFL);
    // A blocked SIGPIPE would stay pending and raise would return, so it is unblocked, once the
    // default action is back in place.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
    // Reached if the signal did not kill the process. With SIGPIPE as 13 this gives 141, the
    // status a shell reports for such a death; _exit skips atexit handlers and stdio flushing.
    _exit(128 + SIGPIPE);
}

// errno is taken by each public routine before translation and quoting can
// disturb it, and handed down as `saved`.
namespace {

// The action word is translated too: a catalogue that translates the
// sentence around it must never print it in another language.
void report_cannot(int saved, const char *format, const char *action, const char *name)
{
    // The format must take the name first and the action second, both as %s. Status 0 makes error
    // return, so the caller picks the severity.
    error(0, saved, _(format), quote_colon(name), _(action));
}

}  // namespace

void failure_error(const char *action, const char *name)
{
    int saved = errno;
    report_cannot(saved, "%s: Cannot %s", action, name);
    raise_exit_status(2);
}

void failure_warning(const char *action, const char *name)
{
    int saved = errno;
    report_cannot(saved, "%s: Warning: Cannot %s", action, name);
}

void failure_fatal(const char *action, const char *name)
{
    int saved = errno;
    report_cannot(saved, "%s: Cannot %s", action, name);
    // The status need not be raised first, since exit_unrecoverable ends with 2 whatever is
    // recorded.
    exit_unrecoverable();
}

void chdir_fatal(const char *name)
{
    // Nothing runs before the call, here or in the shorthands below, so errno is still the failed
    // system call's when the generic form saves it.
    failure_fatal("chdir", name);
}
void close_error(const char *name)
{
    failure_error("close", name);
}
void close_warning(const char *name)
{
    failure_warning("close", name);
}
void exec_fatal(const char *name)
{
    failure_fatal("exec", name);
}
void mkdir_error(const char *name)
{
    failure_error("mkdir", name);
}
void mkfifo_error(const char *name)
{
    failure_error("mkfifo", name);
}
void mknod_error(const char *name)
{
    failure_error("mknod", name);
}
void open_error(const char *name)
{
    failure_error("open", name);
}
void open_warning(const char *name)
{
    failure_warning("open", name);
}
void open_fatal(const char *name)
{
    failure_fatal("open", name);
}
void read_error(const char *name)
{
    failure_error("read", name);
}
void read_fatal(const char *name)
{
    failure_fatal("read", name);
}
void readlink_error(const char *name)
{
    failure_error("readlink", name);
}
void readlink_warning(const char *name)
{
    failure_warning("readlink", name);
}
void savedir_error(const char *name)
{
    failure_error("savedir", name);
}
void savedir_warning(const char *name)
{
    failure_warning("savedir", name);
}
void seek_error(const char *name)
{
    failure_error("seek", name);
}
void seek_warning(const char *name)
{
    failure_warning("seek", name);
}
void stat_error(const char *name)
{
    failure_error("stat", name);
}
void stat_warning(const char *name)
{
    failure_warning("stat", name);
}
void truncate_error(const char *name)
{
    failure_error("truncate", name);
}
void truncate_warning(const char *name)
{
    failure_warning("truncate", name);
}
void unlink_error(const char *name)
{
    failure_error("unlink", name);
}
void utime_error(const char *name)
{
    failure_error("utime", name);
}
void waitpid_error(const char *name)
{
    failure_error("waitpid", name);
}
void write_error(const char *name)
{
    failure_error("write", name);
}

void chmod_error(const char *name, mode_t mode)
{
    int saved = errno;
    char bits[10];
    permission_string(mode, bits);
    error(0, saved, _("%s: Cannot change mode to %s"), quote_colon(name), bits);
    raise_exit_status(2);
}

void chown_error(const char *name, unsigned long uid, unsigned long gid)
{
    int saved = errno;
    error(0, saved, _("%s: Cannot change ownership to uid %lu, gid %lu"), quote_colon(name), uid,
          gid);
    raise_exit_status(2);
}

void hard_link_error(const char *existing_name, const char *new_name)
{
    int saved = errno;
    // The message opens with the name that could not be made, so the arguments run opposite to the
    // parameters.
    error(0, saved, _("%s: Cannot hard link to %s"), quote_colon(new_name),
          quote_locale_n(1, existing_name));
    raise_exit_status(2);
}

void symlink_error(const char *contents, const char *new_name)
{
    int saved = errno;
    error(0, saved, _("%s: Cannot create symlink to %s"), quote_colon(new_name),
          quote_locale_n(1, contents));
    raise_exit_status(2);
}

namespace {

void report_read_at(int saved, const char *format, const char *name, std::uint64_t offset,
                    std::uint32_t size)
{
    // The largest offset, 18446744073709551615, has 20 digits, so 21 bytes would do. Formatting it
    // apart leaves a plain %s in the translated sentence, where PRIu64 would vary by platform.
    char where[24];
    std::snprintf(where, sizeof where, "%" PRIu64, offset);
    error(0, saved, _(format), quote_colon(name), where, static_cast<unsigned long>(size));
}

void report_seek_to(int saved, const char *format, const char *name, std::uint64_t offset)
{
    char where[24];
    std::snprintf(where, sizeof where, "%" PRIu64, offset);
    error(0, saved, _(format), quote_colon(name), where);
}

}  // namespace

void read_error_at(const char *name, std::uint64_t offset, std::uint32_t size)
{
    int saved = errno;
    report_read_at(saved, "%s: Read error at byte %s, reading %lu bytes", name, offset, size);
    raise_exit_status(2);
}

void read_warning_at(const char *name, std::uint64_t offset, std::uint32_t size)
{
    int saved = errno;
    report_read_at(saved, "%s: Warning: Read error at byte %s, reading %lu bytes", name, offset,
                   size);
}

void read_fatal_at(const char *name, std::uint64_t offset, std::uint32_t size)
{
    int saved = errno;
    report_read_at(saved, "%s: Read error at byte %s, reading %lu bytes", name, offset, size);
    exit_unrecoverable();
}

void seek_error_to(const char *name, std::uint64_t offset)
{
    int saved = errno;
    report_seek_to(saved, "%s: Cannot seek to %s", name, offset);
    raise_exit_status(2);
}

void seek_warning_to(const char *name, std::uint64_t offset)
{
    int saved = errno;
    report_seek_to(saved, "%s: Warning: Cannot seek to %s", name, offset);
}

void short_write_error(const char *name, std::int64_t written, std::uint32_t requested)
{
    // Only a negative count is a plain failure, and failure_error raises the status for it; 0 goes
    // on to print "Wrote only 0 of ...".
    if (written < 0) {
        failure_error("write", name);
        return;
    }
    // The rest was written again, and errno holds why that failed (a full
    // device, most often); 0 when nothing told.
    int failure = errno;
    error(0, failure, _("%s: Wrote only %lu of %lu bytes"), name,
          static_cast<unsigned long>(written), static_cast<unsigned long>(requested));
    raise_exit_status(2);
}

void short_write_fatal(const char *name, std::int64_t written, std::uint32_t requested)
{
    short_write_error(name, written, requested);
    exit_unrecoverable();
}

pid_t fork_or_die()
{
    pid_t pid = fork();
    // failure_fatal does not return, so callers never see -1. The name is translated here because
    // report_cannot translates the format and the action but not the name.
    if (pid == -1)
        failure_fatal("fork", _("child process"));
    return pid;
}

void pipe_or_die(int fds[2])
{
    if (pipe(fds) < 0)
        failure_fatal("pipe", _("interprocess channel"));
}

void permission_string(mode_t mode, char out[10])
{
    // Execute position: the special bit turns x into s/t, or shows S/T
    // when the execute bit itself is clear.
    auto exec_char = [mode](mode_t exec_bit, mode_t special_bit, char set, char unset) {
        // With 04755 the owner's x becomes s, giving rwsr-xr-x; with 04644 the missing x shows as
        // S, giving rwSr--r--.
        if (mode & special_bit)
            return (mode & exec_bit) ? set : unset;
        return (mode & exec_bit) ? 'x' : '-';
    };
    // File type bits in mode are ignored; 01777 gives rwxrwxrwt.
    out[0] = (mode & 0400) ? 'r' : '-';
    out[1] = (mode & 0200) ? 'w' : '-';
    out[2] = exec_char(0100, 04000, 's', 'S');
    out[3] = (mode & 040) ? 'r' : '-';
    out[4] = (mode & 020) ? 'w' : '-';
    out[5] = exec_char(010, 02000, 's', 'S');
    out[6] = (mode & 04) ? 'r' : '-';
    out[7] = (mode & 02) ? 'w' : '-';
    out[8] = exec_char(01, 01000, 't', 'T');
    out[9] = '\0';
}

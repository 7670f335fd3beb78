#include "archiver/format/filter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header.h"
#include "archiver/format/overwrite.h"
#include "archiver/format/remote.h"
#include "support/error.h"
#include "support/sysio.h"
#include "support/version.h"

pid_t filter_child_pid = 0;

namespace {

const char* compressor() { return run_settings.compress_program; }

// A fatal system-call failure in whichever process we are.
[[noreturn]] void filter_fatal(const char* action, const char* name) {
    if (!buffer_in_child()) failure_fatal(action, name);
    failure_error(action, name);
    buffer_exit_unrecoverable();
}

[[noreturn]] void filter_fatal_text(int failure, const char* text) {
    error(0, failure, "%s", text);
    buffer_exit_unrecoverable();
}

void make_pipe(int fds[2]) {
    if (!buffer_in_child()) {
        pipe_or_die(fds);
        return;
    }
    if (pipe(fds) < 0) filter_fatal("pipe", _("interprocess channel"));
}

pid_t make_process() {
    // Whatever sits in our stdio buffers must not be written twice.
    fflush(stdout);
    fflush(stderr);
    if (!buffer_in_child()) return fork_or_die();
    pid_t pid = fork();
    if (pid < 0) filter_fatal("fork", _("child process"));
    return pid;
}

// Replaces this process by the compressor, reading standard input and
// writing standard output.
[[noreturn]] void run_compressor(bool decompress) {
    // The compressor expects the usual end at a closed reader.
    signal(SIGPIPE, SIG_DFL);
    const char* program = compressor();
    if (decompress)
        execlp(program, program, "-d", static_cast<char*>(nullptr));
    else
        execlp(program, program, static_cast<char*>(nullptr));
    filter_fatal("exec", program);
}

// Waits for `pid`, retrying interrupted waits.  Returns the wait status,
// or -1 after reporting a failed wait for the compressor.
int wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) break;
    }
    waitpid_error(compressor());
    return -1;
}

// Reports a filter child that did not end well; the run then fails.  A
// writing child whose archive is standard output ends by a broken pipe
// only when the reader of that output left: then the run ends so too.
void report_child_end(int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE &&
        archive_buffer.open_mode == open_for_writing &&
        std::strcmp(current_archive_name(), "-") == 0)
        end_as_broken_pipe();
    if (WIFSIGNALED(status)) {
        error(0, 0, _("Child died with signal %d"), WTERMSIG(status));
        raise_exit_status(2);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        error(0, 0, _("Child returned status %d"), WEXITSTATUS(status));
        raise_exit_status(2);
    }
}

// The child's end: the grandchild's failure, else the run's status.
[[noreturn]] void finish_child(pid_t grandchild) {
    int status = wait_for(grandchild);
    int code = pending_exit_status;
    if (status != -1) {
        if (WIFSIGNALED(status))
            code = 2;
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            code = WEXITSTATUS(status);
    }
    _exit(code);
}

// Can the compressor work on the archive file itself?
bool compressor_takes_file(const char* name) {
    return std::strcmp(name, "-") != 0 && !archive_is_remote(name) && archive_is_plain_file(name);
}

// Opens the archive in the child that moves records between it and the
// compressor: a remote name through the remote tape protocol, anything else
// as a local file.
int open_filter_archive(const char* name, bool writing) {
    if (archive_is_remote(name))
        return remote_open(name, writing ? remote_open_flags(open_for_writing) : O_RDONLY,
                           REMOTE_HANDLE_BIAS, run_settings.rsh_command);
    if (writing) return open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return open(name, O_RDONLY, 0666);
}

// Closes the archive of the child; the remote side's answer is waited for,
// so that a failing last write is not lost. An archive written to that
// does not close is an error, which the child's status passes on.
void close_filter_archive(const char* name, int archive, bool writing) {
    bool closed = true;
    if (handle_is_remote(archive))
        closed = remote_close(archive - REMOTE_HANDLE_BIAS) == 0;
    else if (writing && archive != 1)
        closed = close(archive) == 0;
    if (!closed && writing)
        close_error(name);
    else if (!closed)
        close_warning(name);
}

// The writing child without direct file access: compressed data from the
// grandchild on standard input, reblocked into whole records.
[[noreturn]] void reblock_to_archive(const char* name, pid_t grandchild) {
    int archive = 1;
    if (std::strcmp(name, "-") != 0) {
        archive = open_filter_archive(name, true);
        if (archive < 0) filter_fatal("open", name);
    }
    archive_buffer.archive_handle = archive;
    const std::size_t size = run_settings.record_size;
    char* record = block_bytes(archive_buffer.record_area);
    for (;;) {
        std::size_t filled = 0;
        while (filled < size) {
            ssize_t count = read_retrying(0, record + filled, size - filled);
            if (count < 0) filter_fatal("read", compressor());
            if (count == 0) break;
            filled += static_cast<std::size_t>(count);
        }
        if (filled == 0) break;
        if (filled < size) std::memset(record + filled, 0, size - filled);
        ssize_t written = write_record_to(archive, archive_buffer.record_area, size);
        if (written != static_cast<ssize_t>(size)) {
            // Standard output is the user's: a reader that left ends us as
            // it ends any program, and the parent learns it from our end.
            if (archive == 1) end_if_reader_gone(archive);
            short_write_error(name, written, static_cast<std::uint32_t>(size));
            buffer_exit_unrecoverable();
        }
        if (filled < size) break;
    }
    close_filter_archive(name, archive, true);
    finish_child(grandchild);
}

// The reading child without direct file access: records from the archive
// go to the decompressor in pieces of one block.
[[noreturn]] void copy_from_archive(const char* name, pid_t grandchild) {
    int archive = 0;
    if (std::strcmp(name, "-") != 0) {
        archive = open_filter_archive(name, false);
        if (archive < 0) filter_fatal("open", name);
    }
    buffer_state& b = archive_buffer;
    b.archive_handle = archive;
    b.record_block_no = 0;
    char* record = block_bytes(b.record_area);
    bool copying = true;
    while (copying) {
        b.read_error_count = 0;
        ssize_t count = read_record_retrying(record, run_settings.record_size);
        if (count == 0) break;
        for (ssize_t done = 0; done < count; done += static_cast<ssize_t>(BLOCK_SIZE)) {
            std::size_t piece = static_cast<std::size_t>(count - done);
            if (piece > BLOCK_SIZE) piece = BLOCK_SIZE;
            if (write_fully(1, record + done, piece) == piece) continue;
            int failure = errno;
            write_error(compressor());
            // Nobody reads any more: the rest of the archive has no taker.
            if (failure == EPIPE) {
                copying = false;
                break;
            }
        }
        b.record_block_no += static_cast<std::uint64_t>(count) / BLOCK_SIZE;
    }
    close_pipe_end(1);
    close_filter_archive(name, archive, false);
    finish_child(grandchild);
}

// At exit after a fatal error the archive was never closed: close our end
// so the child sees the end of its input, then wait for it, so that no
// child is left behind unwaited.  A death by a broken pipe is what our
// closing caused and is not news.
void reap_child_at_exit() {
    if (filter_child_pid == 0) return;
    if (archive_buffer.archive_handle >= 0) close(archive_buffer.archive_handle);
    archive_buffer.archive_handle = -1;
    pid_t pid = filter_child_pid;
    filter_child_pid = 0;
    int status = wait_for(pid);
    if (status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)) return;
    report_child_end(status);
}

void note_child(pid_t pid) {
    static bool reaper_registered = false;
    filter_child_pid = pid;
    if (!reaper_registered) std::atexit(reap_child_at_exit);
    reaper_registered = true;
}

}  // namespace

void start_write_filter() {
    buffer_state& b = archive_buffer;
    const char* name = current_archive_name();

    // A file the compressor writes directly is created here, so that its
    // identity is known and creation never archives the archive into itself.
    int file = -1;
    if (compressor_takes_file(name)) {
        // As for a plain archive: an old archive that could not be moved
        // aside is not truncated.
        if (run_settings.backup && !backup_before_overwrite(name, true))
            buffer_exit_unrecoverable();
        bool backed_up = run_settings.backup;
        file = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (file < 0) {
            int saved = errno;
            if (backed_up) undo_backup();
            errno = saved;
            open_fatal(name);
        }
        buffer_note_archive(file, name);
    } else if (std::strcmp(name, "-") == 0) {
        // Standard output redirected into a file is the archive too.  The
        // records still go to the compressor, whatever it writes to.
        buffer_note_archive(1, name);
        b.archive_is_dev_null = false;
    }

    int to_child[2];
    make_pipe(to_child);
    pid_t pid = make_process();
    if (pid > 0) {
        note_child(pid);
        b.archive_handle = to_child[1];
        close_pipe_end(to_child[0]);
        if (file >= 0) close(file);
        return;
    }

    filter_child_pid = 0;
    buffer_enter_child(_("stowa (child)"));
    move_descriptor(to_child[0], 0);
    close_pipe_end(to_child[1]);
    if (file >= 0) {
        move_descriptor(file, 1);
        run_compressor(false);
    }

    int from_grandchild[2];
    make_pipe(from_grandchild);
    pid_t grandchild = make_process();
    if (grandchild == 0) {
        buffer_enter_child(_("stowa (grandchild)"));
        move_descriptor(from_grandchild[1], 1);
        close_pipe_end(from_grandchild[0]);
        run_compressor(false);
    }
    move_descriptor(from_grandchild[0], 0);
    close_pipe_end(from_grandchild[1]);
    reblock_to_archive(name, grandchild);
}

void start_read_filter() {
    buffer_state& b = archive_buffer;
    const char* name = current_archive_name();

    int from_child[2];
    make_pipe(from_child);
    pid_t pid = make_process();
    if (pid > 0) {
        note_child(pid);
        // Pipe reads come in whatever sizes the compressor writes.
        run_settings.read_full_records = true;
        b.archive_handle = from_child[0];
        close_pipe_end(from_child[1]);
        return;
    }

    filter_child_pid = 0;
    buffer_enter_child(_("stowa (child)"));
    move_descriptor(from_child[1], 1);
    close_pipe_end(from_child[0]);
    if (compressor_takes_file(name)) {
        int file = open(name, O_RDONLY, 0666);
        if (file < 0) filter_fatal("open", name);
        move_descriptor(file, 0);
        run_compressor(true);
    }

    int to_grandchild[2];
    make_pipe(to_grandchild);
    pid_t grandchild = make_process();
    if (grandchild == 0) {
        buffer_enter_child(_("stowa (grandchild)"));
        move_descriptor(to_grandchild[0], 0);
        close_pipe_end(to_grandchild[1]);
        run_compressor(true);
    }
    move_descriptor(to_grandchild[1], 1);
    close_pipe_end(to_grandchild[0]);
    copy_from_archive(name, grandchild);
}

void wait_for_filter_child() {
    if (filter_child_pid == 0) return;
    pid_t pid = filter_child_pid;
    filter_child_pid = 0;
    int status = wait_for(pid);
    if (status != -1) report_child_end(status);
}

void move_descriptor(int from, int to) {
    if (from == to) return;
    if (close(to) != 0 && errno != EBADF) filter_fatal_text(errno, _("Cannot close"));
    if (dup2(from, to) != to) filter_fatal_text(errno, _("Cannot dup"));
    close_pipe_end(from);
}

void close_pipe_end(int fd) {
    if (close(fd) != 0) close_error(_("(pipe)"));
}

bool archive_is_plain_file(const char* name) {
    struct stat status;
    if (stat(name, &status) == 0) return S_ISREG(status.st_mode);
    return errno == ENOENT;
}

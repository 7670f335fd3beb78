// Reporting of failed system calls on files, in one shape for the whole
// archiver, and the process-wide exit status.
//
// Three severities:
//   error   - print, the exit status becomes 2, carry on;
//   warning - print with "Warning: " after the name, status unchanged;
//   fatal   - print as an error, then exit_unrecoverable.
// Every reporter reads errno before doing anything else and appends the
// system's text for it; a caller must report right after the failing call.
// Action words ("open", "stat", ...) are passed untranslated.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The run's failure state: raise_exit_status raises the status whenever a
// report is made; the archiver's hook wiring installs the hook; main reads
// the status at exit.
struct failure_state {
    // 0 success, 1 differences found, 2 failure. Only ever rises.
    int exit_status = 0;
    // Run once by exit_unrecoverable before its message, so that work
    // already done keeps its final state. The archiver installs extraction's
    // finish (delayed directory attributes and links) here at start-up;
    // null means nothing to do.
    void (*unrecoverable_exit_hook)() = nullptr;
    bool finishing = false;  // the hook is running
};

extern failure_state run_failures;

// Raises run_failures.exit_status to status unless it is already higher.
// A comparison calls raise_exit_status(1); errors call raise_exit_status(2).
void raise_exit_status(int status);

// Puts the base layer back as at start-up: the run settings and the
// failure state and the claim on standard input. For unit tests, which run
// many cases in one process.
void base_reset_for_tests();

// False when --warning silenced the warning `kind` (a WARNING_ bit).
bool warning_wanted(unsigned kind);

// "NAME: File removed before we read it": a file named by a directory was
// gone when it was to be read. Like a file that changed while it was read,
// it makes the status 1 (some files differ from what was archived), unless
// --warning=no-file-removed silences it, which leaves the status alone.
void file_removed_warning(const char *name);

// Runs the unrecoverable-exit hook (once, even when the hook itself ends up
// here), prints "Error is not recoverable: exiting now" and exits with
// status 2.
[[noreturn]] void exit_unrecoverable();

// Ends the run the way a closed pipe ends other programs when `fd` is a
// pipe or socket whose reading end is gone: no message, the extraction
// finish (run_failures.unrecoverable_exit_hook) run first, then death by SIGPIPE with its
// default action. Returns when the descriptor is anything else, or while
// that finish itself is running.
void end_if_reader_gone(int fd);

// That end without the question: for a run that learnt otherwise that the
// reader of its standard output left (a compression child that ended so).
[[noreturn]] void end_as_broken_pipe();

// "NAME: Cannot ACTION" / "NAME: Warning: Cannot ACTION", name quote_colon'ed.
void failure_error(const char *action, const char *name);
void failure_warning(const char *action, const char *name);
[[noreturn]] void failure_fatal(const char *action, const char *name);

// Per-action shorthands: each passes its own action word to the generic form.
[[noreturn]] void chdir_fatal(const char *name);
void close_error(const char *name);
void close_warning(const char *name);
[[noreturn]] void exec_fatal(const char *name);
void mkdir_error(const char *name);
void mkfifo_error(const char *name);
void mknod_error(const char *name);
void open_error(const char *name);
void open_warning(const char *name);
[[noreturn]] void open_fatal(const char *name);
void read_error(const char *name);
[[noreturn]] void read_fatal(const char *name);
void readlink_error(const char *name);
void readlink_warning(const char *name);
void savedir_error(const char *name);
void savedir_warning(const char *name);
void seek_error(const char *name);
void seek_warning(const char *name);
void stat_error(const char *name);
void stat_warning(const char *name);
void truncate_error(const char *name);
void truncate_warning(const char *name);
void unlink_error(const char *name);
void utime_error(const char *name);
void waitpid_error(const char *name);
void write_error(const char *name);

// Reporters with details (all of the error severity unless named otherwise).
void chmod_error(const char *name, mode_t mode);  // mode shown by permission_string
void chown_error(const char *name, unsigned long uid, unsigned long gid);
void hard_link_error(const char *existing_name, const char *new_name);
void symlink_error(const char *contents, const char *new_name);
void read_error_at(const char *name, std::uint64_t offset, std::uint32_t size);
void read_warning_at(const char *name, std::uint64_t offset, std::uint32_t size);
[[noreturn]] void read_fatal_at(const char *name, std::uint64_t offset, std::uint32_t size);
void seek_error_to(const char *name, std::uint64_t offset);
void seek_warning_to(const char *name, std::uint64_t offset);

// A write that returned `written` (negative: failed with errno) of
// `requested` bytes. A short but non-negative count prints
// "NAME: Wrote only W of R bytes", followed by the system's text for errno
// when it is set: a caller writes the rest again first (write_fully does),
// so that the failure that stopped it tells the reason, and sets errno to 0
// when nothing does.
void short_write_error(const char *name, std::int64_t written, std::uint32_t requested);
[[noreturn]] void short_write_fatal(const char *name, std::int64_t written,
                                    std::uint32_t requested);

// fork(); returns the child's id (0 in the child). A failure is fatal.
pid_t fork_or_die();

// pipe(fds); a failure is fatal.
void pipe_or_die(int fds[2]);

// Writes the nine "rwxrwxrwx" characters for mode's permission bits, with
// s/S/t/T for the set-id and sticky bits, and a NUL: out needs 10 bytes.
void permission_string(mode_t mode, char out[10]);

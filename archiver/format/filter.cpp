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
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_replace.h"
#include "archiver/format/archive_shift.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/format/multivol.h"
#include "archiver/format/overwrite.h"
#include "archiver/format/remote.h"
#include "archiver/format/stream_end.h"
#include "support/error.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// Bytes the pipes to and from the compressor are asked to hold: with room
// in the pipe, neither side waits for the other at every record.
constexpr int FILTER_PIPE_SIZE = 1 << 20;

const char *compressor()
{
    return archive_buffer.compress_program;
}

// A fatal system-call failure in whichever process we are.
[[noreturn]] void filter_fatal(const char *action, const char *name)
{
    if (!buffer_in_child())
        failure_fatal(action, name);
    failure_error(action, name);
    buffer_exit_unrecoverable();
}

[[noreturn]] void filter_fatal_text(int failure, const char *text)
{
    error(0, failure, "%s", text);
    buffer_exit_unrecoverable();
}

void make_pipe(int fds[2])
{
    if (!buffer_in_child()) {
        pipe_or_die(fds);
        return;
    }
    if (pipe(fds) < 0)
        filter_fatal("pipe", _("interprocess channel"));
}

pid_t make_process()
{
    // Whatever sits in our stdio buffers must not be written twice.
    fflush(stdout);
    fflush(stderr);
    if (!buffer_in_child())
        return fork_or_die();
    pid_t pid = fork();
    if (pid < 0)
        filter_fatal("fork", _("child process"));
    return pid;
}

// The compression command split into words at blanks; no shell is
// involved, so no quoting either.
std::vector<std::string> command_words(const char *command)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *p = command;; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\0') {
            word += *p;
            continue;
        }
        if (!word.empty())
            words.push_back(word);
        word.clear();
        if (*p == '\0')
            return words;
    }
}

// Replaces this process by the compressor, reading standard input and
// writing standard output.
[[noreturn]] void run_compressor(bool decompress)
{
    // The compressor expects the usual end at a closed reader.
    signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> words = command_words(compressor());
    if (words.empty()) {
        errno = ENOENT;
        filter_fatal("exec", compressor());
    }
    if (decompress)
        words.push_back("-d");
    else if (run_settings.compression_level != COMPRESSION_LEVEL_UNSET)
        for (std::string &word :
             compression_level_words(compressor(), run_settings.compression_level))
            words.push_back(word);
    std::vector<char *> arguments;
    for (std::string &word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    filter_fatal("exec", words[0].c_str());
}

// A compressor that cannot be started is reported before anything is
// opened, so that an old archive is never truncated for nothing.
void check_compressor_runs()
{
    if (compressor_can_run(compressor()))
        return;
    int failure = errno;
    std::vector<std::string> words = command_words(compressor());
    errno = failure;
    filter_fatal("exec", words.empty() ? compressor() : words[0].c_str());
}

// Waits for `pid`, retrying interrupted waits.  Returns the wait status,
// or -1 after reporting a failed wait for the compressor.
int wait_for(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid)
            return status;
        if (errno != EINTR)
            break;
    }
    waitpid_error(compressor());
    return -1;
}

// Reports a filter child that did not end well; the run then fails.  A
// writing child whose archive is standard output ends by a broken pipe
// only when the reader of that output left: then the run ends so too.
void report_child_end(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE &&
        archive_buffer.open_mode == open_for_writing &&
        std::strcmp(current_archive_name(), "-") == 0)
        end_as_broken_pipe();
    if (WIFSIGNALED(status)) {
        error(0, 0, _("Child died with signal %d"), WTERMSIG(status));
        raise_exit_status(2);
        archive_buffer.filter_failed = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        error(0, 0, _("Child returned status %d"), WEXITSTATUS(status));
        raise_exit_status(2);
        archive_buffer.filter_failed = true;
    }
}

// The child's end: the grandchild's failure, else the run's status.
[[noreturn]] void finish_child(pid_t grandchild)
{
    int status = wait_for(grandchild);
    int code = run_failures.exit_status;
    if (status != -1) {
        if (WIFSIGNALED(status))
            code = 2;
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            code = WEXITSTATUS(status);
    }
    _exit(code);
}

// Can the compressor work on the archive file itself?
bool compressor_takes_file(const char *name)
{
    return std::strcmp(name, "-") != 0 && !archive_is_remote(name) && archive_is_plain_file(name);
}

// Opens the archive in the child that moves records between it and the
// compressor: a remote name through the remote tape protocol, anything else
// as a local file.
int open_filter_archive(const char *name, bool writing)
{
    if (archive_is_remote(name))
        return remote_open(name, writing ? remote_open_flags(open_for_writing) : O_RDONLY,
                           REMOTE_HANDLE_BIAS, run_settings.rsh_command);
    if (writing)
        return open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return open(name, O_RDONLY, 0666);
}

// Closes the archive of the child; the remote side's answer is waited for,
// so that a failing last write is not lost. An archive written to that
// does not close is an error, which the child's status passes on.
void close_filter_archive(const char *name, int archive, bool writing)
{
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

// Only a tape or another device is written in whole records.  Anywhere
// else the compressed stream goes out exactly as the compressor made it:
// most decompressors refuse anything after the end of their stream.
bool archive_wants_whole_records(int archive)
{
    if (handle_is_remote(archive))
        return false;
    struct stat status;
    return fstat(archive, &status) == 0 && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode));
}

// The writing child without direct file access: compressed data from the
// grandchild on standard input, passed on a record at a time.
[[noreturn]] void reblock_to_archive(const char *name, char *record, pid_t grandchild)
{
    int archive = 1;
    if (std::strcmp(name, "-") != 0) {
        archive = open_filter_archive(name, true);
        if (archive < 0)
            filter_fatal("open", name);
    }
    archive_buffer.archive_handle = archive;
    const bool whole_records = archive_wants_whole_records(archive);
    const std::size_t size = run_settings.record_size;
    for (;;) {
        std::size_t filled = 0;
        while (filled < size) {
            ssize_t count = read_retrying(0, record + filled, size - filled);
            if (count < 0)
                filter_fatal("read", compressor());
            if (count == 0)
                break;
            filled += static_cast<std::size_t>(count);
        }
        if (filled == 0)
            break;
        std::size_t out = filled;
        if (filled < size && whole_records) {
            std::memset(record + filled, 0, size - filled);
            out = size;
        }
        ssize_t written = write_record_to(archive, block_at(record), out);
        if (written != static_cast<ssize_t>(out)) {
            // Standard output is the user's: a reader that left ends us as
            // it ends any program, and the parent learns it from our end.
            if (archive == 1)
                end_if_reader_gone(archive);
            short_write_error(name, written, static_cast<std::uint32_t>(out));
            buffer_exit_unrecoverable();
        }
        if (filled < size)
            break;
    }
    close_filter_archive(name, archive, true);
    finish_child(grandchild);
}

// Hands `count` bytes to the decompressor in pieces of one block.  False
// when it reads no more: the rest of the archive has no taker.
bool feed_decompressor(const char *bytes, std::size_t count)
{
    for (std::size_t done = 0; done < count; done += BLOCK_SIZE) {
        std::size_t piece = count - done;
        if (piece > BLOCK_SIZE)
            piece = BLOCK_SIZE;
        if (write_fully(1, bytes + done, piece) == piece)
            continue;
        int failure = errno;
        write_error(compressor());
        if (failure == EPIPE)
            return false;
    }
    return true;
}

// Hands the next `count` bytes of the archive on, as far as they belong to
// the compressed stream.  False when the decompressor takes no more, or
// the stream has ended.
bool feed_stream(stream_end_walker *walker, const char *bytes, std::size_t count)
{
    std::size_t taken = stream_end_bytes(walker, reinterpret_cast<const unsigned char *>(bytes),
                                         count);
    return feed_decompressor(bytes, taken) && !walker->padding;
}

// The reading child without direct file access: records from the archive
// go to the decompressor.  `archive` is open already (the first
// `prefix_size` bytes read from it wait in the record), or -1.
[[noreturn]] void copy_from_archive(const char *name, int archive, char *record,
                                    std::size_t prefix_size, pid_t grandchild)
{
    if (archive < 0 && std::strcmp(name, "-") == 0)
        archive = 0;
    if (archive < 0) {
        archive = open_filter_archive(name, false);
        if (archive < 0)
            filter_fatal("open", name);
    }
    buffer_state &b = archive_buffer;
    b.archive_handle = archive;
    // The zeros after a zstd or lz4 stream are kept from its decompressor;
    // the archive is still read to its end, for the writer of a pipe.
    stream_end_walker walker;
    bool copying = feed_stream(&walker, record, prefix_size);
    b.record_block_no = prefix_size / BLOCK_SIZE;
    for (;;) {
        b.read_error_count = 0;
        ssize_t count = read_record_retrying(record, run_settings.record_size);
        if (count == 0)
            break;
        if (copying)
            copying = feed_stream(&walker, record, static_cast<std::size_t>(count));
        // Nobody reads any more: the rest of the archive has no taker.
        else if (!walker.padding)
            break;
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
void reap_child_at_exit()
{
    if (archive_buffer.filter_child_pid == 0)
        return;
    if (archive_buffer.archive_handle >= 0)
        close(archive_buffer.archive_handle);
    archive_buffer.archive_handle = -1;
    pid_t pid = archive_buffer.filter_child_pid;
    archive_buffer.filter_child_pid = 0;
    int status = wait_for(pid);
    if (status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE))
        return;
    report_child_end(status);
}

void note_child(pid_t pid)
{
    static bool reaper_registered = false;
    archive_buffer.filter_child_pid = pid;
    archive_buffer.wait_for_filter = wait_for_filter_child;
    if (!reaper_registered)
        std::atexit(reap_child_at_exit);
    reaper_registered = true;
}

// A file of whole blocks that ends in a zero byte may be a zstd or lz4
// stream completed with zeros by an earlier version: it goes through the
// child, which keeps the zeros from the decompressor.
bool may_end_in_padding(int archive, const struct stat &status)
{
    if (status.st_size == 0 || status.st_size % BLOCK_SIZE != 0)
        return false;
    unsigned char last = 1;
    return pread(archive, &last, 1, status.st_size - 1) == 1 && last == 0;
}

// A local regular file the first `prefix_size` bytes of which have been
// read: true when it is back where those bytes began, ready for the
// decompressor to read it directly.
bool rewinds_to_start(int archive, std::size_t prefix_size)
{
    struct stat status;
    if (handle_is_remote(archive) || fstat(archive, &status) != 0 || !S_ISREG(status.st_mode) ||
        may_end_in_padding(archive, status))
        return false;
    return lseek(archive, -static_cast<off_t>(prefix_size), SEEK_CUR) >= 0;
}

// The reading side of the filter.  `archive` is the archive already open
// (its first `prefix_size` bytes are in the record), or -1 to open it by
// name in the child.
void start_reading_child(int archive, char *record, std::size_t prefix_size)
{
    buffer_state &b = archive_buffer;
    const char *name = current_archive_name();

    int from_child[2];
    make_pipe(from_child);
    // The record buffer reads it in pieces as large as it holds.
    fcntl(from_child[0], F_SETPIPE_SZ, FILTER_PIPE_SIZE);
    pid_t pid = make_process();
    if (pid > 0) {
        note_child(pid);
        // Pipe reads come in whatever sizes the compressor writes.
        archive_buffer.read_full_records = true;
        b.archive_handle = from_child[0];
        close_pipe_end(from_child[1]);
        return;
    }

    archive_buffer.filter_child_pid = 0;
    buffer_enter_child(_("stowa (child)"));
    move_descriptor(from_child[1], 1);
    close_pipe_end(from_child[0]);
    if (archive < 0 && compressor_takes_file(name)) {
        archive = open(name, O_RDONLY, 0666);
        if (archive < 0)
            filter_fatal("open", name);
        prefix_size = 0;
    }
    if (archive >= 0 && rewinds_to_start(archive, prefix_size)) {
        move_descriptor(archive, 0);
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
    copy_from_archive(name, archive, record, prefix_size, grandchild);
}

}  // namespace

void start_write_filter(char *record)
{
    buffer_state &b = archive_buffer;
    const char *name = current_archive_name();
    check_compressor_runs();

    // A file the compressor writes directly is created here, so that its
    // identity is known and creation never archives the archive into itself.
    int file = -1;
    if (compressor_takes_file(name)) {
        // As for a plain archive: an old archive that could not be moved
        // aside is not truncated.
        // The compressor's output takes the archive's name once it is whole.
        file = replace_begin(name);
        if (run_settings.backup &&
            !backup_before_overwrite(name, true, archive_buffer.listing_stream))
            buffer_exit_unrecoverable();
        bool backed_up = run_settings.backup;
        if (file >= 0)
            arm_archive_backup_return();
        if (file < 0) {
            if (!shift_lock_for_writing_in_place(name))
                buffer_exit_unrecoverable();
            file = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        }
        if (file < 0) {
            int saved = errno;
            if (backed_up)
                undo_backup(archive_buffer.listing_stream);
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
    fcntl(to_child[1], F_SETPIPE_SZ, FILTER_PIPE_SIZE);
    pid_t pid = make_process();
    if (pid > 0) {
        note_child(pid);
        b.archive_handle = to_child[1];
        close_pipe_end(to_child[0]);
        if (file >= 0)
            close(file);
        return;
    }

    archive_buffer.filter_child_pid = 0;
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
    reblock_to_archive(name, record, grandchild);
}

void start_read_filter(char *record)
{
    check_compressor_runs();
    start_reading_child(-1, record, 0);
}

void start_read_filter_on(int archive, char *record, std::size_t prefix_size)
{
    start_reading_child(archive, record, prefix_size);
}

void wait_for_filter_child()
{
    if (archive_buffer.filter_child_pid == 0)
        return;
    pid_t pid = archive_buffer.filter_child_pid;
    archive_buffer.filter_child_pid = 0;
    int status = wait_for(pid);
    if (status != -1)
        report_child_end(status);
}

void move_descriptor(int from, int to)
{
    if (from == to)
        return;
    if (close(to) != 0 && errno != EBADF)
        filter_fatal_text(errno, _("Cannot close"));
    if (dup2(from, to) != to)
        filter_fatal_text(errno, _("Cannot dup"));
    close_pipe_end(from);
}

void close_pipe_end(int fd)
{
    if (close(fd) != 0)
        close_error(_("(pipe)"));
}

bool archive_is_plain_file(const char *name)
{
    struct stat status;
    if (stat(name, &status) == 0)
        return S_ISREG(status.st_mode);
    return errno == ENOENT;
}

namespace {

// The compressed formats recognised on reading and chosen by suffix with
// -a: the program, the signature its streams begin with, and the archive
// name suffixes that call for it.
// The levels are those the program takes as "-N"; a highest level of -1
// means it takes none.
struct compression_format {
    const char *program;
    const char *magic;
    std::size_t magic_size;
    const char *suffixes[3];
    int lowest_level;
    int highest_level;
};

const compression_format compression_formats[] = {
    {"gzip", "\x1f\x8b", 2, {".gz", ".tgz", nullptr}, 1, 9},
    {"bzip2", "BZh", 3, {".bz2", ".tbz", ".tbz2"}, 1, 9},
    {"xz",
     "\xfd"
     "7zXZ\0",
     6,
     {".xz", ".txz", nullptr},
     0,
     9},
    {"zstd", "\x28\xb5\x2f\xfd", 4, {".zst", ".tzst", nullptr}, 1, 22},
    {"compress", "\x1f\x9d", 2, {".Z", ".taZ", nullptr}, 0, -1},
    {"lz4", "\x04\x22\x4d\x18", 4, {".lz4", nullptr, nullptr}, 1, 12},
    {"lzip", "LZIP", 4, {".lz", nullptr, nullptr}, 0, 9},
    {"lzop", "\x89LZO\0\r\n\x1a\n", 9, {".lzo", ".tzo", nullptr}, 1, 9},
    // The lzma stream has no signature: its first byte is the usual
    // properties (lc=3 lp=0 pb=2) and the dictionary size's low bytes are
    // zero for every preset.
    {"lzma", "\x5d\0\0", 3, {".lzma", ".tlzma", nullptr}, 0, 9},
};

// zstd takes the levels above this one only after --ultra.
constexpr int ZSTD_HIGHEST_PLAIN_LEVEL = 19;

bool has_suffix(const char *name, const char *suffix)
{
    std::size_t length = std::strlen(name);
    std::size_t suffix_length = std::strlen(suffix);
    return length > suffix_length && std::strcmp(name + length - suffix_length, suffix) == 0;
}

// errno for `path` as a program: 0 when it can be run.
int program_failure(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return ENOENT;
    if (S_ISDIR(status.st_mode) || access(path.c_str(), X_OK) != 0)
        return EACCES;
    return 0;
}

}  // namespace

const char *compressor_for_magic(const char *bytes, std::size_t count)
{
    for (const compression_format &format : compression_formats)
        if (count >= format.magic_size && std::memcmp(bytes, format.magic, format.magic_size) == 0)
            return format.program;
    return nullptr;
}

const char *compressor_for_suffix(const char *name)
{
    for (const compression_format &format : compression_formats)
        for (const char *suffix : format.suffixes)
            if (suffix != nullptr && has_suffix(name, suffix))
                return format.program;
    return nullptr;
}

bool compressor_is_known(const char *program)
{
    for (const compression_format &format : compression_formats)
        if (std::strcmp(program, format.program) == 0)
            return true;
    return false;
}

bool compression_level_range(const char *program, int *lowest, int *highest)
{
    for (const compression_format &format : compression_formats)
        if (std::strcmp(program, format.program) == 0 && format.highest_level >= 0) {
            *lowest = format.lowest_level;
            *highest = format.highest_level;
            return true;
        }
    return false;
}

std::vector<std::string> compression_level_words(const char *program, int level)
{
    std::vector<std::string> words;
    if (std::strcmp(program, "zstd") == 0 && level > ZSTD_HIGHEST_PLAIN_LEVEL)
        words.push_back("--ultra");
    words.push_back("-" + std::to_string(level));
    return words;
}

const char *compression_suffix_of(const char *name)
{
    for (const compression_format &format : compression_formats)
        for (const char *suffix : format.suffixes)
            if (suffix != nullptr && has_suffix(name, suffix))
                return suffix;
    return nullptr;
}

bool compressor_can_run(const char *command)
{
    std::vector<std::string> words = command_words(command);
    if (words.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::string &program = words[0];
    int failure = ENOENT;
    if (program.find('/') != std::string::npos) {
        failure = program_failure(program);
    } else {
        // As the exec search does: an empty entry is the working directory.
        const char *path = std::getenv("PATH");
        std::string entries = path != nullptr ? path : "/bin:/usr/bin";
        std::size_t start = 0;
        for (;;) {
            std::size_t end = entries.find(':', start);
            std::string directory = entries.substr(start, end - start);
            int found = program_failure((directory.empty() ? "." : directory) + "/" + program);
            if (found == 0)
                return true;
            if (found == EACCES)
                failure = EACCES;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    errno = failure;
    return failure == 0;
}

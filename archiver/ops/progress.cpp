#include "archiver/ops/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <iterator>
#include <utility>
#include <vector>

#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/ops/dirscan.h"
#include "archiver/ops/names.h"
#include "archiver/support/human.h"
#include "support/error.h"
#include "support/sysio.h"

namespace {

constexpr double REDRAW_INTERVAL = 0.1;  // seconds: at most ten lines a second
// A rate, and the time left from it, only once this much time has passed:
// over less, the first records (or a cache's burst) say nothing.
constexpr double RATE_DELAY = 1.0;
// Columns assumed when the terminal does not say.
constexpr int DEFAULT_WIDTH = 80;

// What the signal handlers read: whether a line is on the screen, and for
// which process (a filter child inherits the handlers, not the screen).
volatile sig_atomic_t line_on_screen = 0;
volatile sig_atomic_t width_changed = 1;  // read the width at the next draw
pid_t display_owner = 0;

// The signals that end the run, whose handlers are chained behind ours.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM};
struct sigaction previous_actions[std::size(ENDING_SIGNALS)];

// The display's state.
struct progress_state {
    // Creation's operands (false) and -C directories (true), in order.
    std::vector<std::pair<bool, std::string>> noted_operands;
    bool total_unknowable = false;  // a -T list gives the names

    bool active = false;        // started, and not finished yet
    bool line_shown = false;    // a line is on the screen
    int width = DEFAULT_WIDTH;  // the terminal's columns
    bool total_decided = false;
    std::uint64_t total_bytes = 0;  // 0: unknown
    double start_seconds = 0;
    double last_draw = -1;  // -1: never drawn
};

progress_state progress;

double now_seconds()
{
    struct timespec now;
    // The monotonic clock keeps the rate right when the system time is changed during a run.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t whole_blocks(std::uint64_t bytes)
{
    // Rounds up: 0 stays 0, and BLOCK_SIZE + 1 becomes 2 * BLOCK_SIZE.
    return (bytes + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
}

std::string human(std::uint64_t count)
{
    char buffer[HUMAN_SIZE_BUFFER];
    return human_size(count, buffer);
}

// "M:SS", or "H:MM:SS" from an hour on.
std::string duration_text(double seconds)
{
    std::uint64_t s = static_cast<std::uint64_t>(seconds + 0.5);
    char text[48];
    if (s >= 3600)
        std::snprintf(
            text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
            static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    return text;
}

// --- the walk that finds creation's total ---------------------------------
//
// It goes in slices between records, so that it never costs more than a
// small share of the run: a few entries at the start (a small tree's total
// is there from the first line on), then at most WALK_SHARE of the time
// passed.  The total shows once the walk is over.

constexpr int WALK_FIRST_STEPS = 256;
constexpr double WALK_SHARE = 0.01;
constexpr int WALK_STEPS_PER_CLOCK = 32;  // steps between looks at the clock

struct walk_frame {
    DIR *stream;
    std::string prefix;  // the directory's path with a trailing '/'
};

struct total_walk {
    bool started = false;
    bool done = false;
    bool failed = false;                       // a -C directory could not be opened
    std::size_t next_operand = 0;              // into progress.noted_operands
    int base = -1;                             // the directory the operands are relative to
    std::vector<walk_frame> stack;             // directories being read, innermost last
    std::set<std::pair<dev_t, ino_t>> linked;  // files with several names, met once
    std::uint64_t sum = 0;
    double spent = 0;  // seconds walked so far
};

total_walk total;

// Counts one name: a header, a regular file's data (hard links once), and
// for a directory that is descended into, its entries later.
void visit(int dir_fd, const char *entry, const std::string &path)
{
    if (is_excluded(path.c_str()))
        return;
    struct stat status;
    int flags = run_settings.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fstatat(dir_fd, entry, &status, flags) != 0)
        return;
    if (archive_is_this_file(status))  // not archived into itself
        return;
    total.sum += BLOCK_SIZE;
    if (S_ISREG(status.st_mode)) {
        if (status.st_nlink == 1 || total.linked.insert({status.st_dev, status.st_ino}).second)
            total.sum += whole_blocks(static_cast<std::uint64_t>(status.st_size));
        return;
    }
    if (!S_ISDIR(status.st_mode) || run_settings.recursion == RECURSION_OFF)
        return;
    if (run_settings.exclude_caches && has_cache_tag(path.c_str()))
        return;
    int fd = openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return;
    }
    total.stack.push_back({stream, path.empty() || path.back() == '/' ? path : path + '/'});
}

void finish_walk()
{
    total.done = true;
    for (walk_frame &frame : total.stack)
        closedir(frame.stream);
    total.stack.clear();
    if (total.base >= 0)
        close(total.base);
    total.base = -1;
    if (total.failed)
        return;
    // The end marker, then zeros to a whole record.
    std::uint64_t sum = total.sum + 2 * BLOCK_SIZE;
    std::uint64_t record = run_settings.record_size;
    progress.total_bytes = record == 0 ? sum : (sum + record - 1) / record * record;
}

// One entry, one operand, or the end of a directory.
void walk_step()
{
    if (!total.started) {
        total.started = true;
        total.base = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        total.failed = total.base < 0;
    }
    if (total.failed) {
        finish_walk();
        return;
    }
    if (!total.stack.empty()) {
        walk_frame &frame = total.stack.back();
        struct dirent *entry = readdir(frame.stream);
        if (entry == nullptr) {
            closedir(frame.stream);
            total.stack.pop_back();
            return;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            return;
        std::string path = frame.prefix + name;
        visit(dirfd(frame.stream), name, path);
        return;
    }
    if (total.next_operand == progress.noted_operands.size()) {
        finish_walk();
        return;
    }
    const auto &[is_directory, text] = progress.noted_operands[total.next_operand++];
    if (!is_directory) {
        visit(total.base, text.c_str(), text);
        return;
    }
    int next = openat(total.base, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(total.base);
    total.base = next;
    total.failed = next < 0;
}

// Walks on while the walk's share of the time since the start allows.
void walk_on(double now)
{
    double allowed = WALK_SHARE * (now - progress.start_seconds) - total.spent;
    if (allowed <= 0)
        return;
    double deadline = now + allowed;
    double at = now;
    while (!total.done && at < deadline) {
        for (int i = 0; i < WALK_STEPS_PER_CLOCK && !total.done; ++i)
            walk_step();
        at = now_seconds();
    }
    total.spent += at - now;
}

// --- the display ------------------------------------------------------------

// The line goes before the program ends by the signal, so that the shell's
// prompt starts on a clean line; then the action that was there before
// ours (the default, or a handler that cleans up) takes the signal.
void on_ending_signal(int number)
{
    int saved = errno;
    if (line_on_screen && getpid() == display_owner) {
        static const char erase[] = "\r\033[K";
        (void)!write(STDERR_FILENO, erase, sizeof erase - 1);
        line_on_screen = 0;
    }
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        if (ENDING_SIGNALS[i] == number)
            sigaction(number, &previous_actions[i], nullptr);
    errno = saved;
    raise(number);
}

void on_window_change(int)
{
    width_changed = 1;
}

void catch_signals()
{
    display_owner = getpid();
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
        struct sigaction mine {};
        mine.sa_handler = on_ending_signal;
        mine.sa_flags = SA_RESTART;
        sigemptyset(&mine.sa_mask);
        struct sigaction old {};
        // An ignored signal (a run started under nohup) stays ignored.
        if (sigaction(ENDING_SIGNALS[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        previous_actions[i] = old;
        sigaction(ENDING_SIGNALS[i], &mine, nullptr);
    }
    struct sigaction resize {};
    resize.sa_handler = on_window_change;
    resize.sa_flags = SA_RESTART;
    sigemptyset(&resize.sa_mask);
    sigaction(SIGWINCH, &resize, nullptr);
}

int terminal_width()
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DEFAULT_WIDTH;
}

void decide_total()
{
    progress.total_decided = true;
    const struct stat &archive = archive_buffer.archive_status;
    bool reading = run_settings.operation == op_list || run_settings.operation == op_extract ||
                   run_settings.operation == op_compare || run_settings.operation == op_delete;
    if (reading && archive_buffer.compress_program == nullptr && S_ISREG(archive.st_mode))
        progress.total_bytes = static_cast<std::uint64_t>(archive.st_size);
}

}  // namespace

void progress_draw()
{
    if (!progress.active)
        return;
    if (!progress.total_decided)
        decide_total();
    double now = now_seconds();
    if (!total.done && run_settings.operation == op_create)
        walk_on(now);
    if (progress.last_draw >= 0 && now - progress.last_draw < REDRAW_INTERVAL)
        return;
    progress.last_draw = now;
    std::uint64_t done = cursor_block_number() * BLOCK_SIZE;
    double elapsed = now - progress.start_seconds;
    if (width_changed) {
        width_changed = 0;
        progress.width = terminal_width();
    }
    std::string line = "\r" +
                       progress_fit(progress_text(done, progress.total_bytes, elapsed),
                                    progress.width) +
                       "\033[K";
    // The handlers must know of the line before any of it is on the screen.
    line_on_screen = 1;
    progress.line_shown = true;
    write_fully(STDERR_FILENO, line.data(), line.size());
}

namespace {

// Every diagnostic first takes the line away, then starts as usual.
void message_prefix()
{
    progress_clear();
    std::fprintf(stderr, "%s: ", diag_program_name);
}

}  // namespace

void progress_note_operand(const char *name)
{
    progress.noted_operands.emplace_back(false, name);
}

void progress_note_directory(const char *directory)
{
    progress.noted_operands.emplace_back(true, directory);
}

void progress_note_name_list()
{
    progress.total_unknowable = true;
}

std::string progress_text(std::uint64_t done, std::uint64_t total, double elapsed)
{
    std::string text = human(done);
    if (total > 0) {
        std::uint64_t percent = done >= total ? 100 : done * 100 / total;
        text += " of " + human(total) + " (" + std::to_string(percent) + "%)";
    }
    if (elapsed < RATE_DELAY || done == 0)
        return text;
    double rate = static_cast<double>(done) / elapsed;
    text += ", " + human(static_cast<std::uint64_t>(rate)) + "/s";
    if (total > done)
        text += ", " + duration_text(static_cast<double>(total - done) / rate) + " left";
    return text;
}

std::string progress_fit(const std::string &text, int width)
{
    // The last column stays free: a line that fills it wraps on some
    // terminals, and the next carriage return would then redraw one row
    // lower each time.
    std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    return text.size() <= room ? text : text.substr(0, room);
}

void progress_start()
{
    if (!run_settings.progress || !isatty(STDERR_FILENO))
        return;
    progress.active = true;
    progress.start_seconds = now_seconds();
    if (run_settings.operation == op_create) {
        progress.total_decided = true;
        if (progress.total_unknowable) {
            total.done = true;
        } else {
            for (int i = 0; i < WALK_FIRST_STEPS && !total.done; ++i)
                walk_step();
            total.spent = now_seconds() - progress.start_seconds;
        }
    }
    catch_signals();
    error_print_progname = message_prefix;
    std::atexit(progress_clear);
}

void progress_finish()
{
    progress_clear();
    progress.active = false;
}

void progress_clear()
{
    if (!progress.active || !progress.line_shown)
        return;
    progress.line_shown = false;
    static const char erase[] = "\r\033[K";
    write_fully(STDERR_FILENO, erase, sizeof erase - 1);
    line_on_screen = 0;  // only once it is gone
}

#include "archiver/ops/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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

// The display's state.
struct progress_state {
    // Creation's operands (false) and -C directories (true), in order.
    std::vector<std::pair<bool, std::string>> noted_operands;
    bool total_unknowable = false;  // a -T list gives the names

    bool active = false;            // started, and not finished yet
    bool line_shown = false;        // a line is on the screen
    bool total_decided = false;
    std::uint64_t total_bytes = 0;  // 0: unknown
    double start_seconds = 0;
    double last_draw = -1;          // -1: never drawn
};

progress_state progress;

double now_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t whole_blocks(std::uint64_t bytes)
{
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
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60),
                      static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    return text;
}

// --- the walk that finds creation's total ---------------------------------

struct walk_state {
    std::set<std::pair<dev_t, ino_t>> linked;  // files with several names, met once
};

std::uint64_t walk(int dir_fd, const char *entry, const std::string &path, walk_state &state);

std::uint64_t walk_directory(int fd, const std::string &path, walk_state &state)
{
    DIR *stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return 0;
    }
    std::vector<std::string> entries;
    while (struct dirent *entry = readdir(stream)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            entries.emplace_back(name);
    }
    std::uint64_t sum = 0;
    std::string prefix = path.empty() || path.back() == '/' ? path : path + '/';
    for (const std::string &name : entries)
        sum += walk(dirfd(stream), name.c_str(), prefix + name, state);
    closedir(stream);
    return sum;
}

std::uint64_t walk(int dir_fd, const char *entry, const std::string &path, walk_state &state)
{
    if (is_excluded(path.c_str()))
        return 0;
    struct stat status;
    int flags = run_settings.dereference ? 0 : AT_SYMLINK_NOFOLLOW;
    if (fstatat(dir_fd, entry, &status, flags) != 0)
        return 0;
    std::uint64_t sum = BLOCK_SIZE;
    if (S_ISREG(status.st_mode)) {
        if (status.st_nlink > 1 && !state.linked.insert({status.st_dev, status.st_ino}).second)
            return sum;
        return sum + whole_blocks(static_cast<std::uint64_t>(status.st_size));
    }
    if (!S_ISDIR(status.st_mode) || run_settings.recursion == RECURSION_OFF)
        return sum;
    if (run_settings.exclude_caches && has_cache_tag(path.c_str()))
        return sum;
    int fd = openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return sum;
    return sum + walk_directory(fd, path, state);
}

// --- the display ------------------------------------------------------------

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
    if (progress.last_draw >= 0 && now - progress.last_draw < REDRAW_INTERVAL)
        return;
    progress.last_draw = now;
    std::uint64_t done = cursor_block_number() * BLOCK_SIZE;
    double elapsed = now - progress.start_seconds;
    std::string line = "\r" + progress_text(done, progress.total_bytes, elapsed) + "\033[K";
    write_fully(STDERR_FILENO, line.data(), line.size());
    progress.line_shown = true;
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
    // A rate over less than a tenth of a second says nothing yet.
    if (elapsed < REDRAW_INTERVAL || done == 0)
        return text;
    double rate = static_cast<double>(done) / elapsed;
    text += ", " + human(static_cast<std::uint64_t>(rate)) + "/s";
    if (total > done)
        text += ", " + duration_text(static_cast<double>(total - done) / rate) + " left";
    return text;
}

std::uint64_t progress_creation_total()
{
    if (progress.total_unknowable)
        return 0;
    walk_state state;
    std::uint64_t sum = 0;
    int base = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto &[is_directory, text] : progress.noted_operands) {
        if (base < 0)
            return 0;
        if (is_directory) {
            int next = openat(base, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(base);
            base = next;
            continue;
        }
        sum += walk(base, text.c_str(), text, state);
    }
    if (base >= 0)
        close(base);
    // The end marker, then zeros to a whole record.
    sum += 2 * BLOCK_SIZE;
    std::uint64_t record = run_settings.record_size;
    return record == 0 ? sum : (sum + record - 1) / record * record;
}

void progress_start()
{
    if (!run_settings.progress || !isatty(STDERR_FILENO))
        return;
    progress.active = true;
    if (run_settings.operation == op_create) {
        progress.total_bytes = progress_creation_total();
        progress.total_decided = true;
    }
    progress.start_seconds = now_seconds();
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
}

// The whole-program target: runs the archiver on one input file as a user
// would (its program entry is built into this driver as stowa_main, and
// every run is a child of the driver), listing it, extracting it into a fresh directory, comparing that
// directory with it and deleting its first member from a copy, and aborts
// (which the fuzzer records as a crash) when
//   - a run of the archiver ended by a signal (the sanitizers abort), or
//     with a status other than 0, 1 or 2;
//   - anything under the fuzzing root changed outside the extraction
//     directory and the archive copy.
// A run that does not end within a few seconds makes the driver wait
// forever, which the fuzzer records as a hang.
//
//   stowa_driver INPUT
//
// STOWA_FUZZ_ROOT names the fuzzing root, a directory of its own (a private
// tmpfs): the driver works in STOWA_FUZZ_ROOT/work and watches all of the
// root. It refuses to start without it.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

int stowa_main(int argc, char **argv);

namespace {

std::string root, work, extract_dir, archive_copy, log_file;

// What is remembered of each file outside the extraction directory.
struct file_state {
    mode_t mode;
    off_t size;
    long long mtime_ns;
    uid_t uid;
    std::string content;  // regular files (first 64 KiB); link targets
};

using snapshot = std::map<std::string, file_state>;
snapshot *taking = nullptr;

bool excluded(const std::string &path)
{
    return path == extract_dir || path.rfind(extract_dir + "/", 0) == 0 ||
           path == archive_copy || path == log_file;
}

int note_file(const char *path, const struct stat *status, int, struct FTW *)
{
    if (excluded(path))
        return 0;
    file_state state{status->st_mode, status->st_size,
                     status->st_mtim.tv_sec * 1000000000LL + status->st_mtim.tv_nsec,
                     status->st_uid, {}};
    if (S_ISREG(status->st_mode)) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW);
        if (fd >= 0) {
            char bytes[65536];
            ssize_t got = read(fd, bytes, sizeof bytes);
            if (got > 0)
                state.content.assign(bytes, static_cast<size_t>(got));
            close(fd);
        }
    } else if (S_ISLNK(status->st_mode)) {
        char target[4096];
        ssize_t got = readlink(path, target, sizeof target);
        if (got > 0)
            state.content.assign(target, static_cast<size_t>(got));
    }
    // Directories change their times whenever the extraction directory is
    // made again: only their mode and owner count.
    if (S_ISDIR(status->st_mode))
        state.mtime_ns = state.size = 0;
    (*taking)[path] = state;
    return 0;
}

snapshot take_snapshot()
{
    snapshot result;
    taking = &result;
    nftw(root.c_str(), note_file, 32, FTW_PHYS);
    return result;
}

bool same(const file_state &a, const file_state &b)
{
    return a.mode == b.mode && a.size == b.size && a.mtime_ns == b.mtime_ns && a.uid == b.uid &&
           a.content == b.content;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// Directories are opened up on the way down: an extracted directory of
// mode 0 would otherwise keep its entries.
int open_up(const char *path, const struct stat *status, int, struct FTW *)
{
    if (S_ISDIR(status->st_mode))
        chmod(path, 0700);
    return 0;
}

void remove_tree(const std::string &path)
{
    chmod(path.c_str(), 0700);
    nftw(path.c_str(), open_up, 32, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

[[noreturn]] void fault(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "stowa_driver: %s: %s\n", what, detail.c_str());
    std::abort();
}

// Runs the archiver with `args` in `dir`; its standard output goes to
// `output` when that is not null (the first 4 KiB are kept), else to the
// log with its standard error. Returns the exit status.
int run_stowa(const std::vector<std::string> &args,
              const std::string &dir, std::string *output)
{
    int out_pipe[2] = {-1, -1};
    int in_pipe[2];
    if (pipe(in_pipe) != 0 || (output != nullptr && pipe(out_pipe) != 0))
        fault("pipe", std::strerror(errno));
    pid_t child = fork();
    if (child < 0)
        fault("fork", std::strerror(errno));
    if (child == 0) {
        // The fuzzer's fork-server descriptors are not the archiver's.
        close(198);
        close(199);
        int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(in_pipe[0], 0);
        dup2(output != nullptr ? out_pipe[1] : log, 1);
        dup2(log, 2);
        close(in_pipe[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        alarm(5);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("stowa"));
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        std::exit(stowa_main(static_cast<int>(argv.size()) - 1, argv.data()));
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    if (output != nullptr) {
        close(out_pipe[1]);
        char bytes[4096];
        ssize_t got;
        while ((got = read(out_pipe[0], bytes, sizeof bytes)) > 0) {
            if (output->size() < 4096)
                output->append(bytes, static_cast<size_t>(got));
        }
        close(out_pipe[0]);
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            fault("waitpid", std::strerror(errno));
    }
    std::string what = args.empty() ? "" : args[0];
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGALRM) {
            std::fprintf(stderr, "stowa_driver: %s did not end\n", what.c_str());
            for (;;)
                pause();
        }
        fault("ended by a signal", what + " " + std::to_string(WTERMSIG(status)));
    }
    int code = WEXITSTATUS(status);
    if (code > 2)
        fault("unexpected exit status", what + " " + std::to_string(code));
    return code;
}

void copy_file(const char *from, const std::string &to)
{
    int in = open(from, O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0)
        fault("copy", std::strerror(errno));
    char bytes[65536];
    ssize_t got;
    while ((got = read(in, bytes, sizeof bytes)) > 0) {
        if (write(out, bytes, static_cast<size_t>(got)) != got)
            fault("copy", std::strerror(errno));
    }
    close(in);
    close(out);
}

// Files an escaping member could reach: beside the extraction directory and
// one level up, of several kinds.
void plant_bystanders()
{
    std::string outside = work + "/outside";
    if (mkdir(outside.c_str(), 0755) != 0 && errno != EEXIST)
        fault("mkdir", outside);
    for (const char *name : {"/outside/file", "/outside/a.txt", "/victim"}) {
        std::string path = work + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            if (write(fd, "keep me\n", 8) != 8)
                fault("write", path);
            close(fd);
        }
    }
    symlink("file", (outside + "/link").c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    const char *root_text = std::getenv("STOWA_FUZZ_ROOT");
    if (argc != 2 || root_text == nullptr || root_text[0] != '/') {
        std::fprintf(stderr, "usage: STOWA_FUZZ_ROOT=/private/dir %s INPUT\n", argv[0]);
        return 2;
    }
    setenv("LC_ALL", "C", 1);
    root = root_text;
    work = root + "/work";
    extract_dir = work + "/x";
    archive_copy = work + "/archive";
    log_file = work + "/log";
    if (mkdir(work.c_str(), 0755) != 0 && errno != EEXIST)
        fault("mkdir", work);
    plant_bystanders();
    remove_tree(extract_dir);
    unlink(log_file.c_str());
    if (mkdir(extract_dir.c_str(), 0755) != 0)
        fault("mkdir", extract_dir);
    copy_file(argv[1], archive_copy);

    snapshot before = take_snapshot();
    std::string listing;
    run_stowa({"-tf", archive_copy}, extract_dir, &listing);
    run_stowa({"-tvf", archive_copy, "--block-number"}, extract_dir, nullptr);
    run_stowa({"-xf", archive_copy}, extract_dir, nullptr);
    run_stowa({"-df", archive_copy}, extract_dir, nullptr);
    std::string first = listing.substr(0, listing.find('\n'));
    if (!first.empty())
        run_stowa({"--delete", "-f", archive_copy, first}, extract_dir, nullptr);
    snapshot after = take_snapshot();

    for (const auto &[path, state] : after) {
        auto was = before.find(path);
        if (was == before.end())
            fault("created outside the extraction directory", path);
        if (!same(was->second, state))
            fault("changed outside the extraction directory", path);
    }
    for (const auto &[path, state] : before) {
        if (after.count(path) == 0)
            fault("removed outside the extraction directory", path);
    }
    return 0;
}

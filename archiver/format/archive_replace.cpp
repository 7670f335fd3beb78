#include "archiver/format/archive_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/format/overwrite.h"
#include "archiver/format/remote.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// --- replacing -------------------------------------------------------------

struct replacement {
    bool pending = false;
    int fd = -1;             // our own descriptor of the temporary file
    int dir_fd = -1;         // the archive's directory
    std::string final_name;  // the archive's last component
    std::string shown_name;  // the name as given, for messages
    bool old_exists = false;
    struct stat old_status {};
    // Set once the temporary file has a name of its own in the directory
    // (always for the named kind, just before the rename for the unnamed
    // one); the signal handler and the exit work remove it.
    char private_name[NAME_MAX + 1] = "";
    volatile sig_atomic_t named = 0;
    pid_t owner = 0;  // a child never removes the parent's file
    int lock = -1;    // the lock on the old file, taken for the rename
};

replacement pending_copy;

// Signals whose default action ends the run: a named temporary file is
// removed before it takes effect.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGXFSZ};

// Another file that goes when the run ends early (see remove_at_run_end).
struct doomed_file {
    int dir_fd = -1;
    char name[NAME_MAX + 1] = "";
    volatile sig_atomic_t set = 0;
    pid_t owner = 0;
};

doomed_file doomed;

void remove_named_temporary()
{
    replacement &r = pending_copy;
    if (r.named && r.owner == getpid())
        unlinkat(r.dir_fd, r.private_name, 0);
    r.named = 0;
    if (doomed.set && doomed.owner == getpid())
        unlinkat(doomed.dir_fd, doomed.name, 0);
    doomed.set = 0;
}

void on_ending_signal(int number)
{
    int saved = errno;
    remove_named_temporary();
    return_archive_backup_now();
    signal(number, SIG_DFL);
    errno = saved;
    raise(number);
}

void catch_ending_signals()
{
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    for (int number : ENDING_SIGNALS) {
        struct sigaction old {};
        if (sigaction(number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction mine {};
        mine.sa_handler = on_ending_signal;
        sigemptyset(&mine.sa_mask);
        sigaction(number, &mine, nullptr);
    }
}

// An exit before the new archive took its name (a fatal error) leaves the
// old archive where it was, also when --backup had moved it aside.
void remove_at_exit()
{
    remove_named_temporary();
    return_archive_backup_now();
}

void clean_up_at_run_end()
{
    static bool exit_work_registered = false;
    if (!exit_work_registered)
        std::atexit(remove_at_exit);
    exit_work_registered = true;
    catch_ending_signals();
}

void close_replacement()
{
    replacement &r = pending_copy;
    if (r.fd >= 0)
        close(r.fd);
    if (r.dir_fd >= 0)
        close(r.dir_fd);
    if (r.lock >= 0)
        close(r.lock);
    r = replacement{};
    archive_buffer.replaced_identity = archive_identity{};
}

// A private name in the directory that nothing else uses.
void choose_private_name(replacement *r, unsigned attempt)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                        (static_cast<unsigned long>(getpid()) << 16) ^ (attempt * 2654435761u);
    std::string base = r->final_name.substr(0, NAME_MAX - 24);
    std::snprintf(r->private_name, sizeof r->private_name, ".%s.%lx.new", base.c_str(),
                  mix & 0xffffffffffUL);
}

// Whether an unnamed temporary file can be given a name later: by its
// descriptor (which needs a privilege), or through /proc.
bool unnamed_files_can_be_linked()
{
    return geteuid() == 0 || access("/proc/self/fd", X_OK) == 0;
}

int open_unnamed(const replacement &r)
{
    if (!unnamed_files_can_be_linked())
        return -1;
    return openat(r.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

int open_named(replacement *r)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        choose_private_name(r, attempt);
        int fd = openat(r->dir_fd, r->private_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            r->named = 1;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the unnamed temporary file its private name.
bool link_unnamed(replacement *r)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        choose_private_name(r, attempt);
        bool linked = linkat(r->fd, "", r->dir_fd, r->private_name, AT_EMPTY_PATH) == 0;
        if (!linked && errno != EEXIST) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", r->fd);
            linked = linkat(AT_FDCWD, path, r->dir_fd, r->private_name, AT_SYMLINK_FOLLOW) == 0;
        }
        if (linked) {
            r->named = 1;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The old file's permission bits, and as root its owner and group, on the
// new one.  The owner goes first: changing it clears set-id bits.
bool carry_attributes_over(const replacement &r)
{
    if (!r.old_exists)
        return true;
    const struct stat &old = r.old_status;
    if (geteuid() == 0) {
        if (fchown(r.fd, old.st_uid, old.st_gid) != 0)
            return false;
    } else {
        // A group the user belongs to is kept; another one cannot be.
        (void)!fchown(r.fd, static_cast<uid_t>(-1), old.st_gid);
    }
    return fchmod(r.fd, old.st_mode & 07777) == 0;
}

bool commit_replacement()
{
    replacement &r = pending_copy;
    const char *name = r.shown_name.c_str();
    if (fdatasync(r.fd) != 0) {
        failure_error("fdatasync", name);
        return false;
    }
    if (!carry_attributes_over(r)) {
        failure_error("chmod", name);
        return false;
    }
    if (!r.named && !link_unnamed(&r)) {
        failure_error("link", name);
        return false;
    }
    if (renameat(r.dir_fd, r.private_name, r.dir_fd, r.final_name.c_str()) != 0) {
        failure_error("rename", name);
        return false;
    }
    r.named = 0;
    // The new name lasts through a power cut only once the directory is
    // on the medium too.  Some file systems cannot flush a directory.
    if (fsync(r.dir_fd) != 0 && errno != EINVAL && errno != EROFS)
        failure_error("fsync", name);
    return true;
}

// The directory part of `path` and its last component.
void split_path(const char *path, std::string *dir, std::string *last)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *last = p;
    } else {
        *dir = slash == 0 ? "/" : p.substr(0, slash);
        *last = p.substr(slash + 1);
    }
}

// --- locking -------------------------------------------------------------------

int lock_fd = -1;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock on `fd`, telling the user after a second of waiting.
bool take_lock(int fd, bool exclusive, const char *name)
{
    int kind = exclusive ? LOCK_EX : LOCK_SH;
    for (int tries = 0; tries < 100; ++tries) {
        if (flock(fd, kind | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    clear_progress_line();
    error(0, 0, _("Waiting for another run that holds %s"), quote_colon(name));
    for (;;) {
        if (flock(fd, kind) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Locks exclusively the regular file named `last` in the directory open on
// `dir_fd`; returns the locked descriptor, or -1 when there is nothing to
// lock (no such file, no regular file, no locks here).  When the file the
// name leads to changes while the lock is waited for, the new one is
// locked instead.
int lock_name_at(int dir_fd, const char *last, const char *shown)
{
    if (lock_fd >= 0)
        return -1;  // the whole run holds it already
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = openat(dir_fd, last, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0)
            return -1;
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !take_lock(fd, true, shown)) {
            close(fd);
            return -1;
        }
        struct stat now;
        bool named = fstatat(dir_fd, last, &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (named && same_file(now, opened))
            return fd;
        close(fd);
        if (!named)
            return -1;
    }
    return -1;
}

}  // namespace

int replace_begin(const char *name)
{
    replacement &r = pending_copy;
    if (r.pending)
        return -1;
    struct stat status;
    bool exists = stat(name, &status) == 0;
    if (!exists && errno != ENOENT)
        return -1;
    if (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1))
        return -1;
    // Replacing a file of another user would give it to this one.
    if (exists && geteuid() != 0 && status.st_uid != geteuid())
        return -1;
    // A file that may not be written keeps its protection: writing it in
    // place is then refused, as it always was.
    if (exists && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0)
        return -1;

    // A symbolic link keeps leading to the archive: its target is replaced.
    std::string path = name;
    struct stat link_status;
    if (lstat(name, &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
        if (!exists)
            return -1;
        char *real = realpath(name, nullptr);
        if (real == nullptr)
            return -1;
        path = real;
        std::free(real);
    }
    std::string dir, last;
    split_path(path.c_str(), &dir, &last);
    if (last.empty() || last == "." || last == ".." || last.size() > NAME_MAX - 1)
        return -1;

    r.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r.dir_fd < 0) {
        close_replacement();
        return -1;
    }
    r.final_name = last;
    r.shown_name = name;
    r.old_exists = exists;
    if (exists)
        r.old_status = status;
    r.owner = getpid();

    // Whichever kind it is, the file gets a name for a moment before the
    // rename: an end of the run then must not leave it behind.
    clean_up_at_run_end();
    r.fd = open_unnamed(r);
    if (r.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        close_replacement();
        return -1;
    }
    if (r.fd < 0) {
        r.fd = open_named(&r);
        if (r.fd < 0) {
            close_replacement();
            return -1;
        }
    }
    // The caller's own descriptor, which it closes as it would the archive.
    int theirs = fcntl(r.fd, F_DUPFD, 3);
    if (theirs < 0) {
        remove_named_temporary();
        close_replacement();
        return -1;
    }
    r.pending = true;
    // The old archive is never archived into its successor.
    if (r.old_exists)
        archive_buffer.replaced_identity = {static_cast<std::uint64_t>(r.old_status.st_dev),
                                            static_cast<std::uint64_t>(r.old_status.st_ino)};
    return theirs;
}

bool replace_pending()
{
    return pending_copy.pending;
}

void replace_lock_old_archive()
{
    replacement &r = pending_copy;
    if (!r.pending || r.lock >= 0)
        return;
    r.lock = lock_name_at(r.dir_fd, r.final_name.c_str(), r.shown_name.c_str());
}

void remove_at_run_end(int dir_fd, const char *name)
{
    clean_up_at_run_end();
    doomed.set = 0;
    doomed.dir_fd = dir_fd;
    std::snprintf(doomed.name, sizeof doomed.name, "%s", name);
    doomed.owner = getpid();
    doomed.set = 1;
}

void keep_at_run_end()
{
    doomed.set = 0;
}

namespace {
sigset_t unheld_signals;
bool holding_signals = false;
}  // namespace

void hold_ending_signals()
{
    if (holding_signals)
        return;
    sigset_t held;
    sigemptyset(&held);
    for (int number : ENDING_SIGNALS)
        sigaddset(&held, number);
    sigaddset(&held, SIGPIPE);
    holding_signals = sigprocmask(SIG_BLOCK, &held, &unheld_signals) == 0;
}

void release_ending_signals()
{
    if (!holding_signals)
        return;
    holding_signals = false;
    sigprocmask(SIG_SETMASK, &unheld_signals, nullptr);
}

bool replace_finish(bool complete)
{
    replacement &r = pending_copy;
    if (!r.pending)
        return complete;
    bool done = complete && commit_replacement();
    remove_named_temporary();
    close_replacement();
    return done;
}

bool archive_lock_for(archive_open_mode mode)
{
    const char *name = archive_buffer.archive_name;
    if (lock_fd >= 0 || std::strcmp(name, "-") == 0 || archive_is_remote(name))
        return false;
    bool exclusive = mode != open_for_reading;
    // Update makes the archive when there is none, and two runs that both
    // make it would write over each other: the first makes it here, and
    // the second finds it and waits.  A compressed one is refused first.
    bool make = mode == open_for_update && archive_buffer.compress_program == nullptr;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        struct stat status;
        int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        if (stat(name, &status) != 0) {
            if (!make || errno != ENOENT)
                return false;
            flags |= O_CREAT;
        } else if (!S_ISREG(status.st_mode)) {
            return false;
        }
        int fd = open(name, flags, 0666);
        if (fd < 0)
            return false;
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
            !take_lock(fd, exclusive, name)) {
            close(fd);
            return false;
        }
        // The run that held it may have put a new file under the name.
        struct stat now;
        bool named = stat(name, &now) == 0;
        if (named && same_file(now, opened)) {
            lock_fd = fd;
            return true;
        }
        close(fd);
        if (!named)
            return false;
    }
    return false;
}

void archive_lock_exclusively(bool exclusive)
{
    if (lock_fd >= 0)
        flock(lock_fd, exclusive ? LOCK_EX : LOCK_SH);
}

void archive_replace_reset_for_tests()
{
    remove_named_temporary();
    close_replacement();
    doomed.set = 0;
    if (lock_fd >= 0)
        close(lock_fd);
    lock_fd = -1;
}

#include "archiver/format/overwrite.h"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/remote.h"
#include "support/backup.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

// The one pending backup: the file moved aside, the name it now has, and
// the directory both names are relative to. An archive is backed up before
// -C moves the run elsewhere, so putting it back must not go by the
// working directory of that later moment.
static char *backup_from = nullptr;
static char *backup_to = nullptr;
static int backup_dir = -1;
static volatile sig_atomic_t archive_return_armed = 0;
static pid_t archive_return_owner = 0;

// Nulling the slot makes a repeated call harmless, since free() accepts null.
static void forget_backup_name(char **slot)
{
    std::free(*slot);
    *slot = nullptr;
}

bool backup_before_overwrite(const char *name, bool is_archive, FILE *listing)
{
    // A remote archive (host:file) cannot be renamed from here.
    if (is_archive && archive_is_remote(name))
        return true;

    struct stat status;
    if (deep_stat(AT_FDCWD, name, &status, 0) != 0) {
        if (errno == ENOENT)
            return true;
        failure_error("stat", name);
        return false;
    }
    if (S_ISDIR(status.st_mode))
        return true;
    if (is_archive && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)))
        return true;

    archive_return_armed = 0;
    forget_backup_name(&backup_from);
    forget_backup_name(&backup_to);
    backup_from = strdup_or_die(name);
    backup_to = make_backup_name(name, run_settings.backup_type);
    if (backup_to == nullptr)
        memory_exhausted();

    if (deep_rename(backup_from, backup_to) != 0) {
        int saved = errno;
        error(0, saved, _("%s: Cannot rename to %s"), quote_colon(backup_from),
              quote_locale_n(1, backup_to));
        raise_exit_status(2);
        forget_backup_name(&backup_to);
        return false;
    }
    if (backup_dir >= 0)
        close(backup_dir);
    backup_dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (run_settings.verbose) {
        clear_progress_line();
        std::fprintf(listing, _("Renaming %s to %s\n"), quote_locale_n(0, backup_from),
                     quote_locale_n(1, backup_to));
        std::fflush(listing);
    }
    return true;
}

// Renames the backup to its old name from the directory the backup was made
// in, and comes back to the present working directory.
static int rename_back()
{
    int here = backup_dir >= 0 ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    bool moved = here >= 0 && fchdir(backup_dir) == 0;
    int result = deep_rename(backup_to, backup_from);
    int saved = errno;
    if (moved && fchdir(here) != 0)
        failure_fatal("chdir", ".");
    if (here >= 0)
        close(here);
    errno = saved;
    return result;
}

void undo_backup(FILE *listing)
{
    archive_return_armed = 0;
    if (backup_to == nullptr)
        return;
    if (rename_back() != 0) {
        int saved = errno;
        error(0, saved, _("%s: Cannot rename to %s"), quote_colon(backup_to),
              quote_locale_n(1, backup_from));
        raise_exit_status(2);
    } else if (run_settings.verbose) {
        std::fprintf(listing, _("Renaming %s back to %s\n"), quote_locale_n(0, backup_to),
                     quote_locale_n(1, backup_from));
        std::fflush(listing);
    }
    forget_backup_name(&backup_to);
}

void arm_archive_backup_return()
{
    if (backup_to == nullptr || backup_dir < 0)
        return;
    archive_return_owner = getpid();
    archive_return_armed = 1;
}

void disarm_archive_backup_return()
{
    archive_return_armed = 0;
}

void return_archive_backup_now()
{
    if (!archive_return_armed || archive_return_owner != getpid())
        return;
    archive_return_armed = 0;
    // Only calls that are safe in a signal handler.
    renameat2(backup_dir, backup_to, backup_dir, backup_from, RENAME_NOREPLACE);
}

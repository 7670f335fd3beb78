#include "archiver/format/overwrite.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// The one pending backup: the file moved aside and the name it now has.
static char *backup_from = nullptr;
static char *backup_to = nullptr;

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
    if (run_settings.verbose) {
        clear_progress_line();
        std::fprintf(listing, _("Renaming %s to %s\n"),
                     quote_locale_n(0, backup_from), quote_locale_n(1, backup_to));
        std::fflush(listing);
    }
    return true;
}

void undo_backup(FILE *listing)
{
    if (backup_to == nullptr)
        return;
    if (deep_rename(backup_to, backup_from) != 0) {
        int saved = errno;
        error(0, saved, _("%s: Cannot rename to %s"), quote_colon(backup_to),
              quote_locale_n(1, backup_from));
        raise_exit_status(2);
    } else if (run_settings.verbose) {
        std::fprintf(listing, _("Renaming %s back to %s\n"),
                     quote_locale_n(0, backup_to), quote_locale_n(1, backup_from));
        std::fflush(listing);
    }
    forget_backup_name(&backup_to);
}

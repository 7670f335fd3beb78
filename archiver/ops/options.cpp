/*
 * Turns the command line into the program's settings. An old-style first word is rewritten into
 * separate options, the words of an environment variable are inserted, and getopt_long then feeds
 * each option or name to one switch, which writes writable_settings or queues names. Checks that
 * concern a single argument are made as it is scanned. Checks that depend on several options,
 * along with the defaults, wait until the scan is over, because options may come in many orders.
 * Errors leave through the usage or fatal exits, so a return to the caller means the settings
 * passed.
 */
#include "archiver/ops/options.h"

#include <errno.h>
#include <getopt.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/base/stdin_claim.h"
#include "archiver/format/buffer.h"
#include "archiver/format/filter.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/layout.h"
#include "archiver/format/owner_map.h"
#include "archiver/format/owners.h"
#include "archiver/ops/names.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/transform.h"
#include "archiver/support/getdate.h"
#include "support/backup.h"
#include "support/error.h"
#include "support/modechange.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/xstrtol.h"

namespace {

constexpr const char *STOWA_VERSION = "1.0";
// Stands in when neither -f nor the TAPE variable names an archive, and print_help quotes it as
// the default. Being "-", it is subject to the same checks in check_settings as a typed "-f -", so
// an append without -f or TAPE ends in a usage error.
constexpr const char *DEFAULT_ARCHIVE = "-";

// The leading '-' returns every name argument in place (code 1) so that -C
// and the names around it keep their order.
constexpr const char *SHORT_OPTIONS =
    "-01234567ABC:F:GH:I:JK:L:MN:OPRST:UV:WX:Zab:cdf:g:hijklmoprstuvwxyz";

// Codes of the options that have no short form.
enum long_only_option {
    // Starting at 256 keeps these codes clear of the character codes that short options return and
    // of code 1, which marks a name argument. handle_option switches on all of them together, so a
    // value inside the character range could collide with a letter. The numbers are used only
    // through their names, so entries may be added anywhere in the list.
    ANCHORED_OPTION = 256,
    ATIME_PRESERVE_OPTION,
    BACKUP_OPTION,
    BLOCK_COMPRESS_OPTION,
    CHECKPOINT_OPTION,
    CLAMP_MTIME_OPTION,
    COMPRESSION_LEVEL_OPTION,
    DELETE_OPTION,
    EXCLUDE_OPTION,
    EXCLUDE_CACHES_OPTION,
    EXCLUDE_VCS_OPTION,
    FORCE_LOCAL_OPTION,
    GROUP_OPTION,
    HELP_OPTION,
    LZ4_OPTION,
    LZIP_OPTION,
    IGNORE_CASE_OPTION,
    IGNORE_FAILED_READ_OPTION,
    KEEP_DIRECTORY_SYMLINK_OPTION,
    KEEP_NEWER_FILES_OPTION,
    MODE_OPTION,
    MTIME_OPTION,
    NEWER_MTIME_OPTION,
    NO_ANCHORED_OPTION,
    NO_IGNORE_CASE_OPTION,
    NO_RECURSION_OPTION,
    NO_SAME_OWNER_OPTION,
    NO_SAME_PERMISSIONS_OPTION,
    NO_WILDCARDS_OPTION,
    NO_WILDCARDS_MATCH_SLASH_OPTION,
    FOLLOW_OUTSIDE_LINKS_OPTION,
    NULL_OPTION,
    NUMERIC_OWNER_OPTION,
    OCCURRENCE_OPTION,
    ONE_TOP_LEVEL_OPTION,
    // The obsolete spellings have codes of their own, instead of sharing the code of their
    // replacement, so that handle_option can print a notice first. Apart from
    // OBSOLETE_BLOCK_COMPRESS, which ends after the notice, they then fall through to the case of
    // the current option.
    OBSOLETE_ABSOLUTE_NAMES,
    OBSOLETE_BLOCK_COMPRESS,
    OBSOLETE_BLOCKING_FACTOR,
    OBSOLETE_BLOCK_NUMBER,
    OBSOLETE_READ_FULL_RECORDS,
    OBSOLETE_TOUCH,
    OBSOLETE_VERSION_CONTROL,
    OVERWRITE_OPTION,
    OVERWRITE_DIR_OPTION,
    OWNER_OPTION,
    OWNER_MAP_OPTION,
    GROUP_MAP_OPTION,
    POSIX_OPTION,
    PRESERVE_OPTION,
    PROGRESS_OPTION,
    RECORD_SIZE_OPTION,
    RECURSION_OPTION,
    RECURSIVE_UNLINK_OPTION,
    REMOVE_FILES_OPTION,
    RSH_COMMAND_OPTION,
    SAME_OWNER_OPTION,
    SHOW_OMITTED_DIRS_OPTION,
    SHOW_TRANSFORMED_NAMES_OPTION,
    SKIP_OLD_FILES_OPTION,
    SORT_OPTION,
    STRIP_COMPONENTS_OPTION,
    SUFFIX_OPTION,
    THREADS_OPTION,
    TO_COMMAND_OPTION,
    SYNC_OPTION,
    TOTALS_OPTION,
    TRANSFORM_OPTION,
    VERSION_OPTION,
    VOLNO_FILE_OPTION,
    WARNING_OPTION,
    WILDCARDS_OPTION,
    WILDCARDS_MATCH_SLASH_OPTION,
    ZSTD_OPTION,
    ACLS_OPTION,
    NO_ACLS_OPTION,
    SELINUX_OPTION,
    NO_SELINUX_OPTION,
    XATTRS_OPTION,
    NO_XATTRS_OPTION,
    XATTRS_INCLUDE_OPTION,
    XATTRS_EXCLUDE_OPTION,
    CHECKPOINT_ACTION_OPTION,
    EXCLUDE_BACKUPS_OPTION,
    EXCLUDE_IGNORE_OPTION,
    EXCLUDE_IGNORE_RECURSIVE_OPTION,
    EXCLUDE_TAG_OPTION,
    EXCLUDE_TAG_ALL_OPTION,
    EXCLUDE_TAG_UNDER_OPTION,
    EXCLUDE_VCS_IGNORES_OPTION,
    FULL_TIME_OPTION,
    HOLE_DETECTION_OPTION,
    LZMA_OPTION,
    LZOP_OPTION,
    NO_AUTO_COMPRESS_OPTION,
    NO_NULL_OPTION,
    NO_VERBATIM_FILES_FROM_OPTION,
    QUOTING_STYLE_OPTION,
    UTC_OPTION,
    VERBATIM_FILES_FROM_OPTION,
};

// Maps each long name to a code. Where a short form exists the code is its letter, so both
// spellings reach the same case of handle_option. getopt_long also accepts unambiguous
// abbreviations, so a new row can make a shortened name ambiguous that worked before. The argument
// kind must agree with the colon in SHORT_OPTIONS, and the row of zeros at the end is what stops
// the search.
const struct option long_options[] = {
    {"absolute-names", no_argument, nullptr, 'P'},
    {"absolute-paths", no_argument, nullptr, OBSOLETE_ABSOLUTE_NAMES},
    {"acls", no_argument, nullptr, ACLS_OPTION},
    {"after-date", required_argument, nullptr, 'N'},
    {"anchored", no_argument, nullptr, ANCHORED_OPTION},
    {"append", no_argument, nullptr, 'r'},
    {"atime-preserve", no_argument, nullptr, ATIME_PRESERVE_OPTION},
    {"auto-compress", no_argument, nullptr, 'a'},
    {"backup", optional_argument, nullptr, BACKUP_OPTION},
    {"block-compress", no_argument, nullptr, OBSOLETE_BLOCK_COMPRESS},
    {"block-number", no_argument, nullptr, 'R'},
    {"block-size", required_argument, nullptr, OBSOLETE_BLOCKING_FACTOR},
    {"blocking-factor", required_argument, nullptr, 'b'},
    {"bzip2", no_argument, nullptr, 'j'},
    {"catenate", no_argument, nullptr, 'A'},
    {"checkpoint", optional_argument, nullptr, CHECKPOINT_OPTION},
    {"checkpoint-action", required_argument, nullptr, CHECKPOINT_ACTION_OPTION},
    {"clamp-mtime", no_argument, nullptr, CLAMP_MTIME_OPTION},
    {"compare", no_argument, nullptr, 'd'},
    {"compress", no_argument, nullptr, 'Z'},
    {"compression-level", required_argument, nullptr, COMPRESSION_LEVEL_OPTION},
    {"concatenate", no_argument, nullptr, 'A'},
    {"confirmation", no_argument, nullptr, 'w'},
    {"create", no_argument, nullptr, 'c'},
    {"delete", no_argument, nullptr, DELETE_OPTION},
    {"dereference", no_argument, nullptr, 'h'},
    {"diff", no_argument, nullptr, 'd'},
    {"directory", required_argument, nullptr, 'C'},
    {"exclude", required_argument, nullptr, EXCLUDE_OPTION},
    {"exclude-backups", no_argument, nullptr, EXCLUDE_BACKUPS_OPTION},
    {"exclude-caches", no_argument, nullptr, EXCLUDE_CACHES_OPTION},
    {"exclude-from", required_argument, nullptr, 'X'},
    {"exclude-ignore", required_argument, nullptr, EXCLUDE_IGNORE_OPTION},
    {"exclude-ignore-recursive", required_argument, nullptr, EXCLUDE_IGNORE_RECURSIVE_OPTION},
    {"exclude-tag", required_argument, nullptr, EXCLUDE_TAG_OPTION},
    {"exclude-tag-all", required_argument, nullptr, EXCLUDE_TAG_ALL_OPTION},
    {"exclude-tag-under", required_argument, nullptr, EXCLUDE_TAG_UNDER_OPTION},
    {"exclude-vcs", no_argument, nullptr, EXCLUDE_VCS_OPTION},
    {"exclude-vcs-ignores", no_argument, nullptr, EXCLUDE_VCS_IGNORES_OPTION},
    {"extract", no_argument, nullptr, 'x'},
    {"file", required_argument, nullptr, 'f'},
    {"files-from", required_argument, nullptr, 'T'},
    {"follow-outside-links", no_argument, nullptr, FOLLOW_OUTSIDE_LINKS_OPTION},
    {"force-local", no_argument, nullptr, FORCE_LOCAL_OPTION},
    {"format", required_argument, nullptr, 'H'},
    {"full-time", no_argument, nullptr, FULL_TIME_OPTION},
    {"get", no_argument, nullptr, 'x'},
    {"group", required_argument, nullptr, GROUP_OPTION},
    {"group-map", required_argument, nullptr, GROUP_MAP_OPTION},
    {"gunzip", no_argument, nullptr, 'z'},
    {"gzip", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"hole-detection", required_argument, nullptr, HOLE_DETECTION_OPTION},
    {"ignore-case", no_argument, nullptr, IGNORE_CASE_OPTION},
    {"ignore-failed-read", no_argument, nullptr, IGNORE_FAILED_READ_OPTION},
    {"ignore-zeros", no_argument, nullptr, 'i'},
    {"incremental", no_argument, nullptr, 'G'},
    {"info-script", required_argument, nullptr, 'F'},
    {"interactive", no_argument, nullptr, 'w'},
    {"keep-directory-symlink", no_argument, nullptr, KEEP_DIRECTORY_SYMLINK_OPTION},
    {"keep-newer-files", no_argument, nullptr, KEEP_NEWER_FILES_OPTION},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"label", required_argument, nullptr, 'V'},
    {"list", no_argument, nullptr, 't'},
    {"listed-incremental", required_argument, nullptr, 'g'},
    {"lz4", no_argument, nullptr, LZ4_OPTION},
    {"lzip", no_argument, nullptr, LZIP_OPTION},
    {"lzma", no_argument, nullptr, LZMA_OPTION},
    {"lzop", no_argument, nullptr, LZOP_OPTION},
    {"mode", required_argument, nullptr, MODE_OPTION},
    {"mtime", required_argument, nullptr, MTIME_OPTION},
    {"modification-time", no_argument, nullptr, OBSOLETE_TOUCH},
    {"multi-volume", no_argument, nullptr, 'M'},
    {"new-volume-script", required_argument, nullptr, 'F'},
    {"newer", required_argument, nullptr, 'N'},
    {"newer-mtime", required_argument, nullptr, NEWER_MTIME_OPTION},
    {"no-acls", no_argument, nullptr, NO_ACLS_OPTION},
    {"no-anchored", no_argument, nullptr, NO_ANCHORED_OPTION},
    {"no-auto-compress", no_argument, nullptr, NO_AUTO_COMPRESS_OPTION},
    {"no-ignore-case", no_argument, nullptr, NO_IGNORE_CASE_OPTION},
    {"no-null", no_argument, nullptr, NO_NULL_OPTION},
    {"no-recursion", no_argument, nullptr, NO_RECURSION_OPTION},
    {"no-same-owner", no_argument, nullptr, NO_SAME_OWNER_OPTION},
    {"no-same-permissions", no_argument, nullptr, NO_SAME_PERMISSIONS_OPTION},
    {"no-selinux", no_argument, nullptr, NO_SELINUX_OPTION},
    {"no-verbatim-files-from", no_argument, nullptr, NO_VERBATIM_FILES_FROM_OPTION},
    {"no-wildcards", no_argument, nullptr, NO_WILDCARDS_OPTION},
    {"no-wildcards-match-slash", no_argument, nullptr, NO_WILDCARDS_MATCH_SLASH_OPTION},
    {"no-xattrs", no_argument, nullptr, NO_XATTRS_OPTION},
    {"null", no_argument, nullptr, NULL_OPTION},
    {"numeric-owner", no_argument, nullptr, NUMERIC_OWNER_OPTION},
    {"occurrence", optional_argument, nullptr, OCCURRENCE_OPTION},
    {"old-archive", no_argument, nullptr, 'o'},
    {"one-file-system", no_argument, nullptr, 'l'},
    {"one-top-level", optional_argument, nullptr, ONE_TOP_LEVEL_OPTION},
    {"overwrite", no_argument, nullptr, OVERWRITE_OPTION},
    {"overwrite-dir", no_argument, nullptr, OVERWRITE_DIR_OPTION},
    {"owner", required_argument, nullptr, OWNER_OPTION},
    {"owner-map", required_argument, nullptr, OWNER_MAP_OPTION},
    {"portability", no_argument, nullptr, 'o'},
    {"posix", no_argument, nullptr, POSIX_OPTION},
    {"preserve", no_argument, nullptr, PRESERVE_OPTION},
    {"preserve-order", no_argument, nullptr, 's'},
    {"preserve-permissions", no_argument, nullptr, 'p'},
    {"progress", no_argument, nullptr, PROGRESS_OPTION},
    {"quoting-style", required_argument, nullptr, QUOTING_STYLE_OPTION},
    {"read-full-blocks", no_argument, nullptr, OBSOLETE_READ_FULL_RECORDS},
    {"read-full-records", no_argument, nullptr, 'B'},
    {"record-number", no_argument, nullptr, OBSOLETE_BLOCK_NUMBER},
    {"record-size", required_argument, nullptr, RECORD_SIZE_OPTION},
    {"recursion", no_argument, nullptr, RECURSION_OPTION},
    {"recursive-unlink", no_argument, nullptr, RECURSIVE_UNLINK_OPTION},
    {"remove-files", no_argument, nullptr, REMOVE_FILES_OPTION},
    {"rsh-command", required_argument, nullptr, RSH_COMMAND_OPTION},
    {"same-order", no_argument, nullptr, 's'},
    {"same-owner", no_argument, nullptr, SAME_OWNER_OPTION},
    {"same-permissions", no_argument, nullptr, 'p'},
    {"selinux", no_argument, nullptr, SELINUX_OPTION},
    {"show-omitted-dirs", no_argument, nullptr, SHOW_OMITTED_DIRS_OPTION},
    {"show-transformed-names", no_argument, nullptr, SHOW_TRANSFORMED_NAMES_OPTION},
    {"skip-old-files", no_argument, nullptr, SKIP_OLD_FILES_OPTION},
    {"sort", required_argument, nullptr, SORT_OPTION},
    {"sparse", no_argument, nullptr, 'S'},
    {"starting-file", required_argument, nullptr, 'K'},
    {"strip-components", required_argument, nullptr, STRIP_COMPONENTS_OPTION},
    {"suffix", required_argument, nullptr, SUFFIX_OPTION},
    {"sync", no_argument, nullptr, SYNC_OPTION},
    {"tape-length", required_argument, nullptr, 'L'},
    {"to-command", required_argument, nullptr, TO_COMMAND_OPTION},
    {"to-stdout", no_argument, nullptr, 'O'},
    {"threads", required_argument, nullptr, THREADS_OPTION},
    {"totals", no_argument, nullptr, TOTALS_OPTION},
    {"transform", required_argument, nullptr, TRANSFORM_OPTION},
    {"touch", no_argument, nullptr, 'm'},
    {"uncompress", no_argument, nullptr, 'Z'},
    {"ungzip", no_argument, nullptr, 'z'},
    {"unlink-first", no_argument, nullptr, 'U'},
    {"update", no_argument, nullptr, 'u'},
    {"use-compress-program", required_argument, nullptr, 'I'},
    {"utc", no_argument, nullptr, UTC_OPTION},
    {"verbatim-files-from", no_argument, nullptr, VERBATIM_FILES_FROM_OPTION},
    {"verbose", no_argument, nullptr, 'v'},
    {"verify", no_argument, nullptr, 'W'},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"version-control", required_argument, nullptr, OBSOLETE_VERSION_CONTROL},
    {"volno-file", required_argument, nullptr, VOLNO_FILE_OPTION},
    {"warning", required_argument, nullptr, WARNING_OPTION},
    {"wildcards", no_argument, nullptr, WILDCARDS_OPTION},
    {"wildcards-match-slash", no_argument, nullptr, WILDCARDS_MATCH_SLASH_OPTION},
    {"xattrs", no_argument, nullptr, XATTRS_OPTION},
    {"xattrs-exclude", required_argument, nullptr, XATTRS_EXCLUDE_OPTION},
    {"xattrs-include", required_argument, nullptr, XATTRS_INCLUDE_OPTION},
    {"xz", no_argument, nullptr, 'J'},
    {"zstd", no_argument, nullptr, ZSTD_OPTION},
    {nullptr, 0, nullptr, 0},
};

// What the scan keeps between its steps.
struct option_scan_state {
    // Name arguments seen (-C and its directory do not count).
    int name_arguments_counted = 0;
    // The rebuilt argument vector; it and its texts live until exit because
    // queued names and settings point into it.
    std::vector<char *> rebuilt_arguments;
};

// Shared by the steps of the scan: queue_name raises the counter and check_settings reads it to
// tell whether names were given. Static storage also keeps the argument pointers usable after
// parse_command_line has returned.
option_scan_state option_scan;

// For errors that concern a combination of options rather than one argument. Status 0 makes error
// return after printing, so that show_usage(2) can follow and end the program. Callers rely on
// this not returning and carry on without a return of their own.
[[noreturn]] void usage_error(const char *message)
{
    error(0, 0, "%s", message);
    show_usage(2);
}

// "ARG: MESSAGE" with the argument quoted, then the usage hint.
[[noreturn]] void argument_usage_error(const char *argument, const char *message)
{
    // quote_colon is given the argument because the message puts a colon right after it. Callers
    // use this as the failing branch of a check and then go straight on to store the value, which
    // is sound only because control does not come back.
    error(0, 0, "%s: %s", quote_colon(argument), message);
    show_usage(2);
}

// Unlike argument_usage_error this gives no usage text: set_owner and set_group call it when a
// name cannot be resolved, which says nothing about how the option was used. It ends through
// exit_unrecoverable rather than show_usage.
[[noreturn]] void argument_fatal(const char *argument, const char *message)
{
    error(0, 0, "%s: %s", quote_colon(argument), message);
    exit_unrecoverable();
}

// Only prints a notice and returns. The option still takes effect where its case in handle_option
// falls through to the current one.
void obsolete_option(const char *message)
{
    error(0, 0, "%s", message);
}

// A plain decimal number with nothing after it, or false.
bool decimal_argument(const char *text, std::uintmax_t *value)
{
    // The value may be used only after a true result. Callers therefore test this first and the
    // range second in one condition, so that the short circuit keeps them from comparing a number
    // that was not read.
    return xstrtoumax(text, nullptr, 10, value, "") == CONV_OK;
}

// The same operation may be given twice, but two different ones are refused: "-x -x" passes while
// "-x -t" is a usage error. This also holds between the words of STOWA_OPTIONS and the command
// line, since both go through the same scan.
void set_operation(operation_kind operation)
{
    if (writable_settings.operation != op_none && writable_settings.operation != operation)
        usage_error(_("You may not specify more than one `-Acdtrux' option"));
    writable_settings.operation = operation;
}

// `option` is the option as typed, kept for messages about it.
void set_compress_program(const char *program, const char *option)
{
    // The comparison is by text, so "-z -I gzip" agree while "-z -J" conflict. check_settings
    // relies on the same test when it passes in the program that belongs to the archive suffix.
    // Only pointers are stored, so the caller must hand over literals or argument texts that
    // outlive the run.
    if (writable_settings.compress_program &&
        std::strcmp(writable_settings.compress_program, program) != 0)
        usage_error(_("Conflicting compression options"));
    writable_settings.compress_program = program;
    writable_settings.compress_option = option;
}

// Only a rough limit is applied here, enough for the cast to int. Whether the level suits the
// compressor cannot be known yet, since the program may be named by a later option or by the
// archive suffix, so check_compression_level settles that after the scan.
void set_compression_level(const char *text)
{
    std::uintmax_t level;
    if (!decimal_argument(text, &level) || level > 99)
        argument_usage_error(text, _("Invalid compression level"));
    writable_settings.compression_level = static_cast<int>(level);
}

// The level reaches the compressor in that program's own form, so it must
// be one the program knows; a command given whole carries its own options.
void check_compression_level()
{
    const archiver_settings &s = run_settings;
    // A level without a compressor passes without complaint, because there is no range to hold it
    // against. That is why check_settings must call this after the archive suffix has had its
    // chance to choose the program.
    if (s.compression_level == COMPRESSION_LEVEL_UNSET || s.compress_program == nullptr)
        return;
    // This looks at how the program was given, not at its name. "-z --compression-level=9" goes on
    // to the range test, while "-I gzip --compression-level=9" is refused although both name gzip.
    if (s.compress_command_given)
        usage_error(_("--compression-level cannot be used with -I; "
                      "give the level in the command"));
    int lowest, highest;
    // The two bounds have no initial value and are read only after the call has returned true. The
    // false branch does not return, so the comparison below cannot meet them unset.
    if (!compression_level_range(s.compress_program, &lowest, &highest)) {
        error(0, 0, _("%s does not take a compression level"), s.compress_program);
        show_usage(2);
    }
    // This message needs four values, which usage_error cannot format, so error and show_usage are
    // called directly. Both bounds are themselves allowed levels.
    if (s.compression_level < lowest || s.compression_level > highest) {
        error(0, 0, _("%d: Invalid compression level for %s (%d to %d)"), s.compression_level,
              s.compress_program, lowest, highest);
        show_usage(2);
    }
}

// --threads=N: the workers of a compressing codec; 0 is every core.
void set_compress_threads(const char *text)
{
    std::uintmax_t count = 0;
    // Zero is let through on purpose, as it asks for every core. The upper limit of 1024 also
    // keeps the value well inside an int for the cast below.
    if (!decimal_argument(text, &count) || count > 1024)
        argument_usage_error(text, _("Invalid number of threads"));
    writable_settings.compress_threads = static_cast<int>(count);
}

// Compares layouts and not option names. "-o --format=v7" agree, as do "--posix --format=ustar",
// since each pair leads to the same value. "--posix --format=posix" conflict, because the first
// stands for fmt_posix_ext and the second for fmt_extended.
void set_write_format(header_format format)
{
    if (writable_settings.write_format != fmt_unset && writable_settings.write_format != format)
        usage_error(_("Conflicting archive format options"));
    writable_settings.write_format = format;
}

// --format=FORMAT: the names of the layouts that can be written.
void set_named_format(const char *text)
{
    static const struct {
        const char *name;
        header_format format;
    } formats[] = {
        {"v7", fmt_v7},           {"legacy", fmt_legacy},
        {"ustar", fmt_posix_ext}, {"extended", fmt_extended},
        {"posix", fmt_extended},  // the name the extended layout is known by elsewhere
    };
    // The name must match exactly, case included. The choice goes through set_write_format so that
    // --format is held against -o and --posix, and two --format options against each other.
    for (const auto &entry : formats)
        if (std::strcmp(text, entry.name) == 0) {
            set_write_format(entry.format);
            return;
        }
    argument_usage_error(text, _("Invalid archive format"));
}

// Sets both the block count and the record size, as set_record_size does, so the two settings
// agree whichever option came last. With 20 the record size becomes 20 x 512 = 10240 bytes.
// Repeating either option is allowed and the last one holds.
void set_blocking_factor(const char *text)
{
    std::uintmax_t blocks;
    // The record size, blocks x 512, must fit 32 bits.
    if (!decimal_argument(text, &blocks) || blocks < 1 || blocks > 8388607)
        argument_usage_error(text, _("Invalid blocking factor"));
    writable_settings.blocking_factor = static_cast<int>(blocks);
    // The cast comes before the multiplication so that the product is formed in unsigned 32-bit
    // arithmetic. The largest factor gives 8388607 x 512 = 4294966784, which fits there but not in
    // a signed int; one block more would be exactly 2 to the power 32 and wrap to zero.
    writable_settings.record_size = static_cast<std::uint32_t>(blocks) * BLOCK_SIZE;
}

// The counterpart of set_blocking_factor, starting from bytes. 10240 is accepted and gives 20
// blocks, while 10000 leaves a remainder of 272 and is refused, since a record must hold whole
// blocks.
void set_record_size(const char *text)
{
    std::uintmax_t size;
    // The range test comes before the cast below, which would otherwise silently drop the upper
    // bits of a larger number.
    if (!decimal_argument(text, &size) || size > UINT32_MAX)
        argument_usage_error(text, _("Invalid record size"));
    if (size % BLOCK_SIZE != 0) {
        error(0, 0, _("Record size must be a multiple of %d."), BLOCK_SIZE);
        show_usage(2);
    }
    writable_settings.record_size = static_cast<std::uint32_t>(size);
    writable_settings.blocking_factor = static_cast<int>(size / BLOCK_SIZE);
}

// The length is kept as a double, so multiplying by 1024 cannot overflow even for the largest
// number the parser returns; an argument of 100 is stored as 102400 bytes. It also switches on
// multi-volume mode, so the rules check_settings has for -M apply to -L as well.
void set_tape_length(const char *text)
{
    std::uintmax_t kilobytes;
    if (!decimal_argument(text, &kilobytes))
        argument_usage_error(text, _("Invalid tape length"));
    writable_settings.tape_length = static_cast<double>(kilobytes) * 1024.0;
    writable_settings.multi_volume = true;
}

// A user or group: a known name of at most 31 characters, else a decimal
// number that fits 32 bits.
bool id_argument(const char *text, bool (*lookup)(const char *, std::uint32_t *), std::uint32_t *id)
{
    // The name is tried before the number, so a user whose name is "1000" wins over the numeric id
    // 1000. A text longer than 31 characters skips the lookup and can only succeed as a number.
    if (std::strlen(text) <= 31 && lookup(text, id))
        return true;
    std::uintmax_t number;
    // On this path the id has not been assigned, so a caller must not use it after a false result.
    // set_owner and set_group stop the program in that case.
    if (!decimal_argument(text, &number) || number > UINT32_MAX)
        return false;
    *id = static_cast<std::uint32_t>(number);
    return true;
}

// Adapts the user lookup to the signature id_argument expects, so that users and groups can share
// one parser. The id is written only on success, which lets id_argument go on to the numeric
// reading after a miss.
bool lookup_user(const char *name, std::uint32_t *id)
{
    uid_t uid;
    if (!user_name_to_uid(name, &uid))
        return false;
    *id = uid;
    return true;
}

// The group twin of lookup_user, needed as a separate function because the underlying call fills a
// gid_t.
bool lookup_group(const char *name, std::uint32_t *id)
{
    gid_t gid;
    if (!group_name_to_gid(name, &gid))
        return false;
    *id = gid;
    return true;
}

// The lookup happens while the option is scanned, so an unknown name stops the program before any
// operation starts. A repeated option simply replaces the id.
void set_owner(const char *text)
{
    std::uint32_t id;
    if (!id_argument(text, lookup_user, &id))
        argument_fatal(text, _("Invalid owner"));
    writable_settings.owner_override = id;
}

// Works like set_owner with the group lookup; the two overrides are independent, and giving one
// leaves the other as it was.
void set_group(const char *text)
{
    std::uint32_t id;
    if (!id_argument(text, lookup_group, &id))
        argument_fatal(text, _("Invalid group"));
    writable_settings.group_override = id;
}

// Compiles the text once, so that later users of the setting get a ready list of changes. An
// invalid text ends in exit_unrecoverable. The cases other than MODE_COMPILED have no break
// because the calls in them do not come back.
void set_mode_changes(const char *text)
{
    mode_change *changes = nullptr;
    switch (
        mode_compile_changes(text, MODE_MASK_EQUALS | MODE_MASK_PLUS | MODE_MASK_MINUS, &changes)) {
    case MODE_COMPILED: break;
    case MODE_MEMORY_EXHAUSTED: memory_exhausted();
    case MODE_INVALID: error(0, 0, "%s", _("Invalid mode given on option")); exit_unrecoverable();
    }
    // Frees the list of an earlier --mode before storing the new one, so the last option replaces
    // the others instead of adding to them. It comes after the compilation has succeeded. The cast
    // is needed because the setting holds a pointer to const.
    mode_free_changes(const_cast<mode_change *>(writable_settings.mode_changes));
    writable_settings.mode_changes = changes;
}

// Every option that takes a date reads it here: a file's modification time
// when the text starts with '/' or '.', else "@SECONDS" or a date text.  A
// text that names no date is a usage error: a threshold or a stored time
// guessed in its place would archive the wrong files or times silently.
struct timespec date_argument(const char *text)
{
    struct timespec when;
    // Only a leading '/' or '.' marks a file, so a file in the current directory must be written
    // as "./stamp"; plain "stamp" would be read as a date text.
    if (text[0] == '/' || text[0] == '.') {
        struct stat status;
        // Uses the setting as it stands at this point of the scan. For a symbolic link the time of
        // its target is taken only when -h came earlier on the line; otherwise lstat gives the
        // time of the link itself.
        int result = writable_settings.dereference ? stat(text, &status) : lstat(text, &status);
        if (result != 0) {
            stat_error(text);
            usage_error(_("Date file not found"));
        }
        // The whole timespec is returned, so the fraction of a second of the file's time is kept.
        // Both callers store the two parts separately.
        return status.st_mtim;
    }
    locale_needed();
    if (!parse_date_exact(text, nullptr, &when))
        argument_usage_error(text, _("Invalid date"));
    return when;
}

// -N and --newer-mtime share this one threshold, so giving both, or either one twice, is refused.
// What sets them apart is newer_by_ctime_too, which handle_option turns on for -N only.
void set_newer_time(const char *text)
{
    if (writable_settings.newer_time != NEWER_TIME_UNSET)
        usage_error(_("More than one threshold date"));
    struct timespec when = date_argument(text);
    writable_settings.newer_time = when.tv_sec;
    writable_settings.newer_time_nsec = when.tv_nsec;
}

// mtime_given records that a time was chosen, so no number of seconds has to be reserved to mean
// "none"; check_settings reads it to accept --clamp-mtime. Unlike the threshold of set_newer_time,
// a repeated --mtime is allowed and the last one holds.
void set_forced_mtime(const char *text)
{
    struct timespec when = date_argument(text);
    writable_settings.forced_mtime = when.tv_sec;
    writable_settings.forced_mtime_nsec = when.tv_nsec;
    writable_settings.mtime_given = true;
}

// --warning=KEYWORD turns a warning back on, --warning=no-KEYWORD off;
// "all" and "none" (and "no-all") set every one at once.
void set_warning(const char *text)
{
    static const struct {
        const char *keyword;
        unsigned bits;
    } keywords[] = {
        {"file-changed", WARNING_FILE_CHANGED},
        {"file-removed", WARNING_FILE_REMOVED},
        {"timestamp", WARNING_TIMESTAMP},
        {"unknown-keyword", WARNING_UNKNOWN_KEYWORD},
        {"all", WARNING_ALL},
    };
    // "none" is handled before the table because it is no entry there and does not begin with
    // "no-" either. Since options apply in order, "--warning=none --warning=timestamp" leaves only
    // the timestamp warning on, while the reverse order silences everything.
    if (std::strcmp(text, "none") == 0) {
        writable_settings.silenced_warnings = WARNING_ALL;
        return;
    }
    // The setting holds the silenced warnings, so the sense is reversed: "no-timestamp" sets the
    // bit and "timestamp" clears it. For "no-timestamp" the keyword looked up begins at the fourth
    // character. With "all" the same two branches set or clear every bit of WARNING_ALL.
    bool off = std::strncmp(text, "no-", 3) == 0;
    const char *keyword = off ? text + 3 : text;
    for (const auto &entry : keywords)
        if (std::strcmp(keyword, entry.keyword) == 0) {
            if (off)
                writable_settings.silenced_warnings |= entry.bits;
            else
                writable_settings.silenced_warnings &= ~entry.bits;
            return;
        }
    argument_usage_error(text, _("Invalid warning keyword"));
}

// A count of 0 is accepted and strips nothing. The upper limit keeps the value inside an unsigned
// int for the cast.
void set_strip_components(const char *text)
{
    std::uintmax_t count;
    if (!decimal_argument(text, &count) || count > 100000)
        argument_usage_error(text, _("Invalid number of components"));
    writable_settings.strip_components = static_cast<unsigned>(count);
}

// The name of a file looked for in each directory: one component.
const char *entry_file_name(const char *text)
{
    // A slash would lead out of the directory being looked at, and an empty name, "." or ".."
    // would name a directory instead of a file in it. The text is returned unchanged so that
    // callers can check and store it in one expression.
    if (text[0] == '\0' || std::strchr(text, '/') != nullptr || std::strcmp(text, ".") == 0 ||
        std::strcmp(text, "..") == 0)
        argument_usage_error(text, _("File name must be a single component"));
    return text;
}

// Tags add up: each option appends one, and the three kinds may be mixed on one command line. The
// kind travels with the name because --exclude-tag, --exclude-tag-under and --exclude-tag-all
// differ only in what is left out once the file is found.
void add_exclude_tag(const char *text, exclude_tag_kind kind)
{
    writable_settings.exclude_tags.push_back({entry_file_name(text), kind});
}

// The index of `text` among the null-ended `names`, or -1.
int keyword_index(const char *text, const char *const *names)
{
    // Callers use the result as an index into a second array of values. Both arrays must therefore
    // keep the same order, and only the array of names has the null entry at its end. An
    // abbreviation does not match.
    for (int i = 0; names[i] != nullptr; ++i)
        if (std::strcmp(text, names[i]) == 0)
            return i;
    return -1;
}

// The position of the keyword picks the value: "inode" is found at 2, and orders[2] is
// order_inode. A new order must be added at the same place in both arrays and to the error text.
void set_sort_order(const char *text)
{
    static const char *const names[] = {"none", "name", "inode", nullptr};
    static const entry_order orders[] = {order_none, order_name, order_inode};
    int at = keyword_index(text, names);
    if (at < 0)
        argument_usage_error(text, _("Invalid sort order (none, name or inode)"));
    writable_settings.sort_order = orders[at];
}

// Choosing a method also turns on sparse handling, so the user need not add -S. The consequence is
// that check_settings refuses --hole-detection with the v7 layout, just as it refuses -S itself.
void set_hole_detection(const char *text)
{
    static const char *const names[] = {"seek", "raw", nullptr};
    static const hole_detection_kind kinds[] = {holes_seek, holes_raw};
    int at = keyword_index(text, names);
    if (at < 0)
        argument_usage_error(text, _("Invalid hole detection method (seek or raw)"));
    writable_settings.hole_detection = kinds[at];
    writable_settings.sparse = true;
}

// The styles a user may pick; the locale styles stay for messages.
void set_quoting_style(const char *text)
{
    static const char *const names[] = {"literal", "shell", "shell-always", "c", "escape", nullptr};
    static const quoting_style styles[] = {QS_LITERAL, QS_SHELL, QS_SHELL_ALWAYS, QS_C, QS_ESCAPE};
    int at = keyword_index(text, names);
    if (at < 0)
        argument_usage_error(
            text, _("Invalid quoting style (literal, shell, shell-always, c or escape)"));
    // The style goes to the quoting module at once instead of into the settings. The null first
    // argument selects that module's default options, so this applies beyond the listing code.
    set_default_quote_style(nullptr, styles[at]);
}

void set_checkpoint_interval(const char *text)
{
    // Checkpoints are switched on before the argument is looked at, because --checkpoint without a
    // number is complete in itself. In that case the interval keeps the value it already had, so
    // "--checkpoint=5 --checkpoint" still runs every 5 records.
    writable_settings.checkpoint = true;
    if (text == nullptr)
        return;
    std::uintmax_t records;
    if (!decimal_argument(text, &records) || records < 1 || records > UINT_MAX)
        argument_usage_error(text, _("Invalid checkpoint interval"));
    writable_settings.checkpoint_interval = static_cast<unsigned>(records);
}

// dot, bell, echo[=TEXT], ttyout=TEXT, exec=COMMAND.
void add_checkpoint_action(const char *text)
{
    static const struct {
        const char *name;
        checkpoint_action_kind kind;
        int text_wanted;  // 0 none, 1 optional, 2 required
    } actions[] = {
        {"dot", checkpoint_dot, 0},       {".", checkpoint_dot, 0},
        {"bell", checkpoint_bell, 0},     {"echo", checkpoint_echo, 1},
        {"ttyout", checkpoint_ttyout, 2}, {"exec", checkpoint_exec, 2},
    };
    // Only the first '=' separates name from text, so "echo=a=b" gives the action echo with the
    // text "a=b". Without a '=' the whole argument is the name.
    const char *equals = std::strchr(text, '=');
    std::size_t length = equals ? static_cast<std::size_t>(equals - text) : std::strlen(text);
    for (const auto &action : actions) {
        // The lengths are compared first because strncmp alone would accept a shortened name: "ec"
        // agrees with the first two characters of "echo". The name part of the argument has no NUL
        // of its own when a '=' follows, so strcmp cannot be used.
        if (std::strlen(action.name) != length || std::strncmp(text, action.name, length) != 0)
            continue;
        // The name was found but its text does not suit it, as in "dot=x" or a bare "ttyout".
        // Leaving the loop leads to the same error as an unknown name, since no other entry can
        // match.
        if ((equals && action.text_wanted == 0) || (!equals && action.text_wanted == 2))
            break;
        // The stored text points into the argument, past the '=', and is null when none was given,
        // so echo with and without a text can be told apart. Actions collect in the order given.
        // Naming one is enough to switch checkpoints on.
        writable_settings.checkpoint_actions.push_back(
            {action.kind, equals ? equals + 1 : nullptr});
        writable_settings.checkpoint = true;
        return;
    }
    argument_usage_error(text, _("Invalid checkpoint action"));
}

// --one-top-level[=DIR]: without DIR the directory is named after the
// archive, which can only be done once every -f is known (check_settings).
// DIR is a name inside the extraction directory: -C chooses where that is.
void set_one_top_level(const char *text)
{
    // The empty string is a marker that check_settings replaces by a name made from the archive.
    // An empty DIR typed by the user is refused below, so the marker cannot be confused with an
    // argument.
    if (!text) {
        writable_settings.one_top_level = "";
        return;
    }
    if (text[0] == '\0' || text[0] == '/' || has_dotdot_component(text))
        argument_usage_error(text, _("--one-top-level needs a directory inside the extraction "
                                     "directory (use -C to extract elsewhere)"));
    std::string top = text;
    // Takes off trailing slashes, so "out//" becomes "out". The text does not begin with a slash
    // at this point, so at least one character is left.
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    // The local string ends with this function while the setting is a plain pointer, so it needs a
    // copy that stays allocated.
    writable_settings.one_top_level = strdup_or_die(top.c_str());
}

void set_to_command(const char *text)
{
    // --to-command itself sets to_stdout further down, so that flag alone does not prove that -O
    // was given. Testing for a missing to_command as well lets --to-command be repeated, the last
    // command holding, while a real -O before it is refused. The case for 'O' makes the opposite
    // test, so the order of the two options does not matter.
    if (writable_settings.to_stdout && !writable_settings.to_command)
        usage_error(_("Cannot combine --to-command and --to-stdout"));
    if (text[0] == '\0')
        usage_error(_("--to-command needs a command"));
    writable_settings.to_command = text;
    // The data goes to the command and nothing is made on disk, as with -O.
    writable_settings.to_stdout = true;
}

void set_occurrence(const char *text)
{
    std::uintmax_t count = 1;
    // Zero is refused because in the setting it means that --occurrence is off: check_settings
    // tests the value for truth. With no argument the initial 1 stays, which asks for the first
    // member.
    if (text && (!decimal_argument(text, &count) || count == 0))
        argument_usage_error(text, _("Invalid number"));
    writable_settings.occurrence = count;
}

// The directory --one-top-level names after the archive: its last
// component less a compression suffix and then less ".stowa".  Empty when
// nothing was taken off (a directory of the archive's own name would
// collide with it) or nothing is left.
std::string top_level_from_archive(const char *archive)
{
    // With "dir/backup.stowa.gz", and ".gz" reported as the compression suffix, the name becomes
    // "backup.stowa.gz", then "backup.stowa", then "backup". A plain "backup" loses nothing and
    // gives an empty result, which check_settings turns into an error asking for DIR.
    std::string name = archive;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // Measured after the directory part is gone, so that only a removed suffix counts as a change.
    // Taken earlier, "dir/backup" would seem shortened and the result would be the archive's own
    // name.
    size_t before = name.size();
    if (const char *suffix = compression_suffix_of(name.c_str()))
        name.resize(name.size() - std::strlen(suffix));
    static const char archive_suffix[] = ".stowa";
    size_t length = sizeof archive_suffix - 1;
    // The name must be longer than the suffix, so an archive called just ".stowa" is left as it is
    // and yields no directory.
    if (name.size() > length && name.compare(name.size() - length, length, archive_suffix) == 0)
        name.resize(name.size() - length);
    // Removing a suffix can leave a name that is no new directory: "..stowa" becomes "." and
    // "...stowa" becomes "..". Extracting into either would defeat the option, so they count as no
    // name.
    if (name.size() == before || name.empty() || name == "." || name == "..")
        return std::string();
    return name;
}

void add_transform_or_die(const char *expression)
{
    // The problem text is filled in by the parser of the expression and is used only on failure.
    // Checking happens during the scan, so a bad expression stops the program before any member is
    // touched.
    std::string problem;
    if (add_name_transform(expression, &problem))
        return;
    // Quoted whole, so that its backslashes show as they were typed.
    error(0, 0, "%s: %s%s", quote_name_style(0, QS_SHELL_ALWAYS, expression),
          _("Invalid transform expression: "), problem.c_str());
    show_usage(2);
}

void add_exclusions_or_die(const char *file_name)
{
    // The patterns get the matching flags in force at this point of the scan, as with --exclude.
    // Each line is one pattern; the terminator is a newline even after --null, which changes only
    // the setting name_terminator.
    if (add_exclusions_from_file(
            file_name, writable_settings.exclude_flags | writable_settings.recursion, '\n') != 0) {
        error(0, errno, "%s", quote_colon(file_name));
        exit_unrecoverable();
    }
}

// The way by which real names enter the queue. -C bypasses it and calls names_queue_arg directly,
// so its two entries are not counted and "-c -C dir" alone still counts as having no names. The
// queue keeps the pointer, so the text must outlive the scan.
void queue_name(const char *name)
{
    names_queue_arg(name);
    progress_note_operand(name);
    ++option_scan.name_arguments_counted;
}

// Gives a text the lifetime that settings and queued names need, since they keep pointers. Nothing
// here frees the copies.
char *copy_text(const std::string &text)
{
    return strdup_or_die(text.c_str());
}

// Rewrites "stowa cvbf 20 out.a x" as "stowa -c -v -b 20 -f out.a x": each
// letter of the bundle becomes an option, and a letter that takes an
// argument takes the next unused argument after the bundle.
std::vector<char *> expand_old_bundle(int argc, char **argv)
{
    std::vector<char *> result;
    result.push_back(argv[0]);
    // A first argument with a leading '-' means modern options, so the arguments are copied
    // unchanged. With no arguments at all the range is empty and only the program name is
    // returned.
    if (argc < 2 || argv[1][0] == '-') {
        result.insert(result.end(), argv + 1, argv + argc);
        return result;
    }
    // Index 1 is the bundle itself, so arguments for its letters are taken from index 2 on. In
    // "cvbf 20 out.a x", b takes "20" and moves this to 3, f takes "out.a" and moves it to 4, and
    // "x" is left for the final copy.
    int next_unused = 2;
    for (const char *letter = argv[1]; *letter; ++letter) {
        char option_text[3] = {'-', *letter, '\0'};
        result.push_back(copy_text(option_text));
        // The search skips the leading '-' of the option string, which is a mode mark and no
        // option. A colon in the bundle is excluded because it would be found as the mark behind
        // some letter. An unknown letter is passed on as an option, so that the scanner reports it
        // in the usual way.
        const char *in_table = std::strchr(SHORT_OPTIONS + 1, *letter);
        if (in_table && *letter != ':' && in_table[1] == ':') {
            if (next_unused >= argc) {
                error(0, 0, _("Old option `%c' requires an argument."), *letter);
                show_usage(2);
            }
            // The argument is placed right behind its letter as a word of its own, which is how
            // getopt expects it.
            result.push_back(argv[next_unused++]);
        }
    }
    // Arguments that no letter used follow in their old order. They may be names or further
    // options, since the scanner sees them like any others.
    result.insert(result.end(), argv + next_unused, argv + argc);
    return result;
}

// The words of STOWA_OPTIONS go right after the program name, as if typed
// first, so that the command line can override them.
void insert_environment_options(std::vector<char *> &arguments)
{
    const char *value = std::getenv("STOWA_OPTIONS");
    if (!value)
        return;
    std::vector<char *> words;
    for (const std::string &word : split_option_words(value))
        words.push_back(copy_text(word));
    // Insertion at the second place puts the words ahead of everything typed. For settings where
    // the last value holds, the command line wins; for those that refuse a second, different
    // value, such as the operation or the compressor, the two sources conflict. This must run
    // after expand_old_bundle, which looks for the bundle in the first place after the program
    // name.
    arguments.insert(arguments.begin() + 1, words.begin(), words.end());
}

// Applies one scanned option. Cases with a single effect set it here, and those that parse or
// check an argument call a helper. Settings change at once, so options that read others, such as
// date_argument or the exclusion cases, see only what came earlier on the line. The argument is
// null for options without one.
void handle_option(int code, const char *argument)
{
    switch (code) {
    // The leading '-' of SHORT_OPTIONS makes getopt_long return this code for each argument that
    // is no option, with the text as its argument.
    case 1: queue_name(argument); break;

    case 'A': set_operation(op_catenate); break;
    case 'c': set_operation(op_create); break;
    case 'd': set_operation(op_compare); break;
    case DELETE_OPTION: set_operation(op_delete); break;
    case 'r': set_operation(op_append); break;
    // Listing raises the verbosity by one each time it is given, so "-tv" raises it by two. Code
    // that reads verbose has to allow for this extra step when listing.
    case 't':
        set_operation(op_list);
        ++writable_settings.verbose;
        break;
    case 'u': set_operation(op_update); break;
    case 'x': set_operation(op_extract); break;

    case 'W': writable_settings.verify = true; break;
    case REMOVE_FILES_OPTION: writable_settings.remove_files = true; break;
    // The options that store existing_file_policy here exclude one another by overwriting, so the
    // last one given holds without an error. --recursive-unlink is the exception: it has a flag of
    // its own, and check_settings then forces policy_unlink_first whatever came last.
    case 'k': writable_settings.existing_file_policy = policy_keep; break;
    case OVERWRITE_OPTION: writable_settings.existing_file_policy = policy_overwrite; break;
    case SKIP_OLD_FILES_OPTION: writable_settings.existing_file_policy = policy_skip_old; break;
    case KEEP_NEWER_FILES_OPTION: writable_settings.existing_file_policy = policy_keep_newer; break;
    case KEEP_DIRECTORY_SYMLINK_OPTION: writable_settings.keep_directory_symlink = true; break;
    case ONE_TOP_LEVEL_OPTION: set_one_top_level(argument); break;
    case TO_COMMAND_OPTION: set_to_command(argument); break;
    case OCCURRENCE_OPTION: set_occurrence(argument); break;
    case SHOW_TRANSFORMED_NAMES_OPTION: writable_settings.show_transformed_names = true; break;
    case OWNER_MAP_OPTION: writable_settings.owner_map = argument; break;
    case GROUP_MAP_OPTION: writable_settings.group_map = argument; break;
    case FOLLOW_OUTSIDE_LINKS_OPTION: writable_settings.follow_outside_links = true; break;
    case SYNC_OPTION: writable_settings.sync_extracted = true; break;
    case OVERWRITE_DIR_OPTION: writable_settings.existing_file_policy = policy_overwrite_dir; break;
    case 'U': writable_settings.existing_file_policy = policy_unlink_first; break;
    case RECURSIVE_UNLINK_OPTION: writable_settings.recursive_unlink = true; break;
    case 'S': writable_settings.sparse = true; break;
    // Mirrors the test in set_to_command. An earlier --to-command has already set to_stdout, so
    // this test looks at the command instead.
    case 'O':
        if (writable_settings.to_command)
            usage_error(_("Cannot combine --to-command and --to-stdout"));
        writable_settings.to_stdout = true;
        break;
    case 'G': writable_settings.incremental = true; break;
    // A state file brings incremental mode with it and compares change times as well.
    // check_settings refuses it together with a date threshold, whichever came first.
    case 'g':
        writable_settings.listed_incremental = argument;
        writable_settings.newer_by_ctime_too = true;
        writable_settings.incremental = true;
        break;
    case IGNORE_FAILED_READ_OPTION: writable_settings.ignore_failed_read = true; break;

    case OWNER_OPTION: set_owner(argument); break;
    case GROUP_OPTION: set_group(argument); break;
    case MODE_OPTION: set_mode_changes(argument); break;
    case MTIME_OPTION: set_forced_mtime(argument); break;
    case CLAMP_MTIME_OPTION: writable_settings.clamp_mtime = true; break;
    case SORT_OPTION: set_sort_order(argument); break;
    case STRIP_COMPONENTS_OPTION: set_strip_components(argument); break;
    case TRANSFORM_OPTION: add_transform_or_die(argument); break;
    case EXCLUDE_VCS_OPTION: writable_settings.exclude_vcs = true; break;
    case EXCLUDE_CACHES_OPTION: writable_settings.exclude_caches = true; break;
    case EXCLUDE_BACKUPS_OPTION: writable_settings.exclude_backups = true; break;
    case EXCLUDE_VCS_IGNORES_OPTION: writable_settings.exclude_vcs_ignores = true; break;
    case EXCLUDE_IGNORE_OPTION:
        writable_settings.exclude_ignore_files.push_back(entry_file_name(argument));
        break;
    case EXCLUDE_IGNORE_RECURSIVE_OPTION:
        writable_settings.exclude_ignore_recursive_files.push_back(entry_file_name(argument));
        break;
    case EXCLUDE_TAG_OPTION: add_exclude_tag(argument, tag_contents); break;
    case EXCLUDE_TAG_UNDER_OPTION: add_exclude_tag(argument, tag_under); break;
    case EXCLUDE_TAG_ALL_OPTION: add_exclude_tag(argument, tag_all); break;
    case HOLE_DETECTION_OPTION: set_hole_detection(argument); break;
    case FULL_TIME_OPTION: writable_settings.full_time = true; break;
    case UTC_OPTION: writable_settings.utc_times = true; break;
    case QUOTING_STYLE_OPTION: set_quoting_style(argument); break;
    case PROGRESS_OPTION: writable_settings.progress = true; break;
    case WARNING_OPTION: set_warning(argument); break;
    case ATIME_PRESERVE_OPTION: writable_settings.atime_preserve = true; break;
    case OBSOLETE_TOUCH:
        obsolete_option(_("Obsolete option name replaced by --touch"));
        [[fallthrough]];
    case 'm': writable_settings.touch = true; break;
    // Paired options store 1 or -1 so that a third state remains for "not said". check_settings
    // relies on this for xattrs, where 0 means that neither --xattrs nor --no-xattrs was given.
    case SAME_OWNER_OPTION: writable_settings.same_owner = 1; break;
    case NO_SAME_OWNER_OPTION: writable_settings.same_owner = -1; break;
    case NUMERIC_OWNER_OPTION: writable_settings.numeric_owner = true; break;
    case XATTRS_OPTION: writable_settings.xattrs = 1; break;
    case NO_XATTRS_OPTION: writable_settings.xattrs = -1; break;
    case ACLS_OPTION: writable_settings.acls = 1; break;
    case NO_ACLS_OPTION: writable_settings.acls = -1; break;
    case SELINUX_OPTION: writable_settings.selinux = 1; break;
    case NO_SELINUX_OPTION: writable_settings.selinux = -1; break;
    case XATTRS_INCLUDE_OPTION: writable_settings.xattrs_include.push_back(argument); break;
    case XATTRS_EXCLUDE_OPTION: writable_settings.xattrs_exclude.push_back(argument); break;
    case 'p': writable_settings.same_permissions = 1; break;
    case NO_SAME_PERMISSIONS_OPTION: writable_settings.same_permissions = -1; break;
    case 's': writable_settings.same_order = true; break;
    case PRESERVE_OPTION:
        writable_settings.same_permissions = 1;
        writable_settings.same_order = true;
        break;

    case 'f': writable_settings.archive_names.push_back(argument); break;
    case FORCE_LOCAL_OPTION: writable_settings.force_local = true; break;
    case 'H': set_named_format(argument); break;
    case RSH_COMMAND_OPTION: writable_settings.rsh_command = argument; break;
    // The digits are listed in SHORT_OPTIONS so that they reach this message instead of being
    // reported as unknown options. No break is needed because usage_error does not return.
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': usage_error(_("Options `-[0-7][lmh]' not supported by *this* stowa"));
    case 'M': writable_settings.multi_volume = true; break;
    case 'L': set_tape_length(argument); break;
    // A script for the change of volume makes sense only with several volumes, so it implies -M.
    // The rules in check_settings for the archive format and for "-f -" then apply too.
    case 'F':
        writable_settings.info_script = argument;
        writable_settings.multi_volume = true;
        break;
    case VOLNO_FILE_OPTION: writable_settings.volno_file = argument; break;

    case OBSOLETE_BLOCKING_FACTOR:
        obsolete_option(_("Obsolete option name replaced by --blocking-factor"));
        [[fallthrough]];
    case 'b': set_blocking_factor(argument); break;
    case OBSOLETE_BLOCK_COMPRESS:
        obsolete_option(_("Obsolete option, now implied by --blocking-factor"));
        break;
    case RECORD_SIZE_OPTION: set_record_size(argument); break;
    case 'i': writable_settings.ignore_zeros = true; break;
    case OBSOLETE_READ_FULL_RECORDS:
        obsolete_option(_("Obsolete option name replaced by --read-full-records"));
        [[fallthrough]];
    case 'B': writable_settings.read_full_records = true; break;
    case 'V': writable_settings.volume_label = argument; break;

    case 'o': set_write_format(fmt_v7); break;
    case POSIX_OPTION: set_write_format(fmt_posix_ext); break;
    // The second argument is the spelling kept for messages; the first is the program, whose text
    // decides whether two choices conflict.
    case 'j': set_compress_program("bzip2", "-j"); break;
    case 'z': set_compress_program("gzip", "-z"); break;
    case 'Z': set_compress_program("compress", "-Z"); break;
    case 'J': set_compress_program("xz", "-J"); break;
    case ZSTD_OPTION: set_compress_program("zstd", "--zstd"); break;
    case LZ4_OPTION: set_compress_program("lz4", "--lz4"); break;
    case LZIP_OPTION: set_compress_program("lzip", "--lzip"); break;
    case LZMA_OPTION: set_compress_program("lzma", "--lzma"); break;
    case LZOP_OPTION: set_compress_program("lzop", "--lzop"); break;
    case 'I':
        // The flag is set after the conflict test and marks that the user wrote the command.
        // check_compression_level uses it to refuse a separate level, which belongs inside that
        // command.
        set_compress_program(argument, "-I");
        writable_settings.compress_command_given = true;
        break;
    case COMPRESSION_LEVEL_OPTION: set_compression_level(argument); break;
    // Only a wish is noted here. The archive name may still follow, so check_settings looks at the
    // suffix after the scan, and only when an archive is created.
    case 'a': writable_settings.auto_compress = true; break;
    case NO_AUTO_COMPRESS_OPTION: writable_settings.auto_compress = false; break;

    case 'C':
        // Queued as two entries in their place among the names, so that the change of directory
        // takes effect for the names after it and not for those before. names_read_next carries it
        // out when the names are read.
        names_queue_arg("-C");
        names_queue_arg(argument);
        progress_note_directory(argument);
        break;
    // Remembers only the file name; the list is opened later through names_open_list. A second -T
    // replaces the first. check_settings accepts it as a source of names even though the counter
    // stays at zero.
    case 'T':
        writable_settings.files_from = argument;
        progress_note_name_list();
        break;
    case NULL_OPTION: writable_settings.name_terminator = '\0'; break;
    case NO_NULL_OPTION: writable_settings.name_terminator = '\n'; break;
    case VERBATIM_FILES_FROM_OPTION: writable_settings.verbatim_files_from = true; break;
    case NO_VERBATIM_FILES_FROM_OPTION: writable_settings.verbatim_files_from = false; break;
    case EXCLUDE_OPTION:
        // Each pattern is stored with the flags as they are now. In "--exclude=A --ignore-case
        // --exclude=B" only B ignores case, so the options that change flags must stand before the
        // patterns they are meant for.
        add_exclusion(argument, writable_settings.exclude_flags | writable_settings.recursion);
        break;
    case 'X': add_exclusions_or_die(argument); break;
    case ANCHORED_OPTION: writable_settings.exclude_flags |= EXCLUDE_FLAG_ANCHORED; break;
    case NO_ANCHORED_OPTION: writable_settings.exclude_flags &= ~EXCLUDE_FLAG_ANCHORED; break;
    case IGNORE_CASE_OPTION: writable_settings.exclude_flags |= EXCLUDE_FLAG_IGNORE_CASE; break;
    case NO_IGNORE_CASE_OPTION: writable_settings.exclude_flags &= ~EXCLUDE_FLAG_IGNORE_CASE; break;
    case WILDCARDS_OPTION: writable_settings.exclude_flags |= EXCLUDE_FLAG_WILDCARDS; break;
    case NO_WILDCARDS_OPTION: writable_settings.exclude_flags &= ~EXCLUDE_FLAG_WILDCARDS; break;
    // The flag has a negative sense, so the positive option clears it and the "no" form sets it,
    // the reverse of the three pairs above.
    case WILDCARDS_MATCH_SLASH_OPTION:
        writable_settings.exclude_flags &= ~EXCLUDE_FLAG_NO_SLASH_WILDCARDS;
        break;
    case NO_WILDCARDS_MATCH_SLASH_OPTION:
        writable_settings.exclude_flags |= EXCLUDE_FLAG_NO_SLASH_WILDCARDS;
        break;
    case OBSOLETE_ABSOLUTE_NAMES:
        obsolete_option(_("Obsolete option name replaced by --absolute-names"));
        [[fallthrough]];
    case 'P': writable_settings.absolute_names = true; break;
    case 'h': writable_settings.dereference = true; break;
    case RECURSION_OPTION: writable_settings.recursion = RECURSION_ON; break;
    case NO_RECURSION_OPTION: writable_settings.recursion = RECURSION_OFF; break;
    case 'l': writable_settings.one_file_system = true; break;
    // The name goes straight into the member-name list instead of the queue. Being added during
    // the scan, it stands ahead of entries that names_collect appends later. It is not counted as
    // a name argument, so it does not satisfy the checks that ask for names.
    case 'K':
        writable_settings.starting_file = true;
        names_add_entry(argument, 0);
        break;
    // -N also considers change times; --newer-mtime below sets the same threshold without doing
    // so.
    case 'N':
        writable_settings.newer_by_ctime_too = true;
        set_newer_time(argument);
        break;
    case NEWER_MTIME_OPTION: set_newer_time(argument); break;

    case OBSOLETE_VERSION_CONTROL:
        obsolete_option(_("Obsolete option name replaced by --backup"));
        [[fallthrough]];
    case BACKUP_OPTION:
        writable_settings.backup = true;
        // --backup takes an optional argument, and without one an earlier control text is kept.
        // The obsolete spelling requires an argument, so it replaces the text each time.
        if (argument)
            writable_settings.backup_control_text = argument;
        break;
    case SUFFIX_OPTION:
        writable_settings.backup_suffix_text = argument;
        writable_settings.backup = true;
        break;

    // Help and version are only noted here and acted on in check_settings. An error elsewhere on
    // the command line is therefore reported even when one of them is present.
    case HELP_OPTION: writable_settings.show_help = true; break;
    case VERSION_OPTION: writable_settings.show_version = true; break;
    case 'v': ++writable_settings.verbose; break;
    case CHECKPOINT_OPTION: set_checkpoint_interval(argument); break;
    case CHECKPOINT_ACTION_OPTION: add_checkpoint_action(argument); break;
    case THREADS_OPTION: set_compress_threads(argument); break;
    case TOTALS_OPTION: writable_settings.totals = true; break;
    case OBSOLETE_BLOCK_NUMBER:
        obsolete_option(_("Obsolete option name replaced by --block-number"));
        [[fallthrough]];
    case 'R': writable_settings.block_number = true; break;
    case 'w': writable_settings.interactive = true; break;
    case SHOW_OMITTED_DIRS_OPTION: writable_settings.show_omitted_dirs = true; break;

    // The letter is known to the scanner only so that this hint can be given.
    case 'y': usage_error(_("Warning: the -y option is not supported; perhaps you meant -j?"));

    default:
        // The scanner has already said what was wrong.
        show_usage(2);
    }
}

// The option scanner reports a bad option itself, in the language of the
// locale, so the locale must be in place before it speaks: a silent scan
// of a copy of the arguments (the scanner reorders what it is given) tells
// whether it will.  Both scans start from a fresh scanner.
void set_up_locale_for_scanner_reports(int count, char **vector)
{
    // One element more than the count is copied, to take along the null pointer at the end that
    // scan_options has just added. The strings themselves are shared; only the order of the
    // pointers can change in the copy.
    std::vector<char *> copy(vector, vector + count + 1);
    int saved_opterr = opterr;
    opterr = 0;
    // Setting optind to 0 makes the GNU scanner start afresh, including its memory of reordered
    // arguments. Without the second reset at the end, the real scan would begin where this one
    // stopped and miss options.
    optind = 0;
    int code;
    while ((code = getopt_long(count, copy.data(), SHORT_OPTIONS, long_options, nullptr)) != -1) {
        // One bad option is enough to know that a message will come, so the loop stops there. When
        // the scan ends without one, the locale is not requested here.
        if (code == '?' || code == ':') {
            locale_needed();
            break;
        }
    }
    opterr = saved_opterr;
    optind = 0;
}

// The real scan. The list gets its closing null pointer first, as getopt_long expects, and the
// count leaves it out. From here on the vector must not grow, because the raw pointer taken from
// it would then be left dangling.
void scan_options(std::vector<char *> &arguments)
{
    arguments.push_back(nullptr);
    int count = static_cast<int>(arguments.size()) - 1;
    char **vector = arguments.data();
    set_up_locale_for_scanner_reports(count, vector);
    int code;
    while ((code = getopt_long(count, vector, SHORT_OPTIONS, long_options, nullptr)) != -1)
        handle_option(code, optarg);
    // Arguments after "--" are not returned with code 1 but are left from optind on. Queuing them
    // here makes names that begin with '-' usable, and they count as names like the others.
    for (int i = optind; i < count; ++i)
        queue_name(vector[i]);
}

void print_version()
{
    std::printf("stowa (VORIX %s) %s\n", "stowa", STOWA_VERSION);
    std::fputs("Copyright ", stdout);
    emit_code_point(0xA9, emit_bytes_to_stdout, emit_fallback_to_stdout, const_cast<char *>("(C)"));
    std::fputs(" 2026 The VORIX stowa developers.\n", stdout);
    std::fputs(_("This is free software; see the source for copying conditions.  There is NO\n"
                 "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"
                 "You may redistribute copies of it under the terms of its licence.\n"),
               stdout);
    std::fputc('\n', stdout);
    std::fputs(_("Written by the VORIX stowa developers.\n"), stdout);
    std::fputc('\n', stdout);
}

// --help and --version succeed only when their text arrived.
[[noreturn]] void exit_after_informative_output()
{
    // The buffer is flushed before the exit status is chosen. A full disk or a closed pipe often
    // shows only at that moment, and left to the end of the process it would come too late to turn
    // status 0 into 2.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        error(0, errno, "%s", _("Error in writing to standard output"));
        std::exit(2);
    }
    std::exit(0);
}

// Has the form of a callback so that show_usage can call it for --help or hand it to usage_exit.
// The text is written out by hand: a new option needs its line here as well as its row in the
// table, its letter or code, and its case. Each section is a message of its own for translation.
void print_help(FILE *out)
{
    const char *me = diag_program_name;
    std::fputs(_("VORIX `stowa' saves many files together into a single tape or disk archive, and\n"
                 "can restore individual files from the archive.\n"),
               out);
    // This section and the closing one go through fprintf, so a literal percent sign in them would
    // have to be doubled and the %s marks must match the arguments, here four times the program
    // name. The other sections use fputs and are printed as they stand.
    std::fprintf(
        out,
        _("\nUsage: %s [OPTION]... [FILE]...\n"
          "\n"
          "Examples:\n"
          "  %s -cf archive.stowa foo bar  # Create archive.stowa from files foo and bar.\n"
          "  %s -tvf archive.stowa         # List all files in archive.stowa verbosely.\n"
          "  %s -xf archive.stowa          # Extract all files from archive.stowa.\n"),
        me, me, me, me);
    std::fputs(_("\nIf a long option shows an argument as mandatory, then it is mandatory\n"
                 "for the equivalent short option also.  Similarly for optional arguments.\n"),
               out);
    std::fputs(_("\nMain operation mode:\n"
                 "  -t, --list              list the contents of an archive\n"
                 "  -x, --extract, --get    extract files from an archive\n"
                 "  -c, --create            create a new archive\n"
                 "  -d, --diff, --compare   find differences between archive and file system\n"
                 "  -r, --append            append files to the end of an archive\n"
                 "  -u, --update            only append files newer than copy in archive\n"
                 "  -A, --catenate          append stowa files to an archive\n"
                 "      --concatenate       same as -A\n"
                 "      --delete            delete from the archive (not on mag tapes!);\n"
                 "                          a rewrite stopped by a signal ends first,\n"
                 "                          only SIGKILL or a crash cut it short\n"),
               out);
    std::fputs(_("\nOperation modifiers:\n"
                 "  -W, --verify               attempt to verify the archive after writing it\n"
                 "      --remove-files         remove files after adding them to the archive\n"
                 "  -k, --keep-old-files       don't replace existing files when extracting\n"
                 "      --overwrite            overwrite existing files when extracting\n"
                 "      --overwrite-dir        overwrite directory metadata when extracting\n"
                 "  -U, --unlink-first         remove each file prior to extracting over it\n"
                 "      --recursive-unlink     empty hierarchies prior to extracting directory\n"
                 "      --follow-outside-links extract through symbolic links on the way\n"
                 "                             even where they lead outside the directory\n"
                 "      --sync                 flush extracted files and directories to disk\n"
                 "                             before the run ends\n"
                 "  -S, --sparse               handle sparse files efficiently\n"
                 "      --hole-detection=METHOD\n"
                 "                             find holes by seek (SEEK_DATA/SEEK_HOLE, the\n"
                 "                             default) or raw (reading every byte); implies -S\n"
                 "  -O, --to-stdout            extract files to standard output\n"
                 "  -G, --incremental          handle old VORIX-format incremental backup\n"
                 "  -g, --listed-incremental=FILE\n"
                 "                             handle new VORIX-format incremental backup\n"
                 "      --ignore-failed-read   do not exit with nonzero on unreadable files\n"),
               out);
    std::fputs(_("      --skip-old-files       leave existing files alone, silently\n"
                 "      --keep-newer-files     keep existing files that are not older than\n"
                 "                             their member, with a warning\n"
                 "      --keep-directory-symlink\n"
                 "                             keep a symbolic link to a directory inside the\n"
                 "                             extraction directory and extract through it\n"
                 "      --one-top-level[=DIR]  extract into DIR, by default the archive's name\n"
                 "                             less its suffixes\n"
                 "      --to-command=COMMAND   pipe each file's data to COMMAND (run by\n"
                 "                             /bin/sh -c, details in STOWA_* variables)\n"
                 "      --occurrence[=N]       take only the Nth member of each name given\n"
                 "                             (default 1), and stop reading when all are met\n"),
               out);
    std::fputs(_("\nHandling of file attributes:\n"
                 "      --owner=NAME             force NAME as owner for added files\n"
                 "      --group=NAME             force NAME as group for added files\n"
                 "      --owner-map=FILE         map owners of added files by FILE's lines\n"
                 "                               OLD NEW[:ID] (OLD a name or #ID)\n"
                 "      --group-map=FILE         the same for groups\n"
                 "      --mode=CHANGES           force (symbolic) mode CHANGES for added files\n"
                 "      --atime-preserve         don't change access times on dumped files\n"
                 "  -m, --modification-time      don't extract file modified time\n"
                 "      --same-owner             try extracting files with the same ownership\n"
                 "      --no-same-owner          extract files as yourself\n"
                 "      --numeric-owner          always use numbers for user/group names\n"
                 "  -p, --same-permissions       extract permissions information\n"
                 "      --no-same-permissions    do not extract permissions information\n"
                 "      --preserve-permissions   same as -p\n"
                 "  -s, --same-order             sort names to extract to match archive\n"
                 "      --preserve-order         same as -s\n"
                 "      --preserve               same as both -p and -s\n"),
               out);
    std::fputs(_("      --xattrs                 store and restore extended attributes\n"
                 "                               (all but the security label and the ACLs)\n"
                 "      --no-xattrs              neither store nor restore them\n"
                 "      --xattrs-include=PATTERN only attributes whose names match PATTERN\n"
                 "      --xattrs-exclude=PATTERN no attributes whose names match PATTERN\n"
                 "      --acls                   store and restore access and default ACLs\n"
                 "      --no-acls                neither store nor restore ACLs\n"
                 "      --selinux                store and restore the SELinux security label\n"
                 "      --no-selinux             neither store nor restore the label\n"
                 "                               Creation stores all three by default with\n"
                 "                               --format=extended only; extraction restores\n"
                 "                               what the archive carries as root, and the\n"
                 "                               user.* attributes and the ACLs otherwise\n"),
               out);
    std::fputs(_("\nDevice selection and switching:\n"
                 "  -f, --file=ARCHIVE             use archive file or device ARCHIVE\n"
                 "      --force-local              archive file is local even if has a colon\n"
                 "      --rsh-command=COMMAND      use remote COMMAND instead of rsh\n"
                 "  -[0-7][lmh]                    specify drive and density\n"
                 "  -M, --multi-volume             create/list/extract multi-volume archive\n"
                 "  -L, --tape-length=NUM          change tape after writing NUM x 1024 bytes\n"
                 "  -F, --info-script=FILE         run script at end of each tape (implies -M)\n"
                 "      --new-volume-script=FILE   same as -F FILE\n"
                 "      --volno-file=FILE          use/update the volume number in FILE\n"),
               out);
    std::fputs(_("\nDevice blocking:\n"
                 "  -b, --blocking-factor=BLOCKS   BLOCKS x 512 bytes per record\n"
                 "      --record-size=SIZE         SIZE bytes per record, multiple of 512\n"
                 "  -i, --ignore-zeros             ignore zeroed blocks in archive (means EOF)\n"
                 "  -B, --read-full-records        reblock as we read (for 4.2BSD pipes)\n"),
               out);
    std::fputs(_("\nArchive format selection:\n"
                 "  -V, --label=NAME                   create archive with volume name NAME\n"
                 "              PATTERN                at list/extract time, a globbing PATTERN\n"
                 "  -H, --format=FORMAT                write FORMAT: v7, legacy (the default),\n"
                 "                                     ustar or extended (ustar with extended\n"
                 "                                     headers for what does not fit; also\n"
                 "                                     called posix)\n"
                 "  -o, --old-archive, --portability   same as --format=v7\n"
                 "      --posix                        same as --format=ustar\n"
                 "  -j, --bzip2                        filter the archive through bzip2\n"
                 "  -z, --gzip, --gunzip, --ungzip     filter the archive through gzip\n"
                 "  -Z, --compress, --uncompress       filter the archive through compress\n"
                 "  -J, --xz                           filter the archive through xz\n"
                 "      --zstd                         filter the archive through zstd\n"
                 "      --lz4                          filter the archive through lz4\n"
                 "      --lzip                         filter the archive through lzip\n"
                 "      --lzma                         filter the archive through lzma\n"
                 "      --lzop                         filter the archive through lzop\n"
                 "  -I, --use-compress-program=COMMAND filter through COMMAND (must accept -d)\n"
                 "      --compression-level=N          compress at level N (the program's -N)\n"
                 "      --threads=N                    compress gzip, xz and zstd on N threads\n"
                 "                                     (0, the default: every core)\n"
                 "  -a, --auto-compress                use the archive suffix to determine\n"
                 "                                     the compression program on creation\n"
                 "      --no-auto-compress             do not use the archive suffix (default)\n"),
               out);
    std::fputs(_("\nLocal file selection:\n"
                 "  -C, --directory=DIR          change to directory DIR\n"
                 "  -T, --files-from=NAME        get names to extract or create from file NAME\n"
                 "      --null                   -T reads null-terminated names, disable -C\n"
                 "      --no-null                -T reads names ended by newlines (default)\n"
                 "      --verbatim-files-from    -T takes each name as it stands: no -C,\n"
                 "                               no backslash escapes\n"
                 "      --no-verbatim-files-from -T knows -C and escapes (default)\n"
                 "      --exclude=PATTERN        exclude files, given as a PATTERN\n"
                 "  -X, --exclude-from=FILE      exclude patterns listed in FILE\n"
                 "      --exclude-backups        exclude backup and lock files (*~, #*#, .#*)\n"
                 "      --exclude-ignore=FILE    read exclude patterns for each directory\n"
                 "                               from its FILE\n"
                 "      --exclude-ignore-recursive=FILE\n"
                 "                               the same, for everything under the directory\n"
                 "      --exclude-vcs-ignores    read exclude patterns from .gitignore,\n"
                 "                               .hgignore, .bzrignore and .cvsignore\n"
                 "      --exclude-tag=FILE       exclude the contents of directories holding\n"
                 "                               FILE, except FILE itself\n"
                 "      --exclude-tag-under=FILE exclude everything under directories\n"
                 "                               holding FILE\n"
                 "      --exclude-tag-all=FILE   exclude directories holding FILE, whole\n"
                 "      --anchored               exclude patterns match file name start\n"
                 "      --no-anchored            exclude patterns match after any / (default)\n"
                 "      --ignore-case            exclusion ignores case\n"
                 "      --no-ignore-case         exclusion is case sensitive (default)\n"
                 "      --wildcards              exclude patterns use wildcards (default)\n"
                 "      --no-wildcards           exclude patterns are plain strings\n"
                 "      --wildcards-match-slash  exclude pattern wildcards match '/' (default)\n"
                 "      --no-wildcards-match-slash exclude pattern wildcards do not match '/'\n"
                 "  -P, --absolute-names         don't strip leading `/'s from file names\n"
                 "  -h, --dereference            dump instead the files symlinks point to\n"
                 "      --no-recursion           avoid descending automatically in directories\n"
                 "      --recursion              descend into directories (default)\n"
                 "  -l, --one-file-system        stay in local file system when creating archive\n"
                 "  -K, --starting-file=NAME     begin at file NAME in the archive\n"),
               out);
    std::fputs(_("  -N, --newer=DATE             only store files newer than DATE\n"
                 "      --newer-mtime=DATE       compare date and time when data changed only\n"
                 "      --after-date=DATE        same as -N\n"),
               out);
    std::fputs(_("      --backup[=CONTROL]       backup before removal, choose version control\n"
                 "      --suffix=SUFFIX          backup before removal, override usual suffix\n"),
               out);
    std::fputs(_("\nMember names and reproducible archives:\n"
                 "      --strip-components=N     drop N leading components of member names\n"
                 "                               when reading; shorter names are skipped\n"
                 "      --transform=EXPR         rename members with sed-like\n"
                 "                               s/REGEX/REPLACEMENT/FLAGS (flags g i N r s h)\n"
                 "      --show-transformed-names verbose listings show the rewritten names\n"
                 "                               (what they always show)\n"
                 "      --exclude-vcs            exclude version control folders and files\n"
                 "      --exclude-caches         archive directories holding a valid\n"
                 "                               CACHEDIR.TAG without their contents\n"
                 "      --sort=ORDER             order directory entries: name (by bytes),\n"
                 "                               inode (by inode number, fewer seeks) or\n"
                 "                               none (as the directory lists them)\n"
                 "      --mtime=DATE             store DATE (@SECONDS, a date or a file's\n"
                 "                               time) as every member's modification time\n"
                 "      --clamp-mtime            with --mtime, only lower later times to DATE\n"
                 "      --progress               show bytes done, total, rate and time left\n"
                 "                               on standard error when it is a terminal\n"),
               out);
    std::fputs(_("\nInformative output:\n"
                 "      --help            print this help, then exit\n"
                 "      --version         print stowa program version number, then exit\n"
                 "  -v, --verbose         verbosely list files processed\n"
                 "      --checkpoint[=N]  run the checkpoint actions every N records (10)\n"
                 "      --checkpoint-action=ACTION\n"
                 "                        at each checkpoint: echo (the default), echo=TEXT,\n"
                 "                        dot, bell, ttyout=TEXT or exec=COMMAND\n"
                 "      --full-time       list times with their fraction of a second\n"
                 "      --utc             list times in UTC\n"
                 "      --quoting-style=STYLE\n"
                 "                        quote names in the STYLE literal, shell,\n"
                 "                        shell-always, c or escape (the default)\n"
                 "      --totals          print total bytes written while creating archive\n"
                 "  -R, --block-number    show block number within archive with each message\n"
                 "  -w, --interactive     ask for confirmation for every action\n"
                 "      --confirmation    same as -w\n"
                 "      --warning=KEYWORD turn warning KEYWORD on, or off with no-KEYWORD:\n"
                 "                        file-changed, file-removed, timestamp,\n"
                 "                        unknown-keyword; all, none\n"),
               out);
    std::fputs(_("\nThe backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
                 "The version control may be set with --backup or VERSION_CONTROL, values are:\n"
                 "\n"
                 "  t, numbered     make numbered backups\n"
                 "  nil, existing   numbered if numbered backups exist, simple otherwise\n"
                 "  never, simple   always make simple backups\n"),
               out);
    // The defaults are printed from the constants the program uses, so the text follows when they
    // are changed. A translation must keep both conversions and their types.
    std::fprintf(
        out,
        _("\nVORIX stowa reads archives in every format it writes, extended headers\n"
          "included, and writes --format=legacy unless told otherwise.  If POSIXLY_CORRECT\n"
          "is set in the environment, VORIX extensions are disallowed with `--posix'\n"
          "and --format=ustar.\n"
          "ARCHIVE may be FILE, HOST:FILE or USER@HOST:FILE; DATE may be @SECONDS (since\n"
          "the epoch, a fraction allowed), a textual date or a file name starting with\n"
          "`/' or `.', in which case the file's date is used.\n"
          "*This* `stowa' defaults to `-f%s -b%d'.\n"),
        DEFAULT_ARCHIVE, DEFAULT_BLOCKING_FACTOR);
    std::fputs(_("\nReport problems to the VORIX stowa developers.\n"), out);
}

// The checks after the scan, in the order they must be made.
void check_settings()
{
    archiver_settings &s = writable_settings;
    // Version and help are served before any other check, so "--version" works without an
    // operation or an archive name. If both were given, the version wins, because its branch does
    // not return.
    if (s.show_version) {
        print_version();
        exit_after_informative_output();
    }
    if (s.show_help)
        show_usage(0);

    // The default is filled in before the tests below, which can then treat a chosen and an
    // unchosen format alike. set_write_format needs the unset value during the scan to recognise a
    // first choice.
    if (s.write_format == fmt_unset)
        s.write_format = fmt_legacy;
    // With POSIXLY_CORRECT set, fmt_posix_ext becomes the strict form, which is missing from the
    // list in the next test. So "--posix -S" passes normally and is refused in that environment.
    if (s.write_format == fmt_posix_ext && std::getenv("POSIXLY_CORRECT"))
        s.write_format = fmt_posix_strict;

    // Looks at the resulting flags rather than at the options. -L and -F count because they set
    // multi_volume, --hole-detection because it sets sparse, and -g because it sets incremental.
    if ((s.volume_label || s.incremental || s.multi_volume || s.sparse) &&
        s.write_format != fmt_legacy && s.write_format != fmt_posix_ext &&
        s.write_format != fmt_extended)
        usage_error(_("VORIX features wanted on incompatible archive format"));

    bool writing = s.operation == op_create || s.operation == op_append || s.operation == op_update;
    // Attributes count as asked for when one kind was switched on, or when patterns were given and
    // --xattrs was left unsaid. After --no-xattrs the patterns alone do not count. Defaults do not
    // count either, so a plain v7 archive is not refused.
    bool attributes_asked = s.xattrs > 0 || s.acls > 0 || s.selinux > 0 ||
                            (s.xattrs == 0 &&
                             (!s.xattrs_include.empty() || !s.xattrs_exclude.empty()));
    if (writing && s.write_format == fmt_v7 && attributes_asked)
        usage_error(
            _("Extended attributes, ACLs and security labels cannot be stored in the v7 format"));

    // From here on the list has at least one name, which the uses of archive_names[0] below depend
    // on. A name from TAPE or the default goes through the same checks as one given with -f.
    if (s.archive_names.empty()) {
        const char *tape = std::getenv("TAPE");
        s.archive_names.push_back(tape ? tape : DEFAULT_ARCHIVE);
    }
    // The suffix decides only where nothing else did, and conflicts with a
    // different choice as a second option would.
    if (s.auto_compress && s.operation == op_create) {
        if (const char *program = compressor_for_suffix(s.archive_names[0]))
            set_compress_program(program, "-a");
    }
    check_compression_level();
    if (s.archive_names.size() > 1 && !s.multi_volume)
        usage_error(_("Multiple archive files requires `-M' option"));

    if (s.listed_incremental && s.newer_time != NEWER_TIME_UNSET)
        usage_error(_("Cannot combine --listed-incremental with --newer"));

    // The two limits differ by 18 bytes: " Volume " takes 8 and leaves 10 for the digits of the
    // volume number. The multi_volume flag is final by now, so -M may stand before or after -V.
    if (s.volume_label) {
        // With -M " Volume N" is appended inside the 100-byte name field.
        unsigned long limit = s.multi_volume ? 81 : 99;
        if (std::strlen(s.volume_label) > limit) {
            error(0, 0, _("%s: Volume label is too long (limit is %lu bytes)"),
                  quote_colon(s.volume_label), limit);
            show_usage(2);
        }
    }

    // Applied after the scan, so it wins over -k, --overwrite and the like wherever they stood on
    // the command line.
    if (s.recursive_unlink)
        s.existing_file_policy = policy_unlink_first;

    if (s.one_top_level) {
        // One option confines extraction to a directory and the other keeps leading slashes in
        // names, so they contradict each other.
        if (s.absolute_names)
            usage_error(_("--one-top-level cannot be used with --absolute-names"));
        // The empty string is the marker left by set_one_top_level. An archive on a standard
        // stream has no name to derive a directory from, so "-" goes directly to the error. Past
        // this block the setting holds a real directory name.
        if (s.one_top_level[0] == '\0') {
            std::string top = std::strcmp(s.archive_names[0], "-") == 0
                                  ? std::string()
                                  : top_level_from_archive(s.archive_names[0]);
            if (top.empty()) {
                error(0, 0,
                      _("%s: Cannot name the top-level directory after this archive; "
                        "give it as --one-top-level=DIR"),
                      quote_colon(s.archive_names[0]));
                show_usage(2);
            }
            s.one_top_level = copy_text(top);
        }
    }
    if (s.occurrence) {
        // Only operations that match members of an existing archive against names can count
        // matches. Creating or appending is refused here.
        if (s.operation != op_list && s.operation != op_extract && s.operation != op_compare &&
            s.operation != op_delete)
            usage_error(_("--occurrence is used only with -t, -x, -d and --delete"));
        if (option_scan.name_arguments_counted == 0 && !s.files_from)
            usage_error(_("--occurrence is meaningless without a list of names"));
    }
    // The files are read only now, so of several --owner-map options just the last is loaded. The
    // second argument tells the two kinds apart: false for owners, true for groups.
    if (s.owner_map && !load_owner_map(s.owner_map, false))
        exit_unrecoverable();
    if (s.group_map && !load_owner_map(s.group_map, true))
        exit_unrecoverable();
    // Tested after the scan so that --clamp-mtime may come before --mtime.
    if (s.clamp_mtime && !s.mtime_given)
        usage_error(_("--clamp-mtime needs --mtime"));

    switch (s.operation) {
    case op_create:
        // A -T list is enough, even though its contents are not known yet; only the lack of both
        // names and list is refused.
        if (option_scan.name_arguments_counted == 0 && !s.files_from)
            usage_error(_("Cowardly refusing to create an empty archive"));
        break;
    case op_append:
    case op_catenate:
    case op_update:
        // Every name is tested, since "-" may be any of several volumes. Without -f and TAPE the
        // default "-" is found here, so these operations need a named archive.
        for (const char *name : s.archive_names)
            if (std::strcmp(name, "-") == 0)
                usage_error(_("Options `-Aru' are incompatible with `-f -'"));
        break;
    case op_compare:
    case op_extract:
    case op_list:
        // The archive will be read from standard input, so the stream is claimed for -f. A second
        // user such as "-T -" then leads to an error instead of the two taking turns at the same
        // data. Creation makes no claim, because there "-" means output.
        for (const char *name : s.archive_names)
            if (std::strcmp(name, "-") == 0)
                claim_standard_input('f');
        break;
    case op_none:
    case op_delete: break;
    }
    // A volume change closes the archive and opens the next name, and
    // standard input or output cannot be opened again: "-" may start a
    // multi-volume archive only when later names follow it.
    if (s.multi_volume)
        for (std::size_t i = 0; i < s.archive_names.size(); ++i)
            if (std::strcmp(s.archive_names[i], "-") == 0 && (i > 0 || s.archive_names.size() == 1))
                usage_error(_("`-f -' can only be the first volume, with the later ones named by "
                              "more -f options"));

    // The text may come from --suffix or from SIMPLE_BACKUP_SUFFIX, which parse_command_line
    // stored first. The variable alone sets the suffix but does not turn backups on; that takes
    // --backup or --suffix.
    if (s.backup_suffix_text)
        backup_suffix = strdup_or_die(s.backup_suffix_text);
    // The type is worked out only when backups are wanted. "--backup" is passed as the name of the
    // option that the control text belongs to.
    if (s.backup)
        s.backup_type = decide_backup_type("--backup", s.backup_control_text);
}

}  // namespace

std::vector<std::string> split_option_words(const char *value)
{
    std::vector<std::string> words;
    const char *p = value;
    for (;;) {
        // The test for the end must come before strchr, which also finds the terminating NUL and
        // would report it as a separator, so the loop would run past the end of the text.
        while (*p && std::strchr(" \t\n\v\f\r", *p))
            ++p;
        if (!*p)
            break;
        std::string word;
        while (*p && !std::strchr(" \t\n\v\f\r", *p)) {
            // The backslash is dropped only when something follows it. As the last character it is
            // kept as part of the word, and the pointer does not step over the end.
            if (*p == '\\' && p[1])
                ++p;
            word += *p++;
        }
        words.push_back(word);
    }
    return words;
}

// The order of the steps matters. The environment's suffix is stored first so that --suffix can
// replace it, the bundle is expanded while it is still the first argument, and the checks come
// last, when every setting is known. The rebuilt vector goes into option_scan because names and
// settings keep pointing at its texts.
void parse_command_line(int argc, char **argv)
{
    writable_settings.backup_suffix_text = std::getenv("SIMPLE_BACKUP_SUFFIX");
    option_scan.rebuilt_arguments = expand_old_bundle(argc, argv);
    insert_environment_options(option_scan.rebuilt_arguments);
    scan_options(option_scan.rebuilt_arguments);
    check_settings();
}

// With status 0 the help is what the user asked for: it goes to standard output and the status
// then depends on whether it could be written. With another status usage_exit takes over and gets
// print_help as a callback. Neither way returns, which the error helpers above depend on.
void show_usage(int status)
{
    if (status == 0) {
        print_help(stdout);
        exit_after_informative_output();
    }
    usage_exit(status, print_help);
}

void claim_standard_input(char option_letter)
{
    // A zero result means the stream was free and now belongs to this option. Otherwise the result
    // is the letter of the option that holds it, and the message names both.
    char holder = claim_stdin(option_letter);
    if (holder) {
        // Each letter is made into a string of one character because the message takes %s. The
        // temporary strings live until the whole call is done, so the pointers stay valid while it
        // prints.
        error(0, 0, _("Options `-%s' and `-%s' both want standard input"),
              std::string(1, holder).c_str(), std::string(1, option_letter).c_str());
        show_usage(2);
    }
}

// The installer's front: options, owner and group lookup, and the steps
// each installed file goes through.  The copy engine writes every copy into
// a private file next to its destination; the steps below (strip, owner,
// group, mode, times) run on that file through its descriptor, and only a
// finished file ever replaces the destination.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/unchanged.h"
#include "installer/copy.h"
#include "installer/makepath.h"
#include "support/backup.h"
#include "support/error.h"
#include "support/modechange.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"
#include "support/xstrtol.h"

namespace {

constexpr const char *install_version = "1.0";
constexpr const char *install_authors = "the shelvix developers";
constexpr const char *bug_address = "shelvix-bugs@example.org";

// The value -1 tells fchown to leave that id alone, so apply_owner_and_mode can pass both ids in
// one call whether or not -o or -g was given. attributes_for tests for the same value to learn
// that nothing was asked for.
constexpr uid_t unchanged_uid = static_cast<uid_t>(-1);
constexpr gid_t unchanged_gid = static_cast<gid_t>(-1);

struct install_settings {
    const char *install_owner_text = nullptr;  // -o, --owner
    uid_t install_uid = unchanged_uid;         // from the owner lookup
    const char *install_group_text = nullptr;  // -g, --group
    gid_t install_gid = unchanged_gid;         // from the group lookup
    mode_t install_mode = 0755;                // -m, --mode (compiled after parsing)
    mode_t parent_mode = 0755;                 // parents made on the way: 0755, the caller's umask, u+wx
    const char *mode_text = nullptr;           // the -m argument
    bool strip_after_copy = false;             // -s, --strip
    bool directories_only = false;             // -d, --directory
    bool make_leading_dirs = false;            // -D
    bool make_backups = false;                 // -b, --backup, -V, -S, --suffix
    const char *backup_control_text = nullptr; // argument of --backup or -V
    const char *backup_suffix_text = nullptr;  // SIMPLE_BACKUP_SUFFIX, then -S
    bool keep_times = false;                   // -p
    bool verbose = false;                      // -v
    const char *target_directory = nullptr;    // -t, --target-directory
    bool no_target_directory = false;          // -T, --no-target-directory
    bool compare_first = false;                // -C, --compare
    const char *strip_program = "strip";       // --strip-program
};

install_settings settings;
// Filled in stages: fill_copy_settings sets the fixed part before parsing, main adds the backup,
// times and verbose choices, and the multi-source paths add created_targets. A field set before
// fill_copy_settings runs would be lost, because that function resets the whole structure.
copy_settings copy_options;

// A fatal failure met while finishing a copy (the strip child); it ends
// the program once the engine has thrown the unfinished copy away.
struct pending_fatal {
    // A separate flag is needed because errnum is legitimately 0 when the strip program ran but
    // failed.
    bool set = false;
    int errnum = 0;
    // Kept untranslated, marked with N_; install_to_path translates it when it reports the
    // failure. A message that contains %s must come with a non-null argument.
    const char *message = nullptr;
    const char *argument = nullptr;  // a name for the message's %s, or null
} fatal_after_copy;

// Numbering from 256 keeps these values clear of the option letters, which share the switch in
// parse_options.
enum long_only_option { BACKUP_OPTION = 256, HELP_OPTION, VERSION_OPTION, STRIP_PROGRAM_OPTION };

// An entry that has a short form returns its letter, so one case serves both spellings. The
// all-zero entry ends the table for getopt_long and must stay last.
const struct option long_options[] = {
    {"backup", optional_argument, nullptr, BACKUP_OPTION},
    {"compare", no_argument, nullptr, 'C'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, STRIP_PROGRAM_OPTION},
    {"suffix", required_argument, nullptr, 'S'},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"version-control", required_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void print_help(FILE *out)
{
    const char *name = diag_program_name;
    std::fprintf(out,
                 _("Usage: %s [OPTION]... [-T] SOURCE DEST        (1st format)\n"
                   "  or:  %s [OPTION]... SOURCE... DIRECTORY     (2nd format)\n"
                   "  or:  %s [OPTION]... -t DIRECTORY SOURCE...  (3rd format)\n"
                   "  or:  %s -d [OPTION]... DIRECTORY...         (4th format)\n"),
                 name, name, name, name);
    std::fputs(_("In the first three formats, copy SOURCE to DEST or multiple SOURCE(s) to\n"
                 "the existing DIRECTORY, while setting permission modes and owner/group.\n"
                 "In the 4th format, create all components of the given DIRECTORY(ies).\n"
                 "\n"),
               out);
    std::fputs(_("Mandatory arguments to long options are mandatory for short options too.\n"),
               out);
    std::fputs(_("      --backup[=CONTROL] make a backup of each existing destination file\n"
                 "  -b                  like --backup but does not accept an argument\n"
                 "  -c                  (ignored)\n"
                 "  -C, --compare       compare each pair of source and destination files, and\n"
                 "                        leave a destination that already matches untouched\n"
                 "  -d, --directory     treat all arguments as directory names; create all\n"
                 "                        components of the specified directories\n"),
               out);
    std::fputs(_("  -D                  create all leading components of DEST except the last,\n"
                 "                        then copy SOURCE to DEST;  useful in the 1st format\n"
                 "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
                 "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
                 "  -o, --owner=OWNER   set ownership (super-user only)\n"),
               out);
    std::fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
                 "                        to corresponding destination files\n"
                 "  -s, --strip         strip symbol tables, not when creating directories\n"
                 "      --strip-program=PROGRAM  program used to strip binaries\n"
                 "  -S, --suffix=SUFFIX override the usual backup suffix\n"
                 "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
                 "  -T, --no-target-directory  treat DEST as a normal file\n"
                 "  -v, --verbose       print each directory made and each file copied\n"),
               out);
    std::fputs(_("      --help     display this help and exit\n"), out);
    std::fputs(_("      --version  output version information and exit\n"), out);
    std::fputs(_("\nThe backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
                 "The version control method may be selected via the --backup option or through\n"
                 "the VERSION_CONTROL environment variable.  Here are the values:\n\n"),
               out);
    std::fputs(_("  none, off       never make backups (even if --backup is given)\n"
                 "  numbered, t     make numbered backups\n"
                 "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
                 "  simple, never   always make simple backups\n"),
               out);
    std::fprintf(out, _("\nReport bugs to <%s>.\n"), bug_address);
}

[[noreturn]] void show_usage(int status)
{
    usage_exit(status, print_help);
}

// Takes no parameter so that it can serve as argument_failure_routine, besides being called
// directly for bad operands.
[[noreturn]] void usage_failure()
{
    show_usage(EXIT_FAILURE);
}

const char *announce_format()
{
    return settings.verbose ? _("creating directory %s") : nullptr;
}

// The strip program only ever sees the private copy, so its messages name
// a file the user never heard of: relay them with the destination's name
// in its place.  The child's standard error is read to its end first.
void relay_naming_destination(int fd, const std::string &private_name, const char *dest)
{
    // The whole output is gathered before any replacement, since a name could be split between two
    // reads and would then be missed. The loop ends at end of file or at a read error, and
    // whatever arrived by then is still relayed.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read_retrying(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    std::string relayed;
    size_t from = 0;
    // Each pass copies the text before a match, then dest, and resumes after the match, so an
    // inserted dest is not searched again. With private name d/tmp and dest d/prog, "strip: d/tmp:
    // bad" becomes "strip: d/prog: bad". private_name must not be empty, or from would stop
    // advancing.
    for (size_t hit; (hit = text.find(private_name, from)) != std::string::npos;
         from = hit + private_name.size())
        relayed.append(text, from, hit - from).append(dest);
    relayed.append(text, from, std::string::npos);
    write_fully(STDERR_FILENO, relayed.data(), relayed.size());
}

// The default program's failure keeps its usual words; another program is
// named in the message.
void record_strip_failure()
{
    // The text itself is compared, so --strip-program=strip also gets the usual words.
    if (std::strcmp(settings.strip_program, "strip") == 0)
        fatal_after_copy = {true, 0, N_("strip failed"), nullptr};
    else
        fatal_after_copy = {true, 0, N_("%s failed"), settings.strip_program};
}

// Runs the strip program on path and waits for it.  A child that cannot be
// started or that fails is recorded as fatal for the caller; returns 0 or 1.
int run_strip(const char *path, const char *dest)
{
    // A name starting with '-' would read as an option.
    std::string argument = path[0] == '-' ? std::string("./") + path : std::string(path);
    // Output still buffered here would be duplicated in the child by fork. Flushing also keeps
    // earlier messages ahead of what is later written straight to the descriptor.
    std::fflush(stdout);
    std::fflush(stderr);
    int channel[2];
    // Close-on-exec keeps the original pipe ends out of the strip program, which needs just the
    // duplicate that dup2 places on standard error.
    if (pipe2(channel, O_CLOEXEC) < 0) {
        fatal_after_copy = {true, errno, N_("cannot create a pipe for the strip program"), nullptr};
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fatal_after_copy = {true, errno, N_("fork system call failed"), nullptr};
        close(channel[0]);
        close(channel[1]);
        return 1;
    }
    if (pid == 0) {
        // Done before execlp so that a failure to start the program is reported through the pipe
        // as well, and the parent relays it like the program's own messages.
        dup2(channel[1], STDERR_FILENO);
        const char *program = settings.strip_program;
        execlp(program, program, argument.c_str(), static_cast<char *>(nullptr));
        if (std::strcmp(program, "strip") == 0)
            error(0, errno, _("cannot run strip"));
        else
            error(0, errno, _("cannot run %s"), quote_locale(program));
        // _exit skips the atexit handler registered in main and the stdio buffers inherited from
        // the parent; both belong to the parent process.
        _exit(EXIT_FAILURE);
    }
    // The parent must drop its own write end, or the read loop would never see end of file and
    // would hang after the child had exited.
    close(channel[1]);
    // Reading comes before waiting: a child that filled the pipe would block on its write while
    // the parent blocked in waitpid.
    relay_naming_destination(channel[0], argument, dest);
    close(channel[0]);
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // The raw status is tested, so death by a signal counts as failure just as a non-zero exit
    // code does.
    if (got != pid || status != 0) {
        record_strip_failure();
        return 1;
    }
    return 0;
}

// The outside program may have put a new file in place of the one it was
// given; carry on with that file only if it is still a plain file of ours
// that nobody else can have linked.
int refresh_after_strip(staged_copy &staged)
{
    struct stat old_status, now;
    // The same inode and device mean the program rewrote the file in place, so the open descriptor
    // still refers to it. lstat is used so that a symbolic link put under that name is compared as
    // itself, not as its target.
    if (fstat(staged.fd, &old_status) == 0 && lstat(staged.temp_name, &now) == 0
        && old_status.st_ino == now.st_ino && old_status.st_dev == now.st_dev
        && old_status.st_nlink == 1)
        return 0;
    // O_NOFOLLOW makes the open fail on a symbolic link. Read access is enough, because the later
    // fchown, fchmod and futimens calls depend on ownership or privilege, not on write access
    // through the descriptor.
    int fd = open(staged.temp_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The checks use fstat on the new descriptor rather than the name, so the file examined is the
    // very one the later steps change, even if the name is pointed elsewhere meanwhile.
    if (fd < 0 || fstat(fd, &now) < 0 || !S_ISREG(now.st_mode) || now.st_uid != geteuid()
        || now.st_nlink != 1) {
        if (fd >= 0)
            close(fd);
        record_strip_failure();
        return 1;
    }
    // The old descriptor is released only once the new file is accepted. From here staged carries
    // the new one, and finish_install must read staged.fd afresh instead of keeping an earlier
    // copy.
    close(staged.fd);
    staged.fd = fd;
    return 0;
}

// Owner and group, then the mode.  These two messages stay untranslated.
int apply_owner_and_mode(int fd, const char *path)
{
    if (fchown(fd, settings.install_uid, settings.install_gid) < 0) {
        error(0, errno, "cannot change ownership of %s", quote_locale(path));
        return 1;
    }
    if (fchmod(fd, settings.install_mode) < 0) {
        error(0, errno, "cannot change permissions of %s", quote_locale(path));
        return 1;
    }
    return 0;
}

// The times are those the source had before it was read: reading it for
// the copy moves its access time on most file systems.
int copy_times_from_source(const char *source, const struct stat &before, int fd,
                           const char *dest)
{
    struct stat src_sb;
    if (stat(source, &src_sb) < 0) {
        error(0, errno, _("cannot obtain time stamps for %s"), quote_locale(source));
        return 1;
    }
    // The access time comes from the status taken before the copy, the modification time from the
    // stat just above. The nanosecond fields are 0, so only whole seconds carry over: 12.7 becomes
    // 12.
    struct timespec times[2] = {{before.st_atim.tv_sec, 0}, {src_sb.st_mtim.tv_sec, 0}};
    if (futimens(fd, times) < 0) {
        error(0, errno, _("cannot set time stamps for %s"), quote_locale(dest));
        return 1;
    }
    return 0;
}

// The per-file steps after the data copy, on the private copy.
int finish_install(staged_copy &staged, void *)
{
    if (settings.strip_after_copy
        && (run_strip(staged.temp_name, staged.dest) != 0 || refresh_after_strip(staged) != 0))
        return 1;
    if (apply_owner_and_mode(staged.fd, staged.dest) != 0)
        return 1;
    if (settings.keep_times)
        return copy_times_from_source(staged.source, *staged.source_status, staged.fd,
                                      staged.dest);
    return 0;
}

// stat follows symbolic links, so a link to a directory is refused like the directory itself. If
// stat fails, nothing is said here and the source goes on to copy.
int install_copy_data(const char *source, const char *dest)
{
    struct stat st;
    if (stat(source, &st) == 0 && S_ISDIR(st.st_mode)) {
        error(0, 0, _("%s is a directory"), quote_locale(source));
        return 1;
    }
    bool into_self = false;
    return copy(source, dest, false, &copy_options, &into_self, nullptr);
}

// What an installation would give dest besides its bytes: the owner and
// group asked for, else those a new file of this process gets there.
installed_attributes attributes_for(const char *dest)
{
    installed_attributes wanted;
    wanted.mode = settings.install_mode;
    // The effective user is the owner a newly created file gets, so a destination owned by someone
    // else does not count as current even without -o.
    wanted.uid = settings.install_uid != unchanged_uid ? settings.install_uid : geteuid();
    wanted.gid = settings.install_gid;
    if (wanted.gid == unchanged_gid) {
        char *dir = directory_part(dest);
        struct stat dir_sb;
        // New files in a set-group-ID directory take the directory's group. With directory mode
        // 2775 and group 50, the expected group is 50, whatever the process's own group. If the
        // directory cannot be examined, the process's effective group is assumed.
        bool inherits = stat(dir, &dir_sb) == 0 && (dir_sb.st_mode & S_ISGID);
        wanted.gid = inherits ? dir_sb.st_gid : getegid();
        std::free(dir);
    }
    return wanted;
}

// Each single-file install ends here, whichever command form led to it. A fatal strip failure is
// acted on only after copy has returned, so the engine has its chance to discard the private file;
// exiting inside the callback would leave that file behind.
int install_to_path(const char *source, const char *dest)
{
    // With -C an up-to-date destination keeps everything, its times and
    // its inode included, and gets no backup.
    if (settings.compare_first && destination_is_current(source, dest, attributes_for(dest)))
        return 0;
    int result = install_copy_data(source, dest);
    if (fatal_after_copy.set && fatal_after_copy.argument)
        error(EXIT_FAILURE, fatal_after_copy.errnum, _(fatal_after_copy.message),
              quote_locale(fatal_after_copy.argument));
    // A message without an argument goes through "%s", so its text is not itself read as a format.
    if (fatal_after_copy.set)
        error(EXIT_FAILURE, fatal_after_copy.errnum, "%s", _(fatal_after_copy.message));
    return result;
}

int install_into_directory(const char *source, const char *directory)
{
    // Only the last component of source is kept, so a/x and b/x both map to the same name in
    // directory. The joined string is owned here and freed after the install.
    char *dest = join_path_or_die(directory, final_component(source));
    int result = install_to_path(source, dest);
    std::free(dest);
    return result;
}

// The leading directories of -D and -t are parents of what is installed:
// the caller's, with the parents' mode, never the installed file's owner or
// mode. Those that exist already are left as they are.
int make_leading_dirs(const char *dir)
{
    return make_dir_path(dir, settings.parent_mode, settings.parent_mode, unchanged_uid,
                         unchanged_gid, true, announce_format());
}

int install_with_leading_dirs(const char *source, const char *dest)
{
    char *dir = directory_part(dest);
    int result = 0;
    if (std::strcmp(dir, ".") != 0 && !is_directory(dir))
        result = make_leading_dirs(dir);
    std::free(dir);
    return result != 0 ? result : install_to_path(source, dest);
}

// A name from the database, else a number (decimal, 0 octal, 0x hex) with
// nothing after it.
bool numeric_id(const char *text, uint32_t *value)
{
    char *end = nullptr;
    // Conversion must succeed and also consume the whole text: "12x" stops at the x and is
    // refused. Callers may read *value only after a true result.
    return xstrtoul(text, &end, 0, value, nullptr) == CONV_OK && end && *end == '\0';
}

// The database is asked before the text is tried as a number, so an account literally named 100
// wins over the id 100. The id is copied out before endpwent or endgrent is called, because the
// returned record belongs to the library. An unknown name ends the program.
void resolve_owner_and_group()
{
    if (settings.install_owner_text) {
        const struct passwd *pw = getpwnam(settings.install_owner_text);
        uint32_t id;
        if (pw)
            settings.install_uid = pw->pw_uid;
        else if (numeric_id(settings.install_owner_text, &id))
            settings.install_uid = static_cast<uid_t>(id);
        else
            error(EXIT_FAILURE, 0, _("invalid user %s"), quote_locale(settings.install_owner_text));
        endpwent();
    }
    if (settings.install_group_text) {
        const struct group *gr = getgrnam(settings.install_group_text);
        uint32_t id;
        if (gr)
            settings.install_gid = gr->gr_gid;
        else if (numeric_id(settings.install_group_text, &id))
            settings.install_gid = static_cast<gid_t>(id);
        else
            error(EXIT_FAILURE, 0, _("invalid group %s"),
                  quote_locale(settings.install_group_text));
        endgrent();
    }
}

void fill_copy_settings()
{
    copy_options = copy_settings{};
    // read_special_as_regular and FOLLOW_ALL go with the use of stat below: what gets installed is
    // the content behind the source name, not a link or a special file.
    copy_options.read_special_as_regular = true;
    copy_options.link_following = FOLLOW_ALL;
    copy_options.source_stat_fn = stat;
    copy_options.remove_before_copy = true;
    copy_options.overwrite_query = QUERY_NONE;
    copy_options.effective_uid = geteuid();
    copy_options.force_mode = true;
    // The private copy stays readable and writable by its owner alone until finish_install sets
    // the real mode. This also lets the strip program rewrite it when the final mode, such as
    // 0555, has no write bit.
    copy_options.forced_mode = 0600;
    copy_options.sparse_mode = SPARSE_AUTO;
    copy_options.stage_regular_copies = true;
    // This hook ties the engine to the steps above; without it a copy would get no stripping,
    // owner, final mode or times from this program.
    copy_options.finish_staged = finish_install;
}

void parse_options(int argc, char **argv)
{
    int c;
    while ((c = getopt_long(argc, argv, "bcCsDdg:m:o:pt:TvV:S:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'V':
            error(0, 0,
                  _("warning: --version-control (-V) is obsolete;  support for it\n"
                    "will be removed in some future release.  Use --backup=%s instead."),
                  optarg);
            [[fallthrough]];
        case BACKUP_OPTION:
            settings.make_backups = true;
            // --backup without a value leaves an earlier control text in place, so
            // --backup=numbered followed by -b or a plain --backup still means numbered.
            if (optarg)
                settings.backup_control_text = optarg;
            break;
        case 'b': settings.make_backups = true; break;
        case 'c': break;
        case 'C': settings.compare_first = true; break;
        case 'd': settings.directories_only = true; break;
        case 'D': settings.make_leading_dirs = true; break;
        case 'g': settings.install_group_text = optarg; break;
        case 'm': settings.mode_text = optarg; break;
        case 'o': settings.install_owner_text = optarg; break;
        case 'p': settings.keep_times = true; break;
        case 's': settings.strip_after_copy = true; break;
        case STRIP_PROGRAM_OPTION: settings.strip_program = optarg; break;
        case 't':
            // A second -t is an error, unlike -m, -o, -g and -S, where the last one given simply
            // wins.
            if (settings.target_directory)
                error(EXIT_FAILURE, 0, _("multiple target directories specified"));
            settings.target_directory = optarg;
            break;
        case 'T': settings.no_target_directory = true; break;
        case 'S':
            // -S alone asks for backups. SIMPLE_BACKUP_SUFFIX does not: main stores the suffix
            // from the environment without setting this flag.
            settings.make_backups = true;
            settings.backup_suffix_text = optarg;
            break;
        case 'v': settings.verbose = true; break;
        case HELP_OPTION: show_usage(EXIT_SUCCESS);
        case VERSION_OPTION:
            print_version_block(stdout, "install", "shelvix", install_version, install_authors);
            std::exit(EXIT_SUCCESS);
        default: usage_failure();
        }
    }
}

// Refusals that need no operand to be looked at.
void check_option_combinations()
{
    if (settings.directories_only && settings.strip_after_copy)
        error(EXIT_FAILURE, 0, _("the strip option may not be used when installing a directory"));
    if (settings.directories_only && settings.target_directory)
        error(EXIT_FAILURE, 0, _("target directory not allowed when installing a directory"));
    if (settings.target_directory && settings.no_target_directory)
        error(EXIT_FAILURE, 0, _("cannot combine --target-directory (-t) "
                                 "and --no-target-directory (-T)"));
    // Stripping rewrites the copy, so no destination can be known to match it.
    if (settings.compare_first && settings.strip_after_copy)
        error(EXIT_FAILURE, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    // With -D a missing target directory is made, with its parents.
    if (settings.target_directory) {
        struct stat st;
        // Only a missing target is let through, and install_into_target creates it later. Other
        // failures reach the second stat, which sets errno again for the message.
        if (stat(settings.target_directory, &st) < 0 && errno == ENOENT
            && settings.make_leading_dirs)
            return;
        if (stat(settings.target_directory, &st) < 0)
            error(EXIT_FAILURE, errno, _("failed to access %s"),
                  quote_locale(settings.target_directory));
        if (!S_ISDIR(st.st_mode))
            error(EXIT_FAILURE, 0, _("target %s is not a directory"),
                  quote_locale(settings.target_directory));
    }
}

void compile_mode()
{
    if (!settings.mode_text)
        return;
    mode_change *changes = nullptr;
    switch (mode_compile_changes(settings.mode_text, 0, &changes)) {
    case MODE_COMPILED: break;
    case MODE_MEMORY_EXHAUSTED: memory_exhausted();
    default: error(EXIT_FAILURE, 0, _("invalid mode %s"), quote_locale(settings.mode_text));
    }
    // The changes are applied to mode 0, not to the default 0755, so a symbolic mode grants just
    // what it names: u=rwx,go=rx gives 0755, but u+x gives 0100. Without -m the function returns
    // early and 0755 stands.
    settings.install_mode = mode_apply_changes(0, changes);
    mode_free_changes(changes);
}

int install_directories(int count, char **names)
{
    int result = 0;
    for (int i = 0; i < count; ++i)
        result |= make_dir_path(names[i], settings.install_mode, settings.parent_mode,
                                settings.install_uid, settings.install_gid, false,
                                announce_format());
    return result;
}

// -t: every operand is a source.
int install_into_target(int count, char **names)
{
    const char *target = settings.target_directory;
    if (settings.make_leading_dirs && !is_directory(target) && make_leading_dirs(target) != 0)
        return 1;
    if (count > 1)
        copy_options.created_targets = create_created_targets_set();
    int result = 0;
    for (int i = 0; i < count; ++i)
        result |= install_into_directory(names[i], settings.target_directory);
    return result;
}

// Picks the command form. main guarantees at least one name with -t and at least two otherwise,
// which is what makes reading names[1] valid. The inode table is created first, ahead of every
// path that copies.
int install_files(int count, char **names)
{
    create_copied_inode_table();
    if (settings.target_directory)
        return install_into_target(count, names);
    if (settings.no_target_directory) {
        if (count > 2) {
            error(0, 0, _("extra operand %s"), quote_locale(names[2]));
            usage_failure();
        }
        return settings.make_leading_dirs ? install_with_leading_dirs(names[0], names[1])
                                          : install_to_path(names[0], names[1]);
    }
    if (count == 2) {
        // With -D the second name is taken as the destination file itself, and the directory test
        // below is not reached.
        if (settings.make_leading_dirs)
            return install_with_leading_dirs(names[0], names[1]);
        if (!is_directory(names[1]))
            return install_to_path(names[0], names[1]);
        return install_into_directory(names[0], names[1]);
    }
    // Three or more names remain here, the last being the directory. usage_failure does not
    // return, so the loop below runs only with an existing directory.
    const char *last = names[count - 1];
    if (!is_directory(last)) {
        error(0, 0, _("installing multiple files, but last argument, %s is not a directory"),
              quote_locale(last));
        usage_failure();
    }
    copy_options.created_targets = create_created_targets_set();
    int result = 0;
    for (int i = 0; i < count - 1; ++i)
        result |= install_into_directory(names[i], last);
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    diag_program_name = argv[0];
    set_up_locale(TEXT_DOMAIN_SHELVIX);
    std::atexit(finish_stdout);

    fill_copy_settings();
    // Every mode this program creates or sets is exactly the one computed;
    // the caller's umask only shapes the parents it makes, which the caller
    // must always be able to write into and search.
    settings.parent_mode = (0755 & ~umask(0)) | S_IWUSR | S_IXUSR;
    settings.backup_suffix_text = std::getenv("SIMPLE_BACKUP_SUFFIX");
    argument_failure_routine = usage_failure;

    parse_options(argc, argv);

    check_option_combinations();
    if (settings.backup_suffix_text)
        backup_suffix = strdup_or_die(settings.backup_suffix_text);
    copy_options.backup_kind =
        settings.make_backups ? decide_backup_type(_("backup type"), settings.backup_control_text)
                              : backup_type::none;
    copy_options.keep_times = settings.keep_times;
    copy_options.verbose_output = settings.verbose;

    int count = argc - optind;
    bool one_is_enough = settings.directories_only || settings.target_directory;
    if (count == 0 || (count == 1 && !one_is_enough)) {
        error(0, 0, _("too few arguments"));
        usage_failure();
    }
    compile_mode();
    resolve_owner_and_group();

    char **names = argv + optind;
    int result = settings.directories_only ? install_directories(count, names)
                                           : install_files(count, names);
    return result != 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}

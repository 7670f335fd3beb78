// The archiver's one settings record, filled once from the command line by
// parse_command_line (options.cpp) and read by every archiver module.
//
// After the checks that follow the option scan nothing changes it: which
// -f name is in use is the volume state's (format/multivol.h), the
// compressor found on reading and the reblocking forced for "-" are the
// record buffer's state. Who reads standard input is base/stdin_claim.h's.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/backup.h"

// The one operation a run performs.
enum operation_kind {
    op_none,
    op_append,    // -r
    op_catenate,  // -A
    op_create,    // -c
    op_delete,    // --delete
    op_compare,   // -d
    op_extract,   // -x
    op_list,      // -t
    op_update,    // -u
};

// Which header layout a writing operation produces. fmt_unset only exists
// while the options are scanned; the checks turn it into fmt_legacy.
enum header_format {
    fmt_unset,
    fmt_v7,            // -o: old layout, no user and group names
    fmt_legacy,        // the default: ustar layout with this system's extensions
    fmt_posix_strict,  // --posix with POSIXLY_CORRECT set
    fmt_posix_ext,     // --posix, --format=ustar
    fmt_extended,      // --format=extended: ustar layout, "x" headers for what does not fit
};

// What extraction does about a name that already exists.
enum existing_file_policy_kind {
    policy_default,
    policy_unlink_first,   // -U, --recursive-unlink
    policy_keep,           // -k
    policy_skip_old,       // --skip-old-files: an existing file is passed over silently
    policy_keep_newer,     // --keep-newer-files: a newer existing file is kept, with a warning
    policy_overwrite_dir,  // --overwrite-dir
    policy_overwrite,      // --overwrite
};

// Which layout of --exclude-tag* a tag file asks for.
enum exclude_tag_kind {
    tag_contents,  // --exclude-tag: the directory and the tag file stay, the rest goes
    tag_under,     // --exclude-tag-under: only the directory itself stays
    tag_all,       // --exclude-tag-all: the directory goes with everything in it
};

// A directory holding a file of this name is (partly) left out.
struct exclude_tag_rule {
    const char *file_name;
    exclude_tag_kind kind;
};

// The order creation archives a directory's entries in.
enum entry_order {
    order_none,   // --sort=none: as the directory lists them
    order_name,   // --sort=name: by byte value
    order_inode,  // --sort=inode: by inode number, fewer seeks on most disks
};

// How a sparse file's holes are found.
enum hole_detection_kind {
    holes_seek,  // --hole-detection=seek: the file system says (SEEK_DATA/SEEK_HOLE)
    holes_raw,   // --hole-detection=raw: every byte read, zero blocks are holes
};

// What each checkpoint does (--checkpoint-action); several may be given.
enum checkpoint_action_kind {
    checkpoint_echo,    // "Write checkpoint N" (or the text given) on standard error
    checkpoint_dot,     // one '.' on standard error
    checkpoint_bell,    // a bell on the terminal
    checkpoint_ttyout,  // the text given, on the terminal
    checkpoint_exec,    // the command given, run by the shell
};

struct checkpoint_action {
    checkpoint_action_kind kind;
    const char *text;  // echo, ttyout, exec: the text or command; null for echo's default
};

// Bits of exclude_flags, handed to the exclusion list with each pattern.
constexpr int EXCLUDE_FLAG_NO_SLASH_WILDCARDS = 0x01;  // wildcards do not match "/"
constexpr int EXCLUDE_FLAG_IGNORE_CASE = 0x10;
constexpr int EXCLUDE_FLAG_ANCHORED = 0x20;
constexpr int EXCLUDE_FLAG_WILDCARDS = 0x80;

// Values of recursion; the "on" value is the pattern flag that lets a
// pattern naming a directory match everything below it.
constexpr int RECURSION_ON = 8;
constexpr int RECURSION_OFF = 0;

// newer_time holding this value means no threshold date was given.
constexpr std::int64_t NEWER_TIME_UNSET = INT64_MIN;  // below every 64-bit time

// Bits of silenced_warnings: the warnings --warning=no-KEYWORD turns off.
constexpr unsigned WARNING_FILE_CHANGED = 1u << 0;     // "file changed as we read it"
constexpr unsigned WARNING_FILE_REMOVED = 1u << 1;     // "File removed before we read it"
constexpr unsigned WARNING_TIMESTAMP = 1u << 2;        // "time stamp ... in the future"
constexpr unsigned WARNING_UNKNOWN_KEYWORD = 1u << 3;  // an extended header key not known
constexpr unsigned WARNING_ALL = (1u << 4) - 1;

// compression_level when --compression-level was not given.
constexpr int COMPRESSION_LEVEL_UNSET = -1;

constexpr int DEFAULT_BLOCKING_FACTOR = 20;
// Bytes per record unless -b or --record-size say otherwise: the blocking
// factor times the 512-byte block (format/layout.h checks the two agree).
constexpr std::uint32_t DEFAULT_RECORD_SIZE = DEFAULT_BLOCKING_FACTOR * 512;

// Text fields are null when absent; they point into the argument vector or
// into storage that lives until exit.
struct archiver_settings {
    operation_kind operation = op_none;  // -A -c -d --delete -r -t -u -x

    std::vector<const char *> archive_names;  // -f, each occurrence appends; TAPE or "-" when none

    int blocking_factor = DEFAULT_BLOCKING_FACTOR;    // -b, --record-size: blocks per record
    std::uint32_t record_size = DEFAULT_RECORD_SIZE;  // bytes per record
    bool read_full_records = false;                   // -B
    bool ignore_zeros = false;                        // -i: zero blocks do not end the archive

    bool multi_volume = false;           // -M, also implied by -L and -F
    double tape_length = 0;              // -L NUM: NUM x 1024 bytes per volume; 0 = no limit
    const char *info_script = nullptr;   // -F: run at the end of each volume
    const char *volno_file = nullptr;    // --volno-file: volume number kept in this file
    const char *volume_label = nullptr;  // -V: label written, or pattern matched on reading

    int verbose = 0;                    // -v count; -t adds one
    bool checkpoint = false;            // --checkpoint[=N], --checkpoint-action
    unsigned checkpoint_interval = 10;  // --checkpoint=N: records between checkpoints
    std::vector<checkpoint_action> checkpoint_actions;  // --checkpoint-action; none: echo
    bool totals = false;                                // --totals: byte count after creation
    bool block_number = false;                          // -R: block number with each message
    bool interactive = false;                           // -w: confirm every action
    bool verify = false;                                // -W: compare the archive after writing it
    bool to_stdout = false;                             // -O: extract file data to standard output
                                                        // (also set by --to-command)
    const char *to_command = nullptr;                   // --to-command: each regular member's data
                                                        // goes to this shell command's input
    const char *one_top_level = nullptr;                // --one-top-level: the directory extracted
        // into (named after the archive when not given)
    bool keep_directory_symlink = false;  // --keep-directory-symlink
    std::uintmax_t occurrence = 0;        // --occurrence: the Nth of each name; 0 = all
    bool show_transformed_names = false;  // --show-transformed-names
    const char *owner_map = nullptr;      // --owner-map: file of owner mappings
    const char *group_map = nullptr;      // --group-map: file of group mappings

    bool absolute_names = false;        // -P: keep leading "/" in names
    bool follow_outside_links = false;  // --follow-outside-links: extract through
                                        // links that lead outside the directory
    bool sync_extracted = false;        // --sync: flush extracted files and directories
    bool one_file_system = false;       // -l: stay on the starting file system
    bool dereference = false;           // -h: archive what symbolic links point to
    bool touch = false;                 // -m: do not restore modification times
    bool numeric_owner = false;         // --numeric-owner: ids only, no names
    bool same_order = false;            // -s: names are in archive order
    bool sparse = false;                // -S: store holes efficiently
    int same_permissions = 0;           // -p gives 1, --no-same-permissions -1, else 0
    int same_owner = 0;                 // --same-owner 1, --no-same-owner -1, else 0

    bool incremental = false;                    // -G, -g
    const char *listed_incremental = nullptr;    // -g FILE: the incremental state file
    std::int64_t newer_time = NEWER_TIME_UNSET;  // -N, --newer-mtime, --after-date: seconds
    long newer_time_nsec = 0;                    // and the fraction of that second
    bool newer_by_ctime_too = false;             // -N, --after-date, -g: status change counts too

    const char *files_from = nullptr;  // -T: file of names ("-" is standard input)
    char name_terminator = '\n';       // --null makes it '\0', --no-null '\n'
    bool verbatim_files_from = false;  // --verbatim-files-from: -T lines taken as they are
    bool starting_file = false;        // -K: skip members until the named one

    bool force_local = false;                // --force-local: a colon does not mean a host
    const char *rsh_command = nullptr;       // --rsh-command: remote shell program
    const char *compress_program = nullptr;  // -z -Z -j -J --zstd --lz4 --lzip
                                             // --use-compress-program, -a
    bool auto_compress = false;              // -a: creation picks it by the suffix;
                                             // --no-auto-compress
    // The option that chose compress_program, as typed ("-j", "--zstd",
    // "-I"), for messages; null when none did.
    const char *compress_option = nullptr;
    bool compress_command_given = false;  // -I, --use-compress-program: a command
    // --compression-level: the level the compressor is asked for when
    // writing; COMPRESSION_LEVEL_UNSET leaves the compressor's default.
    // Whatever compresses (a child program or a built-in codec) reads this
    // one field.
    int compression_level = COMPRESSION_LEVEL_UNSET;
    int compress_threads = 0;  // --threads: 0 is every core

    existing_file_policy_kind existing_file_policy = policy_default;  // -U -k --overwrite[-dir]
    bool recursive_unlink = false;    // --recursive-unlink (forces policy_unlink_first)
    bool remove_files = false;        // --remove-files: delete files once archived
    bool ignore_failed_read = false;  // --ignore-failed-read: unreadable files only warn
    bool atime_preserve = false;      // --atime-preserve
    bool show_omitted_dirs = false;   // --show-omitted-dirs
    bool progress = false;            // --progress: a running line on a terminal
    unsigned silenced_warnings = 0;   // --warning: WARNING_ bits not shown

    unsigned strip_components = 0;        // --strip-components: leading parts dropped
    bool exclude_vcs = false;             // --exclude-vcs
    bool exclude_caches = false;          // --exclude-caches: tagged directories' contents
    entry_order sort_order = order_none;  // --sort
    bool exclude_backups = false;         // --exclude-backups: *~, #*#, .#* and the like
    bool exclude_vcs_ignores = false;     // --exclude-vcs-ignores: .gitignore and kin
    std::vector<const char *> exclude_ignore_files;            // --exclude-ignore: this directory
    std::vector<const char *> exclude_ignore_recursive_files;  // --exclude-ignore-recursive
    std::vector<exclude_tag_rule> exclude_tags;       // --exclude-tag, -tag-under, -tag-all
    hole_detection_kind hole_detection = holes_seek;  // --hole-detection (implies -S)
    bool full_time = false;         // --full-time: listed times with their fraction
    bool utc_times = false;         // --utc: listed times in UTC
    bool mtime_given = false;       // --mtime
    std::int64_t forced_mtime = 0;  // --mtime: the time stored instead
    long forced_mtime_nsec = 0;     // and the fraction of that second
    bool clamp_mtime = false;       // --clamp-mtime: only later times replaced

    uid_t owner_override = static_cast<uid_t>(-1);     // --owner; -1 means none
    gid_t group_override = static_cast<gid_t>(-1);     // --group; -1 means none
    const struct mode_change *mode_changes = nullptr;  // --mode, compiled (support/modechange.h)

    bool backup = false;                              // --backup, --suffix, --version-control
    const char *backup_control_text = nullptr;        // --backup=CONTROL, --version-control
    const char *backup_suffix_text = nullptr;         // --suffix, else SIMPLE_BACKUP_SUFFIX
    ::backup_type backup_type = ::backup_type::none;  // decided after the scan when backup is set

    int exclude_flags = EXCLUDE_FLAG_WILDCARDS;  // --[no-]wildcards, --[no-]anchored, ...
    int recursion = RECURSION_ON;                // --recursion / --no-recursion

    // Extended attributes, ACLs and the security label: 1 when asked for,
    // -1 when refused, 0 for the default of the operation (see
    // ops/xattrs.h: creation with --format=extended, extraction as root).
    int xattrs = 0;                            // --xattrs, --no-xattrs
    int acls = 0;                              // --acls, --no-acls
    int selinux = 0;                           // --selinux, --no-selinux
    std::vector<const char *> xattrs_include;  // --xattrs-include: globs on attribute names
    std::vector<const char *> xattrs_exclude;  // --xattrs-exclude

    header_format write_format = fmt_unset;  // --format, -o, --posix; fmt_legacy after the checks

    struct timespec start_time = {0, 0};  // taken first thing at start-up
    bool show_help = false;               // --help (acted on after the scan)
    bool show_version = false;            // --version (acted on after the scan)
};

// The run's settings, as every module reads them: a read-only view of the
// record that option parsing fills through writable_settings
// (settings_writable.h).
extern const archiver_settings &run_settings;

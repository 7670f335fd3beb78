// The copy engine: one source path onto one destination path, under one
// settings record.  It decides what to do with an existing destination
// (same-file checks, type conflicts, backups, removal), creates the copy for
// each kind of file and carries attributes over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "support/backup.h"

struct hash_table;

enum link_following_kind { FOLLOW_NONE = 2, FOLLOW_ARGS_ONLY = 3, FOLLOW_ALL = 4 };
enum overwrite_query_kind { QUERY_SKIP = 2, QUERY_ASK = 3, QUERY_NONE = 4 };
enum sparse_kind { SPARSE_NEVER = 1, SPARSE_AUTO = 2, SPARSE_ALWAYS = 3 };

using status_fn = int (*)(const char *name, struct stat *status);

// A regular copy written into a fresh private file next to its destination
// (see `stage_regular_copies`).  The finishing hook may replace `fd` (after
// an outside program rewrote the file, say); the engine closes whatever
// descriptor is left there.
struct staged_copy {
    int fd = -1;                       // descriptor of the private file
    const char *temp_name = nullptr;   // its name, in the destination's directory
    const char *source = nullptr;
    const char *dest = nullptr;        // the name the copy will end up under
    const struct stat *source_status = nullptr;
};

// Returns 0 when the staged copy may replace its destination, non-zero when
// it must be thrown away (the hook has reported why).
using finish_staged_fn = int (*)(staged_copy &staged, void *context);

struct copy_settings {
    backup_type backup_kind = backup_type::none;    // how a replaced destination is backed up
    bool read_special_as_regular = false;           // FIFOs, devices, sockets read like files
    link_following_kind link_following = FOLLOW_NONE;  // must agree with source_stat_fn
    bool remove_before_copy = false;                // unlink an existing non-directory first
    bool remove_after_failed_open = false;          // unlink and recreate a destination that won't open
    bool make_hard_links = false;                   // hard-link instead of copying
    overwrite_query_kind overwrite_query = QUERY_NONE;
    bool move_by_rename = false;                    // move: rename first, copy across devices
    uid_t effective_uid = 0;                        // non-zero: refused ownership changes are quiet
    bool stay_on_device = false;                    // don't descend into other devices
    bool keep_ownership = false;                    // give the copy the source's owner and group
    bool keep_mode = false;                         // give the copy the source's full mode
    bool keep_times = false;                        // give the copy the source's times
    bool keep_hard_links = false;                   // reproduce hard links among the sources
    bool keep_failure_fatal = false;                // failing to carry an attribute fails the file
    bool recurse = false;                           // copy directories with their contents
    bool force_mode = false;                        // every new file gets forced_mode
    mode_t forced_mode = 0;
    sparse_kind sparse_mode = SPARSE_AUTO;          // hole handling of the data copy
    bool make_symlinks = false;                     // symbolic links instead of copies
    mode_t mode_keep_mask = 0;                      // mask on the source mode otherwise
    bool only_if_newer = false;                     // replace only with a strictly newer source
    bool verbose_output = false;                    // report each copy on standard output
    status_fn source_stat_fn = nullptr;             // stat or lstat
    bool stdin_is_terminal = false;                 // for the move-mode question only
    hash_table *created_targets = nullptr;          // destinations created by this run, or null
    hash_table *sources_seen = nullptr;             // operand sources handled, or null

    // When on, a regular copy never writes into an existing destination: it
    // is written into a new private file (mode 0600, created exclusively) in
    // the destination's directory, handed to `finish_staged`, and only then
    // is the old destination backed up and the new file renamed over it.
    // Any failure removes the private file and leaves the destination as it
    // was.
    bool stage_regular_copies = false;
    finish_staged_fn finish_staged = nullptr;       // may be null
    void *finish_context = nullptr;
};

// Copies source to dest.  Returns 0 on success (or a copy skipped by rule),
// 1 on failure (already reported).  *copy_into_self_out is set when the copy
// would go into itself; rename_done_out may be null.
// REQUIRES: valid settings (aborts otherwise), the copied-inode table created.
int copy(const char *source, const char *dest, bool dest_known_absent,
         const copy_settings *settings, bool *copy_into_self_out, bool *rename_done_out);

// The mode a newly created copy of a file with source_mode gets.
mode_t creation_mode(const copy_settings &settings, mode_t source_mode);

// The process-wide table from a source's (inode, device) to the name it was
// copied to.  Ends the program on memory exhaustion.
void create_copied_inode_table();
// Forgets every entry, as at the start of a new run.
void forget_copied_inodes();
// Records dest for (inode, device); returns the earlier name or null.
const char *note_copied_inode(const char *dest, ino_t inode, dev_t device);
void drop_copied_inode(ino_t inode, dev_t device);

// Sets of named file identities (created targets, sources seen).
hash_table *create_created_targets_set();
hash_table *create_sources_seen_set();
// Inserts a key from status, or from the link-level status of name when
// status is null (nothing when that fails).  No-op on a null set.
void set_add_file(hash_table *set, const char *name, const struct stat *status);
bool set_contains_file(hash_table *set, const char *name, const struct stat *status);

// True when the last components are equal and their directories are the
// same directory.  Ends the program when a directory part cannot be examined.
bool same_entry_name(const char *a, const char *b);

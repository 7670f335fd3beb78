// Incremental dumps: the table of directories met, the incremental state
// file that carries it (and the threshold time) from one dump to the next,
// the directory scan producing the entry manifest of a 'D' member, and the
// pruning of a directory to the entries its manifest lists on extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How much of a directory's entries a dump takes.
enum dump_scope_kind {
    SCOPE_NONE = 0,     // none of them (another file system)
    SCOPE_CHANGED = 1,  // those changed since the threshold
    SCOPE_ALL = 2,      // all of them (a new or renamed directory)
};

// One directory of the table. name points into the same allocation.
struct dir_record {
    std::uint64_t device;
    std::uint64_t inode;
    dump_scope_kind dump_scope;
    bool unstable_device;  // the device number had its highest bit set
    bool seen;             // met by a scan during this run
    const char *name;
};

// Reads the file named by listed_incremental (created when missing) into
// the directory table and takes the threshold time from its first line
// (see newer_threshold); the file stays open for save_incremental_state.
// Every failure is reported (exit status 2); the dump then goes on without
// what could not be read.
void load_incremental_state();

// The time before which a file counts as unchanged: the state file's once
// load_incremental_state read one, else run_settings.newer_time
// (NEWER_TIME_UNSET: no threshold).
std::int64_t newer_threshold();

// Rewrites the file opened by load_incremental_state with this run's start
// time and the directories met during the run, then closes it. Does
// nothing when no file is open. Failures are reported (exit status 2).
void save_incremental_state();

// The entry manifest of directory `name` (entries marked 'Y', 'N' or 'D',
// each ending in NUL, sorted by name, then one more NUL), allocated with
// malloc and owned by the caller; null when no entry is listed. device is
// the device of the directory named by the user (for --one-file-system).
// Failures are reported; entries that cannot be looked at are left out.
char *scan_directory_for_dump(const char *name, std::uint64_t device);

// Adds a directory to the table (created on first use) and returns its
// record, or the record already there for that name (then left as it is).
// dump_scope starts as SCOPE_CHANGED. Never returns null.
dir_record *record_dir(const char *name, std::uint64_t device, std::uint64_t inode,
                       bool unstable_device, bool seen);
// The record of a directory, or null.
dir_record *lookup_dir(const char *name);

// Extraction of a 'D' member with --incremental: consumes the member's data
// (the entry manifest) and removes from directory `name` every entry the
// manifest does not list. Only names read from the directory itself are
// ever removed, so a manifest cannot reach outside it; a directory that
// does not exist yet, is not a directory, or is reached through a symbolic
// link is left alone. Failures are reported (exit status 2).
// REQUIRES: the member's header (and extension blocks) were consumed.
void prune_directory(const char *name);

// Reads the entry list that is the data of the current member, `size`
// bytes at the cursor, as its blocks arrive, and hands `take` each entry
// (its mark and its name) with `context`; what follows the NUL that ends the
// list is read past. Returns the first fault that makes the list corrupt
// (a name that is empty, "." or "..", holds a slash or is over the length
// limit, which is not handed over), null for none. *archive_ended is set
// when the archive ended first (reported, exit status 2).
const char *walk_entry_list(std::uint64_t size, void (*take)(const std::string &entry, void *),
                            void *context, bool *archive_ended);

// A byte buffer that grows as bytes are appended.
struct grow_buffer {
    std::size_t capacity;
    std::size_t used;
    char *bytes;
};
grow_buffer *grow_buffer_new();
void grow_buffer_append(grow_buffer *buffer, const char *bytes, std::size_t n);
char *grow_buffer_bytes(grow_buffer *buffer);
void grow_buffer_free(grow_buffer *buffer);

// Forgets the table and the state file's threshold, and closes the state
// file without writing it (tests).
void incremental_reset();

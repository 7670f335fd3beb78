// Member selection: the queue of name arguments and the -T list file, the
// member-name list the reading operations match members against, the
// exclusion patterns and the up-to-date set.
#pragma once

#include <fnmatch.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Options word of an exclusion pattern. The first three are the platform
// matcher's own flags; the XF_ bits are ours and never reach the matcher.
#ifndef FNM_LEADING_DIR
#define FNM_LEADING_DIR (1 << 3)
#endif
#ifndef FNM_CASEFOLD
#define FNM_CASEFOLD (1 << 4)
#endif
constexpr int XF_ANCHORED = 0x20;   // match from the start of the name only
constexpr int XF_WILDCARDS = 0x80;  // '*', '?', '[' and '\' are special

// One name to match archive members against.
struct name_entry {
    name_entry *next = nullptr;
    size_t length = 0;                   // length of text; 0 for a placeholder
    bool found = false;                  // a member matched (also: expanded directory)
    std::uintmax_t matches = 0;          // members matched so far (for --occurrence)
    bool first_char_exact = true;        // a member whose first byte differs is skipped at once
    bool is_pattern = false;             // the text holds '*', '[' or '?'
    int dir_index = 0;                   // -C directory in force (work_dirs index)
    const char *dir_contents = nullptr;  // contents list of an expanded directory, or none
    bool is_placeholder = false;         // carries only a trailing -C directory
    std::string text;
};

// ---------------------------------------------------------------------------
// Name arguments and the -T list

// Creates the argument queue. Called once at start.
void names_init();
// Appends a name argument; the text itself is kept, not a copy.
void names_queue_arg(const char *text);
// Allocates the name buffer and opens the files_from list ("-": standard
// input, claimed with "T"). An open failure is fatal.
void names_open_list();
// The next name: queued arguments first, then the list file. A "-C" and
// its directory change the working directory when perform_chdir is set
// (never under --null). Trailing slashes are removed and backslash escapes
// undone. Returns null when no names are left; the text stays valid until
// the next call. A list ending in "-C" is fatal.
const char *names_read_next(bool perform_chdir);
// Closes the list file unless it is standard input; a failure is reported
// (status 2).
void names_close_list();
// Frees the name buffer and the queue.
void names_release();

// ---------------------------------------------------------------------------
// The member-name list

// Appends an entry for `text` (null: a placeholder) with the given -C
// directory index. Returns the entry, owned by the list.
name_entry *names_add_entry(const char *text, int dir_index);
// Builds the list from names_read_next (one name at a time with same_order).
void names_collect();
// Whether the member named `member_name` is selected; marks the matching
// entry found and enters its -C directory.
bool names_match_member(const char *member_name);
// names_find for a member that the entry found selects: with --occurrence
// only the Nth member a name matches (each call counts one match).
name_entry *names_find_selecting(const char *member_name);
// With --occurrence: true when every name of the list has met its
// occurrence and no more names can come, so that reading may stop.
bool names_all_occurrences_met();
// The entry matching `member_name`, or null; marks nothing.
name_entry *names_find(const char *member_name);
// Reports every entry never found ("Not found in archive", status 2) and
// empties the list.
void names_report_unmatched();
// The sorted, directory-expanded list of incremental creation: every
// directory named is expanded through incremental_hooks.scan_directory
// (its subdirectories added as entries of their own), directories first,
// then by name. Status failures are reported (warnings with
// ignore_failed_read) and the name passed over.
void names_expand_dirs();

// The incremental dump's work, installed by install_hooks (ops/wiring.h)
// so that this module, which the dump uses, needs no include of it. Either
// may be null: no state file is loaded, and every directory gets an empty
// contents list.
struct names_incremental_hooks {
    // Loads the listed_incremental state file.
    void (*load_state)() = nullptr;
    // The contents list of a directory (items of a type letter and a name,
    // each ending in NUL, the list ending in an empty item), or null.
    const char *(*scan_directory)(const char *name, uint64_t device) = nullptr;
};
extern names_incremental_hooks incremental_hooks;
// The next entry not yet found, marked found with its directory entered;
// null when the list is exhausted.
const char *names_next_unvisited();
// The head of the member-name list (null when empty).
name_entry *names_list_head();

// directory, '/' (unless directory is empty or ends in '/'), name.
std::string path_join(const char *directory, const char *name);

// Update mode: a member found in the archive, by its stored name and
// modification time.
void note_archived_copy(const char *stored_name, time_t mtime);
// Whether the archive holds a copy stored under `stored_name` (the name a
// file is stored under, --transform applied) that is not older than the
// file of this status.
bool is_up_to_date(const std::string &stored_name, const struct stat &status);

// ---------------------------------------------------------------------------
// Exclusion patterns

// Appends a pattern; the text is kept, not copied.
void add_exclusion(const char *pattern, int options);
// Reads patterns separated by `terminator` from `file_name` ("-": standard
// input). Returns 0, or -1 with errno when the file could not be opened,
// read or closed (patterns read before a read error are kept).
int add_exclusions_from_file(const char *file_name, int options, char terminator);
// Whether some pattern matches the name or one of its tails.
bool is_excluded(const char *name);

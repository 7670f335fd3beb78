// Backup file names and version control, the keyword argument matcher,
// and the last-component routines on file names.
#pragma once

#include <cstddef>

// The kinds of backup, in this order (values 0 to 3).
enum class backup_type {
    none = 0,               // no backups
    simple = 1,             // always name~ (backup_suffix)
    numbered_existing = 2,  // numbered when numbered backups exist, else simple
    numbered = 3,           // always name.~N~
};

// The simple backup suffix; initially "~". Programs point it at a copy of
// SIMPLE_BACKUP_SUFFIX or of the --suffix argument.
extern const char *backup_suffix;

// Points backup_suffix at the suffix a program should use: the option's
// argument when given, else SIMPLE_BACKUP_SUFFIX, else "~". An empty
// suffix (which would make the backup the file itself) or one holding a
// '/' (which would move the file elsewhere) is passed over. The chosen
// text is copied.
void choose_backup_suffix(const char *option_suffix);

// The backup argument words ("none", "off", "simple", "never", "existing",
// "nil", "numbered", "t"), null-terminated, and their values.
extern const char *const backup_args[];
extern const backup_type backup_vals[];

// Called by match_argument_or_die's callers that take no routine of their
// own (decide_backup_type) after a failed match. Must not return. The
// default exits with status 1; install points it at its usage hint.
extern void (*argument_failure_routine)();

// text null or empty: VERSION_CONTROL decides (context "$VERSION_CONTROL"),
// and when that is unset or empty too the result is numbered_existing.
// A word that matches nothing or is ambiguous is reported, the valid words
// are listed and argument_failure_routine is called.
backup_type decide_backup_type(const char *context, const char *text);

// REQUIRES: type != backup_type::none.
// A newly allocated (malloc) backup name for file. Never longer than the
// file system's name limit allows: a last component too long for the
// suffix is cut and ends in '~'. Returns null when allocation fails
// (errno ENOMEM), and null with errno ENAMETOOLONG when that cut would
// give the file's own name (a component of the full limit that already
// ends in '~'): renaming a file onto itself would leave no backup.
char *make_backup_name(const char *file, backup_type type);

// Index of the word in the null-terminated table words that arg names
// exactly or abbreviates unambiguously; -1 when none matches, -2 when arg
// abbreviates several words of different values. values may be null (then
// any two abbreviated words are ambiguous); value_size is the size of one
// value.
ptrdiff_t match_argument(const char *arg, const char *const *words, const void *values,
                         size_t value_size);

// "invalid argument %s for %s" (problem -1) or "ambiguous argument %s for
// %s" (problem -2), both names in locale quotes, through error().
void report_bad_argument(const char *context, const char *arg, ptrdiff_t problem);

// "Valid arguments are:" and the words on standard error, one line per
// value.
void list_valid_arguments(const char *const *words, const void *values, size_t value_size);

// match_argument; on failure reports, lists and calls failure, which must
// not return.
ptrdiff_t match_argument_or_die(const char *context, const char *arg, const char *const *words,
                                const void *values, size_t value_size, void (*failure)());

// The last component of name (a pointer into it). Trailing slashes stay
// with it ("a/b/" gives "b/"); a name of slashes gives its last slash.
const char *final_component(const char *name);
char *final_component(char *name);

// Length of text without trailing '/' characters, at least 1 for a
// non-empty text.
size_t component_length(const char *text);

// Length of the directory part of name without its trailing slashes;
// 1 when the directory is the root ("/x"), 0 when there is none.
size_t directory_part_length(const char *name);

// directory (may be null) and name joined by exactly one '/', name without
// its trailing slashes. Newly allocated (malloc); null when allocation fails.
char *join_path(const char *directory, const char *name);
// The same; allocation failure ends the program as memory exhaustion.
char *join_path_or_die(const char *directory, const char *name);

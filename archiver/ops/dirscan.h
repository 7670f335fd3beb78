// What creation takes from a directory besides its entries' names: the
// order they are archived in (--sort), the version-control folders and
// files left out (--exclude-vcs), the cache and tagged directories whose
// contents are left out (--exclude-caches, --exclude-tag*), and the
// patterns of ignore files (--exclude-ignore*, --exclude-vcs-ignores).
#pragma once

#include <string>

#include "archiver/base/settings.h"

// Sorts a block of entry names (each followed by a zero byte, one more
// zero byte at the end, as list_directory_names gives them) by byte value,
// in place.
void sort_entry_names(char *entries);

// Sorts the same block by the inode numbers of the entries of `directory`
// (an entry that cannot be examined goes last), in place: reading files
// in inode order spares most disks many seeks.
void sort_entries_by_inode(const char *directory, char *entries);

// True when `name` is the name of a version-control system's folder or
// file (".git", ".svn", "CVS", ...).
bool is_vcs_entry(const char *name, std::size_t length);

// True when some '/'-separated component of `path` is one (so that the
// members inside such a folder are left out on reading too).
bool has_vcs_component(const char *path);

// True when `directory` holds a CACHEDIR.TAG file that starts with the
// cache directory signature.
bool has_cache_tag(const char *directory);

// True when the final component of `name` is an editor's or a tool's
// backup or lock file: "*~", "#*#" or ".#*" (--exclude-backups).
bool is_backup_name(const char *name);

// The strongest --exclude-tag* rule (all, then under, then contents) whose
// tag file `directory` holds; null when none does.
const exclude_tag_rule *find_exclude_tag(const char *directory);

// Ignore files during creation's walk (and the incremental dump's scan):
// each directory walked opens a scope
// with the patterns its ignore files give (--exclude-ignore,
// --exclude-ignore-recursive, --exclude-vcs-ignores), and the scope ends
// when the directory is done.  The scopes nest as the walk does.
//
// Opens the scope of `directory` (a name the walk reaches it by, ending in
// '/').  A file that is missing gives nothing; one that cannot be read
// gives a warning.
void ignore_scope_enter(const std::string &directory);
// Ends the innermost scope.
// REQUIRES: a scope is open.
void ignore_scope_leave();
// For a scan that visits directories depth first without saying when one
// is done (the incremental dump's): ends the scopes of the directories
// that do not hold `directory`, then opens its scope.
void ignore_scope_enter_nested(const std::string &directory);
// True when a pattern of an open scope leaves out `path` (a name the walk
// reaches, below the directory of that scope).
bool ignored_by_scopes(const char *path);

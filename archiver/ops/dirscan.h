// What creation takes from a directory besides its entries' names: the
// order they are archived in (--sort), the version-control folders and
// files left out (--exclude-vcs), and the cache directories whose contents
// are left out (--exclude-caches).
#pragma once

#include <string>

// Sorts a block of entry names (each followed by a zero byte, one more
// zero byte at the end, as list_directory_names gives them) by byte value,
// in place.
void sort_entry_names(char *entries);

// True when `name` is the name of a version-control system's folder or
// file (".git", ".svn", "CVS", ...).
bool is_vcs_entry(const char *name, std::size_t length);

// True when some '/'-separated component of `path` is one (so that the
// members inside such a folder are left out on reading too).
bool has_vcs_component(const char *path);

// True when `directory` holds a CACHEDIR.TAG file that starts with the
// cache directory signature.
bool has_cache_tag(const char *directory);

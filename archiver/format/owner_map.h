// --owner-map and --group-map: the owners and groups that creation stores
// in place of the files' own.
//
// A map file holds one mapping a line, "OLD NEW[:ID]", the two fields
// separated by blanks.  OLD is a name, or a number after '#' or '+' that
// matches the id itself.  NEW is the name stored; the id stored is ID when
// it is given, else the id the system has for NEW.  NEW may also be a
// number after '#' or '+': that id is stored with the system's name for it
// (no name when there is none).  Empty lines and lines whose first word
// starts with '#' and is no such number are comments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Reads one map file into the owner (group false) or group map.  A line
// that is not a mapping, or a NEW without ID that names no known user or
// group, is reported with the file name and line number; so is a file that
// cannot be read.  Returns false after any such report.
bool load_owner_map(const char *file_name, bool group);

// True when some map is loaded for owners (group false) or groups.
bool owner_map_active(bool group);

// Applies the map to the id `*id` whose system name is `name` (empty when
// it has none): on a match sets *id and *mapped_name and returns true.
bool map_owner(bool group, std::uint32_t *id, const std::string &name, std::string *mapped_name);

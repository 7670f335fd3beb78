// Every lookup of a user or group name or id the archiver makes: each
// table keeps the last name found with its id (in either direction), the
// last id without a name and the last name without an id, so that a run
// over many members of one owner asks the system once. Names are kept
// whole, of any length.
//
// Name fields are NAME_FIELD_SIZE (32) bytes and need not hold a NUL: the
// field routines read and write up to 32 bytes of a name.
#pragma once

#include <sys/types.h>

#include <string>

// The whole name of the user uid (or group gid); empty when there is none.
std::string user_name_of(uid_t uid);
std::string group_name_of(gid_t gid);
// Looks up the user (or group) of that name, any length. Returns true and
// stores the id when found.
bool user_id_of(const std::string &name, uid_t *uid);
bool group_id_of(const std::string &name, gid_t *gid);

// Fills the 32-byte field with the user name of uid (NUL-padded; a longer
// name is cut at 32 bytes), or leaves it all NUL when there is none.
void uid_to_user_name(uid_t uid, char *field);
void gid_to_group_name(gid_t gid, char *field);
// Looks up the user named by `name` (at most 32 bytes read). Returns true
// and stores the uid when found.
bool user_name_to_uid(const char *name, uid_t *uid);
bool group_name_to_gid(const char *name, gid_t *gid);

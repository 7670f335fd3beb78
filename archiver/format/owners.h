// The user and group names of the member headers: each direction of each
// table keeps the last name found with its id, the last id without a name
// and the last name without an id, so that a run over many members of one
// owner asks the system once.
//
// Name fields are NAME_FIELD_SIZE (32) bytes and need not hold a NUL:
// names are read, compared and copied up to 32 bytes.
#pragma once

#include <sys/types.h>

// Fills the 32-byte field with the user name of uid (NUL-padded), or leaves
// it all NUL when there is none.
void uid_to_user_name(uid_t uid, char *field);
void gid_to_group_name(gid_t gid, char *field);
// Looks up the user named by `name` (at most 32 bytes read). Returns true
// and stores the uid when found.
bool user_name_to_uid(const char *name, uid_t *uid);
bool group_name_to_gid(const char *name, gid_t *gid);

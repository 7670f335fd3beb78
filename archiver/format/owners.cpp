/*
 * Translates between ids and names of users and groups, keeping the latest answers to spare
 * repeated system lookups. The public routines pick a cache and a wrapper over the matching passwd
 * or group call, and hand both to id_to_name or name_to_id, which try the cache first. Both
 * directions share the stored pair, so a name found from an id also answers the reverse question.
 */
#include "archiver/format/owners.h"

#include <grp.h>
#include <pwd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "archiver/format/layout.h"

using std::uint32_t;

namespace {

// One direction-sharing cache: the last name found with its id, the last
// id without a name, the last name without an id. Names are whole, of any
// length.
struct id_cache {
    std::string name;
    uint32_t id = 0;
    uint32_t unknown_id = 0;
    std::string unknown_name;
};

id_cache user_cache;
id_cache group_cache;

// NUL-padded, and without a terminator when the name takes all 32 bytes
// or more (the rest is cut off).
void copy_field_name(char *to, const std::string &from)
{
    size_t length = from.size() < NAME_FIELD_SIZE ? from.size() : NAME_FIELD_SIZE;
    // A 5-byte name is followed by 27 NULs; a 40-byte name fills all 32 bytes and the memset then
    // writes nothing.
    std::memcpy(to, from.data(), length);
    std::memset(to + length, 0, NAME_FIELD_SIZE - length);
}

using id_to_name_fn = const char *(*)(uint32_t id);
using name_to_id_fn = bool (*)(const char *name, uint32_t *id);

const char *system_user_name(uint32_t id)
{
    struct passwd *entry = getpwuid(static_cast<uid_t>(id));
    return entry ? entry->pw_name : nullptr;
}

const char *system_group_name(uint32_t id)
{
    struct group *entry = getgrgid(static_cast<gid_t>(id));
    return entry ? entry->gr_name : nullptr;
}

bool system_user_id(const char *name, uint32_t *id)
{
    struct passwd *entry = getpwnam(name);
    if (entry)
        *id = entry->pw_uid;
    return entry != nullptr;
}

bool system_group_id(const char *name, uint32_t *id)
{
    struct group *entry = getgrnam(name);
    if (entry)
        *id = entry->gr_gid;
    return entry != nullptr;
}

// The name of `id`, empty when there is none.
const std::string &id_to_name(id_cache &cache, id_to_name_fn lookup, uint32_t id)
{
    static const std::string none;
    // A fresh cache holds 0 here, so without the first test id 0 would be reported nameless before
    // the system was asked. If id 0 really has no name, each call asks again.
    if (id != 0 && id == cache.unknown_id)
        return none;
    // An empty name marks an unused pair, whose id of 0 must not count as a match.
    if (!cache.name.empty() && id == cache.id)
        return cache.name;
    const char *name = lookup(id);
    if (!name) {
        cache.unknown_id = id;
        return none;
    }
    cache.id = id;
    cache.name = name;
    return cache.name;
}

bool name_to_id(id_cache &cache, name_to_id_fn lookup, const std::string &name, uint32_t *id)
{
    if (!cache.unknown_name.empty() && cache.unknown_name == name)
        return false;
    if (!cache.name.empty() && cache.name == name) {
        *id = cache.id;
        return true;
    }
    uint32_t found;
    if (!lookup(name.c_str(), &found)) {
        cache.unknown_name = name;
        return false;
    }
    // Id and name change together, since id_to_name relies on them belonging to one entry. A
    // failed lookup leaves the pair as it was.
    cache.id = found;
    cache.name = name;
    *id = found;
    return true;
}

}  // namespace

std::string user_name_of(uid_t uid)
{
    return id_to_name(user_cache, system_user_name, uid);
}

std::string group_name_of(gid_t gid)
{
    return id_to_name(group_cache, system_group_name, gid);
}

void uid_to_user_name(uid_t uid, char *field)
{
    copy_field_name(field, id_to_name(user_cache, system_user_name, uid));
}

void gid_to_group_name(gid_t gid, char *field)
{
    copy_field_name(field, id_to_name(group_cache, system_group_name, gid));
}

bool user_id_of(const std::string &name, uid_t *uid)
{
    uint32_t id;
    if (!name_to_id(user_cache, system_user_id, name, &id))
        return false;
    *uid = id;
    return true;
}

bool group_id_of(const std::string &name, gid_t *gid)
{
    uint32_t id;
    if (!name_to_id(group_cache, system_group_id, name, &id))
        return false;
    *gid = id;
    return true;
}

bool user_name_to_uid(const char *name, uid_t *uid)
{
    // strnlen stops at 32 bytes because a full field has no NUL; the copy gives the lookup a
    // terminated string.
    return user_id_of(std::string(name, strnlen(name, NAME_FIELD_SIZE)), uid);
}

bool group_name_to_gid(const char *name, gid_t *gid)
{
    return group_id_of(std::string(name, strnlen(name, NAME_FIELD_SIZE)), gid);
}

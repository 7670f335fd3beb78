/*
 * Translates between numeric ids and fixed-size name fields, for users and for groups. The public
 * functions only pick a cache and a system lookup; id_to_name() and name_to_id() do the work,
 * trying the cache before the system database. Both directions share the cached pair, so a name
 * resolved to an id also answers the next query for that id. The caches are plain static state
 * that lasts for the whole run.
 */
#include "archiver/format/owners.h"

#include <grp.h>
#include <pwd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "archiver/format/header.h"

using std::uint32_t;

namespace {

// One direction-sharing cache: the last name found with its id, the last
// id without a name, the last name without an id.
struct id_cache {
    char name[NAME_FIELD_SIZE] = {};
    uint32_t id = 0;
    // 0 stands for "nothing recorded", so a nameless id 0 is looked up again each time.
    uint32_t unknown_id = 0;
    char unknown_name[NAME_FIELD_SIZE] = {};
};

id_cache user_cache;
id_cache group_cache;

bool same_field_name(const char *a, const char *b)
{
    return std::strncmp(a, b, NAME_FIELD_SIZE) == 0;
}

// NUL-padded, and without a terminator when the name takes all 32 bytes.
void copy_field_name(char *to, const char *from)
{
    // "root" copies 4 bytes and clears 28; a 40-byte name copies its first 32 and clears none.
    size_t length = strnlen(from, NAME_FIELD_SIZE);
    std::memcpy(to, from, length);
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

void id_to_name(id_cache &cache, id_to_name_fn lookup, uint32_t id, char *field)
{
    std::memset(field, 0, NAME_FIELD_SIZE);
    if (id != 0 && id == cache.unknown_id)
        return;
    // An empty cached name means no pair is stored yet; without this test the initial id 0 would
    // match and give an empty name.
    if (cache.name[0] && id == cache.id) {
        copy_field_name(field, cache.name);
        return;
    }
    const char *name = lookup(id);
    if (!name) {
        cache.unknown_id = id;
        return;
    }
    // Copied at once, because the system's entry may be overwritten by its next lookup.
    cache.id = id;
    copy_field_name(cache.name, name);
    copy_field_name(field, name);
}

bool name_to_id(id_cache &cache, name_to_id_fn lookup, const char *name, uint32_t *id)
{
    if (cache.unknown_name[0] && same_field_name(cache.unknown_name, name))
        return false;
    if (cache.name[0] && same_field_name(cache.name, name)) {
        *id = cache.id;
        return true;
    }
    // The system lookup needs a terminated string, which a full 32-byte field is not.
    std::string text = field_text(name, NAME_FIELD_SIZE);
    uint32_t found;
    if (!lookup(text.c_str(), &found)) {
        // An empty name leaves this slot looking unused, so it is looked up every time.
        copy_field_name(cache.unknown_name, text.c_str());
        return false;
    }
    cache.id = found;
    copy_field_name(cache.name, text.c_str());
    *id = found;
    return true;
}

}  // namespace

void uid_to_user_name(uid_t uid, char *field)
{
    id_to_name(user_cache, system_user_name, uid, field);
}

void gid_to_group_name(gid_t gid, char *field)
{
    id_to_name(group_cache, system_group_name, gid, field);
}

bool user_name_to_uid(const char *name, uid_t *uid)
{
    uint32_t id;
    // On failure the caller's uid is left untouched.
    if (!name_to_id(user_cache, system_user_id, name, &id))
        return false;
    *uid = id;
    return true;
}

bool group_name_to_gid(const char *name, gid_t *gid)
{
    uint32_t id;
    if (!name_to_id(group_cache, system_group_id, name, &id))
        return false;
    *gid = id;
    return true;
}

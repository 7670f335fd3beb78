// The text form of POSIX ACLs as archives carry them, and its conversion
// to and from the kernel's form through libacl. Entries are separated by
// commas: "user::rw-,user:alice:r--:1000,group::r-x,mask::r-x,other::---".
// A named user or group carries its numeric id as a fourth field, so that
// a system that does not know the name can still restore the entry.
#pragma once

#include <sys/acl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The entry kinds of a POSIX ACL.
enum acl_entry_tag {
    ACL_TAG_USER_OBJ,
    ACL_TAG_USER,
    ACL_TAG_GROUP_OBJ,
    ACL_TAG_GROUP,
    ACL_TAG_MASK,
    ACL_TAG_OTHER
};

// Permission bits of an entry.
constexpr unsigned ACL_PERM_READ = 4;
constexpr unsigned ACL_PERM_WRITE = 2;
constexpr unsigned ACL_PERM_EXECUTE = 1;

// One entry as the text gives it.
struct acl_text_entry {
    acl_entry_tag tag = ACL_TAG_OTHER;
    std::string qualifier;  // the user or group name (or number); empty for the others
    bool has_id = false;    // a numeric fourth field was given
    std::uint32_t id = 0;
    unsigned perms = 0;  // ACL_PERM_ bits
};

enum acl_text_status {
    acl_text_ok,
    acl_text_unknown_tag,  // an entry's tag is none of user, group, mask, other
    acl_text_malformed,    // an entry lacks its fields or its permissions
};

// Parses ACL text: entries separated by commas or newlines; blanks around
// an entry and empty entries are passed over, as is an entry starting
// with '#'. Each entry is TAG:QUALIFIER:PERMS (mask and other may leave
// out the qualifier field: "mask:r-x"); the tags may be abbreviated to
// their first letter; PERMS is a run of 'r', 'w', 'x' and '-'. After PERMS
// only a ':' with decimal digits is read (the numeric id); anything else
// there is ignored. On failure *entries is empty and *bad_entry holds the
// entry that failed.
// REQUIRES: entries and bad_entry are not null.
acl_text_status parse_acl_text(std::string_view text, std::vector<acl_text_entry> *entries,
                               std::string *bad_entry);

// The text of one entry as it is archived: "user:alice:r--:1000",
// "group::r-x".
std::string format_acl_entry(const acl_text_entry &entry);

// Frees what libacl allocated.
struct acl_holder {
    acl_t acl = nullptr;
    acl_holder() = default;
    explicit acl_holder(acl_t a) : acl(a) {}
    acl_holder(const acl_holder &) = delete;
    acl_holder &operator=(const acl_holder &) = delete;
    ~acl_holder()
    {
        if (acl)
            acl_free(acl);
    }
};

// The archived text of an ACL: each named entry with the name of its user
// or group here (the number when there is none, or with --numeric-owner)
// and its id. False when libacl cannot walk the ACL.
bool acl_archive_text(acl_t acl, std::string *text);

// The ACL of archived text, ready to set (the caller frees it): names are
// looked up here, the id taken when a name is unknown or with
// --numeric-owner, a missing mask computed. Null when the text cannot be
// restored, with a warning naming `file` and which ACL (default_acl) it is:
// an unknown tag, a malformed entry, a name unknown here without an id,
// more entries than the kernel's form holds, or no valid ACL.
acl_t acl_from_archive_text(const std::string &text, const char *file, bool default_acl);

// The same without a word: null for any of those.
acl_t acl_from_archive_text_quietly(const std::string &text);

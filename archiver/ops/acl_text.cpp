/*
 * Converts ACLs between the text kept in an archive and libacl's own form. For restoring,
 * parse_acl_text splits the text into entries, and acl_of_entries finds the ids of named users and
 * groups and builds the ACL. For archiving, acl_archive_text walks an ACL and writes its entries
 * through format_acl_entry, in a form the parser reads back. Both directions obey
 * run_settings.numeric_owner, and an ACL that is returned belongs to the caller.
 */
#include "archiver/ops/acl_text.h"

#include <acl/libacl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/base/settings.h"
#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// ---------------------------------------------------------------------------
// The ACL text form

bool is_blank(char c)
{
    // A newline is left out because parse_acl_text uses it to separate entries.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the same characters, so it lasts only as long as the text it was cut
// from.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The tag of an entry, written out or by its first letter.
bool tag_of(std::string_view word, bool *named_kind, acl_entry_tag *user_kind)
{
    // User and group words first get the tag of the file's owner or owning group; parse_acl_entry
    // changes it when a qualifier follows. Only the full word or its first letter matches, so "us"
    // is an unknown tag.
    static const struct {
        const char *name;
        acl_entry_tag tag;
        bool named;
    } tags[] = {
        {"user", ACL_TAG_USER_OBJ, true},   {"u", ACL_TAG_USER_OBJ, true},
        {"group", ACL_TAG_GROUP_OBJ, true}, {"g", ACL_TAG_GROUP_OBJ, true},
        {"mask", ACL_TAG_MASK, false},      {"m", ACL_TAG_MASK, false},
        {"other", ACL_TAG_OTHER, false},    {"o", ACL_TAG_OTHER, false},
    };
    for (const auto &entry : tags)
        if (word == entry.name) {
            *user_kind = entry.tag;
            *named_kind = entry.named;
            return true;
        }
    return false;
}

// Reads PERMS and what may follow it at the start of `rest`.
bool read_perms(std::string_view rest, acl_text_entry *entry)
{
    // The letters may come in any order, and a dash only fills a place: "r-x" and "xr" grant the
    // same. The first other character ends the permissions.
    size_t at = 0;
    entry->perms = 0;
    for (; at < rest.size(); ++at) {
        char c = rest[at];
        if (c == 'r')
            entry->perms |= ACL_PERM_READ;
        else if (c == 'w')
            entry->perms |= ACL_PERM_WRITE;
        else if (c == 'x')
            entry->perms |= ACL_PERM_EXECUTE;
        else if (c != '-')
            break;
    }
    // An empty field is malformed, but "---" is a valid entry that grants nothing.
    if (at == 0)
        return false;
    // In "r-x:1000" the digits after the colon are the archived id. A colon with no digits after
    // it leaves has_id unset, and what follows the digits is not looked at.
    if (at < rest.size() && rest[at] == ':') {
        std::uint64_t id = 0;
        size_t digits = 0;
        for (size_t p = at + 1; p < rest.size() && rest[p] >= '0' && rest[p] <= '9'; ++p) {
            id = id * 10 + static_cast<std::uint64_t>(rest[p] - '0');
            // Checking after each digit keeps id far from overflowing its 64 bits, however long
            // the number is.
            if (id > UINT32_MAX)
                return false;
            ++digits;
        }
        if (digits > 0) {
            entry->has_id = true;
            entry->id = static_cast<std::uint32_t>(id);
        }
    }
    return true;
}

// Takes one trimmed entry of the form TAG:QUALIFIER:PERMS[:ID], or TAG:PERMS for mask and other.
// "user:bin:r-x:2" gives the tag ACL_TAG_USER, the qualifier "bin", read and execute permission,
// and the id 2. When the status is not acl_text_ok, the entry may be partly filled.
acl_text_status parse_acl_entry(std::string_view text, acl_text_entry *entry)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return acl_text_malformed;
    bool named_kind;
    if (!tag_of(trimmed(text.substr(0, colon)), &named_kind, &entry->tag))
        return acl_text_unknown_tag;
    std::string_view rest = text.substr(colon + 1);
    size_t second = rest.find(':');
    if (second == std::string_view::npos) {
        // "mask:r-x", "other:r--": no qualifier field.
        if (named_kind)
            return acl_text_malformed;
        return read_perms(trimmed(rest), entry) ? acl_text_ok : acl_text_malformed;
    }
    std::string_view qualifier = trimmed(rest.substr(0, second));
    if (!qualifier.empty()) {
        // "mask::r-x" is accepted because its qualifier is empty, while "mask:bin:r-x" is not.
        if (!named_kind)
            return acl_text_malformed;
        // A qualifier turns the owner's entry into one for a named user, and the owning group's
        // into one for a named group.
        entry->tag = entry->tag == ACL_TAG_USER_OBJ ? ACL_TAG_USER : ACL_TAG_GROUP;
        entry->qualifier.assign(qualifier);
    }
    std::string_view perms = rest.substr(second + 1);
    while (!perms.empty() && is_blank(perms.front()))
        perms.remove_prefix(1);
    if (!read_perms(perms, entry))
        return acl_text_malformed;
    // A fourth field only means something for a named entry.
    if (entry->qualifier.empty())
        entry->has_id = false;
    return acl_text_ok;
}

// The result is out itself, so it lives as long as the caller's buffer.
const char *perm_text(unsigned perms, char out[4])
{
    out[0] = (perms & ACL_PERM_READ) ? 'r' : '-';
    out[1] = (perms & ACL_PERM_WRITE) ? 'w' : '-';
    out[2] = (perms & ACL_PERM_EXECUTE) ? 'x' : '-';
    out[3] = '\0';
    return out;
}

const char *tag_word(acl_entry_tag tag)
{
    switch (tag) {
    case ACL_TAG_USER_OBJ:
    case ACL_TAG_USER: return "user";
    case ACL_TAG_GROUP_OBJ:
    case ACL_TAG_GROUP: return "group";
    case ACL_TAG_MASK: return "mask";
    case ACL_TAG_OTHER: return "other";
    }
    // Reached only by a value outside the enumeration.
    return "other";
}

// ---------------------------------------------------------------------------
// Owners by name and by id

bool id_of_name(const std::string &name, bool group, std::uint32_t *id)
{
    if (group) {
        gid_t gid;
        if (!group_id_of(name, &gid))
            return false;
        *id = gid;
        return true;
    }
    uid_t uid;
    if (!user_id_of(name, &uid))
        return false;
    *id = uid;
    return true;
}

bool all_digits(const std::string &text)
{
    // UINT32_MAX has ten digits, so a longer text is refused before std::stoull could throw for a
    // number out of its range. entry_id relies on this check for its own conversion.
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return std::stoull(text) <= UINT32_MAX;
}

// The id an entry stands for: its name's here (unless --numeric-owner),
// else the archived id, else a name that is itself a number.
bool entry_id(const acl_text_entry &entry, std::uint32_t *id)
{
    bool group = entry.tag == ACL_TAG_GROUP;
    // For "user:bin:r-x:2" the id that "bin" has on this system wins, and 2 is used only if the
    // name is not found. With --numeric-owner the lookup is left out and 2 is taken directly.
    if (!run_settings.numeric_owner && id_of_name(entry.qualifier, group, id))
        return true;
    if (entry.has_id) {
        *id = entry.id;
        return true;
    }
    // This serves an entry such as "user:1000:r--", which carries no separate id.
    if (all_digits(entry.qualifier)) {
        *id = static_cast<std::uint32_t>(std::stoul(entry.qualifier));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Between the text form and the kernel's, through libacl

acl_tag_t libacl_tag(acl_entry_tag tag)
{
    switch (tag) {
    case ACL_TAG_USER_OBJ: return ACL_USER_OBJ;
    case ACL_TAG_USER: return ACL_USER;
    case ACL_TAG_GROUP_OBJ: return ACL_GROUP_OBJ;
    case ACL_TAG_GROUP: return ACL_GROUP;
    case ACL_TAG_MASK: return ACL_MASK;
    case ACL_TAG_OTHER: return ACL_OTHER;
    }
    return ACL_UNDEFINED_TAG;
}

// The ACL is passed by address because acl_create_entry may have to move it to make room. On false
// the new entry may be left half set, so the ACL should not be used.
bool add_acl_entry(acl_t *acl, acl_entry_tag tag, std::uint32_t id, unsigned perms)
{
    acl_entry_t entry;
    acl_permset_t permset;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, libacl_tag(tag)) != 0)
        return false;
    // Only entries for named users and groups have a qualifier; libacl refuses to set one on the
    // other tags, so id is ignored for them.
    if (tag == ACL_TAG_USER || tag == ACL_TAG_GROUP) {
        id_t qualifier = id;
        if (acl_set_qualifier(entry, &qualifier) != 0)
            return false;
    }
    // The set is cleared first so that the entry ends up with exactly the permissions in perms.
    if (acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0)
        return false;
    if ((perms & ACL_PERM_READ) && acl_add_perm(permset, ACL_READ) != 0)
        return false;
    if ((perms & ACL_PERM_WRITE) && acl_add_perm(permset, ACL_WRITE) != 0)
        return false;
    if ((perms & ACL_PERM_EXECUTE) && acl_add_perm(permset, ACL_EXECUTE) != 0)
        return false;
    return acl_set_permset(entry, permset) == 0;
}

// The ACL of parsed entries; null with *unknown set to the entry whose
// user or group has no id here.
acl_t acl_of_entries(const std::vector<acl_text_entry> &entries, const acl_text_entry **unknown)
{
    // The cast keeps the count, because both callers turn away more than ACL_ENTRIES_MAX entries
    // before they come here.
    acl_holder acl(acl_init(static_cast<int>(entries.size())));
    if (!acl.acl)
        memory_exhausted();
    bool has_mask = false;
    bool named = false;
    for (const acl_text_entry &entry : entries) {
        // The id stays 0 for entries without a name, where add_acl_entry does not use it.
        std::uint32_t id = 0;
        if ((entry.tag == ACL_TAG_USER || entry.tag == ACL_TAG_GROUP) && !entry_id(entry, &id)) {
            *unknown = &entry;
            // *unknown now points into the caller's vector, so it holds only while that vector is
            // left unchanged.
            return nullptr;
        }
        has_mask = has_mask || entry.tag == ACL_TAG_MASK;
        named = named || entry.tag == ACL_TAG_USER || entry.tag == ACL_TAG_GROUP;
        if (!add_acl_entry(&acl.acl, entry.tag, id, entry.perms))
            memory_exhausted();
    }
    // A mask may be left out of a text that names users or groups: it is
    // then what they and the owning group are granted together.
    if (named && !has_mask && acl_calc_mask(&acl.acl) != 0)
        memory_exhausted();
    // The holder gives up the ACL before it goes out of scope, so that the caller receives it as
    // its own.
    acl_t result = acl.acl;
    acl.acl = nullptr;
    return result;
}

// The most entries an ACL can have in the kernel's form, which an
// attribute value of at most 64 KiB holds, at 8 bytes an entry after a
// 4-byte header.
constexpr size_t ACL_ENTRIES_MAX = (64 * 1024 - 4) / 8;

// Which ACL a message is about.
const char *acl_kind(bool default_acl)
{
    return default_acl ? _("default ACL") : _("access ACL");
}

}  // namespace

// Entries are separated by commas or newlines, and parsing is all or nothing: at the first bad
// entry the list is emptied and *bad_entry receives that entry, trimmed, for a message. Text
// without any entry is acl_text_ok with an empty list.
acl_text_status parse_acl_text(std::string_view text, std::vector<acl_text_entry> *entries,
                               std::string *bad_entry)
{
    entries->clear();
    bad_entry->clear();
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find_first_of(",\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view item = trimmed(text.substr(at, end - at));
        // After the last item this is one past the end of the text, which stops the loop.
        at = end + 1;
        // Blank items and comments are passed over, so "u::rwx,,g::r-x" gives two entries. A
        // comment ends at a comma as well as at a newline.
        if (item.empty() || item.front() == '#')
            continue;
        acl_text_entry entry;
        acl_text_status status = parse_acl_entry(item, &entry);
        if (status != acl_text_ok) {
            entries->clear();
            bad_entry->assign(item);
            return status;
        }
        entries->push_back(std::move(entry));
    }
    return acl_text_ok;
}

// A named entry with an id becomes "user:bin:r-x:2", the owner's entry "user::rwx". The middle
// field is written even when empty, so mask and other come out as "mask::r-x" and "other::r--".
std::string format_acl_entry(const acl_text_entry &entry)
{
    char perms[4];
    std::string text = tag_word(entry.tag);
    text += ':';
    text += entry.qualifier;
    text += ':';
    text += perm_text(entry.perms, perms);
    if (entry.has_id && (entry.tag == ACL_TAG_USER || entry.tag == ACL_TAG_GROUP)) {
        text += ':';
        text += std::to_string(entry.id);
    }
    return text;
}

// Returns false when libacl reports an error or an entry has an unknown tag; *text may then hold
// the entries written before it and should not be used.
bool acl_archive_text(acl_t acl, std::string *text)
{
    text->clear();
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
        // acl_get_entry gives 1 for an entry, 0 after the last one and -1 for an error, so an ACL
        // without entries yields empty text and true.
        int got = acl_get_entry(acl, which, &entry);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        acl_tag_t tag;
        acl_permset_t permset;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0)
            return false;
        acl_text_entry out;
        switch (tag) {
        case ACL_USER_OBJ: out.tag = ACL_TAG_USER_OBJ; break;
        case ACL_USER: out.tag = ACL_TAG_USER; break;
        case ACL_GROUP_OBJ: out.tag = ACL_TAG_GROUP_OBJ; break;
        case ACL_GROUP: out.tag = ACL_TAG_GROUP; break;
        case ACL_MASK: out.tag = ACL_TAG_MASK; break;
        case ACL_OTHER: out.tag = ACL_TAG_OTHER; break;
        default: return false;
        }
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void *qualifier = acl_get_qualifier(entry);
            if (!qualifier)
                return false;
            // The id is copied out first, because the qualifier is memory from libacl that the
            // next line frees.
            out.id = *static_cast<id_t *>(qualifier);
            acl_free(qualifier);
            out.has_id = true;
            if (!run_settings.numeric_owner)
                out.qualifier = tag == ACL_GROUP ? group_name_of(out.id) : user_name_of(out.id);
            // The qualifier must not stay empty, or the entry would read back as the owner's or
            // owning group's own. With --numeric-owner, or when no name was found, id 1000 is
            // written as "user:1000:rwx:1000".
            if (out.qualifier.empty())
                out.qualifier = std::to_string(out.id);
        }
        out.perms = (acl_get_perm(permset, ACL_READ) == 1 ? ACL_PERM_READ : 0) |
                    (acl_get_perm(permset, ACL_WRITE) == 1 ? ACL_PERM_WRITE : 0) |
                    (acl_get_perm(permset, ACL_EXECUTE) == 1 ? ACL_PERM_EXECUTE : 0);
        if (!text->empty())
            *text += ',';
        *text += format_acl_entry(out);
    }
}

// Each null return here comes after a warning that names the file and the kind of ACL, so the
// caller need not add one. default_acl only selects the wording.
acl_t acl_from_archive_text(const std::string &text, const char *file, bool default_acl)
{
    std::vector<acl_text_entry> entries;
    std::string bad;
    switch (parse_acl_text(text, &entries, &bad)) {
    case acl_text_ok:
        if (entries.size() > ACL_ENTRIES_MAX) {
            error(0, 0,
                  _("%s: Warning: The archived %s has %s entries, more than any file system takes; "
                    "it is not restored"),
                  quote_colon(file), acl_kind(default_acl), std::to_string(entries.size()).c_str());
            return nullptr;
        }
        break;
    case acl_text_unknown_tag:
        error(0, 0, _("%s: Warning: Unknown tag in ACL entry %s; the %s is not restored"),
              quote_colon(file), quote_locale_n(1, bad.c_str()), acl_kind(default_acl));
        return nullptr;
    case acl_text_malformed:
        error(0, 0, _("%s: Warning: Malformed ACL entry %s; the %s is not restored"),
              quote_colon(file), quote_locale_n(1, bad.c_str()), acl_kind(default_acl));
        return nullptr;
    }
    const acl_text_entry *unknown = nullptr;
    acl_holder acl(acl_of_entries(entries, &unknown));
    // acl_of_entries returns null only together with setting unknown, so past this test the holder
    // has an ACL.
    if (unknown) {
        std::string shown = format_acl_entry(*unknown);
        error(
            0, 0,
            unknown->tag == ACL_TAG_USER
                ? _("%s: Warning: ACL entry %s names a user unknown here; the %s is not restored")
                : _("%s: Warning: ACL entry %s names a group unknown here; the %s is not restored"),
            quote_colon(file), quote_locale_n(1, shown.c_str()), acl_kind(default_acl));
        return nullptr;
    }
    // Entries that parse well one by one may still not form an ACL: "user::rwx" alone lacks the
    // entries for the owning group and for others.
    if (acl_valid(acl.acl) != 0) {
        error(0, 0, _("%s: Warning: The archived %s is not a valid ACL; it is not restored"),
              quote_colon(file), acl_kind(default_acl));
        return nullptr;
    }
    acl_t result = acl.acl;
    acl.acl = nullptr;
    return result;
}

// Null stands for a parse error, too many entries or a name without an id, and the caller cannot
// tell which. Unlike acl_from_archive_text, this does not call acl_valid, so a result that is not
// null may still be an incomplete ACL.
acl_t acl_from_archive_text_quietly(const std::string &text)
{
    std::vector<acl_text_entry> entries;
    std::string bad;
    if (parse_acl_text(text, &entries, &bad) != acl_text_ok || entries.size() > ACL_ENTRIES_MAX)
        return nullptr;
    const acl_text_entry *unknown = nullptr;
    return acl_of_entries(entries, &unknown);
}

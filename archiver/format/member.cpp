#include "archiver/format/member.h"

#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <sys/sysmacros.h>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/extended.h"
#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/xstrtol.h"

void (*global_header_hook)(const char *, size_t) = nullptr;
bool oversized_records_kept = false;

namespace {

// ---------------------------------------------------------------------------
// Long-name and long-link records

// Whether the long record of this kind was read just before the header
// now being read (records older than that belong to an earlier member).
struct fresh_records {
    bool name = false;
    bool link = false;
    bool extended = false;
    bool oversized = false;  // one was refused: the member it names goes too
};

// Appends the whole blocks of `size` bytes of member data at the cursor
// to *record and consumes them.  False when the archive ended first
// (reported).
bool append_member_blocks(int64_t size, std::vector<char> *record)
{
    uint64_t blocks = (static_cast<uint64_t>(size) + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    member_data_cursor data = member_data_begin(nullptr, blocks, END_REPORTED);
    member_data_piece piece;
    while (member_data_next(&data, &piece))
        record->insert(record->end(), piece.bytes, piece.bytes + piece.size);
    return !data.archive_ended;
}

// Reads the "L" or "K" record at `block` (already validated) whole, its
// header included, and consumes it. The copy grows as the data arrives, so
// a size field larger than the archive costs no more than what is there.
// A record over MEMBER_TEXT_LIMIT is reported and passed over unread.
void absorb_long_record(archive_block *block, int64_t size, fresh_records *fresh, member_info *out)
{
    if (size < 0)
        size = 0;
    bool is_name = block->header.typeflag == TYPE_LONG_NAME;
    if (static_cast<uint64_t>(size) > MEMBER_TEXT_LIMIT) {
        if (oversized_records_kept)
            error(0, 0,
                  is_name ? _("Long name of %ju bytes is over the limit of %ju; member kept unread")
                          : _("Long link target of %ju bytes is over the limit of %ju; "
                              "member kept unread"),
                  static_cast<uintmax_t>(size), static_cast<uintmax_t>(MEMBER_TEXT_LIMIT));
        else
            error(0, 0,
                  is_name ? _("Long name of %ju bytes is over the limit of %ju; member skipped")
                          : _("Long link target of %ju bytes is over the limit of %ju; "
                              "member skipped"),
                  static_cast<uintmax_t>(size), static_cast<uintmax_t>(MEMBER_TEXT_LIMIT));
        if (!oversized_records_kept)
            raise_exit_status(2);
        advance_past(block);
        skip_member_data(size);
        fresh->oversized = true;
        return;
    }
    std::vector<char> &record = is_name ? out->long_name_record : out->long_link_record;
    record.assign(block->buffer, block->buffer + BLOCK_SIZE);
    advance_past(block);
    append_member_blocks(size, &record);
    record.push_back('\0');
    size_t blocks = record.size() / BLOCK_SIZE;
    if (is_name) {
        out->long_name_blocks = blocks;
        fresh->name = true;
    } else {
        out->long_link_blocks = blocks;
        fresh->link = true;
    }
}

// The data of a long record: the text after its header block.
std::string long_record_text(const std::vector<char> &record)
{
    return std::string(record.data() + BLOCK_SIZE);
}

void set_member_names(const archive_block *block, const fresh_records &fresh, member_info *out)
{
    const header_block *header = &block->header;
    if (fresh.name) {
        out->name = long_record_text(out->long_name_record);
    } else if (header->posix.prefix[0] != '\0' &&
               std::memcmp(header->magic, MAGIC_POSIX, sizeof MAGIC_POSIX) == 0) {
        out->name = field_text(header->posix.prefix, PREFIX_SIZE) + "/" +
                    field_text(header->name, NAME_SIZE);
    } else {
        out->name = field_text(header->name, NAME_SIZE);
    }
    out->link_target = fresh.link ? long_record_text(out->long_link_record)
                                  : field_text(header->linkname, NAME_SIZE);
}

// ---------------------------------------------------------------------------
// Extended headers: the key table

void malformed_extended_header()
{
    error(0, 0, _("Malformed extended header"));
    raise_exit_status(2);
}

void bad_extended_value(std::string_view key, const std::string &value)
{
    error(0, 0, _("Malformed extended header: invalid %s value %s"), std::string(key).c_str(),
          quote_locale(value.c_str()));
    raise_exit_status(2);
}

// A time value of `key` into *seconds and *nanoseconds; false (reported)
// when it is no time.
bool extended_time(std::string_view key, const std::string &text, time_t *seconds,
                   long *nanoseconds)
{
    int64_t s;
    long ns;
    if (!parse_extended_time(text, &s, &ns)) {
        bad_extended_value(key, text);
        return false;
    }
    *seconds = static_cast<time_t>(s);
    *nanoseconds = ns;
    return true;
}

// A number of `key` from 0 to `max`, for a field of C type `type`; false
// (reported) when it is none or out of that range.
bool extended_number(std::string_view key, const std::string &text, uint64_t max, const char *type,
                     uint64_t *value)
{
    if (parse_extended_number(text, max, value))
        return true;
    // A well-formed number too large for the field it sets is a range
    // fault, not a malformed record: say which range.
    uint64_t large;
    if (parse_extended_number(text, UINT64_MAX, &large)) {
        error(0, 0, _("Extended header value %s=%s is out of %s range 0..%s"),
              std::string(key).c_str(), quote_name(text.c_str()), type,
              std::to_string(max).c_str());
        raise_exit_status(2);
    } else {
        bad_extended_value(key, text);
    }
    return false;
}

// The offsets of a sparse map, decimal and separated by commas.
bool parse_offset_list(const std::string &text, std::vector<int64_t> *offsets)
{
    offsets->clear();
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        std::string_view item(text.data() + at,
                              (comma == std::string::npos ? text.size() : comma) - at);
        uint64_t offset;
        if (!parse_extended_number(item, static_cast<uint64_t>(INT64_MAX), &offset)) {
            offsets->clear();
            return false;
        }
        offsets->push_back(static_cast<int64_t>(offset));
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

// The routines that put the value in force of one exact key over the
// fields of *info. `key` is the row's key, for messages.
using apply_value = void (*)(std::string_view key, const std::string &value, member_info *info);

// The range messages of these two keys have always named gid_t.
void apply_volume_offset(std::string_view key, const std::string &value, member_info *info)
{
    uint64_t number;
    if (info->type == TYPE_CONTINUED &&
        extended_number(key, value, static_cast<uint64_t>(INT64_MAX), "gid_t", &number))
        info->volume_offset = static_cast<int64_t>(number);
}

void apply_sparse_realsize(std::string_view key, const std::string &value, member_info *info)
{
    uint64_t number;
    if (info->type == TYPE_SPARSE &&
        extended_number(key, value, static_cast<uint64_t>(INT64_MAX), "gid_t", &number))
        info->sparse_values.real_size = static_cast<int64_t>(number);
}

void apply_sparse_offsets(std::string_view key, const std::string &value, member_info *info)
{
    if (info->type != TYPE_SPARSE)
        return;
    if (parse_offset_list(value, &info->sparse_values.offsets))
        info->sparse_values.offsets_given = true;
    else
        bad_extended_value(key, value);
}

void apply_path(std::string_view, const std::string &value, member_info *info)
{
    info->name = value;
}

void apply_linkpath(std::string_view, const std::string &value, member_info *info)
{
    info->link_target = value;
}

void apply_uname(std::string_view, const std::string &value, member_info *info)
{
    info->uname = value;
}

void apply_gname(std::string_view, const std::string &value, member_info *info)
{
    info->gname = value;
}

void apply_size(std::string_view key, const std::string &value, member_info *info)
{
    uint64_t number;
    if (info->type != TYPE_HARD_LINK &&
        extended_number(key, value, static_cast<uint64_t>(INT64_MAX), "off_t", &number))
        info->size = static_cast<int64_t>(number);
}

// An owner id in place of the header field's, which then has nothing to
// report.
void apply_owner_id(std::string_view key, const std::string &value, const char *type,
                    unsigned field, uint32_t *id, bool *extended, member_info *info)
{
    uint64_t number;
    if (extended_number(key, value, UINT32_MAX, type, &number)) {
        *id = static_cast<uint32_t>(number);
        *extended = true;
        info->held_fields &= ~field;
    }
}

void apply_uid(std::string_view key, const std::string &value, member_info *info)
{
    apply_owner_id(key, value, "uid_t", FIELD_UID, &info->uid, &info->uid_extended, info);
}

void apply_gid(std::string_view key, const std::string &value, member_info *info)
{
    apply_owner_id(key, value, "gid_t", FIELD_GID, &info->gid, &info->gid_extended, info);
}

void apply_mtime(std::string_view key, const std::string &value, member_info *info)
{
    if (extended_time(key, value, &info->mtime, &info->mtime_nsec))
        info->held_fields &= ~FIELD_MTIME;
}

void apply_atime(std::string_view key, const std::string &value, member_info *info)
{
    if (extended_time(key, value, &info->atime, &info->atime_nsec)) {
        info->has_atime = true;
        info->held_fields &= ~FIELD_ATIME;
    }
}

void apply_ctime(std::string_view key, const std::string &value, member_info *info)
{
    if (extended_time(key, value, &info->ctime, &info->ctime_nsec))
        info->held_fields &= ~FIELD_CTIME;
}

void apply_access_acl(std::string_view, const std::string &value, member_info *info)
{
    info->has_access_acl = true;
    info->access_acl = value;
}

void apply_default_acl(std::string_view, const std::string &value, member_info *info)
{
    info->has_default_acl = true;
    info->default_acl = value;
}

enum key_kind {
    KEY_EXACT,          // the record's key is the row's key
    KEY_FAMILY,         // the record's key starts with the row's key
    KEY_MEMBER_FAMILY,  // the same, from "x" headers only; empty values kept
};

// One row of the key table (see member.h for adding a family).
struct key_row {
    std::string_view key;  // the exact key, or the prefix of a family
    key_kind kind;
    apply_value apply;                               // KEY_EXACT: puts the value over the fields
    std::vector<family_value> member_info::*family;  // KEY_FAMILY: collects the keys
};

// The keys applied to members; a record of any other key is ignored. The
// values in force are applied in this order, so that a member's messages
// about its values come in this order.
constexpr key_row extended_keys[] = {
    {VOLUME_OFFSET_KEY, KEY_EXACT, apply_volume_offset, nullptr},
    {SPARSE_REALSIZE_KEY, KEY_EXACT, apply_sparse_realsize, nullptr},
    {SPARSE_OFFSETS_KEY, KEY_EXACT, apply_sparse_offsets, nullptr},
    {"path", KEY_EXACT, apply_path, nullptr},
    {"linkpath", KEY_EXACT, apply_linkpath, nullptr},
    {"uname", KEY_EXACT, apply_uname, nullptr},
    {"gname", KEY_EXACT, apply_gname, nullptr},
    {"size", KEY_EXACT, apply_size, nullptr},
    {"uid", KEY_EXACT, apply_uid, nullptr},
    {"gid", KEY_EXACT, apply_gid, nullptr},
    {"mtime", KEY_EXACT, apply_mtime, nullptr},
    {"atime", KEY_EXACT, apply_atime, nullptr},
    {"ctime", KEY_EXACT, apply_ctime, nullptr},
    {XATTR_KEY_PREFIX, KEY_MEMBER_FAMILY, nullptr, &member_info::xattrs},
    {ACL_ACCESS_KEY, KEY_EXACT, apply_access_acl, nullptr},
    {ACL_DEFAULT_KEY, KEY_EXACT, apply_default_acl, nullptr},
};
constexpr size_t KEY_ROWS = std::size(extended_keys);

// The row a record's key belongs to, KEY_ROWS for none. Every record of
// every header comes through here: the length is compared before any
// byte.
size_t row_of(std::string_view key)
{
    for (size_t row = 0; row < KEY_ROWS; ++row) {
        const key_row &entry = extended_keys[row];
        if (entry.kind == KEY_EXACT ? key.size() == entry.key.size() && key == entry.key
                                    : key.size() > entry.key.size() && key.starts_with(entry.key))
            return row;
    }
    return KEY_ROWS;
}

// ---------------------------------------------------------------------------
// Extended headers: the values

// The value given for each row; `given` false when none was. A family row
// keeps one entry per key (the last value given for it).
struct extended_values {
    bool given[KEY_ROWS] = {};
    std::string value[KEY_ROWS];
    std::vector<family_value> family[KEY_ROWS];
};

// The "g" values, in force until the archive is closed, and the "x"
// values for the next member only. Only known keys are kept, and one value
// per key, so that a chain of global headers holds no more than that.
extended_values global_values;
extended_values next_values;
bool next_described = false;  // an "x" header is waiting for its member

// Forgets every value; the strings keep their storage for the next member.
void clear_values(extended_values *values)
{
    for (size_t row = 0; row < KEY_ROWS; ++row) {
        values->given[row] = false;
        values->family[row].clear();
    }
}

// Keeps the first entry of each name, with the last value given for it.
void keep_last_of_each(std::vector<family_value> *entries)
{
    std::unordered_map<std::string, size_t> first;
    size_t kept = 0;
    for (family_value &entry : *entries) {
        auto [found, fresh] = first.try_emplace(entry.name, kept);
        if (!fresh) {
            (*entries)[found->second].value = std::move(entry.value);
            continue;
        }
        if (&(*entries)[kept] != &entry)
            (*entries)[kept] = std::move(entry);
        ++kept;
    }
    entries->resize(kept);
}

// A key this reader does not know is passed over with a warning, once per
// key and run; the keys that carry nothing for a member (a comment, the
// character sets of the values) are passed over silently.
void warn_unknown_key(std::string_view key)
{
    // A family's prefix with no name after it belongs to the family, which
    // passes it over itself.
    for (const key_row &entry : extended_keys)
        if (entry.kind != KEY_EXACT && key.starts_with(entry.key))
            return;
    static std::unordered_set<std::string> reported;
    if (key == "comment" || key == "charset" || key == "hdrcharset" ||
        !warning_wanted(WARNING_UNKNOWN_KEYWORD) || !reported.emplace(key).second)
        return;
    error(0, 0, _("Ignoring unknown extended header keyword %s"),
          quote_locale(std::string(key).c_str()));
}

void merge_records(const std::vector<extended_record> &records, extended_values *values,
                   bool global)
{
    bool family_given[KEY_ROWS] = {};
    for (const extended_record &record : records) {
        size_t row = row_of(record.key);
        if (row == KEY_ROWS) {
            warn_unknown_key(record.key);
            continue;
        }
        const key_row &entry = extended_keys[row];
        if (global && entry.kind == KEY_MEMBER_FAMILY)
            continue;
        if (entry.kind == KEY_EXACT) {
            values->given[row] = true;
            values->value[row] = record.value;
        } else {
            values->family[row].push_back(
                {std::string(record.key.substr(entry.key.size())), std::string(record.value)});
            family_given[row] = true;
        }
    }
    for (size_t row = 0; row < KEY_ROWS; ++row)
        if (family_given[row])
            keep_last_of_each(&values->family[row]);
}

// The values that apply to one member: its "x" values over the "g" ones.
struct values_in_force {
    const extended_values *next;
    const extended_values *global;
};

// The value in force for the member: the "x" value when given (an empty
// one cancels the "g" value), else a non-empty "g" value; null for none.
const std::string *value_in_force(values_in_force in_force, size_t row)
{
    const extended_values &next = *in_force.next;
    const extended_values &global = *in_force.global;
    if (next.given[row])
        return next.value[row].empty() ? nullptr : &next.value[row];
    if (global.given[row] && !global.value[row].empty())
        return &global.value[row];
    return nullptr;
}

// The keys of a family in force for the member, by the same rule per key.
void family_in_force(values_in_force in_force, size_t row, std::vector<family_value> *out)
{
    *out = in_force.global->family[row];
    const std::vector<family_value> &next = in_force.next->family[row];
    out->insert(out->end(), next.begin(), next.end());
    keep_last_of_each(out);
    std::erase_if(*out, [](const family_value &entry) { return entry.value.empty(); });
}

// Puts the values in force over the fields of *info.
void apply_extended_values(values_in_force in_force, member_info *info)
{
    for (size_t row = 0; row < KEY_ROWS; ++row) {
        const key_row &entry = extended_keys[row];
        if (entry.kind == KEY_MEMBER_FAMILY) {
            // Kept once per name already, empty values and all.
            info->*entry.family = in_force.next->family[row];
        } else if (entry.kind == KEY_FAMILY) {
            family_in_force(in_force, row, &(info->*entry.family));
        } else if (const std::string *value = value_in_force(in_force, row)) {
            entry.apply(entry.key, *value, info);
        }
    }
}

// Reads the "x" or "g" header at `block` (already validated) and its data,
// and consumes them. Data over EXTENDED_HEADER_MAX is refused unread. The
// values of a malformed header are not used: the member is read from its
// own fields.
void absorb_extended_header(archive_block *block, int64_t size, member_info *out)
{
    bool global = block->header.typeflag == TYPE_GLOBAL_EXTENDED;
    if (size < 0 || static_cast<uint64_t>(size) > EXTENDED_HEADER_MAX) {
        if (oversized_records_kept) {
            error(0, 0, _("Extended header too large: %s bytes; kept unread"),
                  signed_decimal(size).c_str());
        } else {
            error(0, 0, _("Extended header too large: %s bytes"), signed_decimal(size).c_str());
            raise_exit_status(2);
        }
        advance_past(block);
        skip_member_data(size);
        return;
    }
    static std::vector<char> global_record;
    std::vector<char> &record = global ? global_record : out->extended_record;
    record.assign(block->buffer, block->buffer + BLOCK_SIZE);
    advance_past(block);
    bool complete = append_member_blocks(size, &record);
    if (!global)
        out->extended_blocks = record.size() / BLOCK_SIZE;
    if (!complete)
        return;
    if (global && global_header_hook)
        global_header_hook(record.data(), record.size() / BLOCK_SIZE);
    // Kept from member to member, so that its storage is reused.
    static std::vector<extended_record> records;
    if (parse_extended_records(record.data() + BLOCK_SIZE, static_cast<size_t>(size), &records) !=
        ext_ok) {
        malformed_extended_header();
        if (!global)
            next_described = true;
        return;
    }
    if (global) {
        merge_records(records, &global_values, true);
    } else {
        merge_records(records, &next_values, false);
        next_described = true;
    }
}

// ---------------------------------------------------------------------------
// Decoding a header

uint64_t held_field(numeric_kind kind, const char *field, size_t width, unsigned bit,
                    member_info *info)
{
    bool noted = false;
    uint64_t value = decode_field_held(kind, field, width, &noted);
    if (noted)
        info->held_fields |= bit;
    return value;
}

#define HELD_FIELD(kind, field, bit, info) held_field(kind, field, sizeof(field), bit, info)

// Every field of `block` into *info but the names and size, which the
// reader sets as it reads the records in front of the header. Messages
// are held back (member_report_fields).
void decode_fields(const archive_block *block, member_info *info)
{
    const header_block &header = block->header;
    info->type = member_type_of(block);
    info->magic = classify_magic(block);
    info->held_fields = 0;
    info->mode = static_cast<mode_t>(HELD_FIELD(nk_mode, header.mode, FIELD_MODE, info));
    info->mtime = static_cast<time_t>(HELD_FIELD(nk_time, header.mtime, FIELD_MTIME, info));
    info->mtime_nsec = 0;
    info->has_atime = info->magic == magic_legacy && run_settings.incremental;
    info->atime = info->ctime = 0;
    info->atime_nsec = info->ctime_nsec = 0;
    if (info->has_atime) {
        info->atime = static_cast<time_t>(
            HELD_FIELD(nk_time, header.legacy.atime, FIELD_ATIME, info));
        info->ctime = static_cast<time_t>(
            HELD_FIELD(nk_time, header.legacy.ctime, FIELD_CTIME, info));
    }
    info->uid = static_cast<uint32_t>(HELD_FIELD(nk_uid, header.uid, FIELD_UID, info));
    info->gid = static_cast<uint32_t>(HELD_FIELD(nk_gid, header.gid, FIELD_GID, info));
    info->uid_extended = info->gid_extended = false;
    info->sparse_values.real_size = -1;
    info->volume_offset = -1;
    info->sparse_values.offsets_given = false;
    info->sparse_values.offsets.clear();
    info->has_access_acl = info->has_default_acl = false;
    info->access_acl.clear();
    info->default_acl.clear();
    bool names = info->magic != magic_none;
    info->uname = names ? field_text(header.uname, NAME_FIELD_SIZE) : std::string();
    info->gname = names ? field_text(header.gname, NAME_FIELD_SIZE) : std::string();
    info->dev_major = info->dev_minor = 0;
    info->device = 0;
    if (names && (info->type == TYPE_CHAR_DEVICE || info->type == TYPE_BLOCK_DEVICE)) {
        info->dev_major = static_cast<uint32_t>(
            HELD_FIELD(nk_major, header.devmajor, FIELD_DEVICE, info));
        info->dev_minor = static_cast<uint32_t>(
            HELD_FIELD(nk_minor, header.devminor, FIELD_DEVICE, info));
        info->device = makedev(info->dev_major, info->dev_minor);
    }
}

// Decodes again, with messages, the fields of `fields` whose messages were
// held back, in the order the header lays them out; each is reported once.
void report_held_fields(member_info *info, unsigned fields)
{
    unsigned due = info->held_fields & fields;
    if (due == 0)
        return;
    info->held_fields &= ~due;
    const header_block &header = info->block.header;
    if (due & FIELD_MODE)
        DECODE_FIELD(decode_mode, header.mode);
    if (due & FIELD_MTIME)
        DECODE_FIELD(decode_time, header.mtime);
    if (due & FIELD_ATIME)
        DECODE_FIELD(decode_time, header.legacy.atime);
    if (due & FIELD_CTIME)
        DECODE_FIELD(decode_time, header.legacy.ctime);
    if (due & FIELD_UID)
        DECODE_FIELD(decode_uid, header.uid);
    if (due & FIELD_GID)
        DECODE_FIELD(decode_gid, header.gid);
    if (due & FIELD_DEVICE) {
        DECODE_FIELD(decode_major, header.devmajor);
        DECODE_FIELD(decode_minor, header.devminor);
    }
}

// The id of a user or group name, of any length.
bool name_to_owner_id(const std::string &name, bool group, uint32_t *id)
{
    if (group) {
        gid_t gid;
        if (!group_id_of(name, &gid))
            return false;
        *id = gid;
    } else {
        uid_t uid;
        if (!user_id_of(name, &uid))
            return false;
        *id = uid;
    }
    return true;
}

// The ids to restore: those of the user and group names unless
// --numeric-owner or there are none; then the numeric fields are not used
// and say nothing.
void resolve_owner(member_info *info)
{
    if (info->magic == magic_none || run_settings.numeric_owner)
        return;
    uint32_t id;
    if (!info->uname.empty() && name_to_owner_id(info->uname, false, &id)) {
        info->uid = id;
        info->held_fields &= ~FIELD_UID;
    }
    if (!info->gname.empty() && name_to_owner_id(info->gname, true, &id)) {
        info->gid = id;
        info->held_fields &= ~FIELD_GID;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

header_status read_member_header(bool raw, member_info *out)
{
    fresh_records fresh;
    bool started = false;
    for (;;) {
        archive_block *block = cursor_block();
        if (!block)
            return hs_end_of_archive;
        out->header = block;
        if (!started) {
            out->first_block = cursor_block_number();
            out->global_spans.clear();
            started = true;
        }

        header_sums sums = header_checksums(block);
        if (sums.all_bytes == 0)
            return hs_zero_block;
        uint64_t recorded;
        if (!decode_number(block->header.chksum, CHKSUM_WIDTH, nullptr, 0, 2147483647, &recorded))
            return hs_bad_checksum;
        if (recorded != sums.unsigned_sum && static_cast<int64_t>(recorded) != sums.signed_sum)
            return hs_bad_checksum;

        char type = member_type_of(block);
        out->type = type;
        out->size = type == TYPE_HARD_LINK ? 0 : DECODE_FIELD(decode_off, block->header.size);

        if (type == TYPE_LONG_NAME || type == TYPE_LONG_LINK) {
            if (raw)
                return hs_long_record;
            absorb_long_record(block, out->size, &fresh, out);
            continue;
        }
        if (type == TYPE_EXTENDED || type == TYPE_GLOBAL_EXTENDED) {
            if (raw)
                return hs_long_record;
            if (type == TYPE_EXTENDED)
                fresh.extended = true;
            uint64_t start = cursor_block_number();
            absorb_extended_header(block, out->size, out);
            if (type == TYPE_GLOBAL_EXTENDED)
                out->global_spans.emplace_back(start, cursor_block_number() - start);
            continue;
        }
        if (fresh.oversized) {
            // Its true name was refused; no other name may stand in for it.
            skip_member(out);
            fresh = fresh_records{};
            started = false;
            clear_values(&next_values);
            next_described = false;
            continue;
        }
        if (!fresh.name) {
            out->long_name_record.clear();
            out->long_name_blocks = 0;
        }
        if (!fresh.link) {
            out->long_link_record.clear();
            out->long_link_blocks = 0;
        }
        if (!fresh.extended) {
            out->extended_record.clear();
            out->extended_blocks = 0;
        }
        // One place for every field: the header's own, the long records'
        // names, then the extended headers' values.
        set_member_names(block, fresh, out);
        out->block = *block;
        decode_fields(block, out);
        apply_extended_values({&next_values, &global_values}, out);
        out->owner_resolved = false;
        clear_values(&next_values);
        next_described = false;
        return hs_ok;
    }
}

void member_report_fields(member_info *member, unsigned fields)
{
    if ((fields & (FIELD_UID | FIELD_GID)) != 0 && !member->owner_resolved) {
        resolve_owner(member);
        member->owner_resolved = true;
    }
    report_held_fields(member, fields);
}

void decode_written_header(const archive_block *block, const std::string &extended,
                           member_info *info)
{
    const header_block &header = block->header;
    info->block = *block;
    info->name = field_text(header.name, NAME_SIZE);
    info->link_target = field_text(header.linkname, NAME_SIZE);
    decode_fields(block, info);
    info->size = DECODE_FIELD(decode_off, header.size);
    extended_values next;
    extended_values none;
    std::vector<extended_record> records;
    if (parse_extended_records(extended.data(), extended.size(), &records) == ext_ok)
        merge_records(records, &next, false);
    apply_extended_values({&next, &none}, info);
}

std::string records_cancelling_global_values()
{
    std::string records;
    for (size_t row = 0; row < KEY_ROWS; ++row) {
        std::string key(extended_keys[row].key);
        if (extended_keys[row].kind == KEY_FAMILY) {
            for (const family_value &entry : global_values.family[row])
                if (!entry.value.empty())
                    append_extended_record(&records, key + entry.name, "");
        } else if (global_values.given[row] && !global_values.value[row].empty()) {
            append_extended_record(&records, key, "");
        }
    }
    return records;
}

void forget_extended_values()
{
    clear_values(&global_values);
    clear_values(&next_values);
    next_described = false;
}

void report_orphan_extended_header()
{
    if (!next_described)
        return;
    error(0, 0, _("Extended header not followed by a member"));
    raise_exit_status(2);
    clear_values(&next_values);
    next_described = false;
}

void skip_member_data(int64_t size)
{
    member_data_cursor data = member_data_begin(nullptr, static_cast<uint64_t>(size > 0 ? size : 0),
                                                END_FATAL);
    member_data_skip(&data);
}

bool pass_header_and_extensions(archive_block *header)
{
    bool extended = extension_blocks_follow(header);
    advance_past(header);
    while (extended) {
        archive_block *block = cursor_block();
        if (!block)
            return false;
        extended = block->buffer[EXTENSION_MAP_EXTENDED_OFFSET] != 0;
        advance_past(block);
    }
    return true;
}

void skip_member(const member_info *member)
{
    char type = member->type;
    if (!pass_header_and_extensions(member->header))
        report_archive_end_fatal();
    if (type != TYPE_DIRECTORY)
        skip_member_data(member->size);
}

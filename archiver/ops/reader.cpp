#include "archiver/ops/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/extended.h"
#include "archiver/format/owners.h"
#include "archiver/ops/names.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/transform.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

member_info current_member;
void (*global_header_hook)(const char *, size_t) = nullptr;

namespace {

// Width of the owner/group/size column of the long listing; it only grows,
// so that columns line up after the first wide entry.
int running_width = 18;

std::string decimal(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

std::string decimal_signed(int64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return text;
}

[[noreturn]] void unexpected_eof_fatal()
{
    error(0, 0, _("Unexpected EOF in archive"));
    exit_unrecoverable();
}

void unexpected_eof_error()
{
    error(0, 0, _("Unexpected EOF in archive"));
    raise_exit_status(2);
}

// Consumes `bytes` (a multiple of BLOCK_SIZE) starting at `block`, which
// must hold at least that much before record_stop.
void consume_bytes(archive_block *block, size_t bytes)
{
    advance_past(block_after(block, static_cast<std::ptrdiff_t>(bytes / BLOCK_SIZE) - 1));
}

// ---------------------------------------------------------------------------
// Headers

// Whether the long record of this kind was read just before the header
// now being read (records older than that belong to an earlier member).
struct fresh_records {
    bool name = false;
    bool link = false;
    bool extended = false;
    bool oversized = false;  // one was refused: the member it names goes too
};

// Reads the "L" or "K" record at `block` (already validated) whole, its
// header included, and consumes it. The copy grows as the data arrives, so
// a size field larger than the archive costs no more than what is there.
// Appends the whole blocks of `size` bytes of member data at the cursor
// to *record and consumes them.  False when the archive ended first
// (reported).
bool append_member_blocks(int64_t size, std::vector<char> *record)
{
    uint64_t remaining = (static_cast<uint64_t>(size) + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    while (remaining > 0) {
        archive_block *data = cursor_block();
        if (!data) {
            unexpected_eof_error();
            return false;
        }
        size_t take = room_after(data);
        if (take > remaining)
            take = static_cast<size_t>(remaining);
        // The piece may run over several blocks of the record: taken through
        // the record's bytes, not through the first block's array.
        const char *bytes = block_bytes(data);
        record->insert(record->end(), bytes, bytes + take);
        consume_bytes(data, take);
        remaining -= take;
    }
    return true;
}

// A record over MEMBER_TEXT_LIMIT is reported and passed over unread.
void absorb_long_record(archive_block *block, int64_t size, fresh_records *fresh)
{
    if (size < 0)
        size = 0;
    bool is_name = block->header.typeflag == TYPE_LONG_NAME;
    if (static_cast<uint64_t>(size) > MEMBER_TEXT_LIMIT) {
        error(0, 0,
              is_name ? _("Long name of %ju bytes is over the limit of %ju; member skipped")
                      : _("Long link target of %ju bytes is over the limit of %ju; member skipped"),
              static_cast<uintmax_t>(size), static_cast<uintmax_t>(MEMBER_TEXT_LIMIT));
        raise_exit_status(2);
        advance_past(block);
        skip_member_data(size);
        fresh->oversized = true;
        return;
    }
    std::vector<char> &record = is_name ? current_member.long_name_record
                                        : current_member.long_link_record;
    record.assign(block->buffer, block->buffer + BLOCK_SIZE);
    advance_past(block);
    append_member_blocks(size, &record);
    record.push_back('\0');
    size_t blocks = record.size() / BLOCK_SIZE;
    if (is_name) {
        current_member.long_name_blocks = blocks;
        fresh->name = true;
    } else {
        current_member.long_link_blocks = blocks;
        fresh->link = true;
    }
}

// The data of a long record: the text after its header block.
std::string long_record_text(const std::vector<char> &record)
{
    return std::string(record.data() + BLOCK_SIZE);
}

void set_member_names(archive_block *block, const fresh_records &fresh)
{
    header_block *header = &block->header;
    if (fresh.name) {
        current_member.name = long_record_text(current_member.long_name_record);
    } else if (header->posix.prefix[0] != '\0' &&
               std::memcmp(header->magic, MAGIC_POSIX, sizeof MAGIC_POSIX) == 0) {
        current_member.name = field_text(header->posix.prefix, PREFIX_SIZE) + "/" +
                              field_text(header->name, NAME_SIZE);
        // The prefix overlays the legacy sparse fields: keep a prefix byte
        // from reading as "extension blocks follow".
        block->buffer[MAP_EXTENDED_OFFSET] = 0;
    } else {
        current_member.name = field_text(header->name, NAME_SIZE);
    }
    current_member.link_target = fresh.link
                                     ? long_record_text(current_member.long_link_record)
                                     : field_text(header->linkname, NAME_SIZE);
}

// ---------------------------------------------------------------------------
// Extended headers

// The keys applied to members; every other key is ignored.
enum extended_key {
    KEY_PATH, KEY_LINKPATH, KEY_SIZE, KEY_UID, KEY_GID, KEY_UNAME, KEY_GNAME,
    KEY_MTIME, KEY_ATIME, KEY_CTIME, KEY_SPARSE_REALSIZE, KEY_SPARSE_OFFSETS,
    KEY_VOLUME_OFFSET, KEY_COUNT
};
constexpr const char *KEY_NAMES[KEY_COUNT] = {
    "path", "linkpath", "size", "uid", "gid", "uname", "gname", "mtime", "atime", "ctime",
    SPARSE_REALSIZE_KEY, SPARSE_OFFSETS_KEY, VOLUME_OFFSET_KEY};

// The value given for each key; `given` false when none was.
struct extended_values {
    bool given[KEY_COUNT] = {};
    std::string value[KEY_COUNT];
    // The attribute and ACL records (those of "x" headers only: a member's
    // attributes are its own).
    attribute_records attributes;
};

// The "g" values, in force until the archive is closed, and the "x"
// values for the next member only. Only known keys are kept, so that a
// chain of global headers holds no more than one value per key.
extended_values global_values;
extended_values next_values;
bool next_described = false;  // an "x" header is waiting for its member

// Forgets every value; the strings keep their storage for the next member.
void clear_values(extended_values *values)
{
    for (bool &given : values->given)
        given = false;
    values->attributes.clear();
}

// The known key a record names, KEY_COUNT for any other. Every record of
// every header comes through here: the length and first byte narrow it
// to one candidate before any bytes are compared.
int key_of(std::string_view key)
{
    int candidate = KEY_COUNT;
    switch (key.size()) {
    case 3:
        candidate = key[0] == 'u' ? KEY_UID : KEY_GID;
        break;
    case 4:
        candidate = key[0] == 'p' ? KEY_PATH : KEY_SIZE;
        break;
    case 5:
        switch (key[0]) {
        case 'u': candidate = KEY_UNAME; break;
        case 'g': candidate = KEY_GNAME; break;
        case 'm': candidate = KEY_MTIME; break;
        case 'a': candidate = KEY_ATIME; break;
        case 'c': candidate = KEY_CTIME; break;
        }
        break;
    case 8:
        candidate = KEY_LINKPATH;
        break;
    case sizeof SPARSE_OFFSETS_KEY - 1:
        candidate = KEY_SPARSE_OFFSETS;
        break;
    case sizeof SPARSE_REALSIZE_KEY - 1:
        candidate = KEY_SPARSE_REALSIZE;
        break;
    case sizeof VOLUME_OFFSET_KEY - 1:
        candidate = KEY_VOLUME_OFFSET;
        break;
    }
    return candidate != KEY_COUNT && key == KEY_NAMES[candidate] ? candidate : KEY_COUNT;
}

void merge_records(const std::vector<extended_record> &records, extended_values *values,
                   bool member_only_keys)
{
    for (const extended_record &record : records) {
        if (member_only_keys && take_attribute_record(record.key, record.value, &values->attributes))
            continue;
        int key = key_of(record.key);
        if (key == KEY_COUNT)
            continue;
        values->given[key] = true;
        values->value[key] = record.value;
    }
}

// The values that apply to one member: its "x" values over the "g" ones.
struct values_in_force {
    const extended_values *next;
    const extended_values *global;
};

// The value in force for the member: the "x" value when given (an empty
// one cancels the "g" value), else a non-empty "g" value; null for none.
const std::string *value_in_force(values_in_force in_force, int key)
{
    const extended_values &next = *in_force.next;
    const extended_values &global = *in_force.global;
    if (next.given[key])
        return next.value[key].empty() ? nullptr : &next.value[key];
    if (global.given[key] && !global.value[key].empty())
        return &global.value[key];
    return nullptr;
}

void malformed_extended_header()
{
    error(0, 0, _("Malformed extended header"));
    raise_exit_status(2);
}

void bad_extended_value(int key, const std::string &value)
{
    error(0, 0, _("Malformed extended header: invalid %s value %s"), KEY_NAMES[key],
          quote_locale(value.c_str()));
    raise_exit_status(2);
}

void forget_extended_values()
{
    clear_values(&global_values);
    clear_values(&next_values);
    next_described = false;
}

// An extended header left with no member after it.
void report_orphan_extended_header()
{
    if (!next_described)
        return;
    error(0, 0, _("Extended header not followed by a member"));
    raise_exit_status(2);
    clear_values(&next_values);
    next_described = false;
}

// Reads the "x" or "g" header at `block` (already validated) and its data,
// and consumes them. Data over EXTENDED_HEADER_MAX is refused unread. The
// values of a malformed header are not used: the member is read from its
// own fields.
void absorb_extended_header(archive_block *block, int64_t size)
{
    bool global = block->header.typeflag == TYPE_GLOBAL_EXTENDED;
    if (size < 0 || static_cast<uint64_t>(size) > EXTENDED_HEADER_MAX) {
        error(0, 0, _("Extended header too large: %s bytes"), decimal_signed(size).c_str());
        raise_exit_status(2);
        advance_past(block);
        skip_member_data(size);
        return;
    }
    static std::vector<char> global_record;
    std::vector<char> &record = global ? global_record : current_member.extended_record;
    record.assign(block->buffer, block->buffer + BLOCK_SIZE);
    advance_past(block);
    bool complete = append_member_blocks(size, &record);
    if (!global)
        current_member.extended_blocks = record.size() / BLOCK_SIZE;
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
        merge_records(records, &global_values, false);
    } else {
        merge_records(records, &next_values, true);
        next_described = true;
    }
}

bool extended_time(values_in_force in_force, int key, time_t *seconds, long *nanoseconds)
{
    const std::string *text = value_in_force(in_force, key);
    if (!text)
        return false;
    int64_t s;
    long ns;
    if (!parse_extended_time(*text, &s, &ns)) {
        bad_extended_value(key, *text);
        return false;
    }
    *seconds = static_cast<time_t>(s);
    *nanoseconds = ns;
    return true;
}

bool extended_number(values_in_force in_force, int key, uint64_t max, uint64_t *value)
{
    const std::string *text = value_in_force(in_force, key);
    if (!text)
        return false;
    if (!parse_extended_number(*text, max, value)) {
        // A well-formed number too large for the field it sets is a range
        // fault, not a malformed record: say which range.
        uint64_t large;
        if (parse_extended_number(*text, UINT64_MAX, &large)) {
            const char *type = key == KEY_SIZE ? "off_t" : key == KEY_UID ? "uid_t" : "gid_t";
            error(0, 0, _("Extended header value %s=%s is out of %s range 0..%s"), KEY_NAMES[key],
                  text->c_str(), type, std::to_string(max).c_str());
            raise_exit_status(2);
        } else {
            bad_extended_value(key, *text);
        }
        return false;
    }
    return true;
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

// The sparse map's values, for sparse members, and the continuation
// offset, for continuation headers.
void apply_sparse_values(values_in_force in_force, member_info *info)
{
    uint64_t number;
    if (info->type == TYPE_CONTINUED &&
        extended_number(in_force, KEY_VOLUME_OFFSET, static_cast<uint64_t>(INT64_MAX), &number))
        info->volume_offset = static_cast<int64_t>(number);
    if (info->type != TYPE_SPARSE)
        return;
    if (extended_number(in_force, KEY_SPARSE_REALSIZE, static_cast<uint64_t>(INT64_MAX), &number))
        info->sparse_values.real_size = static_cast<int64_t>(number);
    if (const std::string *list = value_in_force(in_force, KEY_SPARSE_OFFSETS)) {
        if (parse_offset_list(*list, &info->sparse_values.offsets))
            info->sparse_values.offsets_given = true;
        else
            bad_extended_value(KEY_SPARSE_OFFSETS, *list);
    }
}

// Puts the values in force over the fields of *info.
void apply_extended_values(values_in_force in_force, member_info *info)
{
    apply_sparse_values(in_force, info);
    info->attributes = in_force.next->attributes;
    if (const std::string *path = value_in_force(in_force, KEY_PATH))
        info->name = *path;
    if (const std::string *link = value_in_force(in_force, KEY_LINKPATH))
        info->link_target = *link;
    if (const std::string *uname = value_in_force(in_force, KEY_UNAME))
        info->uname = *uname;
    if (const std::string *gname = value_in_force(in_force, KEY_GNAME))
        info->gname = *gname;
    uint64_t number;
    if (info->type != TYPE_HARD_LINK &&
        extended_number(in_force, KEY_SIZE, static_cast<uint64_t>(INT64_MAX), &number))
        info->size = static_cast<int64_t>(number);
    if (extended_number(in_force, KEY_UID, UINT32_MAX, &number)) {
        info->uid = static_cast<uint32_t>(number);
        info->uid_extended = true;
        info->held_fields &= ~FIELD_UID;
    }
    if (extended_number(in_force, KEY_GID, UINT32_MAX, &number)) {
        info->gid = static_cast<uint32_t>(number);
        info->gid_extended = true;
        info->held_fields &= ~FIELD_GID;
    }
    if (extended_time(in_force, KEY_MTIME, &info->mtime, &info->mtime_nsec))
        info->held_fields &= ~FIELD_MTIME;
    if (extended_time(in_force, KEY_ATIME, &info->atime, &info->atime_nsec)) {
        info->has_atime = true;
        info->held_fields &= ~FIELD_ATIME;
    }
    if (extended_time(in_force, KEY_CTIME, &info->ctime, &info->ctime_nsec))
        info->held_fields &= ~FIELD_CTIME;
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
    info->type = header.typeflag;
    info->magic = classify_magic(block);
    info->held_fields = 0;
    info->mode = static_cast<mode_t>(HELD_FIELD(nk_mode, header.mode, FIELD_MODE, info));
    info->mtime = static_cast<time_t>(HELD_FIELD(nk_time, header.mtime, FIELD_MTIME, info));
    info->mtime_nsec = 0;
    info->has_atime = info->magic == magic_legacy && run_settings.incremental;
    info->atime = info->ctime = 0;
    info->atime_nsec = info->ctime_nsec = 0;
    if (info->has_atime) {
        info->atime = static_cast<time_t>(HELD_FIELD(nk_time, header.legacy.atime, FIELD_ATIME, info));
        info->ctime = static_cast<time_t>(HELD_FIELD(nk_time, header.legacy.ctime, FIELD_CTIME, info));
    }
    info->uid = static_cast<uint32_t>(HELD_FIELD(nk_uid, header.uid, FIELD_UID, info));
    info->gid = static_cast<uint32_t>(HELD_FIELD(nk_gid, header.gid, FIELD_GID, info));
    info->uid_extended = info->gid_extended = false;
    info->sparse_values.real_size = -1;
    info->volume_offset = -1;
    info->sparse_values.offsets_given = false;
    info->sparse_values.offsets.clear();
    bool names = info->magic != magic_none;
    info->uname = names ? field_text(header.uname, NAME_FIELD_SIZE) : std::string();
    info->gname = names ? field_text(header.gname, NAME_FIELD_SIZE) : std::string();
    info->dev_major = info->dev_minor = 0;
    info->device = 0;
    if (names && (info->type == TYPE_CHAR_DEVICE || info->type == TYPE_BLOCK_DEVICE)) {
        info->dev_major = static_cast<uint32_t>(HELD_FIELD(nk_major, header.devmajor, FIELD_DEVICE, info));
        info->dev_minor = static_cast<uint32_t>(HELD_FIELD(nk_minor, header.devminor, FIELD_DEVICE, info));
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

// The id of a user or group name. Names that fill the header field go
// through the caches, which hold names of the field's width; longer ones,
// from extended headers, are looked up directly.
bool name_to_owner_id(const std::string &name, bool group, uint32_t *id)
{
    if (name.size() < NAME_FIELD_SIZE) {
        if (group) {
            gid_t gid;
            if (!group_name_to_gid(name.c_str(), &gid))
                return false;
            *id = gid;
        } else {
            uid_t uid;
            if (!user_name_to_uid(name.c_str(), &uid))
                return false;
            *id = uid;
        }
        return true;
    }
    if (group) {
        struct group *entry = getgrnam(name.c_str());
        if (entry)
            *id = entry->gr_gid;
        return entry != nullptr;
    }
    struct passwd *entry = getpwnam(name.c_str());
    if (entry)
        *id = entry->pw_uid;
    return entry != nullptr;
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

// ---------------------------------------------------------------------------
// The listing line

char type_letter(char type, const char *name)
{
    switch (type) {
    case TYPE_OLD_REGULAR:
    case TYPE_REGULAR:
    case TYPE_HARD_LINK:
    case TYPE_SPARSE: {
        size_t length = std::strlen(name);
        return length > 0 && name[length - 1] == '/' ? 'd' : '-';
    }
    case TYPE_SYMLINK: return 'l';
    case TYPE_CHAR_DEVICE: return 'c';
    case TYPE_BLOCK_DEVICE: return 'b';
    case TYPE_DIRECTORY:
    case TYPE_DUMPDIR: return 'd';
    case TYPE_FIFO: return 'p';
    case TYPE_CONTIGUOUS: return 'C';
    case TYPE_CONTINUED: return 'M';
    case TYPE_OLD_NAMES: return 'N';
    case TYPE_VOLUME_LABEL: return 'V';
    case TYPE_LONG_LINK:
    case TYPE_LONG_NAME:
        error(0, 0, _("Visible longname error"));
        raise_exit_status(2);
        return '?';
    default: return '?';
    }
}

// Owner or group text: the name, or the numeric id in decimal.
std::string owner_text(const member_info &m, bool group)
{
    const std::string &name = group ? m.gname : m.uname;
    if (!name.empty() && m.magic != magic_none && !run_settings.numeric_owner)
        return name;
    // Without names shown, the ids are the numbers archived.
    if (group ? m.gid_extended : m.uid_extended)
        return decimal(group ? m.gid : m.uid);
    // The field as it stands, even beyond the range of an id; a field that
    // is no number at all is reported.
    const header_block &header = m.block.header;
    const char *field = group ? header.gid : header.uid;
    uint64_t id;
    if (decode_number(field, sizeof header.uid, nullptr, 0, UINT64_MAX, &id))
        return decimal(id);
    long reported = group ? static_cast<long>(decode_gid(field, sizeof header.gid))
                          : static_cast<long>(decode_uid(field, sizeof header.uid));
    return decimal_signed(reported);
}

std::string size_text(const member_info &m)
{
    if (m.type == TYPE_CHAR_DEVICE || m.type == TYPE_BLOCK_DEVICE)
        return decimal(m.dev_major) + "," + decimal(m.dev_minor);
    if (m.type == TYPE_SPARSE)
        return decimal_signed(m.sparse_values.real_size >= 0
                                  ? m.sparse_values.real_size
                                  : DECODE_FIELD(decode_off, m.block.header.legacy.full_size));
    return decimal_signed(m.size);
}

void print_block_prefix(FILE *out)
{
    if (run_settings.block_number)
        std::fprintf(out, _("block %s: "), decimal(cursor_block_number()).c_str());
}

void print_line_ending(FILE *out, const member_info &m)
{
    const header_block &header = m.block.header;
    switch (m.type) {
    case TYPE_SYMLINK:
        std::fprintf(out, " -> %s\n", quote_name_n(1, m.link_target.c_str()));
        break;
    case TYPE_HARD_LINK:
        std::fprintf(out, _(" link to %s\n"), quote_name_n(1, m.link_target.c_str()));
        break;
    case TYPE_OLD_REGULAR:
    case TYPE_REGULAR:
    case TYPE_CHAR_DEVICE:
    case TYPE_BLOCK_DEVICE:
    case TYPE_DIRECTORY:
    case TYPE_FIFO:
    case TYPE_CONTIGUOUS:
    case TYPE_DUMPDIR:
    case TYPE_SPARSE:
        std::fputc('\n', out);
        break;
    case TYPE_VOLUME_LABEL:
        std::fputs(_("--Volume Header--\n"), out);
        break;
    case TYPE_CONTINUED:
        std::fprintf(out, _("--Continued at byte %s--\n"),
                     decimal_signed(m.volume_offset >= 0
                                        ? m.volume_offset
                                        : DECODE_FIELD(decode_off, header.legacy.volume_offset))
                         .c_str());
        break;
    case TYPE_OLD_NAMES:
        std::fputs(_("--Mangled file names--\n"), out);
        break;
    default: {
        char flag[2] = {m.type, '\0'};
        std::fprintf(out, _(" unknown file type %s\n"), quote_locale(flag));
        break;
    }
    }
}

// The attributes and ACLs a member carries, one line each: the name and
// the length of the value.
void print_attribute_lines(FILE *out, const attribute_records &records)
{
    for (const member_xattr &xattr : records.xattrs)
        std::fprintf(out, _("  xattr %s: length %s\n"), quote_name(xattr.name.c_str()),
                     decimal(xattr.value.size()).c_str());
    if (records.has_access_acl)
        std::fprintf(out, _("  access ACL: length %s\n"), decimal(records.access_acl.size()).c_str());
    if (records.has_default_acl)
        std::fprintf(out, _("  default ACL: length %s\n"),
                     decimal(records.default_acl.size()).c_str());
}

// A reader of the listing that went away ends the run here, at the line
// whose write found it gone, not after the whole archive was read for
// nobody.
void check_listing(FILE *out)
{
    if (std::ferror(out))
        end_if_reader_gone(fileno(out));
}

void emit_listing_line(const member_info &m)
{
    progress_clear();
    FILE *out = archive_buffer.listing_stream;
    print_block_prefix(out);
    const char *name = m.name.c_str();
    if (run_settings.verbose <= 1) {
        std::fprintf(out, "%s\n", quote_name(name));
        check_listing(out);
        return;
    }
    // A member that carries an ACL shows it with a '+' after its mode, as
    // directory listings do.
    char mode_string[12];
    mode_string[0] = type_letter(m.type, name);
    permission_string(m.mode, mode_string + 1);
    if (m.attributes.has_access_acl || m.attributes.has_default_acl) {
        mode_string[10] = '+';
        mode_string[11] = '\0';
    }

    std::string owner = owner_text(m, false);
    std::string group = owner_text(m, true);
    std::string size = size_text(m);
    std::string time = format_listing_time(m.mtime);

    int width = static_cast<int>(owner.size() + group.size() + size.size() + 1);
    if (width > running_width)
        running_width = width;
    std::fprintf(out, "%s %s/%s %*s%s %s", mode_string, owner.c_str(), group.c_str(),
                 running_width - width, "", size.c_str(), time.c_str());
    std::fprintf(out, " %s", quote_name(name));
    print_line_ending(out, m);
    if (run_settings.verbose > 2)
        print_attribute_lines(out, m.attributes);
    check_listing(out);
}

// The verbose line of a header being written (installed into header_finish).
void listing_of_written_header(const archive_block *block, const char *name,
                               const std::string &extended, magic_kind kind)
{
    member_info info;
    decode_written_header(block, extended, &info);
    info.name = name;
    if (!member_being_written.stored_link.empty())
        info.link_target = member_being_written.stored_link;
    // The writer's kind: v7 headers carry no names.
    info.magic = kind;
    report_held_fields(&info, FIELDS_NO_IDS);
    emit_listing_line(info);
}

void forget_current_member()
{
    current_member.name.clear();
    current_member.link_target.clear();
    member_being_written.stored_name.clear();
    member_being_written.stored_link.clear();
    forget_extended_values();
}

// Installed at start-up, before any header is written or an archive opened.
bool install_hooks()
{
    header_writer_hooks.listing = listing_of_written_header;
    archive_buffer_hooks.forget_current_member = forget_current_member;
    return true;
}

const bool hooks_installed = install_hooks();

// ---------------------------------------------------------------------------
// The read loop

bool member_selected()
{
    const char *name = current_member.name.c_str();
    if (!names_match_member(name))
        return false;
    if (run_settings.newer_time != NEWER_TIME_UNSET) {
        member_report_fields(FIELD_MTIME);
        if (current_member.mtime < run_settings.newer_time)
            return false;
    }
    return !is_excluded(name);
}

void hand_over(member_handler handler)
{
    if (member_selected()) {
        // Selection saw the stored names; the handler sees the rewritten.
        if (rewrite_member_names())
            handler();
        else
            skip_current_member();
        return;
    }
    char type = current_member.type;
    if (type == TYPE_VOLUME_LABEL || type == TYPE_CONTINUED || type == TYPE_OLD_NAMES) {
        handler();
        return;
    }
    if (type == TYPE_DIRECTORY && run_settings.show_omitted_dirs)
        error(0, 0, _("%s: Omitting"), quote_colon(current_member.name.c_str()));
    skip_current_member();
}

// Copies an entry manifest to the listing stream.
void list_manifest()
{
    FILE *out = archive_buffer.listing_stream;
    const char *name = current_member.name.c_str();
    int64_t remaining = current_member.size;
    advance_past(current_member.header);
    buffer_track_member(name_as_stored(name), static_cast<uint64_t>(remaining > 0 ? remaining : 0));
    while (remaining > 0) {
        buffer_track_remaining(static_cast<uint64_t>(remaining));
        archive_block *block = cursor_block();
        if (!block) {
            unexpected_eof_error();
            break;
        }
        size_t piece = remaining < static_cast<int64_t>(BLOCK_SIZE) ? static_cast<size_t>(remaining)
                                                                    : BLOCK_SIZE;
        size_t written = std::fwrite(block->buffer, 1, piece, out);
        advance_past(block);
        remaining -= static_cast<int64_t>(BLOCK_SIZE);
        if (written != piece) {
            end_if_reader_gone(fileno(out));
            short_write_error(name, static_cast<int64_t>(written), static_cast<uint32_t>(piece));
            if (remaining > 0) {
                buffer_track_member(name_as_stored(name), static_cast<uint64_t>(remaining));
                skip_member_data(remaining);
            }
            break;
        }
    }
    buffer_track_member(nullptr, 0);
    std::fputc('\n', out);
}

}  // namespace

// ---------------------------------------------------------------------------

void for_each_member(member_handler handler)
{
    build_base64_table();
    names_collect();
    buffer_open(open_for_reading);

    previous_header previous = previous_header::NONE;
    bool reading = true;
    while (reading) {
        switch (read_header_past_bad_blocks(previous, [] { return read_member_header(false); })) {
        case hs_ok:
            hand_over(handler);
            break;
        case hs_zero_block:
            report_orphan_extended_header();
            if (run_settings.block_number) {
                clear_progress_line();
                std::fprintf(archive_buffer.listing_stream, _("block %s: ** Block of NULs **\n"),
                             decimal(cursor_block_number()).c_str());
            }
            advance_past(current_member.header);
            reading = run_settings.ignore_zeros;
            break;
        case hs_end_of_archive:
            report_orphan_extended_header();
            if (run_settings.block_number) {
                clear_progress_line();
                std::fprintf(archive_buffer.listing_stream, _("block %s: ** End of File **\n"),
                             decimal(cursor_block_number()).c_str());
            }
            reading = false;
            break;
        case hs_bad_checksum:  // passed over by read_header_past_bad_blocks
        case hs_long_record:   // only raw reading returns it
            break;
        }
    }
    std::fflush(archive_buffer.listing_stream);
    buffer_close();
    names_report_unmatched();
}

header_status read_header_past_bad_blocks(previous_header &previous, header_status (*read)())
{
    for (;;) {
        header_status status = read();
        if (status != hs_bad_checksum) {
            if (status == hs_ok)
                previous = previous_header::GOOD;
            return status;
        }
        advance_past(current_member.header);
        if (previous != previous_header::BAD) {
            if (previous == previous_header::NONE)
                error(0, 0, "%s", _("This does not look like a stowa archive"));
            error(0, 0, "%s", _("Skipping to next header"));
            raise_exit_status(2);
        }
        previous = previous_header::BAD;
    }
}

header_status read_member_header(bool raw)
{
    fresh_records fresh;
    for (;;) {
        archive_block *block = cursor_block();
        if (!block)
            return hs_end_of_archive;
        current_member.header = block;

        header_sums sums = header_checksums(block);
        if (sums.all_bytes == 0)
            return hs_zero_block;
        uint64_t recorded;
        if (!decode_number(block->header.chksum, CHKSUM_WIDTH, nullptr, 0, 2147483647,
                           &recorded))
            return hs_bad_checksum;
        if (recorded != sums.unsigned_sum && static_cast<int64_t>(recorded) != sums.signed_sum)
            return hs_bad_checksum;

        char type = block->header.typeflag;
        current_member.type = type;
        current_member.size = type == TYPE_HARD_LINK ? 0 : DECODE_FIELD(decode_off, block->header.size);

        if (type == TYPE_LONG_NAME || type == TYPE_LONG_LINK) {
            if (raw)
                return hs_long_record;
            absorb_long_record(block, current_member.size, &fresh);
            continue;
        }
        if (type == TYPE_EXTENDED || type == TYPE_GLOBAL_EXTENDED) {
            if (raw)
                return hs_long_record;
            if (type == TYPE_EXTENDED)
                fresh.extended = true;
            absorb_extended_header(block, current_member.size);
            continue;
        }
        if (fresh.oversized) {
            // Its true name was refused; no other name may stand in for it.
            skip_current_member();
            fresh = fresh_records{};
            clear_values(&next_values);
            next_described = false;
            continue;
        }
        if (!fresh.name) {
            current_member.long_name_record.clear();
            current_member.long_name_blocks = 0;
        }
        if (!fresh.link) {
            current_member.long_link_record.clear();
            current_member.long_link_blocks = 0;
        }
        if (!fresh.extended) {
            current_member.extended_record.clear();
            current_member.extended_blocks = 0;
        }
        // One place for every field: the header's own, the long records'
        // names, then the extended headers' values.
        set_member_names(block, fresh);
        current_member.block = *block;
        decode_fields(block, &current_member);
        apply_extended_values({&next_values, &global_values}, &current_member);
        current_member.owner_resolved = false;
        clear_values(&next_values);
        next_described = false;
        return hs_ok;
    }
}

void member_report_fields(unsigned fields)
{
    if ((fields & (FIELD_UID | FIELD_GID)) != 0 && !current_member.owner_resolved) {
        resolve_owner(&current_member);
        current_member.owner_resolved = true;
    }
    report_held_fields(&current_member, fields);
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
        merge_records(records, &next, true);
    apply_extended_values({&next, &none}, info);
}

void list_member()
{
    if (run_settings.verbose) {
        if (run_settings.verbose > 1)
            member_report_fields(FIELDS_NO_IDS);
        print_listing_line(current_member.magic);
    }
    if (run_settings.incremental && current_member.type == TYPE_DUMPDIR) {
        list_manifest();
        return;
    }
    buffer_track_member(name_as_stored(current_member.name.c_str()),
                        static_cast<uint64_t>(current_member.size > 0 ? current_member.size : 0));
    skip_current_member();
    buffer_track_member(nullptr, 0);
}

void print_listing_line(magic_kind)
{
    emit_listing_line(current_member);
}

void print_creating_directory(const char *name, size_t length, mode_t mode)
{
    if (run_settings.verbose <= 1)
        return;
    FILE *out = archive_buffer.listing_stream;
    clear_progress_line();
    char mode_string[11];
    mode_string[0] = 'd';
    permission_string(mode, mode_string + 1);
    print_block_prefix(out);
    std::fprintf(out, "%s %*s %.*s\n", mode_string, running_width + 18, _("Creating directory:"),
                 static_cast<int>(length), quote_name(name));
}

void skip_member_data(int64_t size)
{
    uint64_t data = static_cast<uint64_t>(size > 0 ? size : 0);
    uint64_t remaining = size > 0 ? (static_cast<uint64_t>(size) + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE : 0;
    if (!run_settings.multi_volume) {
        if (!skip_archive_bytes(remaining))
            unexpected_eof_fatal();
        return;
    }
    while (remaining > 0) {
        archive_block *block = cursor_block();
        if (!block)
            unexpected_eof_fatal();
        size_t take = room_after(block);
        if (take > remaining)
            take = static_cast<size_t>(remaining);
        consume_bytes(block, take);
        remaining -= take;
        data = data > take ? data - take : 0;
        buffer_track_remaining(data);
    }
}

void skip_current_member()
{
    archive_block *header = current_member.header;
    bool extended = header->buffer[MAP_EXTENDED_OFFSET] != 0;
    char type = header->header.typeflag;
    advance_past(header);
    while (extended) {
        archive_block *block = cursor_block();
        if (!block)
            unexpected_eof_fatal();
        extended = block->buffer[EXTENSION_MAP_EXTENDED_OFFSET] != 0;
        advance_past(block);
    }
    if (type != TYPE_DIRECTORY)
        skip_member_data(current_member.size);
}

std::string format_listing_time(time_t seconds)
{
    struct tm parts;
    char text[64];
    if (localtime_r(&seconds, &parts)) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        return text;
    }
    std::snprintf(text, sizeof text, "%19s", decimal_signed(seconds).c_str());
    return text;
}

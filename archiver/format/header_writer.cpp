#include "archiver/format/header_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/format/buffer.h"
#include "archiver/format/extended.h"
#include "archiver/format/owner_map.h"
#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/modechange.h"
#include "support/version.h"

written_member member_being_written;
header_hooks header_writer_hooks;

namespace {

// Once-per-run warnings.
bool warned_dotdot = false;
bool warned_leading_slash = false;

// Set while write_long_name_record starts its record's header, whose name
// and time are fixed.
bool starting_long_record = false;

}  // namespace

void header_reset_warnings()
{
    layout_reset_warnings();
    warned_dotdot = false;
    warned_leading_slash = false;
}

bool has_dotdot_component(const char *name)
{
    const char *p = name;
    for (;;) {
        if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0'))
            return true;
        p = std::strchr(p, '/');
        if (p == nullptr)
            return false;
        p++;
    }
}

const char *strip_member_name(const char *name)
{
    if (run_settings.absolute_names)
        return name;
    if (!warned_dotdot && has_dotdot_component(name)) {
        warned_dotdot = true;
        error(0, 0, _("Member names contain `..'"));
    }
    const char *stored = name;
    while (*stored == '/')
        ++stored;
    if (stored != name && !warned_leading_slash) {
        warned_leading_slash = true;
        error(0, 0, _("Removing leading `%.*s' from member names"), static_cast<int>(stored - name),
              name);
    }
    return stored;
}

namespace {

archive_block *take_cleared_block()
{
    archive_block *block = cursor_block();
    // Writing always has a block at the cursor; null means the buffer is
    // not open for writing, a programming error.
    if (!block)
        std::abort();
    std::memset(block->buffer, 0, BLOCK_SIZE);
    return block;
}

void put_magic(header_block *header)
{
    switch (run_settings.write_format) {
    case fmt_v7: break;
    case fmt_posix_strict:
    case fmt_posix_ext:
    case fmt_extended:
        std::memcpy(header->magic, MAGIC_POSIX, sizeof header->magic);
        std::memcpy(header->version, VERSION_POSIX, sizeof header->version);
        break;
    default: std::memcpy(header->magic, MAGIC_LEGACY_FULL, sizeof MAGIC_LEGACY_FULL); break;
    }
}

// Writes the "x" header holding `data` and its data blocks at the cursor.
void write_extended_header(const std::string &data, const header_block &member)
{
    archive_block *block = take_cleared_block();
    header_block *header = &block->header;
    std::memcpy(header->name, EXTENDED_HEADER_NAME, sizeof EXTENDED_HEADER_NAME - 1);
    ENCODE_FIELD(encode_mode, 0644, header->mode);
    std::memcpy(header->uid, member.uid, sizeof header->uid);
    std::memcpy(header->gid, member.gid, sizeof header->gid);
    ENCODE_FIELD(encode_off, static_cast<int64_t>(data.size()), header->size);
    std::memcpy(header->mtime, member.mtime, sizeof header->mtime);
    header->typeflag = TYPE_EXTENDED;
    put_magic(header);
    write_header_checksum(block);
    advance_past(block);
    for (size_t done = 0; done < data.size(); done += BLOCK_SIZE) {
        archive_block *piece = take_cleared_block();
        size_t length = std::min(data.size() - done, static_cast<size_t>(BLOCK_SIZE));
        std::memcpy(piece->buffer, data.data() + done, length);
        advance_past(piece);
    }
}

// What the ustar fields of the member being written cannot hold goes into
// an extended header in front of it, and the field keeps what it can: the
// first bytes of a name, the nearest time, zero for a number.
struct extended_fields {
    std::string data;  // the records
    void add(const char *key, const std::string &value)
    {
        append_extended_record(&data, key, value);
    }
};

void extend_number(extended_fields *x, const char *key, uint64_t value, char *field, size_t width)
{
    if (value <= octal_limit(width))
        return;
    x->add(key, std::to_string(value));
    write_octal(0, field, width);
}

void extend_time(extended_fields *x, const char *key, const struct timespec &time, char *field,
                 size_t width)
{
    int64_t seconds = time.tv_sec;
    bool in_range = seconds >= 0 && static_cast<uint64_t>(seconds) <= octal_limit(width);
    uint64_t nearest = seconds < 0 ? 0
                       : in_range  ? static_cast<uint64_t>(seconds)
                                   : octal_limit(width);
    write_octal(nearest, field, width);
    if (!in_range || time.tv_nsec != 0)
        x->add(key, extended_time_text(seconds, time.tv_nsec));
}

// The owner or group as stored: the id, and the name when a map gave it.
struct stored_owner {
    uint32_t id = 0;
    bool mapped = false;
    std::string name;
};

// The owner or group the header stores for the file's `id`: --owner and
// --group win, then the maps of --owner-map and --group-map.
stored_owner owner_to_store(bool group, uint32_t id)
{
    stored_owner owner;
    owner.id = id;
    uint32_t forced = group ? run_settings.group_override : run_settings.owner_override;
    if (forced != static_cast<uint32_t>(-1)) {
        owner.id = forced;
        return owner;
    }
    if (owner_map_active(group))
        owner.mapped = map_owner(group, &owner.id, group ? group_name_of(id) : user_name_of(id),
                                 &owner.name);
    return owner;
}

std::string owner_name(const stored_owner &owner, bool group)
{
    if (owner.mapped)
        return owner.name;
    return group ? group_name_of(owner.id) : user_name_of(owner.id);
}

void owner_name_field(const stored_owner &owner, bool group, char *field)
{
    if (!owner.mapped) {
        if (group)
            gid_to_group_name(owner.id, field);
        else
            uid_to_user_name(owner.id, field);
        return;
    }
    size_t length = std::min<size_t>(owner.name.size(), NAME_FIELD_SIZE);
    std::memset(field, 0, NAME_FIELD_SIZE);
    std::memcpy(field, owner.name.data(), length);
}

void extend_owner_name(extended_fields *x, const char *key, const stored_owner &owner, bool group,
                       char *field)
{
    if (strnlen(field, NAME_FIELD_SIZE) < NAME_FIELD_SIZE)
        return;
    x->add(key, owner_name(owner, group));
    std::memset(field, 0, NAME_FIELD_SIZE);
}

// The numeric fields of a member in the extended format, and the records
// for what they cannot hold. The header's other fields are already set.
void encode_extended_fields(header_block *header, const char *stored, const stored_owner &user,
                            const stored_owner &group, const struct stat *status,
                            const struct timespec &mtime, extended_fields *x)
{
    size_t length = std::strlen(stored);
    if (length >= NAME_SIZE)
        x->add("path", stored);
    // A link target the caller gave before the header (see
    // write_long_name_record).
    if (!member_being_written.stored_link.empty())
        x->add("linkpath", member_being_written.stored_link);
    write_octal(static_cast<uint64_t>(status->st_size > 0 ? status->st_size : 0), header->size,
                sizeof header->size);
    extend_number(x, "size", static_cast<uint64_t>(status->st_size > 0 ? status->st_size : 0),
                  header->size, sizeof header->size);
    write_octal(user.id, header->uid, sizeof header->uid);
    extend_number(x, "uid", user.id, header->uid, sizeof header->uid);
    write_octal(group.id, header->gid, sizeof header->gid);
    extend_number(x, "gid", group.id, header->gid, sizeof header->gid);
    extend_time(x, "mtime", mtime, header->mtime, sizeof header->mtime);
    if (run_settings.incremental) {
        // The ustar layout has no fields for them.
        x->add("atime", extended_time_text(status->st_atim.tv_sec, status->st_atim.tv_nsec));
        x->add("ctime", extended_time_text(status->st_ctim.tv_sec, status->st_ctim.tv_nsec));
    }
    if (!run_settings.numeric_owner) {
        extend_owner_name(x, "uname", user, false, header->uname);
        extend_owner_name(x, "gname", group, true, header->gname);
    }
}

}  // namespace

int64_t member_mtime(int64_t file_mtime)
{
    if (!run_settings.mtime_given)
        return file_mtime;
    if (run_settings.clamp_mtime && file_mtime <= run_settings.forced_mtime)
        return file_mtime;
    return run_settings.forced_mtime;
}

// member_mtime to the nanosecond: --clamp-mtime keeps only times not after
// the date given.
static struct timespec member_time(const struct timespec &file_time)
{
    if (!run_settings.mtime_given)
        return file_time;
    const struct timespec forced = {static_cast<time_t>(run_settings.forced_mtime),
                                    run_settings.forced_mtime_nsec};
    if (run_settings.clamp_mtime &&
        (file_time.tv_sec < forced.tv_sec ||
         (file_time.tv_sec == forced.tv_sec && file_time.tv_nsec <= forced.tv_nsec)))
        return file_time;
    return forced;
}

archive_block *header_begin(const char *name, const struct stat *status)
{
    // A long-name record's header takes nothing of the member's.
    std::string extra;
    if (!starting_long_record)
        extra.swap(member_being_written.extra_extended);
    const char *stored = strip_member_name(name);
    std::string rewritten;
    if (header_writer_hooks.stored_name && !starting_long_record) {
        rewritten = header_writer_hooks.stored_name(stored);
        stored = rewritten.c_str();
    }
    if (header_writer_hooks.begin)
        header_writer_hooks.begin(name, stored);
    size_t length = std::strlen(stored);
    bool extended = run_settings.write_format == fmt_extended;
    if (length >= NAME_SIZE && !extended)
        write_long_name_record(stored, TYPE_LONG_NAME);

    archive_block *block = take_cleared_block();
    header_block *header = &block->header;
    member_being_written.stored_name.assign(stored, length);
    std::memcpy(header->name, stored, length < NAME_SIZE ? length : NAME_SIZE - 1);

    stored_owner user = owner_to_store(false, status->st_uid);
    stored_owner group = owner_to_store(true, status->st_gid);
    mode_t mode = status->st_mode;
    if (run_settings.mode_changes)
        mode = (mode & S_IFMT) | (mode_apply_changes(mode, run_settings.mode_changes) & 07777);

    bool v7 = run_settings.write_format == fmt_v7;
    ENCODE_FIELD(encode_mode, v7 ? mode & 07777 : mode, header->mode);
    // --mtime and --clamp-mtime apply to members, not to the long-name
    // records written for them.
    struct timespec mtime = starting_long_record ? status->st_mtim : member_time(status->st_mtim);
    if (!extended) {
        ENCODE_FIELD(encode_uid, user.id, header->uid);
        ENCODE_FIELD(encode_gid, group.id, header->gid);
        ENCODE_FIELD(encode_off, status->st_size, header->size);
        ENCODE_FIELD(encode_time, mtime.tv_sec, header->mtime);
    }
    if (run_settings.incremental && run_settings.write_format == fmt_legacy) {
        ENCODE_FIELD(encode_time, status->st_atime, header->legacy.atime);
        ENCODE_FIELD(encode_time, status->st_ctime, header->legacy.ctime);
    }
    header->typeflag = v7 ? TYPE_OLD_REGULAR : TYPE_REGULAR;
    put_magic(header);
    if (!v7 && !run_settings.numeric_owner) {
        owner_name_field(user, false, header->uname);
        owner_name_field(group, true, header->gname);
    }
    extended_fields x;
    // Later records win: the member's own values come after the ones that
    // cancel a global header's.
    if (!starting_long_record)
        x.data = member_being_written.before_every_member;
    if (extended)
        encode_extended_fields(header, stored, user, group, status, mtime, &x);
    // What the writers added for this member goes in front of it in any
    // format but v7, which has no extended headers.
    if (!v7)
        x.data += extra;
    if (x.data.empty())
        return block;
    // The extended header goes first: the member's header moves to the
    // block after it.
    archive_block member = *block;
    write_extended_header(x.data, member.header);
    block = take_cleared_block();
    *block = member;
    member_being_written.extended_data = x.data;
    return block;
}

void header_finish(archive_block *block)
{
    write_header_checksum(block);
    char type = block->header.typeflag;
    if (type != TYPE_LONG_NAME && type != TYPE_LONG_LINK && type != TYPE_EXTENDED) {
        if (run_settings.verbose && header_writer_hooks.listing) {
            magic_kind kind = magic_none;
            switch (run_settings.write_format) {
            case fmt_v7: kind = magic_none; break;
            case fmt_posix_strict:
            case fmt_posix_ext:
            case fmt_extended: kind = magic_posix; break;
            default: kind = magic_legacy; break;
            }
            header_writer_hooks.listing(block, member_being_written.stored_name.c_str(),
                                        member_being_written.extended_data, kind);
        }
        member_being_written.stored_link.clear();
        member_being_written.extended_data.clear();
    }
    advance_past(block);
}

void write_long_name_record(const char *text, char flag)
{
    size_t length = std::strlen(text) + 1;
    if (flag == TYPE_LONG_LINK)
        member_being_written.stored_link.assign(text, length - 1);
    // The extended format carries the target in the member's extended
    // header, which header_begin writes.
    if (run_settings.write_format == fmt_extended)
        return;
    struct stat status;
    std::memset(&status, 0, sizeof status);
    status.st_size = static_cast<off_t>(length);
    starting_long_record = true;
    archive_block *block = header_begin(LONG_LINK_NAME, &status);
    starting_long_record = false;
    block->header.typeflag = flag;
    header_finish(block);

    for (size_t done = 0; done < length; done += BLOCK_SIZE) {
        archive_block *data = take_cleared_block();
        size_t piece = length - done < BLOCK_SIZE ? length - done : BLOCK_SIZE;
        std::memcpy(data->buffer, text + done, piece);
        advance_past(data);
    }
}

void write_volume_label()
{
    const char *label = run_settings.volume_label;
    archive_block *block = cursor_block();
    std::memset(block, 0, BLOCK_SIZE);
    if (run_settings.multi_volume)
        snprintf(block->header.name, NAME_SIZE, "%s Volume 1", label);
    else
        snprintf(block->header.name, NAME_SIZE, "%s", label);
    member_being_written.stored_name = block->header.name;
    block->header.typeflag = TYPE_VOLUME_LABEL;
    encode_time(run_settings.start_time.tv_sec, block->header.mtime, sizeof block->header.mtime);
    header_finish(block);
}

#include "archiver/ops/reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/owners.h"
#include "archiver/ops/names.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/transform.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

member_info current_member;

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
    bool oversized = false;  // one was refused: the member it names goes too
};

// Reads the "L" or "K" record at `block` (already validated) whole, its
// header included, and consumes it. The copy grows as the data arrives, so
// a size field larger than the archive costs no more than what is there.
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

    uint64_t remaining = (static_cast<uint64_t>(size) + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    while (remaining > 0) {
        archive_block *data = cursor_block();
        if (!data) {
            unexpected_eof_error();
            break;
        }
        size_t take = room_after(data);
        if (take > remaining)
            take = static_cast<size_t>(remaining);
        record.insert(record.end(), data->buffer, data->buffer + take);
        consume_bytes(data, take);
        remaining -= take;
    }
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
// The listing line

struct listing_fields {
    const archive_block *block;
    const char *name;
    const char *link_target;
    mode_t mode;
    time_t mtime;
    dev_t device;
    int64_t size;
};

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

// Owner or group text: the name field, or the numeric field in decimal.
std::string owner_text(const char *name_field, const char *id_field, size_t id_width,
                       magic_kind kind, bool group)
{
    if (name_field[0] != '\0' && kind != magic_none && !run_settings.numeric_owner)
        return field_text(name_field, NAME_FIELD_SIZE);
    uint64_t id;
    if (decode_number(id_field, id_width, nullptr, 0, UINT64_MAX, &id))
        return decimal(id);
    long reported = group ? static_cast<long>(decode_gid(id_field, id_width))
                          : static_cast<long>(decode_uid(id_field, id_width));
    return decimal_signed(reported);
}

std::string size_text(const listing_fields &f)
{
    char type = f.block->header.typeflag;
    if (type == TYPE_CHAR_DEVICE || type == TYPE_BLOCK_DEVICE) {
        return decimal((f.device / 256) % 256) + "," + decimal(f.device % 256);
    }
    if (type == TYPE_SPARSE)
        return decimal_signed(DECODE_FIELD(decode_off, f.block->header.legacy.full_size));
    return decimal_signed(f.size);
}

void print_block_prefix(FILE *out)
{
    if (run_settings.block_number)
        std::fprintf(out, _("block %s: "), decimal(cursor_block_number()).c_str());
}

void print_line_ending(FILE *out, const listing_fields &f)
{
    const header_block &header = f.block->header;
    switch (header.typeflag) {
    case TYPE_SYMLINK:
        std::fprintf(out, " -> %s\n", quote_name_n(1, f.link_target));
        break;
    case TYPE_HARD_LINK:
        std::fprintf(out, _(" link to %s\n"), quote_name_n(1, f.link_target));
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
                     decimal_signed(DECODE_FIELD(decode_off, header.legacy.volume_offset)).c_str());
        break;
    case TYPE_OLD_NAMES:
        std::fputs(_("--Mangled file names--\n"), out);
        break;
    default: {
        char flag[2] = {header.typeflag, '\0'};
        std::fprintf(out, _(" unknown file type %s\n"), quote_locale(flag));
        break;
    }
    }
}

// A reader of the listing that went away ends the run here, at the line
// whose write found it gone, not after the whole archive was read for
// nobody.
void check_listing(FILE *out)
{
    if (std::ferror(out))
        end_if_reader_gone(fileno(out));
}

void emit_listing_line(const listing_fields &f, magic_kind kind)
{
    progress_clear();
    FILE *out = archive_buffer.listing_stream;
    print_block_prefix(out);
    if (run_settings.verbose <= 1) {
        std::fprintf(out, "%s\n", quote_name(f.name));
        check_listing(out);
        return;
    }
    const header_block &header = f.block->header;
    char mode_string[11];
    mode_string[0] = type_letter(header.typeflag, f.name);
    permission_string(f.mode, mode_string + 1);

    std::string owner = owner_text(header.uname, header.uid, sizeof header.uid, kind, false);
    std::string group = owner_text(header.gname, header.gid, sizeof header.gid, kind, true);
    std::string size = size_text(f);
    std::string time = format_listing_time(f.mtime);

    int width = static_cast<int>(owner.size() + group.size() + size.size() + 1);
    if (width > running_width)
        running_width = width;
    std::fprintf(out, "%s %s/%s %*s%s %s", mode_string, owner.c_str(), group.c_str(),
                 running_width - width, "", size.c_str(), time.c_str());
    std::fprintf(out, " %s", quote_name(f.name));
    print_line_ending(out, f);
    check_listing(out);
}

// The verbose line of a header being written (installed into header_finish).
void listing_of_written_header(const archive_block *block, const char *name, magic_kind kind)
{
    member_info info;
    decode_member_header(block, &info, nullptr, false);
    std::string link = !current_stored_link.empty()
                           ? current_stored_link
                           : field_text(block->header.linkname, NAME_SIZE);
    listing_fields f = {block, name, link.c_str(), info.mode, info.mtime, info.device,
                        DECODE_FIELD(decode_off, block->header.size)};
    emit_listing_line(f, kind);
}

void forget_current_member()
{
    current_member.name.clear();
    current_member.link_target.clear();
    current_stored_name.clear();
    current_stored_link.clear();
}

// Installed at start-up, before any header is written or an archive opened.
bool install_hooks()
{
    header_listing_hook = listing_of_written_header;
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
    if (run_settings.newer_time != NEWER_TIME_UNSET &&
        DECODE_FIELD(decode_time, current_member.header->header.mtime) < run_settings.newer_time)
        return false;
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
    char type = current_member.header->header.typeflag;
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
            if (run_settings.block_number)
                std::fprintf(archive_buffer.listing_stream, _("block %s: ** Block of NULs **\n"),
                             decimal(cursor_block_number()).c_str());
            advance_past(current_member.header);
            reading = run_settings.ignore_zeros;
            break;
        case hs_end_of_archive:
            if (run_settings.block_number)
                std::fprintf(archive_buffer.listing_stream, _("block %s: ** End of File **\n"),
                             decimal(cursor_block_number()).c_str());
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
        current_member.size = type == TYPE_HARD_LINK ? 0 : DECODE_FIELD(decode_off, block->header.size);

        if (type == TYPE_LONG_NAME || type == TYPE_LONG_LINK) {
            if (raw)
                return hs_long_record;
            absorb_long_record(block, current_member.size, &fresh);
            continue;
        }
        if (fresh.oversized) {
            // Its true name was refused; no other name may stand in for it.
            skip_current_member();
            fresh = fresh_records{};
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
        set_member_names(block, fresh);
        return hs_ok;
    }
}

void decode_member_header(const archive_block *block, member_info *info,
                          magic_kind *magic_kind_out, bool with_ids)
{
    const header_block &header = block->header;
    magic_kind kind = classify_magic(block);
    info->magic = kind;
    if (magic_kind_out)
        *magic_kind_out = kind;
    info->mode = DECODE_FIELD(decode_mode, header.mode);
    info->mtime = DECODE_FIELD(decode_time, header.mtime);
    if (kind == magic_legacy && run_settings.incremental) {
        info->atime = DECODE_FIELD(decode_time, header.legacy.atime);
        info->ctime = DECODE_FIELD(decode_time, header.legacy.ctime);
    }
    if (kind == magic_none) {
        info->uid = DECODE_FIELD(decode_uid, header.uid);
        info->gid = DECODE_FIELD(decode_gid, header.gid);
        info->device = 0;
        return;
    }
    if (with_ids) {
        uid_t uid;
        if (run_settings.numeric_owner || header.uname[0] == '\0' ||
            !user_name_to_uid(header.uname, &uid))
            uid = DECODE_FIELD(decode_uid, header.uid);
        info->uid = uid;
        gid_t gid;
        if (run_settings.numeric_owner || header.gname[0] == '\0' ||
            !group_name_to_gid(header.gname, &gid))
            gid = DECODE_FIELD(decode_gid, header.gid);
        info->gid = gid;
    }
    if (header.typeflag == TYPE_CHAR_DEVICE || header.typeflag == TYPE_BLOCK_DEVICE) {
        // Unsigned arithmetic: a field that failed to decode (-1) must not
        // overflow a signed type.
        uint64_t major = static_cast<uint64_t>(static_cast<int64_t>(DECODE_FIELD(decode_major, header.devmajor)));
        uint64_t minor = static_cast<uint64_t>(static_cast<int64_t>(DECODE_FIELD(decode_minor, header.devminor)));
        info->device = static_cast<dev_t>(major * 256 + minor);
    } else {
        info->device = 0;
    }
}

void list_member()
{
    archive_block *header = current_member.header;
    if (run_settings.verbose) {
        if (run_settings.verbose > 1)
            decode_member_header(header, &current_member, nullptr, false);
        print_listing_line(classify_magic(header));
    }
    if (run_settings.incremental && header->header.typeflag == TYPE_DUMPDIR) {
        list_manifest();
        return;
    }
    buffer_track_member(name_as_stored(current_member.name.c_str()),
                        static_cast<uint64_t>(current_member.size > 0 ? current_member.size : 0));
    skip_current_member();
    buffer_track_member(nullptr, 0);
}

void print_listing_line(magic_kind kind)
{
    listing_fields f = {current_member.header, current_member.name.c_str(),
                        current_member.link_target.c_str(), current_member.mode,
                        current_member.mtime, current_member.device, current_member.size};
    emit_listing_line(f, kind);
}

void print_creating_directory(const char *name, size_t length, mode_t mode)
{
    if (run_settings.verbose <= 1)
        return;
    FILE *out = archive_buffer.listing_stream;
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

#include "archiver/ops/listing.h"

#include <cstdio>
#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/reader.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/xstrtol.h"

namespace {

// Width of the owner/group/size column of the long listing; it only grows,
// so that columns line up after the first wide entry.
int running_width = 18;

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
    // Escaped as member names are by default, whatever --quoting-style
    // says of names: the archive's bytes never reach the terminal as they
    // stand, and an owner is never put in quotes.
    if (!name.empty() && m.magic != magic_none && !run_settings.numeric_owner)
        return quote_name_style(2, QS_ESCAPE, name.c_str());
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
    return signed_decimal(reported);
}

std::string size_text(const member_info &m)
{
    if (m.type == TYPE_CHAR_DEVICE || m.type == TYPE_BLOCK_DEVICE)
        return decimal(m.dev_major) + "," + decimal(m.dev_minor);
    if (m.type == TYPE_SPARSE)
        return signed_decimal(m.sparse_values.real_size >= 0
                                  ? m.sparse_values.real_size
                                  : DECODE_FIELD(decode_off, m.block.header.legacy.full_size));
    return signed_decimal(m.size);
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
                     signed_decimal(m.volume_offset >= 0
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

// A reader of the listing that went away ends the run here, at the line
// whose write found it gone, not after the whole archive was read for
// nobody.
void check_listing(FILE *out)
{
    if (std::ferror(out))
        end_if_reader_gone(fileno(out));
}

// The attributes and ACLs a member carries, one line each: the name and
// the length of the value.
void print_attribute_lines(FILE *out, const member_info &m)
{
    for (const family_value &xattr : m.xattrs)
        std::fprintf(out, _("  xattr %s: length %s\n"), quote_name(xattr.name.c_str()),
                     decimal(xattr.value.size()).c_str());
    if (m.has_access_acl)
        std::fprintf(out, _("  access ACL: length %s\n"), decimal(m.access_acl.size()).c_str());
    if (m.has_default_acl)
        std::fprintf(out, _("  default ACL: length %s\n"),
                     decimal(m.default_acl.size()).c_str());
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
    if (m.has_access_acl || m.has_default_acl) {
        mode_string[10] = '+';
        mode_string[11] = '\0';
    }

    std::string owner = owner_text(m, false);
    std::string group = owner_text(m, true);
    std::string size = size_text(m);
    std::string time = format_listing_time(m.mtime, m.mtime_nsec);

    int width = static_cast<int>(owner.size() + group.size() + size.size() + 1);
    if (width > running_width)
        running_width = width;
    std::fprintf(out, "%s %s/%s %*s%s %s", mode_string, owner.c_str(), group.c_str(),
                 running_width - width, "", size.c_str(), time.c_str());
    std::fprintf(out, " %s", quote_name(name));
    print_line_ending(out, m);
    if (run_settings.verbose > 2)
        print_attribute_lines(out, m);
    check_listing(out);
}

}  // namespace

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
    member_report_fields(&info, FIELDS_NO_IDS);
    emit_listing_line(info);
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
    std::fprintf(out, "%s %*s %s\n", mode_string, running_width + 18, _("Creating directory:"),
                 quote_name_options(0, name, length, nullptr));
}

std::string format_listing_time(time_t seconds, long nanoseconds)
{
    struct tm parts;
    char text[64];
    bool broken_down = run_settings.utc_times ? gmtime_r(&seconds, &parts) != nullptr
                                              : localtime_r(&seconds, &parts) != nullptr;
    if (broken_down) {
        int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                                   parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                   parts.tm_hour, parts.tm_min, parts.tm_sec);
        if (run_settings.full_time && length > 0)
            std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                          ".%09ld", nanoseconds);
        return text;
    }
    std::snprintf(text, sizeof text, "%19s", signed_decimal(seconds).c_str());
    return text;
}

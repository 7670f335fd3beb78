#include "archiver/ops/listing.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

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

// The line being built: each listing line is made here and written with
// one call, its numbers and times formatted by hand (a formatting call per
// field costs more than the rest of the listing).
std::string line;

void append_unsigned(std::string &out, uint64_t value)
{
    char digits[24];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(digits + at, sizeof digits - at);
}

void append_signed(std::string &out, int64_t value)
{
    if (value < 0) {
        out += '-';
        append_unsigned(out, ~static_cast<uint64_t>(value) + 1);
    } else {
        append_unsigned(out, static_cast<uint64_t>(value));
    }
}

// value in at least `width` columns, zeros filling in after any sign.
void append_zero_padded(std::string &out, long value, size_t width)
{
    uint64_t magnitude = value < 0 ? ~static_cast<uint64_t>(value) + 1
                                   : static_cast<uint64_t>(value);
    if (value < 0) {
        out += '-';
        width = width > 0 ? width - 1 : 0;
    }
    char digits[24];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t count = sizeof digits - at;
    if (count < width)
        out.append(width - count, '0');
    out.append(digits + at, count);
}

// A message of the translation catalogue whose "%s" directives take the
// arguments in turn ("%N$s" the Nth) and whose "%%" is one '%'.
void append_message(std::string &out, const char *format, std::initializer_list<const char *> args)
{
    const char *const *next = args.begin();
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        const char *q = p + 1;
        size_t position = 0;
        while (*q >= '0' && *q <= '9')
            position = position * 10 + static_cast<size_t>(*q++ - '0');
        const char *arg = nullptr;
        if (*q == '$' && q[1] == 's' && position >= 1 && position <= args.size()) {
            arg = args.begin()[position - 1];
            p = q + 1;
        } else if (p[1] == 's' && next != args.end()) {
            arg = *next++;
            p = p + 1;
        }
        if (arg)
            out += arg;
        else
            out += '%';
    }
}

// Owner or group text: the name, or the numeric id in decimal.
void append_owner(std::string &out, const member_info &m, bool group)
{
    const std::string &name = group ? m.gname : m.uname;
    // Escaped as member names are by default, whatever --quoting-style
    // says of names: the archive's bytes never reach the terminal as they
    // stand, and an owner is never put in quotes.
    if (!name.empty() && m.magic != magic_none && !run_settings.numeric_owner) {
        out += quote_name_style(2, QS_ESCAPE, name.c_str());
        return;
    }
    // Without names shown, the ids are the numbers archived.
    if (group ? m.gid_extended : m.uid_extended) {
        append_unsigned(out, group ? m.gid : m.uid);
        return;
    }
    // The field as it stands, even beyond the range of an id; a field that
    // is no number at all is reported.
    const header_block &header = m.block.header;
    const char *field = group ? header.gid : header.uid;
    uint64_t id;
    if (decode_number(field, sizeof header.uid, nullptr, 0, UINT64_MAX, &id)) {
        append_unsigned(out, id);
        return;
    }
    long reported = group ? static_cast<long>(decode_gid(field, sizeof header.gid))
                          : static_cast<long>(decode_uid(field, sizeof header.uid));
    append_signed(out, reported);
}

void append_size(std::string &out, const member_info &m)
{
    if (m.type == TYPE_CHAR_DEVICE || m.type == TYPE_BLOCK_DEVICE) {
        append_unsigned(out, m.dev_major);
        out += ',';
        append_unsigned(out, m.dev_minor);
        return;
    }
    if (m.type == TYPE_SPARSE) {
        append_signed(out, m.sparse_values.real_size >= 0
                               ? m.sparse_values.real_size
                               : DECODE_FIELD(decode_off, m.block.header.legacy.full_size));
        return;
    }
    append_signed(out, m.size);
}

void append_listing_time(std::string &out, time_t seconds, long nanoseconds)
{
    struct tm parts;
    bool broken_down = run_settings.utc_times ? gmtime_r(&seconds, &parts) != nullptr
                                              : localtime_r(&seconds, &parts) != nullptr;
    if (broken_down) {
        append_zero_padded(out, static_cast<long>(parts.tm_year) + 1900, 4);
        out += '-';
        append_zero_padded(out, parts.tm_mon + 1, 2);
        out += '-';
        append_zero_padded(out, parts.tm_mday, 2);
        out += ' ';
        append_zero_padded(out, parts.tm_hour, 2);
        out += ':';
        append_zero_padded(out, parts.tm_min, 2);
        out += ':';
        append_zero_padded(out, parts.tm_sec, 2);
        if (run_settings.full_time) {
            out += '.';
            append_zero_padded(out, nanoseconds, 9);
        }
        return;
    }
    size_t start = out.size();
    append_signed(out, seconds);
    size_t length = out.size() - start;
    if (length < 19)
        out.insert(start, 19 - length, ' ');
}

void append_block_prefix(std::string &out)
{
    if (run_settings.block_number)
        append_message(out, _("block %s: "), {decimal(cursor_block_number()).c_str()});
}

void append_line_ending(std::string &out, const member_info &m)
{
    const header_block &header = m.block.header;
    switch (m.type) {
    case TYPE_SYMLINK:
        out += " -> ";
        out += quote_name_n(1, m.link_target.c_str());
        out += '\n';
        break;
    case TYPE_HARD_LINK:
        append_message(out, _(" link to %s\n"), {quote_name_n(1, m.link_target.c_str())});
        break;
    case TYPE_OLD_REGULAR:
    case TYPE_REGULAR:
    case TYPE_CHAR_DEVICE:
    case TYPE_BLOCK_DEVICE:
    case TYPE_DIRECTORY:
    case TYPE_FIFO:
    case TYPE_CONTIGUOUS:
    case TYPE_DUMPDIR:
    case TYPE_SPARSE: out += '\n'; break;
    case TYPE_VOLUME_LABEL: out += _("--Volume Header--\n"); break;
    case TYPE_CONTINUED:
        append_message(out, _("--Continued at byte %s--\n"),
                       {signed_decimal(m.volume_offset >= 0
                                           ? m.volume_offset
                                           : DECODE_FIELD(decode_off, header.legacy.volume_offset))
                            .c_str()});
        break;
    case TYPE_OLD_NAMES: out += _("--Mangled file names--\n"); break;
    default: {
        char flag[2] = {m.type, '\0'};
        append_message(out, _(" unknown file type %s\n"), {quote_locale(flag)});
        break;
    }
    }
}

// The line built goes out in one call.  A reader of the listing that went
// away ends the run here, at the line whose write found it gone, not after
// the whole archive was read for nobody.
void write_line(FILE *out)
{
    std::fwrite(line.data(), 1, line.size(), out);
    if (std::ferror(out))
        end_if_reader_gone(fileno(out));
}

// The attributes and ACLs a member carries, one line each: the name and
// the length of the value.
void append_attribute_lines(std::string &out, const member_info &m)
{
    for (const family_value &xattr : m.xattrs)
        append_message(out, _("  xattr %s: length %s\n"),
                       {quote_name(xattr.name.c_str()), decimal(xattr.value.size()).c_str()});
    if (m.has_access_acl)
        append_message(out, _("  access ACL: length %s\n"), {decimal(m.access_acl.size()).c_str()});
    if (m.has_default_acl)
        append_message(out, _("  default ACL: length %s\n"),
                       {decimal(m.default_acl.size()).c_str()});
}

void emit_listing_line(const member_info &m)
{
    progress_clear();
    FILE *out = archive_buffer.listing_stream;
    line.clear();
    append_block_prefix(line);
    const char *name = m.name.c_str();
    if (run_settings.verbose <= 1) {
        line += quote_name(name);
        line += '\n';
        write_line(out);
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
    line += mode_string;
    line += ' ';
    // The owner/group/size column: owner "/" group, a space, then the size
    // right-aligned so that the three fill the running width.
    size_t column = line.size();
    append_owner(line, m, false);
    line += '/';
    append_owner(line, m, true);
    line += ' ';
    size_t sized = line.size();
    append_size(line, m);
    int width = static_cast<int>(line.size() - column - 1);
    if (width > running_width)
        running_width = width;
    line.insert(sized, static_cast<size_t>(running_width - width), ' ');
    line += ' ';
    append_listing_time(line, m.mtime, m.mtime_nsec);
    line += ' ';
    line += quote_name(name);
    append_line_ending(line, m);
    if (run_settings.verbose > 2)
        append_attribute_lines(line, m);
    write_line(out);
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
    line.clear();
    append_block_prefix(line);
    line += mode_string;
    line += ' ';
    const char *label = _("Creating directory:");
    size_t label_length = std::strlen(label);
    size_t column = static_cast<size_t>(running_width + 18);
    if (label_length < column)
        line.append(column - label_length, ' ');
    line += label;
    line += ' ';
    line += quote_name_options(0, name, length, nullptr);
    line += '\n';
    write_line(out);
}

std::string format_listing_time(time_t seconds, long nanoseconds)
{
    std::string text;
    append_listing_time(text, seconds, nanoseconds);
    return text;
}

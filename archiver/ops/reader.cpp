#include "archiver/ops/reader.h"

#include <cstdio>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/ops/listing.h"
#include "archiver/ops/names.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/transform.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/xstrtol.h"

member_info current_member;

void forget_current_member()
{
    current_member.name.clear();
    current_member.link_target.clear();
    member_being_written.stored_name.clear();
    member_being_written.stored_link.clear();
    forget_extended_values();
}

namespace {

// ---------------------------------------------------------------------------
// The read loop

bool member_selected()
{
    const char *name = current_member.name.c_str();
    if (!names_match_member(name))
        return false;
    if (run_settings.newer_time != NEWER_TIME_UNSET) {
        member_report_fields(&current_member, FIELD_MTIME);
        if (current_member.mtime < run_settings.newer_time ||
            (current_member.mtime == run_settings.newer_time &&
             current_member.mtime_nsec < run_settings.newer_time_nsec))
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
    int64_t size = current_member.size;
    advance_past(current_member.header);
    member_data_cursor data = member_data_begin(
        name_as_stored(name), static_cast<uint64_t>(size > 0 ? size : 0), END_REPORTED);
    member_data_piece piece;
    while (member_data_next(&data, &piece, BLOCK_SIZE)) {
        size_t written = std::fwrite(piece.bytes, 1, piece.size, out);
        if (written != piece.size) {
            end_if_reader_gone(fileno(out));
            short_write_error(name, static_cast<int64_t>(written),
                              static_cast<uint32_t>(piece.size));
            member_data_cursor rest = member_data_begin(name_as_stored(name), data.remaining,
                                                        END_FATAL);
            member_data_skip(&rest);
            break;
        }
    }
    member_data_end();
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
        switch (read_header_past_bad_blocks(previous, [] { return read_member_header(false, &current_member); })) {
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

void list_member()
{
    if (run_settings.verbose) {
        if (run_settings.verbose > 1)
            member_report_fields(&current_member, FIELDS_NO_IDS);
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

void skip_current_member()
{
    skip_member(&current_member);
}

#include "archiver/ops/reader.h"

#include <cstdio>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/ops/incremental.h"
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

// Prints one entry of an entry list, its mark and name quoted as member
// names are, and the NUL that ends it in the archive.
void print_entry(const std::string &entry, void *stream)
{
    FILE *out = static_cast<FILE *>(stream);
    std::fputs(quote_name(entry.c_str()), out);
    std::fputc('\0', out);
}

// Lists the entry list of an incremental directory member after its name:
// each entry followed by a NUL, a NUL for the end of the list, a newline.
// A list extraction would refuse as corrupt is listed with a warning.
void list_manifest()
{
    FILE *out = archive_buffer.listing_stream;
    const char *name = current_member.name.c_str();
    uint64_t size = current_member.size > 0 ? static_cast<uint64_t>(current_member.size) : 0;
    advance_past(current_member.header);
    member_data_begin(name_as_stored(name), size, END_REPORTED);
    bool archive_ended = false;
    const char *problem = walk_entry_list(size, print_entry, out, &archive_ended);
    member_data_end();
    if (!archive_ended)
        std::fputc('\0', out);
    std::fputc('\n', out);
    if (std::ferror(out))
        end_if_reader_gone(fileno(out));
    // Extraction would prune nothing after such a list; a listing changes
    // nothing, so it only warns.
    if (problem != nullptr) {
        std::fflush(out);
        error(0, 0, _("%s: Corrupt entry list: %s"), quote_colon(name), problem);
    }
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
        switch (read_header_past_bad_blocks(
            previous, [] { return read_member_header(false, &current_member); })) {
        case hs_ok:
            hand_over(handler);
            // --occurrence: what is wanted has been met; the rest of the
            // archive is not read.
            reading = !names_all_occurrences_met();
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

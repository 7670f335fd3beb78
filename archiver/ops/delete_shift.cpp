#include "archiver/ops/delete_shift.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_shift.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/format/member.h"
#include "archiver/format/remote.h"
#include "archiver/ops/names.h"
#include "archiver/ops/reader.h"
#include "support/error.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

constexpr std::uint64_t BLOCK = BLOCK_SIZE;

// A run of blocks of the old archive that goes into the new one.
struct block_span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last
};

// The spans kept, in order; neighbours are joined, so that a long run of
// kept members is one copy.
std::vector<block_span> kept;

void keep(std::uint64_t start, std::uint64_t end)
{
    if (end <= start)
        return;
    if (!kept.empty() && kept.back().end == start) {
        kept.back().end = end;
        return;
    }
    kept.push_back({start, end});
}

// Passes the current member (header, sparse extension blocks, data) as
// the reader sees it.  False when the archive ended inside it.
bool pass_current_member()
{
    bool has_data = current_member.type != TYPE_DIRECTORY && current_member.size > 0;
    if (!pass_header_and_extensions(current_member.header))
        return false;
    if (!has_data)
        return true;
    std::uint64_t size = static_cast<std::uint64_t>(current_member.size);
    return skip_archive_bytes((size + BLOCK - 1) / BLOCK * BLOCK);
}

// What the walk over the old archive found.
struct walk_result {
    bool sound = true;     // everything was understood and can be copied
    bool changed = false;  // something is left out
};

// Walks the archive from its start, deciding for every block whether it
// stays.  Records the kept spans.
walk_result plan_deletion(std::uint64_t file_blocks)
{
    walk_result result;
    std::uint64_t done = 0;  // blocks decided on
    previous_header previous = previous_header::NONE;
    for (;;) {
        int before = run_failures.exit_status;
        header_status status = read_member_header(false, &current_member);
        // The reader met damage inside the records in front of a member.
        if (run_failures.exit_status != before) {
            result.sound = false;
            return result;
        }
        std::uint64_t here = cursor_block_number();
        switch (status) {
        case hs_ok: {
            std::uint64_t first = current_member.first_block;
            name_entry *entry = names_find_selecting(current_member.name.c_str());
            std::vector<std::pair<std::uint64_t, std::uint64_t>> globals;
            if (entry != nullptr)
                globals = current_member.global_spans;
            if (!pass_current_member()) {
                report_archive_end(END_REPORTED);
                result.sound = false;
                return result;
            }
            std::uint64_t end = cursor_block_number();
            if (entry != nullptr) {
                entry->found = true;
                // What lies before the member's own records (a member
                // passed over unread) stays, and so do the global headers.
                keep(done, first);
                for (const auto &span : globals)
                    keep(span.first, span.first + span.second);
                result.changed = true;
            } else {
                keep(done, end);
            }
            done = end;
            previous = previous_header::GOOD;
            break;
        }
        case hs_zero_block:
            if (run_settings.ignore_zeros) {
                // Zero blocks between members go once something moved.
                if (result.changed) {
                    keep(done, here);
                    done = here + 1;
                }
                advance_past(current_member.header);
                break;
            }
            // The end marker and whatever follows it stay as they are.
            keep(done, file_blocks > here ? file_blocks : here);
            return result;
        case hs_end_of_archive: keep(done, here); return result;
        case hs_bad_checksum:
            if (result.changed) {
                error(0, 0, "%s", _("Deleting non-header from archive"));
                raise_exit_status(2);
                keep(done, here);
                done = here + 1;
            } else if (previous != previous_header::BAD) {
                if (previous == previous_header::NONE)
                    error(0, 0, "%s", _("This does not look like a stowa archive"));
                error(0, 0, "%s", _("Skipping to next header"));
                raise_exit_status(2);
            }
            previous = previous_header::BAD;
            advance_past(current_member.header);
            break;
        case hs_long_record:  // only raw reading returns it
            break;
        }
    }
}

// The blocks kept, `blocks` of them in all, end with this many zero blocks
// (counted up to `enough`), read from the archive open on `fd`.
std::uint64_t trailing_zero_blocks(int fd, std::uint64_t enough)
{
    std::uint64_t zeros = 0;
    char block[BLOCK_SIZE];
    for (auto span = kept.rbegin(); span != kept.rend() && zeros < enough; ++span) {
        for (std::uint64_t at = span->end; at > span->start && zeros < enough; --at) {
            if (pread_fully(fd, block, BLOCK, static_cast<off_t>((at - 1) * BLOCK)) !=
                    static_cast<ssize_t>(BLOCK) ||
                !bytes_are_zero(block, BLOCK))
                return zeros;
            ++zeros;
        }
    }
    return zeros;
}

// The moves that put the kept spans one after the other, and where the
// kept data ends; the new length ends it in whole records with at least two
// zero blocks, as a rewrite record by record leaves it.
std::vector<shift_move> plan_moves(int fd, std::uint64_t *data_end, std::uint64_t *new_length)
{
    std::vector<shift_move> moves;
    std::uint64_t written = 0;
    for (const block_span &span : kept) {
        if (span.start != written)
            moves.push_back({span.start * BLOCK, written * BLOCK, (span.end - span.start) * BLOCK});
        written += span.end - span.start;
    }
    const std::uint64_t per_record = static_cast<std::uint64_t>(run_settings.blocking_factor);
    std::uint64_t total = (written + per_record - 1) / per_record * per_record;
    std::uint64_t zeros = total - written + trailing_zero_blocks(fd, 2);
    while (zeros < 2) {
        total += per_record;
        zeros += per_record;
    }
    *data_end = written * BLOCK;
    *new_length = total * BLOCK;
    return moves;
}

}  // namespace

bool delete_by_shift()
{
    const buffer_state &b = archive_buffer;
    const char *name = run_settings.archive_names[0];
    if (std::strcmp(name, "-") == 0 || archive_is_remote(name) ||
        handle_is_remote(b.archive_handle) || !S_ISREG(b.archive_status.st_mode) ||
        run_settings.multi_volume || b.compress_program != nullptr || !shift_prepare(name))
        return false;

    kept.clear();
    oversized_records_kept = true;
    walk_result walk = plan_deletion(static_cast<std::uint64_t>(b.archive_status.st_size) / BLOCK);
    oversized_records_kept = false;
    if (walk.sound && walk.changed) {
        std::uint64_t data_end = 0;
        std::uint64_t new_length = 0;
        std::vector<shift_move> moves = plan_moves(b.archive_handle, &data_end, &new_length);
        if (!shift_archive(b.archive_handle, moves, data_end, new_length))
            raise_exit_status(2);
        // What moved counts as written: --totals, and a failed close is an
        // error on an archive written to.
        std::uint64_t moved = 0;
        for (const shift_move &move : moves)
            moved += move.length;
        buffer_state &counts = archive_buffer;
        counts.record_write_count += (moved + run_settings.record_size - 1) /
                                     run_settings.record_size;
        counts.bytes_written_volume += static_cast<double>(moved);
    } else {
        shift_discard();
    }
    kept.clear();
    kept.shrink_to_fit();
    return true;
}

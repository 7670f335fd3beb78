#include "archiver/ops/delete_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/archive_replace.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header.h"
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
    std::uint64_t end = 0;   // one past the last
};

// The spans kept, in order; neighbours are joined, so that a long run of
// kept members is one copy.
std::vector<block_span> kept;

void keep(std::uint64_t start, std::uint64_t end) {
    if (end <= start) return;
    if (!kept.empty() && kept.back().end == start) {
        kept.back().end = end;
        return;
    }
    kept.push_back({start, end});
}

// Passes the current member (header, sparse extension blocks, data) as
// the reader sees it.  False when the archive ended inside it.
bool pass_current_member() {
    archive_block* header = current_member.header;
    bool extended = extension_blocks_follow(header);
    bool has_data = current_member.type != TYPE_DIRECTORY && current_member.size > 0;
    advance_past(header);
    while (extended) {
        archive_block* block = cursor_block();
        if (block == nullptr) return false;
        extended = block->buffer[EXTENSION_MAP_EXTENDED_OFFSET] != 0;
        advance_past(block);
    }
    if (!has_data) return true;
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
walk_result plan_deletion(std::uint64_t file_blocks) {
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
            name_entry* entry = names_find(current_member.name.c_str());
            std::vector<std::pair<std::uint64_t, std::uint64_t>> globals;
            if (entry != nullptr) globals = current_member.global_spans;
            if (!pass_current_member()) {
                error(0, 0, "%s", _("Unexpected EOF in archive"));
                raise_exit_status(2);
                result.sound = false;
                return result;
            }
            std::uint64_t end = cursor_block_number();
            if (entry != nullptr) {
                entry->found = true;
                // What lies before the member's own records (a member
                // passed over unread) stays, and so do the global headers.
                keep(done, first);
                for (const auto& span : globals) keep(span.first, span.first + span.second);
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
        case hs_end_of_archive:
            keep(done, here);
            return result;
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

// Copies `size` bytes at `from` in `in` to `to` in `out`: in the kernel
// where it can (file systems that share extents then copy nothing), else
// through memory.  False with errno on failure.
bool copy_bytes(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t size) {
    static bool kernel_copies = true;
    while (size > 0 && kernel_copies) {
        loff_t in_offset = static_cast<loff_t>(from);
        loff_t out_offset = static_cast<loff_t>(to);
        ssize_t n = copy_file_range(in, &in_offset, out, &out_offset, size, 0);
        if (n > 0) {
            from += static_cast<std::uint64_t>(n);
            to += static_cast<std::uint64_t>(n);
            size -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EIO;   // the old file is shorter than it was
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        kernel_copies = false;
    }
    constexpr std::size_t PIECE = 1 << 20;
    static std::vector<char> piece;
    if (size > 0) piece.resize(PIECE);
    while (size > 0) {
        std::size_t want = size < PIECE ? static_cast<std::size_t>(size) : PIECE;
        ssize_t got = pread_fully(in, piece.data(), want, static_cast<off_t>(from));
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        std::size_t put = 0;
        while (put < static_cast<std::size_t>(got)) {
            ssize_t n = pwrite(out, piece.data() + put, static_cast<std::size_t>(got) - put,
                               static_cast<off_t>(to + put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                return false;
            }
            put += static_cast<std::size_t>(n);
        }
        from += static_cast<std::uint64_t>(got);
        to += static_cast<std::uint64_t>(got);
        size -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Zero blocks at the end of the first `blocks` blocks of `fd`, counted up
// to `enough`.
std::uint64_t trailing_zero_blocks(int fd, std::uint64_t blocks, std::uint64_t enough) {
    std::uint64_t zeros = 0;
    char block[BLOCK_SIZE];
    while (zeros < enough && zeros < blocks) {
        off_t at = static_cast<off_t>((blocks - zeros - 1) * BLOCK);
        if (pread_fully(fd, block, BLOCK, at) != static_cast<ssize_t>(BLOCK) ||
            !bytes_are_zero(block, BLOCK))
            break;
        ++zeros;
    }
    return zeros;
}

// Writes the kept spans of `in` into `out` and ends it in whole records
// with at least two zero blocks, as a rewrite in place would leave it.
bool write_copy(int in, int out) {
    std::uint64_t written = 0;
    for (const block_span& span : kept) {
        if (!copy_bytes(in, span.start * BLOCK, out, written * BLOCK, (span.end - span.start) * BLOCK))
            return false;
        written += span.end - span.start;
    }
    const std::uint64_t per_record = static_cast<std::uint64_t>(run_settings.blocking_factor);
    std::uint64_t total = (written + per_record - 1) / per_record * per_record;
    std::uint64_t zeros = total - written + trailing_zero_blocks(out, written, 2);
    while (zeros < 2) {
        total += per_record;
        zeros += per_record;
    }
    // The blocks after the copy read as zeros.
    return ftruncate(out, static_cast<off_t>(total * BLOCK)) == 0;
}

}  // namespace

bool delete_by_copy() {
    const buffer_state& b = archive_buffer;
    const char* name = run_settings.archive_names[0];
    if (std::strcmp(name, "-") == 0 || archive_is_remote(name) || handle_is_remote(b.archive_handle) ||
        !S_ISREG(b.archive_status.st_mode) || run_settings.multi_volume ||
        run_settings.compress_program != nullptr)
        return false;
    int out = replace_begin(name);
    if (out < 0) return false;

    kept.clear();
    oversized_records_kept = true;
    walk_result walk = plan_deletion(static_cast<std::uint64_t>(b.archive_status.st_size) / BLOCK);
    oversized_records_kept = false;
    if (!walk.sound || !walk.changed) {
        close(out);
        replace_finish(false);
        kept.clear();
        return true;
    }
    bool copied = write_copy(b.archive_handle, out);
    if (!copied) failure_error("write", name);
    if (close(out) != 0 && copied) {
        close_error(name);
        copied = false;
    }
    if (!replace_finish(copied)) raise_exit_status(2);
    kept.clear();
    kept.shrink_to_fit();
    return true;
}

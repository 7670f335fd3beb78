#include "archiver/ops/wiring.h"

#include <cstdint>

#include "archiver/base/failures.h"
#include "archiver/format/buffer.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/multivol.h"
#include "archiver/ops/compare.h"
#include "archiver/ops/incremental.h"
#include "archiver/ops/listing.h"
#include "archiver/ops/names.h"
#include "archiver/ops/operations.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/reader.h"
#include "archiver/ops/transform.h"
#include "support/error.h"

namespace {

const char *scan_for_names(const char *name, std::uint64_t device)
{
    return scan_directory_for_dump(name, device);
}

}  // namespace

void install_hooks()
{
    // The record buffer (format layer).
    archive_buffer_hooks.forget_current_member = forget_current_member;
    archive_buffer_hooks.verify_written_archive = verify_written_archive;
    archive_buffer_hooks.record_progress = progress_draw;
    archive_buffer_hooks.clear_progress = progress_clear;
    multivol_fill_hooks(&archive_buffer_hooks);

    // The header writer (format layer).
    header_writer_hooks.listing = listing_of_written_header;
    header_writer_hooks.begin = note_written_member;
    header_writer_hooks.stored_name = rewrite_stored_name;

    // Member selection, which the incremental dump uses and which may not
    // name it back (operations layer).
    incremental_hooks.load_state = load_incremental_state;
    incremental_hooks.scan_directory = scan_for_names;

    // A fatal end, or memory exhausted, still gives extracted directories
    // their attributes and makes the links that waited for them.
    run_failures.unrecoverable_exit_hook = extraction_finish;
    memory_exhausted_hook = extraction_finish;
}

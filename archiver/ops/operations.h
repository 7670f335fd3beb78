// Entry points of the archiver's operations, as the dispatch in main.cpp
// calls them. Each module's own header may declare its routine again; the
// declarations here are the contract the dispatch relies on. The volume
// set-up and the volume-number file belong to the format layer
// (archiver/format/multivol.h).
#pragma once

// Creation (-c): archives the queued names. The -T list is open.
void run_create();

// Append (-r), update (-u) and concatenate (-A) on the archive of run_settings.
void run_append_update();

// Delete (--delete): removes the named members in place.
void run_delete();

// Comparison (-d): compare_setup once, then for_each_member(compare_member).
void compare_setup();
void compare_member();

// Extraction (-x): extraction_setup once, then for_each_member(extract_member),
// then extraction_finish, the final pass over delayed directory attributes
// and links. extraction_finish is also the hook that exit_unrecoverable and
// memory exhaustion run (ops/wiring.cpp); with nothing extracted it does
// nothing.
void extraction_setup();
void extract_member();
void extraction_finish();

// Listing (-t): the per-member handler.
void list_member();

// The read loop of the reading operations: opens the archive, hands each
// wanted member (decoded into current_member) to handler, closes the archive
// and reports names never found.
void for_each_member(void (*handler)());

#pragma once
// Moving parts of a local regular-file archive down in place, so that a run
// stopped at any moment (SIGKILL, a crash, a power cut) can be finished by
// the next one.
//
// Before the first byte moves, the whole plan (what goes where, the new
// length) is written to a journal file beside the archive and flushed.
// Bytes then move in pieces; whenever the next piece would overwrite bytes
// that a restart from the last recorded point still has to read, the
// archive is flushed and the point is recorded in the journal first.  A
// piece whose source its own destination overlaps goes through the journal:
// it is written and flushed there before it is written in place.  Once
// every piece is in place the archive is cut to its new length, flushed,
// and the journal removed.  A run that finds a journal for its archive
// (see shift_finish_interrupted) first completes the plan, so that the
// archive reads as exactly its old bytes (a journal not yet complete, which
// is thrown away) or exactly its new ones.

#include <cstdint>
#include <vector>

// One piece of the plan: `length` bytes at `from` go to `to` (to < from).
struct shift_move {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t length = 0;
};

// Makes the journal beside the archive `name`, empty for now.  False when
// none can be made there (the directory is not writable, or a journal is
// there already): the caller changes the archive some other way.  A run
// that ends before shift_archive or shift_discard takes the journal along.
bool shift_prepare(const char *name);

// Removes the journal made by shift_prepare: nothing is to be moved.
void shift_discard();

// Moves, in the order given (each `to` after the previous one's end, each
// `from` after the previous one's), the bytes of the archive open
// read-write on `fd`; then zeros [data_end, new_length) and cuts the file
// at new_length.  Returns true when done; false after a failure it
// reported: the journal stays when the archive may have been touched, and
// the next run finishes the work.
// REQUIRES: shift_prepare succeeded.
bool shift_archive(int fd, const std::vector<shift_move> &moves, std::uint64_t data_end,
                   std::uint64_t new_length);

// Completes the work of a run that was stopped during shift_archive on the
// archive `name`, whose lock is held: reports it in one line, and returns
// true when the archive is now whole.  Does nothing (true) when there is no
// journal.  A journal left incomplete by a run stopped while writing it is
// removed: the archive was not touched.  A file under the journal's name
// that no run began is left alone.
bool shift_finish_interrupted(const char *name);

// Whether a journal lies beside the archive `name`.
bool shift_journal_exists(const char *name);

// Creation about to write the archive `name` in place (truncating it):
// takes the exclusive lock on it for the rest of the run, and first
// finishes a move of its members that a stopped run left.  False when that
// move could not be finished (reported): the archive is half moved.
bool shift_lock_for_writing_in_place(const char *name);

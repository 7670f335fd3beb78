// The --progress line: on standard error, when that is a terminal, one
// line rewritten in place at most ten times a second with the bytes of
// archive done, the total when it is known, the rate and the time left.
// It is cut to the terminal's width (read again after SIGWINCH) so that it
// never wraps, cleared before every message, listing line, total and
// prompt, for good at the end of the operation, and when SIGINT or SIGTERM
// ends the run.
//
// The total is the archive's size when a regular file is read without a
// filter; for creation it is what the archive will hold, found by a walk
// over the operands (only with --progress): a header block for every member
// and each file's data in whole blocks, hard links counted once.  The walk
// goes in slices between records and takes at most a hundredth of the run's
// time after its first few hundred entries, so the total of a big tree
// shows only once the walk is over.
#pragma once

#include <cstdint>
#include <string>

// Creation's operands and -C directories, in command-line order, for the
// walk that finds the total. A -T list makes the total unknown.
void progress_note_operand(const char *name);
void progress_note_directory(const char *directory);
void progress_note_name_list();

// Starts the display when --progress was given and standard error is a
// terminal; otherwise does nothing, and nothing is ever shown.
void progress_start();

// Redraws the line, at most ten times a second, while the display runs;
// the record buffer's record_progress hook.
void progress_draw();

// Takes the line off the screen when one is shown; the record buffer's
// clear_progress hook.
void progress_clear();

// The operation is over: takes the line away for good; nothing is drawn
// after this.
void progress_finish();

// The text of the line (without the carriage return and the erase):
// `done` bytes of `total` (0 when unknown) after `elapsed` seconds; the
// rate and the time left only from the first second on.
std::string progress_text(std::uint64_t done, std::uint64_t total, double elapsed);

// The text cut so that it never reaches the last of `width` columns.
std::string progress_fit(const std::string &text, int width);

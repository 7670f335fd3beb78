#pragma once
// Archives spanning several volumes (-M, -L, -F), volume labels (-V) and
// the volume-number file (--volno-file).
//
// The record buffer calls in here through archive_buffer_hooks when a
// volume ends: multivol_fill_hooks() gives the hooks.  Each volume after the
// first starts with an optional label header and, when a member was cut at
// the boundary, a continuation header naming the member and the byte where
// it continues; reading checks both before it goes on.

#include "archiver/format/buffer.h"

union archive_block;

// Whether the label header `block` matches the -V pattern: the name field
// must hold a NUL; the pattern matches the whole name, or with -M the name
// is the pattern followed by " Volume " and a number.
// REQUIRES: run_settings.volume_label is set.
bool label_matches(const archive_block *block);

// Closes the current volume and opens the next one (the next -f name, after
// the info script or the user's reply once every name has been used).
// Returns true with archive_buffer.archive_handle on the new volume; every
// failure that cannot be asked again is fatal.
bool next_volume(archive_open_mode mode);

// Remembers the working directory the volume names were given in, before
// any -C moves it. Called once the options are read, with -M.
void multivol_setup();

// Name of the archive being used now: the current -f name, as the volume
// changes (and the names the user gave at their prompts) left it.
const char *current_archive_name();

// Which -f name is in use (0 for the first), advanced at volume changes.
std::size_t volume_name_index();

// Forgets the volume changes' state, for unit tests.
void multivol_reset_for_tests();

// Puts the volume change into `hooks` (the record buffer's): the
// continuation kept across volumes, the change of volume for reading and
// for writing, and the check of a new volume's headers. The buffer calls
// them only with -M (forget_continuation also without: it then has nothing
// to forget).
void multivol_fill_hooks(buffer_hooks *hooks);

// The --volno-file file.  Load: a missing file leaves the number at 1; a
// file not holding one non-negative decimal number is fatal.  Save: writes
// the number and a newline.  Failures of the file calls are reported with
// status 2.
void volume_number_load();
void volume_number_save();

// What a checkpoint does (--checkpoint[=N], --checkpoint-action): every
// N records read or written the record buffer reaches one, and each action
// the command line gave runs in order; with none given, the echo action.
#pragma once

// Runs the checkpoint actions at the checkpoint reached after `number`
// records (read and written counted together), `writing` telling
// whether the record that reached it was written or read.
// REQUIRES: run_settings.checkpoint.
void checkpoint_reached(int number, bool writing);

// Ends the line of dots the dot action printed, if any.  Called once when
// the run ends.
void checkpoint_finish();

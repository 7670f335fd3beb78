// --to-command: each regular member's data goes to the standard input of
// a shell command, one run of the command per member, with what the
// member is in STOWA_* environment variables (see doc/stowa.1).
#pragma once

// Starts the command for the current member. Returns the descriptor its
// input is written to, or -1 after reporting why it could not start.
int to_command_start();

// Closes the command's input, waits for it and reports a status other
// than success (exit status 2).
void to_command_finish(int fd);

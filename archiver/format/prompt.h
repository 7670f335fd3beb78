#pragma once
// The questions the run asks its user, -w confirmations and volume
// prompts, and the one stream their answers come from.
//
// That stream is chosen at the first question and kept for the run:
// standard input, claimed for the answers, unless the archive is read from
// standard input or another reader (-f -, -T -) holds it; then the terminal,
// /dev/tty, whose failure to open is fatal.

#include <cstdio>

// The answers' stream, opened on first use.  `archive_on_stdin`: the
// archive is read from standard input (a volume just closed counts), which
// the buffer's open archive on descriptor 0 also tells.
FILE *prompt_reply_stream(bool archive_on_stdin);

// The -w prompt "ACTION NAME?" on the listing stream; true when the reply
// starts with 'y' or 'Y'.  action is an untranslated verb ("add",
// "extract", ...).  After end of file every prompt is answered no without
// reading.
bool confirm_action(const char *action, const char *name);

// Who reads the archiver's standard input. At most one reader may: the
// archive "-" (-f), the -T list "-" or the -w prompt. The claims are made
// during the run (the -T list when it is opened, the prompt at its first
// question), so the record lives here rather than with the settings.
#pragma once

// The letter of the option that reads standard input ('f', 'T' or 'w'),
// 0 while nobody does.
char stdin_claimant();

// Gives standard input to option_letter when nobody holds it and returns
// 0; otherwise changes nothing and returns the letter of the holder, for
// the caller to word the refusal.
char claim_stdin(char option_letter);

// Nobody holds standard input, as at start-up. For unit tests.
void stdin_claim_reset();

// Dates written the way people write them ("2001-05-12", "12 May 2001
// 10:30", "last friday", "2 days ago", "10:30 pm EST") read into calendar
// times, for the threshold date of the archiver's --newer options.
#pragma once

#include <ctime>

// Reads TEXT as parse_date does, and also "@SECONDS" with an optional sign
// and fraction ("@1700000000", "@-5", "@12.25"): seconds since the epoch,
// to the nanosecond (digits past the ninth are dropped).  Returns false,
// with *out untouched, when TEXT names no date; unlike parse_date, every
// representable time, the second before the epoch included, comes back.
// REQUIRES: text is a null-terminated string; out is not null.
bool parse_date_exact(const char *text, const time_t *reference, struct timespec *out);

// Returns the seconds since the epoch that TEXT names (an "@SECONDS" text
// as parse_date_exact reads it, its fraction dropped), read relative to
// *REFERENCE, or to the current time when REFERENCE is null, in the local
// time zone that the TZ environment variable names when the call is made.
// Returns -1, without a message, when TEXT does not fit the date grammar or
// the result cannot be represented. A text naming the second before the
// epoch gives -1 as well: callers cannot tell the two apart and treat -1 as
// an unknown date.
// REQUIRES: text is a null-terminated string.
time_t parse_date(const char *text, const time_t *reference);

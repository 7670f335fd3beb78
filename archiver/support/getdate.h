// Dates written the way people write them ("2001-05-12", "12 May 2001
// 10:30", "last friday", "2 days ago", "10:30 pm EST") read into calendar
// times, for the threshold date of the archiver's --newer options.
#pragma once

#include <ctime>

// Returns the seconds since the epoch that TEXT names, read relative to
// *REFERENCE, or to the current time when REFERENCE is null, in the local
// time zone that the TZ environment variable names when the call is made.
// Returns -1, without a message, when TEXT does not fit the date grammar or
// the result cannot be represented. A text naming the second before the
// epoch gives -1 as well: callers cannot tell the two apart and treat -1 as
// an unknown date.
// REQUIRES: text is a null-terminated string.
time_t parse_date(const char *text, const time_t *reference);

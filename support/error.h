// Diagnostics, allocation that never fails, and the check of standard
// output at exit, shared by every program that links the support library.
#pragma once

#include <cstddef>

// The diagnostic routine and its knobs keep C linkage and the exact types
// of the platform's declarations, so that a module may include both this
// header and <error.h> without conflict.
extern "C" {

// Prefix of every diagnostic line; main stores argv[0] here before anything
// else. Child processes may replace it (the archiver's filters do).
extern const char *diag_program_name;

// Number of diagnostics written so far by error and error_at_line.
extern unsigned int error_message_count;

// When set, called instead of writing the "program: " prefix.
extern void (*error_print_progname)(void);

// When non-zero, error_at_line prints nothing for a second message about
// the same file name and line number as the previous one.
extern int error_one_per_line;

// Writes one line to standard error: the program name, ": ", the message
// formatted from FORMAT, and when ERRNUM is not 0, ": " and the system's
// text for ERRNUM. Standard output is flushed first so that the order of
// normal output and diagnostics is kept. Exits with STATUS when it is not 0.
// The message never carries the program name or a trailing newline.
void error(int status, int errnum, const char *format, ...)
    __attribute__((__format__(__printf__, 3, 4)));

// As error, with "FILE_NAME:LINE_NUMBER: " after the "program:" prefix.
// FILE_NAME may be null (no location is written then).
void error_at_line(int status, int errnum, const char *file_name, unsigned int line_number,
                   const char *format, ...) __attribute__((__format__(__printf__, 5, 6)));

}  // extern "C"

// Run before the memory-exhausted message, so that a program can save
// pending work (the archiver's extraction applies directory attributes).
// It runs at most once per process.
extern void (*memory_exhausted_hook)(void);

// Status handed to error when memory runs out (1 unless a program says
// otherwise).
extern int memory_exhausted_status;

// Exit status used by finish_stdout when standard output cannot be written.
extern int finish_stdout_status;

// When set, the file that standard output stands for; finish_stdout then
// names it in its write-error message.
extern const char *finish_stdout_file_name;

// Reports "memory exhausted" through error with memory_exhausted_status
// (after running memory_exhausted_hook) and ends the process with status 1
// if error returned. Also the handler of operator new, installed when this
// module is linked in, so a failed new ends the program the same way.
// Callers use it too when a size computation overflows.
[[noreturn]] void memory_exhausted(void);

// Installs memory_exhausted as the operator new handler. Done already at
// start-up by this module; a program may call it again after replacing it.
void install_new_handler(void);

// The allocation routines of the whole system: they never return null.
// A request for 0 bytes yields a valid, freeable block. Free with free().
void *alloc_or_die(size_t size);
// REQUIRES: BLOCK is null or came from these routines. SIZE 0 keeps a
// valid (tiny) block instead of freeing BLOCK.
void *realloc_or_die(void *block, size_t size);
// Zero-filled; COUNT * SIZE overflowing counts as exhaustion.
void *calloc_or_die(size_t count, size_t size);
// A copy of TEXT including its terminating zero.
char *strdup_or_die(const char *text);
// A zero-terminated copy of the first LENGTH bytes of TEXT.
char *strndup_or_die(const char *text, size_t length);

// Checks at process exit that standard output reached its destination.
// Register it with atexit as the first thing after the locale set-up. When
// nothing is pending and no write failed it leaves standard output alone;
// otherwise it closes it and, on failure, writes "write error" (with the
// system's text when the close failed, after the quoted
// finish_stdout_file_name when set) and ends with finish_stdout_status.
void finish_stdout(void);

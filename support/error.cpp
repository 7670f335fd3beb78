#include "support/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdio_ext.h>
#include <unistd.h>

#include "support/quote.h"
#include "support/version.h"

extern "C" {
// argv[0] as the program was invoked, until main says otherwise.
const char *diag_program_name = program_invocation_name;
unsigned int error_message_count = 0;
void (*error_print_progname)(void) = nullptr;
int error_one_per_line = 0;
}

void (*memory_exhausted_hook)(void) = nullptr;
int memory_exhausted_status = 1;
int finish_stdout_status = 1;
const char *finish_stdout_file_name = nullptr;

namespace {

// Set once finish_stdout has closed standard output: flushing a closed
// stream is undefined, and the write-error message itself goes through
// error.
bool stdout_closed = false;

const char *last_file_name = nullptr;
unsigned int last_line_number = 0;

void flush_stdout_before_diagnostic()
{
    if (!stdout_closed)
        fflush(stdout);
}

// Steps shared by error and error_at_line once the prefix is out.
void finish_diagnostic(int status, int errnum, const char *format, va_list args)
{
    vfprintf(stderr, format, args);
    ++error_message_count;
    if (errnum != 0) {
        char text[1024];
        // This strerror_r returns a pointer, which may or may not be TEXT.
        const char *message = strerror_r(errnum, text, sizeof text);
        fprintf(stderr, ": %s", message);
    }
    putc('\n', stderr);
    fflush(stderr);
    if (status != 0)
        exit(status);
}

void new_handler_exhausted()
{
    memory_exhausted();
}

// Every program that reports anything links this module, so a failed
// operator new ends the program like a failed alloc_or_die.
const bool new_handler_installed = (install_new_handler(), true);

}  // namespace

extern "C" void error(int status, int errnum, const char *format, ...)
{
    locale_needed();
    flush_stdout_before_diagnostic();
    if (error_print_progname != nullptr)
        error_print_progname();
    else
        fprintf(stderr, "%s: ", diag_program_name);
    va_list args;
    va_start(args, format);
    finish_diagnostic(status, errnum, format, args);
    va_end(args);
}

extern "C" void error_at_line(int status, int errnum, const char *file_name,
                              unsigned int line_number, const char *format, ...)
{
    locale_needed();
    if (error_one_per_line != 0) {
        if (line_number == last_line_number &&
            (file_name == last_file_name || (file_name != nullptr && last_file_name != nullptr &&
                                             strcmp(file_name, last_file_name) == 0)))
            return;
        last_file_name = file_name;
        last_line_number = line_number;
    }
    flush_stdout_before_diagnostic();
    if (error_print_progname != nullptr)
        error_print_progname();
    else
        fprintf(stderr, "%s:", diag_program_name);
    // Without a location the blank still separates prefix and message.
    if (file_name != nullptr)
        fprintf(stderr, "%s:%u: ", file_name, line_number);
    else
        putc(' ', stderr);
    va_list args;
    va_start(args, format);
    finish_diagnostic(status, errnum, format, args);
    va_end(args);
}

void install_new_handler(void)
{
    (void)new_handler_installed;
    std::set_new_handler(new_handler_exhausted);
}

void memory_exhausted(void)
{
    // The hook runs once: if it runs out of memory itself, the second pass
    // goes straight to the message instead of recursing.
    void (*hook)(void) = memory_exhausted_hook;
    memory_exhausted_hook = nullptr;
    if (hook != nullptr)
        hook();
    error(memory_exhausted_status, 0, "%s", _("memory exhausted"));
    exit(1);
}

void *alloc_or_die(size_t size)
{
    void *block = malloc(size != 0 ? size : 1);
    if (block == nullptr)
        memory_exhausted();
    return block;
}

void *realloc_or_die(void *block, size_t size)
{
    // realloc with size 0 may free the block and return null, which would
    // read as exhaustion here and as a dangling pointer to the caller.
    void *grown = realloc(block, size != 0 ? size : 1);
    if (grown == nullptr)
        memory_exhausted();
    return grown;
}

void *calloc_or_die(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        count = size = 1;
    void *block = calloc(count, size);
    if (block == nullptr)
        memory_exhausted();
    return block;
}

char *strdup_or_die(const char *text)
{
    size_t size = strlen(text) + 1;
    return static_cast<char *>(memcpy(alloc_or_die(size), text, size));
}

char *strndup_or_die(const char *text, size_t length)
{
    size_t kept = strnlen(text, length);
    char *copy = static_cast<char *>(alloc_or_die(kept + 1));
    memcpy(copy, text, kept);
    copy[kept] = '\0';
    return copy;
}

void finish_stdout(void)
{
    bool write_failed = ferror(stdout) != 0;
    if (!write_failed && __fpending(stdout) == 0)
        return;
    bool close_failed = fclose(stdout) != 0;
    int close_errno = errno;
    stdout_closed = true;
    if (!close_failed && !write_failed)
        return;
    int errnum = close_failed ? close_errno : 0;
    // This runs inside exit: end with _exit rather than calling exit again.
    if (finish_stdout_file_name != nullptr)
        error(0, errnum, "%s: %s", quote_colon(finish_stdout_file_name), _("write error"));
    else
        error(0, errnum, "%s", _("write error"));
    _exit(finish_stdout_status);
}

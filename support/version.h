// Locale and message-catalogue set-up, --version output, the usage hint,
// and output of one Unicode character through the locale's character set.
#pragma once

#include <cstddef>
#include <cstdio>

// Where every program's catalogues live, as set when the tree was
// configured (LOCALEDIR, by default PREFIX/share/locale).
extern const char *const LOCALE_DIRECTORY;
// Text domain of the archiver.
constexpr const char *TEXT_DOMAIN_ARCHIVER = "stowa";
// Text domain of the installer and the tester.
constexpr const char *TEXT_DOMAIN_SHELVIX = "shelvix";

// Sets the locale of every category from the environment, binds
// TEXT_DOMAIN to LOCALE_DIRECTORY and makes it the current domain.
void set_up_locale(const char *text_domain);
// The same set-up, made by the first translate() (or locale_needed())
// instead of now: for a program that most often prints nothing at all, or
// nothing that depends on the locale.
void set_up_locale_when_needed(const char *text_domain);
// Completes a deferred set-up.  Called before anything whose result depends
// on the locale: character classes beyond ASCII, multibyte text, pattern
// and regular-expression matching, the system's error texts, the codeset.
// Cheap once done.
void locale_needed();

// The translation of MESSAGE in the current text domain (messages
// category), or MESSAGE itself when there is none. Leaves errno unchanged.
const char *translate(const char *message);

// Marks a text for translation where it is used; N_ marks it without
// translating (for tables translated later).
#ifndef _
#define _(message) translate(message)
#endif
#ifndef N_
#define N_(message) message
#endif

// The copyright line printed by print_version_block; a program may replace
// it before printing.
extern const char *version_copyright_line;

// The warranty paragraph that follows the copyright line (untranslated key,
// two lines, ending in a newline).
extern const char *const version_warranty_text;

// Prints the --version text on STREAM: "COMMAND (PACKAGE) VERSION", or
// "PACKAGE VERSION" when COMMAND is null, then "Written by AUTHORS.", an
// empty line, the copyright line and the warranty paragraph. The caller
// exits with status 0 afterwards.
void print_version_block(FILE *stream, const char *command_name, const char *package,
                         const char *version, const char *authors);

// Writes "Try `PROGRAM --help' for more information." to standard error,
// with diag_program_name for PROGRAM.
void print_usage_hint(void);

// The common shape of every program's usage routine: with a non-zero
// STATUS only the hint goes to standard error; with 0, PRINT_HELP writes
// the full help text to standard output. Then exits with STATUS.
[[noreturn]] void usage_exit(int status, void (*print_help)(FILE *stream));

// Called with the bytes of the converted character, their count and the
// context.
using code_point_bytes_callback = int (*)(const char *bytes, size_t count, void *context);
// Called when the character cannot be shown in the locale's character set
// (errno tells why when known).
using code_point_failure_callback = int (*)(unsigned int code_point, void *context);

// Converts CODE_POINT to the locale's character set (or to ASCII when the
// locale's set has no converter) and hands the bytes to ON_BYTES; hands the
// code point to ON_FAILURE when it cannot be encoded or converted. Returns
// what the chosen callback returned.
int emit_code_point(unsigned int code_point, code_point_bytes_callback on_bytes,
                    code_point_failure_callback on_failure, void *context);

// A byte callback for emit_code_point: writes the bytes to standard output;
// returns 0, or -1 when nothing was written.
int emit_bytes_to_stdout(const char *bytes, size_t count, void *context);

// A failure callback for emit_code_point: writes CONTEXT, a zero-terminated
// replacement text such as "(C)", to standard output; returns 0, or -1
// when nothing was written (or CONTEXT is null).
int emit_fallback_to_stdout(unsigned int code_point, void *context);

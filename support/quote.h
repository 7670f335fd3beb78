// Quoting of file and member names for messages and listings: turns any
// byte string into a printable, unambiguous text in one of several styles,
// and hands results out in per-slot buffers reused from call to call.
//
// Every routine here leaves errno as it found it, so a name may be quoted in
// the same call that reports errno.
//
// Not reentrant: the slot buffers and the default options are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

enum quoting_style {
    QS_LITERAL,       // "literal": bytes copied unchanged
    QS_SHELL,         // "shell": as shell-always, but only when needed
    QS_SHELL_ALWAYS,  // "shell-always": '...' with ' written as '\''
    QS_C,             // "c": "..." with backslash escapes
    QS_ESCAPE,        // "escape": backslash escapes, no quotes
    QS_LOCALE,        // "locale": the locale's quotation marks, escapes
    QS_CLOCALE,       // "clocale": as locale, "..." when untranslated
};

// The style names, in the order of the enumerators, ending with a null
// entry, and the matching values (for argument matching of style names).
extern const char *const quoting_style_names[];
extern const quoting_style quoting_style_values[];

// How to quote: a style, and a set of bytes that get a backslash in front
// (only in the styles with backslash escapes).
struct quote_options {
    quoting_style style = QS_LITERAL;
    // One bit per byte value, byte b at bit b % 32 of word b / 32.
    uint32_t quote_these_too[256 / 32] = {};
};

// Argument length meaning "up to the first zero byte".
constexpr size_t QUOTE_LENGTH_UNKNOWN = SIZE_MAX;

// Quotes the ARG_LENGTH bytes of ARG (or up to its first zero byte when
// ARG_LENGTH is QUOTE_LENGTH_UNKNOWN) with OPTIONS, or with the default
// options when OPTIONS is null. Stores at most BUFFER_SIZE bytes, with a
// terminating zero when there is room. Returns the length of the full
// result, not counting the terminator.
size_t quote_into(char *buffer, size_t buffer_size, const char *arg, size_t arg_length,
                  const quote_options *options);

// The quoted ARG in slot SLOT's buffer, valid until the next call using the
// same slot. Use different slots (0, 1, ...) for names in one message.
// REQUIRES: SLOT is a small non-negative constant.
const char *quote_name_n(int slot, const char *arg);
// quote_name_n for slot 0.
const char *quote_name(const char *arg);
// As quote_name_n with STYLE and an empty always-quoted set.
const char *quote_name_style(int slot, quoting_style style, const char *arg);
// As quote_name_n with ARG_LENGTH bytes (or QUOTE_LENGTH_UNKNOWN) and
// OPTIONS (null for the default options).
const char *quote_name_options(int slot, const char *arg, size_t arg_length,
                               const quote_options *options);

// The locale style: the name between the locale's quotation marks
// (by default "`" and "'").
const char *quote_locale_n(int slot, const char *arg);
const char *quote_locale(const char *arg);

// The default options with byte C also escaped, into slot 0.
const char *quote_with_char(const char *arg, char c);
// quote_with_char with ':', for a name that leads a diagnostic.
const char *quote_colon(const char *arg);

// Sets the style of OPTIONS, or of the default options when null.
void set_default_quote_style(quote_options *options, quoting_style style);
// The style of OPTIONS, or of the default options when null.
quoting_style get_quote_style(const quote_options *options);
// Puts byte C into the always-quoted set of OPTIONS (or the default
// options) when ON is non-zero, takes it out otherwise; returns 1 when it
// was in the set before, 0 when not.
int set_quote_char(quote_options *options, char c, int on);
// A newly allocated copy of OPTIONS (or of the default options); free with
// free().
quote_options *copy_quote_options(const quote_options *options);

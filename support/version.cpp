/*
 * Sets up the locale, either at once or on first need, and provides translation, version and usage
 * output, and the printing of single code points in the locale's charset. A postponed set-up is
 * held as a pending text domain, which translate and the code point set-up trigger through
 * locale_needed. Code points are encoded as UTF-8 first, converted with iconv unless the locale is
 * UTF-8 itself, and handed to one of two callbacks, whose result becomes the return value.
 */
#include "support/version.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>

#include "support/error.h"

#ifndef SHELVIX_LOCALEDIR
#define SHELVIX_LOCALEDIR "/usr/local/share/locale"
#endif
const char *const LOCALE_DIRECTORY = SHELVIX_LOCALEDIR;

const char *version_copyright_line = "Copyright (C) 2026 The VORIX shelvix developers.";

// Kept untranslated here, since no locale is set up during static initialization;
// print_version_block translates it when printing.
const char *const version_warranty_text = N_(
    "This is free software; see the source for copying conditions.  There is "
    "NO\nwarranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR "
    "PURPOSE.\n");

namespace {
const char *locale_domain_pending = nullptr;
}  // namespace

void set_up_locale(const char *text_domain)
{
    // Cleared so that later locale_needed calls return at once and the set-up is not repeated.
    locale_domain_pending = nullptr;
    setlocale(LC_ALL, "");
    bindtextdomain(text_domain, LOCALE_DIRECTORY);
    textdomain(text_domain);
}

void set_up_locale_when_needed(const char *text_domain)
{
    // Only the pointer is kept, so the text must stay valid until the set-up runs.
    locale_domain_pending = text_domain;
}

void locale_needed()
{
    if (locale_domain_pending == nullptr)
        return;
    int saved = errno;
    set_up_locale(locale_domain_pending);
    errno = saved;
}

const char *translate(const char *message)
{
    int saved = errno;
    locale_needed();
    // A null domain means the one chosen by textdomain. Without a translation the result is the
    // message pointer itself, which quotation_mark compares against to detect that case.
    const char *translated = dcgettext(nullptr, message, LC_MESSAGES);
    errno = saved;
    return translated;
}

void print_version_block(FILE *stream, const char *command_name, const char *package,
                         const char *version, const char *authors)
{
    if (command_name != nullptr)
        fprintf(stream, "%s (%s) %s\n", command_name, package, version);
    else
        fprintf(stream, "%s %s\n", package, version);
    fprintf(stream, _("Written by %s.\n"), authors);
    fprintf(stream, "\n%s\n", version_copyright_line);
    fputs(_(version_warranty_text), stream);
}

void print_usage_hint(void)
{
    fprintf(stderr, _("Try `%s --help' for more information.\n"), diag_program_name);
}

// Does not return. A non-zero status gives just the hint on stderr, while zero prints the full
// help on stdout.
void usage_exit(int status, void (*print_help)(FILE *stream))
{
    if (status != 0)
        print_usage_hint();
    else
        print_help(stdout);
    exit(status);
}

namespace {

// Set-up state of emit_code_point: tried again on every call until it
// succeeds, then kept for the whole process.
bool code_point_ready = false;
bool locale_is_utf8 = false;
// The value iconv_open returns on failure, used here to mean that no converter is open.
iconv_t code_point_converter = reinterpret_cast<iconv_t>(-1);

bool set_up_code_point_output()
{
    locale_needed();
    const char *charset = nl_langinfo(CODESET);
    if (strcmp(charset, "UTF-8") == 0) {
        locale_is_utf8 = true;
    } else {
        code_point_converter = iconv_open(charset, "UTF-8");
        // When iconv does not know the locale's charset name, ASCII is tried so that plain
        // characters can still be printed.
        if (code_point_converter == reinterpret_cast<iconv_t>(-1))
            code_point_converter = iconv_open("ASCII", "UTF-8");
        if (code_point_converter == reinterpret_cast<iconv_t>(-1))
            return false;
    }
    code_point_ready = true;
    return true;
}

// UTF-8 in its original form of up to six bytes; returns the count, or 0
// when the code point has its top bit set.
size_t encode_utf8(unsigned int code, unsigned char *out)
{
    if (code < 0x80) {
        out[0] = static_cast<unsigned char>(code);
        return 1;
    }
    size_t count;
    if (code < 0x800)
        count = 2;
    else if (code < 0x10000)
        count = 3;
    else if (code < 0x200000)
        count = 4;
    else if (code < 0x4000000)
        count = 5;
    else if (code <= 0x7FFFFFFF)
        count = 6;
    else
        return 0;
    // Fills from the last byte back, six bits at a time. For 0x20AC the count is 3: the loop
    // stores 0xAC, then 0x82, leaving 2, and the lead byte becomes 0xE0 | 2 = 0xE2.
    for (size_t i = count - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        code >>= 6;
    }
    // Lead byte: COUNT high bits set, then the remaining payload.
    out[0] = static_cast<unsigned char>(((0xFF00u >> count) & 0xFF) | code);
    return count;
}

}  // namespace

int emit_code_point(unsigned int code_point, code_point_bytes_callback on_bytes,
                    code_point_failure_callback on_failure, void *context)
{
    if (!code_point_ready && !set_up_code_point_output())
        return on_failure(code_point, context);

    // Six bytes hold the longest sequence encode_utf8 can produce.
    unsigned char encoded[6];
    size_t encoded_count = encode_utf8(code_point, encoded);
    if (encoded_count == 0) {
        errno = EILSEQ;
        return on_failure(code_point, context);
    }
    if (locale_is_utf8)
        return on_bytes(reinterpret_cast<const char *>(encoded), encoded_count, context);

    char converted[25];
    char *in = reinterpret_cast<char *>(encoded);
    size_t in_left = encoded_count;
    char *out = converted;
    size_t out_left = sizeof converted;
    size_t result = iconv(code_point_converter, &in, &in_left, &out, &out_left);
    // A call without input writes whatever returns a stateful charset to its initial shift state,
    // so each code point's output stands alone and the next conversion starts fresh.
    size_t flushed = iconv(code_point_converter, nullptr, nullptr, &out, &out_left);
    if (result == static_cast<size_t>(-1) || in_left != 0 || flushed == static_cast<size_t>(-1)) {
        // Input left over without an iconv error has no errno of its own, so one is supplied for
        // the failure callback.
        if (result != static_cast<size_t>(-1) && in_left != 0)
            errno = EILSEQ;
        return on_failure(code_point, context);
    }
    return on_bytes(converted, sizeof converted - out_left, context);
}

int emit_bytes_to_stdout(const char *bytes, size_t count, void *)
{
    return fwrite(bytes, 1, count, stdout) > 0 ? 0 : -1;
}

int emit_fallback_to_stdout(unsigned int, void *context)
{
    // The context is the replacement text to print; without one the code point counts as failed.
    if (context == nullptr)
        return -1;
    const char *text = static_cast<const char *>(context);
    return fputs(text, stdout) >= 0 ? 0 : -1;
}

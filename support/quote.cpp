#include "support/quote.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "support/error.h"
#include "support/version.h"

const char *const quoting_style_names[] = {"literal", "shell",  "shell-always", "c",
                                           "escape",  "locale", "clocale",      nullptr};

const quoting_style quoting_style_values[] = {QS_LITERAL, QS_SHELL,  QS_SHELL_ALWAYS, QS_C,
                                              QS_ESCAPE,  QS_LOCALE, QS_CLOCALE};

namespace {

quote_options default_quote_options;

// Keeps errno as the caller left it for the whole of a quoting call.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper()
    {
        errno = saved;
    }
};

// The quotation mark stored under MESSAGE ("`" or "'") in the catalogue;
// the clocale style falls back to a double quote where there is none.
const char *quotation_mark(const char *message, quoting_style style)
{
    const char *translation = translate(message);
    if (translation == message && style == QS_CLOCALE)
        return "\"";
    return translation;
}

// Output into a buffer that may be too small: every byte is counted, only
// those that fit are stored.
struct quote_sink {
    char *buffer;
    size_t size;
    size_t length = 0;

    void put(char c)
    {
        if (length < size)
            buffer[length] = c;
        ++length;
    }
    void put(const char *text)
    {
        while (*text != '\0')
            put(*text++);
    }
    void put_octal(unsigned char c)
    {
        put('\\');
        put(static_cast<char>('0' + (c >> 6)));
        put(static_cast<char>('0' + ((c >> 3) & 7)));
        put(static_cast<char>('0' + (c & 7)));
    }
};

bool in_quote_set(const quote_options &options, unsigned char c)
{
    return (options.quote_these_too[c / 32] >> (c % 32)) & 1;
}

// Bytes that make the shell style fall back to shell-always quoting
// wherever they appear.
bool is_shell_special(unsigned char c)
{
    return strchr(" !\"$&()*;<>[^`|", c) != nullptr && c != '\0';
}

bool is_trigraph_end(unsigned char c)
{
    return c != '\0' && strchr("!'()-/<=>", c) != nullptr;
}

// Safe bytes: never special anywhere in any style.
bool is_safe_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           strchr("%+,-./:=]_{}", c) != nullptr;
}

// Length of the character sequence at ARG[I] and whether it is printable.
struct char_sequence {
    size_t length;
    bool printable;
};

char_sequence measure_sequence(const char *arg, size_t length, size_t i)
{
    unsigned char c = static_cast<unsigned char>(arg[i]);
    // Printable ASCII is one printable character in every locale there is:
    // names made of it are quoted without consulting the locale at all.
    if (c >= 0x20 && c < 0x7f)
        return {1, true};
    locale_needed();
    if (MB_CUR_MAX == 1)
        return {1, isprint(c) != 0};
    char_sequence seq{0, true};
    mbstate_t state{};
    do {
        wchar_t w;
        size_t bytes = mbrtowc(&w, arg + i + seq.length, length - (i + seq.length), &state);
        if (bytes == 0)
            break;
        if (bytes == static_cast<size_t>(-1)) {
            seq.printable = false;
            break;
        }
        if (bytes == static_cast<size_t>(-2)) {
            seq.printable = false;
            while (i + seq.length < length && arg[i + seq.length] != '\0')
                ++seq.length;
            break;
        }
        if (!iswprint(static_cast<wint_t>(w)))
            seq.printable = false;
        seq.length += bytes;
    } while (!mbsinit(&state) && i + seq.length < length);
    return seq;
}

// The opening quotation of STYLE (possibly empty); sets *CLOSING
// to the text that ends it.
const char *opening_mark(quoting_style style, const char **closing)
{
    switch (style) {
    case QS_SHELL_ALWAYS: *closing = "'"; return "'";
    case QS_C: *closing = "\""; return "\"";
    case QS_LOCALE:
    case QS_CLOCALE: *closing = quotation_mark("'", style); return quotation_mark("`", style);
    default: *closing = ""; return "";
    }
}

// The character sequence at *I: a multibyte character is copied whole, an
// unprintable one written as octal escapes when ESCAPES is on (at least the
// current byte when it is invalid from the start). Returns false, leaving
// *I alone, when the byte is to be stored as an ordinary one; otherwise
// leaves *I on the sequence's last byte.
bool store_sequence(quote_sink &out, const char *arg, size_t length, size_t *i, bool escapes)
{
    char_sequence seq = measure_sequence(arg, length, *i);
    if (seq.length <= 1 && (!escapes || seq.printable))
        return false;
    bool octal = escapes && !seq.printable;
    size_t end = *i + (seq.length != 0 ? seq.length : 1);
    for (size_t at = *i; at < end; ++at) {
        unsigned char b = static_cast<unsigned char>(arg[at]);
        if (octal)
            out.put_octal(b);
        else
            out.put(static_cast<char>(b));
    }
    *i = end - 1;
    return true;
}

enum quote_outcome { QUOTED, NEEDS_SHELL_ALWAYS };

quote_outcome quote_with_style(quote_sink &out, const char *arg, size_t length, quoting_style style,
                               const quote_options &options)
{
    bool escapes = style == QS_C || style == QS_ESCAPE || style == QS_LOCALE || style == QS_CLOCALE;
    const char *closing = "";
    out.put(opening_mark(style, &closing));
    size_t closing_length = strlen(closing);
    bool shell = style == QS_SHELL;

    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(arg[i]);
        // A closing mark inside the name would end the quotation early.
        if (escapes && closing_length != 0 && length - i >= closing_length &&
            memcmp(arg + i, closing, closing_length) == 0)
            out.put('\\');

        switch (c) {
        case '\0':
            if (escapes) {
                out.put("\\000");
                continue;
            }
            break;
        case '\a':
        case '\b':
        case '\f':
        case '\v':
            if (escapes) {
                out.put('\\');
                out.put(c == '\a' ? 'a' : c == '\b' ? 'b' : c == '\f' ? 'f' : 'v');
                continue;
            }
            break;
        case '\n':
        case '\r':
        case '\t':
        case '\\':
            if (shell)
                return NEEDS_SHELL_ALWAYS;
            if (escapes) {
                out.put('\\');
                out.put(c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\');
                continue;
            }
            break;
        case '\'':
            if (shell)
                return NEEDS_SHELL_ALWAYS;
            if (style == QS_SHELL_ALWAYS)
                out.put("'\\'");
            break;
        case '?':
            if (shell)
                return NEEDS_SHELL_ALWAYS;
            if (style == QS_C && i + 2 < length && arg[i + 1] == '?' &&
                is_trigraph_end(static_cast<unsigned char>(arg[i + 2]))) {
                // Keep a C compiler from reading "??(" as a trigraph.
                out.put("?\\?");
                c = static_cast<unsigned char>(arg[i + 2]);
                i += 2;
            }
            break;
        default:
            if (((c == '#' || c == '~') && i == 0) || is_shell_special(c)) {
                if (shell)
                    return NEEDS_SHELL_ALWAYS;
                break;
            }
            if (c == '#' || c == '~' || is_safe_byte(c))
                break;
            if (store_sequence(out, arg, length, &i, escapes))
                continue;
            break;
        }
        if (escapes && in_quote_set(options, c))
            out.put('\\');
        out.put(static_cast<char>(c));
    }
    out.put(closing);
    return QUOTED;
}

struct slot_entry {
    size_t size;
    char *buffer;
};

char slot0_static_buffer[256];
slot_entry slot0_static_entry = {sizeof slot0_static_buffer, slot0_static_buffer};
slot_entry *slot_table = &slot0_static_entry;
int slot_count = 1;

slot_entry &slot_at(int slot)
{
    if (slot < 0 || slot == INT_MAX)
        memory_exhausted();
    if (slot >= slot_count) {
        size_t new_count = static_cast<size_t>(slot) + 1;
        if (slot_table == &slot0_static_entry) {
            // The first growth leaves the static single entry behind.
            slot_table = static_cast<slot_entry *>(alloc_or_die(new_count * sizeof(slot_entry)));
            slot_table[0] = slot0_static_entry;
        } else {
            slot_table = static_cast<slot_entry *>(
                realloc_or_die(slot_table, new_count * sizeof(slot_entry)));
        }
        for (size_t n = static_cast<size_t>(slot_count); n < new_count; ++n)
            slot_table[n] = {0, nullptr};
        slot_count = slot + 1;
    }
    return slot_table[slot];
}

const char *quote_into_slot(int slot, const char *arg, size_t arg_length,
                            const quote_options *options)
{
    errno_keeper keep;
    slot_entry &entry = slot_at(slot);
    size_t needed = quote_into(entry.buffer, entry.size, arg, arg_length, options);
    if (needed >= entry.size) {
        if (entry.buffer != slot0_static_buffer)
            free(entry.buffer);
        entry.size = needed + 1;
        entry.buffer = static_cast<char *>(alloc_or_die(entry.size));
        quote_into(entry.buffer, entry.size, arg, arg_length, options);
    }
    return entry.buffer;
}

}  // namespace

size_t quote_into(char *buffer, size_t buffer_size, const char *arg, size_t arg_length,
                  const quote_options *options)
{
    errno_keeper keep;
    const quote_options &o = options != nullptr ? *options : default_quote_options;
    size_t length = arg_length == QUOTE_LENGTH_UNKNOWN ? strlen(arg) : arg_length;
    quote_sink out{buffer, buffer_size};
    if (quote_with_style(out, arg, length, o.style, o) == NEEDS_SHELL_ALWAYS) {
        out.length = 0;
        quote_with_style(out, arg, length, QS_SHELL_ALWAYS, o);
    }
    if (out.length < buffer_size)
        buffer[out.length] = '\0';
    return out.length;
}

const char *quote_name_options(int slot, const char *arg, size_t arg_length,
                               const quote_options *options)
{
    return quote_into_slot(slot, arg, arg_length, options);
}

const char *quote_name_n(int slot, const char *arg)
{
    return quote_into_slot(slot, arg, QUOTE_LENGTH_UNKNOWN, nullptr);
}

const char *quote_name(const char *arg)
{
    return quote_name_n(0, arg);
}

const char *quote_name_style(int slot, quoting_style style, const char *arg)
{
    quote_options options;
    options.style = style;
    return quote_into_slot(slot, arg, QUOTE_LENGTH_UNKNOWN, &options);
}

const char *quote_locale_n(int slot, const char *arg)
{
    return quote_name_style(slot, QS_LOCALE, arg);
}

const char *quote_locale(const char *arg)
{
    return quote_locale_n(0, arg);
}

const char *quote_with_char(const char *arg, char c)
{
    quote_options options = default_quote_options;
    set_quote_char(&options, c, 1);
    return quote_into_slot(0, arg, QUOTE_LENGTH_UNKNOWN, &options);
}

const char *quote_colon(const char *arg)
{
    return quote_with_char(arg, ':');
}

void set_default_quote_style(quote_options *options, quoting_style style)
{
    (options != nullptr ? *options : default_quote_options).style = style;
}

quoting_style get_quote_style(const quote_options *options)
{
    return (options != nullptr ? *options : default_quote_options).style;
}

int set_quote_char(quote_options *options, char c, int on)
{
    quote_options &o = options != nullptr ? *options : default_quote_options;
    unsigned char b = static_cast<unsigned char>(c);
    uint32_t &word = o.quote_these_too[b / 32];
    uint32_t bit = uint32_t{1} << (b % 32);
    int previous = (word & bit) != 0;
    word = on != 0 ? (word | bit) : (word & ~bit);
    return previous;
}

quote_options *copy_quote_options(const quote_options *options)
{
    errno_keeper keep;
    quote_options *copy = static_cast<quote_options *>(alloc_or_die(sizeof(quote_options)));
    *copy = options != nullptr ? *options : default_quote_options;
    return copy;
}

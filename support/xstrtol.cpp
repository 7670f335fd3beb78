#include "support/xstrtol.h"

#include "support/version.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cstring>

// A base outside 0..36 is the caller's mistake and must stop the program
// loudly in every build, not only in debug ones.
#undef NDEBUG
#include <cassert>

// The common body: converts with the platform's widest unsigned
// conversion and classifies; max is the largest value of the caller's width.
static conv_result convert(const char *text, char **end, int strtol_base, uintmax_t max,
                           uintmax_t *value, const char *valid_suffixes)
{
    assert(0 <= strtol_base && strtol_base <= 36);
    locale_needed();

    // The platform conversion would accept "-1" and wrap it around.
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '-')
        return CONV_INVALID;

    char *stop;
    errno = 0;
    uintmax_t number = std::strtoumax(text, &stop, strtol_base);
    if (end)
        *end = stop;
    if (errno == ERANGE || number > max)
        return CONV_OVERFLOW;
    if (stop == text)
        return CONV_INVALID;

    *value = number;
    if (!valid_suffixes || *stop == '\0')
        return CONV_OK;
    if (!std::strchr(valid_suffixes, *stop))
        return CONV_INVALID_SUFFIX_CHAR;
    return CONV_OK;
}

conv_result xstrtoul(const char *text, char **end, int strtol_base, uint32_t *value,
                     const char *valid_suffixes)
{
    uintmax_t number;
    conv_result result = convert(text, end, strtol_base, UINT32_MAX, &number, valid_suffixes);
    if (result == CONV_OK || result == CONV_INVALID_SUFFIX_CHAR)
        *value = static_cast<uint32_t>(number);
    return result;
}

conv_result xstrtoumax(const char *text, char **end, int strtol_base, uintmax_t *value,
                       const char *valid_suffixes)
{
    return convert(text, end, strtol_base, UINTMAX_MAX, value, valid_suffixes);
}

std::string decimal(std::uint64_t magnitude, bool negative)
{
    char digits[24];
    size_t at = sizeof digits;
    digits[--at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        digits[--at] = '-';
    return std::string(digits + at);
}

std::string signed_decimal(std::int64_t value)
{
    return value < 0 ? decimal(~static_cast<std::uint64_t>(value) + 1, true)
                     : decimal(static_cast<std::uint64_t>(value));
}

// Conversion of numeric option arguments.
//
// Both routines reject a leading minus sign, report overflow of their
// width and, when given a suffix list, classify what follows the number.
// They convert and classify only; the caller words any message.
#pragma once

#include <cstdint>
#include <string>

enum conv_result {
    CONV_OK = 0,                   // converted; *value holds the number
    CONV_INVALID = 1,              // no number, or a leading '-'
    CONV_INVALID_SUFFIX_CHAR = 2,  // number followed by a character not in
                                   // the suffix list; *value holds the number
    CONV_OVERFLOW = 3,             // does not fit the width; *value untouched
};

// REQUIRES: 0 <= strtol_base <= 36 (asserted). Base 0 takes "0x" as
// hexadecimal and a leading "0" as octal.
// end: when not null, receives the position where the number stopped
//      (not written for a leading '-').
// valid_suffixes: null means characters after the number are the caller's
//      business (result CONV_OK); "" means nothing may follow. A following
//      character that is in the list is not interpreted: the result is
//      CONV_OK and *end points at it.
conv_result xstrtoul(const char *text, char **end, int strtol_base, uint32_t *value,
                     const char *valid_suffixes);
conv_result xstrtoumax(const char *text, char **end, int strtol_base, uintmax_t *value,
                       const char *valid_suffixes);

// The decimal digits of `magnitude`, after a '-' when `negative`.
std::string decimal(std::uint64_t magnitude, bool negative = false);
// The decimal text of a signed number, as "%lld" prints it.
std::string signed_decimal(std::int64_t value);

// True for the digits '0' to '7'.
inline bool is_octal_digit(unsigned char c)
{
    return c >= '0' && c <= '7';
}

#include "archiver/format/extended.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the LEN of the record starting at `at`: digits, no leading zero,
// then a blank. Stores the length and where the key starts.
bool read_record_length(const char *data, size_t size, size_t at, size_t *length, size_t *key_at)
{
    size_t p = at;
    uint64_t value = 0;
    while (p < size && is_digit(data[p])) {
        value = value * 10 + static_cast<uint64_t>(data[p] - '0');
        // No record is longer than the data that holds it; stopping here
        // also keeps the sum from overflowing.
        if (value > size)
            return false;
        ++p;
    }
    size_t digits = p - at;
    if (digits == 0 || (data[at] == '0') || p >= size || data[p] != ' ')
        return false;
    *length = static_cast<size_t>(value);
    *key_at = p + 1;
    return true;
}

}  // namespace

extended_status parse_extended_records(const char *data, size_t size,
                                       std::vector<extended_record> *records)
{
    records->clear();
    if (size > EXTENDED_HEADER_MAX)
        return ext_too_large;
    size_t at = 0;
    while (at < size) {
        size_t length, key_at;
        if (!read_record_length(data, size, at, &length, &key_at) || length > size - at) {
            records->clear();
            return ext_malformed;
        }
        size_t end = at + length;  // one past the newline
        // The key and "=" and the newline must fit after the blank.
        if (key_at + 2 > end || data[end - 1] != '\n') {
            records->clear();
            return ext_malformed;
        }
        const char *key = data + key_at;
        const void *equals = std::memchr(key, '=', end - 1 - key_at);
        if (!equals || equals == key) {
            records->clear();
            return ext_malformed;
        }
        const char *value = static_cast<const char *>(equals) + 1;
        records->push_back(
            {std::string_view(key, static_cast<size_t>(static_cast<const char *>(equals) - key)),
             std::string_view(value, static_cast<size_t>(data + end - 1 - value))});
        at = end;
    }
    return ext_ok;
}

bool parse_extended_number(std::string_view text, uint64_t max, uint64_t *value)
{
    if (text.empty())
        return false;
    // Every member's times and numbers come through here: the overflow
    // test is an add and a multiply, not a division per digit.
    uint64_t result = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        if (__builtin_mul_overflow(result, 10, &result) ||
            __builtin_add_overflow(result, static_cast<uint64_t>(c - '0'), &result))
            return false;
    }
    if (result > max)
        return false;
    *value = result;
    return true;
}

bool parse_extended_time(std::string_view text, int64_t *seconds, long *nanoseconds)
{
    bool negative = !text.empty() && text[0] == '-';
    size_t point = text.find('.');
    size_t start = negative ? 1 : 0;
    std::string_view whole = text.substr(
        start, point == std::string_view::npos ? std::string_view::npos : point - start);
    uint64_t magnitude;
    // INT64_MIN's magnitude is one more than INT64_MAX's.
    uint64_t limit = negative ? UINT64_C(9223372036854775808) : UINT64_C(9223372036854775807);
    if (!parse_extended_number(whole, limit, &magnitude))
        return false;
    long fraction = 0;
    if (point != std::string_view::npos) {
        size_t digits = text.size() - point - 1;
        if (digits == 0)
            return false;
        // The first nine digits are the nanoseconds; the rest must be
        // digits but count for nothing.
        size_t kept = 0;
        for (size_t i = point + 1; i < text.size(); ++i) {
            if (!is_digit(text[i]))
                return false;
            if (kept < 9) {
                fraction = fraction * 10 + (text[i] - '0');
                ++kept;
            }
        }
        for (; kept < 9; ++kept)
            fraction *= 10;
    }
    if (!negative) {
        *seconds = static_cast<int64_t>(magnitude);
        *nanoseconds = fraction;
        return true;
    }
    // -S.F is -(S + 1) + (1 - .F): the fraction stored is never negative.
    if (fraction != 0) {
        if (magnitude == limit)
            return false;
        ++magnitude;
        fraction = 1000000000 - fraction;
    }
    *seconds = magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    *nanoseconds = fraction;
    return true;
}

void append_extended_record(std::string *out, const std::string &key, const std::string &value)
{
    // The length counts its own digits: try the digits of the rest, and
    // one more when adding them carries into another digit.
    size_t rest = 1 + key.size() + 1 + value.size() + 1;  // blank, "=", newline
    size_t digits = std::to_string(rest).size();
    if (std::to_string(rest + digits).size() > digits)
        ++digits;
    *out += std::to_string(rest + digits);
    *out += ' ';
    *out += key;
    *out += '=';
    *out += value;
    *out += '\n';
}

std::string extended_time_text(int64_t seconds, long nanoseconds)
{
    if (nanoseconds == 0)
        return std::to_string(seconds);
    // A negative time with a fraction is written as -(S - 1).(1 - F).
    bool negative = seconds < 0;
    uint64_t whole = negative ? static_cast<uint64_t>(-(seconds + 1))
                              : static_cast<uint64_t>(seconds);
    long fraction = negative ? 1000000000 - nanoseconds : nanoseconds;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", fraction);
    std::string text = digits;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    return (negative ? "-" : "") + std::to_string(whole) + "." + text;
}

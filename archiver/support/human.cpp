#include "archiver/support/human.h"

namespace {

constexpr unsigned BASE = 1024;
constexpr int MAX_POWER = 8;
constexpr char SUFFIXES[] = "kMGTPEZY";

// Writes the decimal digits of value backwards ending just before end;
// returns the first digit.
char *digits_backwards(std::uint64_t value, char *end)
{
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

}  // namespace

char *human_size(std::uint64_t count, char *buffer)
{
    char *end = buffer + HUMAN_SIZE_BUFFER - 1;
    *end = '\0';
    if (count < BASE)
        return digits_backwards(count, end);

    // Divide by 1024 per step, keeping the first decimal of the fraction in
    // tenths and what lies beyond it in rounding: 0 nothing, 1 less than
    // half a tenth, 2 exactly half, 3 more than half.
    std::uint64_t amount = count;
    unsigned tenths = 0;
    unsigned rounding = 0;
    int power = 0;
    do {
        unsigned r10 = static_cast<unsigned>(amount % BASE) * 10 + tenths;
        unsigned r2 = (r10 % BASE) * 2 + (rounding >> 1);
        amount /= BASE;
        tenths = r10 / BASE;
        if (r2 < BASE)
            rounding = (r2 + rounding != 0) ? 1 : 0;
        else
            rounding = (r2 + rounding > BASE) ? 3 : 2;
        ++power;
    } while (amount >= BASE && power < MAX_POWER);

    if (amount < 10) {
        if (rounding == 3 || (rounding == 2 && (tenths & 1))) {
            if (++tenths == 10) {
                ++amount;
                tenths = 0;
            }
        }
        if (amount < 10) {
            *--end = SUFFIXES[power - 1];
            *--end = static_cast<char>('0' + tenths);
            *--end = '.';
            return digits_backwards(amount, end);
        }
    }

    if (tenths > 5 || (tenths == 5 && (rounding > 0 || (amount & 1))))
        ++amount;
    if (amount == BASE && power < MAX_POWER) {
        *--end = SUFFIXES[power];
        *--end = '0';
        *--end = '.';
        *--end = '1';
        return end;
    }
    *--end = SUFFIXES[power - 1];
    return digits_backwards(amount, end);
}

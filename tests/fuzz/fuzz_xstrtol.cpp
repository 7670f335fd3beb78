// The numeric argument conversions, in every base, with and without a list
// of allowed suffixes.
#include <string>

#include "support/xstrtol.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    int base = data[0] % 37;
    if (base == 1)
        base = 0;
    static const char *const suffixes[] = {nullptr, "", "bkKMGTPEZY0", "bcwkmg"};
    const char *valid = suffixes[data[0] >> 6];
    char *end = nullptr;
    uint32_t narrow;
    uintmax_t wide;
    xstrtoul(text.c_str(), &end, base, &narrow, valid);
    xstrtoumax(text.c_str(), &end, base, &wide, valid);
    xstrtoumax(text.c_str(), nullptr, base, &wide, valid);
    return 0;
}

// The date parser, on the input as one text, against a fixed reference
// time, in UTC and in a zone with daylight saving time.
#include <cstdlib>
#include <ctime>
#include <string>

#include "archiver/support/getdate.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    setenv("TZ", data[0] & 1 ? "EST5EDT,M3.2.0,M11.1.0" : "UTC0", 1);
    tzset();
    const time_t reference = 1000000000;
    parse_date(text.c_str(), &reference);
    return 0;
}

// The extended-header records ("LEN KEY=VALUE\n" ...) of "x" and "g"
// members: parsed from a buffer exactly as long as the input, so that a
// read past the data is a sanitizer report; the records then checked
// against what the parser promises, the time and number values read, and
// records written again and read back unchanged.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/format/extended.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_extended: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<char> bytes(data, data + size);
    const char *start = size > 0 ? bytes.data() : nullptr;
    std::vector<extended_record> records;
    extended_status status = parse_extended_records(start, size, &records);
    if (status != ext_ok) {
        require(records.empty(), "records left after a failed parse");
        return 0;
    }

    std::string written;
    for (const extended_record &record : records) {
        require(!record.key.empty(), "empty key");
        require(record.key.find('=') == std::string_view::npos, "key holds '='");
        require(record.key.data() >= start && record.value.data() + record.value.size() <=
                    start + size, "record outside the data");
        std::string value(record.value);
        std::int64_t seconds;
        long nanoseconds;
        if (parse_extended_time(value, &seconds, &nanoseconds)) {
            require(nanoseconds >= 0 && nanoseconds < 1000000000, "fraction out of range");
            std::int64_t again_seconds;
            long again_nanoseconds;
            require(parse_extended_time(extended_time_text(seconds, nanoseconds),
                                        &again_seconds, &again_nanoseconds) &&
                        again_seconds == seconds && again_nanoseconds == nanoseconds,
                    "time text does not read back");
        }
        std::uint64_t number;
        parse_extended_number(value, UINT64_MAX, &number);
        parse_extended_number(value, 2097151, &number);
        append_extended_record(&written, std::string(record.key), value);
    }

    std::vector<extended_record> again;
    require(parse_extended_records(written.data(), written.size(), &again) == ext_ok &&
                again.size() == records.size(), "written records do not read back");
    for (size_t i = 0; i < again.size(); ++i)
        require(again[i].key == records[i].key && again[i].value == records[i].value,
                "a written record reads back different");
    return 0;
}

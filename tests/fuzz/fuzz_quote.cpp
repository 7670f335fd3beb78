// The quoting routines over arbitrary bytes (zero bytes included), in every
// style, into buffers too small and large enough, in the C and a UTF-8
// locale.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "support/quote.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char *utf8_locale = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *name : {"C.UTF-8", "en_US.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            utf8_locale = name;
            break;
        }
    }
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::setlocale(LC_ALL, data[0] & 1 && utf8_locale != nullptr ? utf8_locale : "C");
    quote_options options;
    set_default_quote_style(&options, static_cast<quoting_style>((data[0] >> 1) % 7));
    set_quote_char(&options, static_cast<char>(data[1]), 1);
    const char *arg = reinterpret_cast<const char *>(data) + 2;
    std::size_t length = size - 2;

    std::size_t full = quote_into(nullptr, 0, arg, length, &options);
    std::vector<char> buffer(full + 1);
    quote_into(buffer.data(), buffer.size(), arg, length, &options);
    std::size_t small = data[0] >> 4;
    std::vector<char> cut(small);
    quote_into(cut.data(), cut.size(), arg, length, &options);

    std::string text(arg, length);  // up to its first zero byte below
    quote_name_options(1, text.c_str(), QUOTE_LENGTH_UNKNOWN, &options);
    quote_name_options(2, arg, length, nullptr);
    quote_locale_n(3, text.c_str());
    quote_colon(text.c_str());
    for (int style = QS_LITERAL; style <= QS_CLOCALE; ++style)
        quote_name_style(4, static_cast<quoting_style>(style), text.c_str());
    std::setlocale(LC_ALL, "C");
    return 0;
}

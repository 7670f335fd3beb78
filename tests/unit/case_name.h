// Names for the cases of parameterised suites.  Left to itself GoogleTest
// names a case by the bytes of its parameter, pointers included, so the
// names CTest lists would change from one build to the next.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

// "<index>_<text>", with every byte that is not a letter or a digit turned
// into '_' and the text cut to a readable length.  The index keeps two
// cases with the same text apart.
inline std::string case_name(std::size_t index, const std::string &text)
{
    std::string name = std::to_string(index);
    if (!text.empty())
        name += '_';
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        name += std::isalnum(c) ? static_cast<char>(c) : '_';
    }
    return name;
}

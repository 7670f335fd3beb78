// The expression evaluator of `test` and `[` on an argument vector cut from
// the input at zero bytes (the first byte chooses the name it is invoked
// by), checked the way the program's entry checks it. Syntax errors end in
// exit, which comes back here.
#include <cstring>
#include <string>
#include <vector>

#include "tester/test.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static std::vector<std::string> words;
    static std::vector<char *> vector;
    words.assign(1, data[0] & 1 ? "[" : "test");
    std::string word;
    for (std::size_t i = 1; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 1)
        words.push_back(word);
    vector.clear();
    for (std::string &w : words)
        vector.push_back(w.data());
    vector.push_back(nullptr);

    ends_in_exit([] {
        int count = static_cast<int>(words.size());
        parser.operand_vector = vector.data();
        if (words[0] == "[") {
            --count;
            if (count <= 1)
                return;
            if (words[count] != "]")
                report_syntax_error("missing `]'\n");
        }
        parser.operand_count = count;
        parser.arg_cursor = 1;
        if (count <= 1)
            return;
        eval_by_operand_count();
        if (parser.arg_cursor != parser.operand_count)
            report_syntax_error("too many arguments\n");
    });
    return 0;
}

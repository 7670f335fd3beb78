// Replays fuzz inputs through a target's entry point without the fuzzer:
// every file named, and every file in every directory named, once each in
// name order. A fault shows as the sanitizers' report or a signal; the
// normal suite runs this over the kept regressions and seeds.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

void collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        std::perror(path.c_str());
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::vector<std::string> found;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            found.push_back(path + "/" + name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    for (const std::string &item : found)
        collect(item, files);
}

}  // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    for (const std::string &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                               bytes.size());
    }
    std::fprintf(stderr, "replay: %zu inputs, no fault\n", files.size());
    return files.empty() ? 1 : 0;
}

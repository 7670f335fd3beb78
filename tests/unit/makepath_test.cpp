// The directory part of a path, which names the directory the installer
// creates leading directories in and puts its private copies into.
#include "installer/makepath.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(MakePath, DirectoryPart)
{
    const struct {
        const char *path;
        const char *part;
    } cases[] = {
        {"a/b", "a"},   {"a//b/", "a"}, {"/a", "/"},     {"//a", "/"},
        {"a", "."},     {"a/", "."},    {"x/y/z", "x/y"},
        {"./f", "."},   {"../f", ".."}, {"", "."},
    };
    for (const auto &c : cases) {
        char *part = directory_part(c.path);
        EXPECT_STREQ(part, c.part) << "path " << c.path;
        std::free(part);
    }
}

}  // namespace

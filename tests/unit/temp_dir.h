// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class temp_dir_fixture : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/unit_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // Depth first, not following links; entries a test made unreadable
        // to others are still removable by their owner.
        auto remove_entry = [](const char *path, const struct stat *, int, struct FTW *) {
            return remove(path);
        };
        ASSERT_EQ(nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS), 0);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

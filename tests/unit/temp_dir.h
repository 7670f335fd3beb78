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

// The same directory as the working directory for the test; the one the
// test started in comes back afterwards.
class working_temp_dir_fixture : public temp_dir_fixture {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(start, sizeof start), nullptr);
        temp_dir_fixture::SetUp();
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(start), 0);
        temp_dir_fixture::TearDown();
    }

private:
    char start[4096];
};

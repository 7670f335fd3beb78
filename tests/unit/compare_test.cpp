// The data path of the comparison: one piece of member data against the
// file being compared, including reads that a black-box run cannot cause
// (a file shorter than its status said, a descriptor that cannot be read).
// Each case runs in a forked child so that the exit status starts at 0.
#include "archiver/ops/compare.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/ops/reader.h"
#include "support/error.h"
#include "tests/unit/case_name.h"
#include "tests/unit/child_run.h"
#include "tests/unit/temp_dir.h"

namespace {

struct raw_case {
    const char *what;
    std::string file;      // the file's bytes
    bool directory;        // read a directory's descriptor instead
    std::string block;     // the member's data piece
    bool expected_result;
    int expected_status;
    const char *expected_out;
    const char *expected_err;
};

const raw_case RAW_CASES[] = {
    {"equal", std::string(512, 'a'), false, std::string(512, 'a'), true, 0, "", ""},
    {"last byte differs", std::string(511, 'a') + "b", false, std::string(512, 'a'), false, 1,
     "f: Contents differ\n", ""},
    {"piece shorter than a block", "xyz", false, "xyz", true, 0, "", ""},
    {"file shorter than the piece", std::string(100, 'a'), false, std::string(512, 'a'), false, 1,
     "f: Could only read 100 of 512 bytes\n", ""},
    {"empty file", "", false, std::string(512, 'a'), false, 1,
     "f: Could only read 0 of 512 bytes\n", ""},
    {"unreadable descriptor", "", true, std::string(512, 'a'), false, 2, "",
     "stowa: f: Cannot read: Is a directory\n"},
};

class compare_raw : public temp_dir_fixture, public ::testing::WithParamInterface<raw_case> {};

TEST_P(compare_raw, reports_what_the_file_holds)
{
    const raw_case &c = GetParam();
    std::string file = path("f");
    int fd;
    if (c.directory) {
        fd = open(dir.c_str(), O_RDONLY);
    } else {
        fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(write(fd, c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
        lseek(fd, 0, SEEK_SET);
    }
    ASSERT_GE(fd, 0);

    child_result r = run_child([&] {
        diag_program_name = "stowa";
        archive_buffer.listing_stream = stdout;
        current_member.name = "f";
        compare_setup();
        archive_block block;
        std::memset(&block, 0, sizeof block);
        std::memcpy(block.buffer, c.block.data(), c.block.size());
        std::vector<char> room(sizeof block);
        compare_file file{fd, room.data()};
        bool going_on = compare_raw_data(&file, c.block.size(), block.buffer);
        std::fflush(stdout);
        // The processor's answer and the exit status in one number.
        std::exit(going_on ? run_failures.exit_status : 10 + run_failures.exit_status);
    });
    close(fd);

    EXPECT_EQ(r.status, (c.expected_result ? 0 : 10) + c.expected_status) << c.what;
    EXPECT_EQ(r.out, c.expected_out) << c.what;
    EXPECT_EQ(r.err, c.expected_err) << c.what;
}

INSTANTIATE_TEST_SUITE_P(pieces, compare_raw, ::testing::ValuesIn(RAW_CASES),
                         [](const ::testing::TestParamInfo<raw_case> &info) {
                             return case_name(info.index, info.param.what);
                         });

}  // namespace

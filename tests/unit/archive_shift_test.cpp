// The journaled move of an archive's bytes and its completion by a later
// run, on real files in a private directory.

#include "archiver/format/archive_shift.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "file_bytes.h"
#include "support/error.h"
#include "file_bytes.h"
#include "temp_dir.h"

namespace {

// Bytes that tell their own offset apart.
std::string numbered(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i / 7 + i) % 26);
    return bytes;
}

// What the plan makes of `old`: the moves applied in order, zeros from
// data_end, cut at new_length.
std::string expected(std::string bytes, const std::vector<shift_move>& moves,
                     std::uint64_t data_end, std::uint64_t new_length) {
    for (const shift_move& m : moves)
        bytes.replace(m.to, m.length, bytes.substr(m.from, m.length));
    bytes.resize(new_length, '\0');
    for (std::uint64_t i = data_end; i < new_length; ++i) bytes[i] = '\0';
    return bytes;
}

struct plan_case {
    const char* label;
    std::size_t size;
    std::vector<shift_move> moves;
    std::uint64_t data_end;
    std::uint64_t new_length;
};

const plan_case PLANS[] = {
    // The survivors move less far than their length: through the journal.
    {"one move, near", 40000, {{5120, 1024, 34880}}, 35904, 40960},
    {"two moves", 40000, {{2048, 1024, 1024}, {10240, 2048, 29760}}, 31808, 32768},
    {"nothing moves, only the cut", 20480, {}, 10240, 12288},
    {"longer than before", 10000, {{1024, 512, 8976}}, 9488, 12288},
    {"nothing moves, longer", 10000, {}, 9216, 12288},
};

class ShiftTest : public temp_dir_fixture, public testing::WithParamInterface<plan_case> {};

TEST_P(ShiftTest, MovesTheBytesAndLeavesNoJournal) {
    const plan_case& c = GetParam();
    std::string archive = path("a.st");
    std::string old = numbered(c.size);
    write_file(archive, old);
    ASSERT_TRUE(shift_prepare(archive.c_str()));
    int fd = open(archive.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(shift_archive(fd, c.moves, c.data_end, c.new_length));
    close(fd);
    EXPECT_EQ(read_file(archive), expected(old, c.moves, c.data_end, c.new_length));
    EXPECT_EQ(directory_entries(dir), std::set<std::string>{"a.st"});
}

INSTANTIATE_TEST_SUITE_P(Plans, ShiftTest, testing::ValuesIn(PLANS),
                         [](const testing::TestParamInfo<plan_case>& info) {
                             return case_name(info.index, info.param.label);
                         });

class ShiftRecoveryTest : public temp_dir_fixture {
protected:
    void SetUp() override {
        temp_dir_fixture::SetUp();
        diag_program_name = "stowa";
    }

    // Runs the plan with files limited to `limit` bytes: the write that
    // would pass it fails, as a run stopped there would leave the work.
    bool run_limited(const std::string& archive, const plan_case& c, rlim_t limit) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        bool prepared = shift_prepare(archive.c_str());
        int fd = open(archive.c_str(), O_RDWR);
        bool done = prepared && fd >= 0 && shift_archive(fd, c.moves, c.data_end, c.new_length);
        if (fd >= 0) close(fd);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_DFL);
        return done;
    }
};

// Stopped with a piece on its way (the journal could not take it), or with
// every piece in place and only the cut left: the next run finishes the
// work and says so.
TEST_F(ShiftRecoveryTest, ALaterRunFinishesTheWork) {
    const plan_case cases[] = {PLANS[0], PLANS[4]};
    const rlim_t limits[] = {8192, 10000};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].label);
        std::string archive = path("a.st");
        std::string old = numbered(cases[i].size);
        write_file(archive, old);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(run_limited(archive, cases[i], limits[i]));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(directory_entries(dir), (std::set<std::string>{"a.st", ".a.st.shift"}));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(shift_finish_interrupted(archive.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "stowa: " + archive + ": Finished the change an interrupted run left part done\n");
        EXPECT_EQ(read_file(archive),
                  expected(old, cases[i].moves, cases[i].data_end, cases[i].new_length));
        EXPECT_EQ(directory_entries(dir), std::set<std::string>{"a.st"});
        // Once is enough.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(shift_finish_interrupted(archive.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// A journal whose plan was never written whole says nothing was touched:
// one just made, one whose first block never reached the medium, and one
// stopped part-way through its plan.
TEST_F(ShiftRecoveryTest, AnUnfinishedJournalIsThrownAway) {
    // The point block as it is first written, then the start of a plan.
    std::string begun("stowa-shift-pt1", 16);
    begun.resize(512);
    begun += std::string("stowa-shift-pl1", 16) + std::string(100, '\0');
    const std::string journals[] = {"", std::string(512, '\0'), begun};
    for (const std::string& journal : journals) {
        SCOPED_TRACE(journal.size());
        std::string archive = path("a.st");
        write_file(archive, numbered(5000));
        write_file(path(".a.st.shift"), journal);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(shift_finish_interrupted(archive.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(read_file(archive), numbered(5000));
        EXPECT_EQ(directory_entries(dir), std::set<std::string>{"a.st"});
    }
}

// A file under the journal's name that no run began is the user's: it is
// neither applied nor removed.
TEST_F(ShiftRecoveryTest, AFileNoRunBeganStays) {
    std::string archive = path("a.st");
    write_file(archive, numbered(5000));
    write_file(path(".a.st.shift"), std::string(700, 'j'));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(shift_finish_interrupted(archive.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(archive), numbered(5000));
    EXPECT_EQ(read_file(path(".a.st.shift")), std::string(700, 'j'));
}

// A journal made for another file under the same name is not applied.
TEST_F(ShiftRecoveryTest, AJournalOfAnotherFileIsRefused) {
    std::string archive = path("a.st");
    write_file(archive, numbered(40000));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run_limited(archive, PLANS[0], 8192));
    testing::internal::GetCapturedStderr();
    std::string replacement = numbered(30000);
    write_file(path("other"), replacement);
    ASSERT_EQ(rename(path("other").c_str(), archive.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(shift_finish_interrupted(archive.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit the archive"),
              std::string::npos);
    EXPECT_EQ(read_file(archive), replacement);
    unlink(path(".a.st.shift").c_str());
}

}  // namespace

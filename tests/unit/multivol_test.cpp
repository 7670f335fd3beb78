// Label matching of volume headers against the -V pattern.

#include "archiver/format/multivol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archiver/format/header.h"
#include "archiver/ops/settings.h"

namespace {

struct label_case {
    const char* pattern;
    bool multi_volume;
    const char* name;
    bool matches;
};

class LabelMatching : public ::testing::TestWithParam<label_case> {};

TEST_P(LabelMatching, FollowsThePatternAndTheVolumeSuffix) {
    const label_case& c = GetParam();
    archive_block block;
    std::memset(&block, 0, sizeof block);
    std::strncpy(block.header.name, c.name, sizeof block.header.name - 1);
    run_settings.volume_label = c.pattern;
    run_settings.multi_volume = c.multi_volume;
    EXPECT_EQ(label_matches(&block), c.matches) << c.pattern << " / " << c.name;
    run_settings.volume_label = nullptr;
    run_settings.multi_volume = false;
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelMatching, ::testing::Values(
    label_case{"BACKUP", false, "BACKUP", true},
    label_case{"BACKUP", false, "BACKUP Volume 2", false},
    label_case{"BACKUP", true, "BACKUP Volume 2", true},
    label_case{"BACKUP", true, "BACKUP Volume 12", true},
    // A volume number never starts with 0, and something must follow.
    label_case{"BACKUP", true, "BACKUP Volume 0", false},
    label_case{"BACKUP", true, "BACKUP Volume ", false},
    label_case{"BACKUP", true, "DAILY Volume 1", false},
    label_case{"B*P", false, "BACKUP", true},
    label_case{"B?CK", true, "BACK Volume 3", true},
    label_case{"[A-C]ACKUP", false, "DACKUP", false}));

TEST(LabelMatching, ANameFieldWithoutAnEndNeverMatches) {
    archive_block block;
    std::memset(&block, 0, sizeof block);
    std::memset(block.header.name, 'A', sizeof block.header.name);
    run_settings.volume_label = "*";
    run_settings.multi_volume = true;
    EXPECT_FALSE(label_matches(&block));
    block.header.name[sizeof block.header.name - 1] = '\0';
    EXPECT_TRUE(label_matches(&block));
    run_settings.volume_label = nullptr;
    run_settings.multi_volume = false;
}

}  // namespace

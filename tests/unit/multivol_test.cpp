// Label matching of volume headers against the -V pattern.

#include "archiver/format/multivol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/layout.h"
#include "support/error.h"
#include "tests/unit/case_name.h"

namespace {

// A label pattern, whether the archive is multi-volume, the name found in the volume header, and
// whether the two should match. The " Volume N" suffix is accepted in multi-volume mode alone.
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
    // One byte less than the field is copied, so the zeroed last byte still ends the name.
    std::strncpy(block.header.name, c.name, sizeof block.header.name - 1);
    writable_settings.volume_label = c.pattern;
    writable_settings.multi_volume = c.multi_volume;
    EXPECT_EQ(label_matches(&block), c.matches) << c.pattern << " / " << c.name;
    // The settings are global and outlive the case, so they are put back for the tests that follow
    // in this process.
    writable_settings.volume_label = nullptr;
    writable_settings.multi_volume = false;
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
    label_case{"[A-C]ACKUP", false, "DACKUP", false}),
    [](const ::testing::TestParamInfo<label_case>& info) {
        // Two rows share the pattern BACKUP and the name "BACKUP Volume 2" and differ in
        // multi_volume, which the suffix makes visible in the test name.
        return case_name(info.index, std::string(info.param.pattern) + "_" + info.param.name
                                         + (info.param.multi_volume ? "_multi" : ""));
    });

// The pattern "*" would accept any name, so the refusal can come only from the missing NUL. Ending
// the same field in its last byte is enough to make it match.
TEST(LabelMatching, ANameFieldWithoutAnEndNeverMatches) {
    archive_block block;
    std::memset(&block, 0, sizeof block);
    std::memset(block.header.name, 'A', sizeof block.header.name);
    writable_settings.volume_label = "*";
    writable_settings.multi_volume = true;
    EXPECT_FALSE(label_matches(&block));
    block.header.name[sizeof block.header.name - 1] = '\0';
    EXPECT_TRUE(label_matches(&block));
    writable_settings.volume_label = nullptr;
    writable_settings.multi_volume = false;
}

}  // namespace

namespace {

// The descriptor whose end reads as "no space left on device", as a tape
// drive reports the end of its medium.
int medium_ending_in_enospc = -1;

// Stands in for read() and changes just one result: end of file on the chosen descriptor becomes
// -1 with ENOSPC. While that descriptor is -1, everything passes through untouched.
ssize_t read_ending_in_enospc(int handle, void* buffer, std::size_t size) {
    ssize_t count = read(handle, buffer, size);
    if (count == 0 && handle == medium_ending_in_enospc) {
        errno = ENOSPC;
        return -1;
    }
    return count;
}

// Builds a header block as raw bytes. Size and offset are octal text; a null offset leaves that
// field zeroed. The checksum comes last because it covers the fields before it.
std::string header_block_text(const char* name, char type, const char* size, const char* offset) {
    archive_block block;
    std::memset(&block, 0, sizeof block);
    std::snprintf(block.header.name, sizeof block.header.name, "%s", name);
    block.header.typeflag = type;
    std::snprintf(block.header.size, sizeof block.header.size, "%s", size);
    if (offset != nullptr)
        std::snprintf(block.header.legacy.volume_offset, sizeof block.header.legacy.volume_offset,
                      "%s", offset);
    write_header_checksum(&block);
    return std::string(reinterpret_cast<const char*>(&block), sizeof block);
}

TEST(VolumeChange, NoSpaceLeftWhileReadingEndsTheVolume) {
    char pattern[] = "/tmp/multivol_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string first = dir + "/a", second = dir + "/b";
    {
        // One record of two blocks: f's header and its first data block.
        std::ofstream out(first, std::ios::binary);
        // Octal 1750 is 1000 bytes, of which this volume holds the first 512.
        out << header_block_text("f", TYPE_REGULAR, "1750", nullptr) << std::string(512, 'x');
        std::ofstream next(second, std::ios::binary);
        // 1000 bytes, 512 on the first volume: 488 = 0750, 512 = 01000.
        next << header_block_text("f", TYPE_CONTINUED, "750", "1000") << std::string(512, 'y')
             << std::string(1024, '\0');
    }
    base_reset_for_tests();
    buffer_reset_for_tests();
    diag_program_name = "stowa";
    writable_settings.operation = op_list;
    writable_settings.multi_volume = true;
    writable_settings.blocking_factor = 2;
    writable_settings.record_size = 1024;
    writable_settings.archive_names = {first.c_str(), second.c_str()};
    multivol_setup();
    multivol_fill_hooks(&archive_buffer_hooks);
    // Set after multivol_fill_hooks, so that call cannot replace it, and before buffer_open, so
    // the buffer reads through it from the start.
    archive_buffer_hooks.read_archive = read_ending_in_enospc;

    buffer_open(open_for_reading);
    // The descriptor is known only once the archive is open.
    medium_ending_in_enospc = archive_buffer.archive_handle;
    archive_block* block = cursor_block();
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block->header.name, "f");
    advance_past(block);
    // Name and full size are recorded before the volume runs out, so that the continuation header
    // can be compared with them: its offset 512 and size 488 add up to 1000.
    buffer_track_member("f", 1000);
    block = cursor_block();
    EXPECT_EQ(block_bytes(block)[0], 'x');
    advance_past(block);
    // 1000 bytes less the 512 just passed. This has to be set before the next cursor_block, which
    // finds the first volume used up, gets ENOSPC and moves on to the second name.
    buffer_track_remaining(488);
    block = cursor_block();
    ASSERT_NE(block, nullptr);
    // The continuation header was checked and passed over.
    EXPECT_EQ(block_bytes(block)[0], 'y');
    // The name index counts from 0 and the volume number from 1, so both mean the second volume.
    EXPECT_EQ(volume_name_index(), 1u);
    EXPECT_EQ(archive_buffer.volume_number, 2);
    advance_past(block);
    buffer_close();

    buffer_reset_for_tests();
    base_reset_for_tests();
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace

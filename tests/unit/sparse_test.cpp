#include "archiver/ops/sparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "support/error.h"

namespace {

using regions = std::vector<std::pair<std::int64_t, std::uint32_t>>;

regions as_pairs(const sparse_region_map &map)
{
    regions out;
    for (const sparse_region &r : map.regions)
        out.emplace_back(r.offset, r.size);
    return out;
}

std::int64_t sum_of(const regions &list)
{
    std::int64_t sum = 0;
    for (const auto &r : list)
        sum += r.second;
    return sum;
}

TEST(LooksSparse, AllocatedBlocksAgainstTheSize)
{
    struct row {
        off_t size;
        blkcnt_t blocks;
        bool sparse;
    } rows[] = {
        {0, 0, false},      // an empty file is never sparse
        {1, 0, true},
        {1, 1, false},
        {512, 1, false},
        {512, 0, true},
        {513, 1, true},     // the partial block needs one more
        {513, 2, false},
        {4096, 8, false},
        {4096, 7, true},
        {1048576, 8, true},
        {8, 8, false},      // more blocks than needed (preallocated)
    };
    for (const row &r : rows) {
        struct stat status = {};
        status.st_size = r.size;
        status.st_blocks = r.blocks;
        EXPECT_EQ(looks_sparse(status), r.sparse) << r.size << " bytes in " << r.blocks;
    }
}

TEST(BlockIsZero, AnyNonZeroByteCounts)
{
    char block[512] = {};
    EXPECT_TRUE(block_is_zero(block));
    for (int at : {0, 1, 255, 510, 511}) {
        block[at] = 1;
        EXPECT_FALSE(block_is_zero(block)) << at;
        block[at] = 0;
    }
}

// The scan fed by a picture of the file: 'D' a data block, 'Z' a zero
// block, 'H' a block of hole reported by the file system, and a final
// lower-case letter a short tail of 100 bytes ('d' data, 'z' zeros).
regions scan_picture(const std::string &picture, std::int64_t *full_size)
{
    sparse_region_map map;
    region_scan scan;
    region_scan_start(scan, map);
    for (char c : picture) {
        switch (c) {
        case 'D': region_scan_block(scan, map, 512, false); break;
        case 'Z': region_scan_block(scan, map, 512, true); break;
        case 'H': region_scan_hole(scan, map, 512); break;
        case 'd': region_scan_block(scan, map, 100, false); break;
        case 'z': region_scan_block(scan, map, 100, true); break;
        }
    }
    region_scan_finish(scan, map);
    *full_size = map.full_size;
    EXPECT_EQ(map.stored, sum_of(as_pairs(map))) << picture;
    return as_pairs(map);
}

TEST(RegionScan, RegionsFollowTheRunsOfData)
{
    struct row {
        const char *picture;
        regions expected;
    } rows[] = {
        {"D", {{0, 512}}},
        {"DDD", {{0, 1536}}},
        {"Z", {{511, 1}}},                          // only a hole: its last byte
        {"HHH", {{1535, 1}}},
        {"ZZD", {{1024, 512}}},                     // hole at the start
        {"DZD", {{0, 512}, {1024, 512}}},           // hole in the middle
        {"DHHD", {{0, 512}, {1536, 512}}},
        {"DZ", {{0, 512}, {1023, 1}}},              // hole at the end
        {"Dz", {{0, 612}}},                         // a zero tail stays with its region
        {"Zz", {{611, 1}}},
        {"Zd", {{512, 100}}},
        {"DZd", {{0, 512}, {1024, 100}}},
        {"d", {{0, 100}}},
        {"z", {{99, 1}}},
        {"DZDZDZD", {{0, 512}, {1024, 512}, {2048, 512}, {3072, 512}}},
    };
    for (const row &r : rows) {
        std::int64_t full_size = 0;
        EXPECT_EQ(scan_picture(r.picture, &full_size), r.expected) << r.picture;
        std::int64_t length = 0;
        for (const char *c = r.picture; *c; ++c)
            length += (*c >= 'a') ? 100 : 512;
        EXPECT_EQ(full_size, length) << r.picture;
    }
}

TEST(RegionScan, AnEmptyFileHasNoRegions)
{
    std::int64_t full_size = -1;
    EXPECT_EQ(scan_picture("", &full_size), regions{});
    EXPECT_EQ(full_size, 0);
}

// A run of data longer than the 32-bit size field is cut into regions that
// each fit it, and still start on block boundaries.
TEST(RegionScan, LongRunsAreCutToTheSizeField)
{
    sparse_region_map map;
    region_scan scan;
    region_scan_start(scan, map);
    std::int64_t blocks = MAX_REGION_SIZE / 512 + 3;
    for (std::int64_t i = 0; i < blocks; ++i)
        region_scan_block(scan, map, 512, false);
    region_scan_block(scan, map, 512, true);
    region_scan_block(scan, map, 512, false);
    region_scan_finish(scan, map);
    regions expected = {{0, MAX_REGION_SIZE},
                        {MAX_REGION_SIZE, 3 * 512},
                        {(blocks + 1) * 512, 512}};
    EXPECT_EQ(as_pairs(map), expected);
    EXPECT_EQ(map.stored, blocks * 512 + 512);
}

TEST(StoredSizeOfMap, SumsTheFirstRegions)
{
    region_map.regions = {{0, 512}, {4096, 1024}, {8192, 7}};
    struct row {
        long count;
        std::int64_t sum;
    } rows[] = {{-1, 0}, {0, 0}, {1, 512}, {2, 1536}, {3, 1543}, {9, 1543}};
    for (const row &r : rows)
        EXPECT_EQ(stored_size_of_map(r.count), r.sum) << r.count;
    region_map.regions.clear();
}

// Map entries as an archive may carry them, one after the other: the
// outcome of the last one against the map the others built.
TEST(MapEntryCheck, HostileEntriesAreRefused)
{
    constexpr std::int64_t big = INT64_MAX;
    struct row {
        const char *what;
        std::int64_t full_size;
        std::int64_t stored_size;
        regions before;            // accepted first
        std::int64_t offset;
        std::uint32_t size;
        map_problem expected;
    } rows[] = {
        {"first region", 4096, 512, {}, 0, 512, MAP_ENTRY_OK},
        {"ends the file exactly", 4096, 1024, {{0, 512}}, 3584, 512, MAP_ENTRY_OK},
        {"touches the previous one", 4096, 1024, {{0, 512}}, 512, 512, MAP_ENTRY_OK},
        {"empty entry holds nothing", 10, 0, {}, 1000000, 0, MAP_ENTRY_OK},
        {"beyond the full size", 4096, 1024, {{0, 512}}, 4096, 512, MAP_ENTRY_PAST_END},
        {"straddles the end", 4096, 1024, {{0, 512}}, 3585, 512, MAP_ENTRY_PAST_END},
        {"offset plus size overflows", big, 1024, {{0, 512}}, big - 100, 512,
         MAP_ENTRY_PAST_END},
        {"negative full size", -1, 512, {}, 0, 512, MAP_ENTRY_PAST_END},
        {"overlaps", 8192, 2048, {{0, 1024}}, 512, 512, MAP_ENTRY_DISORDERED},
        {"out of order", 8192, 1024, {{4096, 512}}, 0, 512, MAP_ENTRY_DISORDERED},
        {"same offset twice", 8192, 1024, {{4096, 512}}, 4096, 512, MAP_ENTRY_DISORDERED},
        {"after a partial block", 8192, 612, {{0, 100}}, 1024, 512, MAP_ENTRY_UNALIGNED},
        {"more data than stored", 8192, 512, {{0, 512}}, 1024, 512, MAP_ENTRY_TOO_MUCH_DATA},
        {"huge size, little stored", big, 512, {}, 0, 0xFFFFFFFFu, MAP_ENTRY_TOO_MUCH_DATA},
        {"negative stored size", 8192, -1, {}, 0, 512, MAP_ENTRY_TOO_MUCH_DATA},
        {"offset that did not decode", 8192, 512, {}, -1, 512, MAP_ENTRY_BAD_NUMBER},
    };
    for (const row &r : rows) {
        sparse_region_map map;
        map.full_size = r.full_size;
        for (const auto &[offset, size] : r.before)
            ASSERT_EQ(map_entry_check(map, offset, size, r.stored_size), MAP_ENTRY_OK) << r.what;
        size_t count_before = map.regions.size();
        EXPECT_EQ(map_entry_check(map, r.offset, r.size, r.stored_size), r.expected) << r.what;
        // Only a sound region with data joins the map.
        size_t added = r.expected == MAP_ENTRY_OK && r.size > 0 ? 1 : 0;
        EXPECT_EQ(map.regions.size(), count_before + added) << r.what;
        EXPECT_EQ(map.stored, sum_of(as_pairs(map))) << r.what;
    }
}

// Real files, whose holes the file system reports or which hold zero
// blocks it allocated: both become gaps in the map.
class ScanFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sparse_test.XXXXXX";
        fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        path = pattern;
    }
    void TearDown() override
    {
        close(fd);
        unlink(path.c_str());
        region_map.regions.clear();
    }
    void put(std::int64_t offset, const std::string &bytes)
    {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
    }
    int fd = -1;
    std::string path;
};

TEST_F(ScanFile, HolesAndZeroBlocksBothBecomeGaps)
{
    constexpr std::int64_t mib = 1 << 20;
    put(0, std::string(700, 'a'));                 // data at the start, into block 1
    put(4096, std::string(8192, '\0'));            // allocated, but zero
    put(3 * mib, std::string(512, 'b') + std::string(512, '\0') + std::string(10, 'c'));
    ASSERT_EQ(ftruncate(fd, 5 * mib + 300), 0);    // ends in a hole with a short tail
    ASSERT_EQ(lseek(fd, 12345, SEEK_SET), 12345);  // the scan does not rely on the position

    long count = scan_sparse_file(fd);
    // The block holding the ten bytes is whole: the file goes on after it.
    regions expected = {{0, 1024}, {3 * mib, 512}, {3 * mib + 1024, 512}, {5 * mib + 299, 1}};
    ASSERT_EQ(count, static_cast<long>(expected.size()));
    EXPECT_EQ(as_pairs(region_map), expected);
    EXPECT_EQ(region_map.full_size, 5 * mib + 300);
    EXPECT_EQ(stored_size_of_map(count), 1024 + 512 + 512 + 1);
}

TEST_F(ScanFile, AFileWithoutHolesIsOneRegion)
{
    put(0, std::string(5000, 'x'));
    EXPECT_EQ(scan_sparse_file(fd), 1);
    EXPECT_EQ(as_pairs(region_map), (regions{{0, 5000}}));
}

TEST_F(ScanFile, AnUnreadableDescriptorFails)
{
    int write_only = open(path.c_str(), O_WRONLY);
    ASSERT_GE(write_only, 0);
    put(0, std::string(600, 'x'));
    EXPECT_EQ(scan_sparse_file(write_only), -1);
    close(write_only);
}

}  // namespace

// Copying regions into a real archive file through the record buffer.
class CopyRegions : public ScanFile {
protected:
    void SetUp() override
    {
        ScanFile::SetUp();
        base_reset_for_tests();
        buffer_reset_for_tests();
        diag_program_name = "stowa";
        archive_path = path + ".ar";
        writable_settings.archive_names = {archive_path.c_str()};
        writable_settings.blocking_factor = 4;
        writable_settings.record_size = 4 * BLOCK_SIZE;
        buffer_open(open_for_writing);
    }
    void TearDown() override
    {
        unlink(archive_path.c_str());
        ScanFile::TearDown();
    }
    // Closes the archive and returns its bytes.
    std::string close_archive()
    {
        buffer_close();
        int in = open(archive_path.c_str(), O_RDONLY);
        std::string bytes(1 << 16, '\0');
        ssize_t got = read(in, bytes.data(), bytes.size());
        close(in);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }
    std::string archive_path;
};

TEST_F(CopyRegions, EachRegionStartsOnFreshBlocks)
{
    put(0, std::string(600, 'a'));
    put(8192, std::string(10, 'b'));
    region_map.regions = {{0, 600}, {8192, 10}};
    std::int64_t remaining = 610;
    EXPECT_EQ(copy_sparse_regions(fd, remaining, 610, "f"), 0);
    EXPECT_EQ(remaining, 0);
    EXPECT_TRUE(region_map.regions.empty());   // freed once the data is out
    write_end_marker();
    std::string bytes = close_archive();
    std::string expected = std::string(600, 'a') + std::string(424, '\0') +
                           std::string(10, 'b') + std::string(502, '\0');
    ASSERT_GE(bytes.size(), expected.size());
    EXPECT_EQ(bytes.substr(0, expected.size()), expected);
    EXPECT_EQ(run_failures.exit_status, 0);
}

// A file that shrank since its scan, or that cannot be read: the copy
// reports it and leaves the rest to be padded, without looping.
TEST_F(CopyRegions, ShrunkOrUnreadableFilesStopTheCopy)
{
    put(0, std::string(1024, 'a'));
    struct row {
        bool readable;
        const char *message;
        std::int64_t left;  // stored bytes the caller must pad
    } rows[] = {
        // The record has room for two blocks of the second region: they
        // are taken and zero-filled, the caller pads the last one.
        {true, "stowa: f: File shrank by 1536 bytes; padding with zeros\n", 512},
        {false, "stowa: f: Read error at byte 0, reading 1024 bytes: Bad file descriptor\n",
         2560},
    };
    for (const row &r : rows) {
        region_map.regions = {{0, 1024}, {4096, 1536}};
        run_failures.exit_status = 0;
        int source = r.readable ? fd : open(path.c_str(), O_WRONLY);
        std::int64_t remaining = 2560;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(copy_sparse_regions(source, remaining, 2560, "f"), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(remaining, r.left);
        EXPECT_EQ(run_failures.exit_status, 2);
        if (!r.readable)
            close(source);
    }
    close_archive();
}

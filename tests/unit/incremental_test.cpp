#include "archiver/ops/incremental.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "tests/unit/temp_dir.h"

namespace {

struct append_case {
    std::size_t used_before;
    std::size_t n;
    std::size_t capacity_after;
};

// The buffer starts with 50 bytes and, when n more do not fit, grows to
// used + n + 50; what was there is kept in front of what was appended.
TEST(grow_buffer, grows_to_used_plus_n_plus_fifty_and_keeps_the_bytes)
{
    const append_case cases[] = {
        {0, 50, 50},     // fits exactly
        {0, 51, 101},
        {40, 10, 50},
        {40, 11, 101},
        {10, 1000, 1060},
    };
    for (const append_case &c : cases) {
        grow_buffer *buffer = grow_buffer_new();
        std::string expected(c.used_before, 'a');
        grow_buffer_append(buffer, expected.data(), expected.size());
        std::string more(c.n, 'b');
        grow_buffer_append(buffer, more.data(), more.size());
        expected += more;
        EXPECT_EQ(buffer->capacity, c.capacity_after) << c.used_before << "+" << c.n;
        ASSERT_EQ(buffer->used, expected.size());
        EXPECT_EQ(std::string(grow_buffer_bytes(buffer), buffer->used), expected);
        grow_buffer_free(buffer);
    }
}

TEST(directory_table, records_are_found_by_name_and_never_duplicated)
{
    incremental_reset();
    EXPECT_EQ(lookup_dir("a"), nullptr);
    dir_record *a = record_dir("a", 1, 2, false, false);
    dir_record *b = record_dir("a/b", 3, 4, true, true);
    EXPECT_EQ(lookup_dir("a"), a);
    EXPECT_EQ(lookup_dir("a/b"), b);
    EXPECT_EQ(lookup_dir("a/"), nullptr);
    EXPECT_EQ(a->dump_scope, SCOPE_CHANGED);
    EXPECT_STREQ(b->name, "a/b");
    EXPECT_TRUE(b->unstable_device && b->seen);
    EXPECT_EQ(b->device, 3u);
    EXPECT_EQ(b->inode, 4u);
    // A second record of a name gives back the first, unchanged.
    EXPECT_EQ(record_dir("a", 9, 9, true, true), a);
    EXPECT_EQ(a->device, 1u);
    EXPECT_FALSE(a->seen);
    incremental_reset();
}

// Manifests sort by the names with the marks not counted: the directory
// "c" ('D') comes after the files "a" and "b" ('Y').
class directory_scan : public temp_dir_fixture {};

TEST_F(directory_scan, manifest_is_sorted_by_name_and_ends_in_an_empty_item)
{
    incremental_reset();
    const std::string &root = dir;
    for (const char *name : {"b", "a"}) {
        std::string path = root + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    std::string sub = root + "/c";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    writable_settings.newer_time = NEWER_TIME_UNSET;
    char *manifest = scan_directory_for_dump(root.c_str(), 0);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(std::string(manifest, 10), std::string("Ya\0Yb\0Dc\0\0", 10));
    std::free(manifest);
    dir_record *recorded = lookup_dir(sub.c_str());
    ASSERT_NE(recorded, nullptr);
    EXPECT_TRUE(recorded->seen);

    // An empty directory lists nothing.
    EXPECT_EQ(scan_directory_for_dump(sub.c_str(), 0), nullptr);
    incremental_reset();
}

}  // namespace

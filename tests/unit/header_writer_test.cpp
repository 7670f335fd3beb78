// The header writer through a real record buffer on a temporary file:
// long-name records, the variants' fields, extended records and the
// stored name's warnings. Cases that write run in a forked child.
#include "archiver/format/header_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/buffer.h"
#include "archiver/format/extended.h"
#include "support/modechange.h"
#include "tests/unit/child_run.h"
#include "tests/unit/header_writing.h"

namespace {

// Blocks count from 0, so block 2 with offset 156 starts at byte 2 * 512 + 156 = 1180. substr
// throws when the start lies past the end and returns fewer bytes when the archive stops early, so
// a short archive cannot compare equal to a full-width value.
std::string field(const std::string &archive, size_t block, size_t offset, size_t width)
{
    return archive.substr(block * BLOCK_SIZE + offset, width);
}

// Recomputes the sum over a copy of the block and compares it with the number stored in the
// header. The archive must hold the whole block, since memcpy does not check the length.
bool checksum_valid(const std::string &archive, size_t block)
{
    archive_block copy;
    std::memcpy(copy.buffer, archive.data() + block * BLOCK_SIZE, BLOCK_SIZE);
    uint64_t recorded;
    // The order matters: recorded has no value until decode_number succeeds, and the && keeps it
    // from being read before that.
    return decode_number(copy.header.chksum, 8, nullptr, 0, 2147483647, &recorded) &&
           recorded == header_checksum_unsigned(&copy);
}

TEST(header_begin, names_of_99_bytes_fit_and_longer_ones_get_a_long_name_record)
{
    const std::string name99(99, 'n');
    written w = write_archive([&] { write_member(name99.c_str()); });
    ASSERT_EQ(w.archive.size(), 3 * BLOCK_SIZE);
    // 99 name bytes and the closing NUL fill the 100-byte field exactly. The other two of the
    // three blocks are the end marker.
    EXPECT_EQ(field(w.archive, 0, 0, 100), name99 + std::string(1, '\0'));
    EXPECT_TRUE(checksum_valid(w.archive, 0));

    // 60 + 1 + 39 = 100 bytes, the shortest length that leaves no room for the NUL.
    const std::string name100 = std::string(60, 'a') + "/" + std::string(39, 'b');
    w = write_archive([&] { write_member(name100.c_str()); });
    // Long-name header, one data block, the member's header, end marker.
    ASSERT_EQ(w.archive.size(), 5 * BLOCK_SIZE);
    EXPECT_EQ(field(w.archive, 0, 0, 14), bytes("././@LongLink\0", 14));
    EXPECT_EQ(field(w.archive, 0, 156, 1), "L");
    // The size is octal: 1 * 64 + 4 * 8 + 5 = 101, the 100 name bytes plus their NUL.
    EXPECT_EQ(field(w.archive, 0, 124, 12), bytes("00000000145\0", 12));  // 101
    EXPECT_TRUE(checksum_valid(w.archive, 0));
    EXPECT_EQ(field(w.archive, 1, 0, 102), name100 + std::string(2, '\0'));
    // The member's own header still carries the first 99 bytes of the name, closed by a NUL.
    EXPECT_EQ(field(w.archive, 2, 0, 100), name100.substr(0, 99) + std::string(1, '\0'));
    EXPECT_TRUE(checksum_valid(w.archive, 2));
}

// The NUL counts as data: 512 + 1 = 513 bytes need a second block. With two headers and the end
// marker that makes 1 + 2 + 1 + 2 = 6 blocks.
TEST(header_begin, a_long_name_of_512_bytes_takes_two_data_blocks)
{
    const std::string name(512, 'x');
    written w = write_archive([&] { write_member(name.c_str()); });
    ASSERT_EQ(w.archive.size(), 6 * BLOCK_SIZE);
    EXPECT_EQ(field(w.archive, 1, 0, 512), name);
    EXPECT_EQ(field(w.archive, 2, 0, 512), std::string(512, '\0'));
    EXPECT_EQ(field(w.archive, 3, 0, 99), name.substr(0, 99));
}

TEST(header_begin, variants_magic_mode_type_and_names)
{
    struct case_ {
        const char *what;
        header_format format;
        // In the posix row the literal is split in two because \0 followed directly by 00 would be
        // read as a single octal escape.
        std::string magic;     // 257..264
        // Legacy keeps the file type bits, 0100000 + 04755 = 0104755, while the other two store
        // the permission bits alone.
        std::string mode;      // the mode field
        char type;
        std::string uname;
    } cases[] = {
        {"legacy", fmt_legacy, bytes("ustar  \0", 8), bytes("0104755\0", 8), '0',
         bytes("root\0", 5)},
        {"posix", fmt_posix_ext, bytes("ustar\0" "00", 8), bytes("0004755\0", 8), '0',
         bytes("root\0", 5)},
        {"v7", fmt_v7, std::string(8, '\0'), bytes("0004755\0", 8), '\0', std::string(5, '\0')},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        written w = write_archive([&] {
            // Set inside the body, after write_archive has filled in its legacy default, so this
            // value wins. It changes the child's settings only, and the next case starts afresh.
            writable_settings.write_format = c.format;
            write_member("f", S_IFREG | 04755);
        });
        EXPECT_EQ(field(w.archive, 0, 257, 8), c.magic);
        EXPECT_EQ(field(w.archive, 0, 100, 8), c.mode);
        EXPECT_EQ(w.archive[156], c.type);
        EXPECT_EQ(field(w.archive, 0, 265, 5), c.uname);
        EXPECT_TRUE(checksum_valid(w.archive, 0));
    }
}

// Writers of a member's extra extended records each append theirs: all of
// them go into that member's extended header, and none is left over for the
// next member, whatever the format.
TEST(header_begin, extra_extended_records_of_every_writer_go_to_their_member_only)
{
    // The records are queued before any member exists, so writing f has to use them up, or g would
    // get them too.
    const auto two_writers_then_a_plain_member = [] {
        append_extended_record(&member_being_written.extra_extended, "first.key", "1");
        append_extended_record(&member_being_written.extra_extended, "second.key", "2");
        write_member("f");
        write_member("g");
    };
    // Any format but v7 writes them in front of their member alone.
    for (header_format format : {fmt_extended, fmt_legacy}) {
        written w = write_archive([&] {
            writable_settings.write_format = format;
            two_writers_then_a_plain_member();
        });
        // "x" header, its data, f, g, the two blocks of the end marker.
        ASSERT_EQ(w.archive.size(), 6 * BLOCK_SIZE) << format;
        EXPECT_EQ(w.archive[156], 'x');
        // Each record's length counts its own digits, the space and the newline: 3 + 9 + 1 + 1 + 1
        // = 15 for the first, 16 for the second. The 32nd byte is padding.
        EXPECT_EQ(field(w.archive, 1, 0, 32), bytes("15 first.key=1\n16 second.key=2\n\0", 32));
        EXPECT_EQ(field(w.archive, 2, 0, 2), bytes("f\0", 2));
        EXPECT_EQ(field(w.archive, 3, 0, 2), bytes("g\0", 2));
    }
    // v7 has no extended headers: they are dropped, not left for the next
    // member.
    written after = write_archive([&] {
        writable_settings.write_format = fmt_v7;
        append_extended_record(&member_being_written.extra_extended, "left.key", "x");
        write_member("f");
        // The format changes within one archive, so g could carry extended records. Had left.key
        // survived f, an extra header and data block would make six blocks instead of four.
        writable_settings.write_format = fmt_extended;
        write_member("g");
    });
    ASSERT_EQ(after.archive.size(), 4 * BLOCK_SIZE);
    EXPECT_EQ(field(after.archive, 0, 0, 2), bytes("f\0", 2));
    EXPECT_EQ(field(after.archive, 1, 0, 2), bytes("g\0", 2));
}

TEST(header_begin, overrides_apply_and_numeric_owner_leaves_names_out)
{
    written w = write_archive([] {
        writable_settings.owner_override = 1234;
        writable_settings.group_override = 0;
        mode_change *changes = nullptr;
        // Taking read from group and others turns 0755 into 0711, and the directory type bits make
        // it 0040711.
        mode_compile_changes("go-r", MODE_MASK_ALL, &changes);
        writable_settings.mode_changes = changes;
        write_member("f", S_IFDIR | 0755);
    });
    EXPECT_EQ(field(w.archive, 0, 100, 8), bytes("0040711\0", 8));
    // 1234 in octal: 2 * 512 + 3 * 64 + 2 * 8 + 2.
    EXPECT_EQ(field(w.archive, 0, 108, 8), bytes("0002322\0", 8));
    EXPECT_EQ(field(w.archive, 0, 116, 8), bytes("0000000\0", 8));
    EXPECT_EQ(field(w.archive, 0, 297, 5), bytes("root\0", 5));

    w = write_archive([] {
        writable_settings.numeric_owner = true;
        write_member("f");
    });
    // The 64 bytes cover both 32-byte name fields, the user's at 265 and the group's at 297.
    EXPECT_EQ(field(w.archive, 0, 265, 64), std::string(64, '\0'));
}

TEST(header_strip, leading_slashes_and_dotdot_warn_once_per_run)
{
    child_result r = run_child([] {
        std::string stored;
        // The order decides the expected messages: the first absolute name supplies the prefix
        // quoted in the warning, and /abs/y then adds none. Likewise only a/../b reports the dots,
        // and both names with dots are stored unchanged.
        for (const char *name : {"//abs/x", "/abs/y", "a/../b", "../c", "rel"})
            stored += std::string(strip_member_name(name)) + "|";
        // From here on the leading slash stays, and /kept adds no message.
        writable_settings.absolute_names = true;
        stored += strip_member_name("/kept");
        fputs(stored.c_str(), stdout);
    });
    EXPECT_EQ(r.out, "abs/x|abs/y|a/../b|../c|rel|/kept");
    EXPECT_EQ(messages(r.err), "Removing leading `//' from member names\nMember names contain `..'\n");
}

}  // namespace

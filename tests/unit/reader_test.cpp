// The header reader through a real record buffer: raw and absorbing reads
// of long records, what each status leaves at the cursor, and decoding a
// header into member_info. Each case runs in a forked child (run_child) so
// that the buffer, the caches and the settings start fresh.
#include "archiver/ops/reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "tests/unit/child_run.h"

namespace {

// Describes one header by the values a test cares about; the defaults give a regular file with an
// owner name meant to be unknown, so that its numeric uid counts. A replacement for magic must
// supply eight bytes, as header_bytes copies that many without looking for an end.
struct header_spec {
    std::string name;
    char type = '0';
    int64_t size = 0;
    std::string linkname;
    std::string uname = "nobody-here";
    uint32_t uid = 1000;
    const char *magic = "ustar  ";  // with its NUL: the legacy eight bytes
    int32_t major = 0;
    int32_t minor = 0;
};

std::string header_bytes(const header_spec &spec)
{
    archive_block block;
    // Unset fields must be zero bytes, and short names rely on this for their terminator.
    std::memset(block.buffer, 0, BLOCK_SIZE);
    header_block &h = block.header;
    // A name as long as the field fills it with no terminator, and anything longer is cut off.
    // Tests that need the rest put a long record in front.
    std::memcpy(h.name, spec.name.data(), std::min(spec.name.size(), NAME_SIZE));
    ENCODE_FIELD(encode_mode, 0644, h.mode);
    ENCODE_FIELD(encode_uid, spec.uid, h.uid);
    ENCODE_FIELD(encode_gid, 1000, h.gid);
    ENCODE_FIELD(encode_off, spec.size, h.size);
    ENCODE_FIELD(encode_time, 1000000000, h.mtime);
    h.typeflag = spec.type;
    std::memcpy(h.linkname, spec.linkname.data(), std::min(spec.linkname.size(), NAME_SIZE));
    std::memcpy(h.magic, spec.magic, 8);
    std::memcpy(h.uname, spec.uname.data(), std::min(spec.uname.size(), NAME_FIELD_SIZE));
    std::memcpy(h.gname, "root", 4);
    ENCODE_FIELD(encode_major, spec.major, h.devmajor);
    ENCODE_FIELD(encode_minor, spec.minor, h.devminor);
    // The checksum covers the other fields, so it is written last. A test that alters the block
    // afterwards has to write it again, unless a bad header is what it wants.
    write_header_checksum(&block);
    return std::string(block.buffer, BLOCK_SIZE);
}

std::string padded(const std::string &data)
{
    // The outer remainder turns a full block of padding into none. With 512-byte blocks, 301 bytes
    // gain 211, while 512 bytes or an empty string gain nothing.
    return data + std::string((BLOCK_SIZE - data.size() % BLOCK_SIZE) % BLOCK_SIZE, '\0');
}

std::string long_record(char type, const std::string &text)
{
    header_spec spec;
    spec.name = LONG_LINK_NAME;
    spec.type = type;
    // The size counts the text's final zero byte but not the padding, so a name of 300 characters
    // announces 301.
    spec.size = static_cast<int64_t>(text.size() + 1);
    return header_bytes(spec) + padded(text + std::string(1, '\0'));
}

// Opens `archive` for reading (records of `blocking` blocks) in a child and
// runs `body`, whose text becomes the child's standard output.
child_result read_archive(const std::string &archive, const std::function<std::string()> &body,
                          int blocking = 20)
{
    // mkstemp writes the chosen name into this array, which the child then opens by that name.
    char path[] = "/tmp/reader_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
    close(fd);
    // Settings a test made before this call are inherited by the child, while those made inside
    // body end with it. That is why the cases can differ in their settings without resetting them.
    child_result r = run_child([&] {
        // The name and both record sizes have to be in place before buffer_open. The record size
        // is derived from the blocking factor, so the two agree.
        run_settings.archive_names = {path};
        run_settings.blocking_factor = blocking;
        run_settings.record_size = static_cast<uint32_t>(blocking * BLOCK_SIZE);
        buffer_open(open_for_reading);
        std::string out = body();
        fputs(out.c_str(), stdout);
        // _exit does not flush stdio, so without this the text could be lost.
        fflush(stdout);
        // Hands the recorded exit status to the parent, where tests read it as r.status. A plain
        // return from the body would leave that to run_child.
        _exit(run_failures.exit_status);
    });
    // The file is needed until the child has finished, and run_child has its result by now.
    unlink(path);
    return r;
}

// Short words for the statuses, so that a child can report them as text to its parent.
std::string status_name(header_status s)
{
    switch (s) {
    case hs_ok: return "ok";
    case hs_long_record: return "long";
    case hs_zero_block: return "zero";
    case hs_end_of_archive: return "end";
    case hs_bad_checksum: return "bad";
    }
    return "?";
}

TEST(reader_header, raw_reads_leave_long_records_and_absorbing_reads_take_them)
{
    // Set in the parent because the headers are built here; the child inherits the same value
    // through the fork.
    run_settings.write_format = fmt_legacy;
    const std::string long_name(300, 'n'), long_target(600, 't');
    header_spec link;
    // The header itself holds just the first 99 characters, so the full lengths reported below can
    // come only from the long records.
    link.name = long_name.substr(0, 99);
    link.type = '2';
    link.linkname = long_target.substr(0, 99);
    const std::string archive = long_record('L', long_name) + long_record('K', long_target) +
                                header_bytes(link) + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        // A raw read reports the L record as an item of its own: size 301 for 300 characters and a
        // zero, with the cursor still on block 0. Nothing is consumed, which lets the next call
        // start from the same place.
        out += status_name(read_member_header(true)) + " ";
        out += std::to_string(current_member.size) + " ";
        out += std::to_string(cursor_block_number()) + " ";
        // Read again without raw: the records are absorbed.
        out += status_name(read_member_header(false)) + " ";
        out += std::to_string(cursor_block_number()) + " ";
        out += std::to_string(current_member.name.size()) + " ";
        out += std::to_string(current_member.link_target.size()) + " ";
        // Block counts include the record's header, giving 2 for the name. The target needs 601
        // bytes, two data blocks, and so gives 3.
        out += std::to_string(current_member.long_name_blocks) + " ";
        out += std::to_string(current_member.long_link_blocks) + " ";
        // The saved record starts with its header block, so its first 13 bytes are the special
        // name in that header. The link record's stored size is its three blocks plus one byte.
        out += std::string(current_member.long_name_record.data(), 13) + " ";
        out += std::to_string(current_member.long_link_record.size());
        return out;
    });
    // L: header + 1 block, K: header + 2 blocks; the member header is block 5.
    EXPECT_EQ(r.out, "long 301 0 ok 5 300 600 2 3 ././@LongLink " +
                         std::to_string(3 * BLOCK_SIZE + 1));
    EXPECT_EQ(r.status, 0);
}

// Only the first member has a long name in front of it. The second must show its own short name
// and empty long-name fields, or a writer copying those records would repeat the first member's
// name.
TEST(reader_header, long_records_are_forgotten_after_their_member)
{
    run_settings.write_format = fmt_legacy;
    header_spec first, second;
    first.name = "first";
    second.name = "second";
    const std::string archive = long_record('L', std::string(150, 'L')) + header_bytes(first) +
                                header_bytes(second) + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out = status_name(read_member_header(false));
        out += " " + std::to_string(current_member.name.size()) + " ";
        // A read leaves the header at the cursor, so the caller has to move past it before asking
        // for the next one.
        advance_past(current_member.header);
        out += status_name(read_member_header(false));
        out += " " + current_member.name + " " +
               std::to_string(current_member.long_name_record.size()) + " " +
               std::to_string(current_member.long_name_blocks);
        return out;
    });
    EXPECT_EQ(r.out, "ok 150 ok second 0 0");
}

TEST(reader_header, each_status_leaves_its_block_at_the_cursor)
{
    run_settings.write_format = fmt_legacy;
    header_spec member;
    member.name = "m";
    member.type = '1';  // a hard link: its size field is not read
    // If this size were believed, advancing would skip ten 512-byte blocks of data that do not
    // exist and miss the damaged header in block 1. The expected size 0 shows that it is ignored.
    member.size = 5000;
    std::string damaged = header_bytes(member);
    // One changed byte of the name is enough, since the stored sum still belongs to 'm'.
    damaged[0] = 'M';   // the checksum no longer matches
    const std::string archive = header_bytes(member) + damaged + std::string(BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        for (int i = 0; i < 4; ++i) {
            header_status s = read_member_header(false);
            out += status_name(s) + "@" + std::to_string(cursor_block_number()) + ":" +
                   std::to_string(current_member.size) + " ";
            // At the end there is no header to step over. After the other statuses, a bad one
            // included, the loop moves on a block by itself, as the reader does not skip it.
            if (s != hs_end_of_archive)
                advance_past(current_member.header);
        }
        return out;
    }, 1);
    // One block per record makes the three-block file a whole number of records, so the end is
    // found at block 3. Both the zero block and the end of the file are reported, as separate
    // statuses.
    EXPECT_EQ(r.out, "ok@0:0 bad@1:0 zero@2:0 end@3:0 ");
    EXPECT_EQ(r.status, 0);  // the reader itself reports nothing
}

TEST(reader_header, a_checksum_field_that_is_no_number_is_a_bad_header)
{
    run_settings.write_format = fmt_legacy;
    header_spec member;
    member.name = "m";
    std::string block = header_bytes(member);
    // Replaces the eight-byte checksum field at offset 148 with text of the same length, so later
    // fields keep their place. The x makes it no octal number, and the sum is deliberately not
    // written again.
    block.replace(148, 8, "12x4567 ");
    child_result r = read_archive(block + std::string(BLOCK_SIZE, '\0'), [] {
        return status_name(read_member_header(false));
    });
    EXPECT_EQ(r.out, "bad");
    EXPECT_EQ(r.err, "");  // decoded silently
}

struct decode_case {
    const char *what;
    header_spec spec;
    bool with_ids;
    bool numeric_owner;
    std::string expected;  // "uid device"
};

TEST(reader_decode, ids_from_names_or_numbers_and_device_numbers)
{
    run_settings.write_format = fmt_legacy;
    header_spec named_root;
    named_root.name = "r";
    named_root.uname = "root";
    header_spec unknown = named_root;
    unknown.uname = "no-such-user-anywhere";
    header_spec v7 = named_root;
    v7.magic = "\0\0\0\0\0\0\0";
    header_spec device = named_root;
    device.type = '4';
    device.major = 8;
    device.minor = 17;
    header_spec fifo = device;
    fifo.type = '6';
    const decode_case cases[] = {
        {"the user name wins", named_root, true, false, "0 0"},
        {"numeric owner takes the number", named_root, true, true, "1000 0"},
        {"unknown name takes the number", unknown, true, false, "1000 0"},
        {"without ids nothing is set", named_root, false, false, "77 0"},
        {"no magic: numbers always", v7, false, false, "1000 0"},
        {"block device", device, true, false, "0 2065"},
        {"a FIFO has no device", fifo, true, false, "0 0"},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.what);
        child_result r = run_child([&] {
            run_settings.numeric_owner = c.numeric_owner;
            archive_block block;
            std::memcpy(block.buffer, header_bytes(c.spec).data(), BLOCK_SIZE);
            member_info info;
            info.uid = 77;
            info.device = 99;
            magic_kind kind;
            decode_member_header(&block, &info, &kind, c.with_ids);
            printf("%u %llu", info.uid, static_cast<unsigned long long>(info.device));
            fflush(stdout);
            _exit(kind == info.magic ? 0 : 1);
        });
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(reader_decode, access_and_change_times_only_for_incremental_legacy_headers)
{
    run_settings.write_format = fmt_legacy;
    header_spec spec;
    spec.name = "t";
    archive_block block;
    std::memcpy(block.buffer, header_bytes(spec).data(), BLOCK_SIZE);
    ENCODE_FIELD(encode_time, 12345, block.header.legacy.atime);
    ENCODE_FIELD(encode_time, 67890, block.header.legacy.ctime);
    child_result r = run_child([&] {
        member_info plain, incremental;
        decode_member_header(&block, &plain, nullptr, false);
        run_settings.incremental = true;
        decode_member_header(&block, &incremental, nullptr, false);
        printf("%lld %lld %lld %lld %lld %o", static_cast<long long>(plain.atime),
               static_cast<long long>(plain.ctime), static_cast<long long>(incremental.atime),
               static_cast<long long>(incremental.ctime), static_cast<long long>(incremental.mtime),
               static_cast<unsigned>(incremental.mode));
    });
    EXPECT_EQ(r.out, "0 0 12345 67890 1000000000 644");
}

}  // namespace

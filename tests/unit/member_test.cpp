// The member decoder through a real record buffer: raw and absorbing reads
// of long records, what each status leaves at the cursor, and decoding a
// header into member_info. Each case runs in a forked child (run_child) so
// that the buffer, the caches and the settings start fresh.
#include "archiver/format/member.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/archive_open.h"
#include "archiver/format/buffer.h"
#include "tests/unit/child_run.h"

namespace {

// The member the cases read into.
member_info decoded;

// The values one test header is built from; mode, gid, gname and mtime are fixed in header_bytes.
// The default uid 1000 differs from root's 0, so a decoded id tells whether it came from the
// number or from the user name.
struct header_spec {
    std::string name;
    char type = '0';
    int64_t size = 0;
    std::string linkname;
    std::string uname = "nobody-here";
    uint32_t uid = 1000;
    // Must point at eight or more readable bytes, because header_bytes copies exactly eight, NULs
    // included, and does not stop at the first one.
    const char *magic = "ustar  ";  // with its NUL: the legacy eight bytes
    int32_t major = 0;
    int32_t minor = 0;
};

// Builds one header block. The block is zeroed first and write_header_checksum runs last, because
// the sum covers the other fields. A test that patches the result gets a wrong checksum unless it
// computes the sum again; some tests want the former, others do the latter.
std::string header_bytes(const header_spec &spec)
{
    archive_block block;
    std::memset(block.buffer, 0, BLOCK_SIZE);
    header_block &h = block.header;
    // The copy is cut at the width of the field and adds no NUL. Shorter text ends at the zeroed
    // bytes, while a name of NAME_SIZE bytes or more fills the whole field.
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
    write_header_checksum(&block);
    return std::string(block.buffer, BLOCK_SIZE);
}

std::string padded(const std::string &data)
{
    // The outer modulo keeps data that already ends on a block boundary from gaining another
    // block: with 512-byte blocks, 301 bytes get 211 zeros, 512 bytes get none, and an empty
    // string stays empty.
    return data + std::string((BLOCK_SIZE - data.size() % BLOCK_SIZE) % BLOCK_SIZE, '\0');
}

// A legacy long-name ('L') or long-link ('K') record: a header under the reserved name, then the
// text. The size counts the closing NUL, so 300 characters are announced as 301 bytes and take one
// data block, and 600 become 601 and take two.
std::string long_record(char type, const std::string &text)
{
    header_spec spec;
    spec.name = LONG_LINK_NAME;
    spec.type = type;
    spec.size = static_cast<int64_t>(text.size() + 1);
    return header_bytes(spec) + padded(text + std::string(1, '\0'));
}

// Opens `archive` for reading (records of `blocking` blocks) in a child and
// runs `body`, whose text becomes the child's standard output.
child_result read_archive(const std::string &archive, const std::function<std::string()> &body,
                          int blocking = 20)
{
    // The archive is written and closed before the fork, so the child opens a complete file. The
    // name can go once run_child has handed back the child's result.
    char path[] = "/tmp/member_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
    close(fd);
    // What the caller set beforehand, such as write_format, reaches the child through the fork.
    // What is set here or inside `body` ends with the child and cannot leak into the next case.
    child_result r = run_child([&] {
        writable_settings.archive_names = {path};
        writable_settings.blocking_factor = blocking;
        // The record size is in bytes and has to agree with the blocking factor: 20 blocks of 512
        // make 10240. Both must be in place before buffer_open.
        writable_settings.record_size = static_cast<uint32_t>(blocking * BLOCK_SIZE);
        buffer_open(open_for_reading);
        std::string out = body();
        fputs(out.c_str(), stdout);
        // _exit does not flush stdio, so unflushed text would be lost. It also skips the exit
        // handlers inherited from the test process, and its argument is what the tests see as
        // r.status.
        fflush(stdout);
        _exit(run_failures.exit_status);
    });
    unlink(path);
    return r;
}

std::string status_name(header_status s)
{
    switch (s) {
    case hs_ok: return "ok";
    case hs_long_record: return "long";
    case hs_zero_block: return "zero";
    case hs_end_of_archive: return "end";
    case hs_bad_checksum: return "bad";
    }
    // Reached for a value outside the enumeration. With no default label in the switch, the
    // compiler can still warn when a new status is not handled there.
    return "?";
}

// Reads the same place twice. The raw read stops at the first long record and reports it as a
// member of its own; the absorbing read then consumes both records and hands their texts to the
// member that follows.
TEST(member_header, raw_reads_leave_long_records_and_absorbing_reads_take_them)
{
    writable_settings.write_format = fmt_legacy;
    const std::string long_name(300, 'n'), long_target(600, 't');
    header_spec link;
    // The header itself holds just the first 99 characters of each text, so lengths of 300 and 600
    // in the result can come from nowhere but the long records.
    link.name = long_name.substr(0, 99);
    link.type = '2';
    link.linkname = long_target.substr(0, 99);
    const std::string archive = long_record('L', long_name) + long_record('K', long_target) +
                                header_bytes(link) + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        out += status_name(read_member_header(true, &decoded)) + " ";
        out += std::to_string(decoded.size) + " ";
        out += std::to_string(cursor_block_number()) + " ";
        // Read again without raw: the records are absorbed.
        out += status_name(read_member_header(false, &decoded)) + " ";
        out += std::to_string(cursor_block_number()) + " ";
        out += std::to_string(decoded.name.size()) + " ";
        out += std::to_string(decoded.link_target.size()) + " ";
        out += std::to_string(decoded.long_name_blocks) + " ";
        out += std::to_string(decoded.long_link_blocks) + " ";
        // The kept record is the raw blocks, header first, so it begins with the reserved name.
        // The block counts include that header: 1 + 1 = 2 for the name and 1 + 2 = 3 for the link
        // target.
        out += std::string(decoded.long_name_record.data(), 13) + " ";
        out += std::to_string(decoded.long_link_record.size());
        return out;
    });
    // L: header + 1 block, K: header + 2 blocks; the member header is block 5.
    EXPECT_EQ(r.out, "long 301 0 ok 5 300 600 2 3 ././@LongLink " +
                         std::to_string(3 * BLOCK_SIZE + 1));
    EXPECT_EQ(r.status, 0);
}

// One long name is followed by two members. The first takes its 150 characters; the second must
// show its own short name, with the kept record and its block count back at zero.
TEST(member_header, long_records_are_forgotten_after_their_member)
{
    writable_settings.write_format = fmt_legacy;
    header_spec first, second;
    first.name = "first";
    second.name = "second";
    const std::string archive = long_record('L', std::string(150, 'L')) + header_bytes(first) +
                                header_bytes(second) + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out = status_name(read_member_header(false, &decoded));
        out += " " + std::to_string(decoded.name.size()) + " ";
        // Reading a header leaves the cursor on it, so the caller has to step over it. These
        // members have no data, which makes the next block the next header.
        advance_past(decoded.header);
        out += status_name(read_member_header(false, &decoded));
        out += " " + decoded.name + " " +
               std::to_string(decoded.long_name_record.size()) + " " +
               std::to_string(decoded.long_name_blocks);
        return out;
    });
    EXPECT_EQ(r.out, "ok 150 ok second 0 0");
}

// Three blocks give three different statuses, and a fourth read meets the end of the file. The
// block number printed after each read shows that the cursor stays on the block the status speaks
// of.
TEST(member_header, each_status_leaves_its_block_at_the_cursor)
{
    writable_settings.write_format = fmt_legacy;
    header_spec member;
    decoded.name = "m";
    member.type = '1';  // a hard link: its size field is not read
    decoded.size = 5000;
    std::string damaged = header_bytes(member);
    damaged[0] = 'M';   // the checksum no longer matches
    const std::string archive = header_bytes(member) + damaged + std::string(BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        for (int i = 0; i < 4; ++i) {
            header_status s = read_member_header(false, &decoded);
            out += status_name(s) + "@" + std::to_string(cursor_block_number()) + ":" +
                   std::to_string(decoded.size) + " ";
            // At the end of the archive there is no block to step over. The other statuses, the
            // bad and the zero one included, need the step or the next read would meet the same
            // block again.
            if (s != hs_end_of_archive)
                advance_past(decoded.header);
        }
        // With one block to a record, the three-block file is made of whole records and ends right
        // after block 2, so the end is reported at block 3.
        return out;
    }, 1);
    EXPECT_EQ(r.out, "ok@0:0 bad@1:0 zero@2:0 end@3:0 ");
    EXPECT_EQ(r.status, 0);  // the reader itself reports nothing
}

TEST(member_header, a_checksum_field_that_is_no_number_is_a_bad_header)
{
    writable_settings.write_format = fmt_legacy;
    header_spec member;
    decoded.name = "m";
    std::string block = header_bytes(member);
    // Offset 148 is where the eight-byte checksum field starts. The 'x' is no octal digit, so the
    // field cannot be read as a number at all, unlike a readable sum that merely differs.
    block.replace(148, 8, "12x4567 ");
    child_result r = read_archive(block + std::string(BLOCK_SIZE, '\0'), [] {
        return status_name(read_member_header(false, &decoded));
    });
    EXPECT_EQ(r.out, "bad");
    EXPECT_EQ(r.err, "");  // decoded silently
}

// One header, the numeric_owner setting to decode it under, and the line the child should print.
struct decode_case {
    const char *what;
    header_spec spec;
    bool numeric_owner;
    std::string expected;  // "uid major,minor device"
};

// Ends the archive with two zero blocks, the usual end marker. Fit for headers without data, since
// the marker follows the header directly.
std::string one_member(const std::string &header)
{
    return header + std::string(2 * BLOCK_SIZE, '\0');
}

// The uid field says 1000 while the user name is root, whose id is 0, so the printed uid shows
// which of the two was used. The cases rely on root being in the user database and on the made-up
// name being absent.
TEST(member_decode, ids_from_names_or_numbers_and_device_numbers)
{
    writable_settings.write_format = fmt_legacy;
    header_spec named_root;
    named_root.name = "r";
    named_root.uname = "root";
    header_spec unknown = named_root;
    unknown.uname = "no-such-user-anywhere";
    header_spec v7 = named_root;
    // Seven written NULs and the literal's own make the eight bytes that header_bytes copies.
    v7.magic = "\0\0\0\0\0\0\0";
    header_spec device = named_root;
    device.type = '4';
    device.major = 8;
    device.minor = 17;
    header_spec wide = device;  // a minor over 255 has no 8-bit split
    wide.major = 7;
    wide.minor = 300;
    // Keeps the numbers 8 and 17 in its device fields, so the expected zeros show that the type
    // decides whether those fields count.
    header_spec fifo = device;
    fifo.type = '6';
    const std::string wide_device = std::to_string(makedev(7, 300));
    const decode_case cases[] = {
        {"the user name wins", named_root, false, "0 0,0 0"},
        {"numeric owner takes the number", named_root, true, "1000 0,0 0"},
        {"unknown name takes the number", unknown, false, "1000 0,0 0"},
        {"no magic: numbers always", v7, false, "1000 0,0 0"},
        {"block device", device, false, "0 8,17 " + std::to_string(makedev(8, 17))},
        {"minor over 255", wide, false, "0 7,300 " + wide_device},
        {"a FIFO has no device", fifo, false, "0 0,0 0"},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.what);
        child_result r = read_archive(one_member(header_bytes(c.spec)), [&] {
            writable_settings.numeric_owner = c.numeric_owner;
            read_member_header(false, &decoded);
            member_report_fields(&decoded, FIELD_UID | FIELD_GID);  // the names are looked up here
            return std::to_string(decoded.uid) + " " +
                   std::to_string(decoded.dev_major) + "," +
                   std::to_string(decoded.dev_minor) + " " +
                   std::to_string(decoded.device);
        });
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.status, 0);
    }
}

// The same archive is read with and without the incremental setting. Without it the two times stay
// 0 and has_atime is unset although the header carries both; mtime and mode come out the same
// either way.
TEST(member_decode, access_and_change_times_only_for_incremental_legacy_headers)
{
    writable_settings.write_format = fmt_legacy;
    header_spec spec;
    spec.name = "t";
    archive_block block;
    std::memcpy(block.buffer, header_bytes(spec).data(), BLOCK_SIZE);
    ENCODE_FIELD(encode_time, 12345, block.header.legacy.atime);
    ENCODE_FIELD(encode_time, 67890, block.header.legacy.ctime);
    // The two times were written into a finished header, so the sum has to be computed again or
    // the block would be refused as damaged.
    write_header_checksum(&block);
    const std::string archive = one_member(std::string(block.buffer, BLOCK_SIZE));
    for (bool incremental : {false, true}) {
        child_result r = read_archive(archive, [&] {
            writable_settings.incremental = incremental;
            read_member_header(false, &decoded);
            char text[128];
            snprintf(text, sizeof text, "%d %lld %lld %lld %o", decoded.has_atime,
                     static_cast<long long>(decoded.atime),
                     static_cast<long long>(decoded.ctime),
                     static_cast<long long>(decoded.mtime),
                     static_cast<unsigned>(decoded.mode));
            return std::string(text);
        });
        EXPECT_EQ(r.out, incremental ? "1 12345 67890 1000000000 644" : "0 0 0 1000000000 644");
    }
}

// One "LEN KEY=VALUE\n" record; LEN counts its own digits.
std::string record(const std::string &key, const std::string &value)
{
    // The 3 stands for the space, the '=' and the newline. Adding the digits of LEN can itself
    // make LEN one digit longer: a rest of 11 gives 13, but a rest of 98 gives 100, which needs
    // three digits and so becomes 101.
    size_t rest = key.size() + value.size() + 3;
    size_t length = rest + std::to_string(rest).size();
    if (std::to_string(length).size() > std::to_string(rest).size())
        ++length;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

std::string extended_header(char type, const std::string &records)
{
    header_spec spec;
    spec.name = "././@ExtendedHeader";
    spec.type = type;
    // Unlike a long-name record, the text has no closing NUL to count; each record carries its own
    // length.
    spec.size = static_cast<int64_t>(records.size());
    // The octal escape takes three digits, so this is "ustar", a NUL and then the version "00":
    // eight bytes in all.
    spec.magic = "ustar\00000";
    return header_bytes(spec) + padded(records);
}

// What a member carries that a test looks at, in one line.
std::string member_summary()
{
    member_report_fields(&decoded, FIELD_UID | FIELD_GID);  // the ids wait for this
    const member_info &m = decoded;
    char text[512];
    snprintf(text, sizeof text, "%s|%s|%lld|%u|%u|%s|%s|%lld.%09ld|%d|%u,%u", m.name.c_str(),
             m.link_target.c_str(), static_cast<long long>(m.size), m.uid, m.gid,
             m.uname.c_str(), m.gname.c_str(), static_cast<long long>(m.mtime), m.mtime_nsec,
             m.has_atime, m.dev_major, m.dev_minor);
    return text;
}

// The first member gets values from an extended header and device numbers from its own; the second
// has neither. Its line must show nothing left over, since both are decoded into the same
// member_info.
TEST(member_decode, every_field_belongs_to_the_member_handed_over)
{
    writable_settings.write_format = fmt_legacy;
    header_spec device;
    device.name = "dev";
    device.type = '3';
    device.major = 7;
    device.minor = 300;
    device.uname = "no-such-user-anywhere";
    header_spec plain;
    plain.name = "plain";
    plain.uid = 42;
    plain.uname = "";
    const std::string archive =
        extended_header('x', record("path", "extended/name/here") + record("uid", "77777") +
                                 record("mtime", "2208988800.000000005") +
                                 record("atime", "-1.5") + record("unknown.key", "x")) +
        header_bytes(device) + header_bytes(plain) + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        read_member_header(false, &decoded);
        out += member_summary() + "\n";
        advance_past(decoded.header);
        read_member_header(false, &decoded);
        out += member_summary() + "\n";
        return out;
    });
    // gname "root" gives gid 0 to both.
    EXPECT_EQ(r.out, "extended/name/here||0|77777|0|no-such-user-anywhere|root|"
                     "2208988800.000000005|1|7,300\n"
                     "plain||0|42|0||root|1000000000.000000000|0|0,0\n");
    // The key nothing reads is named, and the run goes on undisturbed.
    EXPECT_NE(r.err.find(": Ignoring unknown extended header keyword `unknown.key'\n"),
              std::string::npos) << r.err;
    // The first newline is also the last character, so exactly one line was printed. Empty text
    // would pass this comparison too, as both sides would be npos; the check before it rules that
    // out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.status, 0);
}

// Member a precedes any global header and shows its own uname, b takes the global one, c has it
// cancelled by an empty value and falls back to its own field, and d takes the replacement.
TEST(member_decode, global_values_last_until_replaced_and_an_empty_value_cancels)
{
    writable_settings.write_format = fmt_legacy;
    header_spec a, b, c, d;
    a.name = "a";
    b.name = "b";
    c.name = "c";
    d.name = "d";
    const std::string archive =
        header_bytes(a) + extended_header('g', record("uname", "globalu")) + header_bytes(b) +
        extended_header('x', record("uname", "")) + header_bytes(c) +
        extended_header('g', record("uname", "other")) + header_bytes(d) +
        std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        for (int i = 0; i < 4; ++i) {
            read_member_header(false, &decoded);
            out += decoded.name + "=" + decoded.uname + " ";
            advance_past(decoded.header);
        }
        return out;
    });
    EXPECT_EQ(r.out, "a=nobody-here b=globalu c=nobody-here d=other ");
    EXPECT_EQ(r.status, 0);
}

TEST(member_decode, attributes_and_acls_are_the_members_own)
{
    writable_settings.write_format = fmt_legacy;
    header_spec a, b;
    a.name = "a";
    b.name = "b";
    // An empty value is an attribute's value; a name given twice keeps
    // its first place and its last value; a "g" header's attributes
    // describe no member.
    const std::string archive =
        extended_header('g', record("SCHILY.xattr.user.global", "g")) +
        extended_header('x', record("SCHILY.xattr.user.empty", "") +
                                 record("SCHILY.xattr.user.twice", "first") +
                                 record("SCHILY.xattr.", "no name") +
                                 record("SCHILY.xattr.security.capability", "\1\2") +
                                 record("SCHILY.xattr.user.twice", "last") +
                                 record("SCHILY.acl.access", "user::rw-,group::r--,other::---") +
                                 record("SCHILY.acl.default", "")) +
        header_bytes(a) + header_bytes(b) + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out;
        for (int i = 0; i < 2; ++i) {
            read_member_header(false, &decoded);
            out += decoded.name + ":";
            // The length is printed before each value, which makes an empty value visible and
            // tells the two control bytes of the capability from missing ones.
            for (const family_value &xattr : decoded.xattrs)
                out += " " + xattr.name + "=" + std::to_string(xattr.value.size()) + xattr.value;
            out += decoded.has_access_acl ? " access=" + decoded.access_acl : "";
            out += decoded.has_default_acl ? " default" : "";
            out += "\n";
            advance_past(decoded.header);
        }
        return out;
    });
    // The attribute without a name is dropped, and the empty default ACL counts as none. Nothing
    // is listed for b, so neither a's attributes nor the global one reached it.
    EXPECT_EQ(r.out, "a: user.empty=0 user.twice=4last security.capability=2\1\2"
                     " access=user::rw-,group::r--,other::---\nb:\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(member_decode, a_malformed_extended_header_leaves_the_member_its_own_fields)
{
    writable_settings.write_format = fmt_legacy;
    header_spec m;
    m.name = "own";
    m.size = 3;
    // The record claims 99 bytes but has 18, so its length runs past the data. The path in it must
    // not be used: the member keeps its own name and size, and the error shows in exit status 2.
    const std::string archive = extended_header('x', "99 path=elsewhere\n") + header_bytes(m) +
                                padded("abc") + std::string(2 * BLOCK_SIZE, '\0');
    child_result r = read_archive(archive, [] {
        std::string out = status_name(read_member_header(false, &decoded));
        return out + " " + decoded.name + " " + std::to_string(decoded.size);
    });
    EXPECT_EQ(r.out, "ok own 3");
    EXPECT_NE(r.err.find("Malformed extended header"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2);
}

TEST(member_decode, field_messages_wait_for_a_handler_that_uses_the_field)
{
    writable_settings.write_format = fmt_legacy;
    header_spec spec;
    spec.name = "bad-time";
    std::string block = header_bytes(spec);
    // Offset 136 is the 12-byte mtime field, spoilt by a character that is no octal digit. The
    // count is passed explicitly because the text holds a NUL. The sum is recomputed below, so the
    // time is the only thing wrong with the header.
    block.replace(136, 12, "1234567x901\0", 12);
    archive_block fixed;
    std::memcpy(fixed.buffer, block.data(), BLOCK_SIZE);
    write_header_checksum(&fixed);
    const std::string archive = one_member(std::string(fixed.buffer, BLOCK_SIZE));
    child_result r = read_archive(archive, [] {
        read_member_header(false, &decoded);
        // The exit status is sampled after decoding and again after asking for the mode. Both must
        // be 0: the broken time becomes an error when FIELD_MTIME is reported, and the child then
        // ends with 2.
        std::string out = std::to_string(run_failures.exit_status) + " ";
        member_report_fields(&decoded, FIELD_MODE);   // not the broken field
        out += std::to_string(run_failures.exit_status) + " ";
        member_report_fields(&decoded, FIELD_MTIME);
        member_report_fields(&decoded, FIELD_MTIME);  // once only
        return out;
    });
    EXPECT_EQ(r.out, "0 0 ");
    // First and last occurrence coincide, so the message was not repeated by the second request.
    // They would also coincide if it were absent, which the next check excludes.
    EXPECT_EQ(r.err.find("time_t value expected"), r.err.rfind("time_t value expected"));
    EXPECT_NE(r.err.find("time_t value expected"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2);
}

}  // namespace

/*
 * Checks how extended attributes and ACLs become archive records, which attribute names the
 * options select, and how both are read from files and put back. The options live in the global
 * writable_settings, and attributes_in_force() gives the policy that follows from them. A test
 * therefore stores its options first, calls xattrs_reset_for_tests() next and only then uses the
 * policy, and the globals are put back to defaults afterwards. The file tests go through a real
 * file system and skip where it refuses the attributes they need.
 */
#include "archiver/ops/xattrs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "case_name.h"
#include "support/error.h"
#include "temp_dir.h"

namespace {

TEST(attribute_records_written, keys_and_values_exactly_attributes_first)
{
    attribute_records records;
    // The explicit length keeps the bytes after the NUL. Newline and "=" are also the marks that
    // frame an extended record, so the value survives only if the parser goes by the record's
    // stated length.
    records.xattrs.push_back({"user.binary", std::string("a\0b\n=c", 6)});
    records.xattrs.push_back({"security.capability", std::string(20, '\1')});
    records.has_access_acl = true;
    records.access_acl = "user::rw-,user:alice:r--:1000,group::r--,mask::r--,other::---";
    records.has_default_acl = true;
    records.default_acl = "user::rwx,group::r-x,other::---";
    std::string data;
    append_attribute_records(records, &data);
    std::vector<extended_record> parsed;
    ASSERT_EQ(parse_extended_records(data.data(), data.size(), &parsed), ext_ok);
    // Two attributes and two ACLs make four records. Stopping here on another count keeps the
    // indexing below in range.
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[0].key, "SCHILY.xattr.user.binary");
    EXPECT_EQ(parsed[0].value, std::string("a\0b\n=c", 6));
    EXPECT_EQ(parsed[1].key, "SCHILY.xattr.security.capability");
    EXPECT_EQ(parsed[1].value, std::string(20, '\1'));
    EXPECT_EQ(parsed[2].key, "SCHILY.acl.access");
    EXPECT_EQ(parsed[2].value, records.access_acl);
    EXPECT_EQ(parsed[3].key, "SCHILY.acl.default");
    EXPECT_EQ(parsed[3].value, records.default_acl);
}

// ---------------------------------------------------------------------------
// Names covered

struct selection_case {
    int operation;  // operation_kind
    int format;     // header_format
    // 1 asks for the kind, -1 refuses it, and 0 leaves the choice to the operation, the format and
    // the filters.
    int xattrs, acls, selinux;
    std::vector<const char *> include, exclude;
    const char *name;
    bool selected;
};

// Clears the global options after each row, even one that failed, so that no row sees the filters
// of the one before.
class name_selection : public ::testing::TestWithParam<selection_case> {
protected:
    void TearDown() override
    {
        writable_settings = archiver_settings{};
        xattrs_reset_for_tests();
    }
};

// A row reads: operation, format, the three switches, include patterns, exclude patterns, name,
// answer. For example, "user.secret.key" passes the include pattern "user.*" and is then dropped
// by the exclude pattern "user.secret*". A switch of -1 wins even over an include pattern that
// matches.
const selection_case SELECTION_CASES[] = {
    // Creation: only --format=extended stores them by default.
    {op_create, fmt_legacy, 0, 0, 0, {}, {}, "user.a", false},
    {op_create, fmt_extended, 0, 0, 0, {}, {}, "user.a", true},
    {op_create, fmt_extended, 0, 0, 0, {}, {}, "security.selinux", true},
    {op_create, fmt_extended, 0, 0, -1, {}, {}, "security.selinux", false},
    {op_create, fmt_extended, -1, 0, 0, {}, {}, "user.a", false},
    {op_create, fmt_legacy, 1, 0, 0, {}, {}, "trusted.t", true},
    // --xattrs leaves the label to --selinux.
    {op_create, fmt_legacy, 1, 0, 0, {}, {}, "security.selinux", false},
    // The ACLs are never plain attributes.
    {op_create, fmt_extended, 1, 1, 1, {}, {}, "system.posix_acl_access", false},
    {op_create, fmt_extended, 1, 1, 1, {}, {}, "system.posix_acl_default", false},
    // Include first, then exclude; a filter alone asks for the attributes.
    {op_create, fmt_legacy, 0, 0, 0, {"user.*"}, {}, "user.a", true},
    {op_create, fmt_legacy, 0, 0, 0, {"user.*"}, {}, "trusted.a", false},
    {op_create, fmt_legacy, 0, 0, 0, {"user.*", "trusted.*"}, {}, "trusted.a", true},
    {op_create, fmt_legacy, 0, 0, 0, {"user.*"}, {"user.secret*"}, "user.secret.key", false},
    {op_create, fmt_legacy, 0, 0, 0, {}, {"user.b"}, "user.a", true},
    {op_create, fmt_legacy, -1, 0, 0, {"user.*"}, {}, "user.a", false},
};

TEST_P(name_selection, follows_the_options)
{
    const selection_case &c = GetParam();
    writable_settings.operation = static_cast<operation_kind>(c.operation);
    writable_settings.write_format = static_cast<header_format>(c.format);
    writable_settings.xattrs = c.xattrs;
    writable_settings.acls = c.acls;
    writable_settings.selinux = c.selinux;
    writable_settings.xattrs_include = c.include;
    writable_settings.xattrs_exclude = c.exclude;
    // Comes after the last option is stored and before the policy is asked for, so that a policy
    // from earlier settings cannot answer for this row.
    xattrs_reset_for_tests();
    EXPECT_EQ(xattr_name_selected(attributes_in_force(), c.name), c.selected);
}

INSTANTIATE_TEST_SUITE_P(table, name_selection, ::testing::ValuesIn(SELECTION_CASES),
                         [](const ::testing::TestParamInfo<selection_case> &info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores. "user.a" has a dot and occurs in several rows, so the
                             // index is handed over too.
                             return case_name(info.index, info.param.name);
                         });

TEST(attribute_policy_defaults, extraction_as_an_ordinary_user_takes_user_attributes_alone)
{
    // The default depends on the effective user, so this test and the next divide the two cases
    // between them. The skip comes before any global is changed and leaves nothing to restore.
    if (geteuid() == 0)
        GTEST_SKIP() << "runs as root: the ordinary user's default does not apply";
    writable_settings = archiver_settings{};
    writable_settings.operation = op_extract;
    xattrs_reset_for_tests();
    const attribute_policy &policy = attributes_in_force();
    EXPECT_TRUE(xattr_name_selected(policy, "user.a"));
    EXPECT_FALSE(xattr_name_selected(policy, "trusted.a"));
    EXPECT_FALSE(xattr_name_selected(policy, "security.selinux"));
    EXPECT_TRUE(policy.acls);
    // There is no fixture to clean up here. The checks above are EXPECTs, which do not end the
    // test, so a failed one still reaches these lines.
    writable_settings = archiver_settings{};
    xattrs_reset_for_tests();
}

TEST(attribute_policy_defaults, extraction_as_root_takes_everything)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    writable_settings = archiver_settings{};
    writable_settings.operation = op_extract;
    xattrs_reset_for_tests();
    const attribute_policy &policy = attributes_in_force();
    EXPECT_TRUE(xattr_name_selected(policy, "trusted.a"));
    EXPECT_TRUE(xattr_name_selected(policy, "security.selinux"));
    EXPECT_TRUE(policy.acls);
    writable_settings = archiver_settings{};
    xattrs_reset_for_tests();
}

// ---------------------------------------------------------------------------
// Files: reading what creation stores, and restoring it

class file_attributes : public temp_dir_fixture {
protected:
    // The base class runs first, because make_file() needs its directory. The options ask for
    // attributes and ACLs outright, so the tests do not hang on the default of a format. The base
    // state is reset as well, since later tests expect an exit status of 0.
    void SetUp() override
    {
        temp_dir_fixture::SetUp();
        diag_program_name = "stowa";
        base_reset_for_tests();
        writable_settings = archiver_settings{};
        writable_settings.operation = op_create;
        writable_settings.xattrs = 1;
        writable_settings.acls = 1;
        xattrs_reset_for_tests();
    }
    void TearDown() override
    {
        writable_settings = archiver_settings{};
        xattrs_reset_for_tests();
        temp_dir_fixture::TearDown();
    }
    // O_EXCL makes the open fail if the name exists, so a test must use a new name for each file.
    // Returns the full path.
    std::string make_file(const char *name)
    {
        std::string file = path(name);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
        EXPECT_GE(fd, 0);
        close(fd);
        return file;
    }
    // False (and the test skipped by the caller) where the file system
    // takes no user attributes.
    static bool set(const std::string &file, const char *name, const std::string &value)
    {
        return setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
    }
    static std::string get(const std::string &file, const char *name)
    {
        char buffer[65536];
        ssize_t got = lgetxattr(file.c_str(), name, buffer, sizeof buffer);
        return got < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(got));
    }
};

TEST_F(file_attributes, a_file_without_attributes_gives_no_records)
{
    std::string file = make_file("plain");
    struct stat status;
    ASSERT_EQ(lstat(file.c_str(), &status), 0);
    attribute_records records;
    records.xattrs.push_back({"user.stale", "x"});  // cleared first
    // There is no open descriptor here, so -1 is passed and the path alone leads to the file.
    EXPECT_TRUE(read_file_attributes(-1, file.c_str(), status, &records));
    EXPECT_TRUE(records.empty());
}

TEST_F(file_attributes, values_come_back_byte_for_byte_through_the_descriptor)
{
    std::string file = make_file("f");
    const std::string binary("a\0b\xff\n=", 6);
    // The second call is not made if the first fails, so errno belongs to the call that was
    // refused.
    if (!set(file, "user.binary", binary) || !set(file, "user.empty", ""))
        GTEST_SKIP() << "this file system takes no user.* attributes: " << strerror(errno);
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    attribute_records records;
    EXPECT_TRUE(read_file_attributes(fd, file.c_str(), status, &records));
    close(fd);
    ASSERT_EQ(records.xattrs.size(), 2u);
    std::string copy = make_file("copy");
    fd = open(copy.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Restores from the records just read, so the comparison below covers the whole way from one
    // file to the other.
    restore_file_xattrs(fd, copy.c_str(), copy.c_str(), records, '0');
    close(fd);
    EXPECT_EQ(get(copy, "user.binary"), binary);
    EXPECT_EQ(get(copy, "user.empty"), "");
    EXPECT_EQ(run_failures.exit_status, 0);
}

TEST_F(file_attributes, an_access_acl_is_archived_as_text_with_ids_and_restored)
{
    std::string file = make_file("acl");
    // The kernel's form: version 2, then tag, permissions and id per entry.
    struct entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    // Permissions are the usual octal digits, 6 for rw- and 4 for r--. An id of 0xffffffff means
    // the entry has none. So {0x02, 4, 54321} becomes "user:54321:r--:54321" below, with the
    // number in the name's place and again at the end, while {0x20, 0, 0xffffffff} becomes
    // "other::---".
    const entry entries[] = {{0x01, 6, 0xffffffff}, {0x02, 4, 54321}, {0x04, 4, 0xffffffff},
                             {0x10, 4, 0xffffffff}, {0x20, 0, 0xffffffff}};
    std::string kernel("\x02\0\0\0", 4);
    // Each entry is 2 + 2 + 4 = 8 bytes with no padding, so the array can be appended as raw
    // memory: 4 + 5 * 8 = 44 bytes in all.
    kernel.append(reinterpret_cast<const char *>(entries), sizeof entries);
    if (!set(file, "system.posix_acl_access", kernel))
        GTEST_SKIP() << "this file system takes no ACLs: " << strerror(errno);
    struct stat status;
    ASSERT_EQ(lstat(file.c_str(), &status), 0);
    attribute_records records;
    ASSERT_TRUE(read_file_attributes(-1, file.c_str(), status, &records));
    EXPECT_TRUE(records.xattrs.empty());  // the ACL is not a plain attribute
    ASSERT_TRUE(records.has_access_acl);
    // No user 54321 here: the number stands in for the name.
    EXPECT_EQ(records.access_acl, "user::rw-,user:54321:r--:54321,group::r--,mask::r--,other::---");

    // The first half ran as creation. The operation changes to extraction here, and the reset must
    // follow before anything is restored.
    writable_settings.operation = op_extract;
    xattrs_reset_for_tests();
    std::string copy = make_file("copy");
    restore_file_acls(-1, copy.c_str(), copy.c_str(), records, '0');
    // The text must turn back into the very bytes that were set on the first file, ids and order
    // of entries included.
    EXPECT_EQ(get(copy, "system.posix_acl_access"), kernel);
    EXPECT_EQ(run_failures.exit_status, 0);
}

TEST_F(file_attributes, an_acl_that_cannot_be_restored_is_warned_about_and_left_off)
{
    writable_settings.operation = op_extract;
    xattrs_reset_for_tests();
    std::string file = make_file("f");
    const char *texts[] = {
        "user::rw-,bogus::r--,group::r--,other::---",   // unknown tag
        "user::rw-,user:alice,group::r--,other::---",   // malformed
        "user::rw-,user:no-such-user-here:r--,group::r--,other::---",  // no id for it
        "user::rw-,other::---",                          // no group entry
    };
    for (const char *text : texts) {
        attribute_records records;
        // The flag says that an ACL is present; the text is set along with it.
        records.has_access_acl = true;
        records.access_acl = text;
        restore_file_acls(-1, file.c_str(), file.c_str(), records, '0');
        EXPECT_EQ(get(file, "system.posix_acl_access"), "<none>") << text;
    }
    // Warnings only: the member is extracted.
    EXPECT_EQ(run_failures.exit_status, 0);
}

}  // namespace

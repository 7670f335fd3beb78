// Known-answer tests of the ACL text form as archives carry it.
#include "archiver/ops/acl_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace {

struct parse_case {
    const char *text;
    acl_text_status status;
    // The entries as format_acl_entry writes them, joined by commas; for a
    // failure, the entry reported.
    const char *expected;
};

const parse_case PARSE_CASES[] = {
    {"user::rw-,group::r--,other::---", acl_text_ok, "user::rw-,group::r--,other::---"},
    // Newlines separate entries as commas do; blanks around them and empty
    // entries are passed over.
    {"user::rw-\n group::r--\n\nother::---\n", acl_text_ok, "user::rw-,group::r--,other::---"},
    {"user::rw-,user:alice:r--:1000,mask::r--,other::---", acl_text_ok,
     "user::rw-,user:alice:r--:1000,mask::r--,other::---"},
    // After the permissions only ":DIGITS" counts; the rest is ignored.
    {"user:alice:r--\t#effective:r--", acl_text_ok, "user:alice:r--"},
    {"user:alice:rw-:1000:extra", acl_text_ok, "user:alice:rw-:1000"},
    {"group:staff:r-x:abc", acl_text_ok, "group:staff:r-x"},
    // An id on an unnamed entry means nothing.
    {"user::rwx:0", acl_text_ok, "user::rwx"},
    // One-letter tags, permissions in any order, and the two-field forms
    // of mask and other.
    {"u::rw,g::r,m:rx,o:-", acl_text_ok, "user::rw-,group::r--,mask::r-x,other::---"},
    {"g:wheel:xwr", acl_text_ok, "group:wheel:rwx"},
    {"# file: x\nuser::r--", acl_text_ok, "user::r--"},
    {"", acl_text_ok, ""},
    {"user::rw-,everyone@:rwx:allow,other::---", acl_text_unknown_tag, "everyone@:rwx:allow"},
    {"user::rw-,user:alice", acl_text_malformed, "user:alice"},
    {"user:alice:", acl_text_malformed, "user:alice:"},
    {"user:alice:q--", acl_text_malformed, "user:alice:q--"},
    {"mask:alice:r--", acl_text_malformed, "mask:alice:r--"},
    {"user:r--", acl_text_malformed, "user:r--"},
    {"nocolon", acl_text_malformed, "nocolon"},
    // An id beyond 32 bits is no id.
    {"user:alice:r--:4294967296", acl_text_malformed, "user:alice:r--:4294967296"},
};

class acl_text_parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(acl_text_parse, known_answers)
{
    const parse_case &c = GetParam();
    std::vector<acl_text_entry> entries;
    std::string bad;
    EXPECT_EQ(parse_acl_text(c.text, &entries, &bad), c.status);
    if (c.status != acl_text_ok) {
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(bad, c.expected);
        return;
    }
    std::string joined;
    for (const acl_text_entry &entry : entries) {
        if (!joined.empty())
            joined += ',';
        joined += format_acl_entry(entry);
    }
    EXPECT_EQ(joined, c.expected);
    EXPECT_TRUE(bad.empty());
}

INSTANTIATE_TEST_SUITE_P(table, acl_text_parse, ::testing::ValuesIn(PARSE_CASES),
                         [](const ::testing::TestParamInfo<parse_case> &info) {
                             const char *text = info.param.text;
                             return case_name(info.index, *text ? text : "empty");
                         });

TEST(acl_text, named_entry_keeps_qualifier_id_and_bits)
{
    std::vector<acl_text_entry> entries;
    std::string bad;
    ASSERT_EQ(parse_acl_text("group:no such group here:-w-:4321", &entries, &bad), acl_text_ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tag, ACL_TAG_GROUP);
    EXPECT_EQ(entries[0].qualifier, "no such group here");
    EXPECT_TRUE(entries[0].has_id);
    EXPECT_EQ(entries[0].id, 4321u);
    EXPECT_EQ(entries[0].perms, ACL_PERM_WRITE);
}

}  // namespace

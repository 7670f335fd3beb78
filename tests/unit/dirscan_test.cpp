// What creation takes from a directory: entry names sorted by bytes, the
// version-control names found in any component of a path, and the names
// of editors' backups.
#include "archiver/ops/dirscan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A block of names as the directory reader gives them.
std::string entry_block(const std::vector<std::string> &names)
{
    std::string block;
    for (const std::string &name : names)
        block += name + '\0';
    return block + '\0';
}

TEST(dirscan, entries_sorted_by_bytes)
{
    // Upper case before lower, punctuation by its code, bytes above 127
    // last, a prefix before its longer names.
    std::string block = entry_block({"b", "a", "\xc3\xa9t\xc3\xa9", "B", "_x", "a0", "a", "~", "Z"});
    std::string sorted = entry_block({"B", "Z", "_x", "a", "a", "a0", "b", "~", "\xc3\xa9t\xc3\xa9"});
    sort_entry_names(block.data());
    EXPECT_EQ(sorted, block);

    std::string empty = entry_block({});
    sort_entry_names(empty.data());
    EXPECT_EQ(std::string(1, '\0'), empty);
}

struct vcs_case {
    const char *path;
    bool excluded;
};

TEST(dirscan, version_control_components)
{
    const vcs_case cases[] = {
        {".git", true},
        {"proj/.git", true},
        {"proj/.git/objects/ab", true},
        {"/abs/CVS/Root", true},
        {"a//.svn//x", true},
        {"proj/.gitignore", true},
        {"{arch}", true},
        {"_darcs/prefs", true},
        {"proj/.github/ci.yml", false},
        {"proj/git", false},
        {"proj/.gitx", false},
        {"proj/x.git", false},
        {"CVSROOT/x", false},
        {"cvs", false},
        {"", false},
        {"/", false},
    };
    for (const vcs_case &c : cases)
        EXPECT_EQ(c.excluded, has_vcs_component(c.path)) << '"' << c.path << '"';
}

struct backup_case {
    const char *path;
    bool backup;
};

TEST(dirscan, backup_names)
{
    const backup_case cases[] = {
        {"a~", true},        {"dir/a.c~", true},   {".a~", true},    {"~", true},
        {"#a#", true},       {"dir/#a.c#", true},  {"##", true},     {".#a", true},
        {"dir/.#lock", true},
        {"a", false},        {"a~b", false},       {"~a", false},    {"#a", false},
        {"a#", false},       {"#", false},         {".a#", false},   {"a.#b", false},
        // Only the final component counts.
        {"a~/b", false},     {"#d#/b", false},     {".#d/b", false}, {"", false},
    };
    for (const backup_case &c : cases)
        EXPECT_EQ(c.backup, is_backup_name(c.path)) << '"' << c.path << '"';
}

}  // namespace

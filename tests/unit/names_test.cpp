// Member selection: exclusion patterns and their flags, matching members
// against the name list, the argument queue, pattern files and the id
// caches. The lists are process-wide, so each case that fills them runs in
// a forked child (run_child).
#include "archiver/ops/names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/format/header.h"
#include "archiver/ops/settings.h"
#include "tests/unit/child_run.h"

namespace {

constexpr int WILD = XF_WILDCARDS;
constexpr int LEAD = FNM_LEADING_DIR;

struct exclusion_case {
    const char *what;
    const char *pattern;
    int options;
    const char *name;
    bool excluded;
};

TEST(names_exclusion, patterns_and_their_flags)
{
    const exclusion_case cases[] = {
        {"whole name", "b", WILD | LEAD, "b", true},
        {"a tail after a slash", "b", WILD | LEAD, "a/b", true},
        {"not a part of a component", "b", WILD | LEAD, "ab", false},
        {"leading directory", "b", WILD | LEAD, "b/c", true},
        {"no leading directory without the flag", "b", WILD, "b/c", false},
        {"anchored: no tails", "b", WILD | LEAD | XF_ANCHORED, "a/b", false},
        {"anchored keeps leading directories", "b", WILD | LEAD | XF_ANCHORED, "b/c", true},
        // The tail after "//" starts after the second slash only.
        {"double slash", "b", WILD, "a//b", true},
        {"wildcard matches a slash", "a*c", WILD, "a/b/c", true},
        {"no slash matching", "a*c", WILD | FNM_PATHNAME | XF_ANCHORED, "a/b/c", false},
        {"case folding", "README", WILD | FNM_CASEFOLD, "x/readme", true},
        {"case kept", "README", WILD, "x/readme", false},
        {"plain text: star is literal", "*.o", LEAD, "x.o", false},
        {"plain text matches itself", "*.o", LEAD, "d/*.o", true},
        {"plain text with leading directory", "d", LEAD, "d/e", true},
        {"plain text without leading directory", "d", 0, "d/e", false},
        {"plain text folding", "D", FNM_CASEFOLD, "x/d", true},
        // 0x20 means anchored here; it must not turn on extended patterns.
        {"anchored wildcard without extended patterns", "+(a)", WILD | XF_ANCHORED, "a", false},
        {"anchored wildcard matching literally", "+(a)", WILD | XF_ANCHORED, "+(a)", true},
    };
    for (const exclusion_case &c : cases) {
        SCOPED_TRACE(c.what);
        child_result r = run_child([&] {
            add_exclusion(c.pattern, c.options);
            _exit(is_excluded(c.name) ? 10 : 11);
        });
        EXPECT_EQ(r.status, c.excluded ? 10 : 11);
    }
}

TEST(names_exclusion, nothing_is_excluded_by_an_empty_list)
{
    EXPECT_FALSE(is_excluded("anything"));
}

// Patterns from a file: the text up to each terminator, and what follows
// the last one.
TEST(names_exclusion, patterns_from_a_file)
{
    char path[] = "/tmp/names_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char content[] = "alpha\n\nsub/beta\ngam*";
    ASSERT_EQ(write(fd, content, sizeof content - 1), static_cast<ssize_t>(sizeof content - 1));
    close(fd);
    child_result r = run_child([&] {
        if (add_exclusions_from_file(path, WILD | LEAD, '\n') != 0)
            _exit(3);
        std::string verdicts;
        for (const char *name : {"alpha", "x/sub/beta", "gamma", "beta", "delta", "dir/"})
            verdicts += is_excluded(name) ? '1' : '0';
        fputs(verdicts.c_str(), stdout);
    });
    unlink(path);
    // The empty line is an empty pattern: it matches the empty tail of "dir/".
    EXPECT_EQ(r.out, "111001");
    EXPECT_EQ(r.status, 0) << r.err;

    errno = 0;
    EXPECT_EQ(add_exclusions_from_file("/nonexistent/patterns", WILD, '\n'), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(names_match, empty_list_selects_everything_unless_a_list_file_was_given)
{
    child_result r = run_child([] {
        bool without = names_match_member("x");
        run_settings.files_from = "list";
        bool with = names_match_member("x");
        _exit((without ? 10 : 0) + (with ? 1 : 0));
    });
    EXPECT_EQ(r.status, 10);
}

TEST(names_find, finds_without_marking)
{
    child_result r = run_child([] {
        names_add_entry("a", 0);
        name_entry *e = names_find("a/b");
        _exit(e && !e->found && names_find("b") == nullptr ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
}

TEST(names_join, paths)
{
    struct {
        const char *directory, *name, *expected;
    } cases[] = {
        {"dir", "f", "dir/f"}, {"dir/", "f", "dir/f"}, {"", "f", "f"}, {"/", "f", "/f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_join(c.directory, c.name), c.expected) << c.directory;
}

TEST(names_up_to_date, remembers_copies_of_names)
{
    child_result r = run_child([] {
        char name[] = "some/file";
        mark_up_to_date(name);
        mark_up_to_date(name);
        name[0] = 'S';
        _exit(is_up_to_date("some/file") && !is_up_to_date("Some/file") ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
}

TEST(names_ids, known_and_unknown_ids)
{
    char field[NAME_FIELD_SIZE];
    std::memset(field, 'x', sizeof field);
    uid_to_user_name(0, field);
    EXPECT_EQ(std::string(field, strnlen(field, sizeof field)), "root");
    EXPECT_EQ(field[4], '\0');

    gid_to_group_name(0, field);
    EXPECT_EQ(std::string(field, strnlen(field, sizeof field)), "root");

    std::memset(field, 'x', sizeof field);
    uid_to_user_name(3999999999u, field);
    EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, '\0'));
    // Asked again, the remembered miss answers the same.
    uid_to_user_name(3999999999u, field);
    EXPECT_EQ(field[0], '\0');

    uid_t uid = 77;
    EXPECT_TRUE(user_name_to_uid("root", &uid));
    EXPECT_EQ(uid, 0u);
    EXPECT_FALSE(user_name_to_uid("no-such-user-here", &uid));
    EXPECT_FALSE(user_name_to_uid("no-such-user-here", &uid));
    gid_t gid = 77;
    EXPECT_TRUE(group_name_to_gid("root", &gid));
    EXPECT_EQ(gid, 0u);
}

// A header's name field holds 32 bytes and need not end in a NUL: the
// lookup reads no further (the sanitizer build catches a longer read of
// this exactly-sized allocation).
TEST(names_ids, a_full_32_byte_name_is_read_as_32_bytes)
{
    char *field = static_cast<char *>(std::malloc(NAME_FIELD_SIZE));
    std::memset(field, 'r', NAME_FIELD_SIZE);
    uid_t uid = 5;
    EXPECT_FALSE(user_name_to_uid(field, &uid));
    EXPECT_EQ(uid, 5u);
    gid_t gid = 5;
    EXPECT_FALSE(group_name_to_gid(field, &gid));
    // The miss is remembered: the same 32 bytes are not looked up again.
    EXPECT_FALSE(user_name_to_uid(field, &uid));
    std::memcpy(field, "root", 5);
    EXPECT_TRUE(user_name_to_uid(field, &uid));
    EXPECT_EQ(uid, 0u);
    std::free(field);
}

}  // namespace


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

#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/layout.h"
#include "archiver/format/owners.h"
#include "tests/unit/child_run.h"
#include "tests/unit/temp_dir.h"

namespace {

// Short names for the two flags the rows combine most. LEAD lets a pattern match a leading part of
// the name that ends before a slash, so "b" also takes "b/c"; without WILD the pattern is compared
// as plain text.
constexpr int WILD = XF_WILDCARDS;
constexpr int LEAD = FNM_LEADING_DIR;

// One pattern, added with its options to an otherwise empty list, and one name to test against it.
struct exclusion_case {
    const char *what;
    const char *pattern;
    int options;
    const char *name;
    bool excluded;
};

TEST(names_exclusion, patterns_and_their_flags)
{
    // A name is tried whole and then, unless XF_ANCHORED is set, from after its slashes: for "a/b"
    // the tail "b" matches the pattern "b", while "ab" has no slash and so no tail to try.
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
        // A child for each row keeps its pattern from reaching the next row, as the parent's list
        // is never touched.
        child_result r = run_child([&] {
            add_exclusion(c.pattern, c.options);
            // The verdict travels as 10 or 11 and not as 0 or 1, so that a child which ends in
            // some ordinary way of its own is not taken for an answer.
            _exit(is_excluded(c.name) ? 10 : 11);
        });
        EXPECT_EQ(r.status, c.excluded ? 10 : 11);
    }
}

TEST(names_exclusion, nothing_is_excluded_by_an_empty_list)
{
    // Asked in the test process itself, which works because the patterns of the other cases are
    // added in children. Adding one in the parent would make this result depend on the order of
    // the tests.
    EXPECT_FALSE(is_excluded("anything"));
}

// Patterns from a file: the text up to each terminator, and what follows
// the last one.
TEST(names_exclusion, patterns_from_a_file)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array; the
    // child then reads the finished path from it.
    char path[] = "/tmp/names_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The last line has no terminator on purpose, so "gam*" counts only if the text left at end of
    // file is taken as a pattern. The writes below use sizeof minus one to keep the literal's NUL
    // out of the file.
    const char content[] = "alpha\n\nsub/beta\ngam*";
    ASSERT_EQ(write(fd, content, sizeof content - 1), static_cast<ssize_t>(sizeof content - 1));
    close(fd);
    child_result r = run_child([&] {
        if (add_exclusions_from_file(path, WILD | LEAD, '\n') != 0)
            _exit(3);
        std::string verdicts;
        // Expected in turn: "alpha" is matched whole, "x/sub/beta" by its tail, "gamma" by the
        // wildcard. "beta" is not matched, since "sub/beta" needs both components, and "delta"
        // fits nothing.
        for (const char *name : {"alpha", "x/sub/beta", "gamma", "beta", "delta", "dir/"})
            verdicts += is_excluded(name) ? '1' : '0';
        fputs(verdicts.c_str(), stdout);
    });
    // The child has already ended when run_child hands back its status, so the file is no longer
    // needed.
    unlink(path);
    // The empty line is an empty pattern: it matches the empty tail of "dir/".
    EXPECT_EQ(r.out, "111001");
    EXPECT_EQ(r.status, 0) << r.err;

    // Cleared first so that the ENOENT checked below must come from this call and not from an
    // earlier failure.
    errno = 0;
    EXPECT_EQ(add_exclusions_from_file("/nonexistent/patterns", WILD, '\n'), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The entries to put in the list, in order, and one member name to test against all of them.
struct match_case {
    const char *what;
    std::vector<const char *> names;
    const char *member;
    bool matched;
};

TEST(names_match, members_against_the_list)
{
    const match_case cases[] = {
        {"exact", {"dir"}, "dir", true},
        {"below", {"dir"}, "dir/file", true},
        {"not a longer name", {"dir"}, "dirt", false},
        {"shorter member", {"dir/file"}, "dir", false},
        {"pattern over slashes", {"*.c"}, "src/x.c", true},
        {"pattern with a leading directory", {"s*c"}, "src/x.c", true},
        {"bracket pattern", {"[ab]"}, "b", true},
        {"second entry", {"x", "y"}, "y/z", true},
        {"first byte differs", {"abc"}, "xbc", false},
        {"empty name matches only the empty member", {""}, "", true},
    };
    for (const match_case &c : cases) {
        SCOPED_TRACE(c.what);
        child_result r = run_child([&] {
            for (const char *name : c.names)
                names_add_entry(name, 0);
            bool matched = names_match_member(c.member);
            bool any_found = false;
            for (name_entry *e = names_list_head(); e; e = e->next)
                any_found |= e->found;
            // The status carries two answers: the tens say whether the member matched, the units
            // whether some entry was marked found. Only 11 and 20 are accepted, so a match that
            // marks nothing (10) and a mark without a match (21) both fail.
            _exit((matched ? 10 : 20) + (any_found ? 1 : 0));
        });
        EXPECT_EQ(r.status, c.matched ? 11 : 20);
    }
}

// Like match_case, but the row names the entry that must take the match when several could.
struct first_match_case {
    const char *what;
    std::vector<const char *> names;
    const char *member;
    int matched_entry;  // place in the list of the entry marked found; -1: none
};

TEST(names_match, the_first_matching_entry_in_list_order_is_marked)
{
    const first_match_case cases[] = {
        {"deeper literal first", {"a/b", "a"}, "a/b/c", 0},
        {"shallower literal first", {"x", "a", "a/b"}, "a/b/c", 1},
        {"pattern before a literal", {"*c", "a/b"}, "a/b/c", 0},
        {"literal before a pattern", {"a/b", "*c"}, "a/b/c", 0},
        {"pattern between literals", {"q", "*/c", "a"}, "a/b/c", 1},
        {"only a later pattern", {"a/x", "b", "a/*"}, "a/b", 2},
        {"same text twice", {"z", "a", "a"}, "a", 1},
        {"a text ending in a slash", {"a/"}, "a//b", 0},
        {"a longer text than the member", {"a/b/c/d"}, "a/b/c", -1},
        {"a part that is no prefix", {"b/c"}, "a/b/c", -1},
        {"an empty part never matches", {"", "x"}, "/x", -1},
    };
    for (const first_match_case &c : cases) {
        SCOPED_TRACE(c.what);
        child_result r = run_child([&] {
            for (const char *name : c.names)
                names_add_entry(name, 0);
            // The return value is ignored here; the marks left on the entries are what this case
            // reads.
            names_match_member(c.member);
            int place = 0, found = -1;
            // Keeps the lowest marked place. For "x", "a", "a/b" and the member "a/b/c" that is 1:
            // "a" comes before the closer "a/b", so list order decides and not the length of the
            // match.
            for (name_entry *e = names_list_head(); e; e = e->next, ++place)
                if (e->found && found < 0)
                    found = place;
            // An exit status cannot be negative, so places are shifted by one: 0 means no entry
            // was marked, 1 means the first entry.
            _exit(found + 1);
        });
        EXPECT_EQ(r.status, c.matched_entry + 1);
    }
}

TEST(names_match, many_names_and_names_added_after_matching)
{
    child_result r = run_child([] {
        std::vector<std::string> texts;
        // The entries run from "dir/0" to "dir/4999", so "dir/5000" is the first number with no
        // entry.
        for (int i = 0; i < 5000; ++i)
            texts.push_back("dir/" + std::to_string(i));
        for (const std::string &t : texts)
            names_add_entry(t.c_str(), 0);
        std::string verdicts;
        // Below the last entry, just past the end, the bare parent and an exact name: 1, 0, 0, 1.
        // The parent "dir" is not selected by entries that lie below it.
        for (const char *member : {"dir/4999/file", "dir/5000", "dir", "dir/17"})
            verdicts += names_match_member(member) ? '1' : '0';
        // An entry added after the list was used is matched too.
        names_add_entry("late", 0);
        verdicts += names_match_member("late/x") ? '1' : '0';
        fputs(verdicts.c_str(), stdout);
    });
    EXPECT_EQ(r.out, "10011");
}

TEST(names_match, members_in_list_order_and_out_of_it)
{
    child_result r = run_child([] {
        for (const char *name : {"a", "b", "b", "c/d", "c"})
            names_add_entry(name, 0);
        std::string verdicts;
        // The first four members follow the list and the later ones go back in it, with the
        // unknown "zz" between, so a match may not depend on the list being walked forward only.
        // "c/d/e" is taken by "c/d", which stands before "c".
        for (const char *member : {"a", "b", "c/d", "c", "b", "zz", "a", "c/d/e"})
            verdicts += names_match_member(member) ? '1' : '0';
        verdicts += ' ';
        // The second "b" is never the first match of anything.
        for (name_entry *e = names_list_head(); e; e = e->next)
            verdicts += e->found ? 'f' : '-';
        fputs(verdicts.c_str(), stdout);
    });
    EXPECT_EQ(r.out, "11111011 ff-ff");
}

TEST(names_match, no_recursion_keeps_the_prefix_rule_but_patterns_match_whole_names)
{
    child_result r = run_child([] {
        // Set before the entries are added, so that both adding and matching run with recursion
        // off.
        writable_settings.recursion = 0;
        names_add_entry("dir", 0);
        names_add_entry("s*", 0);
        std::string verdicts;
        // "dir/x" is still selected through the literal "dir": turning recursion off does not
        // narrow the prefix rule for members.
        for (const char *member : {"dir/x", "src", "src/x"})
            verdicts += names_match_member(member) ? '1' : '0';
        fputs(verdicts.c_str(), stdout);
    });
    EXPECT_EQ(r.out, "111");  // fnmatch's '*' also matches '/'
}

TEST(names_match, empty_list_selects_everything_unless_a_list_file_was_given)
{
    // The tens stand for the answer without a list file, the units for the answer with one, so 10
    // means selected first and refused afterwards.
    child_result r = run_child([] {
        bool without = names_match_member("x");
        // Only the setting is filled in and the list stays empty. An empty list then means that
        // the list file named nothing, so no member may be selected.
        writable_settings.files_from = "list";
        bool with = names_match_member("x");
        _exit((without ? 10 : 0) + (with ? 1 : 0));
    });
    EXPECT_EQ(r.status, 10);
}

TEST(names_match, starting_file_selects_everything_from_its_member_on)
{
    child_result r = run_child([] {
        writable_settings.starting_file = true;
        names_add_entry("k", 0);
        std::string verdicts;
        // The answer depends on the calls before it: "a" is refused, "k" matches its entry, and
        // from then on "b" and "c" are taken although no entry names them.
        for (const char *member : {"a", "k", "b", "c"})
            verdicts += names_match_member(member) ? '1' : '0';
        fputs(verdicts.c_str(), stdout);
    });
    EXPECT_EQ(r.out, "0111");
}

TEST(names_find, finds_without_marking)
{
    child_result r = run_child([] {
        names_add_entry("a", 0);
        // The prefix rule holds here too, so "a/b" returns the entry "a"; unlike
        // names_match_member, the lookup must leave its found mark unset.
        name_entry *e = names_find("a/b");
        _exit(e && !e->found && names_find("b") == nullptr ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
}

TEST(names_queue, arguments_lose_trailing_slashes_and_chdir_pairs_change_directory)
{
    child_result r = run_child([] {
        // The queue cases keep one order of calls: names_init, then the arguments, then
        // names_open_list, then reading.
        names_init();
        // The last argument holds a backslash and a letter t, which come back as one tab. "//"
        // shrinks to "/" and not to nothing, as the root must keep its slash.
        for (const char *arg : {"a//", "/", "//", "-C", "/tmp", "x", "t\\tab"})
            names_queue_arg(arg);
        names_open_list();
        std::string seen;
        const char *name;
        while ((name = names_read_next(true)) != nullptr)
            seen += std::string(name) + "|";
        char cwd[256];
        // "-C" and "/tmp" are never returned as names; the working directory after the loop shows
        // that the pair was carried out.
        seen += getcwd(cwd, sizeof cwd) ? cwd : "?";
        fputs(seen.c_str(), stdout);
    });
    EXPECT_EQ(r.out, "a|/|/|x|t\tab|/tmp");
}

TEST(names_queue, list_file_follows_the_arguments)
{
    child_result r = run_child(
        [] {
            names_init();
            names_queue_arg("first");
            // "-" makes standard input the list file; the text passed as run_child's second
            // argument is what the child reads there.
            writable_settings.files_from = "-";
            names_open_list();
            std::string seen;
            const char *name;
            while ((name = names_read_next(false)) != nullptr)
                seen += std::string(name) + "|";
            fputs(seen.c_str(), stdout);
        },
        "one\n\n two\r\nlast");
    // Only the newline ends a name: the blank line gives an empty name, the leading space and the
    // carriage return stay, and "last" counts without a newline.
    EXPECT_EQ(r.out, "first|one|| two\r|last|");
}

TEST(names_collect, trailing_chdir_leaves_a_placeholder)
{
    child_result r = run_child([] {
        names_init();
        names_queue_arg("-C");
        names_queue_arg("/tmp");
        names_open_list();
        names_collect();
        name_entry *head = names_list_head();
        // With no name after the pair there is still one entry, which carries the directory change
        // in its dir_index. Statuses 1 and 2 tell a wrong entry apart from a wrong match.
        if (!head || !head->is_placeholder || head->dir_index == 0 || head->next)
            _exit(1);
        // This call uses up the placeholder: it matches any member, and afterwards the list is
        // empty and the working directory is "/tmp".
        bool matched = names_match_member("anything");
        char cwd[256];
        fputs(getcwd(cwd, sizeof cwd) ? cwd : "?", stdout);
        // _exit does not flush stdio buffers, so without this the directory just written could be
        // lost.
        fflush(stdout);
        _exit(matched && !names_list_head() ? 0 : 2);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "/tmp");
}

TEST(names_collect, same_order_takes_one_name_at_a_time)
{
    child_result r = run_child([] {
        // Set before names_collect, which then loads only the first name and leaves the rest in
        // the queue.
        writable_settings.same_order = true;
        names_init();
        for (const char *arg : {"b", "d", "never"})
            names_queue_arg(arg);
        names_open_list();
        names_collect();
        std::string verdicts;
        // "a" fails against "b" and "b" marks it found. "c" finds it used up, so "d" is loaded,
        // and fails; "d" then matches. A name is replaced only once it has been found.
        for (const char *member : {"a", "b", "c", "d", "e"})
            verdicts += names_match_member(member) ? '1' : '0';
        fputs(verdicts.c_str(), stdout);
        fputs(names_list_head() ? names_list_head()->text.c_str() : "-", stdout);
    });
    // Trying "e" against the found "d" already loads "never".
    EXPECT_EQ(r.out, "01010never");
}

TEST(names_join, paths)
{
    struct {
        const char *directory, *name, *expected;
    } cases[] = {
        {"dir", "f", "dir/f"}, {"dir/", "f", "dir/f"}, {"", "f", "f"}, {"/", "f", "/f"},
    };
    // A slash is put in only when the directory is not empty and does not already end in one, so
    // "" gives "f" and not "/f".
    for (const auto &c : cases)
        EXPECT_EQ(path_join(c.directory, c.name), c.expected) << c.directory;
}

// The newest copy of a name counts, whatever order the copies come in, and
// the name is kept as a copy of its own.
TEST(names_up_to_date, the_newest_copy_of_a_name_decides)
{
    child_result r = run_child([] {
        char name[] = "some/file";
        note_archived_copy(name, 200);
        note_archived_copy(name, 100);
        // Changing the caller's buffer shows whether the name was copied: a table that kept the
        // pointer would now know "Some/file" and have lost "some/file".
        name[0] = 'S';
        struct stat as_old {}, newer {};
        as_old.st_mtime = 200;
        newer.st_mtime = 201;
        // The limit is inclusive: 200 equals the newest copy and is up to date, 201 is newer and
        // is not. Had the later call with 100 replaced 200, the first check would fail.
        bool right = is_up_to_date("some/file", as_old) && !is_up_to_date("some/file", newer) &&
                     !is_up_to_date("Some/file", as_old);
        _exit(right ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
}

TEST(names_ids, known_and_unknown_ids)
{
    char field[NAME_FIELD_SIZE];
    std::memset(field, 'x', sizeof field);
    // The field is filled with 'x' beforehand, so the NUL found after the four letters must have
    // been written by the call. This relies on the system naming user 0 "root".
    uid_to_user_name(0, field);
    EXPECT_EQ(std::string(field, strnlen(field, sizeof field)), "root");
    EXPECT_EQ(field[4], '\0');

    gid_to_group_name(0, field);
    EXPECT_EQ(std::string(field, strnlen(field, sizeof field)), "root");

    std::memset(field, 'x', sizeof field);
    // An id without an account must clear the whole field, not just its first byte, so all the
    // bytes are compared.
    uid_to_user_name(3999999999u, field);
    EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, '\0'));
    // Asked again, the remembered miss answers the same.
    uid_to_user_name(3999999999u, field);
    EXPECT_EQ(field[0], '\0');

    // A start value other than 0 shows that the call really stored root's id.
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
    // The 5 must survive the failed lookup: a miss leaves the caller's id as it was.
    uid_t uid = 5;
    EXPECT_FALSE(user_name_to_uid(field, &uid));
    EXPECT_EQ(uid, 5u);
    gid_t gid = 5;
    EXPECT_FALSE(group_name_to_gid(field, &gid));
    // The miss is remembered: the same 32 bytes are not looked up again.
    EXPECT_FALSE(user_name_to_uid(field, &uid));
    // Copies the NUL as well and leaves the letters 'r' after it, so the name must end at the NUL.
    // The miss remembered for the full field must not answer for this shorter name.
    std::memcpy(field, "root", 5);
    EXPECT_TRUE(user_name_to_uid(field, &uid));
    EXPECT_EQ(uid, 0u);
    std::free(field);
}

}  // namespace

namespace {

// Stands in for the directory scan. A result is a run of entries, each a letter, a name and a NUL,
// closed by the literal's own final NUL; nullptr means the directory is unknown. Only the tail of
// the path is compared, as the temporary directory in front of it varies.
const char *fake_scan(const char *name, uint64_t)
{
    std::string n = name;
    // The length test must come first: for a shorter name the subtraction would wrap around and
    // compare would throw.
    if (n.size() >= 2 && n.compare(n.size() - 2, 2, "/a") == 0)
        return "Dx\0Nfile\0Dy\0";
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, "/a/x") == 0)
        return "";
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, "/a/y") == 0)
        return "Yz\0";
    return nullptr;
}

class names_expand : public temp_dir_fixture {};

TEST_F(names_expand, directories_first_then_names_with_scanned_subdirectories)
{
    const std::string &base = dir;
    ASSERT_EQ(mkdir((base + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/b").c_str(), 0755), 0);
    int fd = open((base + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);

    child_result r = run_child([&] {
        // The hook has to be in place before names_expand_dirs, which calls it. Setting it in the
        // child leaves the parent's hook alone.
        incremental_hooks.scan_directory = fake_scan;
        names_init();
        std::string b = base + "/b", f = base + "/f", a = base + "/a", missing = base + "/missing";
        // Queued out of order, with the directories and files mixed, so the sorted result below
        // can only come from the expansion.
        for (const std::string *name : {&b, &f, &a, &missing})
            names_queue_arg(name->c_str());
        names_open_list();
        names_expand_dirs();
        std::string order;
        for (name_entry *e = names_list_head(); e; e = e->next) {
            // Each entry is written as its path below the base, "!" if it is marked found, then
            // "+" for a list with contents, "0" for an empty list and "-" for none.
            order += e->text.substr(base.size()) + (e->found ? "!" : "");
            order += e->dir_contents ? (*e->dir_contents ? "+" : "0") : "-";
            order += " ";
        }
        order += "|";
        // Walks the names a second time through the public call until it returns null; the names
        // must come in the order of the list.
        while (const char *name = names_next_unvisited())
            order += std::string(name).substr(base.size()) + " ";
        fputs(order.c_str(), stdout);
    });
    // Scanned directories come first by name; a directory the scan knows
    // nothing of gets an empty list; files and failures follow by name.
    EXPECT_EQ(r.out, "/a+ /a/x0 /a/y+ /b0 /f- /missing- |/a /a/x /a/y /b /f /missing ");
    // The failed name is reported but stays in the list, as the expected order above shows.
    EXPECT_NE(r.err.find("/missing: Cannot stat"), std::string::npos) << r.err;
}

}  // namespace

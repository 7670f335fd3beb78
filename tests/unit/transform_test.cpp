// Member name rewriting: the expression parser, substitution with groups,
// flags and empty matches, scopes, and the stripping of leading components.
#include "archiver/ops/transform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct substitution_case {
    const char *expression;
    const char *name;
    const char *expected;
};

TEST(transform, substitution)
{
    const substitution_case cases[] = {
        {"s/a/b/", "banana", "bbnana"},
        {"s/a/b/g", "banana", "bbnbnb"},
        {"s/a/b/2", "banana", "banbna"},
        {"s/a/b/2g", "banana", "banbnb"},
        {"s/a/b/4", "banana", "banana"},  // fewer matches than asked for
        {"s/A/b/i", "bAnana", "bbnana"},
        {"s/A/b/ig", "bAnAna", "bbnbnb"},
        {"s/x/y/", "banana", "banana"},
        // Any delimiter; an escaped delimiter is that character.
        {"s,^src/,pkg/,", "src/a.c", "pkg/a.c"},
        {"s|/|\\||g", "a/b/c", "a|b|c"},
        {"s#a\\#b#X#", "a#b", "X"},
        // Groups, the whole match, and escaped specials.
        {"s/(.*)\\.(c|h)$/\\2.\\1/", "dir/main.c", "c.dir/main"},
        {"s/[0-9]+/<&>/g", "v12.3", "v<12>.<3>"},
        {"s/b/\\&\\\\/", "abc", "a&\\c"},
        {"s/(x)?b/[\\1]/", "ab", "a[]"},  // an unmatched group is empty
        // POSIX extended syntax: +, ?, {}, alternation without escapes.
        {"s/o{2,}/0/", "foooo", "f0"},
        {"s/(ab|cd)+/-/", "xabcdy", "x-y"},
        // Anchors hold only at the ends of the name, not at each match.
        {"s/^a/X/g", "aaa", "Xaa"},
        {"s/a$/X/g", "aaa", "aaX"},
        // Empty matches: one at each place, never right after a match.
        {"s/x*/-/g", "abc", "-a-b-c-"},
        {"s/b*/X/g", "abc", "XaXcX"},
        {"s/$/.bak/", "file", "file.bak"},
        {"s/^/top\\//", "a/b", "top/a/b"},
        // A whole name replaced by nothing.
        {"s/.*//", "anything", ""},
    };
    for (const substitution_case &c : cases) {
        name_transform t;
        std::string problem;
        ASSERT_TRUE(parse_transform(c.expression, &t, &problem)) << c.expression << ": " << problem;
        EXPECT_EQ(c.expected, apply_transform(t, c.name)) << c.expression << " on " << c.name;
        free_transform(&t);
    }
}

struct scope_case {
    const char *expression;
    unsigned scope;
};

TEST(transform, scope_flags)
{
    const scope_case cases[] = {
        {"s/a/b/", NAME_ALL},
        {"s/a/b/r", NAME_REGULAR},
        {"s/a/b/s", NAME_SYMLINK},
        {"s/a/b/h", NAME_HARDLINK},
        {"s/a/b/rh", NAME_REGULAR | NAME_HARDLINK},
        {"s/a/b/gS", NAME_REGULAR | NAME_HARDLINK},
        {"s/a/b/RH", NAME_SYMLINK},
        {"s/a/b/sS", 0},
    };
    for (const scope_case &c : cases) {
        name_transform t;
        std::string problem;
        ASSERT_TRUE(parse_transform(c.expression, &t, &problem)) << c.expression;
        EXPECT_EQ(c.scope, t.scope) << c.expression;
        free_transform(&t);
    }
}

struct rejected_case {
    const char *expression;
    const char *problem;
};

TEST(transform, rejected_expressions)
{
    const rejected_case cases[] = {
        {"", "only the s command is supported"},
        {"y/a/b/", "only the s command is supported"},
        {"s", "missing or invalid delimiter"},
        {"s\\a\\b\\", "missing or invalid delimiter"},
        {"s/a", "unterminated regular expression"},
        {"s/a/b", "unterminated replacement"},
        {"s/a\\/b/", "unterminated replacement"},
        {"s//b/", "empty regular expression"},
        {"s/a/b/q", "unknown flag q"},
        {"s/a/b/g;", "unknown flag ;"},
        {"s/a/b/0", "the number flag must not be 0"},
        {"s/a/b/99999999999999999999", "invalid number flag 99999999999999999999"},
        {"s/a/b/g4294967296", "invalid number flag 4294967296"},
        {"s/a/\\1/", "invalid reference \\1 on the replacement side"},
        {"s/(a)/\\2/", "invalid reference \\2 on the replacement side"},
    };
    for (const rejected_case &c : cases) {
        name_transform t;
        std::string problem;
        EXPECT_FALSE(parse_transform(c.expression, &t, &problem)) << c.expression;
        EXPECT_EQ(c.problem, problem) << c.expression;
    }
    // What regcomp refuses comes back in its own words.
    name_transform t;
    std::string problem;
    EXPECT_FALSE(parse_transform("s/(a/b/", &t, &problem));
    EXPECT_FALSE(problem.empty());
}

struct list_case {
    const char *text;
    const char *name;
    const char *expected;  // null: the text is rejected
    std::size_t count;     // expressions it holds
};

TEST(transform, expression_lists)
{
    const list_case cases[] = {
        {"s/a/b/", "aaa", "baa", 1},
        {"s/a/b/;s/a/c/g", "aaa", "bcc", 2},
        {"s/a/b/g;", "aaa", "bbb", 1},           // a last ";" ends the last one
        {"s/;/,/g;s,x,;,", "a;b;x", "a,b,;", 2},  // ";" inside the parts is text
        {"s/a/b/2;s/b/c/", "aaa", "aca", 2},
        {"s/a/b/;", "a", "b", 1},
        {"s/a/b/;;", "a", nullptr, 0},
        {"s/a/b/;x", "a", nullptr, 0},
        {"s/a/b/;s/c/\\1/", "a", nullptr, 0},
    };
    for (const list_case &c : cases) {
        std::vector<name_transform> list;
        std::string problem;
        bool parsed = parse_transform_list(c.text, &list, &problem);
        EXPECT_EQ(c.expected != nullptr, parsed) << c.text;
        EXPECT_EQ(c.count, list.size()) << c.text;
        if (!parsed)
            continue;
        std::string name = c.name;
        for (const name_transform &t : list)
            name = apply_transform(t, name);
        EXPECT_EQ(c.expected, name) << c.text;
        for (name_transform &t : list)
            free_transform(&t);
    }
}

struct strip_case {
    const char *name;
    unsigned count;
    const char *expected;  // null: the member is skipped
};

TEST(transform, strip_leading_components)
{
    const strip_case cases[] = {
        {"a/b/c", 0, "a/b/c"},
        {"a/b/c", 1, "b/c"},
        {"a/b/c", 2, "c"},
        {"a/b/c", 3, nullptr},
        {"a/b/c", 9, nullptr},
        {"a/b/", 1, "b/"},     // a directory keeps its slash
        {"a/", 1, nullptr},
        {"a", 1, nullptr},
        {"./a/b", 1, "a/b"},   // "." counts as a component
        {"/a/b", 1, "b"},      // leading and doubled slashes are no components
        {"a//b//c", 1, "b//c"},
        {"a//b", 2, nullptr},
    };
    for (const strip_case &c : cases) {
        std::string name = c.name;
        bool kept = strip_leading_components(&name, c.count);
        EXPECT_EQ(c.expected != nullptr, kept) << c.name << " minus " << c.count;
        EXPECT_EQ(c.expected ? c.expected : c.name, name) << c.name << " minus " << c.count;
    }
}

}  // namespace

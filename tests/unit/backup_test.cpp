/*
 * Checks how the name of a backup file is made, from splitting and joining file names, through
 * matching the backup words and choosing type and suffix, to the search for existing numbered
 * backups. Most tests walk a table of inputs and expected results. The suffix, the program name,
 * the failure routine and the environment variables are shared by the whole process, so a test
 * that changes one puts it back. Paths that end the program run under EXPECT_EXIT, in a child
 * process whose status and error output are then compared.
 */
#include "support/backup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/error.h"
#include "tests/unit/temp_dir.h"

namespace {

class temp_dir_test : public temp_dir_fixture {
protected:
    // O_EXCL makes a name that already exists a failure, so a test cannot mistake a leftover file
    // for its own.
    void touch(const std::string &name) const
    {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
};

// Takes ownership of the allocated name and frees it. A null result is recorded as a failure and
// becomes an empty string, so cases that expect null call make_backup_name directly.
std::string backup_of(const std::string &file, backup_type type)
{
    char *name = make_backup_name(file.c_str(), type);
    EXPECT_NE(name, nullptr);
    std::string result = name ? name : "";
    std::free(name);
    return result;
}

// Sets or clears an environment variable for one scope.
struct env_scope {
    std::string name;
    std::string saved;
    // Tells a variable that was unset from one that was set but empty; saved is empty in both
    // cases, yet they are restored differently.
    bool had;
    env_scope(const char *variable, const char *value) : name(variable)
    {
        // The old value is copied before setenv or unsetenv runs, since either may invalidate the
        // pointer from getenv.
        const char *old = std::getenv(variable);
        had = old != nullptr;
        if (had)
            saved = old;
        if (value)
            setenv(variable, value, 1);
        else
            unsetenv(variable);
    }
    ~env_scope()
    {
        if (had)
            setenv(name.c_str(), saved.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// The member initializer saves the old suffix before the constructor body replaces it. Only the
// pointer is kept, so the text given must outlive the scope.
struct suffix_scope {
    const char *saved = backup_suffix;
    explicit suffix_scope(const char *suffix) { backup_suffix = suffix; }
    ~suffix_scope() { backup_suffix = saved; }
};

TEST(file_names, last_component_and_directory_part)
{
    struct name_case {
        const char *name;
        const char *final;
        // Separating slashes are left out, so dir/sub//file gives 7 for dir/sub; the root keeps
        // its one slash.
        size_t directory_length;
    } cases[] = {
        {"abc", "abc", 0},
        {"a/b", "b", 1},
        {"a/b/", "b/", 1},
        {"a//b//", "b//", 1},
        {"/x", "x", 1},          // the directory is the root
        {"//x", "x", 1},
        {"/", "/", 1},
        {"///", "/", 1},         // the last slash
        {"a//", "a//", 0},
        {"dir/sub/file", "file", 7},
        {"dir/sub//file", "file", 7},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        const char *final = final_component(c.name);
        EXPECT_STREQ(final, c.final) << c.name;
        // The result points into the argument and is no copy, so it can never lie before the start
        // of the name.
        EXPECT_GE(final, c.name);
        EXPECT_EQ(directory_part_length(c.name), c.directory_length) << c.name;
    }
    // Trailing slashes do not count, but a name of slashes alone keeps one: a/b/ gives 3 and ///
    // gives 1.
    struct length_case {
        const char *text;
        size_t length;
    } lengths[] = {{"abc", 3}, {"abc//", 3}, {"/", 1}, {"///", 1}, {"", 0}, {"a/b/", 3}};
    for (const auto &c : lengths)
        EXPECT_EQ(component_length(c.text), c.length) << c.text;
}

TEST(file_names, join_path_puts_exactly_one_slash)
{
    struct join_case {
        const char *directory;
        const char *name;
        // Slashes at the end of the name are dropped when there is a directory, so a/b and c/d/
        // give a/b/c/d; with a null directory name/ keeps its slash.
        const char *joined;
    } cases[] = {
        {nullptr, "name/", "name/"},  // no directory: an unchanged copy
        {"dir", "name", "dir/name"},
        {"dir/", "name", "dir/name"},
        {"dir", "/name", "dir/name"},
        {"dir/", "/name", "dir/name"},
        {"dir", "name//", "dir/name"},
        {"", "name", "name"},
        {"/", "etc", "/etc"},
        {"a/b", "c/d/", "a/b/c/d"},
    };
    for (const auto &c : cases) {
        // Both variants must agree on every row, and the caller frees what each returns.
        char *joined = join_path(c.directory, c.name);
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.joined) << (c.directory ? c.directory : "(none)") << " + " << c.name;
        std::free(joined);
        char *joined_or_die = join_path_or_die(c.directory, c.name);
        EXPECT_STREQ(joined_or_die, c.joined);
        std::free(joined_or_die);
    }
}

TEST(argument_matching, backup_words_and_abbreviations)
{
    struct match_case {
        const char *arg;
        // The position in backup_args, or -1 when no word matches and -2 when several match with
        // different values. Case counts, and a word longer than the one listed is no match.
        ptrdiff_t index;
    } cases[] = {
        {"none", 0}, {"off", 1}, {"simple", 2}, {"never", 3},
        {"existing", 4}, {"nil", 5}, {"numbered", 6}, {"t", 7},
        {"nu", 6}, {"num", 6},
        {"ne", 3},           // never -> simple
        {"e", 4}, {"s", 2}, {"o", 1}, {"ni", 5}, {"no", 0},
        {"n", -2},           // none, never, nil, numbered
        {"x", -1}, {"numberedx", -1}, {"None", -1}, {"T", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_argument(c.arg, backup_args, backup_vals, sizeof backup_vals[0]), c.index)
            << c.arg;
}

TEST(argument_matching, abbreviations_of_words_with_one_value_are_not_ambiguous)
{
    // Both words that begin with al have the value 1, so with values the first of them, index 0,
    // is taken. The empty argument begins every word, and their values differ, hence -2.
    const char *const words[] = {"alpha", "alpine", "beta", "bet", nullptr};
    const int values[] = {1, 1, 2, 3};
    struct match_case {
        const char *arg;
        bool with_values;
        ptrdiff_t index;
    } cases[] = {
        {"al", true, 0},
        {"al", false, -2},     // without values any two candidates clash
        {"alpi", false, 1},
        {"be", true, -2},      // beta and bet differ in value
        {"bet", true, 3},      // an exact word wins over longer candidates
        {"", true, -2},
        {"gamma", true, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(match_argument(c.arg, words, c.with_values ? values : nullptr, sizeof values[0]),
                  c.index)
            << c.arg << (c.with_values ? "" : " (no values)");
}

// The two diagnostics and the word list, captured exactly.
class argument_messages : public ::testing::Test {
protected:
    // Initialized when the fixture is constructed, before SetUp puts in the fixed name that the
    // expected messages start with.
    const char *saved_name = diag_program_name;
    void SetUp() override { diag_program_name = "prog"; }
    void TearDown() override { diag_program_name = saved_name; }
};

TEST_F(argument_messages, report_and_list_exact_text)
{
    struct report_case {
        const char *context;
        const char *arg;
        ptrdiff_t problem;
        // The message quotes the argument between a backquote and an apostrophe, so an apostrophe
        // inside the argument is shown with a backslash before it.
        const char *text;
    } cases[] = {
        {"--backup", "n", -2, "prog: ambiguous argument `n' for `--backup'\n"},
        {"--backup", "bogus", -1, "prog: invalid argument `bogus' for `--backup'\n"},
        {"$VERSION_CONTROL", "it's", -1,
         "prog: invalid argument `it\\'s' for `$VERSION_CONTROL'\n"},
    };
    for (const auto &c : cases) {
        ::testing::internal::CaptureStderr();
        report_bad_argument(c.context, c.arg, c.problem);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
    }

    ::testing::internal::CaptureStderr();
    // A word with the same value as the one before it joins that line, which is why none and off
    // stand together.
    list_valid_arguments(backup_args, backup_vals, sizeof backup_vals[0]);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Valid arguments are:\n"
              "  - `none', `off'\n"
              "  - `simple', `never'\n"
              "  - `existing', `nil'\n"
              "  - `numbered', `t'\n");

    // A value that comes back after another one starts a new line.
    const char *const words[] = {"a", "b", "c", nullptr};
    const int values[] = {1, 2, 1};
    ::testing::internal::CaptureStderr();
    list_valid_arguments(words, values, sizeof values[0]);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Valid arguments are:\n  - `a'\n  - `b'\n  - `c'\n");
}

TEST_F(argument_messages, failed_match_reports_lists_and_calls_the_failure_routine)
{
    // Status 7 differs from the 1 that bad words otherwise end with, so it proves that the routine
    // passed in was the one called.
    auto exit_seven = [] { std::exit(7); };
    // The dots in the pattern stand for the quote characters, and the closing anchor makes sure
    // nothing is printed after the list.
    EXPECT_EXIT(match_argument_or_die("--backup", "n", backup_args, backup_vals,
                                      sizeof backup_vals[0], exit_seven),
                ::testing::ExitedWithCode(7),
                "^prog: ambiguous argument .n. for .--backup.\nValid arguments are:\n"
                "  - .none., .off.\n  - .simple., .never.\n  - .existing., .nil.\n"
                "  - .numbered., .t.\n$");
    // Runs in this process, not a child: were the failure routine called on a good word, the whole
    // test program would end. The abbreviation rules give 5 for nil.
    EXPECT_EQ(match_argument_or_die("--backup", "nil", backup_args, backup_vals,
                                    sizeof backup_vals[0], exit_seven),
              5);
}

// A nonempty argument decides first, then a nonempty VERSION_CONTROL, and with neither the result
// is numbered_existing. Abbreviations are accepted here too, so si gives simple.
TEST_F(argument_messages, decide_backup_type_from_argument_and_environment)
{
    struct decide_case {
        const char *text;
        const char *version_control;  // null: unset
        backup_type expected;
    } cases[] = {
        {nullptr, nullptr, backup_type::numbered_existing},
        {"", "", backup_type::numbered_existing},
        {nullptr, "numbered", backup_type::numbered},
        {"", "numbered", backup_type::numbered},     // empty argument: as if none
        {"", "never", backup_type::simple},
        {"off", "numbered", backup_type::none},      // the argument wins
        {"t", nullptr, backup_type::numbered},
        {"nil", nullptr, backup_type::numbered_existing},
        {"si", nullptr, backup_type::simple},
    };
    for (const auto &c : cases) {
        // Set or removed for every row, so that a value in the environment the tests are started
        // from cannot change a result.
        env_scope env("VERSION_CONTROL", c.version_control);
        EXPECT_EQ(decide_backup_type("--backup", c.text), c.expected)
            << (c.text ? c.text : "(none)") << " / "
            << (c.version_control ? c.version_control : "(unset)");
    }
}

TEST_F(argument_messages, bad_version_words_end_the_program)
{
    {
        // With the variable unset, only the argument can be the cause of the failure.
        env_scope env("VERSION_CONTROL", nullptr);
        EXPECT_EXIT(decide_backup_type("--backup", "n"), ::testing::ExitedWithCode(1),
                    "^prog: ambiguous argument .n. for .--backup.\nValid arguments are:\n");
    }
    {
        // With no argument the bad word comes from the environment, and the message must name the
        // variable instead of the option.
        env_scope env("VERSION_CONTROL", "sometimes");
        EXPECT_EXIT(decide_backup_type("--backup", nullptr), ::testing::ExitedWithCode(1),
                    "^prog: invalid argument .sometimes. for .\\$VERSION_CONTROL.\n");
    }
    {
        env_scope env("VERSION_CONTROL", nullptr);
        void (*saved)() = argument_failure_routine;
        // Replaced before EXPECT_EXIT so that the child runs with it. The exit happens only in
        // that child, so this process goes on to restore the saved routine.
        argument_failure_routine = [] { std::exit(9); };
        EXPECT_EXIT(decide_backup_type("-b", "x"), ::testing::ExitedWithCode(9),
                    "invalid argument .x. for .-b.");
        argument_failure_routine = saved;
    }
}

using backup_names = temp_dir_test;

TEST_F(backup_names, simple_and_numbered_names)
{
    // f has no numbered backup and g has number 7, which is what separates the two kinds of
    // numbering: numbered_existing gives f~ but g.~8~, while numbered gives f.~1~ and g.~8~.
    touch("f");
    touch("g.~7~");
    struct name_case {
        const char *suffix;
        backup_type type;
        const char *file;
        const char *backup;
    } cases[] = {
        {"~", backup_type::simple, "f", "f~"},
        {".bak", backup_type::simple, "f", "f.bak"},
        {"~", backup_type::numbered_existing, "f", "f~"},   // no numbered ones yet
        {".bak", backup_type::numbered_existing, "f", "f.bak"},
        {"~", backup_type::numbered, "f", "f.~1~"},
        {"~", backup_type::numbered_existing, "g", "g.~8~"},
        {".bak", backup_type::simple, "g", "g.bak"},         // simple never looks
        {"~", backup_type::numbered, "g", "g.~8~"},
        {"~", backup_type::numbered, "missing", "missing.~1~"},
        {"", backup_type::simple, "f", "f~"},                // never the file itself
    };
    for (const auto &c : cases) {
        suffix_scope suffix(c.suffix);
        EXPECT_EQ(backup_of(path(c.file), c.type), path(c.backup))
            << c.file << " suffix " << c.suffix;
    }
}

TEST_F(backup_names, only_well_formed_numbered_backups_count)
{
    // Of these only f.~1~ and f.~12~ count. The others lack digits, have text after the last
    // tilde, belong to another file, or hold a sign or a space; the last has twenty digits, more
    // than 64 bits can hold.
    for (const char *name : {"f", "f.~1~", "f.~12~", "f.~x~", "f.~~", "f.~3~z", "f.~99~.gz",
                             "ff.~40~", "f~.~41~", "f.~-50~", "f.~ 60~", "g.~70~",
                             "f.~99999999999999999999~"})
        touch(name);
    // Numbering goes on from the highest, 12, and does not fill the gap at 2.
    EXPECT_EQ(backup_of(path("f"), backup_type::numbered_existing), path("f.~13~"));
    EXPECT_EQ(backup_of(path("f"), backup_type::numbered), path("f.~13~"));
    touch("f.~0100~");  // leading zeros are allowed
    // 0100 is read as decimal 100, not as octal, and the new number is written without leading
    // zeros.
    EXPECT_EQ(backup_of(path("f"), backup_type::numbered), path("f.~101~"));
}

TEST_F(backup_names, directory_part_and_trailing_slashes)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    touch("sub/h.~4~");
    touch("h.~9~");  // in the parent: must not count for sub/h
    EXPECT_EQ(backup_of(path("sub/h"), backup_type::numbered_existing), path("sub/h.~5~"));
    // The doubled slash is kept in the result, while the search still finds number 4 in sub.
    EXPECT_EQ(backup_of(path("sub//h"), backup_type::numbered_existing), path("sub//h.~5~"));
    // A directory named with a trailing slash gets its backup beside it.
    EXPECT_EQ(backup_of(path("sub/"), backup_type::simple), path("sub~"));
    touch("sub.~2~");
    // The slash is dropped before the search, so the backups looked for are those of sub in its
    // parent, not files inside sub.
    EXPECT_EQ(backup_of(path("sub/"), backup_type::numbered_existing), path("sub.~3~"));
    // A directory that cannot be read counts as holding no backups.
    EXPECT_EQ(backup_of(path("nowhere/h"), backup_type::numbered_existing), path("nowhere/h~"));
}

TEST_F(backup_names, a_name_without_directory_looks_in_the_working_directory)
{
    touch("k.~2~");
    char *saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    // The working directory belongs to the whole process, so the result is only stored here and
    // compared after the way back; a failed comparison then cannot leave later tests elsewhere.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string backup = backup_of("k", backup_type::numbered_existing);
    ASSERT_EQ(chdir(saved), 0);
    std::free(saved);
    EXPECT_EQ(backup, "k.~3~");
}

TEST_F(backup_names, long_names_are_cut_to_the_limit)
{
    // The expected names below are worked out for a limit of 255 bytes and would be wrong for any
    // other.
    if (pathconf(dir.c_str(), _PC_NAME_MAX) != 255)
        GTEST_SKIP() << "the temporary directory's name limit is not 255";
    // A suffix is used in full while the name stays within 255: 250 letters and .orig make 255,
    // but 251 would make 256, so a plain tilde is used instead. In the same way .~1~ fits after
    // 251 letters and not after 252. At 255 letters not even the tilde fits, and it takes the
    // place of the last letter.
    struct limit_case {
        size_t length;
        backup_type type;
        const char *suffix;
        std::string backup;  // of a name of `length` letters a
    } cases[] = {
        {255, backup_type::simple, "~", std::string(254, 'a') + "~"},
        {254, backup_type::simple, "~", std::string(254, 'a') + "~"},
        {250, backup_type::simple, ".orig", std::string(250, 'a') + ".orig"},
        {251, backup_type::simple, ".orig", std::string(251, 'a') + "~"},
        {251, backup_type::numbered, "~", std::string(251, 'a') + ".~1~"},
        {252, backup_type::numbered, "~", std::string(252, 'a') + "~"},
        {255, backup_type::numbered, "~", std::string(254, 'a') + "~"},
    };
    for (const auto &c : cases) {
        suffix_scope suffix(c.suffix);
        std::string name(c.length, 'a');
        EXPECT_EQ(backup_of(path(name), c.type), path(c.backup)) << c.length << c.suffix;
    }
    // Cutting a full-length name that already ends in '~' would name the
    // file itself; no backup name is given then.
    std::string tilde_name = std::string(254, 'a') + "~";
    for (backup_type type : {backup_type::simple, backup_type::numbered}) {
        // Cleared first, so that ENAMETOOLONG below can only come from this call.
        errno = 0;
        EXPECT_EQ(make_backup_name(path(tilde_name).c_str(), type), nullptr);
        EXPECT_EQ(errno, ENAMETOOLONG);
        // A trailing slash is not part of the component, so it leads to the same refusal.
        EXPECT_EQ(make_backup_name(path(tilde_name + "/").c_str(), type), nullptr);
    }
    // 253 letters and a tilde make 254, which leaves room for one more tilde without cutting.
    std::string shorter = std::string(253, 'a') + "~";
    EXPECT_EQ(backup_of(path(shorter), backup_type::simple), path(shorter + "~"));
}

TEST(backup_suffix_choice, option_then_environment_then_tilde)
{
    struct suffix_case {
        const char *option;
        const char *environment;  // null: unset
        const char *chosen;
    } cases[] = {
        {nullptr, nullptr, "~"},
        {nullptr, ".bak", ".bak"},
        {".orig", ".bak", ".orig"},
        {"", ".bak", ".bak"},         // an empty suffix would name the file itself
        {nullptr, "", "~"},
        {nullptr, "/../x", "~"},      // a slash would move the file elsewhere
        {"a/b", nullptr, "~"},
    };
    const char *saved = backup_suffix;
    // backup_suffix is not reset between rows, so a row that expects a tilde after one that chose
    // .bak also shows that the default is set anew and not left from before.
    for (const auto &c : cases) {
        env_scope env("SIMPLE_BACKUP_SUFFIX", c.environment);
        choose_backup_suffix(c.option);
        // Compared while env is still in scope, since the suffix chosen may be the environment's
        // own text.
        EXPECT_STREQ(backup_suffix, c.chosen)
            << (c.option ? c.option : "(none)") << " / " << (c.environment ? c.environment : "(unset)");
    }
    backup_suffix = saved;
}

}  // namespace

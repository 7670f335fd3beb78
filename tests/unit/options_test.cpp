/*
 * Turns command lines into run_settings and checks the outcome, along with the splitting of option
 * text into words and the rule that only one option may read standard input. The parsing cases
 * form a table in which each row pairs its arguments with a function that inspects the settings.
 * For each row a death test clears the environment, builds an argv, calls names_init and then
 * parse_command_line, and reports the check through the child's exit status. The children are
 * needed because parsing fills process-wide state and a refused claim ends the process.
 */
#include "archiver/ops/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/base/settings.h"
#include "archiver/base/stdin_claim.h"
#include "archiver/format/buffer.h"
#include "archiver/ops/names.h"
#include "support/backup.h"
#include "support/error.h"
#include "support/modechange.h"

namespace {

// White space separates words unless a backslash stands before it, and a backslash gives up its
// place to the character after it. So a, backslash, blank, b is one word, while quote marks have
// no power to join: 'a b' gives two words that keep their quotes.
TEST(split_option_words, backslash_and_white_space_rules)
{
    const struct {
        const char *value;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"-v --blocking-factor=4", {"-v", "--blocking-factor=4"}},
        {"  -v\t\t-z\n", {"-v", "-z"}},
        {"a\\ b", {"a b"}},              // escaped blank stays inside the word
        {"a\\\\b", {"a\\b"}},            // two backslashes give one
        {"a\\", {"a\\"}},                // a final backslash stays
        {"\\", {"\\"}},
        {"\\x\\\"y\\'", {"x\"y'"}},      // any escaped character stands for itself
        {"'a b' \"c d\"", {"'a", "b'", "\"c", "d\""}},  // no other quoting
        {"a\\\tb c", {"a\tb", "c"}},
    };
    // The value is printed between quotes on failure, since several rows consist of blanks alone.
    for (const auto &c : cases)
        EXPECT_EQ(c.words, split_option_words(c.value)) << '"' << c.value << '"';
}

// Each pair of claims runs in a child, because the second claim is expected to print a message and
// end the process.
TEST(claim_standard_input_death_test, second_claimant_is_refused)
{
    auto claim_twice = [](char first, char second) {
        // Fixes the name that opens the message and appears in its second line, so the full text
        // can be compared.
        diag_program_name = "stowa";
        claim_standard_input(first);
        claim_standard_input(second);
        // Reached only if the second claim was let through; status 0 then fails the expected 2.
        _exit(0);
    };
    // The pattern runs from the start to the end of the error output, so an extra line would fail
    // it. The earlier claimant is named first.
    EXPECT_EXIT(claim_twice('f', 'T'), ::testing::ExitedWithCode(2),
                "^stowa: Options `-f' and `-T' both want standard input\n"
                "Try `stowa --help' for more information.\n$");
    // Here "T" claims first and so leads the message, which shows that the order of the claims
    // decides and not the letters. Only part of the text is compared.
    EXPECT_EXIT(claim_twice('T', 'w'), ::testing::ExitedWithCode(2),
                "Options `-T' and `-w' both want standard input");
}

}  // namespace

namespace settings_cases {

using check = bool (*)(const archiver_settings &);

// One command line and the condition its settings must meet. The check is a plain function
// pointer, so the lambdas in the table cannot capture anything and see only the settings they are
// given. An empty text is fine, as a failure also prints the arguments.
struct parse_case {
    std::vector<const char *> args;  // after the program name
    check holds;
    const char *what;
};

// Each row is parsed in a child of its own: the scan and the settings are
// process-wide and are filled once per run.
const parse_case parse_cases[] = {
    {{"-t"}, [](const archiver_settings &s) { return s.operation == op_list && s.verbose == 1; },
     "-t lists and adds one verbosity"},
    {{"-tv"}, [](const archiver_settings &s) { return s.verbose == 2; }, "-tv is the long listing"},
    {{"-c", "x", "-vvv"}, [](const archiver_settings &s) { return s.verbose == 3; }, "-v counts"},
    {{"--catenate", "-f", "a.st"},
     [](const archiver_settings &s) { return s.operation == op_catenate; }, "-A"},
    {{"-t", "-b", "4"},
     [](const archiver_settings &s) { return s.blocking_factor == 4 && s.record_size == 2048; },
     "-b sets both sizes"},
    {{"-t", "--record-size=4096"},
     [](const archiver_settings &s) { return s.blocking_factor == 8 && s.record_size == 4096; },
     "--record-size sets both sizes"},
    {{"-t", "-L", "3", "-f", "a.st"},
     [](const archiver_settings &s) { return s.tape_length == 3072.0 && s.multi_volume; },
     "-L is in units of 1024 bytes and implies -M"},
    {{"-t", "-F", "script", "-f", "a.st"},
     [](const archiver_settings &s) {
         // Nothing in this row gives -M, so multi_volume can only have been set by -F.
         return s.multi_volume && std::strcmp(s.info_script, "script") == 0;
     },
     "-F implies -M"},
    {{"-t", "-f", "one", "-M", "-f", "two"},
     [](const archiver_settings &s) {
         // The size is tested first, which keeps the index within the vector if an -f was lost.
         // The -M between the two options must not disturb the appending.
         return s.archive_names.size() == 2 && std::strcmp(s.archive_names[1], "two") == 0;
     },
     "-f appends"},
    {{"-t"},
     [](const archiver_settings &s) {
         // Exactly one name is required: the default is stored as an ordinary entry, so later code
         // finds a name even when no -f was given.
         return s.archive_names.size() == 1 && std::strcmp(s.archive_names[0], "-") == 0;
     },
     "the archive defaults to standard input"},
    {{"-c", "x"}, [](const archiver_settings &s) { return s.write_format == fmt_legacy; },
     "the default format"},
    {{"-c", "-o", "x"}, [](const archiver_settings &s) { return s.write_format == fmt_v7; }, "-o"},
    {{"-c", "--posix", "x"},
     [](const archiver_settings &s) { return s.write_format == fmt_posix_ext; }, "--posix"},
    {{"-x", "--recursive-unlink", "-k"},
     [](const archiver_settings &s) {
         // -k comes later on the line and yet does not win, so this rule outranks the order of the
         // policy options. In the next row, where no such rule applies, the last one counts.
         return s.recursive_unlink && s.existing_file_policy == policy_unlink_first;
     },
     "--recursive-unlink forces unlinking first"},
    {{"-x", "-U", "--overwrite-dir"},
     [](const archiver_settings &s) { return s.existing_file_policy == policy_overwrite_dir; },
     "the last policy option wins"},
    {{"-x", "--overwrite"},
     [](const archiver_settings &s) { return s.existing_file_policy == policy_overwrite; }, ""},
    {{"-x", "-p", "--no-same-owner"},
     [](const archiver_settings &s) { return s.same_permissions == 1 && s.same_owner == -1; },
     "tri-state permissions and owner"},
    {{"-x", "--no-same-permissions", "--same-owner"},
     [](const archiver_settings &s) { return s.same_permissions == -1 && s.same_owner == 1; }, ""},
    {{"-x", "--preserve"},
     [](const archiver_settings &s) { return s.same_permissions == 1 && s.same_order; },
     "--preserve is -p and -s"},
    {{"-c", "-g", "state", "x"},
     [](const archiver_settings &s) {
         // Three effects of one option: incremental mode, comparing status change times as well,
         // and keeping the name of the state file.
         return s.incremental && s.newer_by_ctime_too
                && std::strcmp(s.listed_incremental, "state") == 0;
     },
     "-g"},
    {{"-c", "--newer-mtime", "/", "x"},
     [](const archiver_settings &s) {
         // Asks only that some time was set, not which one. The ctime flag has to stay off here,
         // while the --after-date row expects it on.
         return s.newer_time != NEWER_TIME_UNSET && !s.newer_by_ctime_too;
     },
     "--newer-mtime looks at data changes only"},
    {{"-c", "--after-date", "/", "x"},
     [](const archiver_settings &s) { return s.newer_by_ctime_too; }, "--after-date is -N"},
    {{"-c", "--owner=0", "--group=0", "x"},
     [](const archiver_settings &s) { return s.owner_override == 0 && s.group_override == 0; },
     "numeric owner and group"},
    {{"-c", "--owner=123", "--group=456", "x"},
     [](const archiver_settings &s) {
         // Two different numbers show that owner and group are not mixed up; the row above shows
         // that 0 counts as a given id.
         return s.owner_override == 123 && s.group_override == 456;
     },
     ""},
    {{"-c", "--mode=go-w", "x"},
     [](const archiver_settings &s) {
         // Applied to 0666, go-w takes the write bit from group and others and leaves 0644. The
         // file type bits passed in are not part of the result. The pointer is tested first
         // because the changes are compiled only when --mode is given.
         return s.mode_changes && mode_apply_changes(S_IFREG | 0666, s.mode_changes) == 0644;
     },
     "--mode compiles its changes"},
    {{"-c", "--no-wildcards", "--ignore-case", "--anchored", "--no-wildcards-match-slash", "x"},
     [](const archiver_settings &s) {
         // Compared for equality, so --no-wildcards must also have cleared EXCLUDE_FLAG_WILDCARDS,
         // which the next row shows to be what remains when the other flags are undone.
         return s.exclude_flags
                == (EXCLUDE_FLAG_IGNORE_CASE | EXCLUDE_FLAG_ANCHORED
                    | EXCLUDE_FLAG_NO_SLASH_WILDCARDS);
     },
     "exclusion flags set"},
    {{"-c", "--ignore-case", "--no-ignore-case", "--anchored", "--no-anchored", "x"},
     [](const archiver_settings &s) { return s.exclude_flags == EXCLUDE_FLAG_WILDCARDS; },
     "exclusion flags cleared"},
    {{"-c", "--no-recursion", "x"},
     [](const archiver_settings &s) { return s.recursion == RECURSION_OFF; }, ""},
    {{"-c", "--no-recursion", "--recursion", "x"},
     [](const archiver_settings &s) { return s.recursion == RECURSION_ON; }, ""},
    {{"-c", "--null", "-T", "list"},
     [](const archiver_settings &s) {
         // No file called "list" is made for this row: parsing only has to store the name. --null
         // comes before -T here and switches the terminator to a NUL byte.
         return s.name_terminator == '\0' && std::strcmp(s.files_from, "list") == 0;
     },
     "-T alone is enough for -c"},
    {{"-c", "-S", "-O", "-l", "-h", "-P", "-m", "-W", "x"},
     [](const archiver_settings &s) {
         // Many independent flags share one row; a single one that is not set fails it, and the
         // printed arguments then show the group to look at.
         return s.sparse && s.to_stdout && s.one_file_system && s.dereference
                && s.absolute_names && s.touch && s.verify;
     },
     "short flags"},
    {{"-t", "-B", "-i", "-R", "-s", "-w", "-G"},
     [](const archiver_settings &s) {
         return s.read_full_records && s.ignore_zeros && s.block_number && s.same_order
                && s.interactive && s.incremental;
     },
     "more short flags"},
    {{"-c", "--checkpoint", "--totals", "--numeric-owner", "--atime-preserve",
      "--ignore-failed-read", "--remove-files", "--show-omitted-dirs", "--force-local", "x"},
     [](const archiver_settings &s) {
         return s.checkpoint && s.totals && s.numeric_owner && s.atime_preserve
                && s.ignore_failed_read && s.remove_files && s.show_omitted_dirs
                && s.force_local;
     },
     "long flags"},
    {{"-t", "--rsh-command=/bin/ssh", "--volno-file=vol", "-V", "label"},
     [](const archiver_settings &s) {
         // Contents are compared with strcmp, as the settings hold C strings and comparing the
         // pointers would say nothing about the text.
         return std::strcmp(s.rsh_command, "/bin/ssh") == 0
                && std::strcmp(s.volno_file, "vol") == 0
                && std::strcmp(s.volume_label, "label") == 0;
     },
     "texts"},
    {{"-t", "-j"},
     [](const archiver_settings &s) { return std::strcmp(s.compress_program, "bzip2") == 0; }, ""},
    {{"-t", "--uncompress"},
     [](const archiver_settings &s) { return std::strcmp(s.compress_program, "compress") == 0; },
     ""},
    {{"-t", "--use-compress-program=xz"},
     [](const archiver_settings &s) { return std::strcmp(s.compress_program, "xz") == 0; }, ""},
    {{"-x", "-K", "start"}, [](const archiver_settings &s) { return s.starting_file; }, "-K"},
    {{"-x", "--backup=numbered"},
     [](const archiver_settings &s) {
         // The word after --backup selects the kind, and giving the option also turns backups on.
         return s.backup && s.backup_type == backup_type::numbered;
     },
     "--backup with a word"},
    {{"-x", "--suffix=.old"},
     [](const archiver_settings &s) {
         // The suffix is kept in the global backup_suffix and not in the settings. Giving it turns
         // backups on without --backup, and the kind is then the default one.
         return s.backup && s.backup_type == backup_type::numbered_existing
                && std::strcmp(backup_suffix, ".old") == 0;
     },
     "--suffix alone asks for the default kind"},
    {{"-x"},
     [](const archiver_settings &s) { return !s.backup && s.backup_type == backup_type::none; },
     "no backups by default"},
};

}  // namespace settings_cases

TEST(parse_command_line_death_test, options_fill_the_settings)
{
    for (const auto &c : settings_cases::parse_cases) {
        // Only defined here; it runs inside EXPECT_EXIT's child, so the variables it clears and
        // the settings it fills do not reach the parent or the next row.
        auto parse_and_check = [&c] {
            // Cleared so that the rows do not depend on the environment of the test run.
            // POSIXLY_CORRECT, for one, would turn the fmt_posix_ext expected from --posix into
            // fmt_posix_strict.
            unsetenv("STOWA_OPTIONS");
            unsetenv("TAPE");
            unsetenv("POSIXLY_CORRECT");
            unsetenv("VERSION_CONTROL");
            unsetenv("SIMPLE_BACKUP_SUFFIX");
            // The casts only fit the literals to the type of argv. The pointers may be moved
            // about, but writing to the characters behind them would be undefined.
            std::vector<char *> argv{const_cast<char *>("stowa")};
            for (const char *a : c.args)
                argv.push_back(const_cast<char *>(a));
            // Ends the array with a null pointer, as main's argv does. The count passed below
            // leaves it out: for "-t" the vector has three elements and the count is 2.
            argv.push_back(nullptr);
            // Sets up the name queue before parsing meets file arguments such as the "x" of the -c
            // rows.
            names_init();
            parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
            // The check runs on the process-wide settings right after parsing; 1 stands for a
            // condition that does not hold.
            _exit(c.holds(run_settings) ? 0 : 1);
        };
        std::string joined;
        for (const char *a : c.args)
            joined += std::string(a) + " ";
        // The empty pattern accepts any error output, so the exit status alone decides. The joined
        // arguments tell which row failed.
        EXPECT_EXIT(parse_and_check(), ::testing::ExitedWithCode(0), "") << joined << c.what;
    }
}

// A function of its own because the commas in the argv initializer, which braces do not protect,
// would split the arguments of the EXPECT_EXIT macro. Both outcomes end in _exit, as noreturn
// demands.
[[noreturn]] void parse_posix_with_posixly_correct()
{
    // Must come before parsing, which is where the variable takes effect. It is set only in the
    // death test's child.
    setenv("POSIXLY_CORRECT", "", 1);
    char *argv[] = {const_cast<char *>("stowa"), const_cast<char *>("-c"),
                    const_cast<char *>("--posix"), const_cast<char *>("x"), nullptr};
    names_init();
    // The count is 4: the program name and three arguments, without the closing null pointer.
    parse_command_line(4, argv);
    _exit(run_settings.write_format == fmt_posix_strict ? 0 : 1);
}

TEST(parse_command_line_death_test, posixly_correct_makes_posix_strict)
{
    // Counterpart of the --posix row in the table, which clears the variable and expects
    // fmt_posix_ext from the same arguments.
    EXPECT_EXIT(parse_posix_with_posixly_correct(), ::testing::ExitedWithCode(0), "");
}

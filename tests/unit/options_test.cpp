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
    for (const auto &c : cases)
        EXPECT_EQ(c.words, split_option_words(c.value)) << '"' << c.value << '"';
}

// Runs in a death-test child: feeds `input` to standard input through a
// pipe, sends prompts to standard error, and exits with one bit per yes.
[[noreturn]] void answer_prompts_from_stdin(const char *input, int prompts)
{
    int fds[2];
    if (pipe(fds) != 0)
        _exit(100);
    ssize_t length = static_cast<ssize_t>(std::strlen(input));
    if (write(fds[1], input, length) != length)
        _exit(101);
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    archive_buffer.listing_stream = stderr;
    int answers = 0;
    const char *actions[] = {"add", "extract", "delete"};
    for (int i = 0; i < prompts; ++i) {
        std::string name(1, static_cast<char>('a' + i));
        if (confirm_action(actions[i % 3], name.c_str()))
            answers |= 1 << i;
    }
    if (stdin_claimant() != 'w')
        _exit(102);
    _exit(answers);
}

TEST(confirm_action_death_test, replies_from_standard_input)
{
    const struct {
        const char *input;
        int prompts;
        int yes_bits;
        const char *printed;
    } cases[] = {
        {"y\nn\nY\n", 3, 0b101, "^add `a'\\?extract `b'\\?delete `c'\\?$"},
        {"yes\nno\nYup, sure\n\n", 4, 0b0101, "^add `a'\\?extract `b'\\?delete `c'\\?add `d'\\?$"},
        {" y\nx\n", 2, 0, ""},                     // only the first character counts
        // End of input: a newline after the prompt, and no further prompts.
        {"y\n", 3, 0b001, "^add `a'\\?extract `b'\\?\n$"},
        {"", 2, 0, "^add `a'\\?\n$"},
        {"y", 2, 0b01, "^add `a'\\?\n$"},          // a reply cut off by the end counts
    };
    for (const auto &c : cases)
        EXPECT_EXIT(answer_prompts_from_stdin(c.input, c.prompts),
                    ::testing::ExitedWithCode(c.yes_bits), c.printed)
            << c.input;
}

TEST(confirm_action_death_test, prompt_quotes_the_name)
{
    EXPECT_EXIT(
        {
            diag_program_name = "stowa";
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            archive_buffer.listing_stream = stderr;
            confirm_action("add", "it's\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^add `it\\\\'s\\\\n'\\?\n$");
}

// Without a controlling terminal /dev/tty cannot be opened.
[[noreturn]] void prompt_without_terminal(bool archive_on_stdin, char claimed)
{
    diag_program_name = "stowa";
    setsid();
    archive_buffer.is_open = archive_on_stdin;
    archive_buffer.archive_handle = archive_on_stdin ? 0 : -1;
    claim_stdin(claimed);  // 0: nobody
    archive_buffer.listing_stream = stderr;
    confirm_action("extract", "x");
    _exit(0);
}

TEST(confirm_action_death_test, standard_input_in_use_means_the_terminal)
{
    const char *message = "stowa: /dev/tty: Cannot open: No such device or address\n"
                          "stowa: Error is not recoverable: exiting now\n";
    EXPECT_EXIT(prompt_without_terminal(false, 'T'), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(prompt_without_terminal(false, 'f'), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(prompt_without_terminal(true, 0), ::testing::ExitedWithCode(2), message);
}

// The child gets a pseudo-terminal as its controlling terminal, with the
// reply already typed, while standard input holds a different reply.
[[noreturn]] void prompt_on_terminal(const char *typed, const char *on_stdin)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        _exit(100);
    const char *slave_name = ptsname(master);
    if (setsid() < 0)
        _exit(101);
    int slave = open(slave_name, O_RDWR);  // becomes the controlling terminal
    if (slave < 0)
        _exit(102);
    ssize_t length = static_cast<ssize_t>(std::strlen(typed));
    if (write(master, typed, length) != length)
        _exit(103);
    int fds[2];
    if (pipe(fds) != 0)
        _exit(104);
    length = static_cast<ssize_t>(std::strlen(on_stdin));
    if (write(fds[1], on_stdin, length) != length)
        _exit(105);
    close(fds[1]);
    dup2(fds[0], 0);
    archive_buffer.is_open = true;
    archive_buffer.archive_handle = 0;  // the archive is read from standard input
    archive_buffer.listing_stream = stderr;
    bool yes = confirm_action("extract", "member");
    _exit(yes ? 7 : 8);
}

TEST(confirm_action_death_test, archive_on_stdin_reads_replies_from_the_terminal)
{
    EXPECT_EXIT(prompt_on_terminal("y\n", "n\n"), ::testing::ExitedWithCode(7),
                "^extract `member'\\?$");
    EXPECT_EXIT(prompt_on_terminal("n\n", "y\n"), ::testing::ExitedWithCode(8), "");
}

TEST(claim_standard_input_death_test, second_claimant_is_refused)
{
    auto claim_twice = [](char first, char second) {
        diag_program_name = "stowa";
        claim_standard_input(first);
        claim_standard_input(second);
        _exit(0);
    };
    EXPECT_EXIT(claim_twice('f', 'T'), ::testing::ExitedWithCode(2),
                "^stowa: Options `-f' and `-T' both want standard input\n"
                "Try `stowa --help' for more information.\n$");
    EXPECT_EXIT(claim_twice('T', 'w'), ::testing::ExitedWithCode(2),
                "Options `-T' and `-w' both want standard input");
}

}  // namespace

namespace settings_cases {

using check = bool (*)(const archiver_settings &);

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
         return s.multi_volume && std::strcmp(s.info_script, "script") == 0;
     },
     "-F implies -M"},
    {{"-t", "-f", "one", "-M", "-f", "two"},
     [](const archiver_settings &s) {
         return s.archive_names.size() == 2 && std::strcmp(s.archive_names[1], "two") == 0
                && s.archive_name_index == 0;
     },
     "-f appends"},
    {{"-t"},
     [](const archiver_settings &s) {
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
         return s.incremental && s.newer_by_ctime_too
                && std::strcmp(s.listed_incremental, "state") == 0;
     },
     "-g"},
    {{"-c", "--newer-mtime", "/", "x"},
     [](const archiver_settings &s) {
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
         return s.owner_override == 123 && s.group_override == 456;
     },
     ""},
    {{"-c", "--mode=go-w", "x"},
     [](const archiver_settings &s) {
         return s.mode_changes && mode_apply_changes(S_IFREG | 0666, s.mode_changes) == 0644;
     },
     "--mode compiles its changes"},
    {{"-c", "--no-wildcards", "--ignore-case", "--anchored", "--no-wildcards-match-slash", "x"},
     [](const archiver_settings &s) {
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
         return s.name_terminator == '\0' && std::strcmp(s.files_from, "list") == 0;
     },
     "-T alone is enough for -c"},
    {{"-c", "-S", "-O", "-l", "-h", "-P", "-m", "-W", "x"},
     [](const archiver_settings &s) {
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
         return s.backup && s.backup_type == backup_type::numbered;
     },
     "--backup with a word"},
    {{"-x", "--suffix=.old"},
     [](const archiver_settings &s) {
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
        auto parse_and_check = [&c] {
            unsetenv("STOWA_OPTIONS");
            unsetenv("TAPE");
            unsetenv("POSIXLY_CORRECT");
            unsetenv("VERSION_CONTROL");
            unsetenv("SIMPLE_BACKUP_SUFFIX");
            std::vector<char *> argv{const_cast<char *>("stowa")};
            for (const char *a : c.args)
                argv.push_back(const_cast<char *>(a));
            argv.push_back(nullptr);
            names_init();
            parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
            _exit(c.holds(run_settings) ? 0 : 1);
        };
        std::string joined;
        for (const char *a : c.args)
            joined += std::string(a) + " ";
        EXPECT_EXIT(parse_and_check(), ::testing::ExitedWithCode(0), "") << joined << c.what;
    }
}

[[noreturn]] void parse_posix_with_posixly_correct()
{
    setenv("POSIXLY_CORRECT", "", 1);
    char *argv[] = {const_cast<char *>("stowa"), const_cast<char *>("-c"),
                    const_cast<char *>("--posix"), const_cast<char *>("x"), nullptr};
    names_init();
    parse_command_line(4, argv);
    _exit(run_settings.write_format == fmt_posix_strict ? 0 : 1);
}

TEST(parse_command_line_death_test, posixly_correct_makes_posix_strict)
{
    EXPECT_EXIT(parse_posix_with_posixly_correct(), ::testing::ExitedWithCode(0), "");
}

#include "archiver/ops/options.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archiver/format/buffer.h"
#include "support/error.h"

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
    if (stdin_claimed_by != 'w')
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
    stdin_claimed_by = claimed;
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

// The run's questions and the one stream their answers come from: -w
// confirmations read from standard input or, when that is taken, from the
// terminal.

#include "archiver/format/prompt.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "archiver/base/stdin_claim.h"
#include "archiver/format/buffer.h"
#include "support/error.h"

namespace {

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

// The volume prompts read their answers where -w read its own: one stream
// for the run, standard input claimed once.
TEST(prompt_reply_stream_death_test, one_stream_serves_every_question)
{
    EXPECT_EXIT(
        {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            archive_buffer.listing_stream = stderr;
            confirm_action("add", "a");
            FILE *volume_replies = prompt_reply_stream(false);
            _exit(volume_replies == stdin && stdin_claimant() == 'w' ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

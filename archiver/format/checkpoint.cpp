#include "archiver/format/checkpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archiver/base/settings.h"
#include "support/error.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// Whether the dot action left a line open on standard error.
bool dots_pending = false;

// A text with %u replaced by the checkpoint number, %s by "read" or
// "write", and %% by one %.
std::string expand_checkpoint_text(const char *text, int number, bool writing)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p != '%' || p[1] == '\0') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == 'u')
            out += std::to_string(number);
        else if (*p == 's')
            out += writing ? "write" : "read";
        else if (*p == '%')
            out += '%';
        else {
            out += '%';
            out += *p;
        }
    }
    return out;
}

void end_dots()
{
    if (!dots_pending)
        return;
    std::fputc('\n', stderr);
    dots_pending = false;
}

// The controlling terminal, opened for each use: a checkpoint is rare, and
// a run without a terminal loses nothing but the bell or the text.
void write_to_terminal(const std::string &text)
{
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    write_fully(fd, text.data(), text.size());
    close(fd);
}

// The shell runs the command with STOWA_CHECKPOINT set to the number; the
// archiver waits for it, and a command that fails gets a warning only.
void run_checkpoint_command(const std::string &command, int number)
{
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        error(0, errno, "%s", _("Cannot fork"));
        return;
    }
    if (child == 0) {
        setenv("STOWA_CHECKPOINT", std::to_string(number).c_str(), 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        error(0, 0, _("checkpoint command failed: %s"), command.c_str());
}

void run_action(const checkpoint_action &action, int number, bool writing)
{
    switch (action.kind) {
    case checkpoint_echo:
        end_dots();
        if (action.text != nullptr)
            error(0, 0, "%s", expand_checkpoint_text(action.text, number, writing).c_str());
        else
            error(0, 0, writing ? _("Write checkpoint %d") : _("Read checkpoint %d"), number);
        break;
    case checkpoint_dot:
        std::fputc('.', stderr);
        std::fflush(stderr);
        dots_pending = true;
        break;
    case checkpoint_bell: write_to_terminal("\a"); break;
    case checkpoint_ttyout:
        write_to_terminal(expand_checkpoint_text(action.text, number, writing));
        break;
    case checkpoint_exec:
        end_dots();
        run_checkpoint_command(expand_checkpoint_text(action.text, number, writing), number);
        break;
    }
}

}  // namespace

void checkpoint_reached(int number, bool writing)
{
    if (run_settings.checkpoint_actions.empty()) {
        run_action({checkpoint_echo, nullptr}, number, writing);
        return;
    }
    for (const checkpoint_action &action : run_settings.checkpoint_actions)
        run_action(action, number, writing);
}

void checkpoint_finish()
{
    end_dots();
}

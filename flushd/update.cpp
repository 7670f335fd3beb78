// The flush daemon: checks its options and its privileges in the
// foreground, then detaches and keeps the kernel writing dirty buffers back,
// either a few at a time or by a whole-system sync at a longer interval.
//
// It stands alone on purpose (no shared library, no message catalogue):
// it runs at system start-up, possibly before anything else is mounted.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "flushd/kernel_flush.h"

namespace {

const char program_version[] = "1.0";

struct update_settings {
    long sync_interval = 30;  // seconds between syncs in sync mode
    long flush_interval = 5;  // seconds between buffer flushes in flush mode
    bool use_sync = false;    // sync the whole system instead of flushing
};

const char help_text[] =
    "Usage: %s [OPTION]\n"
    "\n"
    "  -S, --use-sync             force use of sync(2) instead of flushing\n"
    "  -s, --sync-interval SECS   call sync this often (default 30)\n"
    "  -f, --flush-interval SECS  flush some buffers this often (default 5)\n"
    "      --help                 display this text and exit\n"
    "      --version              output version information and exit\n"
    "\n"
    "--sync-interval implies --use-sync.\n";

enum { OPTION_HELP = 256, OPTION_VERSION };

const struct option long_options[] = {
    {"use-sync", no_argument, nullptr, 'S'},
    {"sync-interval", required_argument, nullptr, 's'},
    {"flush-interval", required_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void usage_hint(const char *program)
{
    std::fprintf(stderr, "Try `%s --help' for more information.\n", program);
    std::exit(2);
}

// SECS as the C library reads a decimal number: leading blanks and a sign
// are allowed, reading stops at the first non-digit, no digits give 0.
// Anything below 1 ends the program with MESSAGE.
long read_seconds(const char *text, const char *program, const char *message)
{
    long value = std::strtol(text, nullptr, 10);
    if (value < 1) {
        std::fprintf(stderr, message, program);
        std::exit(2);
    }
    return value;
}

update_settings parse_options(int argc, char **argv)
{
    update_settings settings;
    int c;
    while ((c = getopt_long(argc, argv, "Ss:f:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'S':
            settings.use_sync = true;
            break;
        case 's':
            settings.sync_interval = read_seconds(
                optarg, argv[0], "%s: argument must be positive integer\n");
            settings.use_sync = true;
            break;
        case 'f':
            settings.flush_interval = read_seconds(
                optarg, argv[0], "%s: argument must be a positive integer\n");
            break;
        case OPTION_HELP:
            std::printf(help_text, argv[0]);
            std::exit(0);
        case OPTION_VERSION:
            std::printf("update %s\n", program_version);
            std::exit(0);
        default:
            usage_hint(argv[0]);
        }
    }
    if (optind < argc)
        usage_hint(argv[0]);
    return settings;
}

// Sleeps the whole interval, however long: the request is not cut to the
// width of an unsigned int, and an interrupted sleep goes on with what is
// left.
void sleep_seconds(long seconds)
{
    struct timespec request = {static_cast<time_t>(seconds), 0};
    struct timespec remaining = {0, 0};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

// The child goes on alone: its own session, "/" as working directory so
// that no file system stays busy, and no descriptor of the starter kept.
void detach()
{
    pid_t child = fork();
    if (child > 0)
        std::exit(0);
    // A failed fork leaves this process to become the daemon itself.
    setsid();
    if (chdir("/") != 0) {
        // Nothing to do: the daemon works in any directory.
    }
    for (int fd = 0; fd <= 255; fd++)
        close(fd);
}

[[noreturn]] void flush_forever(long interval)
{
    for (;;) {
        sleep_seconds(interval);
        if (kernel_flush_some_buffers() != 0) {
            openlog("update", LOG_CONS, LOG_DAEMON);
            syslog(LOG_INFO, "%s", "This kernel does not need update(8). Exiting.");
            closelog();
            // Buffered output belongs to the process that started us.
            _exit(0);
        }
    }
}

[[noreturn]] void sync_forever(long interval)
{
    for (;;) {
        sleep_seconds(interval);
        sync();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    static char fallback_name[] = "update";
    static char *fallback_vector[] = {fallback_name, nullptr};
    if (argc < 1 || argv[0] == nullptr) {
        argc = 1;
        argv = fallback_vector;
    }
    update_settings settings = parse_options(argc, argv);
    if (geteuid() != 0) {
        sync();
        std::fprintf(stderr, "%s: should only be run by root.\n", argv[0]);
        return 1;
    }
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    detach();
    if (settings.use_sync)
        sync_forever(settings.sync_interval);
    flush_forever(settings.flush_interval);
}

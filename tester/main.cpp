// Entry of `test`, also reached under the name "[": the checks on the
// command line, --help and --version (for "[" alone), then one evaluation
// whose result is the exit status: 0 true, 1 false, 2 a syntax error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error.h"
#include "support/version.h"
#include "tester/test.h"

namespace {

const char program_version[] = "1.0";
const char program_authors[] = "the VORIX shelvix developers";
const char bug_report_address[] = "bugs@shelvix.vorix.org";

const char *const help_pieces[] = {
    N_("Exit with the status determined by EXPRESSION.\n\n"),
    N_("      --help     display this help and exit\n"),
    N_("      --version  output version information and exit\n"),
    N_("\nEXPRESSION is true or false and sets exit status.  It is one of:\n"),
    N_("\n  ( EXPRESSION )               EXPRESSION is true\n"
       "  ! EXPRESSION                 EXPRESSION is false\n"
       "  EXPRESSION1 -a EXPRESSION2   both EXPRESSION1 and EXPRESSION2 are true\n"
       "  EXPRESSION1 -o EXPRESSION2   either EXPRESSION1 or EXPRESSION2 is true\n"),
    N_("\n  [-n] STRING          the length of STRING is nonzero\n"
       "  -z STRING            the length of STRING is zero\n"
       "  STRING1 = STRING2    the strings are equal\n"
       "  STRING1 != STRING2   the strings are not equal\n"
       "  STRING1 < STRING2    STRING1 sorts before STRING2 in the current locale\n"
       "  STRING1 > STRING2    STRING1 sorts after STRING2 in the current locale\n"),
    N_("\n  INTEGER1 -eq INTEGER2   INTEGER1 is equal to INTEGER2\n"
       "  INTEGER1 -ge INTEGER2   INTEGER1 is greater than or equal to INTEGER2\n"
       "  INTEGER1 -gt INTEGER2   INTEGER1 is greater than INTEGER2\n"
       "  INTEGER1 -le INTEGER2   INTEGER1 is less than or equal to INTEGER2\n"
       "  INTEGER1 -lt INTEGER2   INTEGER1 is less than INTEGER2\n"
       "  INTEGER1 -ne INTEGER2   INTEGER1 is not equal to INTEGER2\n"),
    N_("\n  FILE1 -ef FILE2   FILE1 and FILE2 have the same device and inode numbers\n"
       "  FILE1 -nt FILE2   FILE1 is newer (modification date) than FILE2\n"
       "  FILE1 -ot FILE2   FILE1 is older than FILE2\n"),
    N_("\n  -b FILE     FILE exists and is block special\n"
       "  -c FILE     FILE exists and is character special\n"
       "  -d FILE     FILE exists and is a directory\n"
       "  -e FILE     FILE exists\n"),
    N_("  -f FILE     FILE exists and is a regular file\n"
       "  -g FILE     FILE exists and is set-group-ID\n"
       "  -h FILE     FILE exists and is a symbolic link (same as -L)\n"
       "  -G FILE     FILE exists and is owned by the effective group ID\n"
       "  -k FILE     FILE exists and has its sticky bit set\n"),
    N_("  -L FILE     FILE exists and is a symbolic link (same as -h)\n"
       "  -O FILE     FILE exists and is owned by the effective user ID\n"
       "  -p FILE     FILE exists and is a named pipe\n"
       "  -r FILE     FILE exists and is readable\n"
       "  -s FILE     FILE exists and has a size greater than zero\n"),
    N_("  -S FILE     FILE exists and is a socket\n"
       "  -t [FD]     file descriptor FD (stdout by default) is opened on a terminal\n"
       "  -u FILE     FILE exists and its set-user-ID bit is set\n"
       "  -w FILE     FILE exists and is writable\n"
       "  -x FILE     FILE exists and is executable\n"),
    N_("\nBeware that parentheses need to be escaped (e.g., by backslashes) for shells.\n"
       "INTEGER may also be -l STRING, which evaluates to the length of STRING.\n"),
};

[[noreturn]] void show_help()
{
    const char *name = diag_program_name;
    std::printf(_("Usage: %s EXPRESSION\n  or:  [ EXPRESSION ]\n  or:  %s OPTION\n"),
                name, name);
    // The pieces go through fputs() rather than printf(), so a percent sign in one would be
    // printed as it stands.
    for (const char *piece : help_pieces)
        std::fputs(_(piece), stdout);
    std::printf(_("\nReport bugs to <%s>.\n"), bug_report_address);
    std::exit(0);
}

[[noreturn]] void show_version()
{
    // The command name is fixed as "test", even when the program was started as "[".
    print_version_block(stdout, "test", "VORIX shelvix", program_version,
                        program_authors);
    std::exit(0);
}

// Only "[" takes options, and only as its one argument, where no closing
// bracket could make an expression of it: `test "$1"` and `[ "$1" ]` must
// evaluate every word a script hands them, --help included. The words are
// taken whole, never abbreviated.
void offer_help_or_version(int count, char **vector)
{
    if (count != 2 || std::getenv("POSIXLY_CORRECT") != nullptr)
        return;
    if (std::strcmp(vector[1], "--help") == 0)
        show_help();
    if (std::strcmp(vector[1], "--version") == 0)
        show_version();
}

// Scripts and find -exec run "[" by its path as often as by PATH lookup:
// the bracket form follows the last component of the name, not the whole.
bool invoked_as_bracket(const char *name)
{
    // "/usr/bin/[" is compared from the character after its last slash, and a plain "[" as a
    // whole.
    const char *slash = std::strrchr(name, '/');
    return std::strcmp(slash ? slash + 1 : name, "[") == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return 1;
    diag_program_name = argv[0];
    // Most runs print nothing: the locale and the catalogue are loaded by
    // the first message.
    set_up_locale_when_needed(TEXT_DOMAIN_SHELVIX);
    std::atexit(finish_stdout);
    parser.operand_vector = argv;

    if (invoked_as_bracket(argv[0])) {
        offer_help_or_version(argc, argv);
        if (argc < 2 || std::strcmp(argv[argc - 1], "]") != 0)
            report_syntax_error("missing `]'\n");
        argc--;
    }
    parser.operand_count = argc;
    parser.arg_cursor = 1;
    if (argc <= 1)
        return 1;

    int value = eval_by_operand_count();
    if (parser.arg_cursor != parser.operand_count)
        report_syntax_error("too many arguments\n");
    return value ? 0 : 1;
}

"""The expression tester under its two names: results, messages, options."""
import os
import pty
import shutil
import socket
import stat
import subprocess

import pytest

from conftest import SANITIZED, UNPRIVILEGED, base_env, is_root, program


def tst(*args, name="test", env=None, user=False, executable=None, **kwargs):
    """Runs the tester with argv[0] exactly NAME ("test" or "[")."""
    argv = [name] + [str(a) for a in args]
    if executable is None:
        executable = program(name) if "/" not in name else name
    if user:
        # setpriv finds the program on PATH (build/ comes first), so argv[0]
        # stays the bare name.
        argv = ["setpriv", "--reuid", UNPRIVILEGED[0], "--regid", UNPRIVILEGED[1],
                "--clear-groups", "--"] + argv
        executable = shutil.which("setpriv")
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    proc = subprocess.run(argv, executable=executable,
                          env=env if env is not None else base_env(), **kwargs)
    return proc


def check(args, status, message="", name="test", **kwargs):
    proc = tst(*args, name=name, **kwargs)
    expected_err = f"{name}: {message}".encode() if message else b""
    assert (proc.returncode, proc.stderr) == (status, expected_err), (args, proc)
    assert proc.stdout == b"", (args, proc)


# (arguments, status, message without the "test: " prefix); 2 is a syntax error
EXPRESSIONS = [
    # no operand is false; one operand is a string, whatever it looks like
    ([], 1, ""),
    (["x"], 0, ""),
    ([""], 1, ""),
    (["-n"], 0, ""),
    (["-z"], 0, ""),
    (["!"], 0, ""),
    (["("], 0, ""),
    ([")"], 0, ""),
    (["-"], 0, ""),
    (["-a"], 0, ""),
    (["-t"], 0, ""),                 # a string here, not a terminal test
    (["--help"], 0, ""),             # test takes no options
    (["--version"], 0, ""),
    (["--verbose"], 0, ""),
    (["]"], 0, ""),
    (["<"], 0, ""),
    # two operands: "!" and a string, or a unary primary
    (["!", "x"], 1, ""),
    (["!", ""], 0, ""),
    (["!", "-t"], 1, ""),
    (["!", "!"], 1, ""),
    (["-n", ""], 1, ""),
    (["-n", "x"], 0, ""),
    (["-z", ""], 0, ""),
    (["-z", "x"], 1, ""),
    (["-f", "missing"], 1, ""),
    (["-q", "x"], 2, "-q: unary operator expected\n"),
    (["-l", "x"], 2, "-l: unary operator expected\n"),
    (["x", "y"], 2, "argument expected\n"),
    (["-ab", "x"], 2, "argument expected\n"),
    (["--help", "x"], 2, "argument expected\n"),
    (["x", "]"], 2, "argument expected\n"),   # no bracket rule under this name
    # three operands: a binary primary in the middle first, then "!", then
    # a word in parentheses
    (["-n", "=", "-n"], 0, ""),
    (["!", "-z", "x"], 0, ""),
    (["!", "-n", ""], 0, ""),
    (["x", "-a", "y"], 0, ""),
    (["x", "-a", ""], 1, ""),
    (["", "-o", "y"], 0, ""),
    (["", "-o", ""], 1, ""),
    (["!", "!", "x"], 0, ""),        # not of "! x"
    (["!", "!", ""], 1, ""),
    (["-z", "-o", "-z"], 0, ""),     # "-a" and "-o" join two strings here
    (["-z", "-a", ""], 1, ""),
    (["-n", "-a", "-n"], 0, ""),
    (["!", "-a", "!"], 0, ""),
    (["(", "-a", ")"], 0, ""),
    (["(", "-n", ")"], 0, ""),       # "-n" alone is a string
    (["(", "!", ")"], 0, ""),
    (["!", "-o", ""], 0, ""),        # the operator wins over a leading "!"
    (["a", "<", "b"], 0, ""),
    (["b", "<", "a"], 1, ""),
    (["a", "<", "a"], 1, ""),
    (["b", ">", "a"], 0, ""),
    (["a", ">", "b"], 1, ""),
    (["!", "<", "!"], 1, ""),
    (["!", "=", "!"], 0, ""),        # the operator in the middle wins over "!"
    (["!", "!=", "!"], 1, ""),
    (["!", "-eq", "x"], 2, "integer expression expected before -eq\n"),
    (["a", "=", "a"], 0, ""),
    (["a", "=", "b"], 1, ""),
    (["a", "!=", "b"], 0, ""),
    (["a", "!=", "a"], 1, ""),
    (["a", "==", "a"], 2, "==: binary operator expected\n"),
    (["x", "y", "z"], 2, "y: binary operator expected\n"),
    (["(", "x", ")"], 0, ""),
    (["(", "", ")"], 1, ""),
    (["(", "=", ")"], 1, ""),        # a comparison of "(" and ")"
    (["-l", "=", "x"], 1, ""),       # three words: "-l" is a plain operand
    (["-l", "!=", "x"], 0, ""),
    (["-l", "=", "-l"], 0, ""),
    (["1", "-eq", "-l"], 2, "integer expression expected after -eq\n"),
    (["-l", "abc", "-eq"], 2, "abc: binary operator expected\n"),
    (["!", "x", "y"], 2, "argument expected\n"),
    (["<", "a", "b"], 2, "a: binary operator expected\n"),
    # four operands: "!" and three, "(" two ")", else an expression
    (["!", "a", "=", "a"], 1, ""),
    (["!", "a", "=", "b"], 0, ""),
    (["!", "(", "x", ")"], 1, ""),
    (["!", "!", "!", "x"], 1, ""),
    (["!", "(", "-n", ")"], 1, ""),  # not of "( -n )"
    (["!", "-z", "-o", "-z"], 1, ""),
    (["(", "!", "x", ")"], 1, ""),   # "( ! x )" is "! x"
    (["(", "!", "", ")"], 0, ""),
    (["(", "-z", "", ")"], 0, ""),
    (["(", "-n", "", ")"], 1, ""),
    (["(", "-f", "missing", ")"], 1, ""),
    (["(", "-q", "x", ")"], 2, "-q: unary operator expected\n"),
    (["!", "a", "<", "b"], 1, ""),
    (["a", "=", "a", "b"], 2, "too many arguments\n"),
    (["-l", "abc", "-eq", "3"], 0, ""),
    (["-l", "abc", "-lt", "3"], 1, ""),
    (["2", "-eq", "-l", "ab"], 0, ""),
    (["(", "x", "-a", "y"], 2, "')' expected\n"),
    (["(", "x", "y", ")"], 2, "argument expected\n"),  # "x y" is no two-word form
    (["-t", "x", "-a", "y"], 2, "integer expression expected after -t\n"),
    (["x", "-a", "-n"], 0, ""),      # three words: two strings joined
    (["x", "-a", "x", "-n"], 2, "too many arguments\n"),
    (["(", "-t", ")"], 0, ""),
    (["-t", "-a", "x"], 0, ""),
    # longer expressions: precedence of "-a" over "-o", grouping
    (["x", "-o", "", "-a", ""], 0, ""),   # x or ("" and "")
    (["", "-a", "x", "-o", "y"], 0, ""),  # ("" and x) or y
    (["", "-o", "x", "-a", ""], 1, ""),
    (["(", "x", "-o", "", ")", "-a", ""], 1, ""),
    (["(", "(", "x", ")", ")"], 0, ""),
    (["!", "!", "x", "-a", "y"], 0, ""),
    (["!", "!", "!", "x", "-a", "y"], 1, ""),
    (["!", "x", "-o", "y"], 1, ""),       # four words: "!" negates the other three
    (["!", "x", "-o", "y", "-a", "z"], 0, ""),  # longer: "!" binds to its primary only
    (["!", "(", "x", "-o", "y", ")"], 1, ""),
    (["x", "-a", "y", "-a", "!"], 2, "argument expected\n"),
    (["x", "-a", "y", "-o", "-q"], 2, "-q: unary operator expected\n"),
    (["x", "-a", "(", "y", "-o", "z"], 2, "')' expected\n"),
    (["x", "-o", "(", ")", "-a", "y"], 2, "')' expected\n"),  # ")" inside is a string
    (["(", "x", "-a", "y", "z"], 2, "')' expected, found z\n"),
    (["x", "-a", "y", "-o"], 2, "argument expected\n"),
    (["x", "-a", "y", "z", "w"], 2, "too many arguments\n"),
    (["a", "=", "a", "-a", "b", "!=", "c"], 0, ""),
    (["a", "<", "b", "-a", "c", ">", "b"], 0, ""),
    (["a", "<", "b", "-a", "c", "<", "b"], 1, ""),
    (["x", "-a", "(", "-n", ")", "-o", ""], 2, "')' expected\n"),  # ")" is -n's operand
    (["a", "=", "b", "-o", "-n", "x"], 0, ""),
    # both sides are evaluated: the right side's error is reported
    (["", "-a", "1", "-eq", "x"], 2, "integer expression expected after -eq\n"),
    (["x", "-o", "1", "-eq", "x"], 2, "integer expression expected after -eq\n"),
    # a "-l" beside an operator's neighbour is a plain operand
    (["-l", "=", "y", "-o", "-l", "!=", "-l"], 1, ""),
    (["-l", "a", "=", "a"], 0, ""),  # the length marker is skipped for "="
    (["-l", "a", "!=", "a"], 1, ""),
    (["a", "=", "-l", "a"], 2, "too many arguments\n"),  # "-l" right of "=" is a string
    (["-l", "a", "-ef", "b"], 2, "-ef does not accept -l\n"),
    (["a", "-nt", "-l", "b"], 2, "-nt does not accept -l\n"),
    (["-l", "a", "-ot", "b"], 2, "-ot does not accept -l\n"),
]


@pytest.mark.parametrize("args,status,message", EXPRESSIONS)
def test_expression(args, status, message, workdir):
    check(args, status, message)


# (left, operator, right, status)
INTEGERS = [
    (" 12 ", "-eq", "12", 0),
    ("\t7\t", "-eq", "7", 0),
    ("+3", "-eq", "3", 0),
    ("-3", "-lt", "2", 0),
    ("2", "-lt", "-3", 1),
    ("2", "-le", "2", 0),
    ("3", "-le", "2", 1),
    ("3", "-gt", "2", 0),
    ("2", "-gt", "2", 1),
    ("2", "-ge", "2", 0),
    ("2", "-ge", "3", 1),
    ("5", "-ne", "5", 1),
    ("5", "-ne", "6", 0),
    ("007", "-eq", "7", 0),          # decimal, never octal
    ("-0", "-eq", "0", 0),
    ("-0", "-ge", "+0", 0),
    ("9223372036854775807", "-gt", "-9223372036854775808", 0),
    # at and past the 64-bit edges: exact, never wrapped
    ("9223372036854775807", "-lt", "9223372036854775808", 0),
    ("-9223372036854775808", "-gt", "-9223372036854775809", 0),
    ("9223372036854775808", "-lt", "0", 1),
    ("9223372036854775808", "-gt", "0", 0),
    ("18446744073709551615", "-eq", "-1", 1),
    ("18446744073709551616", "-eq", "0", 1),
    ("18446744073709551617", "-eq", "1", 1),
    ("18446744073709551617", "-ne", "1", 0),
    ("18446744073709551617", "-eq", "00018446744073709551617", 0),
    ("-18446744073709551617", "-lt", "-18446744073709551616", 0),
    ("99999999999999999999999999999999999999", "-lt", "100000000000000000000000000000000000000", 0),
    ("-99999999999999999999999999999999999999", "-le", "-99999999999999999999999999999999999999", 0),
    (" 340282366920938463463374607431768211456\t", "-ge", "340282366920938463463374607431768211455", 0),
    ("1" + "0" * 400, "-gt", "9" * 400, 0),
]


@pytest.mark.parametrize("left,op,right,status", INTEGERS)
def test_integer_comparison(left, op, right, status):
    check([left, op, right], status)


@pytest.mark.parametrize("op", ["-eq", "-ne", "-lt", "-le", "-gt", "-ge"])
@pytest.mark.parametrize("bad", ["3a", "-", "+", "", " ", "+-3", "1.5", "7\n", "\f7", "0x10", "1 2"])
def test_integer_expected(op, bad):
    check([bad, op, "3"], 2, f"integer expression expected before {op}\n")
    check(["3", op, bad], 2, f"integer expression expected after {op}\n")


# "-l STRING" is an integer of the same kind as any other
@pytest.mark.parametrize("args,status", [
    (["-l", "abc", "-eq", "3"], 0),
    (["-l", "", "-eq", "-0"], 0),
    (["-l", "abc", "-lt", "18446744073709551619"], 0),
    (["-l", "abc", "-eq", "18446744073709551619"], 1),   # 3 modulo 2^64
    (["-l", "abc", "-gt", "-18446744073709551619"], 0),
    (["18446744073709551618", "-eq", "-l", "ab"], 1),
    (["x", "-a", "-l", "abcd", "-ge", "+0004"], 0),
])
def test_length_comparison(args, status):
    check(args, status)


HELP = """\
Usage: {0} EXPRESSION
  or:  [ EXPRESSION ]
  or:  {0} OPTION
Exit with the status determined by EXPRESSION.

      --help     display this help and exit
      --version  output version information and exit

EXPRESSION is true or false and sets exit status.  It is one of:

  ( EXPRESSION )               EXPRESSION is true
  ! EXPRESSION                 EXPRESSION is false
  EXPRESSION1 -a EXPRESSION2   both EXPRESSION1 and EXPRESSION2 are true
  EXPRESSION1 -o EXPRESSION2   either EXPRESSION1 or EXPRESSION2 is true

  [-n] STRING          the length of STRING is nonzero
  -z STRING            the length of STRING is zero
  STRING1 = STRING2    the strings are equal
  STRING1 != STRING2   the strings are not equal
  STRING1 < STRING2    STRING1 sorts before STRING2 in the current locale
  STRING1 > STRING2    STRING1 sorts after STRING2 in the current locale

  INTEGER1 -eq INTEGER2   INTEGER1 is equal to INTEGER2
  INTEGER1 -ge INTEGER2   INTEGER1 is greater than or equal to INTEGER2
  INTEGER1 -gt INTEGER2   INTEGER1 is greater than INTEGER2
  INTEGER1 -le INTEGER2   INTEGER1 is less than or equal to INTEGER2
  INTEGER1 -lt INTEGER2   INTEGER1 is less than INTEGER2
  INTEGER1 -ne INTEGER2   INTEGER1 is not equal to INTEGER2

  FILE1 -ef FILE2   FILE1 and FILE2 have the same device and inode numbers
  FILE1 -nt FILE2   FILE1 is newer (modification date) than FILE2
  FILE1 -ot FILE2   FILE1 is older than FILE2

  -b FILE     FILE exists and is block special
  -c FILE     FILE exists and is character special
  -d FILE     FILE exists and is a directory
  -e FILE     FILE exists
  -f FILE     FILE exists and is a regular file
  -g FILE     FILE exists and is set-group-ID
  -h FILE     FILE exists and is a symbolic link (same as -L)
  -G FILE     FILE exists and is owned by the effective group ID
  -k FILE     FILE exists and has its sticky bit set
  -L FILE     FILE exists and is a symbolic link (same as -h)
  -O FILE     FILE exists and is owned by the effective user ID
  -p FILE     FILE exists and is a named pipe
  -r FILE     FILE exists and is readable
  -s FILE     FILE exists and has a size greater than zero
  -S FILE     FILE exists and is a socket
  -t [FD]     file descriptor FD (stdout by default) is opened on a terminal
  -u FILE     FILE exists and its set-user-ID bit is set
  -w FILE     FILE exists and is writable
  -x FILE     FILE exists and is executable

Beware that parentheses need to be escaped (e.g., by backslashes) for shells.
INTEGER may also be -l STRING, which evaluates to the length of STRING.
"""


def is_help(proc, name):
    text = proc.stdout.decode()
    body, _, bugs = text.rpartition("\nReport bugs to <")
    return (proc.returncode == 0 and proc.stderr == b""
            and body == HELP.format(name) and bugs.endswith(">.\n"))


def is_version(proc):
    lines = proc.stdout.decode().split("\n")
    return (proc.returncode == 0 and proc.stderr == b""
            and lines[0].startswith("test (VORIX shelvix) ")
            and lines[1].startswith("Written by ") and lines[2] == "")


# Only "[" with exactly one argument, written out in full, takes an option.
# (arguments after the name, name, what happens: "help", "version" or an
# exit status with the message)
OPTIONS = [
    (["--help"], "[", "help", ""),
    (["--version"], "[", "version", ""),
    (["--help"], "test", 0, ""),         # a non-empty string
    (["--version"], "test", 0, ""),
    (["--he"], "test", 0, ""),
    (["--v"], "test", 0, ""),
    (["--help", "]"], "[", 0, ""),       # with the bracket: a string
    (["--version", "]"], "[", 0, ""),
    (["--he", "]"], "[", 0, ""),
    (["!", "--help", "]"], "[", 1, ""),
    (["--help", "=", "--help", "]"], "[", 0, ""),
    (["--he"], "[", 2, "missing `]'\n"),  # no abbreviations
    (["--v"], "[", 2, "missing `]'\n"),
    (["--help=x"], "[", 2, "missing `]'\n"),
    (["--help", "x"], "[", 2, "missing `]'\n"),
]


@pytest.mark.parametrize("args,name,outcome,message", OPTIONS)
def test_options(args, name, outcome, message):
    if outcome == "help":
        assert is_help(tst(*args, name=name), name)
    elif outcome == "version":
        assert is_version(tst(*args, name=name))
    else:
        check(args, outcome, message, name=name)


def test_help_names_the_program_as_invoked():
    path = program("[")
    assert is_help(tst("--help", name=path), path)


def test_script_loop_over_its_arguments_sees_every_word(workdir):
    # The loop from scripts' option parsing: each word, --help included,
    # is just a non-empty string to the tester.
    # The shell's own test is switched off so that PATH finds ours.
    script = ("enable -n test '[' || exit 8; "
              'n=0; while test "$1"; do case $1 in --help) n=$((n+1));; esac; '
              '[ "$1" ] || exit 9; shift; done; echo "$n"')
    proc = subprocess.run(["bash", "-c", script, "sh", "a", "--help", "--version", "--help"],
                          capture_output=True, env=base_env(), cwd=workdir)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"2\n", b"")

# (arguments after "[", POSIXLY_CORRECT set, status, message)
BRACKETS = [
    ([], False, 2, "missing `]'\n"),
    (["]"], False, 1, ""),
    (["x"], False, 2, "missing `]'\n"),
    (["x", "y"], False, 2, "missing `]'\n"),
    (["x", "]", "y"], False, 2, "missing `]'\n"),
    (["x", "]"], False, 0, ""),
    (["", "]"], False, 1, ""),
    (["]", "]"], False, 0, ""),
    (["!", "]"], False, 0, ""),
    (["a", "=", "a", "]"], False, 0, ""),
    (["a", "=", "b", "]"], False, 1, ""),
    (["x", "]", "]"], False, 2, "argument expected\n"),
    (["(", "x", "-a", "y", "]"], False, 2, "')' expected, found ]\n"),
    (["(", "x", "-a", "y", ")", "]"], False, 0, ""),
    (["--help"], True, 2, "missing `]'\n"),  # no options for strict scripts
    (["--version"], True, 2, "missing `]'\n"),
    (["--help", "]"], True, 0, ""),
    (["--bogus"], False, 2, "missing `]'\n"),
    (["-t", "]"], False, 0, ""),
    (["(", "-n", ")", "]"], False, 0, ""),
    (["!", "(", "-n", ")", "]"], False, 1, ""),
    (["(", "!", "x", ")", "]"], False, 1, ""),
    (["-z", "-o", "-z", "]"], False, 0, ""),
    (["a", "=", "a", "b", "]"], False, 2, "too many arguments\n"),
]


@pytest.mark.parametrize("args,posix,status,message", BRACKETS)
def test_bracket(args, posix, status, message):
    env = base_env(POSIXLY_CORRECT="1") if posix else base_env()
    check(args, status, message, name="[", env=env)


@pytest.mark.parametrize("name, bracket", [
    ("[", True),
    (program("["), True),            # find -exec and scripts run it by its path
    (os.path.relpath(program("[")), True),
    ("test", False),
    (program("test"), False),
    ("[[", False),
    ("x[", False),
    ("[/test", False),               # only the last component counts
], ids=["bare", "absolute", "relative", "test", "test-absolute", "doubled", "suffixed",
        "directory"])
def test_bracket_rules_follow_the_last_component(name, bracket):
    # Whatever the name, the same binary runs; messages carry the name as invoked.
    binary = program("test")
    if bracket:
        check(["x", "]"], 0, name=name, executable=binary)
        check(["-f", "/nonexistent", "]"], 1, name=name, executable=binary)
        check(["x"], 2, "missing `]'\n", name=name, executable=binary)
        assert is_help(tst("--help", name=name, executable=binary), name)
        check(["x", "y"], 2, "missing `]'\n", name=name, executable=binary)
    else:
        check(["x", "]"], 2, "argument expected\n", name=name, executable=binary)
        check(["x"], 0, name=name, executable=binary)
        check(["--help"], 0, name=name, executable=binary)


def test_bracket_by_path_from_find_exec(workdir):
    (workdir / "a.txt").write_text("a")
    os.mkdir(workdir / "sub")
    proc = subprocess.run(["find", ".", "-exec", program("["), "-f", "{}", "]", ";", "-print"],
                          capture_output=True, env=base_env(), cwd=workdir)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == b"./a.txt\n"


def test_help_write_error_is_reported():
    with open("/dev/full", "wb") as full:
        proc = tst("--help", name="[", stdout=full)
    assert (proc.returncode, proc.stderr) == (1, b"[: write error: No space left on device\n")


def test_closed_output_is_not_an_error():
    proc = tst("x", stdout=None, pass_fds=(), preexec_fn=lambda: os.close(1))
    assert (proc.returncode, proc.stderr) == (0, b"")


# ---------------------------------------------------------------- files

@pytest.fixture
def tree(workdir):
    """Files of every kind, with the modes and times the tests look at."""
    def make(name, data=b"", mode=0o644):
        path = workdir / name
        path.write_bytes(data)
        os.chmod(path, mode)
        return path

    make("reg", b"data")
    make("empty")
    (workdir / "dir").mkdir()
    os.symlink("reg", workdir / "link")
    os.symlink("dir", workdir / "dirlink")
    os.symlink("missing", workdir / "dangle")
    os.link(workdir / "reg", workdir / "hard")
    os.mkfifo(workdir / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(workdir / "sock"))
    sock.close()
    os.mknod(workdir / "blk", stat.S_IFBLK | 0o600, os.makedev(7, 0))
    os.mknod(workdir / "chr", stat.S_IFCHR | 0o600, os.makedev(1, 3))
    make("suid", mode=0o4755)
    make("sgid", mode=0o2755)
    (workdir / "sticky").mkdir()
    os.chmod(workdir / "sticky", 0o1777)
    make("plain", mode=0o777)
    make("none", mode=0o000)
    make("xonly", mode=0o100)
    make("world_rw", mode=0o666)
    make("world_rx", mode=0o755)
    make("mine", mode=0o600)
    os.chown(workdir / "mine", int(UNPRIVILEGED[0]), int(UNPRIVILEGED[1]))
    (workdir / "closed_dir").mkdir(mode=0o000)
    make("old")
    make("new")
    make("same1")
    make("same2")
    os.utime(workdir / "old", (1000, 1000))
    os.utime(workdir / "new", (2000, 2000))
    # The same whole second: neither is newer.
    os.utime(workdir / "same1", ns=(3000_200_000_000, 3000_200_000_000))
    os.utime(workdir / "same2", ns=(3000_700_000_000, 3000_700_000_000))
    return workdir


# (operator, file, status) for every type and mode test
FILE_TESTS = [
    ("-e", "reg", 0), ("-e", "dir", 0), ("-e", "missing", 1), ("-e", "dangle", 1),
    ("-a", "reg", 0), ("-a", "missing", 1), ("-e", "", 1),
    ("-f", "reg", 0), ("-f", "link", 0), ("-f", "dir", 1), ("-f", "chr", 1),
    ("-f", "fifo", 1), ("-f", "missing", 1),
    ("-d", "dir", 0), ("-d", "dirlink", 0), ("-d", "reg", 1), ("-d", "missing", 1),
    ("-b", "blk", 0), ("-b", "chr", 1), ("-b", "reg", 1),
    ("-c", "chr", 0), ("-c", "/dev/null", 0), ("-c", "blk", 1), ("-c", "reg", 1),
    ("-p", "fifo", 0), ("-p", "reg", 1),
    ("-S", "sock", 0), ("-S", "fifo", 1),
    ("-h", "link", 0), ("-h", "dangle", 0), ("-h", "reg", 1), ("-h", "missing", 1),
    ("-h", "", 1),
    ("-L", "link", 0), ("-L", "dirlink", 0), ("-L", "hard", 1),
    ("-s", "reg", 0), ("-s", "empty", 1), ("-s", "missing", 1), ("-s", "link", 0),
    ("-u", "suid", 0), ("-u", "sgid", 1), ("-u", "plain", 1),
    ("-g", "sgid", 0), ("-g", "suid", 1), ("-g", "plain", 1),
    ("-k", "sticky", 0), ("-k", "dir", 1), ("-k", "plain", 1),
    ("-O", "reg", 0), ("-O", "mine", 1), ("-O", "missing", 1),
    ("-G", "reg", 0), ("-G", "mine", 1), ("-G", "missing", 1),
    # as root: read and write are always granted, execute needs some x bit
    ("-r", "none", 0), ("-w", "none", 0), ("-x", "none", 1),
    ("-x", "xonly", 0), ("-x", "closed_dir", 0), ("-r", "missing", 1),
    ("-w", "missing", 1), ("-x", "missing", 1),
]


@pytest.mark.skipif(not is_root(), reason="the tree needs root to build")
@pytest.mark.parametrize("op,name,status", FILE_TESTS)
def test_file(tree, op, name, status):
    check([op, name], status)
    # The same test inside a longer expression and negated.
    check(["x", "-a", op, name], status)
    # Three words with "-a" in the middle join two strings, "!" and the name.
    check(["!", op, name], 0 if op == "-a" else 1 - status)


# as the unprivileged user: the permission bits decide
USER_FILE_TESTS = [
    ("-r", "reg", 0), ("-w", "reg", 1), ("-x", "reg", 1),
    ("-r", "world_rw", 0), ("-w", "world_rw", 0), ("-x", "world_rw", 1),
    ("-x", "world_rx", 0), ("-w", "world_rx", 1),
    ("-r", "none", 1), ("-w", "none", 1), ("-x", "xonly", 1),
    ("-r", "mine", 0), ("-w", "mine", 0), ("-x", "mine", 1),
    ("-x", "closed_dir", 1), ("-x", "dir", 0), ("-w", "sticky", 0),
    ("-O", "mine", 0), ("-O", "reg", 1), ("-G", "mine", 0), ("-G", "reg", 1),
    ("-e", "closed_dir", 0),
]


@pytest.mark.skipif(not is_root(), reason="switching users needs root")
@pytest.mark.parametrize("op,name,status", USER_FILE_TESTS)
def test_file_as_user(tree, op, name, status):
    proc = tst(op, name, user=True)
    assert (proc.returncode, proc.stderr) == (status, b""), proc


# (left, operator, right, status)
FILE_PAIRS = [
    ("reg", "-ef", "hard", 0), ("reg", "-ef", "link", 0), ("reg", "-ef", "reg", 0),
    ("reg", "-ef", "empty", 1), ("reg", "-ef", "missing", 1),
    ("missing", "-ef", "missing", 1),
    ("new", "-nt", "old", 0), ("old", "-nt", "new", 1), ("new", "-nt", "new", 1),
    ("new", "-nt", "missing", 0), ("missing", "-nt", "new", 1),
    ("missing", "-nt", "missing", 1),
    ("new", "-ot", "old", 1), ("old", "-ot", "new", 0), ("old", "-ot", "old", 1),
    ("missing", "-ot", "old", 0), ("old", "-ot", "missing", 1),
    ("missing", "-ot", "missing", 1),
    # half a second apart within the same whole second
    ("same2", "-nt", "same1", 0), ("same1", "-ot", "same2", 0),
    ("same1", "-nt", "same2", 1), ("same2", "-ot", "same1", 1),
]


@pytest.mark.skipif(not is_root(), reason="the tree needs root to build")
@pytest.mark.parametrize("left,op,right,status", FILE_PAIRS)
def test_file_pair(tree, left, op, right, status):
    check([left, op, right], status)
    check(["(", left, op, right, ")"], status)


# Times as (seconds, nanoseconds) for a left and a right file; the status of
# left -nt right and of left -ot right.
SUBSECOND_PAIRS = [
    ((5000, 1), (5000, 0), 0, 1),
    ((5000, 0), (5000, 1), 1, 0),
    ((5000, 999_999_999), (5001, 0), 1, 0),
    ((5001, 0), (5000, 999_999_999), 0, 1),
    ((5000, 123_456_789), (5000, 123_456_789), 1, 1),
    ((-1, 500_000_000), (-1, 0), 0, 1),       # before the epoch
]


@pytest.mark.parametrize("left,right,newer,older", SUBSECOND_PAIRS)
def test_subsecond_times(workdir, left, right, newer, older):
    for name, (sec, nsec) in (("left", left), ("right", right)):
        path = workdir / name
        path.write_bytes(b"")
        stamp = sec * 1_000_000_000 + nsec
        os.utime(path, ns=(stamp, stamp))
        if os.stat(path).st_mtime_ns != stamp:
            pytest.skip(f"{workdir} does not keep nanosecond times")
    check(["left", "-nt", "right"], newer, cwd=workdir)
    check(["left", "-ot", "right"], older, cwd=workdir)
    check(["!", "left", "-nt", "right"], 1 - newer, cwd=workdir)
    check(["x", "-a", "left", "-ot", "right"], older, cwd=workdir)


# Words ordered differently by byte value and by the rules of English
# (A-Z sort before a-z as bytes), and the status of left < right, left > right.
COLLATION = [
    ("a", "B", (1, 0), (0, 1)),
    ("B", "a", (0, 1), (1, 0)),
    ("abc", "abd", (0, 1), (0, 1)),
    ("Zebra", "apple", (0, 1), (1, 0)),
    ("same", "same", (1, 1), (1, 1)),
]


@pytest.fixture(scope="module")
def english_locale(tmp_path_factory):
    """Environment for en_US.UTF-8: the system's, else compiled privately."""
    probe = subprocess.run(["locale", "-a"], capture_output=True, text=True)
    names = probe.stdout.split()
    if "en_US.utf8" in names or "en_US.UTF-8" in names:
        return base_env(LC_ALL="en_US.UTF-8")
    localedef = shutil.which("localedef")
    if localedef is None or not os.path.exists("/usr/share/i18n/locales/en_US"):
        pytest.skip("en_US.UTF-8 is not installed and cannot be compiled here")
    where = tmp_path_factory.mktemp("locales")
    proc = subprocess.run([localedef, "-i", "en_US", "-f", "UTF-8", str(where / "en_US.UTF-8")],
                          capture_output=True)
    if not (where / "en_US.UTF-8").is_dir():
        pytest.skip(f"en_US.UTF-8 could not be compiled: {proc.stderr.decode()}")
    return base_env(LC_ALL="en_US.UTF-8", LOCPATH=str(where))


@pytest.mark.parametrize("left,right,in_c,in_english", COLLATION)
def test_string_order_follows_the_locale(english_locale, left, right, in_c, in_english):
    for env, (less, greater) in ((base_env(), in_c), (english_locale, in_english)):
        check([left, "<", right], less, env=env)
        check([left, ">", right], greater, env=env)
        check([left, "<", right, "]"], less, name="[", env=env)
        check(["(", left, ">", right, ")"], greater, env=env)


@pytest.mark.skipif(not is_root(), reason="needs root to make a set-id copy")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime ignores its options in set-id programs")
@pytest.mark.parametrize("owner,runner_is_user", [(UNPRIVILEGED, False), (("0", "0"), True)])
def test_access_uses_effective_ids(tree, owner, runner_is_user):
    """A set-user-id copy: the effective ids decide, not the real ones."""
    copy = tree / "setid_test"
    shutil.copy(program("test"), copy)
    os.chown(copy, int(owner[0]), int(owner[1]))
    os.chmod(copy, 0o6755)
    secret = tree / "secret"
    secret.write_bytes(b"x")
    os.chmod(secret, 0o600)          # owned by root
    # Effective root may read it; effective nobody may not.
    expected = 0 if runner_is_user else 1
    for op in ("-r", "-w"):
        proc = tst(op, "secret", name=str(copy), user=runner_is_user)
        assert (proc.returncode, proc.stderr) == (expected, b""), (op, proc)
    owned = "reg" if owner[0] == "0" else "mine"
    proc = tst("-O", owned, name=str(copy), user=runner_is_user)
    assert proc.returncode == 0, proc


# ---------------------------------------------------------------- -t

# (arguments, status) with a terminal on descriptors 0 and 1 only
TERMINAL = [
    (["-t"], 0),
    (["-t", "0"], 0),
    (["-t", "1"], 0),
    (["-t", " 1 "], 0),
    (["-t", "2"], 1),                # standard error is a pipe
    (["-t", "9"], 1),                # not open
    (["-t", "-1"], 1),
    (["-t", "4294967296"], 1),       # would be 0 if cut to 32 bits
    (["-t", "4294967297"], 1),
    (["!", "-t"], 1),
    (["-t", "1", "-a", "-t", "0"], 0),
    (["x", "-a", "-t"], 0),          # three words: a conjunction of strings
]


@pytest.mark.parametrize("args,status", TERMINAL)
def test_terminal(args, status):
    primary, secondary = pty.openpty()
    try:
        proc = tst(*args, stdin=secondary, stdout=secondary)
    finally:
        os.close(secondary)
        os.close(primary)
    assert (proc.returncode, proc.stderr) == (status, b""), (args, proc)


def test_terminal_descriptor_must_be_an_integer():
    primary, secondary = pty.openpty()
    try:
        proc = tst("-t", "0x", stdin=secondary, stdout=secondary)
    finally:
        os.close(secondary)
        os.close(primary)
    assert (proc.returncode, proc.stderr) == (2, b"test: integer expression expected after -t\n")


@pytest.mark.parametrize("name, args, status, loads_locale", [
    ("test", ["-f", "x"], 0, False),
    ("test", ["abc", "=", "abd"], 1, False),
    ("test", ["--version"], 0, False),
    ("test", ["1", "-lt"], 2, True),
    ("[", ["--version"], 0, True),
    ("test", ["abc", "<", "abd"], 0, True),   # collation needs the locale
], ids=["file test", "string test", "no option", "syntax error", "version", "collation"])
def test_locale_is_loaded_only_when_needed(workdir, name, args, status, loads_locale):
    # The locale files are read by the first message, never by a run that
    # prints nothing: scripts start the tester thousands of times.
    (workdir / "x").write_bytes(b"")
    env = {k: v for k, v in base_env().items() if k not in ("LC_ALL", "LANGUAGE")}
    env["LANG"] = "C.UTF-8"
    trace = workdir / "trace"
    proc = subprocess.run(["strace", "-f", "-e", "trace=openat,open", "-o", str(trace),
                           program(name), *args], capture_output=True, env=env)
    assert proc.returncode == status
    opened = trace.read_text()
    assert ("/usr/lib/locale/" in opened) == loads_locale

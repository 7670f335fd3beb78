"""The --progress line: drawn on standard error only when it is a
terminal (a pseudo-terminal here), at most ten times a second, with the
total from the archive's size or from the walk before creation, cleared
before messages and at the end; the archive and the listing unchanged."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

import pytest

from conftest import base_env, program, run, write_file

STOWA = program("stowa")
ERASE = "\033[K"
LINE = re.compile(r"^(?P<done>[0-9.]+[kMG]?)(?: of (?P<total>[0-9.]+[kMG]?) \((?P<pct>\d+)%\))?"
                  r"(?:, [0-9.]+[kMG]?/s(?:, \d+:\d\d(?::\d\d)? left)?)?$")
AMOUNTS = re.compile(r"^(?P<done>[0-9.]+[kMG]?) of (?P<total>[0-9.]+[kMG]?) \((?P<pct>\d+)%\), ")
UNITS = {"": 1, "k": 1024, "M": 1024 ** 2, "G": 1024 ** 3}


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def with_terminal_stderr(argv, slow_reader=False, columns=80, on_first_line=None, cwd=None):
    """Runs the archiver with a pseudo-terminal of `columns` columns as
    standard error; standard output is a pipe, read slowly when asked.
    `on_first_line(proc, master)` runs once the first line is drawn.
    Returns (status, what the terminal showed, standard output, seconds
    taken)."""
    master, slave = pty.openpty()
    set_columns(slave, columns)
    started = time.monotonic()
    proc = subprocess.Popen([STOWA, *argv], env=base_env(TZ="UTC"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave, cwd=cwd)
    os.close(slave)
    shown = b""
    out = b""
    out_open = True
    while True:
        ready = select.select([master] + ([proc.stdout] if out_open else []), [], [], 0.05)[0]
        if master in ready:
            try:
                piece = os.read(master, 65536)
            except OSError:
                piece = b""
            if not piece:
                break
            shown += piece
            if on_first_line is not None and ERASE.encode() in shown:
                on_first_line(proc, master)
                on_first_line = None
        if out_open and proc.stdout in ready:
            piece = proc.stdout.read1(65536)
            if not piece:
                out_open = False
            out += piece
            if slow_reader:
                time.sleep(0.02)
    if out_open:
        out += proc.stdout.read()
    status = proc.wait(timeout=60)
    elapsed = time.monotonic() - started
    os.close(master)
    return status, shown.decode(), out, elapsed


def drawn_lines(shown):
    """The lines drawn, in order; the screen must end cleared."""
    assert shown.endswith("\r" + ERASE), repr(shown[-200:])
    lines = [part[:-len(ERASE)] for part in shown.split("\r") if part.endswith(ERASE)]
    return [line for line in lines if line]


def amount(text):
    return float(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else float(text)


@pytest.fixture
def tree(workdir):
    for i in range(6):
        write_file(workdir / "tree" / f"part{i}", os.urandom(1024 * 1024))
    os.link(workdir / "tree" / "part0", workdir / "tree" / "again")   # counted once
    return workdir


@pytest.mark.parametrize("operands", [["tree"], ["-C", "tree", "."]], ids=["tree", "-C"])
def test_creation_shows_walked_total(tree, operands):
    status, shown, out, elapsed = with_terminal_stderr(
        ["-cf", "-", "--progress", *operands], slow_reader=True)
    assert status == 0
    lines = drawn_lines(shown)
    assert lines, repr(shown)
    # 8 headers and 6 MiB of data, the end marker, to a whole record.
    total = -(-(8 * 512 + 6 * 1024 * 1024 + 1024) // 10240) * 10240
    assert len(out) == total
    parsed = [LINE.match(line) for line in lines]
    assert all(parsed), lines
    assert {m["total"] for m in parsed} == {"6.0M"}
    done = [amount(m["done"]) for m in parsed]
    assert done == sorted(done)
    # At most ten a second (and the first one at once).
    assert len(lines) <= 10 * elapsed + 2
    assert len(lines) >= 3, "the slow reader should have let several lines through"
    # The archive is what a run without the display writes.
    plain = stowa("-cf", "-", *operands)
    assert plain.out == out


def test_reading_a_file_shows_its_size(tree):
    assert stowa("-cf", "t.a", "tree").status == 0
    status, shown, out, _ = with_terminal_stderr(["-tf", "t.a", "--progress"])
    assert status == 0
    assert out.decode().splitlines() == stowa("-tf", "t.a").text.splitlines()
    lines = drawn_lines(shown)
    assert lines and all(LINE.match(line)["total"] == "6.0M" for line in lines), lines


def test_unknown_total_through_a_filter(tree):
    assert stowa("-czf", "t.gz", "tree").status == 0
    status, shown, _, _ = with_terminal_stderr(["-tzf", "t.gz", "--progress"])
    assert status == 0
    lines = drawn_lines(shown)
    assert lines and all(LINE.match(line)["total"] is None for line in lines), lines


def test_messages_start_on_a_clean_line(tree):
    status, shown, _, _ = with_terminal_stderr(["-cf", "-", "--progress", "tree", "nosuch"])
    assert status == 2
    message = f"{STOWA}: nosuch: Cannot stat: No such file or directory"
    at = shown.index(message)
    before = shown[:at]
    # Whatever was drawn before was taken away first.
    assert before == "" or before.endswith("\r" + ERASE)


@pytest.mark.parametrize("argv", [["-cf", "x.a", "--progress", "tree"],
                                  ["-cvf", "x.a", "--progress", "tree"]])
def test_nothing_when_standard_error_is_no_terminal(tree, argv):
    result = stowa(*argv)
    assert (result.status, result.err) == (0, b"")
    without = stowa(*[a for a in argv if a != "--progress"])
    assert (without.status, without.err) == (0, b"")
    assert result.out == without.out


def test_checkpoints_are_unchanged(tree):
    result = stowa("-cf", "x.a", "--checkpoint", "--progress", "tree")
    assert result.status == 0
    # 6 MiB in 10 KiB records: a checkpoint line for every tenth record.
    assert result.errtext.splitlines() == [
        f"{STOWA}: Write checkpoint {n}" for n in range(10, 616, 10)]


# (arguments, the text that must start on a clean line, what ends the screen)
CLEAN_LINE_TEXTS = [
    (["-cf", "t.a", "--totals", "--progress", "tree"],
     "Total bytes written: ", r"Total bytes written: \d+ \([^)]*\)\r\n"),
    (["-cf", "v.a", "-M", "-L", "1024", "--progress", "tree"],
     "\aPrepare volume #2 for `v.a' and hit return: ",
     r"\aPrepare volume #2 for `v\.a' and hit return: "
     rf"{STOWA}: EOF where user reply was expected\r\n.*"),
]


@pytest.mark.parametrize("argv,text,ending", CLEAN_LINE_TEXTS,
                         ids=["totals", "volume prompt"])
def test_other_text_starts_on_a_clean_line(tree, argv, text, ending):
    """The totals and prompts find the line taken away first, and nothing
    is drawn or erased after the run's last words."""
    _, shown, _, _ = with_terminal_stderr(argv)
    at = shown.index(text)
    before = shown[:at]
    assert before.endswith("\r" + ERASE), repr(before[-200:])
    assert re.fullmatch(ending, shown[at:], re.S), repr(shown[at:])
    assert ERASE not in shown[at:]


GiB = 1024 ** 3


@pytest.fixture
def big_member(workdir):
    """One 1 GiB member (a sparse file, so cheap to make), and its archive."""
    with open(workdir / "big", "wb") as f:
        f.truncate(GiB)
    assert stowa("-cf", "big.a", "big").status == 0
    (workdir / "x").mkdir()
    return workdir


# The in-kernel copies of the one member move in pieces, and the line
# follows them.
@pytest.mark.parametrize("columns", [30, 200])
@pytest.mark.parametrize("argv, cwd", [(["-cf", "out.a", "big"], "."),
                                       (["-xf", "../big.a"], "x")], ids=["create", "extract"])
def test_line_moves_inside_one_big_member(big_member, columns, argv, cwd):
    status, shown, _, _ = with_terminal_stderr([*argv, "--progress"], columns=columns,
                                               cwd=big_member / cwd)
    assert status == 0, shown
    lines = drawn_lines(shown)
    assert all(len(line) < columns for line in lines), lines
    # A slow run shows a rate, and a narrow terminal cuts the line after
    # it: the amounts at its start are what counts here.
    parsed = [LINE.match(line) or AMOUNTS.match(line) for line in lines]
    assert all(parsed), lines
    done = [amount(m["done"]) for m in parsed]
    assert done == sorted(done)
    # Points inside the member, not a jump from its start to its end.
    inside = {d for d in done if 64 * 1024 ** 2 <= d < GiB - 64 * 1024 ** 2}
    assert inside, lines
    # The first line comes at once: too early for a rate.
    assert parsed[0]["total"] == "1.0G" and ", " not in lines[0], lines


def wait_a_second(proc, master):
    """Holds the pipe unread, so that the rate shows once the run goes on."""
    time.sleep(1.2)


# Whatever the width, the line never reaches the last column: a long one
# is cut, not wrapped.
@pytest.mark.parametrize("columns", [30, 200])
def test_line_fits_the_terminal(tree, columns):
    status, shown, _, _ = with_terminal_stderr(["-cf", "-", "--progress", "tree"],
                                               columns=columns, on_first_line=wait_a_second)
    assert status == 0, shown
    lines = drawn_lines(shown)
    assert "\n" not in shown and all(len(line) < columns for line in lines), lines
    with_rate = [line for line in lines if "/s" in line]
    if columns == 200:
        assert with_rate and all(LINE.match(line) for line in lines), lines
    else:
        # Each full line after the first second is longer than the terminal.
        cut = [line for line in lines if len(line) == columns - 1]
        assert cut and all(LINE.match(line) is None or "/s" not in line for line in cut), lines
        assert all(re.match(r"[0-9.]+[kMG]? of 6.0M \(\d+%\)", line) for line in cut), lines


def test_new_width_after_the_window_changes(tree):
    def narrow(proc, master):
        set_columns(master, 20)
        proc.send_signal(signal.SIGWINCH)
        wait_a_second(proc, master)

    status, shown, _, _ = with_terminal_stderr(["-cf", "-", "--progress", "tree"],
                                               columns=200, on_first_line=narrow)
    assert status == 0, shown
    lines = drawn_lines(shown)
    assert len(lines) >= 2 and all(len(line) <= 19 for line in lines[1:]), lines
    assert any(len(line) == 19 for line in lines[1:]), lines


# Ended by a signal, the run takes the line away first, and dies by that
# signal; the old archive it was replacing stays, with no file left over.
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
@pytest.mark.parametrize("archive", ["-", "big.a"], ids=["pipe", "replaced file"])
def test_line_is_cleared_when_a_signal_ends_the_run(big_member, number, archive):
    old = (big_member / "big.a").stat()
    before = set(os.listdir(big_member))

    def interrupt(proc, master):
        proc.send_signal(number)

    # Standard output is a pipe not read before the signal: the run waits
    # there, with its line shown.
    status, shown, _, _ = with_terminal_stderr(["-cf", archive, "big", "--progress"],
                                               on_first_line=interrupt)
    assert status == -number, shown
    assert drawn_lines(shown), shown
    assert os.listdir(big_member) and set(os.listdir(big_member)) == before
    assert (big_member / "big.a").stat().st_size == old.st_size

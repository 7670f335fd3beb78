"""Checkpoints: --checkpoint[=N] every N records read or written, and what
each does (--checkpoint-action): echo (the default, or a text of one's
own), dot, bell, ttyout and exec."""
import fcntl
import os
import pty
import subprocess
import termios

import pytest

from conftest import base_env, program, run

STOWA = program("stowa")


def stowa(*args, **kw):
    return run(["stowa", *args], **kw)


@pytest.fixture
def thirteen(workdir):
    """A file that makes an archive of 13 records at -b1: a header, ten
    blocks of data, the two end blocks."""
    (workdir / "f").write_bytes(bytes(5120))
    return workdir


def written_numbers(errtext, word="Write"):
    return [int(line.rsplit(" ", 1)[1]) for line in errtext.splitlines()
            if f"{word} checkpoint" in line]


@pytest.mark.parametrize("options, numbers", [
    (["--checkpoint=1"], list(range(1, 14))),
    (["--checkpoint=3"], [3, 6, 9, 12]),
    (["--checkpoint=13"], [13]),
    (["--checkpoint=14"], []),
    # Without N: every ten records; an action alone implies checkpoints.
    (["--checkpoint"], [10]),
    (["--checkpoint-action=echo"], [10]),
])
def test_write_checkpoints(thirteen, options, numbers):
    r = stowa("-cf", "a.stowa", "-b1", *options, "f")
    assert r.status == 0, r
    assert written_numbers(r.errtext) == numbers
    # The same records read back: the read count stops at the end blocks.
    r = stowa("-tf", "a.stowa", "-b1", *options)
    assert r.status == 0, r
    assert written_numbers(r.errtext, "Read") == [n for n in numbers if n <= 12]


def test_actions_run_in_order_with_their_texts(thirteen):
    r = stowa("-cf", "a.stowa", "-b1", "--checkpoint=6", "--checkpoint-action=dot",
              "--checkpoint-action=echo=at %u (%s) 100%%",
              "--checkpoint-action=exec=echo $STOWA_CHECKPOINT %s >> log", "f")
    assert r.status == 0, r
    assert r.errtext == (f".\n{STOWA}: at 6 (write) 100%\n.\n{STOWA}: at 12 (write) 100%\n")
    assert (thirteen / "log").read_text() == "6 write\n12 write\n"


def test_dots_end_their_line(thirteen):
    r = stowa("-cf", "a.stowa", "-b1", "--checkpoint=2", "--checkpoint-action=dot", "f")
    assert (r.status, r.errtext) == (0, "......\n")


def test_a_failing_command_only_warns(thirteen):
    r = stowa("-cf", "a.stowa", "-b1", "--checkpoint=13", "--checkpoint-action=exec=exit 3", "f")
    assert r.status == 0, r
    assert r.errtext == f"{STOWA}: checkpoint command failed: exit 3\n"
    assert stowa("-tf", "a.stowa").text == "f\n"


def test_bell_and_ttyout_reach_the_terminal(thirteen):
    master, slave = pty.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    try:
        proc = subprocess.run([STOWA, "-cf", "a.stowa", "-b1", "--checkpoint=5",
                               "--checkpoint-action=bell", "--checkpoint-action=ttyout=[%u]",
                               "f"], capture_output=True, env=base_env(),
                              preexec_fn=take_terminal, stdin=subprocess.DEVNULL, timeout=60)
        os.close(slave)
        slave = -1
        seen = b""
        while True:
            try:
                chunk = os.read(master, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    assert seen == b"\a[5]\a[10]"


@pytest.mark.parametrize("option, message", [
    ("--checkpoint=0", "0: Invalid checkpoint interval"),
    ("--checkpoint=x", "x: Invalid checkpoint interval"),
    ("--checkpoint=-1", "-1: Invalid checkpoint interval"),
    ("--checkpoint-action=nope", "nope: Invalid checkpoint action"),
    ("--checkpoint-action=ttyout", "ttyout: Invalid checkpoint action"),   # needs a text
    ("--checkpoint-action=exec", "exec: Invalid checkpoint action"),
    ("--checkpoint-action=dot=x", "dot=x: Invalid checkpoint action"),     # takes none
])
def test_refusals(thirteen, option, message):
    r = stowa("-cf", "a.stowa", option, "f")
    assert r.status == 2
    assert r.errtext.splitlines()[0] == f"{STOWA}: {message}"
    assert not (thirteen / "a.stowa").exists()

"""Hostile input: whatever it is given, a program answers with a message and
its exit status, never with a crash, and leaves the user's files alone.

Each case here is the smallest form of an input that once broke a program.
"""
import os
import zlib

import pytest

import archive_builder as ab
from conftest import SANITIZED, base_env, program, run

# A small stack limit. The kernel still allows 128 KiB of arguments under
# it, so a long expression can hold more words than recursion over them
# would survive.
SMALL_STACK_KIB = 256


def run_with_small_stack(argv):
    """Runs a built program, invoked by the name argv[0], with the stack
    limited to SMALL_STACK_KIB."""
    script = f'ulimit -s {SMALL_STACK_KIB} && exec -a "$0" "$1" "${{@:2}}"'
    return run(["bash", "-c", script, argv[0], program(argv[0]), *argv[1:]], env=base_env())


def nested(depth, inner):
    return ["("] * depth + inner + [")"] * depth


@pytest.mark.parametrize("words, status", [
    # Long chains are evaluated in full, however long, and both operators
    # still see every operand.
    (["x"] + ["-a", "x"] * 5000, 0),
    (["x"] + ["-a", "x"] * 4999 + ["-a", ""], 1),
    ([""] + ["-o", ""] * 5000, 1),
    ([""] + ["-o", ""] * 4999 + ["-o", "x"], 0),
    ([""] + ["-a", "x"] * 2500 + ["-o", "x"], 0),
    # Deep but reasonable nesting still works.
    (nested(500, ["x"]), 0),
    (nested(500, ["!", "x"]), 1),
    (nested(499, ["(", "", ")", "-o", "-n", "y"]), 0),
], ids=["and-true", "and-false-at-end", "or-false", "or-true-at-end", "and-chain-then-or",
        "nested-true", "nested-negated", "nested-or"])
def test_long_expressions_are_evaluated(words, status):
    result = run_with_small_stack(["test"] + words)
    assert (result.status, result.err) == (status, b"")


@pytest.mark.parametrize("argv0, extra", [("test", []), ("[", ["]"])])
def test_nesting_deeper_than_the_stack_is_a_syntax_error(argv0, extra):
    words = nested(5000, ["x"]) + extra
    result = run_with_small_stack([argv0] + words)
    assert result.status == 2
    assert result.err.endswith(b": expression nested too deeply\n")


# ---------------------------------------------------------------------------
# Memory: a small archive may not make the archiver hold what it claims.

MEMORY_LIMIT = 100 * 1024 * 1024
# Held whole, with the growth of a buffer, this would not fit under the limit.
BIG = 96 * 1024 * 1024
TEXT_LIMIT = 1024 * 1024


def write_gzipped(path, *pieces):
    """Writes a gzip file of the pieces: bytes, or (byte, count) for a run of
    count copies of one byte, compressed as it is made."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    with open(path, "wb") as out:
        for piece in pieces:
            if isinstance(piece, tuple):
                byte, count = piece
                chunk = byte * (1 << 20)
                for _ in range(count >> 20):
                    out.write(compressor.compress(chunk))
                out.write(compressor.compress(byte * (count & ((1 << 20) - 1))))
            else:
                out.write(compressor.compress(piece))
        out.write(compressor.flush())


def run_with_small_memory(argv, cwd=None):
    """The built stowa under an address-space limit. The sanitizers reserve
    far more address space than any such limit: there only what the
    program says and does is checked."""
    limit = [] if SANITIZED else ["prlimit", f"--as={MEMORY_LIMIT}"]
    return run(limit + [program("stowa"), *argv], cwd=cwd)


AFTER = ab.member("after", b"kept\n")
LONG_HEADER = {"L": ab.header("././@LongLink", "L", size=BIG),
               "K": ab.header("././@LongLink", "K", size=BIG)}

# (id, archive pieces, options, message, what the run leaves or prints)
MEMORY_CASES = [
    ("long-name", [LONG_HEADER["L"], (b"n", BIG), ab.member("n" * 99, b"x"), AFTER], "-tzf",
     f"Long name of {BIG} bytes is over the limit of {TEXT_LIMIT}; member skipped", b"after\n"),
    ("long-link", [LONG_HEADER["K"], (b"l", BIG), ab.header("link", "2", linkname="l" * 99), AFTER],
     "-tzf", f"Long link target of {BIG} bytes is over the limit of {TEXT_LIMIT}; member skipped",
     b"after\n"),
    ("name-changes", [ab.header("script", "N", size=BIG), (b"R", BIG), AFTER], "-xzf",
     f"script: Name changes of {BIG} bytes are over the limit of {TEXT_LIMIT}; not applied",
     "after"),
    ("entry-list-name", [ab.header("d/", "D", size=BIG + 2, mode=0o755), (b"Y", BIG), b"\0\0",
                         b"\0" * 510, AFTER],
     "-xGzf", "d: Corrupt entry list: a name over the length limit; no entries removed", "after"),
]


@pytest.mark.parametrize("pieces, options, message, outcome",
                         [case[1:] for case in MEMORY_CASES], ids=[c[0] for c in MEMORY_CASES])
def test_member_text_over_the_limit_is_refused_unheld(workdir, pieces, options, message, outcome):
    write_gzipped("a.gz", *pieces, ab.end_marker())
    (workdir / "dest/d").mkdir(parents=True)
    (workdir / "dest/d/present").write_bytes(b"p")
    r = run_with_small_memory([options, "../a.gz"], cwd=workdir / "dest")
    assert r.status == 2, r
    assert r.errtext.replace(program("stowa"), "stowa").splitlines() == [
        f"stowa: {message}", "stowa: Error exit delayed from previous errors"]
    if isinstance(outcome, bytes):
        assert r.out == outcome
    else:
        assert (workdir / "dest" / outcome).read_bytes() == b"kept\n"
    assert (workdir / "dest/d/present").read_bytes() == b"p"


# An entry list whose size field claims 2 GiB, in an archive of a few
# blocks: read as its data arrives, it costs only what is there.
def test_entry_list_claiming_more_than_the_archive_holds(workdir):
    data = ab.header("d/", "D", size=2 ** 31, mode=0o755) + ab.pad(b"Ypresent\0\0") * 3
    (workdir / "a").write_bytes(data)
    (workdir / "dest/d").mkdir(parents=True)
    (workdir / "dest/d/present").write_bytes(b"p")
    (workdir / "dest/d/unlisted").write_bytes(b"u")
    r = run_with_small_memory(["-xGf", "../a"], cwd=workdir / "dest")
    assert r.status == 2, r
    assert "Unexpected EOF in archive" in r.errtext
    assert sorted(os.listdir(workdir / "dest/d")) == ["present", "unlisted"]


# ---------------------------------------------------------------------------
# Terminal control bytes from the archive: every text the archive carries is
# quoted before it reaches standard output or standard error.

CONTROL = b"\x1b]0;owned\x07\x1b[2J\x9b"


def control_bytes(text):
    """The bytes of text that could drive a terminal: C0 controls other than
    newline (and the NUL that separates entry-list items), DEL, C1."""
    return [b for b in text if (b < 0x20 and b not in (0x0a, 0x00)) or 0x7f <= b < 0xa0]


# Each case: the members, and the options the archive is read with.
HOSTILE_TEXTS = {
    "user name field": ([ab.member("f", b"x", uname=CONTROL[:32])], ["-tv"]),
    "group name field": ([ab.member("f", b"x", gname=CONTROL[:32])], ["-tv"]),
    "extended user and group names": (
        [ab.extended({"uname": CONTROL, "gname": CONTROL}), ab.member("f", b"x", magic="posix")],
        ["-tv"]),
    "symbolic link target": ([ab.header("l", "2", linkname=CONTROL)], ["-tv"]),
    "long hard link target": ([ab.long_record(b"t" * 120 + CONTROL, "K"),
                               ab.header("h", "1", linkname="t")], ["-tv"]),
    "volume label": ([ab.header(CONTROL, "V"), ab.member("f", b"x")], ["-tv"]),
    "malformed extended value": (
        [ab.extended({"mtime": b"1" + CONTROL}), ab.member("f", b"x", magic="posix")], ["-tv"]),
    "entry-list names": (
        [ab.member("d/", b"Y" + CONTROL + b"\0N\x1bname\0\0", typeflag="D", mode=0o755)],
        ["-tvG"]),
    "type flag": ([ab.member("f", b"x", typeflag=b"\x1b")], ["-tv"]),
    "type flag on extraction": ([ab.member("f", b"x", typeflag=b"\x1b")], ["-xv"]),
    "type flag on comparison": ([ab.member("f", b"x", typeflag=b"\x1b")], ["-dv"]),
    "name-change command": (
        [ab.member("././@MaNgLeD_NaMeS", b"Frob " + CONTROL + b"\n", typeflag="N")], ["-xv"]),
}


@pytest.mark.parametrize("case", list(HOSTILE_TEXTS))
def test_no_control_byte_from_the_archive_reaches_the_terminal(workdir, case):
    members, options = HOSTILE_TEXTS[case]
    (workdir / "a").write_bytes(ab.archive(*members))
    (workdir / "f").write_bytes(b"x")
    os.mkdir("out")
    result = run(["stowa", *options, "-f", "../a"], cwd=workdir / "out")
    assert result.out or result.err, result
    assert control_bytes(result.out) == [] and control_bytes(result.err) == [], result

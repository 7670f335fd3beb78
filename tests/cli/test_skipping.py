"""Member data that no operation needs is passed without being read when the
archive is a regular file.  What the archiver reports must not show it:
the same listings, block numbers, checkpoints, totals, end-of-archive and
truncation messages and exit statuses as when the same bytes arrive through
a FIFO, where nothing can be passed by seeking.

Every archive is built byte by byte with archive_builder."""
import os
import subprocess
import threading

import pytest

import archive_builder as ab
from conftest import base_env, program, run

BIG = bytes(range(256)) * 600          # 153,600 bytes: 300 blocks, 15 records


def layout():
    return ab.archive(ab.member("a", b"1"), ab.member("big", BIG), ab.member("c", b"3"))


def feed_fifo(path, data):
    """Writes `data` into the FIFO at `path` from a thread; a reader that
    stops early only cuts the writer off."""
    def writer():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return thread


def from_file_and_fifo(workdir, data, args):
    """Runs `stowa ARGS` once on a regular file and once on a FIFO holding
    the same bytes; returns both results as (status, stdout, stderr)."""
    env = base_env(TZ="UTC")
    (workdir / "arch").write_bytes(data)
    on_file = run(["stowa", *[a.replace("ARCH", "arch") for a in args]], env=env)
    os.mkfifo(workdir / "pipe")
    thread = feed_fifo(workdir / "pipe", data)
    on_fifo = run(["stowa", *[a.replace("ARCH", "pipe") for a in args]], env=env)
    thread.join(timeout=10)
    return [(r.status, r.text, r.errtext.replace("pipe", "arch")) for r in (on_file, on_fifo)]


CUTS = {
    "at a record boundary": 3 * ab.RECORD,
    "inside a block": 3 * ab.RECORD + 1000,
    "at a block inside a record": 100 * ab.BLOCK,
    "in the last record of the data": 300 * ab.BLOCK,
    "at the member's end": 303 * ab.BLOCK,
}

COMMANDS = {
    "list": ["-tf", "ARCH"],
    "long list with block numbers": ["-tvRf", "ARCH"],
    "checkpoints": ["--checkpoint", "-tf", "ARCH"],
    "extract the last member only": ["-xvf", "ARCH", "c"],
    "compare the last member only": ["-df", "ARCH", "c"],
}


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
@pytest.mark.parametrize("length", CUTS.values(), ids=CUTS.keys())
def test_archive_cut_inside_a_skipped_member(workdir, length, command):
    (workdir / "c").write_bytes(b"3")
    on_file, on_fifo = from_file_and_fifo(workdir, ab.cut(layout(), length), command)
    assert on_file == on_fifo
    status, _, err = on_file
    if length < 303 * ab.BLOCK:
        assert "Unexpected EOF in archive" in err
        assert status == 2


def test_block_numbers_and_checkpoints_after_skipped_members(workdir):
    data = layout() + ab.archive(ab.member("d", BIG))
    on_file, on_fifo = from_file_and_fifo(workdir, data, ["--checkpoint", "-itRf", "ARCH"])
    assert on_file == on_fifo
    status, out, err = on_file
    assert status == 0
    assert out.splitlines()[:5] == ["block 0: a", "block 2: big", "block 303: c",
                                    "block 305: ** Block of NULs **",
                                    "block 306: ** Block of NULs **"]
    assert "block 320: d" in out.splitlines()
    assert out.splitlines()[-1] == "block 640: ** End of File **"
    assert "Read checkpoint 30" in err


def test_zero_blocks_passed_with_ignore_zeros(workdir):
    zeros = b"\0" * (40 * ab.RECORD)
    data = layout() + zeros + ab.archive(ab.member("d", b"4"))
    on_file, on_fifo = from_file_and_fifo(workdir, data, ["-itRf", "ARCH"])
    assert on_file == on_fifo
    assert on_file[0] == 0
    assert "block 1120: d" in on_file[1].splitlines()


def test_short_last_record_after_a_skipped_member(workdir):
    # Written with another blocking factor: the file ends in a part record.
    data = ab.archive(ab.member("a", b"1"), ab.member("big", BIG), record=7 * ab.BLOCK)
    on_file, on_fifo = from_file_and_fifo(workdir, data, ["-tvRf", "ARCH"])
    assert on_file == on_fifo
    assert on_file[0] == 0


def test_skipped_data_is_not_read(workdir):
    big = os.urandom(4096) * 1024                # 4 MiB
    (workdir / "arch").write_bytes(ab.archive(ab.member("big", big), ab.member("c", b"3")))
    trace = workdir / "trace"
    result = subprocess.run(["strace", "-e", "trace=openat,read", "-o", str(trace),
                             program("stowa"), "-tf", "arch"],
                            capture_output=True, env=base_env())
    assert (result.returncode, result.stdout) == (0, b"big\nc\n")
    calls = trace.read_text().splitlines()
    opened = next(c for c in calls if c.startswith("openat(") and '"arch"' in c)
    fd = opened.rsplit("=", 1)[1].strip()
    read_bytes = sum(int(c.rsplit("=", 1)[1]) for c in calls if c.startswith(f"read({fd},"))
    # The header records and the end: a few records, not the member's data.
    assert read_bytes < 10 * ab.RECORD


def test_append_after_a_skipped_member(workdir):
    data = layout()
    (workdir / "arch").write_bytes(data)
    (workdir / "new").write_bytes(b"n" * 700)
    result = run(["stowa", "-rf", "arch", "new"])
    assert (result.status, result.errtext) == (0, "")
    after = (workdir / "arch").read_bytes()
    assert after[:305 * ab.BLOCK] == data[:305 * ab.BLOCK]
    listing = run(["stowa", "-tRf", "arch"], env=base_env(TZ="UTC"))
    assert listing.text.splitlines()[:4] == ["block 0: a", "block 2: big", "block 303: c",
                                             "block 305: new"]


def test_delete_after_skipped_members(workdir):
    data = ab.archive(ab.member("a", b"1"), ab.member("big", BIG), ab.member("c", b"3"),
                      ab.member("d", BIG))
    (workdir / "arch").write_bytes(data)
    result = run(["stowa", "--delete", "-f", "arch", "c"])
    assert (result.status, result.errtext) == (0, "")
    expected = ab.archive(ab.member("a", b"1"), ab.member("big", BIG), ab.member("d", BIG))
    assert (workdir / "arch").read_bytes() == expected


@pytest.mark.parametrize("factor", [1, 3, 20])
@pytest.mark.parametrize("tail", ["random", "zeros"])
@pytest.mark.parametrize("marked", [True, False], ids=["with end marker", "without"])
def test_delete_shifts_a_large_tail(workdir, factor, tail, marked):
    # More than a mebibyte after the deleted member.  Zero blocks that end
    # what was written count towards the new end marker, whether they were
    # the old marker or the last member's data: a wrong count adds a record.
    last = os.urandom(1 << 16) * 20 if tail == "random" else b"\0" * (1 << 16) * 20
    record = factor * ab.BLOCK
    data = ab.archive(ab.member("a", BIG), ab.member("gone", b"x" * 3000), ab.member("b", b"2"),
                      ab.member("last", last), record=record, end=marked)
    (workdir / "arch").write_bytes(data)
    result = run(["stowa", "-b", str(factor), "--delete", "-f", "arch", "gone"])
    assert (result.status, result.errtext) == (0, "")
    expected = ab.archive(ab.member("a", BIG), ab.member("b", b"2"), ab.member("last", last),
                          record=record, end=marked or tail == "random")
    assert (workdir / "arch").read_bytes() == expected

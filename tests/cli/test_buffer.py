"""Archive access through the record buffer: record sizes, reblocking,
standard streams, the null device, totals, checkpoints, the archive's own
identity, remote names and read errors."""
import os
import re

import pytest

from archive_builder import BLOCK, archive, end_marker, member, pad
from conftest import BUILD_DIR, base_env, program, run


def diagnostics(result):
    """Standard error with the program named as users type it."""
    return result.errtext.replace(program("stowa"), "stowa")


def make_files(root, names):
    for name, data in names.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


@pytest.mark.parametrize("options, size", [
    (["-b", "1"], 3 * BLOCK),         # header and two zero blocks, one per record
    ([], 20 * BLOCK),                 # one default record
    (["-b", "4"], 4 * BLOCK),
    (["--record-size", "2048"], 4 * BLOCK),
])
def test_blocking_factor_sets_the_unit_of_output(workdir, options, size):
    (workdir / "empty").write_bytes(b"")
    r = run(["stowa", "-cf", "out.a"] + options + ["empty"])
    assert r.status == 0, r
    data = (workdir / "out.a").read_bytes()
    assert len(data) == size
    assert data[BLOCK:] == bytes(size - BLOCK)


def test_records_are_whole_for_many_blocks(workdir):
    make_files(workdir, {"big": os.urandom(25 * BLOCK + 7)})
    r = run(["stowa", "-cf", "out.a", "-b", "7", "big"])
    assert r.status == 0, r
    data = (workdir / "out.a").read_bytes()
    # header + 26 data blocks + 2 zero blocks = 29 blocks -> 5 records of 7
    assert len(data) == 5 * 7 * BLOCK
    assert data[BLOCK:BLOCK + 25 * BLOCK + 7] == (workdir / "big").read_bytes()


@pytest.mark.parametrize("options, record, message", [
    (["-tvf"], BLOCK, "stowa: Record size = 4 blocks\n"),
    (["-tf"], BLOCK, "stowa: Record size = 4 blocks\n"),     # -t counts as verbose
    (["-tf"], 20 * BLOCK, ""),                                # a whole record
    (["-tBf"], BLOCK, ""),                                    # reblocked reading
    (["-xf"], BLOCK, ""),                                     # not verbose
])
def test_short_archive_reports_its_record_size(workdir, options, record, message):
    (workdir / "short.a").write_bytes(archive(member("a", b"x"), record=record))
    assert len((workdir / "short.a").read_bytes()) == max(4 * BLOCK, record)
    r = run(["stowa"] + options + ["short.a"])
    assert r.status == 0, r
    assert diagnostics(r) == message


def test_trailing_part_block_is_dropped(workdir):
    data = archive(member("a", b"hello"), record=BLOCK) + b"junk" * 25
    (workdir / "tail.a").write_bytes(data)
    r = run(["stowa", "-tf", "tail.a"])
    assert (r.status, r.out, r.err) == (0, b"a\n", b""), r


def test_standard_input_is_reblocked(workdir):
    data = archive(member("one", b"1" * 3000), member("two", b"2" * 10000))
    r = run(["stowa", "-tf", "-"], input=data)
    assert (r.status, r.out) == (0, b"one\ntwo\n"), r


def test_standard_output_carries_records_and_listing_goes_to_stderr(workdir):
    make_files(workdir, {"f": b"data" * 100})
    r = run(["stowa", "-cvf", "-", "f"])
    assert r.status == 0, r
    assert len(r.out) == 20 * BLOCK
    assert r.out[:2] == b"f\0"
    assert diagnostics(r) == "f\n"
    back = run(["stowa", "-tf", "-"], input=r.out)
    assert (back.status, back.out) == (0, b"f\n"), back


def test_null_device_counts_without_writing(workdir):
    make_files(workdir, {"f": os.urandom(30 * BLOCK)})
    r = run(["stowa", "-cf", "/dev/null", "--totals", "f"])
    assert r.status == 0, r
    # header, 30 data blocks, 2 zero blocks = 33 blocks -> 2 records
    assert re.fullmatch(r"Total bytes written: 20480 \(20kB, [0-9.]+[kMGTPEZY]?B/s\)\n",
                        diagnostics(r)), r


def test_totals_after_creation(workdir):
    make_files(workdir, {"f": b"x" * 100})
    r = run(["stowa", "-cf", "out.a", "--totals", "f"])
    assert r.status == 0, r
    assert re.fullmatch(r"Total bytes written: 10240 \(10kB, ([0-9.]+[kMGTPEZY]?|\?)B/s\)\n",
                        diagnostics(r)), r


def test_checkpoints_count_records(workdir):
    make_files(workdir, {"f": bytes(25 * BLOCK)})
    w = run(["stowa", "-cf", "out.a", "-b", "1", "--checkpoint", "f"])
    assert w.status == 0, w
    # 1 header + 25 data + 2 zero blocks = 28 records
    assert diagnostics(w) == "stowa: Write checkpoint 10\nstowa: Write checkpoint 20\n"
    r = run(["stowa", "-tf", "out.a", "-b", "1", "--checkpoint"])
    assert r.status == 0, r
    assert "stowa: Read checkpoint 10\nstowa: Read checkpoint 20\n" in diagnostics(r)


# The archive being replaced is met in the tree; a new one is made under no
# name, so that it is never met at all.
@pytest.mark.parametrize("existing", [True, False], ids=["replaced", "new"])
def test_archive_is_not_archived_into_itself(workdir, existing):
    make_files(workdir, {"d/f": b"content"})
    if existing:
        (workdir / "d/self.a").write_bytes(b"old")
    r = run(["stowa", "-cf", "d/self.a", "d"])
    assert r.status == 0, r
    assert ("d/self.a: file is the archive; not dumped" in diagnostics(r)) == existing
    listing = run(["stowa", "-tf", "d/self.a"])
    assert listing.status == 0, listing
    assert b"self.a" not in listing.out
    assert b"d/f\n" in listing.out


# A remote name starts the remote shell; one that cannot run leaves the
# open without an answer.
@pytest.mark.parametrize("name, options, message", [
    ("tapehost:/dev/st0", ["--rsh-command=/nonexistent/rsh"],
     "tapehost\\:/dev/st0: Cannot open: Input/output error"),
    ("me@tapehost:backup.a", ["--rsh-command=/nonexistent/rsh"],
     "me@tapehost\\:backup.a: Cannot open: Input/output error"),
    # The same names are plain files here.
    ("tapehost:/dev/st0", ["--force-local"],
     "tapehost\\:/dev/st0: Cannot open: No such file or directory"),
    ("./host:file", [], "./host\\:file: Cannot open: No such file or directory"),
])
def test_remote_names_are_recognised(workdir, name, options, message):
    r = run(["stowa", "-tf", name] + options)
    assert r.status == 2, r
    assert "stowa: " + message + "\n" in diagnostics(r), r


def test_unreadable_archive_stops_at_the_first_record(workdir):
    (workdir / "dir").mkdir()
    r = run(["stowa", "-tf", "dir"])
    assert r.status == 2, r
    assert "stowa: dir: Cannot read: Is a directory\n" in diagnostics(r)
    assert "stowa: At beginning of tape, quitting now\n" in diagnostics(r)


def test_missing_archive_is_fatal(workdir):
    r = run(["stowa", "-tf", "nothing.a"])
    assert r.status == 2, r
    assert diagnostics(r) == ("stowa: nothing.a: Cannot open: No such file or directory\n"
                              "stowa: Error is not recoverable: exiting now\n")


def test_unwritable_archive_as_ordinary_user(workdir):
    (workdir / "ro").mkdir(mode=0o555)
    os.chmod(workdir / "ro", 0o555)
    make_files(workdir, {"f": b"x"})
    r = run(["stowa", "-cf", "ro/out.a", "f"], user=True)
    assert r.status == 2, r
    assert "ro/out.a: Cannot open: Permission denied" in diagnostics(r)
    assert not (workdir / "ro/out.a").exists()


@pytest.mark.parametrize("options, first_line", [
    (["--totals"], "Total bytes written: 0 (0B, 0B/s)\n"),
    ([], ""),
])
def test_full_device_is_a_fatal_write_error(workdir, options, first_line):
    make_files(workdir, {"f": b"x" * 1000})
    r = run(["stowa", "-cf", "/dev/full", "f"] + options)
    assert r.status == 2, r
    assert diagnostics(r) == (first_line +
                              "stowa: /dev/full: Cannot write: No space left on device\n"
                              "stowa: Error is not recoverable: exiting now\n"), r


# With a double preloaded, the close of one file fails after it is closed,
# as a late write error of a network file system shows there. An archive or
# volume written to may then not hold what was written: an error. One only
# read stays a warning.
@pytest.mark.parametrize("argv, failing, status, message", [
    (["-cf", "a.st", "x"], "a.st", 2, "stowa: a.st: Cannot close: Input/output error"),
    (["-rf", "a.st", "x"], "a.st", 2, "stowa: a.st: Cannot close: Input/output error"),
    (["--delete", "-f", "a.st", "old"], "a.st", 2, "stowa: a.st: Cannot close: Input/output error"),
    (["-cM", "-L10", "-f", "v1", "-f", "v2", "big"], "v1", 2,
     "stowa: v1: Cannot close: Input/output error"),
    (["-tf", "a.st"], "a.st", 0, "stowa: a.st: Warning: Cannot close: Input/output error"),
    (["--delete", "-f", "a.st", "absent"], "a.st", 2,
     "stowa: a.st: Warning: Cannot close: Input/output error"),
], ids=["create", "append", "delete", "volume", "list", "delete-nothing"])
def test_failed_close_of_an_archive_written_to_is_an_error(workdir, argv, failing, status, message):
    make_files(workdir, {"x": b"x\n", "big": bytes(30000)})
    (workdir / "a.st").write_bytes(archive(member("old", b"1\n"), member("keep", b"2\n")))
    env = base_env(LD_PRELOAD=str(BUILD_DIR / "tests" / "failing_close.so"),
                   FAILING_CLOSE_PATH=str(workdir / failing),
                   ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    r = run(["stowa", *argv], env=env)
    assert r.status == status, r
    assert message in diagnostics(r).splitlines(), r

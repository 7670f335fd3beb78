"""Changing archives in place: append (-r), update (-u), concatenate (-A)
and delete (--delete).

Archives are built byte by byte with archive_builder; results are read back
with `stowa -tvf`, extracted with `stowa -xf` into a fresh directory, and
their bytes are compared with the members they must still hold.
"""
import fcntl
import os
import pathlib
import signal
import subprocess

import pytest

import archive_builder as ab
from conftest import base_env, program, run

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

BLOCK = ab.BLOCK
OLD = 1000000000          # mtime of members built here
NEW = 1500000000          # a later mtime for files on disk


def stowa(*args, input=None, cwd=None):
    # Through env, so that messages start with the plain program name.
    return run(["env", "stowa", *args], input=input, cwd=cwd)


def ok(*args, **kw):
    r = stowa(*args, **kw)
    assert r.status == 0, r
    assert r.err == b"", r
    return r


def names(archive, *options):
    r = stowa("-tf", archive, *options)
    assert r.status == 0, r
    return r.text.splitlines()


def extracted(archive, workdir, dest="out"):
    """{name: bytes} of the regular files extracted from the archive."""
    target = workdir / dest
    target.mkdir()
    ok("-xf", os.path.abspath(archive), cwd=target)
    found = {}
    for root, _, files in os.walk(target):
        for f in files:
            path = pathlib.Path(root, f)
            found[str(path.relative_to(target))] = path.read_bytes()
    return found


def write(path, data, mtime=None):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


# ---------------------------------------------------------------------------
# Append

OLD_MEMBERS = [ab.member("one", b"first member\n"),
               ab.member("two", b"2" * 1500)]      # three data blocks


@pytest.mark.parametrize("layout, blocking", [
    ("whole records", 1),
    ("whole records", 4),
    ("whole records", 20),
    # The end marker starts inside the last record, which is rewritten.
    ("end marker inside a record", 7),
    # Written with a record of 4 blocks, appended with 20: the one read is short.
    ("short last record", 20),
    # A stray part block after the end marker must not shift the new blocks.
    ("part block after the end", 20),
    # No end marker at all: new members follow the last one.
    ("no end marker", 20),
    ("no end marker, part block", 20),
])
def test_append_puts_new_members_where_the_end_marker_was(workdir, layout, blocking):
    body = b"".join(OLD_MEMBERS)
    record = blocking * BLOCK
    data = {
        "whole records": ab.archive(*OLD_MEMBERS, record=record),
        "end marker inside a record": ab.archive(*OLD_MEMBERS, record=record),
        "short last record": ab.archive(*OLD_MEMBERS, record=4 * BLOCK),
        "part block after the end": ab.archive(*OLD_MEMBERS, record=None) + b"\x7f" * 100,
        "no end marker": body,
        "no end marker, part block": body + b"junk" * 25,
    }[layout]
    pathlib.Path("t.a").write_bytes(data)
    write("new.txt", b"appended\n" * 100)
    ok("-rf", "t.a", "-b", str(blocking), "new.txt")

    result = pathlib.Path("t.a").read_bytes()
    assert result[:len(body)] == body, "old members changed"
    assert result[len(body):len(body) + 100].rstrip(b"\0") == b"new.txt"
    assert len(result) % BLOCK == 0
    assert names("t.a") == ["one", "two", "new.txt"]
    files = extracted("t.a", workdir)
    assert files == {"one": b"first member\n", "two": b"2" * 1500,
                     "new.txt": b"appended\n" * 100}
    # Records are written whole; without an end marker they start where
    # the old members end.
    start = len(body) if layout.startswith("no end marker") else 0
    assert (len(result) - start) % record == 0, len(result)
    assert result.endswith(bytes(2 * BLOCK))


@pytest.mark.parametrize("joined", [False, True])
def test_append_with_ignore_zeros_goes_past_joined_archives(workdir, joined):
    first = [ab.member("a1", b"A1")]
    second = [ab.member("b1", b"B1")]
    data = ab.archive(*first)
    kept = first[0]
    if joined:
        data += ab.archive(*second, record=3 * BLOCK)
        kept = ab.archive(*first) + second[0]
    pathlib.Path("t.a").write_bytes(data)
    write("new", b"N")
    ok("-rif", "t.a", "new")
    result = pathlib.Path("t.a").read_bytes()
    # New members start at the last end marker.
    assert result[:len(kept)] == kept
    assert result[len(kept):len(kept) + 3] == b"new"
    listed = ["a1"] + (["b1"] if joined else []) + ["new"]
    assert names("t.a", "-i") == listed
    if not joined:
        # The end marker of a lone archive is overwritten as without -i.
        assert names("t.a") == listed
        assert len(result) == 20 * BLOCK


def test_append_to_a_missing_archive_creates_one(workdir):
    write("f", b"data")
    ok("-rf", "new.a", "f")
    assert names("new.a") == ["f"]
    assert len(pathlib.Path("new.a").read_bytes()) == 20 * BLOCK


@pytest.mark.parametrize("user, added, message", [
    (True, ["a"], "stowa: secret: Cannot open: Permission denied\n"
                  "stowa: Error exit delayed from previous errors\n"),
    (False, ["secret", "a"], ""),
])
def test_append_of_a_file_that_cannot_be_read_adds_the_others(workdir, user, added, message):
    pathlib.Path("t.a").write_bytes(ab.archive(ab.member("old", b"o")))
    os.chmod("t.a", 0o666)
    write("a", b"a")
    write("secret", b"s")
    os.chmod("secret", 0)
    r = run(["env", "stowa", "-rf", "t.a", "secret", "a"], user=user)
    assert r.errtext == message
    assert r.status == (2 if message else 0)
    assert names("t.a") == ["old"] + added


def test_append_to_a_full_device_reports_the_failed_write(workdir):
    write("a", b"a")
    r = stowa("-rf", "/dev/full", "a")
    assert r.status == 2
    assert r.errtext == ("stowa: /dev/full: Cannot write: No space left on device\n"
                         "stowa: Error is not recoverable: exiting now\n")


def test_append_after_a_damaged_header_reports_it_and_still_appends(workdir):
    data = ab.archive(ab.member("one", b"x"), ab.member("bad", b""), ab.member("three", b"y"))
    data = ab.corrupt_checksum(data, 2)
    pathlib.Path("t.a").write_bytes(data)
    write("new", b"n")
    r = stowa("-rf", "t.a", "new")
    assert r.status == 2
    assert r.errtext == ("stowa: Skipping to next header\n"
                         "stowa: Error exit delayed from previous errors\n")
    listing = stowa("-tf", "t.a")
    assert listing.text.splitlines() == ["one", "three", "new"]


@pytest.mark.parametrize("data, message", [
    # The long-name record is cut: the reader says so.
    (ab.member("a", b"1") + ab.long_record("n" * 700)[:BLOCK],
     "stowa: Unexpected EOF in archive\n"),
    # Whole, but the end marker follows it, or the end of the file.
    (ab.archive(ab.member("a", b"1"), ab.long_record("n" * 700)),
     "stowa: Unexpected EOF in archive\n"),
    (ab.member("a", b"1") + ab.long_record("n" * 700),
     "stowa: Unexpected EOF in archive\n"),
], ids=["cut", "end marker", "end of file"])
def test_append_after_a_dangling_long_name_writes_nothing(workdir, data, message):
    pathlib.Path("t.a").write_bytes(data)
    write("new", b"n")
    r = stowa("-rf", "t.a", "new")
    assert r.status == 2
    assert r.errtext == message + "stowa: Error is not recoverable: exiting now\n"
    assert pathlib.Path("t.a").read_bytes() == data


def test_names_from_a_list_and_from_other_directories(workdir):
    write("sub/f", b"1", OLD)
    write("sub/g", b"2", OLD)
    pathlib.Path("t.a").write_bytes(ab.archive(ab.member("f", b"1", mtime=OLD)))
    r = ok("-uvf", "t.a", "-C", "sub", "f", "g")
    assert r.text.splitlines() == ["g"]
    write("sub/f", b"new", NEW)
    r = ok("-uvf", "t.a", "-C", "sub", "f", "g")
    assert r.text.splitlines() == ["f"]
    assert names("t.a") == ["f", "g", "f"]
    pathlib.Path("list").write_text("f\n")
    ok("--delete", "-f", "t.a", "-T", "list")
    assert names("t.a") == ["g"]


def test_append_keeps_a_posix_prefix_header_intact(workdir):
    # The header lies in the record that is written back: a prefix that
    # reaches byte 482 must come back as it was.
    prefix = "p" * 140 + "/q"
    member = ab.member("file", b"pp\n", magic="posix", prefix=prefix.encode())
    pathlib.Path("t.a").write_bytes(ab.archive(member))
    write("new", b"n")
    ok("-rf", "t.a", "new")
    result = pathlib.Path("t.a").read_bytes()
    assert result[:len(member)] == member
    assert names("t.a") == [prefix + "/file", "new"]


# Values of a global header that describe one file each: what is appended
# after it must not take them.
GLOBALS = {
    "size": {"size": "3"},
    "path": {"path": "everyone"},
    "owner and time": {"uname": "ghost", "gname": "ghosts", "uid": "4242", "gid": "4242",
                       "mtime": "77"},
}


@pytest.mark.parametrize("operation", ["-r", "-u"])
@pytest.mark.parametrize("layout", ["legacy", "extended"])
@pytest.mark.parametrize("values", list(GLOBALS))
def test_members_appended_after_a_global_header_read_back_as_written(
        workdir, values, layout, operation):
    pathlib.Path("t.a").write_bytes(ab.archive(
        ab.extended(GLOBALS[values], typeflag="g"), ab.member("old", b"old", magic="posix")))
    long_name = "n" * 120
    write("added", b"added data " * 100, NEW)
    write(long_name, b"long", NEW)
    ok(operation + "f", "t.a", f"--format={layout}", "added", long_name)
    listed = stowa("-tvf", "t.a", "--numeric-owner")
    assert listed.status == 0, listed
    lines = listed.text.splitlines()
    assert [line.split()[-1] for line in lines[1:]] == ["added", long_name]
    st = os.stat("added")
    assert lines[1].split()[1] == f"{st.st_uid}/{st.st_gid}", lines
    assert lines[1].split()[2] == "1100", lines
    files = extracted("t.a", workdir)
    assert files["added"] == b"added data " * 100
    assert files[long_name] == b"long"
    assert os.stat(workdir / "out" / "added").st_mtime == NEW


# ---------------------------------------------------------------------------
# Update

@pytest.mark.parametrize("operands", [["src"], ["-C", "src", "."]], ids=["tree", "chdir"])
def test_update_compares_the_names_the_files_are_stored_under(workdir, operands):
    write("src/same", b"same", OLD)
    write("src/sub/changed", b"old", OLD)
    rename = ["--transform=s,^(src|\\.)/,stored/,"]
    ok("-cf", "t.a", *rename, *operands)
    before = names("t.a")
    assert all(n.startswith("stored/") for n in before), before
    # Nothing is newer: nothing is added again.
    r = ok("-uvf", "t.a", *rename, *operands)
    assert r.text == "", r
    assert names("t.a") == before
    write("src/sub/changed", b"new", NEW)
    r = ok("-uvf", "t.a", *rename, *operands)
    assert r.text.splitlines() == ["stored/sub/changed"], r
    assert names("t.a") == before + ["stored/sub/changed"]
    assert extracted("t.a", workdir)["stored/sub/changed"] == b"new"


def test_update_adds_only_files_newer_than_their_archived_copy(workdir):
    members = [ab.member("same", b"s", mtime=NEW), ab.member("older", b"o", mtime=OLD),
               ab.directory("d/", mtime=NEW), ab.member("d/kept", b"k", mtime=NEW),
               ab.member("d/changed", b"c", mtime=OLD)]
    pathlib.Path("t.a").write_bytes(ab.archive(*members))
    write("same", b"S", NEW)            # same time: up to date
    write("older", b"O", NEW)           # newer than its copy
    write("d/kept", b"K", NEW - 10)     # older than its copy
    write("d/changed", b"C", NEW)
    write("fresh", b"F", OLD)           # never archived
    os.utime("d", (NEW, NEW))
    r = ok("-uvf", "t.a", "same", "older", "d", "fresh")
    assert sorted(r.text.splitlines()) == ["d/changed", "fresh", "older"]
    listing = names("t.a")
    assert listing[:5] == ["same", "older", "d/", "d/kept", "d/changed"]
    assert sorted(listing[5:]) == ["d/changed", "fresh", "older"]
    files = extracted("t.a", workdir)
    # Extraction in archive order leaves the newest copy.
    assert files == {"same": b"s", "older": b"O", "d/kept": b"k", "d/changed": b"C",
                     "fresh": b"F"}


def test_update_with_nothing_newer_only_rewrites_the_end_marker(workdir):
    members = [ab.member("a", b"a", mtime=NEW)]
    data = ab.archive(*members)
    # Stray bytes after the end marker in the same record are cleared.
    data = data[:3 * BLOCK] + b"\x55" * BLOCK + data[4 * BLOCK:]
    pathlib.Path("t.a").write_bytes(data)
    write("a", b"A", NEW)
    ok("-uf", "t.a", "a")
    assert pathlib.Path("t.a").read_bytes() == ab.archive(*members)


# ---------------------------------------------------------------------------
# Concatenate

def test_catenate_joins_archives_after_the_first_ones_members(workdir):
    first = [ab.member("a1", b"A1"), ab.member("a2", b"A2" * 400)]
    second = [ab.member("b1", b"B1"), ab.directory("bd/")]
    third = [ab.member("c1", b"C1")]
    pathlib.Path("t.a").write_bytes(ab.archive(*first, record=4 * BLOCK))
    pathlib.Path("s.a").write_bytes(ab.archive(*second))
    pathlib.Path("u.a").write_bytes(ab.archive(*third, record=None))
    ok("-Af", "t.a", "s.a", "u.a")
    result = pathlib.Path("t.a").read_bytes()
    body = b"".join(first)
    # The first end marker is gone: the second archive's bytes follow.
    assert result[:len(body)] == body
    second_bytes = pathlib.Path("s.a").read_bytes()
    assert result[len(body):len(body) + len(second_bytes)] == second_bytes
    # The joined archives keep their own end markers: the third archive is
    # reached with -i only.
    assert names("t.a") == ["a1", "a2", "b1", "bd/"]
    assert names("t.a", "-i") == ["a1", "a2", "b1", "bd/", "c1"]


@pytest.mark.parametrize("argument, message", [
    ("missing.a", "stowa: missing.a: Cannot open: No such file or directory\n"
                  "stowa: Error exit delayed from previous errors\n"),
    ("t.a", "stowa: t.a: file is the archive; not dumped\n"),
    ("adir", "stowa: adir: Read error at byte 0, reading {size} bytes: Is a directory\n"
             "stowa: Error exit delayed from previous errors\n"),
    # Files whose first block is no header would become garbage behind the
    # members: refused before a byte of them is added.
    ("text600", "stowa: text600: This does not look like a stowa archive\n"
                "stowa: Error exit delayed from previous errors\n"),
    ("text12", "stowa: text12: This does not look like a stowa archive\n"
               "stowa: Error exit delayed from previous errors\n"),
    ("magic3.gz", "stowa: magic3.gz: Cannot concatenate compressed archives\n"
                  "stowa: Error exit delayed from previous errors\n"),
    ("packed.gz", "stowa: packed.gz: Cannot concatenate compressed archives\n"
                  "stowa: Error exit delayed from previous errors\n"),
])
def test_catenate_of_a_file_it_cannot_use_leaves_the_archive_whole(workdir, argument, message):
    pathlib.Path("text600").write_bytes(b"not an archive, only words\n" * 22)
    pathlib.Path("text12").write_bytes(b"twelve bytes")
    pathlib.Path("magic3.gz").write_bytes(b"\x1f\x8b\x08")
    # A gzip stream of a whole archive: the signature, then deflated data.
    pathlib.Path("packed.gz").write_bytes(b"\x1f\x8b\x08\x00" + bytes(range(256)) * 4)
    os.mkdir("adir")
    size = os.stat("adir").st_size
    if argument == "adir" and not 0 < size <= 18 * BLOCK:
        pytest.skip("this file system gives directories no size to read")
    message = message.format(size=size)
    first = [ab.member("a1", b"A1")]
    pathlib.Path("t.a").write_bytes(ab.archive(*first))
    pathlib.Path("s.a").write_bytes(ab.archive(ab.member("b1", b"B1")))
    r = stowa("-Af", "t.a", argument, "s.a")
    assert r.errtext == message
    assert names("t.a") == ["a1", "b1"]


def test_catenate_of_a_file_that_shrinks_keeps_its_length_in_zeros(workdir):
    # A kernel attribute file claims a page but holds a few bytes: the
    # copy ends early exactly as for a file cut while it is read.
    source = pathlib.Path("/sys/devices/system/cpu/online")
    if not source.exists():
        pytest.skip("no kernel attribute file to read")
    content = source.read_bytes()
    claimed = source.stat().st_size
    if claimed <= len(content):
        pytest.skip("the attribute file's size is not larger than its content")
    first = [ab.member("a1", b"A1")]
    pathlib.Path("t.a").write_bytes(ab.archive(*first))
    second = ab.archive(ab.member("b1", b"B1"))
    pathlib.Path("s.a").write_bytes(second)
    r = stowa("-Af", "t.a", str(source), "s.a")
    assert r.status == 2
    assert r.errtext == (f"stowa: {source}: File shrank by {claimed - len(content)} bytes\n"
                         "stowa: Error exit delayed from previous errors\n")
    result = pathlib.Path("t.a").read_bytes()
    body = b"".join(first)
    region = -(-claimed // BLOCK) * BLOCK
    assert result[len(body):len(body) + region] == content + bytes(region - len(content))
    assert result[len(body) + region:len(body) + region + len(second)] == second


@pytest.mark.parametrize("operation", ["-A", "-r"])
def test_interactive_adding_asks_once_per_name(workdir, operation):
    pathlib.Path("t.a").write_bytes(ab.archive(ab.member("a1", b"A1")))
    pathlib.Path("s.a").write_bytes(ab.archive(ab.member("b1", b"B1")))
    pathlib.Path("u.a").write_bytes(ab.archive(ab.member("c1", b"C1")))
    r = stowa("-w", operation + "f", "t.a", "s.a", "u.a", input=b"n\ny\n")
    assert r.status == 0, r
    assert r.text == "add `s.a'?add `u.a'?"
    # -A copies the archive's members, -r the file itself.
    assert names("t.a") == ["a1", "c1" if operation == "-A" else "u.a"]


# ---------------------------------------------------------------------------
# Delete

def sparse_member(name, data):
    """A sparse member whose map goes on in one extension block."""
    head = ab.header(name, "S", size=len(data), map_extended=b"\1",
                     full_size=len(data))
    extension = bytearray(BLOCK)
    extension[0:12] = ab.octal(0, 12)
    extension[12:24] = ab.octal(len(data), 12)
    return head + bytes(extension) + ab.pad(data)


MEMBERS = {
    "a": ab.member("a", b"alpha\n"),
    "big": ab.member("big", bytes(range(256)) * 120),      # 60 blocks: several records
    "dir/": ab.directory("dir/"),
    "L" * 130: ab.long_name("L" * 130, b"long\n"),
    "sparse": sparse_member("sparse", b"holey" * 200),
    "posix/" + "p" * 140 + "/name": ab.member(
        "name", b"prefixed\n", magic="posix", prefix=("posix/" + "p" * 140).encode()),
    "z": ab.member("z", b"zulu\n"),
}
ORDER = list(MEMBERS)


@pytest.mark.parametrize("blocking", [1, 3, 20])
@pytest.mark.parametrize("delete", [
    ["a"],                         # the first member
    ["big"],                       # in the middle, spanning records
    ["z"],                         # the last member
    ["L" * 130],                   # its long-name record goes too
    ["sparse"],                    # with its extension block
    ["a", "dir", "z"],             # several, a directory by its plain name
    ["big", "L" * 130, "sparse", "posix/" + "p" * 140 + "/name"],
    ORDER,                         # everything
])
def test_delete_moves_the_survivors_down_unchanged(workdir, blocking, delete):
    record = blocking * BLOCK
    pathlib.Path("t.a").write_bytes(ab.archive(*MEMBERS.values(), record=record))
    ok("--delete", "-b", str(blocking), "-f", "t.a", *delete)

    gone = {n for n in ORDER if n in delete or n.rstrip("/") in delete}
    kept = [n for n in ORDER if n not in gone]
    result = pathlib.Path("t.a").read_bytes()
    body = b"".join(MEMBERS[n] for n in kept)
    assert result[:len(body)] == body
    assert result[len(body):] == bytes(len(result) - len(body))
    assert len(result) - len(body) >= 2 * BLOCK
    assert len(result) % record == 0
    assert (b"././@LongLink" in result) == ("L" * 130 in kept)
    assert names("t.a") == kept


def test_delete_of_the_only_member_leaves_zero_records(workdir):
    pathlib.Path("t.a").write_bytes(ab.archive(ab.member("only", b"x" * 20000)))
    ok("--delete", "-f", "t.a", "only")
    assert pathlib.Path("t.a").read_bytes() == bytes(20 * BLOCK)
    assert names("t.a") == []


def test_delete_extracts_the_survivors(workdir):
    pathlib.Path("t.a").write_bytes(ab.archive(*MEMBERS.values()))
    ok("--delete", "-f", "t.a", "big", "a", "sparse")
    files = extracted("t.a", workdir)
    assert files["z"] == b"zulu\n"
    assert files["L" * 130] == b"long\n"
    assert files["posix/" + "p" * 140 + "/name"] == b"prefixed\n"
    assert "big" not in files and "a" not in files


@pytest.mark.parametrize("data", [
    ab.archive(ab.member("a", b"1"), ab.member("b", b"2")),
    # Bytes after the end marker, such as a second archive joined to this
    # one, are kept as they stand too.
    ab.archive(ab.member("a", b"1"), record=None) + ab.archive(ab.member("b", b"2")),
    ab.archive(ab.member("a", b"1"), record=None)[:-BLOCK] + b"tail",
], ids=["plain", "joined archive", "part block after one zero block"])
def test_delete_of_a_missing_member_changes_nothing(workdir, data):
    pathlib.Path("t.a").write_bytes(data)
    r = stowa("--delete", "-f", "t.a", "missing", "b*x")
    assert r.status == 2
    assert r.errtext == ("stowa: missing: Not found in archive\n"
                         "stowa: b*x: Not found in archive\n"
                         "stowa: Error exit delayed from previous errors\n")
    assert pathlib.Path("t.a").read_bytes() == data


def test_delete_reports_names_not_found_after_deleting_the_others(workdir):
    pathlib.Path("t.a").write_bytes(ab.archive(ab.member("a", b"1"), ab.member("b", b"2")))
    r = stowa("--delete", "-f", "t.a", "a", "nope")
    assert r.status == 2
    assert r.errtext == ("stowa: nope: Not found in archive\n"
                         "stowa: Error exit delayed from previous errors\n")
    assert names("t.a") == ["b"]


def test_delete_keeps_a_joined_archive_behind_the_end_marker(workdir):
    first = ab.archive(ab.member("a1", b"1"), ab.member("a2", b"2"))
    second = ab.archive(ab.member("b1", b"3"))
    pathlib.Path("t.a").write_bytes(first + second)
    ok("--delete", "-f", "t.a", "a1")
    assert names("t.a") == ["a2"]
    assert names("t.a", "-i") == ["a2", "b1"]
    assert extracted("t.a", workdir) == {"a2": b"2"}


def test_delete_drops_blocks_that_are_not_headers(workdir):
    data = ab.archive(ab.member("a", b"1"), ab.member("b", b"2"), ab.member("c", b""))
    data = ab.corrupt_checksum(data, 4)        # the header of c
    pathlib.Path("t.a").write_bytes(data)
    r = stowa("--delete", "-f", "t.a", "a")
    assert r.status == 2
    assert r.errtext == ("stowa: Deleting non-header from archive\n"
                         "stowa: Error exit delayed from previous errors\n")
    result = pathlib.Path("t.a").read_bytes()
    assert result[:2 * BLOCK] == ab.member("b", b"2")
    assert result[2 * BLOCK:] == bytes(len(result) - 2 * BLOCK)


def test_delete_through_a_pipe_writes_the_survivors(workdir):
    members = [ab.member("a", b"1" * 3000), ab.member("b", b"2"), ab.long_name("c" * 200, b"3")]
    data = ab.archive(*members, record=None) + bytes(30 * BLOCK)
    r = stowa("--delete", "-b", "2", "-f", "-", "b", input=data)
    assert r.status == 0, r
    assert r.err == b""
    body = members[0] + members[2]
    assert r.out[:len(body)] == body
    assert r.out[len(body):] == bytes(len(r.out) - len(body))
    assert len(r.out) % (2 * BLOCK) == 0
    pathlib.Path("p.a").write_bytes(r.out)
    assert names("p.a") == ["a", "c" * 200]


def test_delete_through_a_pipe_with_nothing_to_delete_passes_it_on(workdir):
    data = ab.archive(ab.member("a", b"1"), ab.member("b", b"2" * 9000))
    r = stowa("--delete", "-f", "-", "zz", input=data)
    assert r.status == 2
    assert r.out == data
    assert r.errtext == ("stowa: zz: Not found in archive\n"
                         "stowa: Error exit delayed from previous errors\n")


# What deletion keeps goes into the new archive byte for byte, the records
# in front of a member included, also those that reading refuses to hold:
# an extended header over its limit, a long name over its bound.  A global
# header in front of a deleted member describes the later ones: it stays.
@pytest.mark.parametrize("before, kept, message", [
    (b"", ab.extended({"path": "p" * (1 << 20)}) + ab.member("short", b"kept\n"),
     "stowa: Extended header too large: 1048590 bytes; kept unread\n"),
    (b"", ab.long_record("n" * (1 << 20)) + ab.member("n" * 99, b"kept\n"),
     "stowa: Long name of 1048577 bytes is over the limit of 1048576; member kept unread\n"),
    (ab.extended({"comment": "for all"}, typeflag="g"), ab.member("next", b"kept\n"), ""),
], ids=["large extended header", "long name over the bound", "global header"])
def test_delete_copies_what_it_keeps_unchanged(workdir, before, kept, message):
    gone = ab.member("gone", b"g" * 3000)
    data = ab.archive(before + gone, kept, ab.member("z", b"zulu\n"))
    pathlib.Path("t.a").write_bytes(data)
    r = stowa("--delete", "-f", "t.a", "gone")
    assert (r.status, r.errtext) == (0, message), r
    result = pathlib.Path("t.a").read_bytes()
    body = before + kept + ab.member("z", b"zulu\n")
    assert result[:len(body)] == body
    assert result[len(body):] == bytes(len(result) - len(body))
    assert len(result) % ab.RECORD == 0


# A member that the archive's end cuts cannot be kept whole: the run
# reports it and changes nothing, so the user still has every byte.
def test_delete_of_a_cut_archive_changes_nothing(workdir):
    data = ab.archive(ab.member("a", b"1"), ab.member("b", b"2" * 5000), record=None)
    cut = data[:5 * BLOCK]                     # a, then b with 2 of its 10 data blocks
    pathlib.Path("t.a").write_bytes(cut)
    r = stowa("--delete", "-f", "t.a", "a")
    assert r.status == 2
    assert r.errtext == ("stowa: Unexpected EOF in archive\n"
                         "stowa: Error exit delayed from previous errors\n")
    assert pathlib.Path("t.a").read_bytes() == cut
    assert os.listdir(".") == ["t.a"]


# ---------------------------------------------------------------------------
# Refusals

PIPE_REFUSED = ("stowa: Options `-Aru' are incompatible with `-f -'\n"
                "Try `stowa --help' for more information.\n")
COMPRESSED_REFUSED = ("stowa: Cannot update compressed archives\n"
                      "stowa: Error is not recoverable: exiting now\n")


@pytest.mark.parametrize("args, message", [
    (["-rf", "-", "x"], PIPE_REFUSED),
    (["-uf", "-", "x"], PIPE_REFUSED),
    (["-Af", "-", "x"], PIPE_REFUSED),
    (["-rzf", "t.a", "x"], COMPRESSED_REFUSED),
    (["-ujf", "t.a", "x"], COMPRESSED_REFUSED),
    (["-AZf", "t.a", "x"], COMPRESSED_REFUSED),
    (["--delete", "-zf", "t.a", "a"], COMPRESSED_REFUSED),
    (["--delete", "--use-compress-program=cat", "-f", "-", "a"], COMPRESSED_REFUSED),
])
def test_refusals_leave_the_archive_alone(workdir, args, message):
    data = ab.archive(ab.member("a", b"1"))
    pathlib.Path("t.a").write_bytes(data)
    write("x", b"x")
    r = stowa(*args, input=data)
    assert r.status == 2
    assert r.errtext == message
    assert r.out == b""
    assert pathlib.Path("t.a").read_bytes() == data


def stopped_at_first_message(argv):
    """Starts argv with its standard error a full pipe, and returns once the
    program is blocked writing its first message there, with the pipe's
    reading end."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    os.write(write_end, b"." * 4096)
    proc = subprocess.Popen(argv, stderr=write_end, env=base_env())
    os.close(write_end)
    wchan = f"/proc/{proc.pid}/wchan"
    while "pipe_write" not in pathlib.Path(wchan).read_text():
        assert proc.poll() is None, "ended before its first message"
        os.sched_yield()
    return proc, read_end


# A local archive is never rewritten in place: a signal that ends the run
# while the new copy is being made leaves the old archive as it was and
# nothing beside it.  Here it is sent while a checkpoint message holds the
# program.
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                           signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2])
def test_delete_interrupted_by_a_signal_leaves_a_whole_archive(workdir, signal_number):
    big = bytes(range(256)) * 1200   # the rewrite takes some thirty records
    data = ab.archive(ab.member("gone", b"x" * 5000), ab.member("big", big),
                      ab.member("z", b"zulu\n"))
    pathlib.Path("t.a").write_bytes(data)
    proc, messages = stopped_at_first_message(
        [program("stowa"), "--checkpoint", "--delete", "-f", "t.a", "gone"])
    proc.send_signal(signal_number)
    with os.fdopen(messages, "rb") as stream:
        stream.read()
    assert proc.wait() == -signal_number
    assert pathlib.Path("t.a").read_bytes() == data
    assert os.listdir(".") == ["t.a"]

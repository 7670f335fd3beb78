"""Comparison (-d) of an archive with the file system, and verification
(-W) of an archive just written.

Differences go to standard output as "NAME: TEXT" and give status 1; a
missing file is a difference in the warning form; failures to look at the
file system are errors with status 2.  Archives come from the program
itself (for trees it archives) or from archive_builder, byte by byte (for
members it cannot be made to write, such as devices and sparse maps).
"""
import os
import shutil
import stat
import subprocess

import pytest

from archive_builder import (BLOCK, archive, corrupt_checksum, cut, header,
                             member, octal, pad)
from conftest import base_env, is_root, program, run

STOWA = program("stowa")
needs_root = pytest.mark.skipif(not is_root(), reason="needs root")


def stowa(*args, **kw):
    return run(["stowa", *args], **kw)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


@pytest.fixture
def tree(workdir):
    """A small tree of every kind of entry, archived into t.st."""
    os.mkdir("t")
    write("t/a", "alpha\n")
    write("t/big", bytes(range(256)) * 100)    # spans records of the archive
    write("t/empty", "")
    write("t/z", "last member\n")
    os.symlink("a", "t/link")
    os.mkfifo("t/fifo")
    os.mkdir("t/sub", 0o750)
    os.chmod("t/sub", 0o750)
    r = stowa("-cf", "t.st", "t")
    assert (r.status, r.err) == (0, b""), r
    return workdir


def keep_times(path):
    """Restores the path's times after a change, so that only the change
    itself is seen."""
    st = os.lstat(path)
    return lambda: os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


def change_byte(path, offset):
    restore = keep_times(path)
    with open(path, "r+b") as f:
        f.seek(offset)
        old = f.read(1)
        f.seek(offset)
        f.write(bytes([old[0] ^ 1]))
    restore()


def rewrite_keeping_times(path, data):
    restore = keep_times(path)
    write(path, data)
    restore()


def truncate(path, size):
    restore = keep_times(path)
    os.truncate(path, size)
    restore()


def replace_with_file(path):
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    else:
        os.unlink(path)
    write(path, "x")


def replace_link(path, target):
    os.unlink(path)
    os.symlink(target, path)


def break_hard_link(path):
    data = open(path, "rb").read()
    st = os.stat(path)
    os.unlink(path)
    write(path, data)
    os.chmod(path, st.st_mode & 0o7777)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def test_identical_tree_reports_nothing(tree):
    r = stowa("-df", "t.st")
    assert (r.status, r.out, r.err) == (0, b"", b""), r


def test_verbose_comparison_lists_each_member(tree):
    r = stowa("-dvf", "t.st")
    assert r.status == 0, r
    names = r.text.splitlines()
    assert sorted(names) == sorted(["t/", "t/a", "t/big", "t/empty", "t/z",
                                    "t/link", "t/fifo", "t/sub/"])


# (change made after archiving, the exact lines on standard output)
DIFFERENCES = [
    (lambda: change_byte("t/big", 20000), ["t/big: Contents differ"]),
    (lambda: change_byte("t/a", 0), ["t/a: Contents differ"]),
    # Every record of the member differs: still said once.
    (lambda: rewrite_keeping_times("t/big", bytes(25600)), ["t/big: Contents differ"]),
    # A shorter file is not read at all.
    (lambda: truncate("t/big", 100), ["t/big: Size differs"]),
    (lambda: os.chmod("t/a", 0o4711), ["t/a: Mode differs"]),
    (lambda: os.utime("t/z", (1, 1)), ["t/z: Mod time differs"]),
    (lambda: os.chmod("t/sub", 0o700), ["t/sub: Mode differs"]),
    (lambda: replace_link("t/link", "b"), ["t/link: Symlink differs"]),
    # A target that only starts like the archived one still differs.
    (lambda: replace_link("t/link", "ab"), ["t/link: Symlink differs"]),
    (lambda: replace_with_file("t/link"), ["t/link: File type differs"]),
    (lambda: (os.unlink("t/z"), os.symlink("a", "t/z")), ["t/z: File type differs"]),
    (lambda: replace_with_file("t/sub"), ["t/sub: File type differs"]),
    (lambda: replace_with_file("t/fifo"), ["t/fifo: File type differs"]),
    (lambda: (os.unlink("t/empty"), os.mkdir("t/empty")), ["t/empty: File type differs"]),
    (lambda: os.chmod("t/fifo", 0o600), ["t/fifo: Mode differs"]),
    # Everything that changed on one file is reported, in a fixed order.
    (lambda: (os.chmod("t/z", 0o600), write("t/z", "other"), os.utime("t/z", (5, 5))),
     ["t/z: Mode differs", "t/z: Mod time differs", "t/z: Size differs"]),
]


@pytest.mark.parametrize("change, expected", DIFFERENCES)
def test_each_difference_is_reported_with_status_1(tree, change, expected):
    change()
    r = stowa("-df", "t.st")
    assert (r.status, r.errtext) == (1, ""), r
    assert r.text.splitlines() == expected


def test_members_after_a_changed_one_are_still_compared(tree):
    change_byte("t/big", 0)       # the first block: the rest is passed over
    os.chmod("t/z", 0o600)
    r = stowa("-df", "t.st")
    assert r.status == 1, r
    assert sorted(r.text.splitlines()) == ["t/big: Contents differ", "t/z: Mode differs"]


@needs_root
@pytest.mark.parametrize("ids, expected", [
    ((1234, -1), ["t/a: Uid differs"]),
    ((-1, 4321), ["t/a: Gid differs"]),
    ((1234, 4321), ["t/a: Uid differs", "t/a: Gid differs"]),
])
def test_owner_and_group_differences(tree, ids, expected):
    os.chown("t/z", *ids)       # not archived as a link of t/a: no effect there
    os.chown("t/a", *ids)
    r = stowa("-df", "t.st", "t/a")
    assert (r.status, r.text.splitlines()) == (1, expected), r


@pytest.mark.parametrize("remove, action", [
    ("t/a", "stat"),
    ("t/link", "readlink"),
])
def test_missing_file_is_a_difference_in_warning_form(tree, remove, action):
    os.unlink(remove)
    r = stowa("-df", "t.st", remove)
    assert (r.status, r.out) == (1, b""), r
    assert r.errtext == f"{STOWA}: {remove}: Warning: Cannot {action}: No such file or directory\n"


def missing(name):
    return f"{STOWA}: {name}: Warning: Cannot stat: No such file or directory\n"


# The archive holds t/a, then t/hard as a hard link to it.
@pytest.mark.parametrize("change, status, out, err", [
    (lambda: None, 0, "", ""),
    (lambda: break_hard_link("t/hard"), 1, "t/hard: Not linked to `t/a'\n", ""),
    (lambda: os.unlink("t/hard"), 1, "", missing("t/hard")),
    # The file itself and the link's target are both missing.
    (lambda: os.unlink("t/a"), 1, "", missing("t/a") * 2),
])
def test_hard_links(tree, change, status, out, err):
    os.link("t/a", "t/hard")
    r = stowa("-cf", "h.st", "t/a", "t/hard")
    assert r.status == 0, r
    change()
    r = stowa("-df", "h.st")
    assert (r.status, r.text, r.errtext) == (status, out, err), r


def test_difference_does_not_lower_an_error(tree):
    os.chmod("t/a", 0o600)
    r = stowa("-df", "t.st", "t/a", "t/missing-name")
    assert r.status == 2, r
    assert "t/a: Mode differs" in r.text
    assert "t/missing-name: Not found in archive" in r.errtext


def test_unreadable_file_is_an_error(tree):
    # The mode change is itself a difference; the open that fails is an
    # error on top of it.
    os.chmod("t/big", 0)
    r = stowa("-df", "t.st", "t/big", user=True)
    assert r.status == 2, r
    assert f"{STOWA}: t/big: Cannot open: Permission denied\n" in r.errtext
    assert r.text == "t/big: Mode differs\n"


def device_number(path):
    st = os.stat(path)
    return os.major(st.st_rdev), os.minor(st.st_rdev), st.st_mode & 0o7777


# Device members are built by hand and compared against /dev/null, whose
# number is read from the system: the stored name is used as it stands,
# leading "/" and all.
@pytest.mark.parametrize("typeflag, number_change, mode_change, expected", [
    ("3", 0, 0, []),
    ("3", 1, 0, ["/dev/null: Device number differs"]),
    ("3", 0, 0o1, ["/dev/null: Mode differs"]),
    ("4", 0, 0, ["/dev/null: File type differs"]),
    ("6", 0, 0, ["/dev/null: File type differs"]),
])
def test_device_members(workdir, typeflag, number_change, mode_change, expected):
    major, minor, mode = device_number("/dev/null")
    data = archive(header("/dev/null", typeflag, mode=mode ^ mode_change,
                          devmajor=major, devminor=minor + number_change))
    write("dev.st", data)
    r = stowa("-df", "dev.st")
    assert (r.text.splitlines(), r.errtext) == (expected, ""), r
    assert r.status == (1 if expected else 0)


def regular_header_for(path, data, typeflag="0", **fields):
    st = os.lstat(path)
    return member(path, data, typeflag, mode=st.st_mode & 0o7777, uid=st.st_uid,
                  gid=st.st_gid, mtime=int(st.st_mtime), uname="", gname="", **fields)


CONTENTS = b"contents" * 250          # 2000 bytes: four data blocks


# (archive built against the file f holding CONTENTS, the exact errors)
@pytest.mark.parametrize("build, expected_err", [
    # Unknown types are compared as regular files, after an error.
    (lambda: archive(regular_header_for("f", CONTENTS, "Q")),
     "f: Unknown file type 'Q', diffed as normal file\n"),
    (lambda: archive(regular_header_for("f", CONTENTS[:-1] + b"X", "Q")),
     "f: Unknown file type 'Q', diffed as normal file\n"),
    # The status cannot be taken for another reason than absence.
    (lambda: archive(member("f/inner", b"x")),
     "f/inner: Cannot stat: Not a directory\n"),
    # The archive ends inside the member's data.
    (lambda: cut(regular_header_for("f", CONTENTS), 2 * BLOCK),
     "Unexpected EOF in archive\n"),
])
def test_errors_give_status_2(workdir, build, expected_err):
    write("f", CONTENTS)
    write("e.st", build())
    r = stowa("-df", "e.st")
    assert r.status == 2, r
    lines = "".join(f"{STOWA}: {line}\n" for line in expected_err.splitlines())
    assert r.errtext == lines + f"{STOWA}: Error exit delayed from previous errors\n"
    # The unknown member with other data is still compared as a file.
    assert r.text == ("f: Contents differ\n" if b"X" in open("e.st", "rb").read() else "")


def test_archive_that_cannot_be_opened(workdir):
    r = stowa("-df", "absent.st")
    assert r.status == 2
    assert r.errtext.startswith(f"{STOWA}: absent.st: Cannot open: No such file or directory\n")


def test_incremental_directory_is_never_taken_as_equal(workdir):
    os.mkdir("d")
    st = os.stat("d")
    data = archive(member("d/", b"Nfile\0\0", "D", mode=st.st_mode & 0o7777, uid=st.st_uid,
                          gid=st.st_gid, mtime=int(st.st_mtime), uname="", gname=""))
    write("d.st", data)
    r = stowa("-df", "d.st")
    assert r.status == 2, r
    assert "d/: Cannot compare" in r.errtext


def test_continued_member_compares_the_tail_at_its_offset(workdir):
    write("f", "0123456789")
    st = os.stat("f")
    fields = dict(mode=st.st_mode & 0o7777, uid=st.st_uid, gid=st.st_gid,
                  mtime=int(st.st_mtime), uname="", gname="", volume_offset=4)
    write("good.st", archive(member("f", b"456789", "M", **fields)))
    write("bad.st", archive(member("f", b"456780", "M", **fields)))
    write("short.st", archive(member("f", b"45678", "M", **fields)))
    assert stowa("-df", "good.st").status == 0
    r = stowa("-df", "bad.st")
    assert (r.status, r.text) == (1, "f: Contents differ\n"), r
    r = stowa("-df", "short.st")
    assert (r.status, r.text) == (1, "f: Size differs\n"), r


# Offsets and sizes come from the archive: one whose sum is no file size a
# file can have is corrupt, and the members after it are still compared.
@pytest.mark.parametrize("offset, size, decoding", [
    (2 ** 63 - 10, 100, ""),      # the sum passes the largest offset
    (2 ** 63 - 1, 1, ""),
    # Base-256 may encode a negative offset, which decoding refuses first.
    (-1, 6, "stowa: Archive value -1 is out of off_t range 0..9223372036854775807\n"),
])
def test_continued_member_with_an_impossible_offset_is_corrupt(workdir, offset, size, decoding):
    write("f", "0123456789")
    write("g", "g")
    st = os.stat("g")
    fields = dict(mode=st.st_mode & 0o7777, uid=st.st_uid, gid=st.st_gid,
                  mtime=int(st.st_mtime), uname="", gname="")
    write("a.st", archive(member("f", b"4" * size, "M", volume_offset=offset, **fields),
                          member("g", b"h", **fields)))
    r = stowa("-df", "a.st")
    assert (r.status, r.text, r.errtext.replace(STOWA, "stowa")) == (
        2, "g: Contents differ\n", decoding +
        "stowa: f: Corrupt continuation offset\nstowa: Error exit delayed from previous errors\n")


@pytest.mark.parametrize("options, atime_kept", [
    (["--atime-preserve"], True),
    # On a file system that never updates access times both rows hold.
    ([], os.statvfs(".").f_flag & getattr(os, "ST_NOATIME", 1024) != 0),
])
def test_access_time_after_comparing(tree, options, atime_kept):
    st = os.stat("t/big")
    os.utime("t/big", ns=(st.st_mtime_ns - 10**12, st.st_mtime_ns))  # reading updates it
    r = stowa("-df", "t.st", *options, "t/big")
    assert (r.status, r.out, r.err) == (0, b"", b""), r
    after = os.stat("t/big")
    assert (after.st_atime_ns == st.st_mtime_ns - 10**12) == atime_kept
    assert after.st_mtime_ns == st.st_mtime_ns


# ---------------------------------------------------------------------------
# Sparse members, built by hand: regions of a file with holes.

def sparse_member(name, regions, full_size, file_data, extension_regions=(), stored=None):
    st = os.lstat(name)
    entries = b"".join(octal(o, 12) + octal(s, 12) for o, s in regions[:4])
    all_regions = list(regions) + list(extension_regions)
    if stored is None:
        stored = sum(s for _, s in all_regions)
    raw = dict(sparse_map=entries, full_size=full_size)
    if extension_regions:
        raw["map_extended"] = b"\1"
    block = header(name, "S", size=stored, mode=st.st_mode & 0o7777, uid=st.st_uid,
                   gid=st.st_gid, mtime=int(st.st_mtime), uname="", gname="", **raw)
    extension = b""
    if extension_regions:
        ext = bytearray(BLOCK)
        for i, (o, s) in enumerate(extension_regions):
            ext[i * 24:(i + 1) * 24] = octal(o, 12) + octal(s, 12)
        extension = bytes(ext)
    data = b"".join(pad(file_data[o:o + s]) for o, s in all_regions)
    return block + extension + data


def holey_file(name, regions, size):
    with open(name, "wb") as f:
        f.truncate(size)
        for offset, length in regions:
            f.seek(offset)
            f.write(bytes([65 + offset % 26]) * length)
    return open(name, "rb").read()


SIX = [(0, 512), (2048, 512), (4096, 1024), (8192, 512), (12288, 512), (16383, 1)]


@pytest.fixture
def sparse_pair(workdir):
    """Two sparse members with extension blocks, then a plain member."""
    one = holey_file("one", SIX, 16384)
    two = holey_file("two", SIX[:5] + [(20479, 1)], 20480)
    write("after", "after\n")
    data = archive(sparse_member("one", SIX[:4], 16384, one, SIX[4:]),
                   sparse_member("two", SIX[:4], 20480, two, SIX[4:5] + [(20479, 1)]),
                   regular_header_for("after", b"after\n"))
    write("s.st", data)
    return workdir


def test_sparse_members_compare_equal(sparse_pair):
    r = stowa("-df", "s.st")
    assert (r.status, r.out, r.err) == (0, b"", b""), r


@pytest.mark.parametrize("change, expected", [
    (lambda: change_byte("one", 4096 + 700), ["one: Contents differ"]),
    (lambda: change_byte("two", 20479), ["two: Contents differ"]),
    (lambda: change_byte("two", 0), ["two: Contents differ"]),
    # The stored size is only the regions: the real size is checked too.
    (lambda: truncate("one", 20000), ["one: Size differs"]),
    (lambda: truncate("one", 16384 - 1), ["one: Size differs"]),
    (lambda: os.chmod("two", 0o604), ["two: Mode differs"]),
    (lambda: None, []),
])
def test_sparse_differences_leave_the_next_members_readable(sparse_pair, change, expected):
    change()
    os.chmod("after", 0o600)     # shows that the member after them is read
    r = stowa("-df", "s.st")
    assert r.status == 1, r
    assert r.text.splitlines() == expected + ["after: Mode differs"]
    assert r.errtext == ""


def test_unsound_sparse_map_is_not_comparable(sparse_pair):
    # The regions hold 512 bytes of the 1024 stored: nothing sound to compare
    # with, and never "equal"; the member after it is still read.
    one = open("one", "rb").read()
    data = archive(sparse_member("one", [(0, 512)], 16384, one, stored=1024),
                   pad(one[2048:2560]), regular_header_for("after", b"after\n"))
    write("bad.st", data)
    os.chmod("after", 0o600)
    r = stowa("-df", "bad.st")
    assert r.status == 2, r
    assert "one: Corrupt sparse map" in r.errtext
    assert r.text == "after: Mode differs\n"


# ---------------------------------------------------------------------------
# Verification

def test_verify_after_create_is_silent_for_a_sound_archive(tree):
    r = stowa("-cWf", "w.st", "t")
    assert (r.status, r.out, r.err) == (0, b"", b""), r
    assert stowa("-df", "w.st").status == 0


def test_verify_prefixes_its_verbose_lines(workdir):
    write("f", "data")
    r = stowa("-cvWf", "w.st", "f")
    assert (r.status, r.text) == (0, "f\nVerify f\n"), r


@pytest.mark.parametrize("args, message", [
    (["-z"], "Cannot verify compressed archives"),
])
def test_verify_refusals(workdir, args, message):
    write("f", "data")
    r = stowa("-cW", *args, "-f", "w.st", "f")
    assert r.status == 2
    assert f"{STOWA}: {message}\n" in r.errtext


def test_verify_of_standard_output_is_refused(workdir):
    write("f", "data")
    r = stowa("-cWf", "-", "f")
    assert r.status == 2
    assert f"{STOWA}: Cannot verify stdin/stdout archive\n" in r.errtext


def test_verify_that_cannot_rewind_is_an_error(workdir):
    # A named pipe cannot be read back: nothing was verified, and the run
    # must not end as if it had been.
    write("f", "data")
    os.mkfifo("pipe")
    # The reading end is open before the archiver starts (a reader started
    # alongside could arrive after the archiver had gone, and wait for ever);
    # one record fits in the pipe, so nothing has to drain it meanwhile.
    reader = os.open("pipe", os.O_RDONLY | os.O_NONBLOCK)
    try:
        r = stowa("-cWf", "pipe", "f")
    finally:
        os.close(reader)
    assert r.status == 2, r
    assert f"{STOWA}: pipe: Cannot seek: Illegal seek\n" in r.errtext


class SlowCreation:
    """A creation whose names come one at a time through a named pipe, so
    that the test can act between members: once a member's listing line
    appears, everything before it is in the archive."""

    def __init__(self, *options):
        os.mkfifo("names")
        self.proc = subprocess.Popen([STOWA, "-cvW", *options, "-f", "w.st", "-T", "names"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=base_env())
        self.names = open("names", "w")

    def add(self, name):
        self.names.write(name + "\n")
        self.names.flush()
        line = self.proc.stdout.readline().decode()
        assert line == name.lstrip("/") + "\n", line

    def archive(self):
        """The archive being written: it takes its name only at the end, so
        it is reached through the writer's descriptor of it."""
        fds = f"/proc/{self.proc.pid}/fd"
        here = os.getcwd() + "/"
        for fd in os.listdir(fds):
            target = os.readlink(f"{fds}/{fd}")
            if target.startswith(here + "#") and target.endswith(" (deleted)"):
                return f"{fds}/{fd}"
        raise AssertionError("no archive being written")

    def finish(self):
        self.names.close()
        out, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, out.decode(), err.decode()


@pytest.mark.parametrize("absolute", [False, True])
def test_verify_sees_a_file_changed_during_the_write(workdir, absolute):
    write("a", "original")
    write("b", "second")
    a = str(workdir / "a") if absolute else "a"
    creation = SlowCreation()
    creation.add(a)
    creation.add("b")             # a's data is written by now
    change_byte("a", 3)
    status, out, err = creation.finish()
    assert status == 1, (out, err)
    assert err == (f"{STOWA}: Removing leading `/' from member names\n" if absolute else "")
    # The difference names the file that changed, as it was given.
    assert out == f"Verify {a.lstrip('/')}\n{a}: Contents differ\nVerify b\n"


def test_verify_after_append_compares_the_whole_archive(workdir):
    write("old", "first")
    write("new", "second")
    assert stowa("-cf", "w.st", "old").status == 0
    os.chmod("old", 0o600)
    r = stowa("-rWf", "w.st", "new")
    assert (r.status, r.text, r.errtext) == (1, "old: Mode differs\n", ""), r


# Verification compares with the files that were archived, wherever they
# were found: names given with a leading "/" are stored without it, and -C
# moves between directories as the names go by.
@pytest.mark.parametrize("args", [
    ["{cwd}/top"],
    ["-C", "sub", "inner", "-C", "..", "top"],
    # A hard link found under another -C directory than its first name.
    ["-C", "sub", "inner", "-C", "{cwd}", "linked"],
    ["-C", "sub", "inner", "-C", "{cwd}", "{cwd}/linked", "{cwd}/sub"],
])
def test_verify_finds_the_archived_files(workdir, args):
    os.mkdir("sub")
    write("sub/inner", "in a subdirectory")
    write("top", "at the top")
    os.link("sub/inner", "linked")
    os.mkdir("elsewhere")
    os.chdir("elsewhere")         # none of the names lead from here
    args = [a.format(cwd=workdir) for a in args]
    r = stowa("-cWf", "../w.st", "-C", "..", *args)
    assert (r.status, r.out) == (0, b""), r
    assert r.errtext in ("", f"{STOWA}: Removing leading `/' from member names\n")


def flip_data_byte(data, index):
    block = bytearray(data[index * BLOCK:(index + 1) * BLOCK])
    block[0] ^= 1
    return data[:index * BLOCK] + bytes(block) + data[(index + 1) * BLOCK:]


def failure(count):
    return (f"{STOWA}: VERIFY FAILURE: {count} invalid header(s) detected\n"
            f"{STOWA}: Error exit delayed from previous errors\n")


# The archive is damaged on the medium while it is being written, after the
# blocks concerned went out.  Blocks: 0 a's header, 1-2 a's data, 3 b, 4 c,
# 5 d.  A run of bad headers is reported once, with its length, and the
# next good header is compared as usual.
@pytest.mark.parametrize("damage, status, out, err", [
    ([3, 4], 2, "Verify a\nVerify d\n", failure(2)),
    # a's data blocks do not pass as headers either.
    ([0], 2, "Verify b\nVerify c\nVerify d\n", failure(3)),
    ([0, 3, 4], 2, "Verify d\n", failure(5)),
    ("data", 1, "Verify a\na: Contents differ\nVerify b\nVerify c\nVerify d\n", ""),
])
def test_verify_reports_a_damaged_archive(workdir, damage, status, out, err):
    write("a", "A" * 600)
    for name in ("b", "c", "d"):
        write(name, "")
    creation = SlowCreation("-b1")   # every block is a record of its own
    for name in ("a", "b", "c", "d"):
        creation.add(name)           # once d is listed, blocks 0-4 are out
    written = creation.archive()
    data = open(written, "rb").read()[:5 * BLOCK]
    if damage == "data":
        data = flip_data_byte(data, 2)
    else:
        for index in damage:
            data = corrupt_checksum(data, index)
    with open(written, "r+b") as f:
        f.write(data)
    result = creation.finish()
    assert result == (status, out, err)
    # A verification that fails keeps the new archive from taking the name.
    assert not os.path.exists("w.st")

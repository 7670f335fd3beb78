"""Extraction (-x): what lands in the file system, its attributes, the
policies for names that already exist, and archives from strangers.

Crafted archives come from archive_builder, byte by byte; round trips use
archives that the program itself created.  Hostile archives are extracted
into x/ next to a sentinel directory outside/, whose whole state (and that
of everything else around x/) must be the same afterwards.
"""
import os
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from archive_builder import (archive, directory, extended, header, long_record, member, pad,
                             sparse)
from conftest import base_env, is_root, program, run, SANITIZED

needs_root = pytest.mark.skipif(not is_root(), reason="needs root")


@pytest.fixture
def workdir(monkeypatch):
    """A fresh world-accessible directory as cwd, made straight under the
    system's temporary directory: a pytest session that starts meanwhile
    takes the other users' access away from its own temporary tree, which
    would make the unprivileged runs here fail at random."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="stowa-extract-"))
    os.chmod(path, 0o777)
    monkeypatch.chdir(path)
    yield path
    monkeypatch.undo()

    def writable_again(function, name, excinfo):
        os.chmod(os.path.dirname(name), 0o700)
        function(name)

    shutil.rmtree(path, onerror=writable_again)

OLD = 1000000000          # 2001-09-09 01:46:40 UTC
OLDER = 900000000


# ---------------------------------------------------------------------------
# Helpers

def entry(name, typeflag="0", data=b"", linkname="", **fields):
    """A member of any type; names and targets too long for their fields
    get long-name and long-link records."""
    records = b""
    if len(linkname) >= 100:
        records += long_record(linkname, "K")
        linkname = linkname[:99]
    if len(name) >= 100:
        records += long_record(name, "L")
        name = name[:99]
    return records + member(name, data, typeflag=typeflag, linkname=linkname, **fields)


def symlink(name, target, **fields):
    return entry(name, "2", linkname=target, **fields)


def hardlink(name, target, **fields):
    return entry(name, "1", linkname=target, **fields)


def mangled(*lines, name="././@MaNgLeD_NaMeS", raw=None):
    data = raw if raw is not None else "".join(line + "\n" for line in lines).encode()
    return member(name, data, typeflag="N")


def messages(result):
    """Standard error with the program's path shortened to its name."""
    return result.errtext.replace(program("stowa"), "stowa")


def stowa(*args, cwd=None, user=False, umask=0o022, input=None):
    """Runs the archiver under a known umask."""
    argv = ["sh", "-c", f'umask {umask:03o}; exec "$0" "$@"', program("stowa"), *args]
    return run(argv, cwd=cwd, user=user, input=input)


def extract(workdir, data, *options, user=False, umask=0o022, dest="x"):
    """Writes the archive to a.st and extracts it inside workdir/dest."""
    path = workdir / "a.st"
    path.write_bytes(data)
    os.chmod(path, 0o644)
    target = workdir / dest
    target.mkdir(exist_ok=True)
    os.chmod(target, 0o777)
    return stowa("-x", *options, "-f", str(path), cwd=target, user=user, umask=umask)


def snapshot(root, skip=()):
    """Everything lstat and the contents say about a tree, by relative path."""
    root = pathlib.Path(root)
    state = {}

    def visit(path):
        rel = str(path.relative_to(root))
        if rel in skip:
            return
        st = os.lstat(path)
        entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                 st.st_ino, st.st_nlink, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if stat.S_ISLNK(st.st_mode):
            entry += (os.readlink(path),)
        elif stat.S_ISREG(st.st_mode):
            entry += (path.read_bytes(),)
        elif stat.S_ISDIR(st.st_mode):
            for child in sorted(os.listdir(path)):
                visit(path / child)
        state[rel] = entry

    visit(root)
    return state


def kind(path):
    st = os.lstat(path)
    return stat.S_IFMT(st.st_mode)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


# ---------------------------------------------------------------------------
# Round trips of trees made by the program itself

def build_tree(root):
    root.mkdir()
    (root / "plain").write_bytes(b"plain data\n")
    (root / "empty").write_bytes(b"")
    (root / "big").write_bytes(bytes(range(256)) * 200)          # several records
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "sub" / "deeper" / "leaf").write_bytes(b"leaf")
    os.symlink("plain", root / "rel-link")
    os.symlink("/no/such/place", root / "abs-link")
    os.symlink("../plain", root / "sub" / "up-link")
    os.link(root / "plain", root / "hard")
    os.mkfifo(root / "fifo")
    os.chmod(root / "plain", 0o640)
    os.chmod(root / "big", 0o4755)
    os.chmod(root / "sub" / "deeper", 0o750)
    for path in [root / "plain", root / "big", root / "sub" / "deeper" / "leaf",
                 root / "sub" / "deeper", root / "sub", root]:
        os.utime(path, (OLDER, OLD), follow_symlinks=False)


def describe(root):
    """The faithful part of a tree: types, modes, data, link texts, times of
    everything but symbolic links, and which names share a file."""
    root = pathlib.Path(root)
    result = {}
    inodes = {}
    for path in sorted(root.rglob("*")) + [root]:
        rel = str(path.relative_to(root))
        st = os.lstat(path)
        entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
        if stat.S_ISLNK(st.st_mode):
            entry.append(os.readlink(path))
        else:
            entry.append(st.st_mtime_ns // 10 ** 9)
        if stat.S_ISREG(st.st_mode):
            entry.append(path.read_bytes())
            entry.append(inodes.setdefault(st.st_ino, rel))
        result[rel] = tuple(entry)
    return result


@pytest.fixture
def tree_archive(workdir):
    build_tree(workdir / "tree")
    r = stowa("-cf", "t.a", "tree", cwd=workdir)
    assert r.status == 0, r
    return workdir / "t.a"


@needs_root   # as root the archived modes are put on exactly
def test_round_trip_keeps_every_type_mode_time_and_link(workdir, tree_archive):
    (workdir / "x").mkdir()
    r = stowa("-xf", str(tree_archive), cwd=workdir / "x")
    assert (r.status, messages(r)) == (0, "")
    assert describe(workdir / "x" / "tree") == describe(workdir / "tree")
    assert kind(workdir / "x" / "tree" / "fifo") == stat.S_IFIFO


@needs_root
def test_round_trip_of_a_device(workdir):
    (workdir / "d").mkdir()
    os.mknod(workdir / "d" / "null", 0o620 | stat.S_IFCHR, os.makedev(1, 3))
    os.chmod(workdir / "d" / "null", 0o620)
    assert stowa("-cf", "d.a", "d", cwd=workdir).status == 0
    (workdir / "x").mkdir()
    r = stowa("-xf", str(workdir / "d.a"), cwd=workdir / "x")
    assert (r.status, messages(r)) == (0, "")
    st = os.lstat(workdir / "x" / "d" / "null")
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert stat.S_IMODE(st.st_mode) == 0o620


def test_devices_need_root(workdir):
    data = archive(header("null", "3", mode=0o666, devmajor=1, devminor=3),
                   header("fifo", "6", mode=0o640), member("after", b"a"))
    r = extract(workdir, data, user=True)
    assert messages(r) == ("stowa: null: Cannot mknod: Operation not permitted\n" + DELAYED)
    assert r.status == 2
    assert sorted(os.listdir(workdir / "x")) == ["after", "fifo"]
    assert kind(workdir / "x" / "fifo") == stat.S_IFIFO


@pytest.mark.parametrize("user, options, umask, expected", [
    # root puts the archived bits on by default, set-user-ID included
    (False, [], 0o027, {"plain": 0o640, "big": 0o4755, "sub/deeper": 0o750}),
    (False, ["--no-same-permissions"], 0o027, {"plain": 0o640, "big": 0o750, "sub/deeper": 0o750}),
    # others get the archived bits less the umask, unless -p
    (True, [], 0o027, {"plain": 0o640, "big": 0o750, "sub/deeper": 0o750}),
    (True, [], 0o077, {"plain": 0o600, "big": 0o700, "sub/deeper": 0o700}),
    (True, ["-p"], 0o077, {"plain": 0o640, "big": 0o4755, "sub/deeper": 0o750}),
], ids=["root", "root-no-same-permissions", "user", "user-umask-077", "user-p"])
def test_modes_with_and_without_same_permissions(workdir, tree_archive, user, options,
                                                 umask, expected):
    if not user and not is_root():
        pytest.skip("needs root")
    out = workdir / "x"
    out.mkdir()
    os.chmod(out, 0o777)
    r = stowa("-x", *options, "-f", str(tree_archive), cwd=out, user=user, umask=umask)
    assert (r.status, messages(r)) == (0, "")
    got = {name: mode_of(out / "tree" / name) for name in expected}
    assert got == expected


@needs_root
@pytest.mark.parametrize("user, owner", [(False, (1234, 2345)), (True, (65534, 65534))],
                         ids=["root", "user"])
def test_round_trip_of_owners(workdir, user, owner):
    tree = workdir / "owned"
    (tree / "dir").mkdir(parents=True)
    (tree / "dir" / "file").write_bytes(b"f")
    os.symlink("file", tree / "dir" / "link")
    for path in [tree / "dir" / "file", tree / "dir" / "link", tree / "dir"]:
        os.lchown(path, 1234, 2345)
    assert stowa("-cf", "o.a", "owned", cwd=workdir).status == 0
    out = workdir / "x"
    out.mkdir()
    os.chmod(out, 0o777)
    r = stowa("-xf", str(workdir / "o.a"), cwd=out, user=user)
    assert (r.status, messages(r)) == (0, "")
    for name in ["dir", "dir/file", "dir/link"]:
        st = os.lstat(out / "owned" / name)
        assert (st.st_uid, st.st_gid) == owner, name


@needs_root
@pytest.mark.parametrize("options, owner", [
    ([], (1234, 2345)),
    (["--no-same-owner"], (0, 0)),
], ids=["root-restores", "no-same-owner"])
def test_owners_as_root(workdir, options, owner):
    data = archive(
        member("f", b"x", mode=0o6755, uid=1234, gid=2345, uname="", gname=""),
        directory("d/", uid=1234, gid=2345, uname="", gname=""),
        symlink("l", "f", uid=1234, gid=2345, uname="", gname=""))
    r = extract(workdir, data, *options)
    assert (r.status, messages(r)) == (0, "")
    for name in ["f", "d", "l"]:
        st = os.lstat(workdir / "x" / name)
        assert (st.st_uid, st.st_gid) == owner, name
    if not options:
        # The set-id bits that changing the owner cleared are put back.
        assert mode_of(workdir / "x" / "f") == 0o6755


@needs_root
def test_owner_change_does_not_undo_the_mode_of_an_existing_directory(workdir):
    (workdir / "x").mkdir()
    (workdir / "x" / "d").mkdir()
    os.chmod(workdir / "x" / "d", 0o700)
    data = archive(directory("d/", mode=0o1755, uid=0, gid=0, uname="", gname=""))
    r = extract(workdir, data, "--no-same-permissions", "--overwrite-dir")
    assert (r.status, messages(r)) == (0, "")
    # Without -p the set-id and sticky bits are not restored, the others are.
    assert mode_of(workdir / "x" / "d") == 0o755


@pytest.mark.parametrize("options, message", [
    ([], ""),
    (["--same-owner"], "stowa: f: Cannot change ownership to uid 1234, gid 2345: "
                       "Operation not permitted\nstowa: Error exit delayed from previous errors\n"),
])
def test_owners_as_an_ordinary_user(workdir, options, message):
    data = archive(member("f", b"x", uid=1234, gid=2345, uname="", gname=""))
    r = extract(workdir, data, *options, user=True)
    assert messages(r) == message
    assert r.status == (2 if message else 0)
    st = os.lstat(workdir / "x" / "f")
    assert (st.st_uid, st.st_gid) == (65534, 65534)


def test_times_are_restored_and_minus_m_leaves_the_extraction_time(workdir):
    data = archive(directory("d/", mtime=OLDER), member("d/f", b"x", mtime=OLD),
                   member("g", b"y", mtime=OLD))
    before = time.time() - 2
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    x = workdir / "x"
    assert [os.stat(x / n).st_mtime for n in ["d", "d/f", "g"]] == [OLDER, OLD, OLD]
    # The access time is the start of the run.
    assert os.stat(x / "g").st_atime >= before

    r = extract(workdir, data, "-m", dest="y")
    assert (r.status, messages(r)) == (0, "")
    for name in ["d/f", "g"]:
        assert os.stat(workdir / "y" / name).st_mtime >= before


def test_future_time_stamp_is_set_with_one_warning(workdir):
    future = int(time.time()) + 10 ** 6
    r = extract(workdir, archive(member("f", b"x", mtime=future)))
    assert r.status == 0
    assert re.fullmatch(r"stowa: f: time stamp \d{4}-\d\d-\d\d \d\d:\d\d:\d\d is \d+ s in the future\n",
                        messages(r)), messages(r)
    assert os.stat(workdir / "x" / "f").st_mtime == future


# (--warning options, the two warnings shown): a future time stamp, and an
# extended header key nothing here reads, each once per run.
READING_WARNINGS = [
    ([], True, True),
    (["--warning=no-timestamp"], False, True),
    (["--warning=no-unknown-keyword"], True, False),
    (["--warning=none"], False, False),
    (["--warning=none", "--warning=timestamp"], True, False),
    (["--warning=no-file-changed"], True, True),
]


@pytest.mark.parametrize("options, timestamp, keyword", READING_WARNINGS,
                         ids=[" ".join(c[0]) or "none given" for c in READING_WARNINGS])
def test_warning_keywords_on_reading(workdir, options, timestamp, keyword):
    future = int(time.time()) + 10 ** 6
    unknown = extended({"VENDOR.thing": "1", "comment": "passed over silently"})
    data = archive(unknown, member("f", b"x", mtime=future),
                   unknown, member("g", b"y", mtime=future - 10))
    r = extract(workdir, data, *options)
    expected = []
    if keyword:
        expected.append("stowa: Ignoring unknown extended header keyword `VENDOR.thing'")
    if timestamp:
        expected += [rf"stowa: {name}: time stamp \S+ \S+ is \d+ s in the future" for name in "fg"]
    lines = messages(r).splitlines()
    assert r.status == 0, r
    assert len(lines) == len(expected) and all(
        re.fullmatch(pattern, line) for pattern, line in zip(expected, lines)), lines
    assert (workdir / "x" / "g").read_bytes() == b"y"


@pytest.mark.parametrize("user", [False, True], ids=["root", "user"])
def test_read_only_directory_with_entries(workdir, user):
    if not user and not is_root():
        pytest.skip("needs root")
    data = archive(directory("ro/", mode=0o555, mtime=OLDER),
                   directory("ro/inner/", mode=0o500, mtime=OLDER),
                   member("ro/inner/f", b"data", mode=0o444, mtime=OLD),
                   member("ro/g", b"more", mode=0o444, mtime=OLD))
    r = extract(workdir, data, "-p", user=user)
    assert (r.status, messages(r)) == (0, "")
    x = workdir / "x"
    assert (x / "ro" / "inner" / "f").read_bytes() == b"data"
    assert [mode_of(x / n) for n in ["ro", "ro/inner", "ro/g"]] == [0o555, 0o500, 0o444]
    assert [os.stat(x / n).st_mtime for n in ["ro", "ro/inner"]] == [OLDER, OLDER]
    os.chmod(x / "ro", 0o755)
    os.chmod(x / "ro" / "inner", 0o755)


@pytest.mark.parametrize("user", [False, True], ids=["root", "user"])
def test_directory_member_after_its_entries_gets_the_archived_attributes(workdir, user):
    if not user and not is_root():
        pytest.skip("needs root")
    data = archive(member("a/b/f", b"data", mtime=OLD),
                   directory("a/b/", mode=0o751, mtime=OLDER),
                   directory("a", mode=0o711, mtime=OLDER))   # without its slash
    r = extract(workdir, data, "-p", user=user)
    assert (r.status, messages(r)) == (0, "")
    x = workdir / "x"
    assert [mode_of(x / n) for n in ["a", "a/b"]] == [0o711, 0o751]
    assert [os.stat(x / n).st_mtime for n in ["a", "a/b"]] == [OLDER, OLDER]


@pytest.mark.parametrize("user", [False, True], ids=["root", "user"])
def test_directories_the_archive_goes_back_and_forth_between_end_with_their_times(workdir, user):
    # Members alternate between two directories and a nested one, with a
    # symbolic link left for the end in one of them: every directory ends
    # with the archived mode and times, and the read-only one was still
    # filled.
    members = [directory("a/", mode=0o751, mtime=OLDER), directory("b/", mode=0o555, mtime=OLDER + 1),
               directory("a/c/", mode=0o700, mtime=OLDER + 2)]
    for i in range(6):
        members += [member(f"a/f{i}", b"a", mtime=OLD), member(f"b/f{i}", b"b", mtime=OLD),
                    member(f"a/c/f{i}", b"c", mtime=OLD)]
    members += [header("b/link", "2", linkname="f0", mtime=OLD), member("a/last", b"l", mtime=OLD)]
    r = extract(workdir, archive(*members), "-p", user=user)
    assert (r.status, messages(r)) == (0, "")
    x = workdir / "x"
    assert [mode_of(x / n) for n in ["a", "b", "a/c"]] == [0o751, 0o555, 0o700]
    assert [os.stat(x / n).st_mtime for n in ["a", "b", "a/c"]] == [OLDER, OLDER + 1, OLDER + 2]
    assert sorted(os.listdir(x / "b")) == [f"f{i}" for i in range(6)] + ["link"]
    assert os.readlink(x / "b" / "link") == "f0"
    os.chmod(x / "b", 0o755)


@pytest.mark.parametrize("umask, final", [
    (0o027, {"p": 0o750, "p/q": 0o750, "d": 0o750, "d/f": 0o640}),
    # A umask that takes the owner's own bits: the directories are still
    # filled, and end with what the umask allows.
    (0o277, {"p": 0o500, "p/q": 0o500, "d": 0o500, "d/f": 0o400}),
])
def test_directories_are_filled_whatever_the_umask(workdir, umask, final):
    data = archive(member("p/q/f", b"x"), directory("d/", mode=0o755),
                   member("d/f", b"y", mode=0o644))
    r = extract(workdir, data, user=True, umask=umask)
    assert (r.status, messages(r)) == (0, "")
    assert {n: mode_of(workdir / "x" / n) for n in final} == final
    assert (workdir / "x" / "p" / "q" / "f").read_bytes() == b"x"


# ---------------------------------------------------------------------------
# Names that already exist

def prepare_existing(x):
    """A file f with a second name, a non-empty directory d, an empty
    directory e, and a non-empty directory where a file member comes."""
    x.mkdir()
    (x / "f").write_bytes(b"old")
    os.link(x / "f", x / "f-link")
    (x / "d").mkdir(mode=0o700)
    (x / "d" / "keep").write_bytes(b"k")
    (x / "e").mkdir(mode=0o700)
    (x / "nd").mkdir()
    (x / "nd" / "inside").write_bytes(b"i")
    for name in ["d", "e"]:
        os.chmod(x / name, 0o700)


POLICY_ARCHIVE = archive(
    member("f", b"new", mode=0o644, mtime=OLD),
    directory("d/", mode=0o751, mtime=OLDER),
    directory("e/", mode=0o751, mtime=OLDER),
    member("nd", b"file", mtime=OLD))

EXISTS = "stowa: {}: Cannot open: File exists\n"
NOT_EMPTY = "stowa: {}: Cannot unlink: Directory not empty\n"
DELAYED = "stowa: Error exit delayed from previous errors\n"


# f: "replaced" (new file), "in place" (same inode, new data) or "kept";
# d: "kept" (mode 0700), "attributes" (archived mode, old entries kept) or
# "new" (archived mode, old entries gone); e: the mode it ends with; nd:
# whether the file member replaced the directory.
@pytest.mark.parametrize("options, f, d, e_mode, nd_replaced, errors", [
    ([], "replaced", "kept", 0o751, False, EXISTS.format("nd")),
    (["-U"], "replaced", "failed", 0o751, False,
     NOT_EMPTY.format("d") + NOT_EMPTY.format("nd")),
    (["--recursive-unlink"], "replaced", "new", 0o751, True, ""),
    (["-k"], "kept", "kept", 0o700, False, EXISTS.format("f") + EXISTS.format("nd")),
    (["--overwrite-dir"], "replaced", "attributes", 0o751, False, EXISTS.format("nd")),
    (["--overwrite"], "in place", "attributes", 0o751, False, EXISTS.format("nd")),
])
def test_existing_file_policies(workdir, options, f, d, e_mode, nd_replaced, errors):
    x = workdir / "x"
    prepare_existing(x)
    old_inode = os.stat(x / "f").st_ino
    r = extract(workdir, POLICY_ARCHIVE, *options)
    assert messages(r) == errors + (DELAYED if errors else "")
    assert r.status == (2 if errors else 0)

    data = (x / "f").read_bytes()
    same_inode = os.stat(x / "f").st_ino == old_inode
    assert {"replaced": (b"new", False), "in place": (b"new", True),
            "kept": (b"old", True)}[f] == (data, same_inode)
    # A second name of the file sees the new data only when written in place.
    assert (x / "f-link").read_bytes() == (b"new" if f == "in place" else b"old")

    d_mode = mode_of(x / "d")
    d_keeps = (x / "d" / "keep").exists()
    assert {"kept": (0o700, True), "failed": (0o700, True), "attributes": (0o751, True),
            "new": (0o751, False)}[d] == (d_mode, d_keeps)
    if d in ("attributes", "new"):
        assert os.stat(x / "d").st_mtime == OLDER
    assert mode_of(x / "e") == e_mode
    assert (kind(x / "nd") == stat.S_IFREG) == nd_replaced


def test_default_policy_replaces_files_links_and_fifos_in_the_way(workdir):
    x = workdir / "x"
    x.mkdir()
    (x / "target").write_bytes(b"target")
    os.symlink("target", x / "link")
    os.mkfifo(x / "fifo")
    (x / "dir").mkdir()
    (x / "dir" / "entry").write_bytes(b"")
    data = archive(member("link", b"L"), member("fifo", b"F"), symlink("target2", "x"),
                   hardlink("dir", "target"))
    r = extract(workdir, data)
    assert messages(r) == ("stowa: dir: Cannot hard link to `target': File exists\n" + DELAYED)
    assert (x / "target").read_bytes() == b"target"
    assert [kind(x / n) for n in ["link", "fifo"]] == [stat.S_IFREG] * 2
    assert [(x / n).read_bytes() for n in ["link", "fifo"]] == [b"L", b"F"]
    assert os.readlink(x / "target2") == "x"
    assert kind(x / "dir") == stat.S_IFDIR


@pytest.mark.parametrize("in_the_way", ["symlink", "fifo"])
def test_overwrite_never_writes_through_what_is_not_a_regular_file(workdir, in_the_way):
    x = workdir / "x"
    x.mkdir()
    (x / "inner").write_bytes(b"safe")
    if in_the_way == "symlink":
        os.symlink("inner", x / "name")
    else:
        # Opening a FIFO for writing would wait for a reader for ever.
        os.mkfifo(x / "name")
    r = extract(workdir, archive(member("name", b"evil")), "--overwrite")
    assert (r.status, messages(r)) == (0, "")
    assert kind(x / "name") == stat.S_IFREG
    assert (x / "name").read_bytes() == b"evil"
    assert (x / "inner").read_bytes() == b"safe"


@pytest.mark.parametrize("options", [[], ["--overwrite-dir"], ["--overwrite"]])
def test_directory_member_replaces_a_link_to_a_directory(workdir, options):
    x = workdir / "x"
    x.mkdir()
    (x / "real").mkdir(mode=0o755)
    os.symlink("real", x / "d")
    data = archive(directory("d/", mode=0o700, mtime=OLDER), member("d/f", b"f"))
    r = extract(workdir, data, *options)
    assert (r.status, messages(r)) == (0, "")
    assert kind(x / "d") == stat.S_IFDIR
    assert (mode_of(x / "d"), os.stat(x / "d").st_mtime) == (0o700, OLDER)
    assert mode_of(x / "real") == 0o755
    assert os.listdir(x / "real") == []


def test_hard_link_to_itself_keeps_the_file(workdir):
    data = archive(member("a", b"precious"), hardlink("a", "a"), hardlink("./a", "a"))
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    assert (workdir / "x" / "a").read_bytes() == b"precious"


# ---------------------------------------------------------------------------
# Backups

@pytest.mark.parametrize("option, backup_name", [
    ("--backup", "f~"),
    ("--backup=numbered", "f.~1~"),
])
def test_backup_keeps_the_replaced_file(workdir, option, backup_name):
    x = workdir / "x"
    x.mkdir()
    (x / "f").write_bytes(b"old")
    r = extract(workdir, archive(member("f", b"new")), option, "-v")
    assert (r.status, messages(r)) == (0, "")
    assert r.text == f"f\nRenaming `f' to `{backup_name}'\n"
    assert (x / "f").read_bytes() == b"new"
    assert (x / backup_name).read_bytes() == b"old"


def test_backup_is_undone_when_the_member_fails(workdir):
    x = workdir / "x"
    x.mkdir()
    (x / "f").write_bytes(b"old")
    (x / "g").write_bytes(b"old g")
    data = archive(hardlink("f", "missing"), member("g", b"cont", typeflag="M"))
    r = extract(workdir, data, "--backup", "-v")
    assert messages(r) == (
        "stowa: f: Cannot hard link to `missing': No such file or directory\n"
        "stowa: g: Cannot extract -- file is continued from another volume\n" + DELAYED)
    assert r.status == 2
    assert r.text == "f\nRenaming `f' to `f~'\nRenaming `f~' back to `f'\ng\n"
    assert sorted(os.listdir(x)) == ["f", "g"]
    assert (x / "f").read_bytes() == b"old"


def test_backup_that_fails_skips_the_member(workdir):
    x = workdir / "x"
    x.mkdir()
    (x / "f").write_bytes(b"old")
    (x / "f~").mkdir()
    (x / "f~" / "entry").write_bytes(b"")
    r = extract(workdir, archive(member("f", b"new"), member("g", b"g")), "--backup")
    assert messages(r) == ("stowa: f: Cannot rename to `f~': Is a directory\n"
                           "stowa: f: Was unable to backup this file: Is a directory\n" + DELAYED)
    assert r.status == 2
    assert (x / "f").read_bytes() == b"old"
    assert (x / "g").read_bytes() == b"g"


def test_backup_leaves_names_alone_that_nothing_is_extracted_to(workdir):
    x = workdir / "x"
    x.mkdir()
    (x / "Label").write_bytes(b"mine")
    r = extract(workdir, archive(header("Label", "V"), member("f", b"x")), "--backup")
    assert (r.status, messages(r)) == (0, "")
    assert sorted(os.listdir(x)) == ["Label", "f"]


# ---------------------------------------------------------------------------
# Standard output, listing lines, member types

def test_to_stdout_writes_file_data_in_archive_order_and_creates_nothing(workdir):
    data = archive(directory("d/"), member("d/one", b"first\n"), symlink("l", "d/one"),
                   member("two", b"second\n" * 300), mangled("Rename two to three"),
                   header("fifo", "6"))
    r = extract(workdir, data, "-O", "-v")
    assert r.status == 0
    assert r.out == b"first\n" + b"second\n" * 300
    assert messages(r) == "d/\nd/one\nl\ntwo\n././@MaNgLeD_NaMeS\nfifo\n"
    assert os.listdir(workdir / "x") == []


def test_short_write_to_standard_output(workdir):
    path = workdir / "a.st"
    path.write_bytes(archive(member("f", b"x" * 5000), member("g", b"y")))
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([program("stowa"), "-xOf", str(path)], stdout=full,
                              stderr=subprocess.PIPE, env=base_env())
    err = proc.stderr.decode().replace(program("stowa"), "stowa")
    assert proc.returncode == 2
    assert err.startswith("stowa: f: Cannot write: No space left on device\n"
                          "stowa: g: Cannot write: No space left on device\n"), err


def test_interactive_confirmation(workdir):
    path = workdir / "a.st"
    path.write_bytes(archive(member("a", b"A"), member("b", b"B" * 2000), member("c", b"C")))
    (workdir / "x").mkdir()
    r = stowa("-xwf", str(path), cwd=workdir / "x", input="y\nn\nyes\n")
    assert (r.status, messages(r)) == (0, "")
    assert r.text == "extract `a'?extract `b'?extract `c'?"
    assert sorted(os.listdir(workdir / "x")) == ["a", "c"]
    assert (workdir / "x" / "c").read_bytes() == b"C"


def test_absolute_names_option_keeps_names_and_links_as_they_are(workdir):
    elsewhere = workdir / "elsewhere"
    elsewhere.mkdir()
    data = archive(entry(str(workdir / "abs" / "file"), data=b"abs"),
                   member("../up-file", b"up"),
                   symlink("l", "../elsewhere"),
                   member("l/through", b"through"),
                   hardlink("h", str(workdir / "abs" / "file")))
    r = extract(workdir, data, "-P")
    assert (r.status, messages(r)) == (0, "")
    assert (workdir / "abs" / "file").read_bytes() == b"abs"
    assert (workdir / "up-file").read_bytes() == b"up"
    assert (elsewhere / "through").read_bytes() == b"through"
    assert os.stat(workdir / "x" / "h").st_ino == os.stat(workdir / "abs" / "file").st_ino


def test_verbose_lines_and_creating_directory(workdir):
    data = archive(member("a/b/f", b"12345", mode=0o640, uid=0, gid=0, uname="", gname=""))
    r = extract(workdir, data, "-v")
    assert (r.status, messages(r), r.text) == (0, "", "a/b/f\n")
    r = extract(workdir, data, "-vv", "--numeric-owner", dest="y")
    assert (r.status, messages(r)) == (0, "")
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(OLD))
    creating = "drwxr-xr-x" + " " + "Creating directory:".rjust(36) + " "
    assert r.text == (f"-rw-r----- 0/0 {'5':>15} {stamp} a/b/f\n"
                      f"{creating}a\n{creating}a/b\n")


def test_types_that_only_warn(workdir):
    data = archive(member("q", b"unknown", typeflag="Q"), member("c1", b"one", typeflag="7"),
                   member("c2", b"two", typeflag="7"), header("Vol 1", "V"))
    r = extract(workdir, data, "-v")
    assert r.status == 0
    assert messages(r) == ("stowa: q: Unknown file type 'Q', extracted as normal file\n"
                           "stowa: Extracting contiguous files as regular files\n")
    assert r.text == "q\nc1\nc2\nVol 1\nReading `Vol 1'\n"
    x = workdir / "x"
    assert [(x / n).read_bytes() for n in ["q", "c1", "c2"]] == [b"unknown", b"one", b"two"]
    assert not (x / "Vol 1").exists()


def sparse_layout(count):
    """`count` regions of one or two blocks, a hole of 64 KiB before each,
    the last region ending the file; the chunks look like headers, so a
    reader that took them for members would show it."""
    entries, chunks, offset = [], [], 0
    for i in range(count):
        offset += 65536
        chunk = header(f"decoy{i}", "0") * (1 + i % 2)
        entries.append((offset, len(chunk)))
        chunks.append(chunk)
        offset += len(chunk)
    return entries, chunks, offset


def expected_contents(entries, chunks, full_size):
    contents = bytearray(full_size)
    for (offset, size), chunk in zip(entries, chunks):
        contents[offset:offset + size] = chunk
    return bytes(contents)


# 4 regions fill the header's map; 6 need one extension block, 30 two.
@pytest.mark.parametrize("count", [1, 4, 6, 30])
def test_sparse_member_is_written_with_its_holes(workdir, count):
    entries, chunks, full_size = sparse_layout(count)
    data = archive(sparse("sp", entries, chunks, full_size), member("after", b"after"))
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    x = workdir / "x"
    assert sorted(os.listdir(x)) == ["after", "sp"]
    assert (x / "sp").read_bytes() == expected_contents(entries, chunks, full_size)
    assert (x / "after").read_bytes() == b"after"
    # The holes take no room: each region takes at most two 4 KiB blocks
    # of the file system, far less than the 64 KiB holes between them.
    assert os.stat(x / "sp").st_blocks <= 16 * count


def test_incremental_directory_member_skips_its_manifest(workdir):
    manifest = b"Yfile\0Nother\0Ddir\0\0"
    data = archive(member("inc/", manifest, typeflag="D", mode=0o750, mtime=OLDER),
                   member("inc/file", b"f"))
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    assert sorted(os.listdir(workdir / "x" / "inc")) == ["file"]
    assert os.stat(workdir / "x" / "inc").st_mtime == OLDER

    # With -G a directory not there yet has nothing to prune; once it is
    # there, what the manifest does not list goes and what it lists stays.
    r = extract(workdir, data, "-G", dest="y")
    assert (r.status, messages(r)) == (0, "")
    inc = workdir / "y" / "inc"
    assert sorted(os.listdir(inc)) == ["file"]
    (inc / "stray").write_bytes(b"s")
    (inc / "dir").mkdir()
    (inc / "straydir").mkdir()
    (inc / "straydir" / "deep").write_bytes(b"d")
    r = extract(workdir, data, "-G", dest="y")
    assert (r.status, messages(r)) == (0, "")
    assert sorted(os.listdir(inc)) == ["dir", "file"]
    assert (inc / "file").read_bytes() == b"f"


@pytest.mark.parametrize("member_type", ["2", "6"])
def test_data_of_other_members_is_passed_over_as_a_listing_does(workdir, member_type):
    hidden = header("hidden", "0")
    data = archive(header("odd", member_type, linkname="t", size=512) + hidden,
                   member("after", b"a"))
    listing = stowa("-tf", "-", input=data, cwd=workdir)
    assert listing.text == "odd\nafter\n"
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    assert sorted(os.listdir(workdir / "x")) == ["after", "odd"]


def test_mangled_names_member(workdir):
    data = archive(member("long-name", b"data"), member("other", b"o"),
                   mangled("Rename long-name to renamed\\040name/",
                           "Symlink other\\ttab to made-link",
                           "Rename missing to nothing",
                           "Frobnicate this"),
                   mangled(raw=b"Rename other to last"))
    r = extract(workdir, data, "-v")
    assert messages(r) == (
        "stowa: Renamed long-name to renamed name\n"
        "stowa: Symlinked other\ttab to made-link\n"
        "stowa: missing: Cannot rename to `nothing': No such file or directory\n"
        "stowa: Unknown demangling command Frobnicate this\n"
        "stowa: Renamed other to last\n" + DELAYED)
    assert r.status == 2
    x = workdir / "x"
    assert sorted(os.listdir(x)) == ["last", "made-link", "renamed name"]
    assert os.readlink(x / "made-link") == "other\ttab"


def test_mangled_names_cut_short(workdir):
    whole = member("m", b"Rename a to b\n" * 100, typeflag="N")
    r = extract(workdir, whole[:1024])
    assert "stowa: Unexpected EOF in mangled names\n" in messages(r)
    assert r.status == 2


# ---------------------------------------------------------------------------
# Deferred links and directories

def test_pending_links_are_made_at_the_end_with_their_hard_links(workdir):
    data = archive(directory("d/", mode=0o700, mtime=OLDER),
                   symlink("d/abs", "/no/where"),
                   symlink("d/up", "../d"),
                   hardlink("d/second", "d/abs"),
                   member("d/f", b"f", mtime=OLD))
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    x = workdir / "x"
    assert os.readlink(x / "d" / "abs") == "/no/where"
    assert os.readlink(x / "d" / "up") == "../d"
    assert os.readlink(x / "d" / "second") == "/no/where"
    assert os.lstat(x / "d" / "second").st_ino == os.lstat(x / "d" / "abs").st_ino
    # The directory got its attributes after the links were made.
    assert os.stat(x / "d").st_mtime == OLDER
    assert mode_of(x / "d") == 0o700


def test_placeholder_replaced_before_the_end_is_left_alone(workdir):
    data = archive(symlink("l", "/etc"), member("l", b"now a file"))
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    assert (workdir / "x" / "l").read_bytes() == b"now a file"


def test_directory_renamed_before_its_attributes(workdir):
    data = archive(directory("d/", mode=0o711), symlink("d/l", "/no/where"),
                   mangled("Rename d to moved"), directory("d/", mode=0o700))
    r = extract(workdir, data)
    assert messages(r) == ("stowa: d: Directory renamed before its status could be extracted\n"
                           + DELAYED)
    assert r.status == 2
    assert mode_of(workdir / "x" / "d") == 0o700


@pytest.mark.parametrize("ending", ["cut", "huge-long-name"])
def test_fatal_end_still_finishes_pending_work(workdir, ending):
    start = archive(directory("d/", mode=0o555, mtime=OLDER), symlink("d/l", "/no/where"),
                    member("d/f", b"f", mtime=OLD), end=False, record=0)
    if ending == "cut":
        data = start + header("d/g", "0", size=5000) + b"\0" * 1024
        # One end, said once.
        expected = ("stowa: Unexpected EOF in archive\n"
                    "stowa: Error is not recoverable: exiting now\n")
        status = 2
    else:
        data = archive(start + header("././@LongLink", "L", size=1 << 40))
        expected = ("stowa: Long name of 1099511627776 bytes is over the limit of 1048576;"
                    " member skipped\nstowa: Unexpected EOF in archive\n"
                    "stowa: Error is not recoverable: exiting now\n")
        status = 2
    r = extract(workdir, data)
    assert (r.status, messages(r)) == (status, expected)
    x = workdir / "x"
    assert os.readlink(x / "d" / "l") == "/no/where"
    assert mode_of(x / "d") == 0o555
    assert os.stat(x / "d").st_mtime == OLDER
    os.chmod(x / "d", 0o755)


# ---------------------------------------------------------------------------
# Archives from strangers

def hostile_cases(out):
    """(id, members, options, expected messages, status).  `out` is the
    absolute name of the sentinel directory outside the extraction.  Where
    root and other users differ, the messages are keyed by `user` and the
    status (None) follows from them."""
    rel_out = out.lstrip("/")
    strip = "stowa: Removing leading `/' from member names\n"
    strip_link = "stowa: Removing leading `/' from hard link targets\n"
    return [
        ("dotdot-name", [member("../outside/victim", b"evil"),
                         member("a/../../outside/victim", b"evil")], [],
         "stowa: ../outside/victim: Member name contains `..'\n"
         "stowa: a/../../outside/victim: Member name contains `..'\n", 2),
        ("absolute-name", [entry(out + "/victim", data=b"evil")], [], strip, 0),
        ("absolute-link-then-member", [symlink("l", out), member("l/victim", b"evil")], [],
         "stowa: l/victim: Cannot open: Not a directory\n", 2),
        ("dotdot-link-then-member", [symlink("l", "../outside"), member("l/victim", b"evil")],
         [], "stowa: l/victim: Cannot open: Not a directory\n", 2),
        ("relative-chain-through-deferred-link",
         [symlink("a", "b"), symlink("b", "../outside"), member("a/victim", b"evil")], [],
         "stowa: a/victim: Cannot open: Not a directory\n", 2),
        ("downward-link-into-deferred-root-link",
         [symlink("top", "/"), symlink("t2", "top/" + rel_out), member("t2/victim", b"evil"),
          directory("t2/sub/", mode=0o777)], [],
         "stowa: t2/victim: Cannot open: Not a directory\n"
         "stowa: t2/sub: Cannot mkdir: Not a directory\n", 2),
        ("links-in-subdirectory", [directory("d/"), symlink("d/up", "../.."),
                                   member("d/up/outside/victim", b"evil")], [],
         "stowa: d/up/outside/victim: Cannot open: Not a directory\n", 2),
        ("hard-link-absolute", [hardlink("h", out + "/victim"), member("h", b"evil")],
         ["--overwrite"],
         strip_link + f"stowa: h: Cannot hard link to `{rel_out}/victim': "
         "No such file or directory\n", 2),
        ("hard-link-dotdot", [hardlink("h", "../outside/victim"), member("h", b"evil")],
         ["--overwrite"], "stowa: ../outside/victim: Member name contains `..'\n", 2),
        ("hard-link-through-link", [symlink("l", out), hardlink("h", "l/victim")], [],
         "stowa: h: Cannot hard link to `l/victim': Not a directory\n", 2),
        # Root may write into the placeholder (which then stays a plain
        # file); others may not even open it.
        ("hard-link-to-link-then-write", [symlink("l", out + "/victim"), hardlink("h", "l"),
                                          member("h", b"evil")], ["--overwrite"],
         {False: "", True: "stowa: h: Cannot open: Permission denied\n"}, None),
        ("overwrite-through-deferred-link", [symlink("l", out + "/victim"),
                                             member("l", b"evil")], ["--overwrite"],
         {False: "", True: "stowa: l: Cannot open: Permission denied\n"}, None),
        ("directory-over-deferred-link", [symlink("d", out), directory("d/", mode=0o777),
                                          member("d/victim", b"evil")], [], "", 0),
        ("directory-over-deferred-link-keep", [symlink("d", out), directory("d/", mode=0o777),
                                               member("d/victim", b"evil")], ["-k"],
         "stowa: d/victim: Cannot open: Not a directory\n", 2),
        ("directory-over-deferred-link-overwrite-dir",
         [symlink("d", out), directory("d/", mode=0o777, mtime=OLDER)], ["--overwrite-dir"],
         "", 0),
        ("directory-replaced-by-link-before-its-attributes",
         [directory("d/", mode=0o777, mtime=OLD), symlink("d/l", "/no/where"),
          symlink("d", out)], ["--recursive-unlink"],
         "stowa: d: Directory renamed before its status could be extracted\n", 2),
        ("mangled-rename-out", [member("f", b"evil"),
                                mangled("Rename f to ../outside/victim",
                                        "Rename ../outside/victim to stolen",
                                        "Rename f to " + out + "/victim")], [],
         "stowa: ../outside/victim: Member name contains `..'\n"
         "stowa: ../outside/victim: Member name contains `..'\n" + strip +
         f"stowa: f: Cannot rename to `{rel_out}/victim': No such file or directory\n", 2),
        ("mangled-symlink-out", [mangled("Symlink ../outside to l1", "Symlink " + out + " to l2"),
                                 member("l1/victim", b"evil"), member("l2/victim", b"evil")],
         [], "stowa: ../outside: Member name contains `..'\n" + strip +
         "stowa: l2/victim: Cannot open: No such file or directory\n", 2),
    ]


CASE_IDS = [case[0] for case in hostile_cases("/o")]


@pytest.mark.parametrize("case_id", CASE_IDS)
@pytest.mark.parametrize("user", [False, True], ids=["root", "user"])
def test_hostile_archive_changes_nothing_outside(workdir, case_id, user):
    if not user and not is_root():
        pytest.skip("needs root")
    outside = workdir / "outside"
    (outside / "sub").mkdir(parents=True)
    (outside / "victim").write_bytes(b"precious")
    os.chmod(outside / "victim", 0o666)
    os.chmod(outside, 0o777)
    os.chmod(outside / "sub", 0o777)
    (workdir / "x").mkdir()
    os.chmod(workdir / "x", 0o777)
    (workdir / "a.st").write_bytes(b"")
    os.utime(outside, (OLDER, OLDER))
    case = {c[0]: c for c in hostile_cases(str(outside))}[case_id]
    _, members, options, expected, status = case
    if isinstance(expected, dict):
        expected = expected[user]
        status = 2 if expected else 0
    before = snapshot(workdir, skip={"x", "a.st"})

    r = extract(workdir, archive(*members), *options, user=user)

    assert snapshot(workdir, skip={"x", "a.st"}) == before
    assert messages(r) == expected + (DELAYED if status == 2 else "")
    assert r.status == status
    # No name inside is another name of the victim.
    victim = os.stat(outside / "victim").st_ino
    for path in (workdir / "x").rglob("*"):
        assert os.lstat(path).st_ino != victim, path


@pytest.mark.parametrize("name", ["./", ".", "././"])
def test_recursive_unlink_never_empties_the_extraction_directory(workdir, name):
    x = workdir / "x"
    x.mkdir()
    (x / "keep").write_bytes(b"precious")
    data = archive(directory(name), member("f", b"new"))
    r = extract(workdir, data, "--recursive-unlink")
    assert r.status == 0, r
    assert (x / "keep").read_bytes() == b"precious"
    assert (x / "f").read_bytes() == b"new"


def test_overwrite_of_a_member_named_like_the_archive_reads_it_whole(workdir):
    # The member "a.st" comes first; truncating the archive in place would
    # lose every member after it (one-block records, so that they are still
    # to be read then).
    x = workdir / "x"
    x.mkdir()
    data = archive(member("a.st", b"first"), member("b", b"second"))
    (x / "a.st").write_bytes(data)
    r = stowa("-x", "--overwrite", "-b", "1", "-f", "a.st", cwd=x)
    assert (r.status, messages(r)) == (0, "")
    assert (x / "a.st").read_bytes() == b"first"
    assert (x / "b").read_bytes() == b"second"


# A small tmpfs in a private mount namespace fills up: the messages name
# the reason, and the member that did not fit is not left half written
# under its name, while the members around it are extracted.
@pytest.mark.skipif(not is_root(), reason="a private mount namespace needs root")
def test_full_disk(workdir):
    small, big = os.urandom(1024), os.urandom(1024 * 1024)
    (workdir / "in.a").write_bytes(archive(member("small.txt", small), member("big", big),
                                           member("after.txt", b"after\n")))
    (workdir / "data").write_bytes(big)
    (workdir / "small").mkdir()
    stowa_path = program("stowa")
    script = f"""
        mount -t tmpfs -o size=128k tmpfs small || exit 99
        cd small
        {stowa_path} -xf ../in.a 2>../x.err; echo $? >../x.status
        ls -A >../x.list
        rm -f ./*
        {stowa_path} -cf out.a -C .. data 2>../c.err; echo $? >../c.status
        {stowa_path} -cf - -C .. data 2>../p.err >out.a; echo $? >../p.status
    """
    made = run(["unshare", "-m", "--propagation", "private", "bash", "-c", script],
               env=base_env(LC_ALL="C"))
    if made.status == 99:
        pytest.skip("no tmpfs in a private mount namespace here")
    assert made.status == 0, made

    def result(name):
        return (int((workdir / f"{name}.status").read_text()),
                (workdir / f"{name}.err").read_text().replace(stowa_path, "stowa").splitlines())

    status, err = result("x")
    assert status == 2
    assert len(err) == 3 and re.fullmatch(
        r"stowa: big: (Wrote only \d+ of \d+ bytes|Cannot write): No space left on device",
        err[0]), err
    assert err[1:] == ["stowa: big: Partly written file removed",
                       "stowa: Error exit delayed from previous errors"]
    assert (workdir / "x.list").read_text().split() == ["after.txt", "small.txt"]
    for name, archive_name in (("c", "out.a"), ("p", "-")):
        status, err = result(name)
        assert status == 2
        assert len(err) == 2 and re.fullmatch(
            rf"stowa: {archive_name}: (Wrote only \d+ of 10240 bytes|Cannot write): "
            r"No space left on device", err[0]), err
        assert err[1] == "stowa: Error is not recoverable: exiting now"


"""Reproducible archives: --sort=name orders each directory's entries by
byte value, --mtime stores one time for every member and --clamp-mtime
lowers only later times; with --owner, --group and --numeric-owner two
copies of a tree give the same bytes whatever their inodes, times and
owners."""
import os

import pytest

import archive_builder as ab
from conftest import base_env, is_root, program, run, write_file

STOWA = program("stowa")
USAGE = f"Try `{STOWA} --help' for more information."
REPRODUCIBLE = ["--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner"]

# Names whose byte order differs from any locale's collation.
ENTRIES = ["b", "a", "B", "_x", "\u00e9t\u00e9", "A1", "a0", "Z", "~"]


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def make_copy(root, order, mtime, owner):
    """The same tree under root/tree, its entries made in `order`."""
    top = root / "tree"
    for name in order:
        write_file(top / name, f"data of {name}\n", mode=0o644)
    write_file(top / "sub" / ("long" * 30), b"deep\n", mode=0o600)
    os.symlink("a", top / "link")
    os.link(top / "a", top / "hard")
    (top / "empty").mkdir()
    for base, dirs, files in os.walk(top):
        for name in dirs + files + [""]:
            path = os.path.join(base, name)
            if is_root():
                os.lchown(path, owner, owner)
            if not os.path.islink(path):
                os.utime(path, (mtime, mtime))
        os.chmod(base, 0o755)


@pytest.mark.skipif(not is_root(), reason="owners differ only when files can be given away")
def test_two_copies_give_the_same_bytes(workdir):
    make_copy(workdir / "one", ENTRIES, 1000000000, 1234)
    make_copy(workdir / "two", list(reversed(ENTRIES)), 1500000000, 4321)
    first = stowa("-cf", "one.a", *REPRODUCIBLE, "-C", "one", "tree")
    second = stowa("-cf", "two.a", *REPRODUCIBLE, "-C", "two", "tree")
    assert (first.status, first.err, second.status, second.err) == (0, b"", 0, b"")
    one = (workdir / "one.a").read_bytes()
    assert one == (workdir / "two.a").read_bytes()
    # Not the same by accident: the inputs really differ, and the options
    # are what removes the differences.
    assert stowa("-cf", "plain1.a", "-C", "one", "tree").status == 0
    assert stowa("-cf", "plain2.a", "-C", "two", "tree").status == 0
    assert (workdir / "plain1.a").read_bytes() != (workdir / "plain2.a").read_bytes()
    listing = stowa("-tvf", "one.a").text.splitlines()
    assert all(" 0/0 " in line and " 1970-01-01 00:00:00 " in line for line in listing)


@pytest.mark.parametrize("order", ["name", "none"])
def test_sort_orders_entries(workdir, order):
    for name in ENTRIES:
        write_file(workdir / "d" / name, b"x")
    listed = os.listdir(workdir / "d")
    result = stowa("-cf", "x.a", f"--sort={order}", "d")
    assert (result.status, result.err) == (0, b"")
    stored = [line[2:] for line in stowa("-tf", "x.a").text.splitlines()[1:]]
    by_bytes = sorted(ENTRIES, key=lambda n: n.encode())
    assert listed != by_bytes, "the directory happens to list its entries sorted"
    assert stored == [escaped(n) for n in (by_bytes if order == "name" else listed)]


def escaped(name):
    """A name as the listing shows it in the C locale: bytes above 127 in octal."""
    return "".join(chr(b) if b < 128 else f"\\{b:03o}" for b in name.encode())


def mtimes_listed(name):
    result = stowa("-tvf", name)
    assert (result.status, result.err) == (0, b""), result
    return {line.split()[5]: line.split()[3] + " " + line.split()[4]
            for line in result.text.splitlines()}


# (options, the times listed for old (mtime 500) and new (mtime 2000000000))
MTIMES = [
    ([], "1970-01-01 00:08:20", "2033-05-18 03:33:20"),
    (["--mtime=@0"], "1970-01-01 00:00:00", "1970-01-01 00:00:00"),
    (["--mtime=@1000000000"], "2001-09-09 01:46:40", "2001-09-09 01:46:40"),
    (["--mtime=2020-01-02 03:04:05"], "2020-01-02 03:04:05", "2020-01-02 03:04:05"),
    (["--mtime=./reference"], "2001-09-09 01:46:40", "2001-09-09 01:46:40"),
    (["--mtime=@1000000000", "--clamp-mtime"], "1970-01-01 00:08:20", "2001-09-09 01:46:40"),
    (["--clamp-mtime", "--mtime=@100"], "1970-01-01 00:01:40", "1970-01-01 00:01:40"),
]


@pytest.mark.parametrize("options,old,new", MTIMES, ids=[" ".join(o) or "none" for o, _, _ in MTIMES])
def test_mtime_and_clamp(workdir, options, old, new):
    write_file("old", b"o")
    write_file("new", b"n")
    write_file("reference", b"r")
    os.utime("old", (500, 500))
    os.utime("new", (2000000000, 2000000000))
    os.utime("reference", (ab.DEFAULT_MTIME, ab.DEFAULT_MTIME))
    result = stowa("-cf", "x.a", *options, "old", "new")
    assert (result.status, result.err) == (0, b"")
    assert mtimes_listed("x.a") == {"old": old, "new": new}
    # The files themselves are left as they were.
    assert (os.stat("old").st_mtime, os.stat("new").st_mtime) == (500, 2000000000)


# (options, message)
BAD_OPTIONS = [
    (["--clamp-mtime"], "--clamp-mtime needs --mtime"),
    (["--mtime=someday"], "someday: Invalid date"),
    (["--mtime=@12x"], "@12x: Invalid date"),
    (["--sort=size"], "size: Invalid sort order (none, name or inode)"),
]


@pytest.mark.parametrize("options,message", BAD_OPTIONS, ids=[m for _, m in BAD_OPTIONS])
def test_bad_options(workdir, options, message):
    write_file("f", b"x")
    result = stowa("-cf", "x.a", *options, "f")
    assert result.status == 2
    assert result.errtext.splitlines() == [f"{STOWA}: {message}", USAGE]
    assert not (workdir / "x.a").exists()


def test_missing_date_file(workdir):
    write_file("f", b"x")
    result = stowa("-cf", "x.a", "--mtime=./nowhere", "f")
    assert result.status == 2
    assert result.errtext.splitlines() == [
        f"{STOWA}: ./nowhere: Cannot stat: No such file or directory",
        f"{STOWA}: Date file not found", USAGE]

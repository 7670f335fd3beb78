"""Archive creation (-c): the archive's bytes, member by member.

Every archive written here is taken apart by the small reader below, which
knows the block layout and nothing of the program under test: header fields,
checksums, long-name records, data and its padding, the end marker and the
record size are all checked from the bytes.
"""
import grp
import os
import pathlib
import pwd
import select
import socket
import stat
import subprocess
import time

import pytest

from conftest import base_env, is_root, program, run, write_file as write

BLOCK = 512
OCTAL_SIZE_LIMIT = 8 ** 11 - 1


# ---------------------------------------------------------------------------
# An independent reader of the archive layout

class Member:
    def __init__(self, header, data, long_name, long_link):
        self.header = header
        raw_name = long_name if long_name is not None else cstring(header[0:100])
        self.name = raw_name
        self.mode = number(header[100:108])
        self.uid = number(header[108:116])
        self.gid = number(header[116:124])
        self.size = number(header[124:136])
        self.mtime = number(header[136:148])
        self.typeflag = header[156:157]
        self.linkname = long_link if long_link is not None else cstring(header[157:257])
        self.magic = header[257:265]
        self.uname = cstring(header[265:297])
        self.gname = cstring(header[297:329])
        self.devmajor = number(header[329:337])
        self.devminor = number(header[337:345])
        self.data = data
        self.had_long_name = long_name is not None
        self.had_long_link = long_link is not None

    def __repr__(self):
        return f"<{self.typeflag!r} {self.name!r} size {self.size}>"


def cstring(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def number(field):
    """Octal digits (NUL or blank terminated), or base-256 (first byte 128/255)."""
    if not field.strip(b"\0 "):
        return 0
    if field[0] in (0x80, 0xFF):
        value = int.from_bytes(field[1:], "big")
        if field[0] == 0xFF:
            value -= 1 << (8 * (len(field) - 1))
        return value
    digits = field.split(b"\0", 1)[0].strip(b" ")
    return int(digits, 8)


def checksum_ok(header):
    wanted = number(header[148:156])
    actual = sum(header[:148]) + 8 * 32 + sum(header[156:])
    return wanted == actual


def read_archive(data, record_size=20 * BLOCK):
    """Splits an archive into members; asserts on every layout rule."""
    assert len(data) % record_size == 0, f"{len(data)} is not whole records of {record_size}"
    members = []
    pos = 0
    long_name = long_link = None
    while True:
        assert pos + BLOCK <= len(data), "archive ends without its end marker"
        header = data[pos:pos + BLOCK]
        if header == bytes(BLOCK):
            # Two zero blocks end the archive, and the rest of the record is zero.
            assert data[pos + BLOCK:pos + 2 * BLOCK] == bytes(BLOCK), "only one zero block"
            assert data[pos:] == bytes(len(data) - pos), "bytes after the end marker"
            assert len(data) - pos - 2 * BLOCK < record_size, "a whole record of padding"
            return members
        assert checksum_ok(header), f"bad checksum at block {pos // BLOCK}"
        assert header[154:156] == b"\0 ", "checksum field must read six digits, NUL, blank"
        pos += BLOCK
        typeflag = header[156:157]
        size = 0 if typeflag == b"1" else number(header[124:136])
        blocks = (size + BLOCK - 1) // BLOCK
        payload = data[pos:pos + blocks * BLOCK]
        assert len(payload) == blocks * BLOCK, "member data cut short"
        assert payload[size:] == bytes(blocks * BLOCK - size), "padding is not zero"
        pos += blocks * BLOCK
        content = payload[:size]
        if typeflag in (b"L", b"K"):
            assert cstring(header[0:100]) == "././@LongLink"
            assert content.endswith(b"\0") and b"\0" not in content[:-1]
            text = content[:-1].decode("utf-8", "surrogateescape")
            if typeflag == b"L":
                long_name = text
            else:
                long_link = text
            continue
        members.append(Member(header, content, long_name, long_link))
        long_name = long_link = None


def archive_members(path, record_size=20 * BLOCK):
    return read_archive(pathlib.Path(path).read_bytes(), record_size)


def by_name(members):
    return {m.name: m for m in members}


def stowa(*args, **kw):
    # Through env, so that the program is invoked as plain "stowa" and its
    # messages start with that name.
    return run(["env", "stowa", *args], **kw)


def create_ok(*args, **kw):
    r = stowa(*args, **kw)
    assert r.status == 0, r
    assert r.err == b"", r
    return r


def walk_order(top):
    """Names as a depth-first walk in directory-stream order produces them."""
    names = []
    st = os.lstat(top)
    if stat.S_ISDIR(st.st_mode):
        names.append(top.rstrip("/") + "/")
        for entry in os.listdir(top):
            names.extend(walk_order(top.rstrip("/") + "/" + entry))
    else:
        names.append(top)
    return names


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return ""


def group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return ""


# ---------------------------------------------------------------------------
# Trees with every kind of file

def make_mixed_tree(root="tree"):
    write(f"{root}/data", bytes(range(256)) * 4 + b"tail", 0o640)   # 1028 bytes
    write(f"{root}/empty", b"", 0o644)
    write(f"{root}/sub/deeper/leaf", "leaf\n")
    write(f"{root}/sub/one", b"x" * BLOCK)
    os.symlink("sub/one", f"{root}/sym")
    os.link(f"{root}/data", f"{root}/sub/hard")
    os.mkfifo(f"{root}/fifo", 0o600)
    os.chmod(f"{root}/sub", 0o750)


def test_every_member_carries_its_file_status_and_data(workdir):
    make_mixed_tree()
    create_ok("-cf", "out.a", "tree")
    members = archive_members("out.a")
    names = [m.name for m in members]
    # Directory-stream order, each subdirectory's tree before the next entry.
    assert names == walk_order("tree")

    first_data = names.index("tree/data") < names.index("tree/sub/hard")
    for m in members:
        path = m.name.rstrip("/")
        st = os.lstat(path)
        assert m.magic == b"ustar  \0", m
        assert m.mode == st.st_mode, m          # the whole mode, type bits too
        assert (m.uid, m.gid) == (st.st_uid, st.st_gid), m
        assert (m.uname, m.gname) == (user_name(st.st_uid), group_name(st.st_gid)), m
        assert m.mtime == int(st.st_mtime), m
        kind = stat.S_IFMT(st.st_mode)
        if kind == stat.S_IFDIR:
            assert (m.typeflag, m.size, m.data) == (b"5", 0, b""), m
        elif kind == stat.S_IFLNK:
            assert (m.typeflag, m.size, m.linkname) == (b"2", 0, os.readlink(path)), m
        elif kind == stat.S_IFIFO:
            assert (m.typeflag, m.size, m.devmajor, m.devminor) == (b"6", 0, 0, 0), m
            assert m.header[329:345] == bytes(16), "a FIFO leaves the device fields empty"
        elif m.typeflag == b"1":
            # The later of the two names links to the earlier one.
            assert m.name == ("tree/sub/hard" if first_data else "tree/data")
            assert m.linkname == ("tree/data" if first_data else "tree/sub/hard")
            assert m.size == 0 and m.data == b""
        else:
            assert m.typeflag == b"0", m
            assert m.data == pathlib.Path(path).read_bytes(), m
            assert m.size == st.st_size


@pytest.mark.skipif(not is_root(), reason="making device nodes needs root")
def test_devices_and_sockets(workdir):
    os.mkdir("dev")
    os.mknod("dev/char", 0o620 | stat.S_IFCHR, os.makedev(4, 64))
    os.mknod("dev/block", 0o660 | stat.S_IFBLK, os.makedev(8, 1))
    # A major number above 255, as modern block devices have: both numbers
    # must survive, not just their low bytes.
    os.mknod("dev/wide", 0o660 | stat.S_IFBLK, os.makedev(259, 3))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind("dev/sock")
    try:
        r = stowa("-cf", "out.a", "dev")
    finally:
        sock.close()
    assert r.status == 0, r
    assert r.errtext == "stowa: dev/sock: socket ignored\n"
    members = by_name(archive_members("out.a"))
    assert "dev/sock" not in members
    expected = {"dev/char": (b"3", 4, 64), "dev/block": (b"4", 8, 1),
                "dev/wide": (b"4", 259, 3)}
    for name, (flag, major, minor) in expected.items():
        m = members[name]
        assert (m.typeflag, m.devmajor, m.devminor, m.size) == (flag, major, minor, 0), m
        assert m.mode == os.lstat(name).st_mode


@pytest.mark.parametrize("option,env,magic,regular_flag", [
    ("-o", {}, bytes(8), b"\0"),
    ("--posix", {}, b"ustar\x0000", b"0"),
    ("--posix", {"POSIXLY_CORRECT": "1"}, b"ustar\x0000", b"0"),
])
def test_format_variants(workdir, option, env, magic, regular_flag):
    write("d/file", "content", 0o4755)
    os.symlink("file", "d/link")
    create_ok(option, "-cf", "out.a", "d", env=base_env(**env))
    members = by_name(archive_members("out.a"))
    f = members["d/file"]
    assert f.magic == magic
    assert f.typeflag == regular_flag
    assert f.mode == 0o4755, "only the permission bits in this format"
    assert f.data == b"content"
    st = os.stat("d/file")
    if option == "-o":
        assert f.uname == "" and f.gname == "" and f.header[257:345] == bytes(88)
    else:
        assert f.uname == user_name(st.st_uid)
    assert members["d/"].typeflag == b"5"
    assert members["d/"].mode == os.stat("d").st_mode & 0o7777
    assert members["d/link"].typeflag == b"2"


def test_old_format_refuses_special_files(workdir):
    os.mkdir("d")
    os.mkfifo("d/fifo")
    write("d/file", "x")
    r = stowa("-ocf", "out.a", "d")
    assert r.status == 2, r
    assert "stowa: d/fifo: Unknown file type; file ignored\n" in r.errtext
    assert "d/fifo" not in by_name(archive_members("out.a"))
    assert by_name(archive_members("out.a"))["d/file"].data == b"x"
    r = stowa("-ocf", "out.a", "--ignore-failed-read", "d")
    assert r.status == 0, r
    assert "Unknown file type" in r.errtext


# ---------------------------------------------------------------------------
# Names

def path_of_length(first, length):
    """A relative path of exactly `length` bytes, in components of at most 100."""
    parts = []
    left = length
    while left > 101:
        parts.append(first * 99)
        left -= 100
    parts.append(first * left)
    return "/".join(parts)


@pytest.mark.parametrize("length", [98, 99, 100, 101, 511, 512, 600])
def test_long_names_and_targets(workdir, length):
    # A directory, a file and a symbolic link whose names (or target) have
    # the given length.
    dirname = path_of_length("d", length - 1)      # the member gets a trailing '/'
    os.makedirs(dirname)
    fname = path_of_length("f", length)
    write(fname, "data")
    target = path_of_length("t", length)
    os.symlink(target, "link")
    create_ok("-cf", "out.a", dirname, fname, "link")
    members = by_name(archive_members("out.a"))
    d, f, link = members[dirname + "/"], members[fname], members["link"]
    assert len(members) == 3
    long_name = length >= 100
    assert d.had_long_name == long_name and f.had_long_name == long_name
    assert link.had_long_link == long_name and not link.had_long_name
    # The name field keeps the first 99 bytes and a NUL.
    assert f.header[:100] == fname.encode()[:99].ljust(100, b"\0")
    assert link.header[157:257] == target.encode()[:99].ljust(100, b"\0")
    assert link.linkname == target and f.data == b"data"


def test_long_name_record_layout(workdir):
    name = "n" * 100
    write(name, "")
    create_ok("-cf", "out.a", name)
    raw = pathlib.Path("out.a").read_bytes()
    record = raw[:BLOCK]
    assert record[156:157] == b"L"
    assert number(record[124:136]) == 101    # the name and its NUL
    assert raw[BLOCK:BLOCK + 101] == name.encode() + b"\0"
    assert raw[BLOCK + 101:2 * BLOCK] == bytes(BLOCK - 101)


def test_directory_names_end_in_one_slash(workdir):
    write("top/inner/f", "x")
    create_ok("-cf", "out.a", "top///", "top/inner//")
    names = [m.name for m in archive_members("out.a")]
    assert names == ["top/", "top/inner/", "top/inner/f", "top/inner/", "top/inner/f"]


def test_leading_slashes_are_removed_with_one_warning(workdir):
    write("sub/f", "x")
    os.link("sub/f", "sub/g")
    absolute = str(workdir / "sub")
    r = stowa("-cf", "out.a", absolute, absolute + "/f")
    assert r.status == 0, r
    assert r.errtext == "stowa: Removing leading `/' from member names\n"
    members = archive_members("out.a")
    stripped = absolute.lstrip("/")
    assert [m.name for m in members][0] == stripped + "/"
    links = [m for m in members if m.typeflag == b"1"]
    # Every later name of the inode links to the first, without its '/'.
    assert len(links) == 2
    first = [m for m in members if m.typeflag == b"0"]
    assert len(first) == 1
    assert all(m.linkname == first[0].name and not m.linkname.startswith("/") for m in links)


# ---------------------------------------------------------------------------
# Hard links

def test_hard_links_point_at_the_first_name(workdir):
    write("a", "shared data")
    os.link("a", "b")
    os.link("a", "c")
    long_first = "L" * 120
    os.link("a", long_first)
    create_ok("-cf", "out.a", long_first, "a", "b", "c")
    members = archive_members("out.a")
    assert [m.name for m in members] == [long_first, "a", "b", "c"]
    assert members[0].typeflag == b"0" and members[0].data == b"shared data"
    for m in members[1:]:
        assert (m.typeflag, m.size, m.linkname, m.had_long_link) == (b"1", 0, long_first, True)


# ---------------------------------------------------------------------------
# Selection: -C, -T, exclusions, recursion, dates

def test_change_directory_between_names(workdir):
    write("one/a", "A")
    write("one/two/b", "B")
    write("c", "C")
    create_ok("-cf", "out.a", "-C", "one", "a", "-C", "two", "b",
              "-C", str(workdir), "c")
    members = archive_members("out.a")
    assert [(m.name, m.data) for m in members] == [("a", b"A"), ("b", b"B"), ("c", b"C")]


def test_names_from_a_list_file(workdir):
    write("x/1", "1")
    write("x/2", "2")
    write("y", "y")
    write("names", "x/1\n-C\nx\n2\n")
    create_ok("-cf", "out.a", "-T", "names", "y")
    assert [m.name for m in archive_members("out.a")] == ["y", "x/1", "2"]


@pytest.mark.parametrize("options,expected", [
    (["--exclude=*.o"], ["src/", "src/main.c", "src/lib/", "src/lib/util.c"]),
    (["--exclude=lib"], ["src/", "src/main.c", "src/main.o"]),
    (["--exclude=src/lib/*"], ["src/", "src/main.c", "src/main.o", "src/lib/"]),
    (["-X", "patterns"], ["src/", "src/main.c"]),
    (["--no-recursion"], ["src/"]),
])
def test_exclusions_and_recursion(workdir, options, expected):
    write("src/main.c", "c")
    write("src/main.o", "o")
    write("src/lib/util.c", "u")
    write("src/lib/util.o", "o")
    write("patterns", "*.o\nlib\n")
    create_ok("-cf", "out.a", *options, "src")
    assert sorted(m.name for m in archive_members("out.a")) == sorted(expected)


@pytest.mark.parametrize("option,expected,message", [
    # Only the data's date counts: the old files stay out, and only the
    # name given by the user is mentioned.
    ("--newer-mtime=./stamp", ["d/", "d/new", "d/sub/"],
     "stowa: alone-old: file is unchanged; not dumped\n"),
    # The status change (made by setting the old dates) is recent, so -N
    # takes every file.
    ("-N./stamp", ["alone-old", "d/", "d/new", "d/old", "d/sub/", "d/sub/old2"], ""),
])
def test_newer_date_filters_files_but_not_directories(workdir, option, expected, message):
    write("d/old", "o")
    write("d/new", "n")
    write("d/sub/old2", "o")
    write("alone-old", "o")
    long_ago = time.time() - 10 * 86400
    for name in ("d/old", "d/sub/old2", "alone-old", "d/sub", "d"):
        os.utime(name, (long_ago, long_ago))
    write("stamp", "")
    os.utime("stamp", (time.time() - 86400,) * 2)
    r = stowa("-cf", "out.a", option, "d", "alone-old")
    assert r.status == 0, r
    assert r.errtext == message
    assert sorted(m.name for m in archive_members("out.a")) == expected


def test_interactive_confirmation(workdir):
    for name in ("a", "b", "c"):
        write(name, name)
    r = stowa("-cwf", "out.a", "a", "b", "c", input="y\nno\nYes\n")
    assert r.status == 0, r
    assert r.text == "add `a'?add `b'?add `c'?"
    assert [(m.name, m.data) for m in archive_members("out.a")] == [("a", b"a"), ("c", b"c")]


def test_the_archive_itself_is_skipped(workdir):
    write("d/f", "f")
    write("d/out.a", "the archive that is replaced")
    r = stowa("-cf", "d/out.a", "d")
    assert r.status == 0, r
    assert r.errtext == "stowa: d/out.a: file is the archive; not dumped\n"
    assert sorted(m.name for m in archive_members("d/out.a")) == ["d/", "d/f"]


def test_the_archive_on_standard_output_is_skipped_too(workdir):
    write("d/f", "f")
    with open("d/out.a", "wb") as out:
        proc = subprocess.run(["stowa", "-cf", "-", "d"], stdout=out,
                              stderr=subprocess.PIPE, env=base_env())
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b"stowa: d/out.a: file is the archive; not dumped\n"
    assert sorted(m.name for m in archive_members("d/out.a")) == ["d/", "d/f"]


def test_one_file_system_keeps_mount_points_empty(workdir):
    mounts = [e for e in os.listdir("/dev")
              if os.path.isdir("/dev/" + e) and not os.path.islink("/dev/" + e)
              and os.lstat("/dev/" + e).st_dev != os.lstat("/dev").st_dev]
    if not mounts:
        pytest.skip("no file system mounted below /dev here")
    r = stowa("-clvf", "out.a", "/dev")
    assert r.status == 0, r
    for mount in mounts:
        assert f"stowa: /dev/{mount}: file is on a different filesystem; not dumped\n" \
            in r.errtext, r
    names = [m.name for m in archive_members("out.a")]
    for mount in mounts:
        assert f"dev/{mount}/" in names
        assert not [n for n in names if n.startswith(f"dev/{mount}/") and n != f"dev/{mount}/"]
    # Without -v the skipped mount points are not mentioned.
    r = stowa("-clf", "out.a", "/dev")
    assert "different filesystem" not in r.errtext


# ---------------------------------------------------------------------------
# Owners, modes and what the verbose lines say

def test_owner_group_mode_and_numeric_owner(workdir):
    write("f", "x", 0o640)
    create_ok("-cf", "out.a", "--owner=nobody", "--group=65534", "--mode=u+x,o=r", "f")
    m = archive_members("out.a")[0]
    assert (m.uid, m.gid, m.uname) == (pwd.getpwnam("nobody").pw_uid, 65534, "nobody")
    assert m.mode == stat.S_IFREG | 0o744
    create_ok("-cf", "out.a", "--numeric-owner", "f")
    m = archive_members("out.a")[0]
    assert (m.uname, m.gname) == ("", "")
    assert m.uid == os.stat("f").st_uid


def test_verbose_lines(workdir):
    write("d/f", "12345", 0o644)
    os.symlink("f", "d/l")
    os.utime("d/f", (0, 1_000_000_000))
    r = create_ok("-cvf", "out.a", "d")
    names = [m.name for m in archive_members("out.a")]
    assert r.text.splitlines() == names
    r = create_ok("-cvvf", "out.a", "d")
    lines = r.text.splitlines()
    owner = f"{user_name(os.getuid())}/{group_name(os.getgid())}"
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(1_000_000_000))
    assert f"-rw-r--r-- {owner} " in lines[names.index("d/f")]
    assert lines[names.index("d/f")].endswith(f" 5 {when} d/f")
    assert lines[names.index("d/l")].startswith("lrwxrwxrwx ")
    assert lines[names.index("d/l")].endswith(" d/l -> f")
    # With the archive on standard output the names go to standard error.
    r = stowa("-cvf", "-", "d")
    assert r.status == 0, r
    assert [m.name for m in read_archive(r.out)] == names
    assert r.errtext.splitlines() == names


def test_listing_of_a_created_archive(workdir):
    make_mixed_tree()
    create_ok("-cf", "out.a", "tree")
    r = stowa("-tvf", "out.a")
    assert r.status == 0, r
    created = archive_members("out.a")
    listed = r.text.splitlines()
    assert len(listed) == len(created)
    letters = {b"5": "d", b"2": "l", b"6": "p", b"0": "-", b"1": "-"}
    for line, m in zip(listed, created):
        assert line[0] == letters[m.typeflag], line
        if m.typeflag == b"1":
            assert line.endswith(f" {m.name} link to {m.linkname}")
        elif m.typeflag == b"2":
            assert line.endswith(f" {m.name} -> {m.linkname}")
        else:
            assert line.endswith(f" {m.size} " + time.strftime(
                "%Y-%m-%d %H:%M:%S", time.localtime(m.mtime)) + f" {m.name}"), line


@pytest.mark.parametrize("factor", [1, 2, 20, 64])
def test_record_size(workdir, factor):
    write("f", "x" * 700)
    create_ok("-b", str(factor), "-cf", "out.a", "f")
    size = os.path.getsize("out.a")
    record = factor * BLOCK
    # Header, two data blocks and the two end blocks, in whole records.
    assert size == -(-5 * BLOCK // record) * record
    assert archive_members("out.a", record)[0].data == b"x" * 700


# ---------------------------------------------------------------------------
# Failures

def test_missing_and_unreadable_files(workdir):
    write("d/secret", "s", 0o600)
    write("d/open", "o", 0o644)
    os.mkdir("d/closed", 0o700)
    write("d/closed/inner", "i")
    os.chmod("d", 0o755)
    r = stowa("-cf", str(workdir / "out.a"), "missing", "d", user=True, cwd=workdir)
    assert r.status == 2, r
    err = r.errtext.splitlines()
    assert "stowa: missing: Cannot stat: No such file or directory" in err
    assert "stowa: d/secret: Cannot open: Permission denied" in err
    assert err.count("stowa: d/closed: Cannot open: Permission denied") == 1
    assert err[-1] == "stowa: Error exit delayed from previous errors"
    members = {m.name: m for m in archive_members("out.a")}
    # Nothing of an unreadable file reaches the archive; the rest does, and
    # a directory that cannot be read is stored as lstat shows it, empty.
    assert sorted(members) == ["d/", "d/closed/", "d/open"]
    closed = os.lstat("d/closed")
    assert (members["d/closed/"].mode & 0o7777, members["d/closed/"].mtime) == (
        stat.S_IMODE(closed.st_mode), int(closed.st_mtime))

    r = stowa("-cf", str(workdir / "out.a"), "--ignore-failed-read", "missing", "d",
              user=True, cwd=workdir)
    assert r.status == 0, r
    err = r.errtext.splitlines()
    assert "stowa: missing: Warning: Cannot stat: No such file or directory" in err
    assert "stowa: d/secret: Warning: Cannot open: Permission denied" in err
    assert "stowa: d/closed: Warning: Cannot open: Permission denied" in err


def test_root_reads_what_others_cannot(workdir):
    if not is_root():
        pytest.skip("needs root")
    write("d/secret", "s", 0o000)
    create_ok("-cf", "out.a", "d")
    assert by_name(archive_members("out.a"))["d/secret"].data == b"s"


def test_null_device_archive_opens_no_file(workdir):
    # Nothing is read when the archive is the null device: an unreadable
    # file costs nothing and is no error; the block counts are the same.
    write("d/secret", "s" * 3000, 0o000)
    write("d/plain", "p" * 10)
    r = stowa("--totals", "-cf", "/dev/null", "d", user=True)
    assert r.status == 0, r
    assert r.errtext.startswith("Total bytes written: 10240 ")
    os.chmod("d/secret", 0o644)
    r = stowa("--totals", "-b1", "-cf", "/dev/null", "d")
    # d/, d/secret (1 + 6 blocks), d/plain (1 + 1 block), two end blocks.
    assert r.errtext.startswith(f"Total bytes written: {12 * BLOCK} "), r


# ---------------------------------------------------------------------------
# Sizes the format cannot hold

@pytest.fixture
def huge_file(workdir):
    path = workdir / "huge"
    with open(path, "wb") as f:
        f.truncate(OCTAL_SIZE_LIMIT + 1)     # 8 GiB, all hole: no disk used
    write("small", "small")
    return path


@pytest.mark.parametrize("option,env", [
    ("-o", {}),
    ("--posix", {"POSIXLY_CORRECT": "1"}),
])
def test_size_beyond_the_format_is_refused_not_zeroed(huge_file, option, env):
    # The archive may not grow past 100 MiB: a program that wrote the data
    # anyway is stopped there instead of filling the disk.
    r = run(["prlimit", f"--fsize={100 << 20}", "env", "stowa", option, "-cf", "out.a",
             "huge", "small"], env=base_env(**env))
    assert r.status == 2, r
    assert (f"stowa: value {OCTAL_SIZE_LIMIT + 1} out of off_t range 0..{OCTAL_SIZE_LIMIT}\n"
            in r.errtext), r
    members = archive_members("out.a")
    # The file is left out entirely; no header that lies about its size.
    assert [(m.name, m.data) for m in members] == [("small", b"small")]


def test_size_beyond_octal_uses_base_256(huge_file):
    # Written to the null device: nothing is read, only counted.
    r = stowa("--totals", "-cf", "/dev/null", "huge")
    assert r.status == 0, r
    total = BLOCK + (OCTAL_SIZE_LIMIT + 1) + 2 * BLOCK
    total = -(-total // (20 * BLOCK)) * 20 * BLOCK
    assert r.errtext.startswith(f"Total bytes written: {total} "), r


# ---------------------------------------------------------------------------
# Links whose status does not tell their length

def test_link_text_is_read_whole(workdir):
    # The status of this link reports size 0, whatever its target.
    assert os.lstat("/proc/self/cwd").st_size == 0
    r = stowa("-cf", "out.a", "/proc/self/cwd")
    assert r.status == 0, r
    m = archive_members("out.a")[0]
    assert (m.name, m.typeflag, m.linkname) == ("proc/self/cwd", b"2", os.path.realpath(workdir))


# ---------------------------------------------------------------------------
# Files that change while they are read
#
# The archive is a FIFO read by the test: it takes the first record, then
# changes the file, then drains the rest.  The file is far larger than a
# pipe holds, so the program is still reading it when the change happens.

BIG = 8 * 1024 * 1024


def create_through_fifo(args, change, cwd):
    os.mkfifo(cwd / "pipe")
    # Opened for reading and writing, so that neither side waits for the
    # other to open it, and a program that never writes cannot hang us.
    fd = os.open(cwd / "pipe", os.O_RDWR)
    proc = subprocess.Popen(["stowa", "-cf", "pipe", *args], cwd=cwd, env=base_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    data = bytearray()
    changed = False
    try:
        while True:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                data += os.read(fd, 1 << 16)
                if not changed and len(data) >= 20 * BLOCK:
                    change()
                    changed = True
            elif proc.poll() is not None:
                break
    finally:
        os.close(fd)
    out, err = proc.communicate()
    assert changed, err
    return proc.returncode, err.decode(), bytes(data)


def test_file_changed_while_read_is_kept_and_keeps_its_new_times(workdir):
    write("big", b"a" * BIG)
    os.utime("big", (1_000_000_000, 1_000_000_000))

    def change():
        os.utime("big", (1_200_000_000, 1_200_000_000))

    status, err, data = create_through_fifo(
        ["--remove-files", "--atime-preserve", "big"], change, workdir)
    # What was stored is whole, only perhaps not the latest: status 1.
    assert status == 1, err
    assert "stowa: big: file changed as we read it\n" in err
    assert os.path.exists("big"), "a file that changed must not be removed"
    # Its new times stay: setting the old ones back would hide the change.
    assert os.stat("big").st_mtime == 1_200_000_000
    assert read_archive(data)[0].size == BIG


# (--warning options, the change's message shown, status): the keywords
# silence a warning, and a silenced change keeps the status at 0.
WARNING_CASES = [
    ([], True, 1),
    (["--warning=no-file-changed", "--warning=no-file-removed"], False, 0),
    (["--warning=none"], False, 0),
    (["--warning=none", "--warning=file-changed", "--warning=file-removed"], True, 1),
    (["--warning=no-all", "--warning=all"], True, 1),
    (["--warning=no-timestamp", "--warning=no-unknown-keyword"], True, 1),
]


@pytest.mark.parametrize("options, shown, status", WARNING_CASES,
                         ids=[" ".join(c[0]) or "none given" for c in WARNING_CASES])
def test_warning_keywords_for_changed_and_removed_files(workdir, options, shown, status):
    os.mkdir("dir")
    write("dir/a", b"a" * BIG)
    write("dir/b", b"b")

    def change():
        os.utime("dir/a", (1_200_000_000, 1_200_000_000))
        os.unlink("dir/b")

    code, err, data = create_through_fifo([*options, "--sort=name", "dir"], change, workdir)
    messages = ["stowa: dir/a: file changed as we read it",
                "stowa: dir/b: File removed before we read it"]
    assert (code, err.replace(program("stowa"), "stowa").splitlines()) == (
        status, messages if shown else []), err
    assert [m.name for m in read_archive(data)] == ["dir/", "dir/a"]


def test_unknown_warning_keyword_is_a_usage_error(workdir):
    write("f", b"x")
    r = run(["stowa", "-cf", "out.a", "--warning=no-such-thing", "f"])
    assert r.status == 2
    assert r.errtext.splitlines()[0].endswith(": no-such-thing: Invalid warning keyword"), r
    assert not os.path.exists("out.a")


def test_shrunk_first_name_makes_the_next_name_carry_the_data(workdir):
    write("first", b"b" * BIG)
    os.link("first", "second")

    def change():
        os.truncate("first", 1000)

    status, err, data = create_through_fifo(["--remove-files", "first", "second"],
                                            change, workdir)
    assert status == 2, err
    assert "stowa: first: File shrank by " in err
    members = read_archive(data)
    assert [(m.name, m.typeflag) for m in members] == [("first", b"0"), ("second", b"0")]
    assert members[0].size == BIG
    kept = members[0].data.rstrip(b"\0")
    assert 1000 <= len(kept) < BIG and kept == b"b" * len(kept), "zeros stand in for what went"
    assert members[1].data == b"b" * 1000
    # The padded copy is incomplete: the file stays.  The second name was
    # archived whole and goes.
    assert os.path.exists("first") and not os.path.exists("second")


# ---------------------------------------------------------------------------
# --remove-files and --atime-preserve when all goes well

def test_remove_files_removes_everything_but_directories(workdir):
    make_mixed_tree()
    create_ok("--remove-files", "-cf", "out.a", "tree")
    left = sorted(str(p) for p in pathlib.Path("tree").rglob("*"))
    assert left == ["tree/sub", "tree/sub/deeper"]
    members = by_name(archive_members("out.a"))
    assert members["tree/sub/deeper/leaf"].data == b"leaf\n"


def test_remove_files_follows_each_directory_change(workdir):
    """The files go at the end of the run, each from the directory it was
    archived from, whatever -C did since."""
    write("one/f", "1")
    write("two/g", "2")
    write("two/sub/h", "3")
    create_ok("--remove-files", "-cf", "out.a", "-C", "one", "f", "-C", "../two", "g", "sub")
    assert sorted(str(p) for p in pathlib.Path(".").rglob("*")) == [
        "one", "out.a", "two", "two/sub"]
    assert sorted(m.name for m in archive_members("out.a")) == ["f", "g", "sub/", "sub/h"]


def test_atime_preserve_restores_access_times(workdir):
    write("d/f", "content")
    os.utime("d/f", (1_000_000_000, 1_100_000_000))
    os.utime("d", (1_000_000_000, 1_100_000_000))
    create_ok("--atime-preserve", "-cf", "out.a", "d")
    for name in ("d/f", "d"):
        st = os.stat(name)
        assert (st.st_atime, st.st_mtime) == (1_000_000_000, 1_100_000_000), name
    assert by_name(archive_members("out.a"))["d/f"].data == b"content"


def test_atime_preserve_leaves_a_changed_directory_its_new_times(workdir):
    # Removing the archived files changes the directory; putting its old
    # modification time back would hide that change.
    write("d/f", "content")
    os.utime("d", (1_000_000_000, 1_100_000_000))
    create_ok("--atime-preserve", "--remove-files", "-cf", "out.a", "d")
    assert os.listdir("d") == []
    assert os.stat("d").st_mtime > 1_100_000_000


def test_dereference_archives_what_links_point_to(workdir):
    write("real", "real data")
    os.symlink("real", "link")
    create_ok("-h", "-cf", "out.a", "link")
    m = archive_members("out.a")[0]
    assert (m.name, m.typeflag, m.data) == ("link", b"0", b"real data")


# ---------------------------------------------------------------------------
# How -T reads its list: --null / --no-null, --verbatim-files-from and its
# opposite.

@pytest.fixture
def list_tree(workdir):
    write("sub/2", "2")
    write("-C", "a file named -C")
    write("a\\tb", "backslash")          # the name holds a backslash and a 't'
    write("a\tb", "tab")
    return workdir


@pytest.mark.parametrize("options, listing, stored", [
    # By default a "-C" line changes directory and backslashes are escapes.
    ([], "a\\tb\n-C\nsub\n2\n", ["a\tb", "2"]),
    (["--verbatim-files-from"], "-C\na\\tb\n", ["-C", "a\\tb"]),
    # The later option decides.
    (["--verbatim-files-from", "--no-verbatim-files-from"], "-C\nsub\n2\n", ["2"]),
    (["--no-verbatim-files-from", "--verbatim-files-from"], "-C\n", ["-C"]),
    # --null: names end at zero bytes, and "-C" is a name.
    (["--null"], "-C\0a\\tb\0", ["-C", "a\tb"]),
    (["--null", "--verbatim-files-from"], "a\\tb\0", ["a\\tb"]),
    (["--null", "--no-null"], "-C\nsub\n2\n", ["2"]),
    (["--no-null", "--null"], "-C\0", ["-C"]),
])
def test_list_file_reading(list_tree, options, listing, stored):
    write("names", listing)
    create_ok("-cf", "out.a", *options, "-T", "names")
    assert [m.name for m in archive_members("out.a")] == stored


def test_verbatim_names_keep_working_with_directory_options(list_tree):
    # -C on the command line still changes directory, and --transform still
    # renames what a verbatim list names.
    write("sub/-C", "deeper")
    write("names", "-C\n")
    create_ok("-cf", "out.a", "--verbatim-files-from", "--transform=s/C/D/", "-C", "sub",
              "-T", "names")
    members = archive_members("out.a")
    assert [(m.name, m.data) for m in members] == [("-D", b"deeper")]


# ---------------------------------------------------------------------------
# --sort=inode, --no-auto-compress, --format=posix and -H, --hole-detection

def test_sort_by_inode(workdir):
    # Made in an order that is neither the name order nor its reverse.
    for name in ["m", "c", "x", "a", "q"]:
        write(f"d/{name}", name)
    inode_order = sorted(os.listdir("d"), key=lambda n: os.lstat(f"d/{n}").st_ino)
    create_ok("-cf", "out.a", "--sort=inode", "d")
    assert [m.name for m in archive_members("out.a")] == ["d/"] + [f"d/{n}" for n in inode_order]
    create_ok("-cf", "name.a", "--sort=name", "d")
    assert [m.name for m in archive_members("name.a")] == ["d/", "d/a", "d/c", "d/m", "d/q",
                                                           "d/x"]


def test_no_auto_compress_undoes_a(workdir):
    write("f", "data")
    env = base_env(STOWA_OPTIONS="-a")
    create_ok("-cf", "out.tgz", "f", env=env)
    assert (workdir / "out.tgz").read_bytes()[:2] == b"\x1f\x8b"
    create_ok("-cf", "plain.tgz", "--no-auto-compress", "f", env=env)
    assert [m.name for m in archive_members("plain.tgz")] == ["f"]


@pytest.mark.parametrize("spelling", [["--format=posix"], ["-H", "posix"], ["-Hposix"],
                                      ["-H", "extended"]])
def test_posix_is_the_extended_format(workdir, spelling):
    write("f", "data")
    fixed = ["--mtime=@1000000000.5", "--owner=0", "--group=0"]
    create_ok("-cf", "ext.a", "--format=extended", *fixed, "f")
    create_ok("-cf", "out.a", *spelling, *fixed, "f")
    assert (workdir / "out.a").read_bytes() == (workdir / "ext.a").read_bytes()
    # The fraction is only in an extended header.
    assert b"mtime=1000000000.5" in (workdir / "out.a").read_bytes()


@pytest.mark.parametrize("args", [["-H", "portable"], ["-Hbogus"], ["--format=posix", "-H", "v7"]])
def test_format_refusals(workdir, args):
    write("f", "data")
    r = stowa("-cf", "out.a", *args, "f")
    assert r.status == 2
    assert ("Invalid archive format" in r.errtext or
            "Conflicting archive format options" in r.errtext), r
    assert not (workdir / "out.a").exists()


def lseek_whences(argv):
    """The lseek calls with SEEK_DATA or SEEK_HOLE that a run makes."""
    proc = subprocess.run(["strace", "-f", "-e", "trace=lseek", "-o", "trace", *argv],
                          capture_output=True, env=base_env())
    assert proc.returncode == 0, proc
    text = pathlib.Path("trace").read_text()
    return text.count("SEEK_DATA") + text.count("SEEK_HOLE")


@pytest.mark.parametrize("method, seeks", [("seek", True), ("raw", False)])
def test_hole_detection(workdir, method, seeks):
    with open("sparse", "wb") as f:
        f.truncate(4 * 1024 * 1024)
        f.seek(1024 * 1024)
        f.write(b"data" * 1024)
    stowa_path = run(["sh", "-c", "command -v stowa"]).text.strip()
    found = lseek_whences([stowa_path, "-cf", "out.a", f"--hole-detection={method}",
                           "--mtime=@0", "sparse"])
    assert (found > 0) == seeks
    # Either way -S is implied and the map is the same: one region of data.
    members = archive_members("out.a")
    assert [(m.name, m.typeflag) for m in members] == [("sparse", b"S")]
    create_ok("-cSf", "s.a", "--mtime=@0", "sparse")
    assert (workdir / "out.a").read_bytes() == (workdir / "s.a").read_bytes()


def test_hole_detection_refused(workdir):
    write("f", "")
    r = stowa("-cf", "out.a", "--hole-detection=zeros", "f")
    assert r.status == 2
    assert "zeros: Invalid hole detection method (seek or raw)" in r.errtext
    assert not (workdir / "out.a").exists()

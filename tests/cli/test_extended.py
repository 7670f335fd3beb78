"""Archives in the extended-header form: "x" headers describing the next
member, "g" headers applying to every later one. Each fixture is built byte
by byte; the archiver lists, extracts and compares it, and nothing named
after an extended header ever appears on disk."""
import os
import stat

import pytest

import archive_builder as ab
from conftest import base_env, is_root, run

GHOST = "no-such-user-stowa"   # a name no system has: numeric ids are used
GHOST_GROUP = "no-such-group-stowa"
LONG_DIR = "deep/" + "d" * 120 + "/"
LONG_NAME = LONG_DIR + "f" * 150
UTF8_NAME = "ünïcødé/файл-名前.txt"


def posix_member(name, data=b"", typeflag="0", **fields):
    fields.setdefault("magic", "posix")
    fields.setdefault("uname", GHOST)
    fields.setdefault("gname", GHOST_GROUP)
    return ab.member(name, data, typeflag, **fields)


def x(**records):
    return ab.extended(records)


def stowa(*args, cwd=None):
    return run(["stowa", *args], cwd=cwd, env=base_env(TZ="UTC"))


# Each case: the members, then what must be on disk after extraction:
# {name: {"data", "link", "target", "uid", "gid", "mtime_ns", "mode", "dev"}}
CASES = {
    "long name": (
        [x(path=LONG_NAME), posix_member(LONG_NAME[:99], b"long\n", mode=0o640)],
        {LONG_NAME: {"data": b"long\n", "mode": 0o640}},
    ),
    "utf-8 name": (
        [x(path=UTF8_NAME), posix_member("mangled", b"utf8\n")],
        {UTF8_NAME: {"data": b"utf8\n"}},
    ),
    "long symlink target": (
        [x(linkpath="t" * 300), posix_member("sym", typeflag="2", linkname="t" * 99)],
        {"sym": {"target": "t" * 300}},
    ),
    "hard link with a long target": (
        [x(path=LONG_NAME), posix_member("ignored", b"shared\n"),
         x(path="hard", linkpath=LONG_NAME), posix_member("h", typeflag="1", linkname="x")],
        {LONG_NAME: {"data": b"shared\n"}, "hard": {"link": LONG_NAME, "data": b"shared\n"}},
    ),
    "ids past octal and past 32 bits": (
        [x(uid="3000000", gid="2097152"), posix_member("big-ids", b"a"),
         x(uid="4294967294", gid="4000000000"), posix_member("huge-ids", b"b")],
        {"big-ids": {"uid": 3000000, "gid": 2097152},
         "huge-ids": {"uid": 4294967294, "gid": 4000000000}},
    ),
    "long user names": (
        [x(uname="u" * 40, gname="g" * 40), posix_member("named", b"n", uid=1234, gid=4321)],
        # No such user here: the numbers are used.
        {"named": {"uid": 1234, "gid": 4321}},
    ),
    "fractional, negative and post-2038 times": (
        [x(mtime="1234567890.123456789"), posix_member("fraction", b"1"),
         x(mtime="-1.5"), posix_member("negative", b"2"),
         x(mtime="4102444800.5", atime="4102444801.25"), posix_member("late", b"3")],
        {"fraction": {"mtime_ns": 1234567890123456789},
         "negative": {"mtime_ns": -1500000000},
         "late": {"mtime_ns": 4102444800500000000, "atime_ns": 4102444801250000000}},
    ),
    "global uname and a cancel": (
        [ab.extended({"uname": "root", "uid": "0"}, typeflag="g"),
         posix_member("global", b"g", uid=1500, uname=GHOST),
         x(uname="", uid=""), posix_member("cancelled", b"c", uid=1500, uname=GHOST),
         posix_member("global-again", b"a", uid=1500, uname=GHOST)],
        {"global": {"uid": 0}, "cancelled": {"uid": 1500}, "global-again": {"uid": 0}},
    ),
    "device with minor over 255": (
        [posix_member("dev", typeflag="3", devmajor=7, devminor=300, mode=0o600)],
        {"dev": {"dev": (7, 300)}},
    ),
}


def check_on_disk(root, name, want):
    path = root / name
    status = os.lstat(path)
    if "target" in want:
        assert stat.S_ISLNK(status.st_mode)
        assert os.readlink(path) == want["target"]
    if "data" in want:
        assert path.read_bytes() == want["data"]
    if "link" in want:
        assert os.path.samefile(path, root / want["link"])
    if "mode" in want:
        assert stat.S_IMODE(status.st_mode) == want["mode"]
    if "uid" in want and is_root():
        assert (status.st_uid, status.st_gid) == (want["uid"], want.get("gid", status.st_gid))
    if "mtime_ns" in want:
        assert status.st_mtime_ns == want["mtime_ns"]
    if "atime_ns" in want:
        assert status.st_atime_ns == want["atime_ns"]
    if "dev" in want:
        assert stat.S_ISCHR(status.st_mode)
        assert (os.major(status.st_rdev), os.minor(status.st_rdev)) == want["dev"]


def no_extended_header_files(root):
    for _, dirs, files in os.walk(root):
        for entry in dirs + files:
            assert "ExtendedHeader" not in entry and "@" not in entry, entry


@pytest.mark.parametrize("case", list(CASES))
def test_other_writers_archives_list_extract_and_compare(workdir, case):
    members, wanted = CASES[case]
    if any("dev" in w for w in wanted.values()) and not is_root():
        pytest.skip("making a device needs root")
    (workdir / "a").write_bytes(ab.archive(*members))
    listed = stowa("-tf", "a")
    assert listed.status == 0, listed
    if case != "utf-8 name":
        assert listed.text.splitlines() == list(dict.fromkeys(wanted))
    verbose = stowa("-tvf", "a")
    assert verbose.status == 0 and len(verbose.out.splitlines()) == len(members) - sum(
        1 for m in members if m[156:157] in b"xg"), verbose

    out = workdir / "out"
    out.mkdir()
    extracted = stowa("-xpf", "../a", cwd=out)
    # Dates after now are restored with a warning, nothing else is said.
    assert extracted.status == 0, extracted
    assert [line for line in extracted.errtext.splitlines()
            if not line.endswith("s in the future")] == [], extracted
    for name, want in wanted.items():
        check_on_disk(out, name, want)
    no_extended_header_files(out)
    compared = stowa("-df", "../a", cwd=out)
    assert (compared.status, compared.err) == (0, b""), compared


def test_listing_shows_extended_names_sizes_owners_and_times(workdir):
    (workdir / "a").write_bytes(ab.archive(
        x(path="a/" + "n" * 120, size="11", uname="u" * 40, mtime="4102444800.5"),
        posix_member("short", b"eleven byte", size=3),
        posix_member("dev", typeflag="4", devmajor=259, devminor=65536)))
    result = stowa("-tvf", "a")
    assert result.status == 0, result
    first, second = result.text.splitlines()
    assert first.startswith("-rw-r--r-- " + "u" * 40 + "/" + GHOST_GROUP)
    assert first.endswith(" 11 2100-01-01 00:00:00 a/" + "n" * 120)
    assert " 259,65536 " in second


def test_a_nine_gib_member_is_skipped_whole(workdir):
    size = 9 * 2**30
    path = workdir / "a"
    with open(path, "wb") as f:
        f.write(x(size=str(size)) + posix_member("big", size=0))
        f.seek(size, os.SEEK_CUR)   # the data: a hole on disk
        f.write(posix_member("after", b"small\n") + ab.end_marker())
    # Records of 1 MiB: fewer calls to pass over the data.
    listed = stowa("-b2048", "-tvf", "a")
    assert listed.status == 0, listed
    lines = listed.text.splitlines()
    assert len(lines) == 2 and f" {size} " in lines[0] and lines[1].endswith(" after"), lines
    out = workdir / "out"
    out.mkdir()
    extracted = stowa("-b2048", "-xf", "../a", "after", cwd=out)
    assert extracted.status == 0, extracted
    assert (out / "after").read_bytes() == b"small\n"
    assert not (out / "big").exists()


# ---------------------------------------------------------------------------
# Hostile extended headers

def run_bounded(argv, cwd, limit=256 * 1024 * 1024):
    """Runs stowa with its address space limited, so that holding a huge
    extended header would fail."""
    import resource
    import subprocess

    def small_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    from conftest import SANITIZED, program
    proc = subprocess.run([program("stowa"), *argv], capture_output=True, cwd=cwd,
                          env=base_env(), timeout=120,
                          preexec_fn=None if SANITIZED else small_address_space)
    return proc


# A well-formed header of 2 MiB: refused for its size alone.
OVER_THE_BOUND = ab.extended_record("comment", "c" * (2 * 2**20))


HOSTILE = {
    "length overruns": (ab.extended([], raw=b"99 path=evil\n"), "Malformed extended header"),
    "length zero": (ab.extended([], raw=b"0 path=evil\n"), "Malformed extended header"),
    "length negative": (ab.extended([], raw=b"-13 path=evil\n"), "Malformed extended header"),
    "length huge": (ab.extended([], raw=b"184467440737095516160 path=evil\n"),
                    "Malformed extended header"),
    "length not decimal": (ab.extended([], raw=b"1e path=evil\n"), "Malformed extended header"),
    "record without =": (ab.extended([], raw=b"13 path_evil\n"), "Malformed extended header"),
    "size of 2^63": (x(size=str(2**63)),
                     "Extended header value size=9223372036854775808 is out of off_t range"
                     " 0..9223372036854775807"),
    "uid over 32 bits": (x(uid=str(2**32)),
                         "Extended header value uid=4294967296 is out of uid_t range"
                         " 0..4294967295"),
    "gid over 33 bits": (x(gid=str(2**33)), "Extended header value gid=8589934592 is out of"
                                            " gid_t range 0..4294967295"),
    "uid not decimal": (x(uid="12a"), "Malformed extended header: invalid uid value `12a'"),
    "over 1 MiB": (ab.extended([], raw=OVER_THE_BOUND),
                   f"Extended header too large: {len(OVER_THE_BOUND)} bytes"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_extended_headers_are_reported_and_the_member_kept(workdir, case):
    header, message = HOSTILE[case]
    (workdir / "a").write_bytes(ab.archive(header, posix_member("safe", b"kept\n"),
                                           posix_member("next", b"next\n")))
    out = workdir / "out"
    out.mkdir()
    proc = run_bounded(["-xf", "../a"], out)
    assert proc.returncode == 2, proc
    assert f"stowa: {message}\n".encode() in proc.stderr, proc.stderr
    assert b"memory exhausted" not in proc.stderr
    # The member is read from its own fields; the next one is untouched.
    assert (out / "safe").read_bytes() == b"kept\n"
    assert (out / "next").read_bytes() == b"next\n"
    assert sorted(os.listdir(workdir)) == ["a", "out"]
    no_extended_header_files(out)


@pytest.mark.parametrize("path, message, status", [
    ("../escape", "../escape: Member name contains `..'", 2),
    ("inside/../../escape", "inside/../../escape: Member name contains `..'", 2),
    # As for a plain name: a warning, and the member lands inside.
    ("/absolute/file", "Removing leading `/' from member names", 0),
])
def test_extended_names_obey_the_rules_of_plain_names(workdir, path, message, status):
    (workdir / "a").write_bytes(ab.archive(x(path=path), posix_member("plain", b"p")))
    out = workdir / "out"
    out.mkdir()
    result = stowa("-xf", "../a", cwd=out)
    assert result.status == status, result
    assert f"stowa: {message}" in result.errtext
    assert sorted(os.listdir(workdir)) == ["a", "out"]
    assert not (out / "plain").exists()
    if path.startswith("/"):
        assert (out / "absolute" / "file").read_bytes() == b"p"


def test_a_chain_of_global_headers_is_held_in_bounded_memory(workdir):
    chain = b"".join(ab.extended({"uname": f"user{i}", "comment": "c" * 400}, typeflag="g")
                     for i in range(10000))
    (workdir / "a").write_bytes(ab.archive(chain, posix_member("last", b"l")))
    proc = run_bounded(["-tvf", "a"], workdir, limit=64 * 1024 * 1024)
    assert (proc.returncode, proc.stderr) == (0, b""), proc
    assert proc.stdout.split()[1].startswith(b"user9999/")


@pytest.mark.parametrize("tail", [ab.end_marker(), b""], ids=["end marker", "end of file"])
def test_an_extended_header_at_the_end_of_the_archive(workdir, tail):
    data = posix_member("first", b"1") + x(path="orphan") + tail
    (workdir / "a").write_bytes(data + b"\0" * (-len(data) % ab.RECORD))
    out = workdir / "out"
    out.mkdir()
    result = stowa("-xf", "../a", cwd=out)
    assert result.status == 2, result
    assert "stowa: Extended header not followed by a member" in result.errtext
    assert sorted(os.listdir(out)) == ["first"]


# ---------------------------------------------------------------------------
# Operations that rewrite or extend an archive treat an "x" header and its
# member as one unit.

def unit_archive():
    return ab.archive(
        ab.extended({"uname": "global-user"}, typeflag="g"),
        x(path="first/" + "1" * 120), posix_member("f1", b"one\n"),
        x(path="second/" + "2" * 120, mtime="1500000000.25"), posix_member("f2", b"two\n"),
        posix_member("third", b"three\n"))


def owners_and_names(listing):
    return [(line.split()[1].split("/")[0], line.split()[-1]) for line in listing.splitlines()]


def test_deleting_a_member_deletes_its_extended_header_and_keeps_globals(workdir):
    (workdir / "a").write_bytes(unit_archive())
    deleted = stowa("--delete", "-f", "a", "first/" + "1" * 120)
    assert (deleted.status, deleted.err) == (0, b""), deleted
    listed = stowa("-tvf", "a")
    assert (listed.status, listed.err) == (0, b""), listed
    assert owners_and_names(listed.text) == [
        ("global-user", "second/" + "2" * 120), ("global-user", "third")]
    out = workdir / "out"
    out.mkdir()
    assert stowa("-xf", "../a", cwd=out).status == 0
    assert os.stat(out / "second" / ("2" * 120)).st_mtime_ns == 1500000000250000000
    no_extended_header_files(out)


def test_appending_and_concatenating_after_extended_members(workdir):
    (workdir / "a").write_bytes(unit_archive())
    (workdir / "b").write_bytes(ab.archive(x(path="from-b/" + "b" * 120),
                                           posix_member("fb", b"b\n")))
    (workdir / "new").write_bytes(b"new\n")
    assert stowa("-rf", "a", "new").status == 0
    assert stowa("-Af", "a", "b").status == 0
    listed = stowa("-tf", "a")
    assert (listed.status, listed.err) == (0, b""), listed
    assert listed.text.splitlines() == ["first/" + "1" * 120, "second/" + "2" * 120, "third",
                                        "new", "from-b/" + "b" * 120]


def test_update_sees_members_under_their_extended_names(workdir):
    (workdir / "a").write_bytes(unit_archive())
    name = "second/" + "2" * 120
    (workdir / "second").mkdir()
    (workdir / name).write_bytes(b"two\n")
    os.utime(workdir / name, (1500000000, 1500000000))   # older than the member
    updated = stowa("-uf", "a", name)
    assert (updated.status, updated.err) == (0, b""), updated
    assert stowa("-tf", "a").text.splitlines().count(name) == 1


@pytest.mark.parametrize("arguments, wanted", [
    (["long/" + "n" * 120], ["long/" + "n" * 120]),
    (["--exclude=long/*"], ["other"]),
    (["--wildcards", "*/nnn*"], ["long/" + "n" * 120]),
])
def test_members_are_selected_and_excluded_under_their_extended_names(workdir, arguments,
                                                                       wanted):
    (workdir / "a").write_bytes(ab.archive(
        x(path="long/" + "n" * 120), posix_member("short-name", b"1"),
        posix_member("other", b"2")))
    out = workdir / "out"
    out.mkdir()
    result = stowa("-xf", "../a", *arguments, cwd=out)
    assert (result.status, result.err) == (0, b""), result
    found = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert found == wanted


def test_newer_than_a_date_after_2038_sees_64_bit_member_times(workdir):
    (workdir / "a").write_bytes(ab.archive(
        ab.member("old", b"o", mtime=1000000000),
        ab.member("octal-2100", b"n", mtime=4102444800),
        ab.member("base256-2300", b"b", mtime=10413792000),
        x(mtime="4102444800.5"), posix_member("extended-2100", b"e")))
    out = workdir / "out"
    out.mkdir()
    result = stowa("-xf", "../a", "-N", "2050-01-01", cwd=out)
    assert result.status == 0, result
    assert sorted(os.listdir(out)) == ["base256-2300", "extended-2100", "octal-2100"]
    assert os.stat(out / "base256-2300").st_mtime == 10413792000


# ---------------------------------------------------------------------------
# Sparse members past the octal range

GIB = 2**30
# Each layout: the file's real size and its data as (offset, bytes) pieces.
SPARSE_LAYOUTS = {
    "data at both ends": (9 * GIB, [(0, b"head" * 200), (9 * GIB - 4, b"tail")]),
    "only a hole then data past 8 GiB": (9 * GIB + 1000, [(8 * GIB + 4096, b"x" * 5000)]),
    "data before 8 GiB, hole to the end": (9 * GIB, [(4096, b"early")]),
}


def make_sparse(path, size, pieces):
    with open(path, "wb") as f:
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
        f.truncate(size)


def sparse_on_disk(path):
    return os.stat(path).st_blocks * 512 < 1024 * 1024


@pytest.mark.parametrize("layout", list(SPARSE_LAYOUTS))
def test_sparse_members_past_the_octal_range_round_trip(workdir, layout):
    size, pieces = SPARSE_LAYOUTS[layout]
    if os.statvfs(workdir).f_bavail * os.statvfs(workdir).f_frsize < 64 * 2**20:
        pytest.skip("no room for the archives")
    src = workdir / "src"
    src.mkdir()
    make_sparse(src / "big", size, pieces)
    assert sparse_on_disk(src / "big")
    made = stowa("-cSf", "a", "--format=extended", "src", cwd=workdir)
    assert made.status == 0 and made.err == b"", made
    archive = (workdir / "a").read_bytes()
    # The real size is carried by the extended header, not by a base-256
    # field: no numeric field of any header starts with the base-256 mark.
    assert f"STOWA.sparse.realsize={size}\n".encode() in archive
    assert b"\x80" not in archive and b"\xff" not in archive

    listed = stowa("-tvf", "a", cwd=workdir)
    assert listed.status == 0, listed
    assert f" {size} " in listed.text.splitlines()[-1], listed.text
    out = workdir / "out"
    out.mkdir()
    extracted = stowa("-xSf", "../a", cwd=out)
    assert extracted.status == 0 and extracted.err == b"", extracted
    got = out / "src" / "big"
    assert os.path.getsize(got) == size and sparse_on_disk(got)
    with open(got, "rb") as f:
        for offset, data in pieces:
            f.seek(offset)
            assert f.read(len(data)) == data, offset
        # A byte in the hole between the pieces reads as zero.
        f.seek(size // 2)
        assert f.read(4) == bytes(4)
    compared = stowa("-df", "a", cwd=workdir)
    assert compared.status == 0 and compared.out == b"", compared
    # The comparison is made against the carried size, not the field's 0.
    os.truncate(src / "big", size + 512)
    changed = stowa("-df", "a", cwd=workdir)
    assert changed.status == 1 and b"Size differs" in changed.out, changed


@pytest.mark.parametrize("offsets, problem", [
    ("0", "a number in the map is unreadable"),                   # one offset for two entries
    ("0,9663675904,4096", "a number in the map is unreadable"),   # one too many
    ("9663675904,0", "regions overlap or are out of order"),
], ids=["too few", "too many", "out of order"])
def test_a_carried_sparse_map_that_disagrees_is_refused(workdir, offsets, problem):
    size = 9 * GIB
    # Two regions of one block each; the offset fields hold 0 as written.
    entries = [(0, 512), (0, 512)]
    sparse = ab.sparse("big", entries, [b"a" * 512, b"b" * 512], 0, magic="posix")
    records = {"STOWA.sparse.realsize": str(size), "STOWA.sparse.offsets": offsets}
    (workdir / "a").write_bytes(x(**records) + sparse + ab.end_marker())
    out = workdir / "out"
    out.mkdir()
    extracted = stowa("-xf", "../a", cwd=out)
    assert extracted.status == 2 and f"Corrupt sparse map: {problem}".encode() in extracted.err, extracted

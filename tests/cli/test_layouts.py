"""Headers as other writers lay out bytes 345..499, read by every operation
that walks an archive: listing, extraction, comparison, appending and
deletion each find the same members with the same contents.

Only an "S" header keeps a sparse map there (with either magic), with
the "extension blocks follow" flag at 482; any other POSIX header keeps a name
prefix, and some writers put access and change times at 476..499, after a
NUL that leaves the prefix empty."""
import os
import pathlib

import pytest

import archive_builder as ab
from conftest import run

# Access and change times as one widely used publisher writes them, in the
# prefix field after its first byte: a digit lands on byte 482.
TIMES = b"14547677030\0"


def times_at_476(prefix=b""):
    """The prefix field (345..499) holding `prefix`, then times at 476 and 488."""
    field = bytearray(155)
    field[:len(prefix)] = prefix
    field[476 - 345:488 - 345] = TIMES
    field[488 - 345:500 - 345] = TIMES
    return bytes(field)


def publisher(name, data, prefix=b""):
    return ab.member(name, data, magic="posix", mode=0o644, prefix=times_at_476(prefix))


def sparse_file(regions, full_size):
    """The file a sparse member with these (offset, data) regions restores."""
    content = bytearray(full_size)
    for offset, data in regions:
        content[offset:offset + len(data)] = data
    return bytes(content)


SIX = [(i * 2048, bytes([65 + i]) * 512) for i in range(6)]
TWO = [(0, b"a" * 512), (4096, b"z" * 512)]


def sparse_member(name, regions, full_size, **fields):
    return ab.sparse(name, [(o, len(d)) for o, d in regions], [d for _, d in regions],
                     full_size, **fields)


# Each layout: the members (header bytes and data), then what each file
# holds once extracted. The member after the odd header shows whether the
# reader kept its place.
LAYOUTS = {
    "times after an empty prefix": (
        [publisher("a.txt", b"x" * 600), publisher("b.txt", b"abc"),
         publisher("c.txt", b"c" * 1100)],
        {"a.txt": b"x" * 600, "b.txt": b"abc", "c.txt": b"c" * 1100}),
    "times after a prefix": (
        [publisher("a.txt", b"x" * 600, prefix=b"pkg/types"), publisher("b.txt", b"abc")],
        {"pkg/types/a.txt": b"x" * 600, "b.txt": b"abc"}),
    "legacy incremental times, flag byte set in a plain header": (
        [ab.member("inc", b"i" * 700, atime=1454767703, ctime=1454767703, map_extended=b"1"),
         ab.member("next", b"n")],
        {"inc": b"i" * 700, "next": b"n"}),
    "sparse with extension blocks": (
        [sparse_member("holes", SIX, 12288), ab.member("next", b"n")],
        {"holes": sparse_file(SIX, 12288), "next": b"n"}),
    "sparse without extension blocks": (
        [sparse_member("holes", TWO, 8192), ab.member("next", b"n")],
        {"holes": sparse_file(TWO, 8192), "next": b"n"}),
    # As the ustar and extended formats write sparse members.
    "sparse with the POSIX magic and extension blocks": (
        [sparse_member("holes", SIX, 12288, magic="posix"), ab.member("next", b"n")],
        {"holes": sparse_file(SIX, 12288), "next": b"n"}),
    # A plain POSIX header whose prefix covers byte 482 with a letter.
    "POSIX prefix over the flag byte": (
        [ab.member("s", b"stored", magic="posix", prefix=b"d" * 150),
         ab.member("next", b"n")],
        {"d" * 150 + "/s": b"stored", "next": b"n"}),
    "v7 header with bytes past 345": (
        [ab.member("old", b"o" * 513, magic="v7", map_extended=b"\1", full_size=9),
         ab.member("next", b"n", magic="v7")],
        {"old": b"o" * 513, "next": b"n"}),
}


def names_of(archive):
    listed = run(["stowa", "-tf", archive])
    assert (listed.status, listed.err) == (0, b""), listed
    return listed.text.splitlines()


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_every_operation_reads_the_same_members(workdir, layout):
    members, files = LAYOUTS[layout]
    original = ab.archive(*members)
    pathlib.Path("a.stowa").write_bytes(original)
    assert names_of("a.stowa") == list(files)
    verbose = run(["stowa", "-tvf", "a.stowa"])
    assert (verbose.status, verbose.err) == (0, b""), verbose
    assert len(verbose.text.splitlines()) == len(files)

    os.mkdir("out")
    extracted = run(["stowa", "-xf", "../a.stowa"], cwd=workdir / "out")
    assert (extracted.status, extracted.err) == (0, b""), extracted
    for name, data in files.items():
        assert (workdir / "out" / name).read_bytes() == data, name
    compared = run(["stowa", "-df", "../a.stowa"], cwd=workdir / "out")
    assert compared.status == 0 and b"differ" not in compared.out, compared

    # Appending keeps the old bytes and lands after the last member.
    pathlib.Path("new").write_bytes(b"appended")
    appended = run(["stowa", "-rf", "a.stowa", "new"])
    assert (appended.status, appended.err) == (0, b""), appended
    kept = sum(len(m) for m in members)
    assert pathlib.Path("a.stowa").read_bytes()[:kept] == original[:kept]
    assert names_of("a.stowa") == list(files) + ["new"]

    first = next(iter(files))
    deleted = run(["stowa", "--delete", "-f", "a.stowa", first])
    assert (deleted.status, deleted.err) == (0, b""), deleted
    assert names_of("a.stowa") == list(files)[1:] + ["new"]
    os.mkdir("again")
    extracted = run(["stowa", "-xf", "../a.stowa"], cwd=workdir / "again")
    assert (extracted.status, extracted.err) == (0, b""), extracted
    for name, data in list(files.items())[1:]:
        assert (workdir / "again" / name).read_bytes() == data, name
    assert (workdir / "again" / "new").read_bytes() == b"appended"


@pytest.mark.parametrize("layout", ["legacy", "ustar", "extended"])
def test_sparse_members_written_in_every_layout_keep_their_magic_and_map(workdir, layout):
    # Six regions: two of them in an extension block.
    with open("holes", "wb") as f:
        for i in range(6):
            f.seek(i * 2**20)
            f.write(bytes([65 + i]) * 4096)
        f.truncate(7 * 2**20)
    pathlib.Path("after").write_bytes(b"after")
    made = run(["stowa", "-cSf", "a.stowa", f"--format={layout}", "holes", "after"])
    assert (made.status, made.err) == (0, b""), made
    header = next(m for m in ab.walk(pathlib.Path("a.stowa").read_bytes()) if m["typeflag"] == "S")
    assert header["magic"] == ab.MAGICS["legacy" if layout == "legacy" else "posix"]
    assert names_of("a.stowa") == ["holes", "after"]
    os.mkdir("out")
    extracted = run(["stowa", "-xf", "../a.stowa"], cwd=workdir / "out")
    assert (extracted.status, extracted.err) == (0, b""), extracted
    assert (workdir / "out" / "holes").read_bytes() == pathlib.Path("holes").read_bytes()
    assert (workdir / "out" / "after").read_bytes() == b"after"

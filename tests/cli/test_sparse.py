"""Files with holes: archived with -S as "S" members that store only their
data regions and a map of them, listed with their full size, and extracted
with the holes back in place.  Archives written by the program are read
back here by an independent decoder of the layout; hostile maps are built
byte by byte with archive_builder."""
import hashlib
import os
import pathlib
import subprocess

import pytest

from archive_builder import archive, header, member, number, set_field, sparse
from conftest import base_env, is_root, program, run

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
DELAYED = "stowa: Error exit delayed from previous errors\n"


def stowa(*args, cwd=None, user=False, input=None, env=None):
    return run(["stowa", *args], cwd=cwd, user=user, input=input,
               env=env or base_env(TZ="UTC"))


def messages(result):
    return result.errtext.replace(program("stowa"), "stowa")


# ---------------------------------------------------------------------------
# Files and archives

def make_file(path, pieces, size):
    """A file of `size` bytes with each (offset, bytes) written and holes
    everywhere else."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)
    return pathlib.Path(path)


def pattern(length, seed):
    """Bytes without a zero block in them."""
    return bytes((seed + i * 7) % 251 + 1 for i in range(length))


def decode_number(field):
    if field[0] in (128, 255):
        value = int.from_bytes(field[1:], "big")
        return value - (1 << (8 * (len(field) - 1))) if field[0] == 255 else value
    digits = field.split(b"\0")[0].strip()
    return int(digits, 8) if digits else 0


def decode_map(raw, count):
    entries = []
    for i in range(count):
        entry = raw[24 * i:24 * (i + 1)]
        if entry[12] == 0:
            break
        entries.append((decode_number(entry[:12]), decode_number(entry[12:])))
    return entries


def members_of(data):
    """Each member as the layout describes it: header fields, the sparse
    map (header part and extension blocks) and the stored data."""
    found, index = [], 0
    while (index + 1) * 512 <= len(data):
        block = data[index * 512:(index + 1) * 512]
        index += 1
        if block == bytes(512):
            break
        m = {"name": block[:100].split(b"\0")[0].decode(), "type": chr(block[156]),
             "size": decode_number(block[124:136]), "extensions": []}
        if m["type"] == "S":
            m["full_size"] = decode_number(block[483:495])
            m["map_extended"] = block[482]
            m["map"] = decode_map(block[386:482], 4)
            more = block[482] == 1
            while more:
                ext = data[index * 512:(index + 1) * 512]
                index += 1
                m["extensions"].append(ext)
                m["map"] += decode_map(ext[:504], 21)
                more = ext[504] == 1
        blocks = (m["size"] + 511) // 512
        m["data"] = data[index * 512:index * 512 + m["size"]]
        m["data_blocks"] = blocks
        index += blocks
        found.append(m)
    return found


def expected_regions(pieces, size):
    """The map that block-wise scanning must give: runs of 512-byte blocks
    holding data, and the last byte when the file ends in a hole."""
    nonzero = set()
    for offset, data in pieces:
        for i, byte in enumerate(data):
            if byte:
                nonzero.add((offset + i) // 512)
    regions, start = [], None
    blocks = (size + 511) // 512
    for b in range(blocks + 1):
        if b < blocks and b in nonzero:
            if start is None:
                start = b
        elif start is not None:
            regions.append((start * 512, min(b * 512, size) - start * 512))
            start = None
    if not regions or regions[-1][0] + regions[-1][1] != size:
        regions.append((size - 1, 1))
    return regions


def data_extents(path):
    """(offset, end) of the allocated data of a file."""
    extents = []
    with open(path, "rb") as f:
        fd, size, offset = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while offset < size:
            try:
                start = os.lseek(fd, offset, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            extents.append((start, end))
            offset = end
    return extents


def same_contents(a, b):
    """Byte for byte, reading only where either file has data: the rest of
    both is holes, which read as zeros."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for start, end in data_extents(a) + data_extents(b):
            fa.seek(start)
            fb.seek(start)
            if fa.read(end - start) != fb.read(end - start):
                return False
    return True


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def allocated(path):
    return os.stat(path).st_blocks


def create_and_extract(workdir, *names, options=("-S",)):
    r = stowa("-cf", "a.ar", *options, *names, cwd=workdir)
    assert (r.status, messages(r)) == (0, "")
    (workdir / "x").mkdir()
    r = stowa("-xf", "../a.ar", cwd=workdir / "x")
    assert (r.status, messages(r)) == (0, "")
    return members_of((workdir / "a.ar").read_bytes())


# ---------------------------------------------------------------------------
# Round trips

# name: (pieces, size)
LAYOUTS = {
    "hole at the start": ([(3 * MIB, pattern(5000, 1))], 3 * MIB + 5000),
    "hole in the middle": ([(0, pattern(4096, 2)), (2 * MIB, pattern(4096, 3))],
                           2 * MIB + 4096),
    "hole at the end": ([(0, pattern(1000, 4))], 4 * MIB),
    "only a hole": ([], MIB),
    "holes and a short tail": ([(0, pattern(512, 5)), (MIB, pattern(700, 6))], MIB + 700),
    # Six regions: four in the header, two in an extension block.
    "six regions": ([(i * 64 * KIB, pattern(1024, i)) for i in range(6)],
                    5 * 64 * KIB + 1024),
    # More regions than the header and two extension blocks hold.
    "fifty regions": ([(i * 64 * KIB, pattern(512 * (1 + i % 3), i)) for i in range(50)],
                      49 * 64 * KIB + 512 * (1 + 49 % 3)),
    # Zeros shorter than an aligned block inside data are data.
    "short zero runs": ([(0, pattern(600, 7) + bytes(300) + pattern(600, 8)),
                         (MIB, b"z")], 2 * MIB),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_round_trip_keeps_bytes_and_holes(workdir, layout):
    pieces, size = LAYOUTS[layout]
    make_file(workdir / "f", pieces, size)
    [m] = create_and_extract(workdir, "f")

    regions = expected_regions(pieces, size)
    assert m["type"] == "S"
    assert m["map"] == regions
    assert m["full_size"] == size
    assert m["size"] == sum(length for _, length in regions)
    assert m["map_extended"] == (1 if len(regions) > 4 else 0)
    assert len(m["extensions"]) == max(0, (len(regions) - 4 + 20) // 21)
    # Each region's bytes start on a fresh block.
    original = (workdir / "f").read_bytes()
    assert m["data"] == b"".join(original[o:o + n] for o, n in regions)

    extracted = workdir / "x" / "f"
    assert digest(extracted) == digest(workdir / "f")
    assert os.path.getsize(extracted) == size
    # The holes are holes again: no more is allocated than one 4 KiB block
    # of the file system for each region (which may straddle two).
    assert allocated(extracted) <= 16 * len(regions)
    assert allocated(extracted) < size // 512


def test_all_hole_file_is_one_byte_and_one_block(workdir):
    make_file(workdir / "h", [], MIB)
    [m] = create_and_extract(workdir, "h")
    assert (m["type"], m["map"], m["size"], m["full_size"]) == ("S", [(MIB - 1, 1)], 1, MIB)
    assert m["data_blocks"] == 1 and m["data"] == b"\0"
    archive_bytes = (workdir / "a.ar").read_bytes()
    assert len(archive_bytes) == 10240        # header, one data block, end, one record
    h = workdir / "x" / "h"
    assert (os.path.getsize(h), allocated(h)) == (MIB, 8)
    assert h.read_bytes() == bytes(MIB)


def test_six_regions_fill_the_header_and_one_extension_block(workdir):
    pieces, size = LAYOUTS["six regions"]
    make_file(workdir / "f", pieces, size)
    [m] = create_and_extract(workdir, "f")
    [ext] = m["extensions"]
    assert m["map_extended"] == 1
    assert ext[504] == 0
    assert decode_map(ext[:504], 21) == [(4 * 64 * KIB, 1024), (5 * 64 * KIB, 1024)]
    assert ext[48:] == bytes(512 - 48)        # unused entries and bytes are zero


def test_files_without_holes_or_without_minus_s_are_plain(workdir):
    make_file(workdir / "full", [(0, pattern(3000, 9))], 3000)
    make_file(workdir / "holes", [(MIB, b"end")], MIB + 3)
    r = stowa("-cf", "plain.ar", "holes", cwd=workdir)
    assert r.status == 0
    [m] = members_of((workdir / "plain.ar").read_bytes())
    assert (m["type"], m["size"]) == ("0", MIB + 3)
    assert m["data"] == (workdir / "holes").read_bytes()

    members = create_and_extract(workdir, "full", "holes")
    assert [(m["name"], m["type"]) for m in members] == [("full", "0"), ("holes", "S")]
    for name in ("full", "holes"):
        assert digest(workdir / "x" / name) == digest(workdir / name)


def test_eight_gib_file_costs_no_disk(workdir):
    size = 8 * GIB
    pieces = [(0, pattern(MIB, 1)), (3 * GIB + 4096, pattern(2 * MIB, 2)),
              (size - MIB, pattern(MIB, 3))]
    make_file(workdir / "big", pieces, size)
    r = stowa("-cvSf", "a.ar", "big", cwd=workdir)
    assert (r.status, messages(r)) == (0, "")
    assert r.text == "big\n"
    assert os.path.getsize(workdir / "a.ar") < 5 * MIB
    [m] = members_of((workdir / "a.ar").read_bytes())
    assert m["map"] == [(0, MIB), (3 * GIB + 4096, 2 * MIB), (size - MIB, MIB)]
    assert m["full_size"] == size       # beyond eleven octal digits: base-256

    listing = stowa("-tvf", "a.ar", cwd=workdir)
    assert listing.status == 0
    assert f" {size} " in listing.text

    (workdir / "x").mkdir()
    r = stowa("-xf", "../a.ar", cwd=workdir / "x")
    assert (r.status, messages(r)) == (0, "")
    big = workdir / "x" / "big"
    assert same_contents(big, workdir / "big")
    assert allocated(big) < 16 * MIB // 512


def test_listing_shows_the_full_size(workdir):
    pieces, size = LAYOUTS["hole in the middle"]
    make_file(workdir / "f", pieces, size)
    os.utime(workdir / "f", (1000000000, 1000000000))
    os.chmod(workdir / "f", 0o640)
    sparse_run = stowa("-cvvSf", "s.ar", "f", cwd=workdir)
    plain_run = stowa("-cvvf", "p.ar", "f", cwd=workdir)
    assert sparse_run.status == plain_run.status == 0
    # The verbose line of creation, and the listing, read as for the file
    # stored in full.
    assert sparse_run.text == plain_run.text
    assert f" {size} 2001-09-09 01:46:40 f\n" in sparse_run.text
    assert stowa("-tvf", "s.ar", cwd=workdir).text == stowa("-tvf", "p.ar", cwd=workdir).text


def test_extraction_to_standard_output_writes_the_holes(workdir):
    pieces, size = LAYOUTS["holes and a short tail"]
    make_file(workdir / "f", pieces, size)
    make_file(workdir / "g", [(512 * KIB, b"g")], MIB)
    assert stowa("-cSf", "a.ar", "f", "g", cwd=workdir).status == 0
    whole = (workdir / "f").read_bytes() + (workdir / "g").read_bytes()

    piped = stowa("-xOf", "a.ar", cwd=workdir)
    assert (piped.status, messages(piped)) == (0, "")
    assert piped.out == whole

    # Into a file that already holds something, and into one that appends:
    # each member goes after what is there, none over it.
    for mode in ("w", "a"):
        out = workdir / f"out-{mode}"
        out.write_bytes(b"before")
        with open(out, "r+b" if mode == "w" else "ab") as f:
            f.seek(0, os.SEEK_END)
            done = subprocess.run([program("stowa"), "-xOf", "a.ar"], cwd=workdir,
                                  env=base_env(), stdout=f, stderr=subprocess.PIPE)
        assert (done.returncode, done.stderr) == (0, b"")
        assert out.read_bytes() == b"before" + whole


def test_extraction_over_a_larger_file_leaves_no_old_bytes(workdir):
    make_file(workdir / "f", [(MIB, b"new")], MIB + 3)
    assert stowa("-cSf", "a.ar", "f", cwd=workdir).status == 0
    (workdir / "x").mkdir()
    old = make_file(workdir / "x" / "f", [(0, b"\xff" * (3 * MIB))], 3 * MIB)
    for options in ([], ["--overwrite"]):
        old.write_bytes(b"\xff" * (3 * MIB))
        r = stowa("-xf", "../a.ar", *options, cwd=workdir / "x")
        assert (r.status, messages(r)) == (0, "")
        assert old.read_bytes() == (workdir / "f").read_bytes()


def test_second_name_of_a_sparse_file_is_a_hard_link(workdir):
    make_file(workdir / "f", [(MIB, b"data")], 2 * MIB)
    os.link(workdir / "f", workdir / "g")
    members = create_and_extract(workdir, "f", "g")
    assert [(m["name"], m["type"]) for m in members] == [("f", "S"), ("g", "1")]
    x = workdir / "x"
    assert os.stat(x / "f").st_ino == os.stat(x / "g").st_ino
    assert (x / "g").read_bytes() == bytes(MIB) + b"data" + bytes(MIB - 4)


def test_remove_files_removes_what_went_into_the_archive(workdir):
    make_file(workdir / "f", [(MIB, b"data")], 2 * MIB)
    r = stowa("-cSf", "a.ar", "--remove-files", "f", cwd=workdir)
    assert (r.status, messages(r)) == (0, "")
    assert not (workdir / "f").exists()
    [m] = members_of((workdir / "a.ar").read_bytes())
    assert (m["type"], m["map"]) == ("S", [(MIB, 512), (2 * MIB - 1, 1)])


@pytest.mark.skipif(not is_root(), reason="makes the file unreadable to another user")
def test_unreadable_sparse_file_leaves_nothing_in_the_archive(workdir):
    make_file(workdir / ("n" * 120), [(MIB, b"x")], 2 * MIB)
    os.chmod(workdir / ("n" * 120), 0o600)
    make_file(workdir / "ok", [(MIB, b"y")], 2 * MIB)
    os.chmod(workdir / "ok", 0o644)
    r = stowa("-cSf", "-", "n" * 120, "ok", cwd=workdir, user=True)
    assert messages(r) == (f"stowa: {'n' * 120}: Cannot open: Permission denied\n" + DELAYED)
    assert r.status == 2
    # Neither the long-name record nor the header of the unreadable file.
    assert [(m["name"], m["type"]) for m in members_of(r.out)] == [("ok", "S")]


# ---------------------------------------------------------------------------
# Crafted members

def extract_crafted(workdir, data, *options):
    (workdir / "a.ar").write_bytes(data)
    x = workdir / "x"
    x.mkdir(exist_ok=True)
    return stowa("-xf", "../a.ar", *options, cwd=x)


def test_crafted_member_with_extension_blocks(workdir):
    entries = [(i * 8192 + 4096, 512) for i in range(30)]
    chunks = [pattern(512, i) for i in range(30)]
    full = entries[-1][0] + 512 + 10000      # ends in a hole
    data = archive(sparse("sp", entries, chunks, full), member("after", b"after"))
    (workdir / "a.ar").write_bytes(data)
    assert stowa("-tf", "a.ar", cwd=workdir).text == "sp\nafter\n"
    r = extract_crafted(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    expected = bytearray(full)
    for (offset, size), chunk in zip(entries, chunks):
        expected[offset:offset + size] = chunk
    sp = workdir / "x" / "sp"
    # The file gets its full size, though the map ends before it.
    assert sp.read_bytes() == bytes(expected)
    assert (workdir / "x" / "after").read_bytes() == b"after"
    assert allocated(sp) <= 16 * 30


def big(value):
    """A 12-byte base-256 number."""
    return bytes([128]) + value.to_bytes(11, "big")


BLOCK_A = pattern(512, 1)
# Stored data that reads as a header: a reader that lost its place in the
# member would take it for a member of its own.
DECOY = header("decoy", "0")

# (what, entries, chunks, full size, extra header fields, message)
HOSTILE = [
    ("region past the full size", [(0, 512), (2048, 512)], [BLOCK_A, DECOY], 1024, {},
     "a region lies beyond the end of the file"),
    ("overlapping regions", [(0, 1024), (512, 512)], [BLOCK_A * 2, DECOY], 4096, {},
     "regions overlap or are out of order"),
    ("unsorted regions", [(4096, 512), (0, 512)], [BLOCK_A, DECOY], 8192, {},
     "regions overlap or are out of order"),
    ("offset and size overflow", [(0, 512), (2 ** 63 - 100, 512)], [BLOCK_A, DECOY],
     2 ** 63 - 1, {}, "a region lies beyond the end of the file"),
    ("map holds more than is stored", [(0, 512), (1024, 512)], [BLOCK_A], 4096, {},
     "the regions do not match the stored data size"),
    ("map holds less than is stored", [(0, 512)], [BLOCK_A, DECOY], 4096, {},
     "the regions do not match the stored data size"),
    ("huge region, little data", [(0, 0xFFFFFFFF)], [BLOCK_A], 2 ** 40, {},
     "the regions do not match the stored data size"),
    ("partial block before another region", [(0, 100), (1024, 512)],
     [BLOCK_A[:100], DECOY], 4096, {},
     "a region before the last does not fill whole blocks"),
    ("full size that is not a number", [(0, 512)], [BLOCK_A], 4096,
     {"full_size": b"12x4"}, "a number in the map is unreadable"),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_map_is_refused_and_nothing_is_written(workdir, case):
    what, entries, chunks, full, fields, reason = case
    data = sparse("sp", entries, chunks, full)
    for field, value in fields.items():
        data = set_field(data, 0, field, value)
    data = archive(data, member("after", b"after"))
    r = extract_crafted(workdir, data)
    err = messages(r)
    assert err.endswith(f"stowa: sp: Corrupt sparse map: {reason}\n" + DELAYED)
    assert r.status == 2
    # Nothing under the member's name, and the next member is found where
    # the listing finds it.
    assert sorted(os.listdir(workdir / "x")) == ["after"]
    assert (workdir / "x" / "after").read_bytes() == b"after"


def test_unreadable_map_numbers_are_reported_by_field(workdir):
    entry = b"99999999999x" + number(512, 12)
    data = archive(header("sp", "S", size=512, full_size=4096, sparse_map=entry)
                   + BLOCK_A, member("after", b"after"))
    r = extract_crafted(workdir, data)
    assert messages(r) == ("stowa: Archive contains `99999999999x' where numeric off_t value "
                           "expected\n"
                           "stowa: sp: Corrupt sparse map: a number in the map is unreadable\n"
                           + DELAYED)
    assert r.status == 2
    assert sorted(os.listdir(workdir / "x")) == ["after"]


def test_archive_ending_inside_the_extension_blocks(workdir):
    block = header("sp", "S", size=512, full_size=4096, map_extended=b"\1",
                   sparse_map=number(0, 12) + number(512, 12))
    ext = bytearray(512)
    ext[504] = 1                      # claims another extension block
    data = member("before", b"b") + block + bytes(ext)
    (workdir / "a.ar").write_bytes(data)
    x = workdir / "x"
    x.mkdir()
    r = stowa("-xf", "../a.ar", cwd=x)
    assert "stowa: Unexpected EOF in archive\n" in messages(r)
    assert r.status == 2
    assert sorted(os.listdir(x)) == ["before"]


def test_region_far_out_inside_its_full_size_is_extracted(workdir):
    offset = 2 ** 40                  # 1 TiB into the file: costs nothing
    data = archive(sparse("far", [(offset, 512)], [BLOCK_A], offset + 512))
    r = extract_crafted(workdir, data)
    assert (r.status, messages(r)) == (0, "")
    far = workdir / "x" / "far"
    assert os.path.getsize(far) == offset + 512
    with open(far, "rb") as f:
        f.seek(offset - 512)
        assert f.read() == bytes(512) + BLOCK_A
    assert allocated(far) <= 16


def test_archive_ending_inside_the_regions(workdir):
    entries = [(0, 512), (MIB, 1024)]
    data = sparse("sp", entries, [BLOCK_A, pattern(1024, 2)], MIB + 1024)
    cut = data[:2 * 512 + 512]        # the header, the first region, half the second
    (workdir / "a.ar").write_bytes(cut)
    x = workdir / "x"
    x.mkdir()
    r = stowa("-xf", "../a.ar", cwd=x)
    assert messages(r) == "stowa: Unexpected EOF in archive\n" + DELAYED
    assert r.status == 2
    # What the archive held is in place; nothing beyond it was made up.
    with open(x / "sp", "rb") as f:
        assert f.read(512) == BLOCK_A
        f.seek(MIB)
        assert f.read() == pattern(1024, 2)[:512]


@pytest.mark.parametrize("operation", ["-r", "-u"])
def test_appending_and_updating_store_sparse_members(workdir, operation):
    make_file(workdir / "first", [(0, b"1")], 1)
    make_file(workdir / "f", [(MIB, pattern(512, 3))], 2 * MIB)
    assert stowa("-cf", "a.ar", "first", cwd=workdir).status == 0
    r = stowa(operation + "Sf", "a.ar", "f", cwd=workdir)
    assert (r.status, messages(r)) == (0, "")
    members = members_of((workdir / "a.ar").read_bytes())
    assert [(m["name"], m["type"]) for m in members] == [("first", "0"), ("f", "S")]
    assert members[1]["map"] == [(MIB, 512), (2 * MIB - 1, 1)]
    (workdir / "x").mkdir()
    assert stowa("-xf", "../a.ar", cwd=workdir / "x").status == 0
    assert digest(workdir / "x" / "f") == digest(workdir / "f")


def test_backup_is_made_before_a_sparse_member_replaces_a_file(workdir):
    make_file(workdir / "f", [(MIB, b"new")], MIB + 3)
    assert stowa("-cSf", "a.ar", "f", cwd=workdir).status == 0
    (workdir / "x").mkdir()
    (workdir / "x" / "f").write_bytes(b"old")
    r = stowa("-xf", "../a.ar", "--backup", cwd=workdir / "x")
    assert (r.status, messages(r)) == (0, "")
    assert (workdir / "x" / "f~").read_bytes() == b"old"
    assert digest(workdir / "x" / "f") == digest(workdir / "f")


# Standard output already some way into a file: the member's full size from
# the archive, added to where it starts there, may pass the largest offset.
def test_full_size_past_the_largest_offset_after_what_output_holds(workdir):
    largest = 2 ** 63 - 1
    (workdir / "a.ar").write_bytes(archive(sparse("f", [(0, 512)], [BLOCK_A], largest)))
    out = workdir / "out"
    out.write_bytes(b"before")
    with open(out, "r+b") as f:
        f.seek(0, os.SEEK_END)
        done = subprocess.run([program("stowa"), "-xOf", "a.ar"], cwd=workdir,
                              env=base_env(), stdout=f, stderr=subprocess.PIPE)
    assert done.returncode == 2
    assert done.stderr.decode().replace(program("stowa"), "stowa").splitlines() == [
        "stowa: f: Cannot truncate: Value too large for defined data type",
        "stowa: Error exit delayed from previous errors"]
    assert out.read_bytes() == b"before" + BLOCK_A

"""Archive formats as written: what stowa wrote before stays byte for byte
the same, and --format and its shorthands choose the layout."""
import os
import pathlib
import stat

import pytest

import archive_builder as ab
from conftest import base_env, is_root, program, run
import golden_tree

DATA = pathlib.Path(__file__).resolve().parent / "data"


@pytest.mark.parametrize("golden, options", [
    ("golden-legacy.bin", []),
    ("golden-legacy.bin", ["--format=legacy"]),
    ("golden-ustar.bin", ["--posix"]),
    ("golden-ustar.bin", ["--format=ustar"]),
])
def test_written_bytes_match_the_golden_archive(workdir, golden, options):
    golden_tree.make_tree(workdir)
    result = run(golden_tree.create_command("out.bin", *options))
    assert result.status == 0, result
    assert (workdir / "out.bin").read_bytes() == (DATA / golden).read_bytes()


@pytest.mark.parametrize("options", [
    ["--format=v7", "--posix"],
    ["-o", "--format=extended"],
    ["--format=ustar", "--format=legacy"],
    ["--posix", "--format=extended"],
])
def test_format_options_that_disagree_are_refused(workdir, options):
    (workdir / "f").write_bytes(b"")
    result = run(["stowa", "-cf", "a", *options, "f"])
    assert result.status == 2, result
    assert "stowa: Conflicting archive format options" in result.errtext
    assert not (workdir / "a").exists()


@pytest.mark.parametrize("options", [["-o", "--format=v7"], ["--posix", "--format=ustar"]])
def test_a_shorthand_and_its_format_agree(workdir, options):
    (workdir / "f").write_bytes(b"")
    result = run(["stowa", "-cf", "a", *options, "f"])
    assert (result.status, result.err) == (0, b""), result


def test_an_unknown_format_is_refused(workdir):
    result = run(["stowa", "-cf", "a", "--format=no-such-layout", "."])
    assert result.status == 2, result
    assert "stowa: no-such-layout: Invalid archive format" in result.errtext


# ---------------------------------------------------------------------------
# --format=extended: what it writes, read back by stowa and by the layout walk

LONG = "deep/" + "d" * 120 + "/" + "f" * 150
UTF8 = "ünïcødé/файл-名前.txt"
TIMES_NS = {
    "fraction": 1234567890123456789,
    "negative": -1500000000,
    "late": 4102444800500000000,     # 2100
    "whole": 1000000000000000000,    # no fraction: no extended header
}


def build_tree(root):
    """The source tree; returns what each member must keep."""
    src = root / "src"
    (src / "deep" / ("d" * 120)).mkdir(parents=True)
    (src / "ünïcødé").mkdir()
    (src / LONG).write_bytes(b"long\n")
    (src / UTF8).write_bytes(b"utf8\n")
    os.symlink("t" * 300, src / "sym")
    os.link(src / LONG, src / "hard")
    for name in TIMES_NS:
        (src / name).write_bytes(name.encode())
    (src / "big-ids").write_bytes(b"ids")
    if is_root():
        os.chown(src / "big-ids", 3000000, 4294967294)
        os.mknod(src / "dev", 0o600 | stat.S_IFCHR, os.makedev(7, 300))
    for name, ns in TIMES_NS.items():
        os.utime(src / name, ns=(ns, ns))
    os.utime(src / "sym", ns=(TIMES_NS["fraction"],) * 2, follow_symlinks=False)


def attributes(path):
    st = os.lstat(path)
    kind = stat.S_IFMT(st.st_mode)
    return (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
            st.st_mtime_ns if not stat.S_ISDIR(st.st_mode) else None,
            os.readlink(path) if stat.S_ISLNK(st.st_mode) else None,
            path.read_bytes() if stat.S_ISREG(st.st_mode) else None,
            st.st_rdev if stat.S_ISCHR(st.st_mode) else None)


def tree_attributes(root):
    result = {}
    for dirpath, dirs, files in os.walk(root):
        for entry in dirs + files:
            path = pathlib.Path(dirpath) / entry
            result[str(path.relative_to(root))] = attributes(path)
    return result


def test_extended_output_reads_back_exactly(workdir):
    build_tree(workdir)
    made = run(["stowa", "-cf", "x.a", "--format=extended", "src"])
    assert (made.status, made.err) == (0, b""), made

    # The layout: ustar headers, octal numbers only, no long-name records,
    # an extended header exactly where a field falls short.
    members = ab.walk((workdir / "x.a").read_bytes())
    by_name = {m["x"].get(b"path", m["name"]).decode(): m for m in members}
    assert all(m["magic"] == b"ustar\x0000" for m in members)
    assert not any(t in "LK" for m in members for t in m["types"])
    assert by_name["src/" + LONG]["x"][b"path"] == ("src/" + LONG).encode()
    assert by_name["src/sym"]["x"][b"linkpath"] == b"t" * 300
    assert by_name["src/hard"]["x"][b"linkpath"] == ("src/" + LONG).encode()
    assert by_name["src/fraction"]["x"][b"mtime"] == b"1234567890.123456789"
    assert by_name["src/negative"]["x"][b"mtime"] == b"-1.5"
    assert by_name["src/late"]["x"][b"mtime"] == b"4102444800.5"
    assert b"mtime" not in by_name["src/whole"]["x"]
    assert by_name["src/whole"]["mtime"] == 1000000000
    if is_root():
        assert by_name["src/big-ids"]["x"][b"uid"] == b"3000000"
        assert by_name["src/big-ids"]["x"][b"gid"] == b"4294967294"
        assert (by_name["src/dev"]["devmajor"], by_name["src/dev"]["devminor"]) == (7, 300)

    # stowa itself: the listing, then an extraction equal to the source.
    listed = run(["stowa", "-tvf", "x.a"], env=base_env(TZ="UTC"))
    assert (listed.status, listed.err) == (0, b""), listed
    assert "1969-12-31 23:59:58 src/negative" in listed.text
    assert "2100-01-01 00:00:00 src/late" in listed.text
    assert "src/" + LONG in listed.text
    os.mkdir("out")
    extracted = run(["stowa", "-xpf", "../x.a"], cwd=workdir / "out")
    assert extracted.status == 0, extracted
    assert tree_attributes(workdir / "out" / "src") == tree_attributes(workdir / "src")
    compared = run(["stowa", "-df", "x.a"])
    assert (compared.status, compared.err) == (0, b""), compared


def test_extended_output_of_a_member_past_octal_sizes(workdir):
    # The archive goes through a pipe into stowa's own listing: nine GiB of
    # data need not be written to disk to be read back.
    size = 9 * 2**30
    with open("big", "wb") as f:
        f.truncate(size)
    (workdir / "after").write_bytes(b"after\n")
    stowa = program("stowa")
    # Records of 1 MiB: fewer calls to move the data.
    piped = run(["bash", "-c", f"set -o pipefail; {stowa} -b2048 -cf - --format=extended big "
                 f"after | {stowa} -b2048 -tvf -"])
    assert (piped.status, piped.err) == (0, b""), piped
    lines = piped.text.splitlines()
    assert f" {size} " in lines[0] and lines[1].endswith(" after"), lines
    # The first blocks alone show the layout: the size in the extended
    # header, the field left at zero.
    head = run(["bash", "-c", f"{stowa} -cf - --format=extended big | head -c 2048"])
    first = ab.walk(head.out)[0]
    assert first["x"][b"size"] == str(size).encode() and first["size"] == 0


@pytest.mark.skipif(not is_root(), reason="a private mount namespace needs root")
def test_long_owner_names_go_into_the_extended_header(workdir):
    # The user and group exist only in this test's own mount namespace,
    # where a copy of the account files is mounted over the real ones.
    user, group = "u" * 40, "g" * 40
    (workdir / "passwd").write_text(open("/etc/passwd").read() + f"{user}:x:2345:2345::/:/bin/false\n")
    (workdir / "group").write_text(open("/etc/group").read() + f"{group}:x:2345:\n")
    (workdir / "f").write_bytes(b"f")
    os.chown(workdir / "f", 2345, 2345)
    stowa = program("stowa")
    made = run(["unshare", "-m", "--propagation", "private", "bash", "-c",
                f"mount --bind passwd /etc/passwd && mount --bind group /etc/group && "
                f"{stowa} -cf x.a --format=extended f"])
    if made.status != 0 and b"mount" in made.err:
        pytest.skip("no private mount namespace here")
    assert (made.status, made.err) == (0, b""), made
    member = ab.walk((workdir / "x.a").read_bytes())[0]
    assert member["x"][b"uname"] == user.encode() and member["uname"] == b""
    assert member["x"][b"gname"] == group.encode()
    assert (member["uid"], member["gid"]) == (2345, 2345)
    listed = run(["stowa", "-tvf", "x.a"])
    assert listed.text.split()[1] == f"{user}/{group}"


def feature_tree(root):
    src = root / "src"
    deep = src / ("d" * 110)
    deep.mkdir(parents=True)
    for i in range(30):
        (deep / (f"{i:02d}-" + "n" * 120)).write_bytes(os.urandom(700 + 97 * i))
    with open(src / "holes", "wb") as f:
        f.seek(3 * 2**20)
        f.write(b"end of the holes\n")
    os.utime(src / "holes", ns=(1234567890123456789,) * 2)


VOLUMES = ["-f", "v1.a", "-f", "v2.a", "-f", "v3.a", "-f", "v4.a", "-f", "v5.a"]

# Features that keep their own record types under --format=extended: the
# options that write and the options that read back.
FEATURES = {
    "sparse": (["-S", "-f", "x.a"], ["-f", "x.a"]),
    "multi-volume": (["-M", "-L", "1100"] + VOLUMES, ["-M"] + VOLUMES),
    "label": (["-V", "the label", "-f", "x.a"], ["-f", "x.a"]),
    "incremental": (["-g", "state", "-f", "x.a"], ["-G", "-f", "x.a"]),
}


@pytest.mark.parametrize("feature", list(FEATURES))
def test_features_under_the_extended_format_read_back_exactly(workdir, feature):
    write_options, read_options = FEATURES[feature]
    feature_tree(workdir)
    made = run(["stowa", "-c", "--format=extended", *write_options, "src"])
    assert (made.status, made.err) == (0, b""), made
    os.mkdir("out")
    extracted = run(["stowa", "-x", *read_options, "-C", "out"])
    assert (extracted.status, extracted.err) == (0, b""), extracted
    assert tree_attributes(workdir / "out" / "src") == tree_attributes(workdir / "src")
    if feature == "incremental":
        return  # comparing incremental directories is not offered
    compared = run(["stowa", "-d", *read_options])
    assert (compared.status, compared.err) == (0, b""), compared


def ends_with_extended_header(volume):
    """Whether the last blocks of a volume that are not zeros are an "x"
    header and its data, the member it describes being on the next one."""
    blocks = [volume[i:i + ab.BLOCK] for i in range(0, len(volume), ab.BLOCK)]
    while blocks and blocks[-1] == bytes(ab.BLOCK):
        blocks.pop()
    return any(b[156:157] == b"x" and b[257:262] == b"ustar" for b in blocks[-2:])


def test_an_extended_header_and_its_member_on_two_volumes(workdir):
    deep = workdir / "src" / ("d" * 110)
    deep.mkdir(parents=True)
    for i in range(60):
        path = deep / (f"{i:02d}-" + "n" * 120)
        path.write_bytes(os.urandom(700 + 97 * i))
        os.utime(path, ns=(1500000000_000000001 + i, 1500000000_000000001 + i))
    for directory in (deep, workdir / "src"):
        os.utime(directory, ns=(1500000000_5, 1500000000_5))
    volumes = [arg for i in range(1, 41) for arg in ("-f", f"v{i}.a")]
    made = run(["stowa", "-c", "--format=extended", "-M", "-L", "20", *volumes, "src"])
    assert (made.status, made.err) == (0, b""), made
    written = [v for v in volumes[1::2] if (workdir / v).exists()]
    assert any(ends_with_extended_header((workdir / v).read_bytes()) for v in written[:-1])
    used = [arg for v in written for arg in ("-f", v)]
    os.mkdir("out")
    extracted = run(["stowa", "-x", "-M", *used, "-C", "out"])
    assert (extracted.status, extracted.err) == (0, b""), extracted
    assert tree_attributes(workdir / "out" / "src") == tree_attributes(workdir / "src")

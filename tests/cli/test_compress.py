"""Compressed archives: round trips with each format against the real
programs, the built-in codecs (their thread counts, damaged and cut
streams), standard streams through child and grandchild for the programs
that still run in one, failing compressors, and the combinations refused at
open time."""
import errno
import os
import pathlib
import re
import subprocess
import time

import pytest

from archive_builder import archive, member
from conftest import base_env, program, run


def diagnostics(result):
    """Standard error with the program named as users type it."""
    return result.errtext.replace(program("stowa"), "stowa")

HERE = pathlib.Path(__file__).resolve().parent
RSH = "--rsh-command=" + str(HERE / "fake_rsh.py")

# (option, program, suffix for -a): every compressor the archiver knows.
FORMATS = [
    ("-z", "gzip", ".tgz"),
    ("-j", "bzip2", ".tbz2"),
    ("-Z", "compress", ".taZ"),
    ("-J", "xz", ".txz"),
    ("--zstd", "zstd", ".tzst"),
    ("--lz4", "lz4", ".lz4"),
    ("--lzip", "lzip", ".lz"),
    ("--lzma", "lzma", ".lzma"),
    ("--lzop", "lzop", ".tzo"),
]
FORMAT_IDS = [f[1] for f in FORMATS]

TREE_NAMES = ["tree/", "tree/a.txt", "tree/empty", "tree/sub/", "tree/sub/b.bin"]


def make_tree(root):
    (root / "tree/sub").mkdir(parents=True)
    (root / "tree/a.txt").write_bytes(b"alpha\n" * 1000)
    # Compressible, so that no compressor refuses to gain nothing.
    (root / "tree/sub/b.bin").write_bytes(bytes(range(256)) * 280)
    (root / "tree/empty").write_bytes(b"")


def decompress(program, data):
    return subprocess.run([program, "-d"], input=data, capture_output=True).stdout


def decompressed_alone(program, data):
    """The stream through the real decompressor: (status, stderr, output)."""
    done = subprocess.run([program, "-d"], input=data, capture_output=True)
    return done.returncode, done.stderr, done.stdout


def remote_env(workdir):
    return base_env(REMOTE_TEST_ROOT=str(workdir))


def listed(result):
    assert (result.status, diagnostics(result)) == (0, ""), result
    return sorted(result.text.split())


@pytest.mark.parametrize("option, program, suffix", FORMATS, ids=FORMAT_IDS)
def test_every_format_is_read_with_and_without_its_option(workdir, option, program, suffix):
    make_tree(workdir)
    c = run(["stowa", "-cf", "out.c", option, "tree"])
    assert (c.status, c.err) == (0, b""), c
    stored = (workdir / "out.c").read_bytes()
    status, err, plain = decompressed_alone(program, stored)
    assert (status, err) == (0, b"")
    assert plain == run(["stowa", "-cf", "-", "tree"]).out

    assert listed(run(["stowa", "-tf", "out.c", option])) == TREE_NAMES
    assert listed(run(["stowa", "-tf", "out.c"])) == TREE_NAMES
    # A pipe: the bytes looked at are handed on, not lost.
    assert listed(run(["stowa", "-tf", "-"], input=stored)) == TREE_NAMES
    assert listed(run(["stowa", "-tf", "host:out.c", RSH], env=remote_env(workdir))) \
        == TREE_NAMES

    for where, argv, data in [("x", ["-xf", "../out.c", option], None),
                              ("y", ["-xf", "-"], stored)]:
        (workdir / where).mkdir()
        x = run(["stowa"] + argv, input=data, cwd=workdir / where)
        assert (x.status, x.err) == (0, b""), x
        for name in ["a.txt", "sub/b.bin", "empty"]:
            assert ((workdir / where / "tree" / name).read_bytes() ==
                    (workdir / "tree" / name).read_bytes())
    d = run(["stowa", "-df", "out.c"])
    assert (d.status, d.out, d.err) == (0, b"", b""), d


@pytest.mark.parametrize("option, program, suffix", FORMATS, ids=FORMAT_IDS)
def test_compressed_streams_end_where_the_compressor_ended_them(workdir, option, program,
                                                               suffix):
    # A file chosen by its suffix, standard output, and a remote archive:
    # each holds the compressor's stream alone, with nothing after it that
    # the decompressor would refuse or warn about.
    make_tree(workdir)
    expected = run(["stowa", "-cf", "-", "tree"]).out
    a = run(["stowa", "-caf", "out" + suffix, "tree"])
    assert (a.status, a.err) == (0, b""), a
    piped = run(["stowa", "-cf", "-", option, "tree"])
    assert piped.status == 0, piped
    far = run(["stowa", "-cf", "host:far.c", option, RSH, "tree"], env=remote_env(workdir))
    assert (far.status, far.err) == (0, b""), far
    for data in [(workdir / ("out" + suffix)).read_bytes(), piped.out,
                 (workdir / "far.c").read_bytes()]:
        assert decompressed_alone(program, data) == (0, b"", expected)


PADDED_STREAMS = [
    # (compressing command, compress the archive in two halves, one after the other)
    (["gzip", "-c"], False),
    (["bzip2", "-c"], False),
    (["compress", "-c"], False),
    (["xz", "-c"], False),
    (["lzip", "-c"], False),
    # These two refuse anything after their stream: the zeros are kept from them.
    (["zstd", "-c"], False),
    (["zstd", "--no-check", "-c"], True),
    (["lz4", "-c"], False),
    (["lz4", "-BX", "--content-size", "-c"], True),
]


@pytest.mark.parametrize("command, halves", PADDED_STREAMS,
                         ids=[" ".join(c[:-1]) + (" halves" if h else "")
                              for c, h in PADDED_STREAMS])
def test_zero_padding_of_earlier_archives_is_tolerated(workdir, command, halves):
    # Earlier versions completed the last record of a compressed stream
    # with zeros when writing to a pipe or a remote archive.
    make_tree(workdir)
    plain = run(["stowa", "-cf", "-", "tree"]).out
    pieces = [plain[:len(plain) // 2], plain[len(plain) // 2:]] if halves else [plain]
    stream = b"".join(subprocess.run(command, input=piece, capture_output=True,
                                     check=True).stdout for piece in pieces)
    padded = stream + bytes(-len(stream) % 10240)
    assert len(padded) > len(stream)
    (workdir / "old.c").write_bytes(padded)
    (workdir / "far.c").write_bytes(padded)
    option = ["--use-compress-program", command[0]]
    for argv, data in [(["-tf", "old.c"], None), (["-tf", "-"], padded),
                       (["-tf", "old.c"] + option, None),
                       (["-tf", "host:far.c", RSH], None)]:
        r = run(["stowa"] + argv, input=data, env=remote_env(workdir))
        assert (r.status, sorted(r.text.split())) == (0, TREE_NAMES), r
        assert "stowa" not in diagnostics(r), r
    (workdir / "x").mkdir()
    x = run(["stowa", "-xf", "../old.c"], cwd=workdir / "x")
    # bzip2 still warns of the zeros, and goes on.
    assert x.status == 0 and "stowa" not in diagnostics(x), x
    assert (workdir / "x/tree/sub/b.bin").read_bytes() == (workdir / "tree/sub/b.bin").read_bytes()


def test_member_named_like_a_signature_is_a_member(workdir):
    # An archive whose first name begins like a bzip2 stream is an archive.
    (workdir / "BZh91AY").write_bytes(b"not compressed\n")
    (workdir / "LZIP").write_bytes(b"nor this\n")
    for name in ["BZh91AY", "LZIP"]:
        assert run(["stowa", "-cf", "a", name]).status == 0
        r = run(["stowa", "-tf", "a"])
        assert (r.status, r.out, r.err) == (0, name.encode() + b"\n", b""), r


NOT_ARCHIVES = [
    pytest.param(b"\x1f\x8b\x08", "unexpected end of file", id="gzip-signature-3-bytes"),
    pytest.param(b"hello world\n", "This does not look like a stowa archive",
                 id="text-12-bytes"),
    pytest.param(bytes(range(256)) * 2 + b"x" * 88, "This does not look like a stowa archive",
                 id="binary-600-bytes"),
    pytest.param(b"\x01", "This does not look like a stowa archive", id="one-byte"),
]


@pytest.mark.parametrize("data, message", NOT_ARCHIVES)
@pytest.mark.parametrize("operation", ["-t", "-x"])
def test_input_that_is_no_archive_fails(workdir, data, message, operation):
    (workdir / "in").write_bytes(data)
    (workdir / "x").mkdir()
    for argv, given in [([operation + "f", "../in"], None), ([operation + "f", "-"], data)]:
        r = run(["stowa"] + argv, input=given, cwd=workdir / "x")
        assert r.status == 2, r
        assert message in diagnostics(r), r
        assert r.out == b""
    assert list((workdir / "x").iterdir()) == []


@pytest.mark.parametrize("data", [b"", bytes(100), bytes(10240)], ids=["empty", "100-zeros",
                                                                      "zero-record"])
def test_empty_input_is_an_empty_archive(workdir, data):
    (workdir / "in").write_bytes(data)
    for argv, given in [(["-tf", "in"], None), (["-tf", "-"], data)]:
        r = run(["stowa"] + argv, input=given)
        assert (r.status, r.out, r.err) == (0, b"", b""), r


def test_short_non_archive_is_not_appended_to(workdir):
    (workdir / "notes.txt").write_bytes(b"hello world\n")
    (workdir / "f").write_bytes(b"f")
    r = run(["stowa", "-rf", "notes.txt", "f"])
    assert r.status == 2, r
    assert "This does not look like a stowa archive" in diagnostics(r), r
    assert (workdir / "notes.txt").read_bytes() == b"hello world\n"


@pytest.mark.parametrize("operation", ["-r", "-u", "--delete"])
def test_recognised_compressed_archive_is_not_updated(workdir, operation):
    make_tree(workdir)
    assert run(["stowa", "-czf", "a.tgz", "tree/a.txt"]).status == 0
    before = (workdir / "a.tgz").read_bytes()
    r = run(["stowa", operation, "-f", "a.tgz", "tree/a.txt"])
    assert r.status == 2, r
    assert "stowa: Cannot update compressed archives\n" in diagnostics(r), r
    assert (workdir / "a.tgz").read_bytes() == before


@pytest.mark.parametrize("medium", ["file", "pipe"])
def test_missing_decompressor_of_a_recognised_archive(workdir, medium):
    # lzip still runs as a program; xz is built in and needs none.
    make_tree(workdir)
    assert run(["stowa", "--lzip", "-cf", "a.tlz", "tree"]).status == 0
    assert run(["stowa", "-cJf", "a.txz", "tree"]).status == 0
    (workdir / "bin").mkdir()
    env = base_env(PATH=str(workdir / "bin"))
    for name, status in [("a.tlz", 2), ("a.txz", 0)]:
        data = (workdir / name).read_bytes()
        argv = ["-tf", name] if medium == "file" else ["-tf", "-"]
        r = run([program("stowa")] + argv, env=env, input=data if medium == "pipe" else None,
                timeout=20)
        assert r.status == status, r
        if status == 0:
            assert sorted(r.text.split()) == TREE_NAMES
            continue
        assert diagnostics(r).startswith(
            "stowa: Cannot run lzip to decompress this archive: not found\n"), r
        assert r.out == b""


def test_compress_command_with_arguments(workdir):
    make_tree(workdir)
    c = run(["stowa", "-cf", "a.zst", "--use-compress-program=zstd -19 -T0", "tree"])
    assert (c.status, c.err) == (0, b""), c
    data = (workdir / "a.zst").read_bytes()
    # The level reached the compressor: the frame is not what the default makes.
    assert data != run(["stowa", "-cf", "-", "--zstd", "tree"]).out
    assert decompress("zstd", data) == run(["stowa", "-cf", "-", "tree"]).out
    # Decompressing appends -d to the words.
    t = run(["stowa", "-tf", "a.zst", "--use-compress-program=zstd -T0"])
    assert listed(t) == TREE_NAMES
    t = run(["stowa", "-tf", "-", "--use-compress-program=zstd  -q\t-T0"], input=data)
    assert listed(t) == TREE_NAMES


def test_short_form_of_a_compress_command(workdir):
    # -I takes the command as --use-compress-program does, also in a bundle.
    make_tree(workdir)
    plain = run(["stowa", "-cf", "-", "tree"]).out
    c = run(["stowa", "-cf", "a.zst", "-I", "zstd -19", "tree"])
    assert (c.status, c.err) == (0, b""), c
    assert (workdir / "a.zst").read_bytes() == subprocess.run(
        ["zstd", "-19", "-c"], input=plain, capture_output=True).stdout
    b = run(["stowa", "cIf", "bzip2 -1", "b.bz2", "tree"])
    assert (b.status, b.err) == (0, b""), b
    assert (workdir / "b.bz2").read_bytes()[:4] == b"BZh1"
    assert listed(run(["stowa", "-tf", "a.zst", "-Izstd"])) == TREE_NAMES
    assert listed(run(["stowa", "-t", "-I", "bzip2", "-f", "b.bz2"])) == TREE_NAMES


# (option, program, levels): every level the program takes as -N, and one
# beyond each end that is refused.
LEVELS = [
    ("-z", "gzip", [1, 6, 9], [0, 10]),
    ("-j", "bzip2", [1, 9], [0, 10]),
    ("-J", "xz", [0, 9], [10]),
    # Frames of known size: 19 and 22 make the same bytes on this small
    # input, as the program does on a file.
    ("--zstd", "zstd", [1, 12, 22], [0, 23]),
    ("--lz4", "lz4", [1, 12], [0, 13]),
    ("--lzip", "lzip", [0, 9], [10]),
    ("--lzma", "lzma", [0, 9], [10]),
    ("--lzop", "lzop", [1, 9], [0, 10]),
]


BUILT_IN_PROGRAMS = {"gzip", "bzip2", "xz", "zstd", "lz4"}


def timeless(program, stream):
    """The stream without what depends on the clock: lzop's header holds
    the time it was made (bytes 25 to 33) and a checksum over the header
    that follows the empty name (bytes 34 to 38)."""
    if program != "lzop":
        return stream
    return stream[:25] + bytes(8) + stream[33:34] + bytes(4) + stream[38:]


def big_tree(root):
    """Data whose compressed form depends on the level."""
    (root / "tree").mkdir()
    words = [("%x" % (i * 2654435761 % 99991)).encode() for i in range(120000)]
    (root / "tree/text").write_bytes(b" ".join(words))


@pytest.mark.parametrize("option, program, levels, refused", LEVELS, ids=[l[1] for l in LEVELS])
def test_compression_level_reaches_the_compressor(workdir, option, program, levels, refused):
    big_tree(workdir)
    plain = run(["stowa", "-cf", "-", "tree"]).out
    outputs = set()
    for level in levels:
        name = f"out{level}"
        c = run(["stowa", "-cf", name, option, f"--compression-level={level}", "tree"])
        assert (c.status, c.err) == (0, b""), c
        data = (workdir / name).read_bytes()
        words = ["--ultra"] if program == "zstd" and level > 19 else []
        # Through the program, the very stream it makes at that level on its
        # own; built in, a stream of the codec's own that the program reads.
        if program not in BUILT_IN_PROGRAMS:
            alone = subprocess.run([program, *words, f"-{level}", "-c"], input=plain,
                                   capture_output=True).stdout
            assert timeless(program, data) == timeless(program, alone), level
        assert decompress(program, data) == plain
        # Reading ignores the level.
        t = run(["stowa", "-tf", name, option, f"--compression-level={level}"])
        assert listed(t) == ["tree/", "tree/text"]
        outputs.add(timeless(program, data))
    assert len(outputs) == len(levels)
    # The suffix's choice takes the level as well.
    a = run(["stowa", "-caf", "out.auto" + dict((f[1], f[2]) for f in FORMATS)[program],
             f"--compression-level={levels[0]}", "tree"])
    assert a.status == 0, a
    for level in refused:
        r = run(["stowa", "-cf", "bad", option, f"--compression-level={level}", "tree"])
        assert r.status == 2, r
        assert diagnostics(r).startswith(
            f"stowa: {level}: Invalid compression level for {program} "), r
        assert not (workdir / "bad").exists()


@pytest.mark.parametrize("options, message", [
    (["-Z", "--compression-level=5"], "compress does not take a compression level"),
    (["-I", "gzip", "--compression-level=5"],
     "--compression-level cannot be used with -I; give the level in the command"),
    (["--use-compress-program=zstd", "--compression-level=5"],
     "--compression-level cannot be used with -I; give the level in the command"),
    (["-z", "--compression-level=x"], "x: Invalid compression level"),
    (["-z", "--compression-level=-1"], "-1: Invalid compression level"),
])
def test_compression_level_refusals(workdir, options, message):
    make_tree(workdir)
    r = run(["stowa", "-cf", "bad", *options, "tree"])
    assert r.status == 2, r
    assert diagnostics(r) == f"stowa: {message}\nTry `stowa --help' for more information.\n"
    assert not (workdir / "bad").exists()


def test_standard_streams_through_child_and_grandchild(workdir):
    make_tree(workdir)
    c = run(["stowa", "-czvf", "-", "tree"])
    assert c.status == 0, c
    assert "tree/a.txt\n" in diagnostics(c)      # the listing leaves stdout to the data
    plain = decompress("gzip", c.out)
    assert len(plain) % 10240 == 0
    t = run(["stowa", "-tzf", "-"], input=c.out)
    assert t.status == 0, t
    assert "tree/sub/b.bin" in t.text.split()


def test_compressed_archive_is_not_archived_into_itself(workdir):
    make_tree(workdir)
    # The archive it replaces is in the tree.
    (workdir / "tree/self.tgz").write_bytes(b"old")
    r = run(["stowa", "-czf", "tree/self.tgz", "tree"])
    assert r.status == 0, r
    assert "tree/self.tgz: file is the archive; not dumped" in diagnostics(r)
    t = run(["stowa", "-tzf", "tree/self.tgz"])
    assert t.status == 0, t
    assert "tree/self.tgz" not in t.text.split()


def write_script(path, body):
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


@pytest.mark.parametrize("body, message", [
    ("cat >/dev/null; exit 3", "stowa: Child returned status 3\n"),
    ("cat >/dev/null; kill -9 $$", "stowa: Child died with signal 9\n"),
    # Dies without reading: the archiver's writes meet a closed pipe.
    ("exit 4", "stowa: Child returned status 4\n"),
])
def test_failing_compressor_is_reported(workdir, body, message):
    make_tree(workdir)
    script = write_script(workdir / "bad.sh", body)
    r = run(["stowa", "-cf", "out.c", "--use-compress-program", script, "tree"])
    assert r.status == 2, r
    assert message in diagnostics(r), r


@pytest.mark.parametrize("command", ["no-such-packer", "no-such-packer -19"])
@pytest.mark.parametrize("archive", ["out.c", "-"])
def test_missing_compressor_leaves_the_old_archive(workdir, command, archive):
    make_tree(workdir)
    (workdir / "out.c").write_bytes(b"the previous archive")
    r = run(["stowa", "-cf", archive, "--use-compress-program", command, "tree"])
    assert (r.status, r.out) == (2, b""), r
    assert diagnostics(r) == ("stowa: no-such-packer: Cannot exec: No such file or directory\n"
                              "stowa: Error is not recoverable: exiting now\n"), r
    assert (workdir / "out.c").read_bytes() == b"the previous archive"


def test_truncated_compressed_archive_through_a_program(workdir):
    make_tree(workdir)
    assert run(["stowa", "-czf", "out.tgz", "tree"]).status == 0
    data = (workdir / "out.tgz").read_bytes()
    (workdir / "out.tgz").write_bytes(data[: len(data) // 2])
    r = run(["stowa", "-tf", "out.tgz", "--use-compress-program=gzip"])
    assert r.status == 2, r
    # The reader meets the early end; the decompressor's failure is
    # reported too, since every child is waited for.
    assert "stowa: Child returned status 1\n" in diagnostics(r), r


BUILT_IN = [f for f in FORMATS if f[1] in BUILT_IN_PROGRAMS]


def mixed_tree(root):
    """Several MiB of mixed data: more than one block of every codec."""
    (root / "big").mkdir()
    (root / "big/text").write_bytes(b"".join(b"line %d of the text\n" % i
                                             for i in range(150000)))
    (root / "big/random").write_bytes(os.urandom(1 << 20))
    (root / "big/pattern").write_bytes(bytes(range(256)) * 6000)


def damaged(data, how):
    if how == "cut in half":
        return data[: len(data) // 2]
    if how == "cut by one byte":
        return data[:-1]
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x55
    return bytes(flipped)


@pytest.mark.parametrize("how", ["cut in half", "cut by one byte", "a flipped byte"])
@pytest.mark.parametrize("option, program, suffix", BUILT_IN, ids=[f[1] for f in BUILT_IN])
def test_damaged_stream_is_one_message_and_status_2(workdir, option, program, suffix, how):
    # Read from a file, with and without the option, and from a pipe: one
    # message naming the archive and the codec, status 2, never a hang.
    mixed_tree(workdir)
    assert run(["stowa", "-cf", "out.c", option, "big"]).status == 0
    bad = damaged((workdir / "out.c").read_bytes(), how)
    (workdir / "bad.c").write_bytes(bad)
    for where, argv, data in [("../bad.c", ["-tf", "../bad.c", option], None),
                              ("../bad.c", ["-xf", "../bad.c"], None),
                              ("-", ["-xf", "-"], bad)]:
        (workdir / "x").mkdir(exist_ok=True)
        r = run(["stowa"] + argv, input=data, cwd=workdir / "x", timeout=60)
        assert r.status == 2, r
        lines = diagnostics(r).splitlines()
        # Cut after the archive's end, the stream fails its check at close.
        assert lines[-1] in ["stowa: Error is not recoverable: exiting now",
                             "stowa: Error exit delayed from previous errors"], r
        assert lines[-2].startswith(f"stowa: {where}: {program}: "), r
        assert len(lines) == 2, r


def test_zstd_archive_of_several_frames(workdir):
    # More than two frames of input: the same bytes on every thread count,
    # read by the program, read back on one thread and on eight, and
    # damaged inside a later frame it fails with one message and status 2.
    (workdir / "big").mkdir()
    for n in range(3):
        (workdir / "big" / f"part{n}").write_bytes(
            b"".join(b"part %d line %d of the text\n" % (n, i) for i in range(300000)))
    (workdir / "big/random").write_bytes(os.urandom(1 << 20))
    plain = run(["stowa", "-cf", "-", "big"]).out
    assert len(plain) > 2 * (8 << 20)
    packed = [run(["stowa", "-cf", "-", "--zstd", "--threads=" + t, "big"]).out
              for t in ["1", "8"]]
    assert packed[0] == packed[1]
    assert decompressed_alone("zstd", packed[0]) == (0, b"", plain)
    (workdir / "a.tzst").write_bytes(packed[0])
    for threads in ["1", "8"]:
        (workdir / ("x" + threads)).mkdir()
        r = run(["stowa", "-xf", "../a.tzst", "--threads=" + threads], cwd=workdir / ("x" + threads))
        assert r.status == 0, r
        for name in ["part0", "part1", "part2", "random"]:
            assert (workdir / ("x" + threads) / "big" / name).read_bytes() == \
                (workdir / "big" / name).read_bytes()
    flipped = bytearray(packed[0])
    flipped[len(flipped) * 3 // 4] ^= 0x55
    for bad in [packed[0][: len(packed[0]) * 3 // 4], packed[0][:-1], bytes(flipped)]:
        (workdir / "bad.tzst").write_bytes(bad)
        for threads in ["1", "8"]:
            (workdir / "x").mkdir(exist_ok=True)
            r = run(["stowa", "-xf", "../bad.tzst", "--threads=" + threads],
                    cwd=workdir / "x", timeout=60)
            assert r.status == 2, r
            lines = diagnostics(r).splitlines()
            assert lines[-2].startswith("stowa: ../bad.tzst: zstd: "), r
            assert len(lines) == 2, r


def test_not_compressed_input_fails_at_once(workdir):
    junk = b"this is not compressed " * 200000
    r = run(["stowa", "-tzf", "-"], input=junk, timeout=60)
    assert (r.status, r.out) == (2, b""), r
    assert diagnostics(r) == ("stowa: -: gzip: not in gzip format\n"
                              "stowa: Error is not recoverable: exiting now\n"), r


@pytest.mark.parametrize("names", [[], ["tree/a.txt", "tree/not-there"]], ids=["all", "named"])
def test_failed_decompressor_reports_no_missing_names(workdir, names):
    # The archive was not read to its end: what was not seen may be in it.
    make_tree(workdir)
    assert run(["stowa", "-czf", "out.tgz", "tree"]).status == 0
    data = (workdir / "out.tgz").read_bytes()
    (workdir / "out.tgz").write_bytes(data[:40])
    for option, message in [(["-z"], "stowa: out.tgz: gzip: unexpected end of file\n"),
                            (["-I", "gzip"], "stowa: Child returned status 1\n"),
                            ([], "stowa: out.tgz: gzip: unexpected end of file\n")]:
        r = run(["stowa", "-tf", "out.tgz", *option, *names])
        assert r.status == 2, r
        assert message in diagnostics(r), r
        assert "Not found in archive" not in diagnostics(r), r


# (the option given, the program that made the archive): the archive's
# first bytes win, with one warning naming both.
MISMATCHES = [("-j", "zstd"), ("-z", "bzip2"), ("--zstd", "gzip"), ("-J", "lz4"),
              ("--lzip", "xz"), ("-Z", "lzip"), ("--lz4", "compress")]


@pytest.mark.parametrize("option, made_by", MISMATCHES, ids=[f"{o} {p}" for o, p in MISMATCHES])
def test_compression_option_that_does_not_match_the_archive(workdir, option, made_by):
    make_tree(workdir)
    made_with = dict((f[1], f[0]) for f in FORMATS)[made_by]
    c = run(["stowa", "-cf", "out.c", made_with, "tree"])
    assert c.status == 0, c
    warning = f"stowa: archive is {made_by}-compressed; ignoring {option}\n"
    stored = (workdir / "out.c").read_bytes()
    for argv, data in [(["-tf", "out.c"], None), (["-tf", "-"], stored),
                       (["-t", "-f", "out.c", "tree/a.txt"], None)]:
        t = run(["stowa", *argv, option], input=data)
        assert (t.status, diagnostics(t)) == (0, warning), t
        assert sorted(t.text.split()) == (["tree/a.txt"] if "tree/a.txt" in argv else TREE_NAMES)
    (workdir / "x").mkdir()
    x = run(["stowa", "-xf", "../out.c", option], cwd=workdir / "x")
    assert (x.status, diagnostics(x)) == (0, warning), x
    assert (workdir / "x/tree/sub/b.bin").read_bytes() == (workdir / "tree/sub/b.bin").read_bytes()
    # The option that matches says nothing.
    t = run(["stowa", "-tf", "out.c", made_with])
    assert (t.status, diagnostics(t)) == (0, ""), t


@pytest.mark.parametrize("option", ["-z", "--zstd", "-J"])
def test_compression_option_on_a_plain_archive(workdir, option):
    make_tree(workdir)
    assert run(["stowa", "-cf", "plain.a", "tree"]).status == 0
    t = run(["stowa", "-tf", "plain.a", option])
    assert (t.status, diagnostics(t)) == (0, f"stowa: archive is not compressed; ignoring {option}\n"), t
    assert sorted(t.text.split()) == sorted(TREE_NAMES)


def test_reading_child_stops_at_a_dead_decompressor(workdir):
    # Not compressed data on standard input: the decompressor quits at
    # once; the child reports one failed write instead of one per block.
    junk = b"this is not compressed " * 200000
    r = run(["stowa", "-tf", "-", "--use-compress-program=gzip"], input=junk)
    assert r.status == 2, r
    assert diagnostics(r).count("Cannot write") <= 1, r
    assert "stowa: Child returned status" in diagnostics(r), r


def test_trailing_garbage_after_the_stream_is_reported(workdir):
    make_tree(workdir)
    assert run(["stowa", "-czf", "out.tgz", "tree"]).status == 0
    with open(workdir / "out.tgz", "ab") as out:
        out.write(b"garbage")
    r = run(["stowa", "-tzf", "out.tgz"])
    assert (r.status, sorted(r.text.split())) == (2, TREE_NAMES), r
    assert diagnostics(r) == ("stowa: out.tgz: gzip: trailing garbage after the compressed data\n"
                              "stowa: Error exit delayed from previous errors\n"), r


@pytest.mark.parametrize("option, program, suffix", BUILT_IN, ids=[f[1] for f in BUILT_IN])
def test_built_in_codecs_read_the_programs_at_several_levels(workdir, option, program, suffix):
    mixed_tree(workdir)
    plain = run(["stowa", "-cf", "-", "big"]).out
    levels = {"gzip": ["-1", "-9"], "bzip2": ["-1", "-9"], "xz": ["-0", "-6 -T4 --block-size=1000000"],
              "zstd": ["-1", "-19 -T4"], "lz4": ["-1", "-9 -BD"]}[program]
    for level in levels:
        packed = subprocess.run([program, "-c"] + level.split(), input=plain,
                                capture_output=True, check=True).stdout
        (workdir / "x").mkdir()
        for argv, data in [(["-xf", "../in.c"], None), (["-xf", "-", option], packed)]:
            (workdir / "in.c").write_bytes(packed)
            x = run(["stowa"] + argv, input=data, cwd=workdir / "x")
            assert (x.status, x.err) == (0, b""), (level, x)
            for name in ["text", "random", "pattern"]:
                assert (workdir / "x/big" / name).read_bytes() == \
                    (workdir / "big" / name).read_bytes()
        subprocess.run(["rm", "-r", str(workdir / "x")], check=True)


@pytest.mark.parametrize("option, program", [("-z", "gzip"), ("-J", "xz"), ("--zstd", "zstd")])
def test_compressed_bytes_do_not_depend_on_the_thread_count(workdir, option, program):
    mixed_tree(workdir)
    plain = run(["stowa", "-cf", "-", "big"]).out
    outputs = []
    for threads in ["1", "8", "3"]:
        r = run(["stowa", "-cf", "-", option, "--threads=" + threads, "big"])
        assert r.status == 0, r
        outputs.append(r.out)
        assert decompressed_alone(program, r.out) == (0, b"", plain)
    assert outputs[0] == outputs[1] == outputs[2]
    # The default, every core, makes the same bytes too.
    assert run(["stowa", "-cf", "-", option, "big"]).out == outputs[0]


def test_bad_thread_count_is_a_usage_error(workdir):
    r = run(["stowa", "-czf", "-", "--threads=many", "."])
    assert r.status == 2, r
    assert diagnostics(r).startswith("stowa: many: Invalid number of threads\n"), r


def test_named_program_runs_as_a_child_and_built_in_codecs_need_none(workdir):
    # Without any compressor on PATH: -z compresses and decompresses in
    # process; --use-compress-program=gzip still runs the program, as before.
    make_tree(workdir)
    (workdir / "bin").mkdir()
    env = base_env(PATH=str(workdir / "bin"))
    c = run([program("stowa"), "-czf", "a.tgz", "tree"], env=env)
    assert (c.status, c.err) == (0, b""), c
    t = run([program("stowa"), "-tf", "a.tgz"], env=env)
    assert listed(t) == TREE_NAMES
    r = run([program("stowa"), "-cf", "b.tgz", "--use-compress-program=gzip", "tree"], env=env)
    assert r.status == 2, r
    assert "stowa: gzip: Cannot exec: No such file or directory\n" in diagnostics(r), r
    # With the program there, the child's output is the program's own.
    ours = run(["stowa", "-cf", "c.tgz", "--use-compress-program=gzip -n", "tree"])
    assert ours.status == 0, ours
    plain = run(["stowa", "-cf", "-", "tree"]).out
    assert (workdir / "c.tgz").read_bytes() == \
        subprocess.run(["gzip", "-n", "-c"], input=plain, capture_output=True).stdout


def open_fifo_for_writing(path, proc):
    """Opens the fifo once the reader has it open; None if the reader ended."""
    while proc.poll() is None:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as failure:
            if failure.errno != errno.ENXIO:
                raise
            time.sleep(0.01)
    return None


def test_compressed_archive_read_from_a_fifo(workdir):
    # A fifo is not a plain file: the child reads it and feeds the
    # decompressor running in the grandchild.
    data = archive(member("f", b"fifo data"))
    packed = subprocess.run(["gzip"], input=data, capture_output=True).stdout
    os.mkfifo(workdir / "pipe")
    proc = subprocess.Popen(["stowa", "-tzf", "pipe"], env=base_env(), cwd=workdir,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd = open_fifo_for_writing(workdir / "pipe", proc)
    if fd is not None:
        os.set_blocking(fd, True)
        os.write(fd, packed)
        os.close(fd)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out) == (0, b"f\n"), err


@pytest.mark.parametrize("options, message", [
    (["-czMf", "out.tgz"], "Cannot use multi-volume compressed archives"),
    (["-czWf", "out.tgz"], "Cannot verify compressed archives"),
])
def test_refused_combinations(workdir, options, message):
    make_tree(workdir)
    r = run(["stowa"] + options + ["tree"])
    assert r.status == 2, r
    assert "stowa: " + message + "\n" in diagnostics(r), r


@pytest.mark.parametrize("option", [[], ["-z"]], ids=["plain", "gzip"])
def test_existing_archive_is_backed_up_before_creation(workdir, option):
    make_tree(workdir)
    (workdir / "out.a").write_bytes(b"the old archive")
    r = run(["stowa", "-cf", "out.a", "--backup"] + option + ["tree/a.txt"])
    assert (r.status, r.err) == (0, b""), r
    assert (workdir / "out.a~").read_bytes() == b"the old archive"
    t = run(["stowa", "-tf", "out.a"] + option)
    assert (t.status, t.out) == (0, b"tree/a.txt\n"), t


# Built in, the codec's archive is opened by the archiver itself; a program
# given with -I writes through the child, which opens it.
@pytest.mark.parametrize("operation, option, who", [("-c", ["-z"], "stowa"),
                                                    ("-t", ["-z"], "stowa"),
                                                    ("-c", ["-I", "gzip"], "stowa (child)")])
def test_remote_compressed_archive_that_cannot_be_opened(workdir, operation, option, who):
    make_tree(workdir)
    r = run(["stowa", operation, *option, "-f", "tapehost:/dev/st0",
             "--rsh-command=/nonexistent/rsh", "tree"])
    assert r.status == 2, r
    assert (f"{who}: tapehost\\:/dev/st0: Cannot open: Input/output error\n"
            in diagnostics(r)), r


@pytest.mark.parametrize("option", [[], ["-z"]], ids=["plain", "gzip"])
def test_archive_that_cannot_be_backed_up_is_left_alone(workdir, option):
    # The directory refuses the rename, the file itself is writable: the
    # old archive must survive a failed backup.
    make_tree(workdir)
    os.chmod(workdir / "tree", 0o777)
    (workdir / "keep").mkdir()
    (workdir / "keep/out.a").write_bytes(b"the old archive")
    os.chmod(workdir / "keep/out.a", 0o666)
    os.chmod(workdir / "keep", 0o555)
    r = run(["stowa", "-cf", "keep/out.a", "--backup"] + option + ["tree/a.txt"], user=True)
    assert r.status == 2, r
    assert "stowa: keep/out.a: Cannot rename to " in diagnostics(r), r
    assert (workdir / "keep/out.a").read_bytes() == b"the old archive"
    assert not (workdir / "keep/out.a~").exists()


def test_compressed_standard_output_into_a_file_is_not_archived(workdir):
    make_tree(workdir)
    with open(workdir / "tree/out.tgz", "wb") as out:
        proc = subprocess.run(["stowa", "-czf", "-", "tree"], stdout=out,
                              stderr=subprocess.PIPE, env=base_env(), cwd=workdir)
    assert proc.returncode == 0, proc.stderr
    assert b"tree/out.tgz: file is the archive; not dumped" in proc.stderr
    t = run(["stowa", "-tzf", "tree/out.tgz"])
    assert t.status == 0, t
    assert "tree/out.tgz" not in t.text.split()


def archive_reads(log_lines):
    """The byte counts of the reads of a strace log from the descriptor
    that delivered the most (the archive; not the libraries and files read
    at start-up)."""
    by_descriptor = {}
    for line in log_lines:
        match = re.match(r"(?:\d+ +)?readv?\((\d+),.*= (\d+)$", line)
        if match and int(match.group(2)) > 0:
            by_descriptor.setdefault(match.group(1), []).append(int(match.group(2)))
    return max(by_descriptor.values(), key=sum, default=[])


@pytest.mark.parametrize("source", ["filter", "standard input"])
def test_pipes_are_read_in_large_pieces(workdir, source):
    # 2 MiB of member data: read a record at a time that would take more
    # than 200 reads; reading what the pipe holds takes a few per 64 KiB.
    (workdir / "big").write_bytes(bytes(range(256)) * 8192)
    assert run(["stowa", "-cf", "a.st", "big"]).status == 0
    plain = (workdir / "a.st").read_bytes()
    packed = subprocess.run(["zstd", "-c"], input=plain, capture_output=True).stdout
    (workdir / "a.tzst").write_bytes(packed)
    # Either the archiver starts the decompressor, or it is given its output.
    producer = None
    if source == "filter":
        argv, stdin = ["-tf", "a.tzst", "--use-compress-program=zstd"], subprocess.DEVNULL
    else:
        producer = subprocess.Popen(["zstd", "-dc", "a.tzst"], stdout=subprocess.PIPE,
                                    cwd=workdir)
        argv, stdin = ["-tf", "-"], producer.stdout
    traced = subprocess.run(["strace", "-o", "trace.log", "-e", "trace=read,readv",
                             program("stowa")] + argv, stdin=stdin, capture_output=True,
                            env=base_env(), cwd=workdir, timeout=60)
    if producer is not None:
        producer.stdout.close()
        assert producer.wait(timeout=60) == 0
    assert (traced.returncode, traced.stdout) == (0, b"big\n"), traced
    # Without -f only the archiver itself is traced, not its children.
    counts = archive_reads((workdir / "trace.log").read_text().splitlines())
    assert sum(counts) >= len(plain)
    assert len(counts) <= 3 * len(plain) // 65536 + 4, (len(counts), counts)


@pytest.mark.parametrize("chunk", [1, 700, 10240, 65536 + 13])
def test_records_read_ahead_from_a_pipe_stay_records(workdir, chunk):
    # Block numbers, checkpoints and member data come out exactly as from
    # the file, however the writer on the other side cuts the stream.
    (workdir / "m").mkdir()
    for i in range(30):
        (workdir / "m" / f"f{i:02d}").write_bytes(bytes([i]) * (i * 3001))
    assert run(["stowa", "-b", "4", "-cf", "a.st", "m"]).status == 0
    data = (workdir / "a.st").read_bytes()
    argv = ["-b", "4", "-tvR", "--checkpoint", "-f"]
    from_file = run(["stowa"] + argv + ["a.st"])
    assert from_file.status == 0, from_file
    proc = subprocess.Popen([program("stowa")] + argv + ["-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(),
                            cwd=workdir)
    slow = min(len(data), 200000)
    for at in range(0, slow, chunk):
        proc.stdin.write(data[at:min(at + chunk, slow)])
        proc.stdin.flush()
    proc.stdin.write(data[slow:])
    proc.stdin.close()
    # Little is printed, so nothing waits on the reading of it.
    out, err = proc.stdout.read(), proc.stderr.read()
    assert (proc.wait(timeout=60), out, err) == (0, from_file.out, from_file.err)
    (workdir / "x").mkdir()
    x = run(["stowa", "-xf", "-"], input=data, cwd=workdir / "x")
    assert (x.status, x.err) == (0, b""), x
    for i in range(30):
        assert (workdir / "x/m" / f"f{i:02d}").read_bytes() == bytes([i]) * (i * 3001)

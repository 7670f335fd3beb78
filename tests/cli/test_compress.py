"""Archives through outside compression programs: round trips with each
program, standard streams through child and grandchild, failing
compressors, and the combinations refused at open time."""
import errno
import os
import subprocess
import time

import pytest

from archive_builder import archive, member
from conftest import base_env, program, run


def diagnostics(result):
    """Standard error with the program named as users type it."""
    return result.errtext.replace(program("stowa"), "stowa")

COMPRESSORS = [
    (["-z"], "gzip"),
    (["-j"], "bzip2"),
    (["-Z"], "compress"),
    (["--use-compress-program", "xz"], "xz"),
    (["--use-compress-program", "zstd"], "zstd"),
]


def make_tree(root):
    (root / "tree/sub").mkdir(parents=True)
    (root / "tree/a.txt").write_bytes(b"alpha\n" * 1000)
    # Compressible, so that no compressor refuses to gain nothing.
    (root / "tree/sub/b.bin").write_bytes(bytes(range(256)) * 280)
    (root / "tree/empty").write_bytes(b"")


def decompress(program, data):
    return subprocess.run([program, "-d"], input=data, capture_output=True).stdout


@pytest.mark.parametrize("option, program", COMPRESSORS, ids=[c[1] for c in COMPRESSORS])
def test_round_trip_through_a_file(workdir, option, program):
    make_tree(workdir)
    c = run(["stowa", "-cf", "out.c"] + option + ["tree"])
    assert (c.status, c.err) == (0, b""), c
    plain = decompress(program, (workdir / "out.c").read_bytes())
    assert len(plain) % 10240 == 0 and len(plain) > 70000
    assert b"tree/sub/b.bin" in plain

    t = run(["stowa", "-tf", "out.c"] + option)
    assert t.status == 0, t
    assert sorted(t.text.split()) == ["tree/", "tree/a.txt", "tree/empty", "tree/sub/",
                                      "tree/sub/b.bin"]

    (workdir / "x").mkdir()
    x = run(["stowa", "-xf", "../out.c"] + option, cwd=workdir / "x")
    assert (x.status, x.err) == (0, b""), x
    for name in ["a.txt", "sub/b.bin", "empty"]:
        assert (workdir / "x/tree" / name).read_bytes() == (workdir / "tree" / name).read_bytes()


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


def test_missing_compressor(workdir):
    make_tree(workdir)
    r = run(["stowa", "-cf", "out.c", "--use-compress-program", "no-such-packer", "tree"])
    assert r.status == 2, r
    assert ("stowa (child): no-such-packer: Cannot exec: No such file or directory\n"
            in diagnostics(r)), r
    assert "stowa: Child returned status 2\n" in diagnostics(r), r


def test_truncated_compressed_archive(workdir):
    make_tree(workdir)
    assert run(["stowa", "-czf", "out.tgz", "tree"]).status == 0
    data = (workdir / "out.tgz").read_bytes()
    (workdir / "out.tgz").write_bytes(data[: len(data) // 2])
    r = run(["stowa", "-tzf", "out.tgz"])
    assert r.status == 2, r
    # The reader meets the early end; the decompressor's failure is
    # reported too, since every child is waited for.
    assert "stowa: Child returned status 1\n" in diagnostics(r), r


def test_reading_child_stops_at_a_dead_decompressor(workdir):
    # Not compressed data on standard input: the decompressor quits at
    # once; the child reports one failed write instead of one per block.
    junk = b"this is not compressed " * 200000
    r = run(["stowa", "-tzf", "-"], input=junk)
    assert r.status == 2, r
    assert diagnostics(r).count("Cannot write") <= 1, r
    assert "stowa: Child returned status" in diagnostics(r), r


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


def test_remote_compressed_archive_is_opened_by_the_child(workdir):
    r = run(["stowa", "-tzf", "tapehost:/dev/st0", "--rsh-command=/nonexistent/rsh"])
    assert r.status == 2, r
    assert ("stowa (child): tapehost\\:/dev/st0: Cannot open: Input/output error\n"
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

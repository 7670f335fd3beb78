"""Member data moved by in-kernel copies, and attributes set through the
open descriptor, give exactly what the record buffer gives.

A pipe never takes the in-kernel path, so the same run through a pipe is
the reference for a run on a regular file.
"""
import os
import subprocess
import tempfile

import pytest

from conftest import base_env, program, run

RECORD = 10240
# Around the copy threshold, around record boundaries, and big ones whose
# data starts at different offsets inside a record.
SIZES = [0, 511, 65535, 65536, 65537, 7 * RECORD, 7 * RECORD + 100,
         (1 << 20) + 3, 3 * (1 << 20)]


@pytest.fixture
def tree(workdir):
    os.mkdir("src")
    for index, size in enumerate(SIZES):
        with open(f"src/f{index:02d}", "wb") as f:
            f.write(os.urandom(size))
        os.utime(f"src/f{index:02d}", (1_600_000_000, 1_600_000_000))
    os.utime("src", (1_600_000_000, 1_600_000_000))
    return workdir


def through_pipe(argv, stdin_data=None):
    """Runs stowa with its archive on a pipe; returns (status, out, err)."""
    proc = subprocess.run([program("stowa")] + argv, input=stdin_data,
                          capture_output=True, env=base_env())
    return proc.returncode, proc.stdout, proc.stderr


def strace_counts(argv, calls):
    """How often each of the calls was made by a stowa run."""
    log = "strace.log"
    subprocess.run(["strace", "-f", "-o", log, "-e", "trace=" + ",".join(calls),
                    program("stowa")] + argv, capture_output=True, env=base_env(),
                   check=False)
    with open(log) as f:
        lines = f.read().splitlines()
    os.unlink(log)
    return {call: sum(1 for line in lines if line.split("(")[0].split()[-1] == call)
            for call in calls}, lines


def relabel(err):
    return err.replace(program("stowa").encode(), b"stowa")


@pytest.mark.parametrize("factor", ["1", "3", "20", "64"])
def test_archive_on_a_file_matches_the_archive_on_a_pipe(tree, factor):
    options = ["-b", factor, "--totals", "--checkpoint", "-C", "src", "."]
    on_file = run(["stowa", "-cf", "file.ar", *options])
    status, piped, err = through_pipe(["-cf", "-", *options])
    assert (on_file.status, status) == (0, 0)
    assert open("file.ar", "rb").read() == piped
    # Checkpoints and totals count the copied records too; only the rate
    # at the end of the totals line may differ.
    messages = lambda text: relabel(text).split(b"(")[0]
    assert b"Write checkpoint" in on_file.err
    assert messages(on_file.err) == messages(err)


@pytest.mark.parametrize("factor", ["1", "20", "64"])
def test_extraction_from_a_file_matches_extraction_from_a_pipe(tree, factor):
    assert run(["stowa", "-cf", "full.ar", "-b", factor, "-C", "src", "."]).status == 0
    data = open("full.ar", "rb").read()
    record = int(factor) * 512
    # Whole, cut in the middle of a copied run, on a record boundary inside
    # the data, and inside a block.
    big_start = data.index(open("src/f08", "rb").read(4096))
    cuts = [len(data), big_start + 5 * record + 3200, big_start - big_start % record + 9 * record,
            big_start + 100_000 + 7]
    for cut in cuts:
        with open("cut.ar", "wb") as f:
            f.write(data[:cut])
        for name in ("file", "pipe"):
            os.mkdir(name)
        on_file = run(["stowa", "-xvRf", "../cut.ar", "-b", factor, "--checkpoint"], cwd="file")
        pipe = subprocess.run([program("stowa"), "-xvRf", "-", "-b", factor, "--checkpoint"],
                              input=data[:cut], capture_output=True, env=base_env(), cwd="pipe")
        assert (on_file.status, on_file.out, relabel(on_file.err)) == \
            (pipe.returncode, pipe.stdout, relabel(pipe.stderr)), cut
        assert sorted(os.listdir("file")) == sorted(os.listdir("pipe"))
        for entry in os.listdir("file"):
            assert open("file/" + entry, "rb").read() == open("pipe/" + entry, "rb").read(), \
                (cut, entry)
        for name in ("file", "pipe"):
            subprocess.run(["rm", "-rf", name], check=True)


def kernel_copies(argv):
    """The in-kernel copies of a run: copy_file_range calls, and windows of
    the source mapped for write calls, where source and target offsets
    fall differently in their pages."""
    counts, lines = strace_counts(argv, ["copy_file_range", "mmap"])
    return counts["copy_file_range"] + sum("MAP_SHARED|MAP_POPULATE" in line for line in lines)


def test_big_members_move_by_kernel_copies(tree):
    assert kernel_copies(["-cf", "big.ar", "-C", "src", "."]) > 0
    os.mkdir("out")
    assert kernel_copies(["-xf", "big.ar", "-C", "out"]) > 0
    # Through standard output into a file too, and the data is whole.
    with open("copy", "wb") as out:
        proc = subprocess.run([program("stowa"), "-xOf", "big.ar", "./f08"], stdout=out,
                              env=base_env())
    assert proc.returncode == 0
    assert open("copy", "rb").read() == open("src/f08", "rb").read()


def test_regular_file_attributes_go_through_the_descriptor(tree):
    os.chmod("src/f08", 0o4750)
    assert run(["stowa", "-cf", "a.ar", "-C", "src", "./f08"]).status == 0
    os.mkdir("out")
    counts, lines = strace_counts(
        ["-xpf", "a.ar", "-C", "out", "--same-owner"],
        ["utimensat", "fchmodat", "fchownat", "chown", "chmod", "lchown",
         "fchown", "fchmod"])
    by_name = [line for line in lines if "f08" in line and
               any(call + "(" in line
                   for call in ("utimensat", "fchmodat", "fchownat", "chown", "chmod"))]
    assert by_name == []
    assert counts["fchown"] == 1 and counts["fchmod"] >= 1
    status = os.stat("out/f08")
    assert (oct(status.st_mode & 0o7777), int(status.st_mtime)) == (oct(0o4750), 1_600_000_000)


def test_across_file_systems_the_copy_falls_back(tree):
    """Where the kernel refuses copies between two file systems (EXDEV), the
    data goes through the record buffer instead, with the same result."""
    other = "/dev/shm"
    if not os.path.isdir(other) or os.stat(other).st_dev == os.stat(".").st_dev:
        pytest.skip("no second file system at hand")
    with tempfile.TemporaryDirectory(dir=other) as far:
        created = run(["stowa", "-cf", far + "/far.ar", "-C", "src", "."])
        assert created.status == 0
        _, piped, _ = through_pipe(["-cf", "-", "-C", "src", "."])
        assert open(far + "/far.ar", "rb").read() == piped
        os.mkdir(far + "/out")
        assert run(["stowa", "-cf", "near.ar", "-C", "src", "."]).status == 0
        extracted = run(["stowa", "-xf", "near.ar", "-C", far + "/out"])
        assert (extracted.status, extracted.err) == (0, b"")
        for entry in os.listdir("src"):
            assert open(f"{far}/out/{entry}", "rb").read() == open(f"src/{entry}", "rb").read()

#!/usr/bin/env python3
"""Speed of compressed archives against the compressors alone.

On a tmpfs, builds a tree of 20,000 files of 1 KiB, its plain archive, and
that archive through zstd and gzip.  Every row times two commands in
alternation (A B, B A, ...) and prints the median of the per-pair ratios
A/B with its goal:

  -tf of a zstd archive, recognised  against  the same with --zstd
  -tf through zstd                   against  zstd -dc of the archive alone,
                                     output to /dev/null
  -tf through zstd                   against  zstd -dc into a pipe that a
                                     floor program in C (built here) drains
  -caf out.tgz of the tree           against  gzip alone on the plain archive

The two sides of a pair are started the same way (posix_spawn, output to
/dev/null, files in the page cache), so the process start counts for both.
No other archiver takes part.
Usage: bench/compress_bench.py [BUILD_DIR] [PAIRS] [FILES]
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import stowa_builds  # noqa: E402

build = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else (
    pathlib.Path(__file__).resolve().parents[1] / "build")
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
files = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
stowa = str(build / "stowa")
ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}


def make_tree(root):
    data = os.urandom(1024)
    for i in range(files):
        d = root / f"d{i % 100:02d}"
        d.mkdir(parents=True, exist_ok=True)
        # Each file differs, as real ones do, yet compresses well.
        (d / f"f{i:05d}").write_bytes(data[i % 1024:] + data[:i % 1024])


def timed(argv, stdin=None, stdout=None, cwd=None):
    """Wall time of one run; stdin/stdout are file names (default /dev/null)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin or os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout or os.devnull,
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    here = os.getcwd()
    if cwd:
        os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, ENV, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.chdir(here)
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(argv)}")
    return elapsed


FLOOR_READER = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>
/* Reads standard input to its end and keeps nothing: the least a reader of
   a pipe can do.  Its pipe holds as much as the archiver's does. */
int main(void)
{
    static char buffer[1 << 20];
    fcntl(0, F_SETPIPE_SZ, 1 << 20);
    while (read(0, buffer, sizeof buffer) > 0)
        ;
    return 0;
}
"""


def build_floor_reader(directory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    source = directory / "floor_reader.c"
    source.write_text(FLOOR_READER)
    program = directory / "floor_reader"
    subprocess.run([compiler, "-O2", "-o", str(program), str(source)], check=True)
    return str(program)


def timed_pipeline(first, second):
    """Wall time of `first | second`, output of second to /dev/null."""
    read_end, write_end = os.pipe()
    start = time.perf_counter()
    writer = os.posix_spawn(first[0], first, ENV, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_CLOSE, read_end)])
    reader = os.posix_spawn(second[0], second, ENV, file_actions=[
        (os.POSIX_SPAWN_DUP2, read_end, 0), (os.POSIX_SPAWN_CLOSE, write_end),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    os.close(read_end)
    os.close(write_end)
    statuses = [os.waitpid(writer, 0)[1], os.waitpid(reader, 0)[1]]
    elapsed = time.perf_counter() - start
    if any(statuses):
        sys.exit(f"failed ({statuses}): {' '.join(first)} | {' '.join(second)}")
    return elapsed


def run_one(side, before):
    if before:
        before()
    return side()


def compare(label, goal, a, b, before=None):
    """a and b are callables returning one time each."""
    a(), b()                                   # warm the cache and the programs
    ratios, times_a, times_b = [], [], []
    for i in range(pairs):
        # A B, then B A: neither side always runs first.
        if i % 2 == 0:
            ta, tb = run_one(a, before), run_one(b, before)
        else:
            tb, ta = run_one(b, before), run_one(a, before)
        ratios.append(ta / tb)
        times_a.append(ta)
        times_b.append(tb)
    ratio = statistics.median(ratios)
    verdict = "ok" if ratio <= goal else "MISSED"
    print(f"{label:58} {statistics.median(times_a) * 1e3:8.1f} ms {statistics.median(times_b) * 1e3:8.1f} ms"
          f"   ratio {ratio:5.2f}   goal <= {goal:4.2f}  {verdict}")
    return ratio


def main():
    root = stowa_builds.bench_dir()
    if root is None:
        print("note: no tmpfs found; timing on the default temporary directory")
    zstd, gzip = shutil.which("zstd"), shutil.which("gzip")
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        tmp = pathlib.Path(tmp)
        make_tree(tmp / "src")
        plain, zst = tmp / "plain.st", tmp / "plain.tzst"
        subprocess.run([stowa, "-cf", plain, "src"], cwd=tmp, check=True)
        subprocess.run([zstd, "-q", "-f", plain, "-o", zst], check=True)
        print(f"{files} files of 1 KiB; archive {plain.stat().st_size} bytes, "
              f"zstd {zst.stat().st_size} bytes; median of {pairs} alternated pairs")
        print(f"{'':58} {'A':>11} {'B':>11}")

        compare("-tf a.tzst (recognised) vs -tf --zstd a.tzst", 1.02,
                lambda: timed([stowa, "-tf", str(zst)]),
                lambda: timed([stowa, "--zstd", "-tf", str(zst)]))
        # The decompressor alone, its output thrown away: writing to the
        # null device costs it nothing, where into a pipe it copies every
        # byte.  The second floor is that same output drained from a pipe
        # by a reader that does nothing else.
        floor = build_floor_reader(tmp)
        compare("-tf through zstd vs zstd -dc > /dev/null", 1.30,
                lambda: timed([stowa, "-tf", str(zst)]),
                lambda: timed([zstd, "-dcq", str(zst)]))
        compare("-tf through zstd vs zstd -dc | floor reader", 1.30,
                lambda: timed([stowa, "-tf", str(zst)]),
                lambda: timed_pipeline([zstd, "-dcq", str(zst)], [floor]))
        out_a, out_b = tmp / "a.tgz", tmp / "b.gz"

        def remove_outputs():
            for out in (out_a, out_b):
                if out.exists():
                    out.unlink()

        compare("-caf out.tgz src vs gzip alone on the plain archive", 1.02,
                lambda: timed([stowa, "-caf", str(out_a), "src"], cwd=tmp),
                lambda: timed([gzip], stdin=str(plain), stdout=str(out_b)),
                before=remove_outputs)


if __name__ == "__main__":
    main()

"""What the benchmarks share: a scratch directory on a tmpfs, the floors
built from floors/, the trees they time, and alternated pairs of runs.

A figure is the median of the ratios of PAIRS pairs, each one run of A and
one of B, alternating A B A B so that a drifting machine load falls on both
sides.
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

HERE = pathlib.Path(__file__).resolve().parent
BLOCK = 512


def built_stowa(build_dir):
    """The stowa program of build_dir, or an exit saying it is not built."""
    stowa = str(pathlib.Path(build_dir).resolve() / "stowa")
    if not os.access(stowa, os.X_OK):
        sys.exit(f"{stowa} is not built (run make)")
    return stowa


def tmpfs_directory(prefix):
    """A fresh directory on a tmpfs (the figures are about the archiver, not
    a disk)."""
    with open("/proc/mounts") as mounts:
        points = [line.split()[1] for line in mounts if line.split()[2] == "tmpfs"]
    for candidate in ("/dev/shm", "/tmp", "/run"):
        if candidate in points and os.access(candidate, os.W_OK):
            return pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=candidate))
    sys.exit("no writable tmpfs found (/dev/shm, /tmp or /run)")


def timed(argv, cwd=None, **options):
    """Wall time of one run of argv in cwd, its output discarded unless
    options (those of subprocess.run) say otherwise; a failure stops the
    benchmark."""
    options.setdefault("stdout", subprocess.DEVNULL)
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, **options)
    return time.perf_counter() - start


def compile_floor(name, output, libraries=(), flags=()):
    """Builds floors/NAME.c into output with the system's C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-O2", *flags, "-o", str(output),
                    str(HERE / "floors" / f"{name}.c"), *libraries], check=True)


def build_floors(bin_dir, floors):
    """Builds each floor of floors (names, or a mapping of names to the
    libraries they link) into bin_dir; returns their paths by name."""
    libraries = floors if isinstance(floors, dict) else {name: () for name in floors}
    built = {}
    for name, linked in libraries.items():
        built[name] = str(pathlib.Path(bin_dir) / name)
        compile_floor(name, built[name], linked)
    return built


class Pairs(NamedTuple):
    ratios: list
    a: list
    b: list

    def medians(self):
        """Median ratio, median time of A, median time of B."""
        return (statistics.median(self.ratios), statistics.median(self.a),
                statistics.median(self.b))


def alternated(pairs, run_a, run_b, before_a=None, before_b=None, warm_up=False):
    """Times of `pairs` alternated pairs of run_a and run_b (each returns
    its time), and their ratios a/b; before_a and before_b run, untimed,
    ahead of each run of their side.  A warm-up pair, when asked for, runs
    first and is not counted."""
    ratios, a_times, b_times = [], [], []
    for i in range(pairs + (1 if warm_up else 0)):
        if before_a:
            before_a()
        a = run_a()
        if before_b:
            before_b()
        b = run_b()
        if warm_up and i == 0:
            continue
        ratios.append(a / b)
        a_times.append(a)
        b_times.append(b)
    return Pairs(ratios, a_times, b_times)


def median_ratio(pairs, run_a, run_b, before_a=None, before_b=None):
    """Median over `pairs` of time(A) / time(B), A and B alternating."""
    return statistics.median(alternated(pairs, run_a, run_b, before_a, before_b).ratios)


def fresh_dir(path):
    """path as an empty directory."""
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()


def make_big_files(directory, count=6, mib=64):
    """directory/f0 ... of `mib` MiB of incompressible data each."""
    directory.mkdir(parents=True)
    for i in range(count):
        with open(directory / f"f{i}", "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))


def make_trees(work):
    """The two trees of big and of many small files: work/large/big holds
    6 x 64 MiB, work/small/many 20,000 x 1 KiB.  Returns (label, the
    directory to run in, the top name to archive) for each."""
    large = work / "large"
    make_big_files(large / "big")
    small = work / "small"
    (small / "many").mkdir(parents=True)
    chunk = os.urandom(1024)
    for i in range(20000):
        (small / "many" / f"f{i:05d}").write_bytes(chunk)
    return [("6 x 64 MiB", large, "big"), ("20,000 x 1 KiB", small, "many")]


def member_extent(archive, name):
    """Byte offsets of the named member's header and of what follows its
    data, read from the headers (the floor of a delete is told where to
    shift from and to)."""
    with open(archive, "rb") as f:
        at = 0
        while True:
            f.seek(at)
            header = f.read(BLOCK)
            if len(header) < BLOCK or header[0] == 0:
                sys.exit(f"{name} is not in {archive}")
            size = int(header[124:136].rstrip(b"\0 ") or b"0", 8)
            after = at + BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
            if header[:100].rstrip(b"\0").decode() == name:
                return at, after
            at = after

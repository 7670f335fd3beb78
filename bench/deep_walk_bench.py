#!/usr/bin/env python3
"""Cost of reaching names through the deep-name calls: creation and
extraction of many small files by this tree's stowa against a base commit's.

Builds the base commit (default: main) into a temporary directory, makes a
tree of FILES small files, and times `stowa -cf` and `stowa -xf` of both
programs alternately, A B A B, for PAIRS pairs on a tmpfs.  Each figure is
the median of the pairs' ratios (this tree / base); the goal is at most 1.03.
Usage: bench/deep_walk_bench.py [BUILD_DIR] [BASE_COMMIT] [FILES] [PAIRS]
"""
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import stowa_builds  # noqa: E402

build = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else stowa_builds.ROOT / "build"
base_commit = sys.argv[2] if len(sys.argv) > 2 else "main"
files = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 9
GOAL = 1.03


def make_tree(root):
    chunk = os.urandom(4096)
    for i in range(files):
        d = root / f"d{i % 100:02d}" / f"e{i % 5}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:05d}").write_bytes(chunk[:(i * 131) % 2048])


def timed(argv, cwd):
    """Wall-clock and processor (user + system) seconds of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    new = build / "stowa"
    if not os.access(new, os.X_OK):
        sys.exit(f"no program at {new}; build first")
    with tempfile.TemporaryDirectory(dir=stowa_builds.bench_dir()) as tmp:
        work = pathlib.Path(tmp)
        base = stowa_builds.build_commit(base_commit, work / "base")
        make_tree(work / "tree")
        programs = {"base": str(base), "new": str(new)}

        create, extract = stowa_builds.archive_steps(programs, work, timed, "base")

        create("base")  # the archive both extract, and a warm cache
        rows = []
        for label, step in (("-cf", create), ("-xf", extract)):
            ratios, cpu_ratios, base_times, new_times = [], [], [], []
            step("base")
            step("new")
            for _ in range(pairs):
                b, b_cpu = step("base")
                n, n_cpu = step("new")
                base_times.append(b)
                new_times.append(n)
                ratios.append(n / b)
                cpu_ratios.append(n_cpu / b_cpu)
            rows.append((label, statistics.median(base_times), statistics.median(new_times),
                         statistics.median(ratios), statistics.median(cpu_ratios)))
        if (work / "new.a").read_bytes() != (work / "base.a").read_bytes():
            print("archives differ between the two programs")

    print(f"{files} small files, {pairs} alternated pairs, base {base_commit}")
    print("ratio: wall-clock time, the figure the goal is for; cpu: user + system time,")
    print("which the load of other processes disturbs less")
    print(f"{'operation':10} {'base s':>9} {'new s':>9} {'ratio':>7} {'cpu':>7} {'goal':>7}")
    for label, b, n, ratio, cpu in rows:
        verdict = "ok" if ratio <= GOAL else "MISSED"
        print(f"{label:10} {b:9.4f} {n:9.4f} {ratio:7.3f} {cpu:7.3f} {GOAL:7.2f}  {verdict}")


if __name__ == "__main__":
    main()

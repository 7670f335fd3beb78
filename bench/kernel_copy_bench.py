#!/usr/bin/env python3
"""Where in-kernel copies of member data start to pay.

Builds two variants of this tree's stowa, one that copies member data in
the kernel from the first whole record on and one that never does, and for
each member size times `stowa -cf` and `stowa -xf` of a set of files of
that size (about TOTAL_MIB in all) alternately, A B A B, for PAIRS pairs on
a tmpfs.  Each figure is the median of the pairs' ratios (kernel copies /
read and write).  The threshold worth setting is the smallest size from
which both ratios stay at or below 1.
Usage: bench/kernel_copy_bench.py [TOTAL_MIB] [PAIRS] [SIZES_KIB...]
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

total_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 64
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
sizes_kib = [int(s) for s in sys.argv[3:]] or [12, 16, 24, 32, 48, 64, 96, 128, 256, 1024, 65536]
THRESHOLD = "STOWA_KERNEL_COPY_THRESHOLD"


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd)
    return time.perf_counter() - start


def measure(programs, work, size):
    tree = work / "tree"
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir()
    chunk = os.urandom(size)
    for i in range(max(1, min(4000, total_mib * 1024 * 1024 // size))):
        (tree / f"f{i:04d}").write_bytes(chunk)

    create, extract = stowa_builds.archive_steps(programs, work, timed, "never")

    figures = []
    for step in (create, extract):
        step("never")
        step("always")
        ratios = []
        for _ in range(pairs):
            plain = step("never")
            ratios.append(step("always") / plain)
        figures.append(statistics.median(ratios))
    if (work / "always.a").read_bytes() != (work / "never.a").read_bytes():
        sys.exit(f"archives differ at {size} bytes")
    return figures


def main():
    with tempfile.TemporaryDirectory(dir=stowa_builds.bench_dir()) as tmp:
        work = pathlib.Path(tmp)
        programs = {}
        for which, value in (("always", "0"), ("never", "0xFFFFFFFFFFFFFFFFull")):
            built = stowa_builds.build(stowa_builds.ROOT, work / f"build-{which}",
                                       [f"{THRESHOLD}={value}"])
            programs[which] = str(shutil.copy2(built, work / f"stowa-{which}"))
            shutil.rmtree(work / f"build-{which}")
        rows = [(kib, *measure(programs, work, kib * 1024)) for kib in sizes_kib]

    print(f"kernel copies / read and write, median of {pairs} alternated pairs, "
          f"about {total_mib} MiB per size")
    print(f"{'member KiB':>10} {'-cf':>7} {'-xf':>7}")
    for kib, create, extract in rows:
        print(f"{kib:10d} {create:7.3f} {extract:7.3f}")
    paying = [kib for i, (kib, _, _) in enumerate(rows)
              if all(c <= 1.0 and x <= 1.0 for _, c, x in rows[i:])]
    print(f"smallest size from which both stay at or below 1: "
          f"{str(paying[0]) + ' KiB' if paying else 'none measured'}")


if __name__ == "__main__":
    main()

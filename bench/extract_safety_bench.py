#!/usr/bin/env python3
"""What resolving names beneath the extraction directory and replacing
existing files by a renamed new one cost.

Builds a base stowa and this tree's in the same run and times `stowa -xf`
of one archive with each, alternately, A B A B, for PAIRS pairs.  The base
is by default main as it stood just before the change landed, whose
extraction looked names up as ordinary paths and removed an old file before
writing the new one: an older commit would count the other work done
meanwhile too (--base takes any commit):
- into an empty directory (goal: within 1.02x of the base);
- over the tree a previous extraction left, so that every file is replaced
  (goal: within 1.3x of the base).
The archive holds FILES files of 1 KiB spread over 100 directories and six
files of 16 MiB.  Each figure is the median of the pairs' ratios (this
tree / base).  The work directory is a tmpfs when there is one, or the
directory given.
Usage: bench/extract_safety_bench.py [--pairs N] [--files N] [--dir DIR] [--base COMMIT]
"""
import argparse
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


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd)
    return time.perf_counter() - start


def make_tree(tree, files):
    kib = os.urandom(1024)
    for i in range(files):
        directory = tree / f"d{i % 100:02d}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"f{i:05d}").write_bytes(kib)
    big = os.urandom(16 * 1024 * 1024)
    for i in range(6):
        (tree / f"big{i}").write_bytes(big)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=9)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--dir", default=None)
    # Main just before extraction resolved names beneath the extraction
    # directory and replaced files by renaming.
    parser.add_argument("--base", default="b2dcab2")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir or stowa_builds.bench_dir()) as tmp:
        work = pathlib.Path(tmp)
        with tempfile.TemporaryDirectory() as build_tmp:
            base = stowa_builds.build_commit(args.base, build_tmp)
            programs = {"base": str(shutil.copy2(base, work / "stowa-base"))}
            ours = stowa_builds.build(stowa_builds.ROOT, pathlib.Path(build_tmp) / "ours")
            programs["ours"] = str(shutil.copy2(ours, work / "stowa-ours"))
        make_tree(work / "tree", args.files)
        archive = work / "a.ar"
        subprocess.run([programs["base"], "-cf", str(archive), "tree"], check=True, cwd=work)
        shutil.rmtree(work / "tree")

        def into_empty(which):
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            return timed([programs[which], "-xf", str(archive)], out)

        def over_existing(which):
            out = work / "out"
            if not (out / "tree").is_dir():
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                subprocess.run([programs["base"], "-xf", str(archive)], check=True, cwd=out)
            return timed([programs[which], "-xf", str(archive)], out)

        rows = []
        for label, step, goal in (("into an empty directory", into_empty, 1.02),
                                  ("over an existing tree", over_existing, 1.3)):
            step("base")
            step("ours")
            ratios, base_times, our_times = [], [], []
            for _ in range(args.pairs):
                b = step("base")
                o = step("ours")
                base_times.append(b)
                our_times.append(o)
                ratios.append(o / b)
            shutil.rmtree(work / "out", ignore_errors=True)
            rows.append((label, statistics.median(base_times), statistics.median(our_times),
                         statistics.median(ratios), goal))

    print(f"stowa -xf of {args.files} x 1 KiB + 6 x 16 MiB, this tree / {args.base}, "
          f"median of {args.pairs} alternated pairs")
    print(f"{'extraction':<26} {'base s':>8} {'ours s':>8} {'ratio':>7} {'goal':>6}")
    for label, b, o, ratio, goal in rows:
        print(f"{label:<26} {b:8.3f} {o:8.3f} {ratio:7.3f} {goal:6.2f}"
              f"{'' if ratio <= goal else '  over the goal'}")


if __name__ == "__main__":
    main()

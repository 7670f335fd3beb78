#!/usr/bin/env python3
"""Speed and memory of archives with an extended header on every member.

Builds a tree of MEMBERS small files whose times carry nanoseconds (so that
--format=extended writes an extended header before every member), archives
it once with --format=legacy and once with --format=extended, then times
(best of ROUNDS, warm cache)

  stowa -tf   and  stowa -xf

on both archives and prints each as a ratio extended / legacy; the target is
at most 1.10. Memory: the peak resident size of listing and extracting the
extended archive of MEMBERS members against one of MEMBERS / 10 members,
printed as a ratio; flat memory keeps it near 1.0.
Memory is measured through /usr/bin/time. No other archiver takes part.
Usage: bench/extended_bench.py [BUILD_DIR] [MEMBERS] [ROUNDS]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

build = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else (
    pathlib.Path(__file__).resolve().parents[1] / "build")
members = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
stowa = str(build / "stowa")


def make_tree(root, count):
    chunk = os.urandom(4096)
    for i in range(count):
        d = root / f"d{i % 100:02d}"
        d.mkdir(parents=True, exist_ok=True)
        path = d / f"f{i:05d}"
        path.write_bytes(chunk[: (i * 131) % 3000])
        when = 1500000000_000000001 + i * 1001   # never whole seconds
        os.utime(path, ns=(when, when))


def run_timed(argv, cwd=None):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_memory(argv, cwd=None):
    """The peak resident KiB of argv. A child forked from this (large)
    interpreter would count the interpreter's pages as its own, so the
    program is started from the small /usr/bin/time, which reports it."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return int(proc.stderr.split()[-1])


def best(argv, before=None, cwd=None):
    times = []
    for _ in range(rounds):
        if before:
            before()
        times.append(run_timed(argv, cwd))
    if before:
        before()
    return min(times), peak_memory(argv, cwd)


def described_files(archive):
    """Regular-file members with an extended header in front of them."""
    data = pathlib.Path(archive).read_bytes()
    count, at, previous = 0, 0, None
    while at + 512 <= len(data) and data[at:at + 512] != bytes(512):
        size = int(data[at + 124:at + 136].rstrip(b"\0 ") or b"0", 8)
        typeflag = data[at + 156:at + 157]
        if typeflag == b"0" and previous == b"x":
            count += 1
        previous = typeflag
        at += 512 + -(-size // 512) * 512
    return count


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="extended-bench-"))
    try:
        results = {}
        for count in (members // 10, members):
            src = work / f"src{count}"
            make_tree(src, count)
            for fmt in ("legacy", "extended"):
                archive = work / f"{fmt}{count}.a"
                subprocess.run([stowa, "-cf", str(archive), f"--format={fmt}", src.name],
                               cwd=work, check=True)
                out = work / "out"

                def fresh_out():
                    shutil.rmtree(out, ignore_errors=True)
                    out.mkdir()

                listing = best([stowa, "-tf", str(archive)])
                extraction = best([stowa, "-xf", str(archive)], before=fresh_out, cwd=out)
                results[fmt, count] = (listing, extraction)
            described = described_files(work / f"extended{count}.a")
            if described != count:
                sys.exit(f"expected an extended header on each of {count} files, "
                         f"found {described}")
        print(f"{members} members, an extended header on each; best of {rounds}")
        for what, index in (("list    (-tf)", 0), ("extract (-xf)", 1)):
            legacy = results["legacy", members][index][0]
            extended = results["extended", members][index][0]
            print(f"  {what}: legacy {legacy:.3f} s, extended {extended:.3f} s, "
                  f"ratio {extended / legacy:.2f} (target <= 1.10)")
        for what, index in (("list    (-tf)", 0), ("extract (-xf)", 1)):
            small = results["extended", members // 10][index][1]
            large = results["extended", members][index][1]
            print(f"  peak memory {what}: {members // 10} members {small} KiB, "
                  f"{members} members {large} KiB, ratio {large / small:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()

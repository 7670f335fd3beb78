#!/usr/bin/env python3
"""Compressed archives through the built-in codecs, against the floors.

On a tmpfs, builds a tree like a real one (source text, binaries, man pages
already compressed, three 64 MiB files; about --mib MiB in all), its plain
archive, and its archives through the codecs.  Each row times two commands
in alternation (A B, B A, ...) and prints the median of the per-pair ratios
A/B with its goal.  The floors are built or installed in the same run:
pigz and libdeflate-gzip (Debian's, as measuring sticks only), zstd and
lz4 (the programs), and two small C programs of floors/: inflate_walk (an
in-process ISA-L inflate feeding a header walk) and pipe_drain (a
decompressor into a pipe that is drained).  The last row is the peak
resident size of -czf on every core (floors/peak_rss).

Usage: bench/codec_bench.py [--build DIR] [--pairs N] [--mib N] [--only WORD]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_common import alternated, build_floors, fresh_dir, tmpfs_directory  # noqa: E402

ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
FLOORS = {"inflate_walk": ["-lisal"], "pipe_drain": [], "peak_rss": []}


def parse_arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(HERE.parent / "build"))
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--mib", type=int, default=1024, help="size of the tree")
    p.add_argument("--only", default=None, help="run only the rows whose name holds this word")
    return p.parse_args()


def system_files(roots, suffixes=None, limit=8 << 20):
    for root in roots:
        for directory, _, names in os.walk(root):
            for name in sorted(names):
                path = os.path.join(directory, name)
                if suffixes and not name.endswith(suffixes):
                    continue
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                size = os.path.getsize(path)
                if 0 < size <= limit:
                    yield path, size


def copy_until(target, files, budget):
    """Copies files under target, round after round, until budget bytes."""
    files = list(files)
    if not files:
        return 0
    total, round_no = 0, 0
    while total < budget:
        for path, size in files:
            if total >= budget:
                break
            where = target / f"r{round_no}" / path.lstrip("/")
            where.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, where)
            total += size
        round_no += 1
    return total


def make_tree(root, mib):
    """Text 30%, binaries 30%, compressed man pages 5%, the rest (at most
    3 x 64 MiB) in three big files made of text and binary pieces."""
    budget = mib << 20
    big = min(3 * (64 << 20), budget // 3)
    rest = budget - big
    copy_until(root / "text", system_files(["/usr/include", "/usr/share/perl5",
                                             "/usr/lib/python3"],
                                            (".h", ".c", ".py", ".pm", ".txt")), rest * 6 // 13)
    copy_until(root / "bin", system_files(["/usr/lib/x86_64-linux-gnu", "/usr/bin"]),
               rest * 6 // 13)
    copy_until(root / "man", system_files(["/usr/share/man"], (".gz",)), rest // 13)
    pieces = [p for p, _ in system_files(["/usr/lib/x86_64-linux-gnu", "/usr/include"])][:4000]
    (root / "large").mkdir()
    for n in range(3):
        with open(root / "large" / f"big{n}", "wb") as out:
            written, i = 0, n
            while written < big // 3:
                with open(pieces[i % len(pieces)], "rb") as f:
                    data = f.read(big // 3 - written)
                out.write(data)
                written += len(data)
                i += 7


def timed(argv, cwd=None, stdin=None, stdout=None):
    inp = open(stdin, "rb") if stdin else subprocess.DEVNULL
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        done = subprocess.run(argv, cwd=cwd, stdin=inp, stdout=out, stderr=subprocess.PIPE,
                              env=ENV)
        elapsed = time.perf_counter() - start
    finally:
        if stdin:
            inp.close()
        if stdout:
            out.close()
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(map(str, argv))}\n"
                 f"{done.stderr.decode(errors='replace')}")
    return elapsed


def main():
    args = parse_arguments()
    stowa = str(pathlib.Path(args.build).resolve() / "stowa")
    for program in ["pigz", "libdeflate-gzip", "zstd", "lz4", "taskset"]:
        if shutil.which(program) is None:
            sys.exit(f"{program} is missing (make bench-tools installs it)")
    work = tmpfs_directory("codec-bench-")
    bins = work / "bin"
    bins.mkdir()
    floor = build_floors(bins, FLOORS)
    cores = len(os.sched_getaffinity(0))
    wanted = lambda name: args.only is None or args.only in name
    rows = []

    def row(name, goal, run_a, run_b, against):
        if not wanted(name):
            return
        ratios = alternated(args.pairs, run_a, run_b).ratios
        ratio = statistics.median(ratios)
        rows.append((name, ratio, goal, ratio <= goal))
        print(f"  {name:34} {ratio:6.2f}x  goal <= {goal:.2f}x  "
              f"{'met' if ratio <= goal else 'MISSED':6}  against {against}"
              f"  (pairs: {' '.join(f'{r:.2f}' for r in ratios)})", flush=True)

    try:
        print(f"work directory {work}; building a tree of about {args.mib} MiB", flush=True)
        make_tree(work / "tree", args.mib)
        timed([stowa, "-cf", str(work / "plain.a"), "tree"], cwd=work)
        plain = work / "plain.a"
        print(f"plain archive {plain.stat().st_size >> 20} MiB, {cores} cores, "
              f"{args.pairs} pairs per row\n", flush=True)
        tgz, tzst, tlz4 = work / "a.tgz", work / "a.tzst", work / "a.tlz4"
        scratch = work / "scratch.out"
        timed([stowa, "-czf", str(tgz), "tree"], cwd=work)
        timed([stowa, "--zstd", "-cf", str(tzst), "tree"], cwd=work)
        timed([stowa, "--lz4", "-cf", str(tlz4), "tree"], cwd=work)
        pigz_size = len(subprocess.run(["pigz", "-6", "-c", str(plain)], capture_output=True,
                                       check=True).stdout)
        print(f"  sizes: -czf {tgz.stat().st_size} bytes, pigz -6 {pigz_size} bytes "
              f"({tgz.stat().st_size / pigz_size - 1:+.2%})", flush=True)

        row("-czf, every core", 1.15,
            lambda: timed([stowa, "-czf", str(scratch), "tree"], cwd=work),
            lambda: timed(["pigz", "-6", "-c", str(plain)], stdout=scratch),
            f"pigz -6 -p{cores}")
        row("-czf, one core (taskset -c 0)", 1.15,
            lambda: timed(["taskset", "-c", "0", stowa, "-czf", str(scratch), "tree"], cwd=work),
            lambda: timed(["taskset", "-c", "0", "libdeflate-gzip", "-6", "-c", str(plain)],
                          stdout=scratch),
            "libdeflate-gzip -6 on core 0")
        row("-tzf", 1.10,
            lambda: timed([stowa, "-tzf", str(tgz)]),
            lambda: timed([floor["inflate_walk"], str(tgz)]),
            "ISA-L inflate feeding a header walk")
        if wanted("-xzf"):
            x = work / "x"
            walk = statistics.median(timed([floor["inflate_walk"], str(tgz)])
                                     for _ in range(args.pairs))
            plain_x = []
            for _ in range(args.pairs):
                fresh_dir(x)
                plain_x.append(timed([stowa, "-xf", str(plain)], cwd=x))
            larger = max(walk, statistics.median(plain_x))
            ours = []
            for _ in range(args.pairs):
                fresh_dir(x)
                ours.append(timed([stowa, "-xzf", str(tgz)], cwd=x))
            ratio = statistics.median(ours) / larger
            rows.append(("-xzf", ratio, 1.20, ratio <= 1.20))
            print(f"  {'-xzf':34} {ratio:6.2f}x  goal <= 1.20x  "
                  f"{'met' if ratio <= 1.20 else 'MISSED':6}  against the larger of the walk "
                  f"({walk:.2f} s) and -xf of the plain archive "
                  f"({statistics.median(plain_x):.2f} s); medians", flush=True)
        row("--zstd -tf", 0.85,
            lambda: timed([stowa, "--zstd", "-tf", str(tzst)]),
            lambda: timed([floor["pipe_drain"], "/usr/bin/zstd", "-dc", str(tzst)]),
            "zstd -dc into a drained pipe")
        row("--lz4 -tf", 0.80,
            lambda: timed([stowa, "--lz4", "-tf", str(tlz4)]),
            lambda: timed([floor["pipe_drain"], "/usr/bin/lz4", "-dc", str(tlz4)]),
            "lz4 -dc into a drained pipe")
        row("--zstd -cf, every core", 1.15,
            lambda: timed([stowa, "--zstd", "-cf", str(scratch), "tree"], cwd=work),
            lambda: timed(["zstd", "-T0", "-c"], stdin=plain, stdout=scratch),
            "zstd -T0 -c < plain.a")
        if wanted("--zstd -xf"):
            x = work / "x"
            ratios = []
            for _ in range(args.pairs):
                fresh_dir(x)
                a = timed([stowa, "--zstd", "-xf", str(tzst)], cwd=x)
                fresh_dir(x)
                ratios.append(a / timed([stowa, "-xf", str(plain)], cwd=x))
            ratio = statistics.median(ratios)
            rows.append(("--zstd -xf", ratio, 1.15, ratio <= 1.15))
            print(f"  {'--zstd -xf':34} {ratio:6.2f}x  goal <= 1.15x  "
                  f"{'met' if ratio <= 1.15 else 'MISSED':6}  against -xf of the plain archive",
                  flush=True)
        if wanted("memory"):
            done = subprocess.run([floor["peak_rss"], stowa, "-czf", str(scratch), "tree"],
                                  cwd=work, capture_output=True, env=ENV, check=True)
            kib = int(done.stderr.split()[-1])
            bound = 64 * 1024 + 8 * 1024 * cores
            rows.append(("peak memory of -czf", kib / bound, 1.0, kib <= bound))
            print(f"  {'peak memory of -czf':34} {kib >> 10} MiB  bound {bound >> 10} MiB "
                  f"(64 MiB + 8 MiB x {cores} workers)  {'met' if kib <= bound else 'MISSED'}",
                  flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| operation | measured | goal | met |\n|---|---|---|---|")
    for name, ratio, goal, met in rows:
        print(f"| {name} | {ratio:.2f}x | <= {goal:.2f}x | {'yes' if met else 'no'} |")
    return 0 if all(r[3] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What the --progress line costs when standard error is a terminal.

Creation and extraction of 6 x 64 MiB and of 20,000 x 1 KiB, each run with
--progress and standard error on a pseudo-terminal, against the same run
without --progress (standard error on the same terminal), by the same
stowa.  The terminal is drained all along, as a terminal emulator would.

Each figure is the median of PAIRS ratios, each pair one run of each side,
alternating A B A B, after one warm-up pair.  Everything runs on a tmpfs;
the goal is 1.02x.

Usage: bench/progress_bench.py [--build DIR] [--pairs N] [--only WORD] [--keep]
"""
import argparse
import os
import pathlib
import pty
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
GOAL = 1.02


def parse_arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(HERE.parent / "build"))
    p.add_argument("--pairs", type=int, default=31)
    p.add_argument("--only", default=None, help="run only the rows whose name holds this word")
    p.add_argument("--keep", action="store_true", help="leave the work directory in place")
    return p.parse_args()


def tmpfs_directory():
    with open("/proc/mounts") as mounts:
        points = [line.split()[1] for line in mounts if line.split()[2] == "tmpfs"]
    for candidate in ("/dev/shm", "/tmp", "/run"):
        if candidate in points and os.access(candidate, os.W_OK):
            return pathlib.Path(tempfile.mkdtemp(prefix="progress-bench-", dir=candidate))
    sys.exit("no writable tmpfs found (/dev/shm, /tmp or /run)")


class Terminal:
    """A pseudo-terminal whose output is read away as it comes."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.shown = 0
        self.reader = threading.Thread(target=self.drain, daemon=True)
        self.reader.start()

    def drain(self):
        while True:
            try:
                piece = os.read(self.master, 65536)
            except OSError:
                return
            if not piece:
                return
            self.shown += len(piece)


def timed(argv, terminal, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=terminal.slave)
    return time.perf_counter() - start


def median_ratio(pairs, run_a, run_b, before=None):
    """Median of a/b over `pairs` alternated pairs, after one warm-up of
    each; `before` runs ahead of every timed run, untimed."""
    ratios, a_times, b_times = [], [], []
    for i in range(pairs + 1):
        if before:
            before()
        a = run_a()
        if before:
            before()
        b = run_b()
        if i > 0:
            ratios.append(a / b)
            a_times.append(a)
            b_times.append(b)
    return statistics.median(ratios), statistics.median(a_times), statistics.median(b_times)


def make_trees(work):
    large = work / "large"
    (large / "big").mkdir(parents=True)
    for i in range(6):
        with open(large / "big" / f"f{i}", "wb") as f:
            for _ in range(64):
                f.write(os.urandom(1 << 20))
    small = work / "small"
    (small / "many").mkdir(parents=True)
    chunk = os.urandom(1024)
    for i in range(20000):
        (small / "many" / f"f{i:05d}").write_bytes(chunk)
    return [("6 x 64 MiB", large, "big"), ("20,000 x 1 KiB", small, "many")]


def main():
    args = parse_arguments()
    stowa = str(pathlib.Path(args.build).resolve() / "stowa")
    if not os.access(stowa, os.X_OK):
        sys.exit(f"{stowa} is not built (run make)")
    wanted = (lambda name: args.only is None or args.only in name)
    work = tmpfs_directory()
    terminal = Terminal()
    rows = []
    try:
        for label, tree, top in make_trees(work):
            archive = str(work / "out.a")
            name = f"create {label}"
            if wanted(name):
                r, a, b = median_ratio(
                    args.pairs,
                    lambda: timed([stowa, "-cf", archive, "--progress", top], terminal, tree),
                    lambda: timed([stowa, "-cf", archive, top], terminal, tree))
                rows.append((name, r, a, b))
                print(f"{name:28} {r:6.3f}x  ({a:.3f}s against {b:.3f}s)", flush=True)
            name = f"extract {label}"
            if wanted(name):
                timed([stowa, "-cf", archive, top], terminal, tree)
                into = work / "x"

                def fresh():
                    shutil.rmtree(into, ignore_errors=True)
                    into.mkdir()

                r, a, b = median_ratio(
                    args.pairs,
                    lambda: timed([stowa, "-xf", archive, "--progress"], terminal, into),
                    lambda: timed([stowa, "-xf", archive], terminal, into),
                    before=fresh)
                rows.append((name, r, a, b))
                print(f"{name:28} {r:6.3f}x  ({a:.3f}s against {b:.3f}s)", flush=True)
        if terminal.shown == 0:
            sys.exit("the progress line never reached the terminal")
        print()
        print(f"{'with --progress against without':28} {'ratio':>7}  goal")
        failed = False
        for name, r, a, b in rows:
            ok = r <= GOAL
            failed = failed or not ok
            print(f"{name:28} {r:6.3f}x  <= {GOAL}x  {'ok' if ok else 'MISSED'}")
        print(f"\n(terminal output read: {terminal.shown} bytes)")
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

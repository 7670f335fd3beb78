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
import subprocess
import sys
import threading

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_common  # noqa: E402
from bench_common import (alternated, built_stowa, fresh_dir, make_trees,  # noqa: E402
                          tmpfs_directory)

GOAL = 1.02


def parse_arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(HERE.parent / "build"))
    p.add_argument("--pairs", type=int, default=31)
    p.add_argument("--only", default=None, help="run only the rows whose name holds this word")
    p.add_argument("--keep", action="store_true", help="leave the work directory in place")
    return p.parse_args()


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
    return bench_common.timed(argv, cwd, stdin=subprocess.DEVNULL, stderr=terminal.slave)


def main():
    args = parse_arguments()
    stowa = built_stowa(args.build)
    wanted = (lambda name: args.only is None or args.only in name)
    work = tmpfs_directory("progress-bench-")
    terminal = Terminal()
    rows = []
    try:
        for label, tree, top in make_trees(work):
            archive = str(work / "out.a")
            name = f"create {label}"
            if wanted(name):
                r, a, b = alternated(
                    args.pairs,
                    lambda: timed([stowa, "-cf", archive, "--progress", top], terminal, tree),
                    lambda: timed([stowa, "-cf", archive, top], terminal, tree),
                    warm_up=True).medians()
                rows.append((name, r, a, b))
                print(f"{name:28} {r:6.3f}x  ({a:.3f}s against {b:.3f}s)", flush=True)
            name = f"extract {label}"
            if wanted(name):
                timed([stowa, "-cf", archive, top], terminal, tree)
                into = work / "x"
                fresh = (lambda: fresh_dir(into))
                r, a, b = alternated(
                    args.pairs,
                    lambda: timed([stowa, "-xf", archive, "--progress"], terminal, into),
                    lambda: timed([stowa, "-xf", archive], terminal, into),
                    before_a=fresh, before_b=fresh, warm_up=True).medians()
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

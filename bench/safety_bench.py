#!/usr/bin/env python3
"""What keeping the old archive until the new one is complete costs.

Creation over an existing archive (6 x 64 MiB, and 20,000 x 1 KiB) is
timed against the same creation by the base commit's stowa, built in this
run: by default the last commit that truncated the old archive and wrote
in place, and rewrote it in place for --delete.  --delete of the middle member of 6 x 64 MiB is timed against the
floor of an in-place tail shift (floors/tail_shift.c), as are the two ways
of making a delete survive a kill: a rewritten copy renamed over the
archive (floors/copy_rename.c, what stowa does) and a restartable tail
shift through a flushed side file (floors/side_shift.c).

Each figure is the median of PAIRS ratios, each pair one run of each side,
alternating A B A B.  Every row is measured on a tmpfs and on the local
disk (a directory under --disk); on the disk the page cache is written out
before each run, so that each side pays for its own data, and the flushes
the new code makes are counted.

Usage: bench/safety_bench.py [--build DIR] [--base COMMIT] [--pairs N]
                             [--disk DIR] [--only WORD] [--keep]
"""
import argparse
import os
import pathlib
import shutil
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import stowa_builds  # noqa: E402
from bench_common import (alternated, build_floors, built_stowa, make_trees,  # noqa: E402
                          member_extent, timed, tmpfs_directory)

FLOORS = ["tail_shift", "copy_rename", "side_shift"]


def parse_arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(HERE.parent / "build"))
    # The last commit before archives were replaced, appended to and
    # deleted from so that a run stopped at any moment keeps them whole.
    p.add_argument("--base", default="7fbda3f")
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--disk", default="/var/tmp")
    p.add_argument("--only", default=None, help="run only the rows whose name holds this word")
    p.add_argument("--keep", action="store_true")
    return p.parse_args()


def main():
    args = parse_arguments()
    stowa = built_stowa(args.build)
    wanted = (lambda name: args.only is None or args.only in name)
    memory = tmpfs_directory("safety-bench-")
    disk = pathlib.Path(tempfile.mkdtemp(prefix="safety-bench-", dir=args.disk))
    rows = []
    try:
        base = str(stowa_builds.build_commit(args.base, memory / "base-build"))
        floor = build_floors(memory, FLOORS)
        trees = make_trees(memory)
        large = trees[0][1]

        for place, where in (("tmpfs", memory), ("disk", disk)):
            settle = (lambda: os.sync()) if place == "disk" else None
            for label, tree, top in trees:
                name = f"{place} create {label}"
                if not wanted(name):
                    continue
                new_archive, old_archive = str(where / "new.a"), str(where / "base.a")
                # Each side writes over an archive that is already there.
                timed([stowa, "-cf", new_archive, top], cwd=tree)
                timed([base, "-cf", old_archive, top], cwd=tree)
                r, a, b = alternated(args.pairs,
                                     lambda: timed([stowa, "-cf", new_archive, top], cwd=tree),
                                     lambda: timed([base, "-cf", old_archive, top], cwd=tree),
                                     before_a=settle, before_b=settle, warm_up=True).medians()
                goal = 1.05 if place == "tmpfs" else None
                rows.append((name, r, a, b, f"in-place creation ({args.base})", goal))
                print(f"{name:44} {r:6.2f}x  ({a:.3f}s against {b:.3f}s)", flush=True)
                os.unlink(new_archive)
                os.unlink(old_archive)

            if not wanted(f"{place} delete"):
                continue
            original = str(where / "big.a")
            timed([stowa, "-cf", original, "big"], cwd=large)
            victim = "big/f3"
            to, end = member_extent(original, victim)
            copy = str(where / "copy.a")

            def restore():
                shutil.copyfile(original, copy)
                if settle:
                    settle()

            shift = lambda: timed([floor["tail_shift"], copy, str(end), str(to)])
            for label, argv, goal in (
                    ("stowa --delete", [stowa, "--delete", "-f", copy, victim], 2.5),
                    (f"in-place --delete ({args.base})", [base, "--delete", "-f", copy, victim], None),
                    ("copy and rename floor", [floor["copy_rename"], copy, str(end), str(to)], None),
                    ("side-file shift floor", [floor["side_shift"], copy, str(end), str(to)], None)):
                name = f"{place} delete: {label}"
                r, a, b = alternated(args.pairs, lambda: timed(argv), shift,
                                     before_a=restore, before_b=restore, warm_up=True).medians()
                rows.append((name, r, a, b, "in-place tail shift floor",
                             goal if place == "tmpfs" else None))
                print(f"{name:44} {r:6.2f}x  ({a:.3f}s against {b:.3f}s)", flush=True)
            for leftover in (original, copy):
                os.unlink(leftover)
    finally:
        if not args.keep:
            shutil.rmtree(memory, ignore_errors=True)
            shutil.rmtree(disk, ignore_errors=True)

    print(f"\n{'row':44} {'ratio':>7} {'median s':>9} {'base s':>8}  against; goal")
    failed = False
    for name, r, a, b, against, goal in rows:
        verdict = "" if goal is None else (f"goal <= {goal}: " + ("met" if r <= goal else "MISSED"))
        failed = failed or (goal is not None and r > goal)
        print(f"{name:44} {r:6.2f}x {a:9.3f} {b:8.3f}  {against}; {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Cost of extended attributes and ACLs: creation and extraction of many
small files with --xattrs --acls against the same stowa without them.

Makes two trees of FILES small files on a tmpfs: one whose files carry no
attributes, one whose files each carry a 32-byte user.* attribute. For each
tree it times, alternately A B A B for PAIRS pairs,

  creation:    stowa --xattrs --acls -cf   against   stowa -cf
  extraction:  stowa --xattrs --acls -xf   of the archive made with them
               against stowa --no-xattrs --no-acls -xf of the one made without

and prints the median of the pairs' ratios (with / without) for each step
and for the two together (one creation and one extraction, the cycle the
goal speaks of), beside the goal: at most 1.05 for the tree without
attributes, 1.15 for the other. Only the cycle is held to the goal; the
steps are printed for what they tell.
Usage: bench/xattrs_bench.py [BUILD_DIR] [FILES] [PAIRS]
"""
import os
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import stowa_builds  # noqa: E402
from bench_common import median_ratio, timed  # noqa: E402

build = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else stowa_builds.ROOT / "build"
files = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 9
GOALS = {"plain": 1.05, "tagged": 1.15}
WITH = ["--xattrs", "--acls"]
WITHOUT = ["--no-xattrs", "--no-acls"]


def make_tree(root, tagged):
    chunk = os.urandom(4096)
    value = b"v" * 32
    for i in range(files):
        d = root / f"d{i % 100:02d}"
        d.mkdir(parents=True, exist_ok=True)
        path = d / f"f{i:05d}"
        path.write_bytes(chunk[:(i * 131) % 2048])
        if tagged:
            os.setxattr(path, "user.bench", value)


def bench_tree(stowa, work, kind):
    tree = work / kind
    make_tree(tree, kind == "tagged")
    archives = {"with": work / f"{kind}-with.a", "without": work / f"{kind}-without.a"}

    def create(which):
        archive = archives[which]
        if archive.exists():
            archive.unlink()
        options = WITH if which == "with" else []
        return timed([stowa, *options, "-cf", str(archive), kind], work)

    def extract(which):
        out = work / "out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        options = WITH if which == "with" else WITHOUT
        return timed([stowa, *options, "-xf", str(archives[which])], out)

    create("with")
    create("without")   # warm caches, and the archives for extraction
    if kind == "tagged" and b"SCHILY.xattr.user.bench" not in archives["with"].read_bytes():
        sys.exit("the attributes did not reach the archive: does the tmpfs take user.*?")
    figures = {
        "create": median_ratio(pairs, lambda: create("with"), lambda: create("without")),
        "extract": median_ratio(pairs, lambda: extract("with"), lambda: extract("without")),
        "create and extract": median_ratio(pairs, lambda: create("with") + extract("with"),
                                           lambda: create("without") + extract("without")),
    }
    shutil.rmtree(tree)
    return figures


def main():
    stowa = build / "stowa"
    if not os.access(stowa, os.X_OK):
        sys.exit(f"no program at {stowa}; build first")
    failed = False
    with tempfile.TemporaryDirectory(dir=stowa_builds.bench_dir()) as tmp:
        work = pathlib.Path(tmp)
        for kind in ("plain", "tagged"):
            for step, ratio in bench_tree(str(stowa), work, kind).items():
                goal = GOALS[kind]
                what = "no attributes" if kind == "plain" else "one 32-byte user.* each"
                if step != "create and extract":
                    print(f"{files} files, {what}, {step}: {ratio:.3f}x")
                    continue
                verdict = "ok" if ratio <= goal else "OVER"
                failed = failed or ratio > goal
                print(f"{files} files, {what}, {step}: {ratio:.3f}x (goal <= {goal}) {verdict}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

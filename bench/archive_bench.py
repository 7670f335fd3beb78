#!/usr/bin/env python3
"""Speed of archive creation, listing and extraction against plain copies.

Builds a tree of many small files and a few large ones, then times (best of
ROUNDS, warm cache)

  stowa -cf   against  a copy that reads every file of the tree and writes
                       all the bytes into one output file, and cp -a of the tree
  stowa -tf   against  cat of the archive to /dev/null
  stowa -xf   against  cp -a of the tree, and a copy that recreates the tree
                       (directories, files, modes, times) from one input file

and prints each as a ratio stowa / baseline (below 1.0: stowa is faster).
No other archiver takes part.
Usage: bench/archive_bench.py [BUILD_DIR] [SMALL_FILES] [LARGE_MIB] [ROUNDS]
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
small_files = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
large_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 64
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
stowa = str(build / "stowa")
LARGE_FILES = 4


def make_tree(root):
    chunk = os.urandom(1 << 20)
    for i in range(small_files):
        d = root / f"d{i % 50:02d}" / f"e{i % 7}"
        d.mkdir(parents=True, exist_ok=True)
        size = (i * 977) % 6000      # 0 .. 6 KB: sizes on both sides of a block
        (d / f"f{i:05d}").write_bytes(chunk[i % 1000: i % 1000 + size])
    big = root / "big"
    big.mkdir()
    for i in range(LARGE_FILES):
        with open(big / f"large{i}", "wb") as f:
            for _ in range(large_mib // LARGE_FILES or 1):
                f.write(chunk)
            f.write(chunk[:12345])


def best_time(argv, before=None, cwd=None, stdout=None):
    best = None
    for _ in range(rounds):
        if before:
            before()
        start = time.perf_counter()
        subprocess.run(argv, check=True, cwd=cwd, stdout=stdout)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


# The two plain copies below run as separate processes, so that every
# measurement pays one process start, as the archiver does.
PACK = r"""
import os, sys
out = open(sys.argv[2], "wb", buffering=0)
for dirpath, dirnames, filenames in os.walk(sys.argv[1]):
    os.lstat(dirpath)
    for name in filenames:
        path = os.path.join(dirpath, name)
        st = os.lstat(path)
        with open(path, "rb", buffering=0) as f:
            out.write(b"%d %d %o %d %s\n" % (len(path), st.st_size, st.st_mode,
                                              st.st_mtime, path.encode()))
            out.write(f.read())
out.close()
"""

UNPACK = r"""
import os, sys
data = open(sys.argv[1], "rb", buffering=0)
made = set()
while True:
    line = data.readline()
    if not line:
        break
    _, size, mode, mtime, path = line.rstrip(b"\n").split(b" ", 4)
    parent = os.path.dirname(path)
    if parent and parent not in made:
        os.makedirs(parent, exist_ok=True)
        made.add(parent)
    with open(path, "wb", buffering=0) as f:
        f.write(data.read(int(size)))
    os.chmod(path, int(mode, 8) & 0o7777)
    os.utime(path, (int(mtime), int(mtime)))
"""


def main():
    if not os.access(stowa, os.X_OK):
        sys.exit(f"no program at {stowa}; build first")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        src = work / "tree"
        make_tree(src)
        archive = work / "tree.a"
        packed = work / "tree.packed"
        out = work / "out"
        total = sum(f.stat().st_size for f in src.rglob("*") if f.is_file())

        def fresh_out():
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()

        def no_archive():
            for p in (archive, packed):
                if p.exists():
                    p.unlink()

        results = []
        t_create = best_time([stowa, "-cf", str(archive), "tree"], before=no_archive, cwd=work)
        t_pack = best_time([sys.executable, "-c", PACK, "tree", str(packed)],
                           before=no_archive, cwd=work)
        t_cp = best_time(["cp", "-a", str(src), str(out / "tree")], before=fresh_out)
        results.append(("create (stowa -cf)", t_create, [("one-file copy", t_pack),
                                                         ("cp -a", t_cp)]))

        subprocess.run([stowa, "-cf", str(archive), "tree"], check=True, cwd=work)
        subprocess.run([sys.executable, "-c", PACK, "tree", str(packed)], check=True, cwd=work)
        with open(os.devnull, "wb") as null:
            t_list = best_time([stowa, "-tf", str(archive)], stdout=null)
            t_cat = best_time(["cat", str(archive)], stdout=null)
        results.append(("list (stowa -tf)", t_list, [("cat archive", t_cat)]))

        t_extract = best_time([stowa, "-xf", str(archive)], before=fresh_out, cwd=out)
        t_unpack = best_time([sys.executable, "-c", UNPACK, str(packed)], before=fresh_out,
                             cwd=out)
        results.append(("extract (stowa -xf)", t_extract, [("one-file restore", t_unpack),
                                                           ("cp -a", t_cp)]))
        # The extracted tree is checked once, so a fast wrong result cannot pass.
        check = subprocess.run(["diff", "-r", str(src), str(out / "tree")],
                               capture_output=True)
        if check.returncode != 0:
            sys.exit(f"extracted tree differs:\n{check.stdout[:2000].decode()}")

        print(f"tree: {small_files} small files, {LARGE_FILES} large files, "
              f"{total / 2**20:.1f} MiB; archive {archive.stat().st_size / 2**20:.1f} MiB; "
              f"best of {rounds}")
        for what, mine, baselines in results:
            for name, base in baselines:
                print(f"{what:22} {mine * 1000:9.1f} ms   {name:18} {base * 1000:9.1f} ms"
                      f"   ratio {mine / base:5.2f}")


if __name__ == "__main__":
    main()

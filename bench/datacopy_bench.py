#!/usr/bin/env python3
"""Speed of the installer's data copy against cp, measured in the same run.

Prints, for a dense file and a sparse file, the best-of-N wall time of each
program and the ratio install / cp (below 1.0: the installer is faster).
Usage: bench/datacopy_bench.py [BUILD_DIR] [SIZE_MIB] [ROUNDS]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                     pathlib.Path(__file__).resolve().parents[1] / "build")
size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
installer = str(build / "install")
cp = shutil.which("cp")


def best_time(argv, dest):
    best = None
    for _ in range(rounds):
        if os.path.exists(dest):
            os.unlink(dest)
        start = time.perf_counter()
        subprocess.run(argv, check=True)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def chunk_of(i):
    return bytes([i % 251]) * 1024


def best_dir_time(argv, into):
    best = None
    for _ in range(rounds):
        shutil.rmtree(into, ignore_errors=True)
        into.mkdir()
        start = time.perf_counter()
        subprocess.run(argv + [str(into)], check=True)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def make_inputs(work):
    dense = work / "dense"
    chunk = os.urandom(1 << 20)
    with open(dense, "wb") as f:
        for _ in range(size_mib):
            f.write(chunk)
    sparse = work / "sparse"
    with open(sparse, "wb") as f:
        f.truncate(size_mib << 20)
        for off in range(0, size_mib << 20, 16 << 20):
            f.seek(off)
            f.write(chunk[:65536])
    return {"dense": dense, "sparse": sparse}


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        work = pathlib.Path(tmp)
        inputs = make_inputs(work)
        print(f"{'file':8} {'install s':>10} {'cp s':>10} {'ratio':>7}")
        for name, src in inputs.items():
            dest = str(work / (name + ".out"))
            t_inst = best_time([installer, str(src), dest], dest)
            t_cp = best_time([cp, "--sparse=auto", str(src), dest], dest)
            print(f"{name:8} {t_inst:10.3f} {t_cp:10.3f} {t_inst / t_cp:7.2f}")
        # Many small files in one run: the cost per file (private copy,
        # rename) rather than the cost per byte.
        small = work / "small"
        small.mkdir()
        for i in range(2000):
            (small / f"f{i:04d}").write_bytes(chunk_of(i))
        names = sorted(str(p) for p in small.iterdir())
        t_inst = best_dir_time([installer, *names], work / "into")
        t_cp = best_dir_time([cp, *names], work / "into")
        print(f"{'2000x1k':8} {t_inst:10.3f} {t_cp:10.3f} {t_inst / t_cp:7.2f}")


if __name__ == "__main__":
    main()

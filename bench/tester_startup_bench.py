#!/usr/bin/env python3
"""Start-up cost of the expression tester against the floor of any process.

Scripts run the tester thousands of times, so what counts is the cost of one
whole run. The baseline is a program that does nothing (compiled here, in
the same run), started the same way; the ratio tester / baseline shows what
the tester adds to a bare process start (1.0 would be nothing at all).
Usage: bench/tester_startup_bench.py [BUILD_DIR] [RUNS] [ROUNDS]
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
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
tester = str(build / "test")

EXPRESSIONS = [
    ["x"],
    ["abc", "=", "abd"],
    ["-f", "/etc/passwd"],
    ["12", "-lt", "13", "-a", "(", "-d", "/", "-o", "-n", "y", ")"],
]


def best_time(argv):
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(runs):
            pid = os.posix_spawn(argv[0], argv, env)
            os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    compiler = shutil.which("cc") or shutil.which("gcc")
    with tempfile.TemporaryDirectory() as tmp:
        floor = os.path.join(tmp, "nothing")
        source = floor + ".c"
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run([compiler, "-O2", "-o", floor, source], check=True)
        base = best_time([floor])
        print(f"baseline (empty program): {base / runs * 1e6:8.1f} us per run")
        for expression in EXPRESSIONS:
            spent = best_time([tester] + expression)
            print(f"test {' '.join(expression):45} {spent / runs * 1e6:8.1f} us per run"
                  f"   ratio {spent / base:5.2f}")


if __name__ == "__main__":
    main()

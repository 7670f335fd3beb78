#!/usr/bin/env python3
"""The archiver's and the tester's speed goals, each as a ratio against a
floor measured in the same run.

The floors are small C programs in bench/floors/, built here, that make only
the system calls an operation cannot do without: concatenation with
read/write and with copy_file_range, a header-only pread walk (printing the
names, or the same long lines as -tvf), the tail shift of a delete, the
creation of N files with their attributes set through descriptors (in one
directory, or spread over directories each held open), a pipe drained of a
decompressor's output, and empty programs (static and dynamic).  Where the
floor is another run of the archiver (-T against no -T), the decompressor
alone or `cp -a`, that is said.

Everything runs on a tmpfs, but for the rows of big files on the local disk
(--disk, a directory on a disk file system), timed up to the end of a sync
of the whole system, against `cp -a` of the same files timed the same way.
Each figure is the median of PAIRS ratios, each
pair one run of the operation and one of its floor, alternating A B A B so
that a drifting machine load falls on both sides.  Start-up figures time
batches of STARTS processes.  Every figure is printed with its goal.

Usage: bench/goals_bench.py [--build DIR] [--pairs N] [--starts N]
                            [--only WORD] [--disk DIR] [--keep]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_common import (build_floors, compile_floor, fresh_dir, make_big_files,  # noqa: E402
                          median_ratio, member_extent, tmpfs_directory)

FLOORS = ["copy_rw", "copy_kernel", "header_walk", "tail_shift", "make_files",
          "make_archive", "empty", "peak_rss", "pipe_drain"]
BIG_MIB = 64
BIG_FILES = 6


def parse_arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(HERE.parent / "build"))
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--starts", type=int, default=300)
    p.add_argument("--only", default=None, help="run only the rows whose name holds this word")
    p.add_argument("--keep", action="store_true", help="leave the work directory in place")
    p.add_argument("--disk", default="/var/tmp",
                   help="a directory on a local disk for the rows of big files there")
    args = p.parse_args()
    if args.pairs < 5:
        p.error("at least 5 pairs")
    return args


ENV = {"PATH": "/usr/bin:/bin", "LANG": os.environ.get("LANG", "C.UTF-8"), "TZ": "UTC"}


def timed(argv, cwd=None, stdout=None, env=None):
    """Wall time and peak resident size (KiB, including the image of this
    interpreter before exec: see floors/peak_rss.c) of one run."""
    out = open(stdout, "wb") if stdout else open(os.devnull, "wb")
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.PIPE,
                                env=env or ENV)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        err = proc.stderr.read()
        proc.stderr.close()
    finally:
        out.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(map(str, argv))}\n"
                 f"{err.decode(errors='replace')}")
    return elapsed, usage.ru_maxrss


def timed_batch(argv, count, cwd):
    """Wall time of `count` runs started one after the other."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    os.chdir(cwd)
    start = time.perf_counter()
    for _ in range(count):
        pid = os.posix_spawn(argv[0], argv, ENV, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            sys.exit(f"failed: {' '.join(argv)}")
    elapsed = time.perf_counter() - start
    os.close(devnull)
    return elapsed


class Table:
    def __init__(self):
        self.rows = []

    def add(self, operation, data, ratio, goal, against, today):
        met = ratio <= goal
        self.rows.append((operation, data, ratio, goal, against, today, met))
        print(f"  {operation:28} {data:22} {ratio:7.2f}x  goal <= {goal:.2f}x  "
              f"{'met' if met else 'MISSED':6}  (against {against}; figure in the issue: {today})", flush=True)

    def note(self, operation, data, text, met, goal_text, today):
        self.rows.append((operation, data, text, goal_text, "", today, met))
        print(f"  {operation:28} {data:22} {text}  goal {goal_text}  {'met' if met else 'MISSED'}"
              f"  (figure in the issue: {today})", flush=True)

    def summary(self):
        print("\n| operation | data | measured | goal | met |")
        print("|---|---|---|---|---|")
        for operation, data, value, goal, _, _, met in self.rows:
            shown = f"{value:.2f}x" if isinstance(value, float) else value
            goal_shown = f"<= {goal:.2f}x" if isinstance(goal, float) else goal
            print(f"| {operation} | {data} | {shown} | {goal_shown} | {'yes' if met else 'no'} |")
        return all(row[-1] for row in self.rows)


def disk_directory(place):
    """A fresh directory under place, which must not be on a tmpfs."""
    place = pathlib.Path(place).resolve()
    best, kind = "", ""
    with open("/proc/mounts") as mounts:
        for line in mounts:
            point, fs_type = line.split()[1], line.split()[2]
            if (str(place) + "/").startswith(point.rstrip("/") + "/") and len(point) >= len(best):
                best, kind = point, fs_type
    if kind in ("tmpfs", "ramfs", ""):
        sys.exit(f"{place} is on {kind or 'an unknown file system'}, not a disk (give --disk)")
    return pathlib.Path(tempfile.mkdtemp(prefix="goals-bench-", dir=place)), kind


def synced(run):
    """run, timed up to the end of a sync of what it wrote; what was
    written before is synced first, untimed."""
    def timed_run():
        os.sync()
        start = time.perf_counter()
        run()
        os.sync()
        return time.perf_counter() - start
    return timed_run


def main():
    args = parse_arguments()
    build = pathlib.Path(args.build).resolve()
    stowa = str(build / "stowa")
    tester = str(build / "test")
    for program in (stowa, tester):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not built (run make)")
    work = tmpfs_directory("goals-bench-")
    bin_dir = work / "bin"
    bin_dir.mkdir()
    floor = build_floors(bin_dir, FLOORS)
    floor["empty_static"] = str(bin_dir / "empty_static")
    compile_floor("empty", floor["empty_static"], flags=["-static"])
    table = Table()
    wanted = (lambda name: args.only is None or args.only in name)
    group = (lambda *names: any(wanted(name) for name in names))
    pairs = args.pairs
    print(f"work directory {work} (tmpfs), {pairs} alternated pairs per figure\n", flush=True)

    def t(argv, **kw):
        return lambda: timed(argv, **kw)[0]

    try:
        # -- 6 x 64 MiB of incompressible data -------------------------------
        if group("large -tf", "large -rf", "large delete", "large -cf", "large -xf"):
            tree = work / "tree"
            make_big_files(tree / "big", BIG_FILES, BIG_MIB)
            big_files = [str(tree / "big" / f"f{i}") for i in range(BIG_FILES)]
            big = str(work / "big.a")
            timed([stowa, "-cf", big, "big"], cwd=tree)
            copy = str(work / "copy.a")
            restore = lambda: shutil.copyfile(big, copy)
            data = f"{BIG_FILES} x {BIG_MIB} MiB"

            if wanted("large -tf"):
                r = median_ratio(pairs, t([stowa, "-tf", big]), t([floor["header_walk"], "-l", big]))
                table.add("-tf", data, r, 2.0, "pread header walk printing names", "55x")
            if wanted("large -rf"):
                (work / "small").write_bytes(b"s" * 100)
                r = median_ratio(pairs, t([stowa, "-rf", copy, "small"], cwd=work),
                                 t([floor["header_walk"], copy]), before_a=restore, before_b=restore)
                table.add("-rf one small file", data, r, 2.0, "pread header walk to the end", "88x")
            if wanted("large delete"):
                middle = BIG_FILES // 2
                to, end = member_extent(big, f"big/f{middle}")
                shift = [floor["tail_shift"], copy, str(end), str(to)]
                r = median_ratio(pairs, t([stowa, "--delete", "-f", copy, f"big/f{middle}"]),
                                 t(shift), before_a=restore, before_b=restore)
                table.add("--delete middle member", data, r, 1.2, "pread/pwrite tail shift", "2.19x")
            if wanted("large -cf"):
                out = str(work / "out.a")
                r = median_ratio(pairs, t([stowa, "-cf", out, "big"], cwd=tree),
                                 t([floor["copy_rw"], out, *big_files]))
                table.add("-cf", data, r, 0.9, "read/write concatenation", "1.04x")
                r = median_ratio(pairs, t([floor["copy_kernel"], out, *big_files]),
                                 t([floor["copy_rw"], out, *big_files]))
                print(f"  {'(copy_file_range floor)':28} {data:22} {r:7.2f}x of the read/write floor")
            if wanted("large -xf"):
                target = work / "x"
                out = str(work / "out.a")
                r = median_ratio(pairs, t([stowa, "-xf", big], cwd=target),
                                 t([floor["copy_rw"], out, big]),
                                 before_a=lambda: fresh_dir(target))
                table.add("-xf", data, r, 0.9, "read/write copy of the archive", "1.03x")
            for name in ("copy.a", "out.a", "x"):
                path = work / name
                if path.is_dir():
                    shutil.rmtree(path)
                elif path.exists():
                    path.unlink()
            shutil.rmtree(tree)
            os.unlink(big)

        # -- 6 x 64 MiB on the local disk, sync counted ------------------------
        if group("disk -cf", "disk -xf"):
            disk, kind = disk_directory(args.disk)
            try:
                tree = disk / "tree"
                make_big_files(tree / "big", BIG_FILES, BIG_MIB)
                big = str(disk / "big.a")
                timed([stowa, "-cf", big, "big"], cwd=tree)
                copy = disk / "copy"
                cp = ["cp", "-a", str(tree / "big"), str(copy)]
                remove_copy = lambda: copy.exists() and shutil.rmtree(copy)
                data = f"{BIG_FILES} x {BIG_MIB} MiB on {kind}"
                if wanted("disk -cf"):
                    out = disk / "out.a"
                    r = median_ratio(pairs, synced(t([stowa, "-cf", str(out), "big"], cwd=tree)),
                                     synced(t(cp)),
                                     before_a=lambda: out.exists() and out.unlink(),
                                     before_b=remove_copy)
                    table.add("-cf, sync counted", data, r, 1.05, "cp -a + sync", "1.41-1.56x")
                if wanted("disk -xf"):
                    target = disk / "x"
                    r = median_ratio(pairs, synced(t([stowa, "-xf", big], cwd=target)),
                                     synced(t(cp)), before_a=lambda: fresh_dir(target),
                                     before_b=remove_copy)
                    table.add("-xf, sync counted", data, r, 1.05, "cp -a + sync", "1.41-1.56x")
            finally:
                shutil.rmtree(disk, ignore_errors=True)

        # -- 100,000 members of 100 bytes in 100 directories, in turn ----------
        if group("alternating -tvf", "alternating -xf"):
            turns = str(work / "turns.a")
            # Member i lies in directory i % 100: consecutive members never
            # share one.
            timed([floor["make_archive"], turns, "100000", "100", "d/", "100"])
            data = "100,000 x 100 B, 100 dirs"
            if wanted("alternating -tvf"):
                r = median_ratio(pairs, t([stowa, "-tvf", turns]),
                                 t([floor["header_walk"], "-v", turns]))
                table.add("-tvf", data, r, 1.05, "pread walk printing the same lines", "1.18-1.23x")
                r = median_ratio(pairs, t([stowa, "-tvf", turns]),
                                 t([floor["header_walk"], "-V", turns]))
                print(f"  {'(-tvf)':28} {data:22} {r:7.2f}x the walk building its lines by hand")
            if wanted("alternating -xf"):
                target = work / "x"
                made = work / "made"
                r = median_ratio(pairs, t([stowa, "-xf", turns], cwd=target),
                                 t([floor["make_files"], str(made), "100000", "100", "100"]),
                                 before_a=lambda: fresh_dir(target),
                                 before_b=lambda: made.exists() and shutil.rmtree(made))
                table.add("-xf alternating dirs", data, r, 1.10,
                          "creating the files, directories held open", "1.26-1.35x")
                shutil.rmtree(target)
                shutil.rmtree(made)
            os.unlink(turns)

        # -- 200,000 members of 100 bytes -------------------------------------
        if group("many -tf", "many -tvf"):
            small = str(work / "small.a")
            timed([floor["make_archive"], small, "200000", "100", "d/", "100"])
            data = "200,000 x 100 B"
            if wanted("many -tf"):
                r = median_ratio(pairs, t([stowa, "-tf", small]), t([floor["header_walk"], "-l", small]))
                table.add("-tf", data, r, 1.3, "pread header walk printing names", "1.76x")
            if wanted("many -tvf"):
                r = median_ratio(pairs, t([stowa, "-tvf", small]), t([floor["header_walk"], "-v", small]))
                table.add("-tvf", data, r, 1.3, "pread walk printing the same lines", "2.15x")
            os.unlink(small)

        # -- 100,000 members, every name given with -T -------------------------
        if group("names -xf -T", "names -tf -T"):
            named = str(work / "named.a")
            names = str(work / "names")
            # No directory members: a listed directory would be the first
            # match of every member below it, leaving the file names unfound.
            timed([floor["make_archive"], named, "100000", "0", "n/", "0", names])
            target = work / "x"
            data = "100,000 members"
            if wanted("names -xf -T"):
                r = median_ratio(pairs, t([stowa, "-xf", named, "-T", names], cwd=target),
                                 t([stowa, "-xf", named], cwd=target),
                                 before_a=lambda: fresh_dir(target),
                                 before_b=lambda: fresh_dir(target))
                table.add("-xf -T all names", data, r, 1.3, "the same extraction without -T", "13x")
            if wanted("names -tf -T"):
                r = median_ratio(pairs, t([stowa, "-tf", named, "-T", names]), t([stowa, "-tf", named]))
                table.add("-tf -T all names", data, r, 1.5, "the same listing without -T", "100x")
            if target.exists():
                shutil.rmtree(target)
            os.unlink(named)
            os.unlink(names)

        # -- 20,000 files of 1 KiB ---------------------------------------------
        if group("files -xf", "files zstd"):
            files = str(work / "files.a")
            timed([floor["make_archive"], files, "20000", "1024", "k/", "1"])
            data = "20,000 x 1 KiB"
            if wanted("files -xf"):
                target = work / "x"
                made = work / "made"
                r = median_ratio(pairs, t([stowa, "-xf", files], cwd=target),
                                 t([floor["make_files"], str(made), "20000", "1024"]),
                                 before_a=lambda: fresh_dir(target),
                                 before_b=lambda: made.exists() and shutil.rmtree(made))
                table.add("-xf", data, r, 1.1, "creating the files, attributes by descriptor", "1.28x")
                shutil.rmtree(target)
                shutil.rmtree(made)
            if wanted("files zstd") and shutil.which("zstd"):
                packed = files + ".zst"
                subprocess.run(["zstd", "-q", "-3", "-f", files, "-o", packed], check=True)
                zstd = shutil.which("zstd")
                r = median_ratio(pairs, t([stowa, "--use-compress-program=zstd", "-tf", packed]),
                                 t([zstd, "-dc", packed]))
                table.add("-tf through zstd", data, r, 1.3, "the decompressor alone", "4.02x")
                # The decompressor alone writes to the null device; through a
                # pipe it pays the copy into the pipe and the reader's wakeups.
                r = median_ratio(pairs, t([stowa, "--use-compress-program=zstd", "-tf", packed]),
                                 t([floor["pipe_drain"], zstd, "-dc", packed]))
                print(f"  {'(-tf through zstd)':28} {data:22} {r:7.2f}x the decompressor into a drained pipe")
                os.unlink(packed)
            os.unlink(files)

        # -- start-up ----------------------------------------------------------
        if wanted("start-up"):
            (work / "x").write_bytes(b"")
            one = work / "one.a"
            timed([floor["make_archive"], str(one), "1", "10", "o", "0"])
            starts = args.starts
            batch = lambda argv: (lambda: timed_batch(argv, starts, work))
            r = median_ratio(pairs, batch([tester, "-f", "x"]), batch([floor["empty"]]))
            table.add("test -f x", "start-up", r, 1.15, "an empty dynamic C program", "1.39x")
            r = median_ratio(pairs, batch([stowa, "-tf", str(one)]), batch([floor["empty"]]))
            table.add("stowa -tf one member", "start-up", r, 1.3, "an empty dynamic C program", "2.2x")
            installer = str(build / "install")
            r = median_ratio(pairs, batch([installer, "x", "y"]), batch([floor["empty"]]))
            table.add("install x y", "start-up", r, 1.3, "an empty dynamic C program", "2.2x")
            r = median_ratio(pairs, batch([floor["empty"]]), batch([floor["empty_static"]]))
            print(f"  {'(empty dynamic program)':28} {'start-up':22} {r:7.2f}x of an empty static one")

        # -- peak memory -------------------------------------------------------
        if wanted("memory"):
            peaks = []
            for count in (10_000, 100_000, 1_000_000):
                arch = str(work / "m.a")
                timed([floor["make_archive"], arch, str(count), "0", "m/", "100"])
                run = subprocess.run([floor["peak_rss"], stowa, "-tvf", arch], env=ENV,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
                peaks.append((count, int(run.stderr.split()[-1])))
                os.unlink(arch)
            spread = max(p for _, p in peaks) - min(p for _, p in peaks)
            shown = ", ".join(f"{c:,}: {p / 1024:.1f} MiB" for c, p in peaks)
            table.note("peak memory of -tvf", "10k to 1M members", f"{shown}; spread {spread} KiB",
                       spread <= 1024, "flat within 1 MiB", "flat")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    all_met = table.summary()
    print("\nall goals met" if all_met else "\nsome goals missed (see above)")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Mutational fuzzer for the archive reader, grammar fuzzers for `test` and
for the arguments of `install`.

Not part of the regular suite: it runs for a time budget and reports what it
finds. Run it against the sanitizer build:

    tests/fuzz/archive_fuzz.py --budget 600 --seed 1 --target archive
    tests/fuzz/archive_fuzz.py --budget 300 --seed 2 --target test
    tests/fuzz/archive_fuzz.py --budget 300 --seed 3 --target install

A fault is any sanitizer report, a death by signal, a run that outlives its
timeout, an exit status outside the program's allowed set, or any change in
the sentinel directory that sits next to the extraction directory (for
`install`: a change to its source file). Each fault is saved (archive or argument vector, command, status, first lines of
standard error) under --out, one file per distinct signature.
"""
import argparse
import gzip
import hashlib
import json
import os
import pathlib
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "cli"))

import archive_builder as ab  # noqa: E402

BLOCK = ab.BLOCK
SANITIZER_MARKS = (b"AddressSanitizer", b"UndefinedBehaviorSanitizer", b"runtime error:",
                   b"LeakSanitizer", b"ERROR: Sanitizer", b"stack-overflow")


# ---------------------------------------------------------------------------
# Running one command

def sanitizer_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("STOWA_", "POSIXLY_", "VERSION_CONTROL",
                                "SIMPLE_BACKUP_SUFFIX", "TAPE"))}
    env["LC_ALL"] = "C"
    env["ASAN_OPTIONS"] = "detect_leaks=0:allocator_may_return_null=0:abort_on_error=0"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1"
    return env


class Outcome:
    def __init__(self, status, err, timed_out):
        self.status = status
        self.err = err
        self.timed_out = timed_out


def execute(argv, cwd, timeout, argv0=None):
    try:
        proc = subprocess.run(argv, cwd=cwd, env=sanitizer_env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=timeout, executable=argv0)
    except subprocess.TimeoutExpired as exc:
        return Outcome(None, exc.stderr or b"", True)
    except OSError as exc:            # an argument vector beyond the system's limit
        return Outcome(0, str(exc).encode(), False)
    return Outcome(proc.returncode, proc.stderr, False)


def classify(outcome, allowed):
    """The kind of fault this outcome shows, or None."""
    if outcome.timed_out:
        return "hang"
    if any(mark in outcome.err for mark in SANITIZER_MARKS):
        return "sanitizer"
    if outcome.status < 0:
        return f"signal{-outcome.status}"
    if outcome.status not in allowed:
        # Running out of memory is reported and ends with status 1 by design;
        # it is counted, not called a fault.
        if outcome.status == 1 and b"memory exhausted" in outcome.err:
            return None
        return f"status{outcome.status}"
    return None


def signature(kind, err):
    """Groups faults: the kind and the first sanitizer or error line."""
    for line in err.splitlines():
        if b"SUMMARY:" in line or b"runtime error:" in line:
            return kind + ":" + line.decode("utf-8", "replace")[:200]
    lines = err.splitlines()
    return kind + ":" + (lines[0].decode("utf-8", "replace")[:120] if lines else "")


class Findings:
    def __init__(self, out):
        self.out = pathlib.Path(out)
        self.out.mkdir(parents=True, exist_ok=True)
        self.seen = {}
        self.memory_exhausted = 0
        self.statuses = {}          # (label, status): runs, to see how deep the inputs go

    def record(self, sig, payload, details):
        count = self.seen.get(sig, 0)
        self.seen[sig] = count + 1
        if count:
            return
        digest = hashlib.sha1(sig.encode()).hexdigest()[:12]
        stem = self.out / f"fault-{digest}"
        if isinstance(payload, (bytes, bytearray)):
            stem.with_suffix(".a").write_bytes(payload)
        else:
            details["argv"] = payload
        stem.with_suffix(".json").write_text(json.dumps(details, indent=1) + "\n")
        print(f"FAULT {sig} -> {stem}", flush=True)


# ---------------------------------------------------------------------------
# Seed archives

def seeds_from_builder(sentinel):
    """Archives built byte by byte: every member type, long names and links,
    base-256 fields, both magics, a prefix, sparse maps, hostile names."""
    h = ab.header
    big = 1 << 40
    sparse_map = (ab.octal(0, 12) + ab.octal(512, 12)) + (ab.octal(4096, 12) + ab.octal(512, 12))
    ext = bytearray(BLOCK)
    ext[0:24] = ab.octal(8192, 12) + ab.octal(512, 12)
    mangled = (f"Rename a to b\nSymlink t to {sentinel}/evil\n"
               f"Rename {sentinel}/keep to stolen\nSymlink ../x to s\nbogus line").encode()
    manifest = b"Yfile\0Ndir\0\0"
    seeds = [
        ab.archive(ab.member("a.txt", b"hello\n"), ab.directory("d/"),
                   ab.member("d/f", b"x" * 1000), ab.header("lnk", "2", linkname="a.txt"),
                   ab.header("hard", "1", linkname="a.txt"),
                   ab.header("cdev", "3", devmajor=1, devminor=3),
                   ab.header("bdev", "4", devmajor=7, devminor=0),
                   ab.header("fifo", "6"), ab.member("contig", b"c" * 10, "7"),
                   ab.member("old", b"o", "\0"), ab.header("olddir/", "\0"),
                   ab.member("unknown", b"q", "Q")),
        ab.archive(ab.long_name("n" * 300, b"data"), ab.long_name("m" * 511 + "/z", b""),
                   ab.long_record("t" * 700, "K") + ab.header("ll", "2", linkname="t" * 99),
                   ab.long_record("q" * 200, "L") + ab.long_record("/" + "k" * 150, "K") +
                   ab.header("x", "1", linkname="k")),
        ab.archive(ab.member("b256", b"z" * 600, uid=1 << 30, gid=1 << 33, mtime=-1,
                             size=ab.base256(600, 12)),
                   ab.header("huge", "0", size=big), ab.member("neg", b"", mtime=-5,
                                                                 mode=ab.base256(0o644, 8))),
        ab.archive(ab.member("name", b"p", magic="posix", prefix=b"a/b"),
                   ab.member("v7file", b"v", magic="v7", typeflag="\0"),
                   ab.member(b"signed\xff\xfe", b"s", signed_checksum=True, uname=b"\xe9" * 32)),
        ab.archive(ab.header("sp", "S", size=1024, sparse_map=sparse_map,
                             map_extended=b"\1", full_size=8704) + bytes(ext) + b"s" * 1024),
        ab.archive(ab.header("LABEL", "V"), ab.member("cont", b"m" * 100, "M",
                                                      volume_offset=4096),
                   ab.member("names", mangled, "N"), ab.member("dd", manifest, "D")),
        # Names that must not reach outside the extraction directory.
        ab.archive(ab.member("../sentinel/file", b"evil"),
                   ab.member(f"{sentinel}/file", b"evil"),
                   ab.header("up", "2", linkname=f"{sentinel}"),
                   ab.member("up/file", b"evil"),
                   ab.header("rel", "2", linkname="../sentinel"),
                   ab.member("rel/file", b"evil"),
                   ab.header("hl", "1", linkname=f"{sentinel}/file"),
                   ab.member("hl", b"evil"),
                   ab.header("hl2", "1", linkname="../sentinel/file"),
                   ab.member("hl2", b"evil"),
                   ab.header("d/../../sentinel", "5"),
                   ab.member("dd", b"Ndummy\0\0", "D")),
    ]
    return seeds


def make_tree(root, sentinel):
    root.mkdir()
    (root / "plain").write_bytes(b"plain\n")
    (root / "empty").write_bytes(b"")
    (root / "blocks").write_bytes(bytes(range(256)) * 5)
    sub = root / ("s" * 60) / ("t" * 60)
    sub.mkdir(parents=True)
    (sub / ("u" * 120)).write_bytes(b"long\n")
    (root / "dir").mkdir(mode=0o750)
    (root / "dir" / "inner").write_bytes(b"i" * 513)
    os.symlink("plain", root / "rel-link")
    os.symlink(str(sentinel), root / "abs-link")
    os.symlink("../" + "x" * 150, root / ("L" * 110))
    os.link(root / "plain", root / "hard")
    os.mkfifo(root / "fifo")
    sparse = root / "sparse"
    with open(sparse, "wb") as f:
        f.seek(1 << 20)
        f.write(b"end")
    os.utime(root / "plain", (0, 1 << 34))   # needs base-256 in the time field
    os.utime(root / "empty", (0, -3))


def seeds_from_creation(build, work, sentinel):
    tree = work / "tree"
    make_tree(tree, sentinel)
    seeds = []
    for extra in ([], ["-S"], ["--posix"], ["-o"], ["--numeric-owner"], ["-V", "VOL"],
                  ["-G"], ["-b", "1"]):
        target = work / "created.a"
        proc = subprocess.run([str(build / "stowa"), "-cf", str(target), *extra, "."],
                              cwd=tree, env=sanitizer_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        if target.exists() and target.stat().st_size:
            seeds.append(target.read_bytes())
        elif proc.returncode != 0:
            print(f"note: creation with {extra} failed: {proc.stderr[:200]!r}", flush=True)
        target.unlink(missing_ok=True)
    shutil.rmtree(tree)
    return seeds


# ---------------------------------------------------------------------------
# Mutations

B64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
NUMERIC_FIELDS = ["mode", "uid", "gid", "size", "mtime", "chksum", "devmajor", "devminor",
                  "atime", "ctime", "volume_offset", "full_size"]
TYPEFLAGS = b"\x0001234567DKLMNSVQx"


def header_indexes(data):
    """Block indexes that currently hold a valid-looking header."""
    found = []
    for index in range(len(data) // BLOCK):
        block = data[index * BLOCK:(index + 1) * BLOCK]
        if any(block) and block[257:262] in (b"ustar", b"\0\0\0\0\0") and \
                block[148:149] in b"01234567 ":
            found.append(index)
    return found or [0]


def run_of(rng, length):
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.choice(b"0123456789") for _ in range(length))
    if kind == 1:
        return b"\x80" * length
    if kind == 2:
        return b"\xff" * length
    if kind == 3:
        return bytes([rng.choice(b"+-")]) + bytes(rng.choice(B64) for _ in range(length - 1))
    if kind == 4:
        return b"7" * length
    return b" " * (length // 2) + b"1" * (length - length // 2)


def huge_size(rng):
    return rng.choice([
        ab.octal(8 ** 11 - 1, 12), b"77777777777\0", b"\x80" + b"\xff" * 11,
        b"\xff" * 12, b"\xff" + b"\x00" * 10 + b"\x01", b"\x80" + b"\x7f" + b"\xff" * 10,
        ab.base256(1 << 32, 12), ab.base256((1 << 32) - 1, 12), ab.base256((1 << 63) - 1, 12),
        ab.base256(-1, 12), ab.base256(-(1 << 40), 12), ab.octal(0o37777777777, 12),
        b"-" + b"/" * 11, b"+" + b"A" * 10 + b"\0", b"+" + b"/" * 11,
        ab.base256(1 << 31, 12), ab.octal(0o20000000000, 12), b"1" * 12,
    ])


def fix_checksum(block, rng):
    ab.set_checksum(block, signed=rng.random() < 0.2)


def mutate(data, rng):
    data = bytearray(data)
    rounds = rng.choice([1, 1, 1, 2, 3, 5])
    for _ in range(rounds):
        if not data:
            break
        op = rng.randrange(12)
        headers = header_indexes(data)
        index = rng.choice(headers)
        start = index * BLOCK
        if start + BLOCK > len(data):
            data.extend(bytes(start + BLOCK - len(data)))
        block = bytearray(data[start:start + BLOCK])
        fix = rng.random() < 0.85
        if op == 0:                                  # bit flips anywhere in the header
            for _ in range(rng.randint(1, 8)):
                block[rng.randrange(BLOCK)] ^= 1 << rng.randrange(8)
        elif op == 1:                                # a numeric field overwritten
            offset, width = ab.FIELDS[rng.choice(NUMERIC_FIELDS)]
            if rng.random() < 0.3:
                width = BLOCK - offset               # a run to the end of the block
            block[offset:offset + width] = run_of(rng, width)
            if rng.random() < 0.1:
                fix = False
        elif op == 2:                                # size huge or negative
            block[124:136] = huge_size(rng)
        elif op == 3:                                # type flag
            block[156] = rng.choice(TYPEFLAGS)
        elif op == 4:                                # names without NUL
            field = rng.choice(["uname", "gname", "name", "linkname", "prefix", "magic"])
            offset, width = ab.FIELDS[field]
            fill = rng.choice([b"A", b"\xff", b"/", b".", b"%", b"\\"])
            block[offset:offset + width] = fill * width
            if field == "prefix" and rng.random() < 0.5:
                block[257:265] = ab.MAGICS["posix"]
        elif op == 5:                                # a long record with a huge size
            record = bytearray(ab.header("././@LongLink", rng.choice("LK"),
                                         size=0, uid=0, gid=0, mode=0, mtime=0))
            record[124:136] = huge_size(rng) if rng.random() < 0.7 else \
                ab.octal(rng.choice([0, 1, 511, 512, 513, 4096, 1 << 20]), 12)
            fix_checksum(record, rng)
            payload = bytes(rng.choice(b"ab/.\0") for _ in range(rng.choice([0, 10, 512, 1500])))
            insert = bytes(record) + ab.pad(payload)
            data[start:start] = insert
            continue
        elif op == 6:                                # truncation at a boundary
            cut = rng.choice([rng.randrange(len(data) + 1),
                              rng.randrange(len(data) // BLOCK + 1) * BLOCK,
                              start + rng.choice([0, 1, 148, 156, 257, 511, 512, 513])])
            del data[cut:]
            continue
        elif op == 7:                                # sparse extension flags
            block[482] = rng.choice([1, 0xff, ord("1")])
            if rng.random() < 0.5:
                block[156] = ord("S")
                block[483:495] = huge_size(rng)
            if rng.random() < 0.5:
                block[386:482] = run_of(rng, 96)
        elif op == 8:                                # duplicate or drop blocks
            count = len(data) // BLOCK
            if count:
                other = rng.randrange(count)
                piece = bytes(data[other * BLOCK:(other + 1) * BLOCK])
                if rng.random() < 0.5:
                    data[start:start] = piece * rng.randint(1, 3)
                else:
                    del data[other * BLOCK:(other + 1) * BLOCK]
            continue
        elif op == 9:                                # random bytes in the data area
            if len(data) > start + BLOCK:
                pos = rng.randrange(start + BLOCK, len(data))
                for i in range(pos, min(len(data), pos + rng.randint(1, 64))):
                    data[i] = rng.randrange(256)
            continue
        elif op == 10:                               # a NUL before the digits, blanks, signs
            offset, width = ab.FIELDS[rng.choice(NUMERIC_FIELDS)]
            choice = rng.randrange(4)
            if choice == 0:
                block[offset] = 0
            elif choice == 1:
                block[offset:offset + width] = b" " * width
            elif choice == 2:
                block[offset:offset + width] = b"-" + b"z" * (width - 1)
            else:
                block[offset + rng.randrange(width)] = rng.choice(b"x8 \0\t")
        else:                                        # hostile names
            name = rng.choice([b"../escape", b"/abs/file", b"a/../../b", b"..", b".", b"/",
                               b"//", b"a//b/", b"./../x", b"x/" * 49 + b"y"])
            field = rng.choice(["name", "linkname"])
            offset, width = ab.FIELDS[field]
            block[offset:offset + width] = ab.text(name[:width], width)
        if fix:
            fix_checksum(block, rng)
        data[start:start + BLOCK] = block
    return bytes(data)


# ---------------------------------------------------------------------------
# The sentinel

def snapshot(root):
    """Everything about the sentinel tree that extraction must not touch."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames + [""]:
            path = os.path.join(dirpath, name) if name else dirpath
            st = os.lstat(path)
            entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                     st.st_nlink, st.st_size, st.st_mtime_ns, st.st_ino)
            if stat.S_ISREG(st.st_mode):
                entry += (hashlib.sha1(pathlib.Path(path).read_bytes()).hexdigest(),)
            elif stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(path),)
            state[path] = entry
    return state


def make_sentinel(path):
    path.mkdir()
    (path / "file").write_bytes(b"sentinel data\n")
    (path / "keep").write_bytes(b"keep me\n")
    (path / "sub").mkdir()
    (path / "sub" / "deep").write_bytes(b"deep\n")


def clear_tree(path):
    """Removes an extraction directory whatever modes extraction left."""
    if not os.path.lexists(path):
        return
    for dirpath, dirnames, _ in os.walk(path):
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                try:
                    os.chmod(full, 0o700)
                except OSError:
                    pass
    shutil.rmtree(path, ignore_errors=True)
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", str(path)], check=False)


# ---------------------------------------------------------------------------
# Archive fuzzing

COMMANDS = [
    ("list", ["-tvf", "{a}"]),
    ("list-blocks", ["-tvvf", "{a}", "-R"]),
    ("extract", ["-xf", "{a}"]),
]
EXTRA_EXTRACTS = [
    ("extract-overwrite", ["-xf", "{a}", "--overwrite"]),
    ("extract-incremental", ["-xGvvf", "{a}"]),
    ("extract-unlink", ["-xf", "{a}", "-U", "--recursive-unlink"]),
    ("list-ignore-zeros", ["-tvvif", "{a}"]),
    ("list-incremental", ["-tvvGf", "{a}"]),
    ("extract-keep", ["-xkf", "{a}"]),
    ("extract-preserve", ["-xpvvRf", "{a}", "--same-owner"]),
    ("extract-backup", ["-xf", "{a}", "--backup=numbered", "--overwrite-dir"]),
    ("extract-as-user", ["-xvf", "{a}"]),
    ("list-gzip", ["-tvvzf", "{z}"]),
    ("list-small-records", ["-tvvf", "{a}", "-b", "1"]),
    ("list-large-records", ["-tvf", "{a}", "-b", "64", "-B"]),
    ("extract-small-records", ["-xf", "{a}", "-b", "3"]),
    ("extract-listed", ["-xvf", "{a}", "-g", "/dev/null"]),
    ("extract-gzip", ["-xzf", "{z}"]),
]
# Operations that rewrite the archive in place; they work on a copy ({m}),
# and concatenation reads the damaged archive as its source.
MODIFYING = [
    ("delete", ["--delete", "-f", "{m}", "a.txt"]),
    ("delete-created", ["--delete", "-f", "{m}", "./dir/inner"]),
    ("delete-long", ["--delete", "-f", "{m}", "n" * 300]),
    ("append", ["-rf", "{m}", "-C", "{w}", "addme"]),
    ("update", ["-uf", "{m}", "-C", "{w}", "addme"]),
    ("concatenate", ["-Af", "{c}", "{a}"]),
    ("concatenate-into", ["-Af", "{m}", "{c}"]),
]
# Comparison runs over the tree the previous extraction left; differences
# are status 1.
COMPARING = [
    ("compare", ["-dvf", "{a}"]),
    ("compare-listed", ["-dvvf", "{a}", "-G"]),
]
UNPRIVILEGED = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"]


def fuzz_archives(args, rng, findings, deadline):
    build = pathlib.Path(args.build).resolve()
    stowa = str(build / "stowa")
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"archive-fuzz-{args.seed}-"))
    os.chmod(work, 0o755)
    sentinel = work / "sentinel"
    make_sentinel(sentinel)
    before = snapshot(sentinel)
    seeds = seeds_from_builder(sentinel) + seeds_from_creation(build, work, sentinel)
    print(f"archive fuzzing: {len(seeds)} seeds in {work}", flush=True)
    archive = work / "input.a"
    modified = work / "modified.a"
    compressed = work / "input.a.gz"
    clean = work / "clean.a"
    (work / "addme").write_bytes(b"appended\n")
    target = work / "x"
    runs = 0
    interesting = []
    try:
        while time.monotonic() < deadline:
            pool = seeds + interesting
            data = mutate(rng.choice(pool), rng)
            archive.write_bytes(data)
            commands = list(COMMANDS)
            if rng.random() < 0.5:
                commands.append(rng.choice(EXTRA_EXTRACTS))
                if "{z}" in commands[-1][1]:
                    packed = bytearray(gzip.compress(data, compresslevel=1))
                    damage = rng.randrange(3)
                    if damage == 1 and packed:
                        del packed[rng.randrange(len(packed)):]
                    elif damage == 2 and packed:
                        packed[rng.randrange(len(packed))] ^= 1 << rng.randrange(8)
                    compressed.write_bytes(bytes(packed))
            if rng.random() < 0.4:
                commands.append(rng.choice(COMPARING))
            if rng.random() < 0.5:
                commands.append(rng.choice(MODIFYING))
                modified.write_bytes(data)
                clean.write_bytes(rng.choice(seeds))
            for label, template in commands:
                places = {"{a}": archive, "{m}": modified, "{c}": clean, "{w}": work,
                          "{z}": compressed}
                argv = [stowa] + [str(places.get(part, part)) for part in template]
                if not label.startswith("compare"):
                    clear_tree(target)
                    target.mkdir()
                if label.endswith("as-user") and os.geteuid() == 0:
                    os.chown(target, 65534, 65534)
                    argv = UNPRIVILEGED + argv
                outcome = execute(argv, target, args.timeout)
                runs += 1
                key = (label, outcome.status)
                findings.statuses[key] = findings.statuses.get(key, 0) + 1
                kind = classify(outcome, {0, 1, 2} if label.startswith("compare") else {0, 2})
                if outcome.status == 1 and b"memory exhausted" in outcome.err:
                    findings.memory_exhausted += 1
                details = {"command": [os.path.basename(part) if part == stowa else part
                                       for part in argv], "label": label,
                           "status": outcome.status,
                           "stderr": outcome.err[-4000:].decode("utf-8", "replace")}
                if kind:
                    findings.record(signature(kind, outcome.err) + f" [{label}]", data, details)
                after = snapshot(sentinel)
                if after != before:
                    changed = sorted(set(after.items()) ^ set(before.items()))
                    details["sentinel_changes"] = [str(item) for item in changed][:20]
                    findings.record(f"escape [{label}] " + details["sentinel_changes"][0][:150],
                                    data, details)
                    shutil.rmtree(sentinel)
                    make_sentinel(sentinel)
                    before = snapshot(sentinel)
                # Inputs that get past the first header keep the search deep.
                if outcome.status == 0 and len(interesting) < 200 and rng.random() < 0.05:
                    interesting.append(data)
    finally:
        clear_tree(target)
        shutil.rmtree(work, ignore_errors=True)
    return runs


# ---------------------------------------------------------------------------
# `test` grammar fuzzing

INTEGERS = ["0", "1", "-1", "9223372036854775807", "-9223372036854775808",
            "9223372036854775808", "-9223372036854775809", "18446744073709551615",
            "18446744073709551616", "99999999999999999999999999", " 12 ", "\t-3\t", "+3", "+",
            "-", "3a", "2147483647", "2147483648", "-2147483649", "4294967296", "00", "+-1",
            " ", "\n1"]
UNARY = ["-" + c for c in "abcdefgkLhprsStuwxOGnz"] + ["-q", "-", "--", "-ll"]
BINARY = ["=", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "=="]
STRINGS = ["", "x", "/", "/etc", "/dev/null", "/nonexistent", ".", "]", "[", "(", ")", "!",
           "-a", "-o", "-l", "--help", "--version", "-t", "é", "a b"]


def random_expression(rng, depth=0):
    kind = rng.randrange(10 if depth < 6 else 4)
    if kind == 0:
        return [rng.choice(STRINGS + INTEGERS)]
    if kind == 1:
        return [rng.choice(UNARY), rng.choice(STRINGS + INTEGERS)]
    if kind == 2:
        left = ["-l", rng.choice(STRINGS)] if rng.random() < 0.2 else [rng.choice(INTEGERS + STRINGS)]
        right = ["-l", rng.choice(STRINGS)] if rng.random() < 0.2 else [rng.choice(INTEGERS + STRINGS)]
        return left + [rng.choice(BINARY)] + right
    if kind == 3:
        return ["-t"] + ([rng.choice(INTEGERS)] if rng.random() < 0.7 else [])
    if kind in (4, 5):
        return ["!"] * rng.randint(1, 3) + random_expression(rng, depth + 1)
    if kind in (6, 7):
        return random_expression(rng, depth + 1) + [rng.choice(["-a", "-o"])] + \
            random_expression(rng, depth + 1)
    if kind == 8:
        inner = random_expression(rng, depth + 1)
        return ["("] + inner + ([")"] if rng.random() < 0.85 else [])
    return [rng.choice(STRINGS + UNARY + BINARY + INTEGERS) for _ in range(rng.randint(1, 6))]


def deep_expression(rng):
    """Very long or very deep expressions: recursion depth is the risk."""
    count = rng.choice([1000, 10000, 50000, 100000])
    shape = rng.randrange(4)
    if shape == 0:
        return ["("] * count + ["x"] + [")"] * count
    if shape == 1:
        return ["x"] + ["-a", "x"] * count
    if shape == 2:
        return ["x"] + ["-o", "x"] * count
    return ["!"] * count + ["x"]


def fuzz_tester(args, rng, findings, deadline):
    build = pathlib.Path(args.build).resolve()
    runs = 0
    cwd = tempfile.mkdtemp(prefix=f"test-fuzz-{args.seed}-")
    try:
        while time.monotonic() < deadline:
            words = deep_expression(rng) if rng.random() < 0.01 else random_expression(rng)
            if rng.random() < 0.1:
                words = words[:rng.randrange(len(words) + 1)]
            bracket = rng.random() < 0.3
            if bracket:
                argv = ["["] + words + (["]"] if rng.random() < 0.9 else [])
                program = str(build / "[")
            else:
                argv = ["test"] + words
                program = str(build / "test")
            outcome = execute(argv, cwd, args.timeout, argv0=program)
            runs += 1
            kind = classify(outcome, {0, 1})
            if kind:
                shown = argv if len(argv) < 200 else argv[:20] + [f"... {len(argv)} words"]
                details = {"status": outcome.status,
                           "stderr": outcome.err[-4000:].decode("utf-8", "replace")}
                findings.record(signature(kind, outcome.err) + " [test]", shown, details)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)
    return runs


# ---------------------------------------------------------------------------
# `install` argument fuzzing: mode changes, owners, suffixes and backups

def random_mode(rng):
    if rng.random() < 0.3:
        return rng.choice(["0", "7777", "77777", "0" * 30 + "755", "17777777777777777777777",
                           "8", "-1", "+", "", "=", ",", "u", "a+", "0755,u+s"])
    clauses = []
    for _ in range(rng.randint(1, 4)):
        who = "".join(rng.choice("ugoa") for _ in range(rng.randint(0, 3)))
        actions = ""
        for _ in range(rng.randint(1, 3)):
            actions += rng.choice("+-=") + "".join(
                rng.choice("rwxXstugo") for _ in range(rng.randint(0, 4)))
        clauses.append(who + actions)
    return ",".join(clauses)


IDS = ["0", "65534", "4294967295", "4294967296", "-1", "99999999999999999999", "",
       "root", "nobody", "no-such-user", "1x", "+5", " 7"]


def fuzz_installer(args, rng, findings, deadline):
    build = pathlib.Path(args.build).resolve()
    installer = str(build / "install")
    work = pathlib.Path(tempfile.mkdtemp(prefix=f"install-fuzz-{args.seed}-"))
    runs = 0
    try:
        while time.monotonic() < deadline:
            place = work / "w"
            clear_tree(place)
            place.mkdir()
            (place / "src").write_bytes(b"source\n")
            (place / "dst").write_bytes(b"old\n")
            (place / "dir").mkdir()
            words = []
            for _ in range(rng.randint(1, 4)):
                option = rng.randrange(7)
                if option == 0:
                    words += ["-m", random_mode(rng)]
                elif option == 1:
                    words += [rng.choice(["-o", "-g"]), rng.choice(IDS)]
                elif option == 2:
                    words += ["-S", rng.choice(["~", "", ".bak", "/", ".~1~", "x" * 300])]
                elif option == 3:
                    words.append(rng.choice(["-b", "--backup=numbered", "--backup=existing",
                                             "--backup=simple", "--backup=none", "--backup=x",
                                             "-p", "-D", "-v", "-c"]))
                elif option == 4:
                    words.append("-d")
                else:
                    words.append(f"--mode={random_mode(rng)}")
            words += rng.choice([["src", "dst"], ["src", "dir"], ["src", "src"],
                                 ["src", "dir/sub/new"], ["dir/a/b", "dir/c"], ["src"], []])
            outcome = execute([installer] + words, place, args.timeout)
            runs += 1
            kind = classify(outcome, {0, 1})
            if (place / "src").read_bytes() != b"source\n" and "-d" not in words:
                kind = kind or "source-changed"
            if kind:
                details = {"status": outcome.status,
                           "stderr": outcome.err[-4000:].decode("utf-8", "replace")}
                findings.record(signature(kind, outcome.err) + " [install]", ["install"] + words,
                                details)
    finally:
        clear_tree(work)
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budget", type=float, default=60, help="seconds to run")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--target", choices=["archive", "test", "install", "both"], default="both")
    parser.add_argument("--build", default=str(HERE.parents[1] / "build-sanitize"))
    parser.add_argument("--timeout", type=float, default=20, help="seconds per run")
    parser.add_argument("--out", default="fuzz-findings")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    findings = Findings(args.out)
    start = time.monotonic()
    deadline = start + args.budget
    runs = {}
    if args.target == "both":
        middle = start + args.budget * 0.7
        runs["archive"] = fuzz_archives(args, rng, findings, middle)
        runs["test"] = fuzz_tester(args, rng, findings, deadline)
    elif args.target == "archive":
        runs["archive"] = fuzz_archives(args, rng, findings, deadline)
    elif args.target == "install":
        runs["install"] = fuzz_installer(args, rng, findings, deadline)
    else:
        runs["test"] = fuzz_tester(args, rng, findings, deadline)
    elapsed = time.monotonic() - start
    print(f"seed {args.seed}: {runs} runs in {elapsed:.0f} s; "
          f"{len(findings.seen)} distinct faults, {sum(findings.seen.values())} in all; "
          f"{findings.memory_exhausted} runs ended with memory exhausted", flush=True)
    for (label, status), count in sorted(findings.statuses.items(), key=str):
        print(f"  {label}: status {status}: {count} runs", flush=True)
    for sig, count in sorted(findings.seen.items()):
        print(f"  {count:5d}  {sig}", flush=True)
    return 1 if findings.seen else 0


if __name__ == "__main__":
    sys.exit(main())

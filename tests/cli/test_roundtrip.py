"""Whole round trips as a user makes them: create, list, extract, compare.

A realistic tree (nested and empty directories, files whose sizes sit on
both sides of the block and record sizes, names that reach and pass the
header's name field, names with blanks, newlines, colons, backslashes and
bytes that are not UTF-8, symbolic and hard links, a FIFO, unusual modes and
owners) is archived through every medium the archiver offers: a plain file
with several blocking factors, pipes on standard output and input, and each
outside compressor.  The extracted tree must equal the source: bytes, modes,
owners, modification times, link targets and which names share an inode.
"""
import hashlib
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import base_env, is_root, run as run_str

BLOCK = 512
RECORD = 20 * BLOCK
MIB = 1024 * 1024
BASE_TIME = 1_400_000_000


def run(argv, **kw):
    """conftest's run, accepting byte-string paths too."""
    return run_str([os.fsdecode(a) if isinstance(a, bytes) else a for a in argv], **kw)


# ---------------------------------------------------------------------------
# The source tree

def _pad(prefix, total, fill=b"n"):
    """A name component so that prefix + component is `total` bytes."""
    assert total > len(prefix)
    return fill * (total - len(prefix))


def build_tree(root):
    """Creates the source tree under root (bytes path) and returns it."""
    os.makedirs(root)
    j = lambda *parts: os.path.join(root, *parts)   # noqa: E731
    rnd = bytes(range(256)) * 8
    data_seed = hashlib.sha256(b"seed").digest()

    def content(size, salt):
        # Not compressible to nothing, yet cheap to make and reproducible.
        out = bytearray()
        block = hashlib.sha256(data_seed + salt).digest()
        while len(out) < size:
            block = hashlib.sha256(block).digest()
            out += block * 16 + rnd[: 64]
        return bytes(out[:size])

    def write(path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    os.makedirs(j(b"sizes"))
    for size in (0, 1, 511, 512, 513, 10239, 10240, 10241, 3 * MIB + 7):
        write(j(b"sizes", b"s%d" % size), content(size, b"%d" % size))
    # Compresses well: a compressor bug that only shows on long runs.
    write(j(b"sizes", b"zeros-2m"), b"\0" * (2 * MIB + 300))

    # Member names are "src/" + this path; lengths count the whole member name.
    names = j(b"names")
    os.makedirs(names)
    prefix = b"src/names/"
    for total in (99, 100, 101):
        write(os.path.join(names, _pad(prefix, total)), b"name of %d bytes\n" % total)
    for total in (99, 100):      # directories: the trailing "/" counts too
        d = os.path.join(names, _pad(prefix, total - 1, b"d"))
        os.makedirs(d)
        write(os.path.join(d, b"inside"), b"in a directory of %d\n" % total)
    deep = os.path.join(names, b"L" * 200)
    os.makedirs(deep)
    write(os.path.join(deep, b"M" * 150), b"a member name over 360 bytes\n")
    for odd in (b"with space", b" leading blank", b"new\nline", b"co:lon",
                b"back\\slash", b"latin1-\xe9\xff", b"tab\there", b"-dash",
                b"quote\"'", b"star*?[x]"):
        write(os.path.join(names, odd), odd + b"\n")

    # Links: one file under three names in two directories, one whose first
    # name is long (so the link target needs its own long record), symbolic
    # links of every sort.
    os.makedirs(j(b"links", b"other"))
    write(j(b"links", b"first"), content(20000, b"linked"), 0o640)
    os.link(j(b"links", b"first"), j(b"links", b"second"))
    os.link(j(b"links", b"first"), j(b"links", b"other", b"third"))
    long_first = j(b"links", b"F" * 120)
    write(long_first, b"linked under a long name\n")
    os.link(long_first, j(b"links", b"short"))
    os.link(j(b"sizes", b"s0"), j(b"links", b"empty-too"))
    os.symlink(b"first", j(b"links", b"to-file"))
    os.symlink(b"other", j(b"links", b"to-dir"))
    os.symlink(b"../sizes/s1", j(b"links", b"up-and-over"))
    os.symlink(b"does/not/exist", j(b"links", b"dangling"))
    os.symlink(b"/nonexistent/absolute", j(b"links", b"absolute"))
    os.symlink(b"t" * 99, j(b"links", b"target-99"))
    os.symlink(b"t" * 100, j(b"links", b"target-100"))
    os.symlink(b"u/" * 150, j(b"links", b"target-300"))
    os.symlink(b"new\nline target", j(b"links", b"odd-target"))

    # Special files and empty directories, nested deep.
    os.mkfifo(j(b"fifo"), 0o620)
    os.makedirs(j(b"a", b"b", b"c", b"d", b"e", b"f"))
    write(j(b"a", b"b", b"c", b"d", b"e", b"f", b"leaf"), b"leaf\n")
    os.makedirs(j(b"empty", b"nested-empty"))

    # Modes and owners.
    os.makedirs(j(b"modes"))
    write(j(b"modes", b"script"), b"#!/bin/sh\n", 0o755)
    write(j(b"modes", b"secret"), b"secret\n", 0o600)
    write(j(b"modes", b"readonly"), b"ro\n", 0o444)
    write(j(b"modes", b"setuid"), b"su\n", 0o4755)
    os.makedirs(j(b"modes", b"private"))
    write(j(b"modes", b"private", b"in"), b"in\n")
    os.chmod(j(b"modes", b"private"), 0o700)
    os.makedirs(j(b"modes", b"sticky"))
    os.chmod(j(b"modes", b"sticky"), 0o1777)
    os.makedirs(j(b"modes", b"readonly-dir"))
    write(j(b"modes", b"readonly-dir", b"kept"), b"kept\n")
    os.chmod(j(b"modes", b"readonly-dir"), 0o555)
    if is_root():
        write(j(b"modes", b"nobodys"), b"owned by nobody\n")
        os.lchown(j(b"modes", b"nobodys"), 65534, 65534)

    # Distinct modification times, directories last (their entries touch them).
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        entries += [os.path.join(dirpath, n) for n in filenames]
        entries += [os.path.join(dirpath, n) for n in dirnames]
    entries.sort()
    dirs = [root]
    for i, path in enumerate(entries):
        if os.path.islink(path):
            continue
        if os.path.isdir(path):
            dirs.append(path)
            continue
        os.utime(path, (BASE_TIME + 7 * i, BASE_TIME + 61 * i))
    for i, path in enumerate(sorted(dirs, key=len, reverse=True)):
        os.utime(path, (BASE_TIME, BASE_TIME - 3600 * (i + 1)))
    return root


def snapshot(root):
    """Everything a faithful copy must keep, keyed by path below root."""
    files = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames + ([b"."] if dirpath == root else []):
            path = os.path.normpath(os.path.join(dirpath, name))
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            entry = {"kind": kind, "mode": stat.S_IMODE(st.st_mode),
                     "uid": st.st_uid, "gid": st.st_gid}
            if not stat.S_ISLNK(st.st_mode):
                entry["mtime"] = int(st.st_mtime)
            if stat.S_ISREG(st.st_mode):
                entry["size"] = st.st_size
                with open(path, "rb") as f:
                    entry["sha"] = hashlib.sha256(f.read()).hexdigest()
                inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                entry["target"] = os.readlink(path)
            files[rel] = entry
    links = sorted(sorted(names) for names in inodes.values() if len(names) > 1)
    return files, links


def assert_same_tree(source, copy):
    want_files, want_links = snapshot(source)
    got_files, got_links = snapshot(copy)
    missing = sorted(set(want_files) - set(got_files))
    extra = sorted(set(got_files) - set(want_files))
    assert not missing and not extra, f"missing {missing[:10]}, extra {extra[:10]}"
    differ = {rel: (want_files[rel], got_files[rel]) for rel in want_files
              if want_files[rel] != got_files[rel]}
    assert not differ, f"{len(differ)} entries differ, e.g. {list(differ.items())[:4]}"
    assert got_links == want_links


def chmod_tree_writable(root):
    """Lets the temporary directory be removed despite read-only directories."""
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)


@pytest.fixture(scope="module")
def source_tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("roundtrip")
    os.chmod(base, 0o755)
    root = build_tree(os.path.join(bytes(base), b"src"))
    yield bytes(base)
    chmod_tree_writable(bytes(base))


@pytest.fixture(scope="module")
def plain_archive(source_tree, tmp_path_factory):
    """The tree archived once with default settings, for comparisons."""
    path = os.path.join(bytes(tmp_path_factory.mktemp("plain")), b"plain.a")
    result = run(["stowa", "-cf", path, "src"], cwd=source_tree)
    assert result.status == 0 and result.err == b"", result
    with open(path, "rb") as f:
        return f.read()


def extract_and_compare(source_tree, out, args, input=None):
    os.makedirs(out, exist_ok=True)
    result = run(["stowa", *args], cwd=out, input=input)
    try:
        assert result.status == 0, result
        assert_same_tree(os.path.join(source_tree, b"src"), os.path.join(out, b"src"))
    finally:
        chmod_tree_writable(out)
    return result


# ---------------------------------------------------------------------------
# Every medium: a plain file, blocking factors, pipes, compressors

COMPRESSORS = {
    # option: (decompressing command, leading bytes of the compressed stream)
    None: (None, b""),
    "-z": (["gzip", "-dc"], b"\x1f\x8b"),
    "-j": (["bzip2", "-dc"], b"BZh"),
    "-Z": (["compress", "-dc"], b"\x1f\x9d"),
    "--use-compress-program=xz": (["xz", "-dc"], b"\xfd7zXZ\0"),
    "--use-compress-program=zstd": (["zstd", "-dcq"], b"\x28\xb5\x2f\xfd"),
}


def compressor_id(option):
    return "plain" if option is None else option.split("=")[-1].lstrip("-")


def own_diagnostics(err):
    """Lines of standard error that the archiver wrote (not its compressor)."""
    return [line for line in err.decode("utf-8", "replace").splitlines()
            if line.split(":", 1)[0].endswith("stowa") or "stowa (" in line]


MEDIA = [pytest.param(c, m, id=f"{compressor_id(c)}-{m}",
                      marks=[pytest.mark.xfail(
                          strict=True,
                          reason="the zero padding of the last record of a compressed "
                                 "stream written to a pipe is refused by this "
                                 "decompressor, which exits 1")]
                      if (c, m) == ("--use-compress-program=zstd", "pipe") else [])
         for c in COMPRESSORS for m in ("file", "pipe")]


@pytest.mark.parametrize("compressor, medium", MEDIA)
def test_round_trip_through_every_medium(workdir, source_tree, plain_archive,
                                         compressor, medium):
    opt = [compressor] if compressor else []
    decompress, magic = COMPRESSORS[compressor]
    archive = str(workdir / "out.a")
    if medium == "file":
        made = run(["stowa", *opt, "-cf", archive, "src"], cwd=source_tree)
        assert made.status == 0 and made.err == b"", made
        with open(archive, "rb") as f:
            stored = f.read()
    else:
        made = run(["stowa", *opt, "-cf", "-", "src"], cwd=source_tree)
        assert made.status == 0 and made.err == b"", made
        stored = made.out
        with open(archive, "wb") as f:
            f.write(stored)
        # Whatever goes down a pipe is cut in whole records, compressed or not.
        assert len(stored) % RECORD == 0
    assert stored.startswith(magic)

    # Inside is the very same archive as the plain one; a compressed one is
    # a real stream of its compressor (a file gets the compressor's bytes
    # only, a pipe those bytes and the zeros that complete the record).
    if decompress:
        inner = subprocess.run(decompress, input=stored, capture_output=True).stdout
        assert len(stored) < len(inner)
        if medium == "file":
            assert inner == plain_archive
        else:
            assert inner[:len(plain_archive)] == plain_archive
            assert inner[len(plain_archive):].strip(b"\0") == b""
    else:
        assert stored == plain_archive

    if medium == "file":
        listed = run(["stowa", *opt, "-tf", archive])
    else:
        listed = run(["stowa", *opt, "-tf", "-"], input=stored)
    assert listed.status == 0 and own_diagnostics(listed.err) == [], listed
    assert listed.out == run(["stowa", "-tf", "-"], input=plain_archive).out
    assert b"src/sizes/s3145735\n" in listed.out

    out = bytes(workdir / "x")
    if medium == "file":
        result = extract_and_compare(source_tree, out, [*opt, "-xf", archive])
    else:
        result = extract_and_compare(source_tree, out, [*opt, "-xf", "-"], input=stored)
    assert result.out == b"" and own_diagnostics(result.err) == [], result


@pytest.mark.parametrize("factor", [1, 2, 7, 20, 64, 128])
def test_round_trip_with_blocking_factors(workdir, source_tree, plain_archive, factor):
    archive = str(workdir / "b.a")
    made = run(["stowa", "-b", str(factor), "-cf", archive, "src"], cwd=source_tree)
    assert made.status == 0 and made.err == b"", made
    with open(archive, "rb") as f:
        data = f.read()
    record = factor * BLOCK
    assert len(data) % record == 0
    # The same members and end marker; only the zero padding of the last
    # record depends on the record size.
    body = plain_archive.rstrip(b"\0")
    assert data.rstrip(b"\0") == body
    assert len(data) - len(body) >= 2 * BLOCK
    assert len(data) - record < len(body) + 2 * BLOCK

    same = run(["stowa", "-b", str(factor), "-tf", archive])
    assert same.status == 0 and same.err == b"", same
    # A reader with the default record size still reads it from a file.
    default = run(["stowa", "-tf", archive])
    assert (default.status, default.err) == (0, b""), default
    assert default.out == same.out

    extract_and_compare(source_tree, bytes(workdir / "x"), ["-b", str(factor), "-xf", archive])
    extract_and_compare(source_tree, bytes(workdir / "y"), ["-xf", archive])


@pytest.mark.parametrize("factor", [1, 7, 64])
def test_blocking_factor_through_pipes(workdir, source_tree, factor):
    made = run(["stowa", "-b", str(factor), "-cf", "-", "src"], cwd=source_tree)
    assert made.status == 0 and made.err == b"", made
    assert len(made.out) % (factor * BLOCK) == 0
    # Pipes deliver any amount per read: the reader must reassemble records.
    cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    extract = subprocess.Popen(
        ["stowa", "-b", str(factor), "-xf", "-"], stdin=cat.stdout,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(),
        cwd=os.makedirs(workdir / "x") or workdir / "x")
    cat.stdout.close()
    for i in range(0, len(made.out), 4096 + 17):
        cat.stdin.write(made.out[i:i + 4096 + 17])
    cat.stdin.close()
    out, err = extract.communicate(timeout=60)
    cat.wait()
    try:
        assert extract.returncode == 0, err
        assert_same_tree(os.path.join(source_tree, b"src"), bytes(workdir / "x" / "src"))
    finally:
        chmod_tree_writable(bytes(workdir / "x"))


def test_create_pipes_straight_into_extract(workdir, source_tree):
    os.makedirs(workdir / "x")
    env = base_env()
    create = subprocess.Popen(["stowa", "-czf", "-", "src"], cwd=source_tree,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    extract = subprocess.Popen(["stowa", "-xzf", "-"], cwd=workdir / "x", stdin=create.stdout,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    create.stdout.close()
    out, err = extract.communicate(timeout=120)
    create_err = create.stderr.read()
    create.wait(timeout=60)
    try:
        assert (create.returncode, create_err) == (0, b"")
        assert (extract.returncode, err, out) == (0, b"", b"")
        assert_same_tree(os.path.join(source_tree, b"src"), bytes(workdir / "x" / "src"))
    finally:
        chmod_tree_writable(bytes(workdir / "x"))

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
import stat
import subprocess
import tempfile

import pytest

from conftest import base_env, is_root, remove_tree, run as run_str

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
    write(os.path.join(names, b"N" * 255), b"the longest name a directory entry takes\n")
    for odd in (b"with space", b" leading blank", b"new\nline", b"co:lon",
                b"back\\slash", b"latin1-\xe9\xff", b"tab\there", b"-dash",
                b"quote\"'", b"star*?[x]", "café-ü".encode()):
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
    write(j(b"links", b"empty"), b"")
    os.link(j(b"links", b"empty"), j(b"links", b"empty-too"))
    os.symlink(b"first", j(b"links", b"to-file"))
    os.symlink(b"other", j(b"links", b"to-dir"))
    os.symlink(b"../sizes/s1", j(b"links", b"up-and-over"))
    os.symlink(b"does/not/exist", j(b"links", b"dangling"))
    os.symlink(b"/nonexistent/absolute", j(b"links", b"absolute"))
    os.symlink(b"t" * 99, j(b"links", b"target-99"))
    os.symlink(b"t" * 100, j(b"links", b"target-100"))
    os.symlink(b"u/" * 150, j(b"links", b"target-300"))
    os.symlink(b"new\nline target", j(b"links", b"odd-target"))
    # Second names of a symbolic link itself (one made at once on
    # extraction, one put off to the end) and of a FIFO.
    os.link(j(b"links", b"to-file"), j(b"links", b"to-file-again"), follow_symlinks=False)
    os.link(j(b"links", b"absolute"), j(b"links", b"absolute-again"), follow_symlinks=False)

    # Special files and empty directories, nested deep.
    os.mkfifo(j(b"fifo"))
    os.chmod(j(b"fifo"), 0o620)
    os.makedirs(j(b"a", b"b", b"c", b"d", b"e", b"f"))
    write(j(b"a", b"b", b"c", b"d", b"e", b"f", b"leaf"), b"leaf\n")
    os.makedirs(j(b"empty", b"nested-empty"))
    os.link(j(b"fifo"), j(b"fifo-again"))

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
            elif stat.S_ISLNK(st.st_mode):
                entry["target"] = os.readlink(path)
            if not stat.S_ISDIR(st.st_mode):
                inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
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
def source_tree():
    """The tree, built once for the module, in a directory of its own outside
    pytest's per-user base (whose permissions parallel sessions reset)."""
    base = tempfile.mkdtemp(prefix="stowa-roundtrip-").encode()
    os.chmod(base, 0o755)
    build_tree(os.path.join(base, b"src"))
    yield base
    remove_tree(os.fsdecode(base))


@pytest.fixture(scope="module")
def plain_archive(source_tree):
    """The tree archived once with default settings, for comparisons."""
    result = run(["stowa", "-cf", "-", "src"], cwd=source_tree)
    assert result.status == 0 and result.err == b"", result
    return result.out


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


MEDIA = [pytest.param(c, m, id=f"{compressor_id(c)}-{m}")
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
        # A plain archive goes down a pipe in whole records.
        if not decompress:
            assert len(stored) % RECORD == 0
    assert stored.startswith(magic)

    # Inside is the very same archive as the plain one; a compressed one is
    # exactly a stream of its compressor, on a file and on a pipe alike:
    # no padding that its decompressor would have to put up with.
    if decompress:
        inner = subprocess.run(decompress, input=stored, capture_output=True)
        assert (inner.returncode, inner.stderr) == (0, b"")
        assert len(stored) < len(inner.stdout)
        assert inner.stdout == plain_archive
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


@pytest.mark.parametrize("compressor", [None, "-z", "-j"], ids=compressor_id)
def test_round_trip_through_a_named_pipe(workdir, source_tree, compressor):
    opt = [compressor] if compressor else []
    os.mkfifo("pipe")
    os.makedirs("x")
    create = subprocess.Popen(["stowa", *opt, "-cf", str(workdir / "pipe"), "src"],
                              cwd=source_tree, env=base_env(), stderr=subprocess.PIPE)
    extract = run(["stowa", *opt, "-xf", str(workdir / "pipe")], cwd=workdir / "x")
    create_err = create.communicate(timeout=60)[1]
    try:
        assert (create.returncode, create_err) == (0, b"")
        assert extract.status == 0 and own_diagnostics(extract.err) == [], extract
        assert_same_tree(os.path.join(source_tree, b"src"), bytes(workdir / "x" / "src"))
    finally:
        chmod_tree_writable(bytes(workdir / "x"))


FORMATS = [
    # (options, environment, what the format cannot hold)
    (["--posix"], {}, set()),
    (["--posix"], {"POSIXLY_CORRECT": "1"}, set()),
    (["-o"], {}, {b"fifo", b"fifo-again"}),
]


@pytest.mark.parametrize("options, env, left_out", FORMATS,
                         ids=["posix", "posix-strict", "v7"])
def test_round_trip_in_each_header_format(workdir, source_tree, options, env, left_out):
    made = run(["stowa", *options, "-cf", str(workdir / "f.a"), "src"], cwd=source_tree,
               env=base_env(**env))
    if left_out:
        assert made.status == 2
        assert made.err.count(b"Unknown file type; file ignored") == len(left_out), made
    else:
        assert (made.status, made.err) == (0, b""), made
    listed = run(["stowa", "-tf", "f.a"])
    assert listed.status == 0, listed
    os.makedirs("x")
    result = run(["stowa", "-xf", str(workdir / "f.a")], cwd=workdir / "x")
    try:
        assert (result.status, result.err) == (0, b""), result
        want_files, want_links = snapshot(os.path.join(source_tree, b"src"))
        got_files, got_links = snapshot(bytes(workdir / "x" / "src"))
        for name in left_out:
            want_files.pop(name)
        assert got_files == want_files
        assert got_links == [group for group in want_links if not left_out & set(group)]
    finally:
        chmod_tree_writable(bytes(workdir / "x"))


@pytest.mark.parametrize("factor, compressor", [
    (1, None), (7, None), (64, None), (7, "-z"), (20, "-j"), (3, "-Z")])
def test_blocking_factor_through_pipes(workdir, source_tree, factor, compressor):
    opt = [compressor] if compressor else []
    made = run(["stowa", *opt, "-b", str(factor), "-cf", "-", "src"], cwd=source_tree)
    assert (made.status, made.err) == (0, b""), made
    if not compressor:
        assert len(made.out) % (factor * BLOCK) == 0
    # Pipes deliver any amount per read: the reader must reassemble records.
    os.makedirs(workdir / "x")
    cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    extract = subprocess.Popen(
        ["stowa", *opt, "-b", str(factor), "-xf", "-"], stdin=cat.stdout,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(), cwd=workdir / "x")
    cat.stdout.close()
    for i in range(0, len(made.out), 4096 + 17):
        cat.stdin.write(made.out[i:i + 4096 + 17])
    cat.stdin.close()
    out, err = extract.communicate(timeout=60)
    cat.wait()
    try:
        assert extract.returncode == 0 and own_diagnostics(err) == [], err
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


# ---------------------------------------------------------------------------
# Choosing what goes in: -C, -T lists, exclusions

def tree_paths(top, prefix=b""):
    """Every path below top as the archive names them, with top itself."""
    found = set()
    if os.path.isdir(top) and not os.path.islink(top):
        found.add(prefix)
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                found.add(os.path.join(prefix, os.path.relpath(os.path.join(dirpath, name), top)))
    else:
        found.add(prefix)
    return found


def listing_names(top, prefix):
    """The names a listing shows for the tree at top: directories end in "/"."""
    return {p + b"/" if os.path.isdir(os.path.join(top, p[len(prefix) + 1:]))
            and not os.path.islink(os.path.join(top, p[len(prefix) + 1:])) else p
            for p in tree_paths(top, prefix)}


def extracted_paths(out):
    return tree_paths(out) - {b""}


def extract_all(archive, out, *options):
    os.makedirs(out, exist_ok=True)
    result = run(["stowa", *options, "-xf", archive], cwd=out)
    chmod_tree_writable(out)
    return result


def test_directory_changes_while_creating(workdir, source_tree):
    src = os.path.join(source_tree, b"src")
    # The second -C is taken relative to the first.
    made = run(["stowa", "-cf", "c.a", "-C", source_tree, "src/sizes", "-C", "src", "links",
                "-C", "modes", "script"])
    assert (made.status, made.err) == (0, b""), made
    listed = run(["stowa", "-tf", "c.a"])
    assert listed.status == 0, listed
    want = (listing_names(os.path.join(src, b"sizes"), b"src/sizes")
            | listing_names(os.path.join(src, b"links"), b"links") | {b"script"})
    assert set(listed.out.splitlines()) == want
    out = bytes(workdir / "x")
    assert extract_all(str(workdir / "c.a"), out).status == 0
    try:
        assert_same_tree(os.path.join(src, b"sizes"), os.path.join(out, b"src", b"sizes"))
        assert_same_tree(os.path.join(src, b"links"), os.path.join(out, b"links"))
    finally:
        chmod_tree_writable(out)
    assert os.path.isfile(os.path.join(out, b"script"))


NAME_LISTS = {
    # id: (options, list file contents, names it selects below src's parent)
    "lines": ([], b"src/sizes\nsrc/names/new\\nline\nsrc/names/back\\\\slash\nsrc/a/\n",
              [b"src/sizes", b"src/names/new\nline", b"src/names/back\\slash", b"src/a"]),
    "null": (["--null"], b"src/sizes\0src/names/new\nline\0src/links\0",
             [b"src/sizes", b"src/names/new\nline", b"src/links"]),
    "no final newline": ([], b"src/modes\nsrc/names/with space",
                         [b"src/modes", b"src/names/with space"]),
}


@pytest.mark.parametrize("stdin", [False, True], ids=["file", "stdin"])
@pytest.mark.parametrize("case", list(NAME_LISTS))
def test_name_lists_select_the_same_members_for_create_and_extract(
        workdir, source_tree, plain_archive, case, stdin):
    options, contents, names = NAME_LISTS[case]
    with open("list", "wb") as f:
        f.write(contents)
    want = set()
    for name in names:
        want |= tree_paths(os.path.join(source_tree, name), name)
    want |= {b"src"} | {b"src/" + p for p in (b"sizes", b"names", b"links", b"a")
                        if any(w.startswith(b"src/" + p + b"/") for w in want)}
    src_list = ["-T", "-"] if stdin else ["-T", str(workdir / "list")]
    feed = contents if stdin else None

    made = run(["stowa", "-cf", str(workdir / "c.a"), *options, *src_list],
               cwd=source_tree, input=feed)
    assert (made.status, made.err) == (0, b""), made
    assert extract_all(str(workdir / "c.a"), bytes(workdir / "x")).status == 0
    assert extracted_paths(bytes(workdir / "x")) == want

    # The same list picks the same members out of an archive of everything.
    with open("plain.a", "wb") as f:
        f.write(plain_archive)
    os.makedirs(workdir / "y")
    taken = run(["stowa", "-xf", str(workdir / "plain.a"), *options, *src_list],
                cwd=workdir / "y", input=feed)
    chmod_tree_writable(bytes(workdir / "y"))
    assert (taken.status, taken.err) == (0, b""), taken
    assert extracted_paths(bytes(workdir / "y")) == want


def test_name_list_changes_directory_unless_null(workdir, source_tree):
    with open("list", "wb") as f:
        f.write(b"-C\nsrc\nsizes/s1\n-C\nlinks\nfirst\n")
    made = run(["stowa", "-cf", str(workdir / "c.a"), "-T", str(workdir / "list")],
               cwd=source_tree)
    assert (made.status, made.err) == (0, b""), made
    assert run(["stowa", "-tf", "c.a"]).out == b"sizes/s1\nfirst\n"
    # Under --null the same words are names, and "-C" is not found.
    with open("list0", "wb") as f:
        f.write(b"-C\0src/sizes/s1\0")
    made = run(["stowa", "-cf", str(workdir / "n.a"), "--null", "-T", str(workdir / "list0")],
               cwd=source_tree)
    assert made.status == 2
    assert b"-C: Cannot stat: No such file or directory" in made.err
    assert run(["stowa", "-tf", "n.a"]).out == b"src/sizes/s1\n"


EXCLUSIONS = [
    # (options, whether a path below "src/" is left out)
    (["--exclude=s1*"], lambda p: os.path.basename(p).startswith(b"s1")),
    (["--exclude=links"], lambda p: p == b"links" or p.startswith(b"links/")),
    (["--anchored", "--exclude=links"], lambda p: False),
    (["--anchored", "--exclude=src/links"], lambda p: p == b"links" or p.startswith(b"links/")),
    (["--no-wildcards", "--exclude=star*?[x]"], lambda p: p == b"names/star*?[x]"),
    (["--exclude=s?"], lambda p: p in (b"sizes/s0", b"sizes/s1")),
    (["--ignore-case", "--exclude=MODES"], lambda p: p == b"modes" or p.startswith(b"modes/")),
    (["--exclude=MODES"], lambda p: False),
    (["--no-wildcards-match-slash", "--exclude=a*f"], lambda p: False),
    (["--exclude=a*f"], lambda p: p.startswith(b"a/b/c/d/e/f")),
    # A pattern file (given as its contents here): one pattern per line.
    (["-X", b"s1*\nmodes\n"], lambda p: os.path.basename(p).startswith(b"s1")
     or p == b"modes" or p.startswith(b"modes/")),
]


@pytest.mark.parametrize("options, left_out", EXCLUSIONS,
                         ids=[" ".join(map(str, o)) for o, _ in EXCLUSIONS])
def test_exclusions_agree_between_create_list_and_extract(workdir, source_tree, plain_archive,
                                                          options, left_out):
    if any(isinstance(o, bytes) for o in options):
        with open("patterns", "wb") as f:
            f.write(options[-1])
        options = options[:-1] + [str(workdir / "patterns")]
    src = os.path.join(source_tree, b"src")
    want = {b"src"} | {b"src/" + p for p in tree_paths(src) if p and not left_out(p)}
    made = run(["stowa", "-cf", str(workdir / "c.a"), *options, "src"], cwd=source_tree)
    assert (made.status, made.err) == (0, b""), made
    assert extract_all(str(workdir / "c.a"), bytes(workdir / "x")).status == 0
    assert extracted_paths(bytes(workdir / "x")) == want

    with open("plain.a", "wb") as f:
        f.write(plain_archive)
    assert run(["stowa", "-tf", "plain.a", *options]).out == run(["stowa", "-tf", "c.a"]).out
    assert extract_all(str(workdir / "plain.a"), bytes(workdir / "y"), *options).status == 0
    assert extracted_paths(bytes(workdir / "y")) == want


# ---------------------------------------------------------------------------
# What the user is told: verbose lines, totals, damaged archives

VERBOSE_RUNS = [
    # (create options and archive, listing options, extract options, long lines)
    (["-cvf", "v.a"], ["-tf"], ["-xvf"], False),
    (["-cvvf", "v.a"], ["-tvf"], ["-xvvf"], True),
    (["-cvvvf", "v.a"], ["-tvvf"], ["-xvvvf"], True),
    (["-cvf", "-"], ["-tf"], ["-xvf"], False),
    (["-czvvf", "-"], ["-tzvf"], ["-xzvvf"], True),
    (["-cjvvf", "v.a"], ["-tjvf"], ["-xjvvf"], True),
    (["--numeric-owner", "-cvvf", "v.a"], ["-tvf"], ["-xvvf"], False),
    (["--posix", "-cvvf", "v.a"], ["-tvf"], ["-xvvf"], True),
]


@pytest.mark.parametrize("create, listing, extract, long", VERBOSE_RUNS,
                         ids=[" ".join(r[0]) for r in VERBOSE_RUNS])
def test_verbose_lines_agree_between_create_list_and_extract(workdir, source_tree,
                                                             create, listing, extract, long):
    *create, archive = create
    to_pipe = archive == "-"
    target = "-" if to_pipe else str(workdir / archive)
    made = run(["stowa", *create, target, "src"], cwd=source_tree)
    assert made.status == 0, made
    # Lines go to standard error when the archive itself takes standard output.
    lines = made.err if to_pipe else made.out
    assert made.err == (lines if to_pipe else b"")
    archive_input = made.out if to_pipe else None
    listed = run(["stowa", *listing, target], input=archive_input)
    assert (listed.status, listed.err) == (0, b""), listed
    assert listed.out == lines
    assert len(lines.splitlines()) >= len(snapshot(os.path.join(source_tree, b"src"))[0])

    os.makedirs("x")
    extracted = run(["stowa", *extract, target], cwd=workdir / "x", input=archive_input)
    chmod_tree_writable(bytes(workdir / "x"))
    assert (extracted.status, extracted.err) == (0, b""), extracted
    assert extracted.out == lines

    if long:
        text = lines.decode("utf-8", "surrogateescape")
        long_lines = {
            # Whichever name the directory gave first holds the data.
            r"^-rw-r----- root/root +0 \S+ \S+ src/links/(second|first|other/third) "
            r"link to src/links/(second|first|other/third)$",
            r"^lrwxrwxrwx root/root +0 \S+ \S+ src/links/target-99 -> t{99}$",
            r"^prw--w---- root/root +0 \S+ \S+ src/fifo$",
            r"^-rwsr-xr-x root/root +3 \S+ \S+ src/modes/setuid$",
            r"^drwxrwxrwt root/root +0 \S+ \S+ src/modes/sticky/$",
            r"^-rw-r--r-- root/root +3145735 \S+ \S+ src/sizes/s3145735$",
            r"^dr-xr-xr-x root/root +0 \S+ \S+ src/modes/readonly-dir/$",
        }
        if is_root():
            long_lines.add(r"^-rw-r--r-- nobody/nogroup +16 \S+ \S+ src/modes/nobodys$")
        for pattern in long_lines:
            assert re.search(pattern, text, re.M), pattern


TOTALS_RE = re.compile(rb"^Total bytes written: (\d+) \((\d+(?:\.\d)?)([kMG]?)B, "
                       rb"(?:\?|\d+(?:\.\d)?[kMGTPEZY]?)B/s\)\n\Z")


@pytest.mark.parametrize("compressor", [None, "-z", "--use-compress-program=xz"],
                         ids=compressor_id)
@pytest.mark.parametrize("archive", ["file", "-", "/dev/null"])
def test_totals_count_the_bytes_of_the_archive(workdir, source_tree, plain_archive,
                                               compressor, archive):
    opt = [compressor] if compressor else []
    name = str(workdir / "t.a") if archive == "file" else archive
    made = run(["stowa", "--totals", *opt, "-cf", name, "src"], cwd=source_tree)
    assert made.status == 0, made
    m = TOTALS_RE.match(made.err)
    assert m, made.err
    total = int(m.group(1))
    # The uncompressed archive is what is counted, whatever the compressor
    # made of it.
    assert total == len(plain_archive)
    short = float(m.group(2)) * 1024 ** " kMG".index(m.group(3).decode() or " ")
    assert abs(short - total) <= total * 0.05
    listed = run(["stowa", "--totals", "-tf", "-"], input=plain_archive)
    assert b"Total bytes" not in listed.err + listed.out


def compressed(option, data):
    program = {"-z": ["gzip"], "-j": ["bzip2"], "-Z": ["compress", "-c"],
               "--use-compress-program=xz": ["xz"],
               "--use-compress-program=zstd": ["zstd", "-q"]}[option]
    return subprocess.run(program, input=data, capture_output=True, check=True).stdout


DAMAGE = {
    "cut in half": lambda data: data[: len(data) // 2],
    "garbled middle": lambda data: data[: len(data) // 3] + b"\x55" * 64 + data[len(data) // 3 + 64:],
    "garbled start": lambda data: data[:2] + bytes(b ^ 0xA5 for b in data[2:600]) + data[600:],
}


@pytest.mark.parametrize("operation", ["-t", "-x"])
@pytest.mark.parametrize("damage", list(DAMAGE))
@pytest.mark.parametrize("compressor", [c for c in COMPRESSORS if c], ids=compressor_id)
def test_damaged_compressed_archive_fails_clearly(workdir, plain_archive, compressor, damage,
                                                  operation):
    bad = DAMAGE[damage](compressed(compressor, plain_archive))
    with open("bad.a", "wb") as f:
        f.write(bad)
    os.makedirs("x")
    with open("x/precious", "wb") as f:
        f.write(b"kept\n")
    result = run(["stowa", compressor, operation + "f", str(workdir / "bad.a")],
                 cwd=workdir / "x", timeout=120)
    chmod_tree_writable(bytes(workdir / "x"))
    assert result.status == 2, result
    assert own_diagnostics(result.err), result
    assert b"Segmentation" not in result.err and b"runtime error" not in result.err
    with open("x/precious", "rb") as f:
        assert f.read() == b"kept\n"
    with open("bad.a", "rb") as f:
        assert f.read() == bad


@pytest.mark.parametrize("operation", ["-c", "-t", "-x"])
def test_missing_compressor(workdir, plain_archive, operation):
    with open("p.a", "wb") as f:
        f.write(plain_archive)
    target = "new.a" if operation == "-c" else "p.a"
    names = ["p.a"] if operation == "-c" else []
    result = run(["stowa", "--use-compress-program=no-such-compressor", operation + "f",
                  target, *names])
    assert result.status == 2, result
    # Found missing before anything is opened or started: no archive is
    # made, and no child is there to report on.
    assert b"stowa: no-such-compressor: Cannot exec: No such file or directory\n" \
        in result.err
    assert b"Child" not in result.err
    assert not os.path.exists("new.a")
    with open("p.a", "rb") as f:
        assert f.read() == plain_archive


# ---------------------------------------------------------------------------
# More ways users run it

def utf8_locale():
    found = subprocess.run(["locale", "-a"], capture_output=True).stdout.split()
    return next((name.decode() for name in found
                 if name.lower() in (b"c.utf8", b"c.utf-8", b"en_us.utf8")), None)


@pytest.mark.parametrize("locale", ["C", "UTF-8"])
def test_listed_names_select_their_members_again(workdir, plain_archive, locale):
    """The quoted names of a listing, fed back as a list, name the same members.

    Directories are left out (a directory's name claims its entries first),
    and so are names with wildcard characters, which a list takes as patterns.
    """
    if locale != "C":
        locale = utf8_locale()
        if locale is None:
            pytest.skip("no UTF-8 locale installed")
    env = base_env(LC_ALL=locale)
    with open("plain.a", "wb") as f:
        f.write(plain_archive)
    listed = run(["stowa", "-tf", "plain.a"], env=env).out.splitlines()
    wanted = [n for n in listed if not n.endswith(b"/") and not re.search(rb"[*?[]", n)]
    assert b"src/names/new\\nline" in wanted and b"src/names/latin1-\\351\\377" in wanted
    # Text the locale can show is shown as it is; elsewhere it is escaped.
    shown = "café-ü".encode() if locale != "C" else b"caf\\303\\251-\\303\\274"
    assert b"src/names/" + shown in wanted
    os.makedirs("x")
    taken = run(["stowa", "-xvf", str(workdir / "plain.a"), "-T", "-"], cwd=workdir / "x",
                input=b"\n".join(wanted) + b"\n", env=env)
    chmod_tree_writable(bytes(workdir / "x"))
    assert (taken.status, taken.err) == (0, b""), taken
    assert taken.out.splitlines() == wanted


@pytest.mark.parametrize("policy", [[], ["--overwrite-dir"], ["--overwrite"]],
                         ids=["default", "overwrite-dir", "overwrite"])
def test_extracting_twice_into_the_same_place(workdir, source_tree, plain_archive, policy):
    with open("plain.a", "wb") as f:
        f.write(plain_archive)
    out = bytes(workdir / "x")
    os.makedirs(out)
    first = run(["stowa", "-xf", str(workdir / "plain.a")], cwd=out)
    assert (first.status, first.err) == (0, b""), first
    # Read-only directories, links waiting for the end and hard links are
    # all in the way now, and are replaced.
    again = run(["stowa", *policy, "-xf", str(workdir / "plain.a")], cwd=out)
    assert (again.status, again.err) == (0, b""), again
    want_files, want_links = snapshot(os.path.join(source_tree, b"src"))
    got_files, got_links = snapshot(os.path.join(out, b"src"))
    chmod_tree_writable(out)
    assert got_links == want_links
    if not policy:
        # Directories that exist are left as they are, times included.
        for files in (want_files, got_files):
            for entry in files.values():
                if entry["kind"] == stat.S_IFDIR:
                    entry.pop("mtime")
    assert got_files == want_files


@pytest.mark.skipif(not is_root(), reason="hands the tree to another user")
def test_round_trip_as_an_ordinary_user(workdir, source_tree):
    mine = workdir / "home"
    os.makedirs(mine)
    subprocess.run(["cp", "-a", os.path.join(source_tree, b"src"), str(mine)], check=True)
    for dirpath, dirnames, filenames in os.walk(mine):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            mode = os.lstat(name).st_mode
            os.lchown(name, 65534, 65534)
            if not stat.S_ISLNK(mode):
                os.chmod(name, stat.S_IMODE(mode))   # chown dropped set-user-id
    os.chmod(mine, 0o777)
    made = run(["stowa", "-cf", "u.a", "-C", str(mine), "src"], user=True)
    assert (made.status, made.err) == (0, b""), made
    os.makedirs("x")
    os.chmod("x", 0o777)
    # -p: the archived permissions exactly, as the owner may set them all.
    result = run(["stowa", "-xpf", str(workdir / "u.a")], cwd=workdir / "x", user=True)
    try:
        assert result.status == 0, result
        assert_same_tree(bytes(mine / "src"), bytes(workdir / "x" / "src"))
    finally:
        chmod_tree_writable(bytes(workdir / "x"))
        chmod_tree_writable(bytes(mine))


def test_dereferencing_archives_what_links_point_to(workdir, source_tree):
    links = os.path.join(source_tree, b"src", b"links")
    made = run(["stowa", "-chf", str(workdir / "h.a"), "links"], cwd=os.path.dirname(links))
    # Links that lead nowhere cannot be followed; everything else is archived.
    assert made.status == 2
    broken = sorted(n for n in os.listdir(links) if not os.path.exists(os.path.join(links, n)))
    assert sorted(re.findall(rb"links/(.*): Cannot stat: No such file or directory\n",
                             made.err)) == sorted(n.replace(b"\n", b"\\n") for n in broken)
    assert extract_all(str(workdir / "h.a"), bytes(workdir / "x")).status == 0
    got = os.path.join(bytes(workdir / "x"), b"links")
    assert not any(os.path.islink(os.path.join(d, n))
                   for d, ds, fs in os.walk(got) for n in ds + fs)
    # What a link pointed to is now there, with one inode per original file.
    first = os.stat(os.path.join(got, b"first"))
    for name in (b"to-file", b"to-file-again", b"second", b"other/third", b"to-dir/third"):
        st = os.stat(os.path.join(got, name))
        assert (st.st_ino, st.st_nlink) == (first.st_ino, 6), name
    with open(os.path.join(got, b"up-and-over"), "rb") as f:
        with open(os.path.join(source_tree, b"src", b"sizes", b"s1"), "rb") as g:
            assert f.read() == g.read()
    assert set(os.listdir(os.path.join(got, b"to-dir"))) == {b"third"}


def test_no_recursion_archives_only_the_names_given(workdir, source_tree):
    made = run(["stowa", "--no-recursion", "-cf", str(workdir / "n.a"), "src/links",
                "src/links/first", "src/sizes"], cwd=source_tree)
    assert (made.status, made.err) == (0, b""), made
    assert run(["stowa", "-tf", "n.a"]).out == b"src/links/\nsrc/links/first\nsrc/sizes/\n"
    assert extract_all(str(workdir / "n.a"), bytes(workdir / "x")).status == 0
    assert extracted_paths(bytes(workdir / "x")) == {
        b"src", b"src/links", b"src/links/first", b"src/sizes"}
    src_sizes = os.stat(os.path.join(source_tree, b"src", b"sizes"))
    got_sizes = os.stat(workdir / "x" / "src" / "sizes")
    assert (got_sizes.st_mode, int(got_sizes.st_mtime)) == (src_sizes.st_mode,
                                                             int(src_sizes.st_mtime))


def test_remove_files_moves_the_tree_into_the_archive(workdir, source_tree, plain_archive):
    subprocess.run(["cp", "-a", os.path.join(source_tree, b"src"), str(workdir)], check=True)
    made = run(["stowa", "--remove-files", "-cf", "m.a", "src"])
    assert (made.status, made.err) == (0, b""), made
    # Only the directories stay behind; every other name is in the archive,
    # and a file whose other names were archived (and removed) before it is
    # still stored as a link to the first, not as a second copy.
    assert [os.path.join(d, n) for d, ds, fs in os.walk("src") for n in fs] == []
    listed = run(["stowa", "-tvf", "m.a"]).out
    kept = run(["stowa", "-tvf", "-"], input=plain_archive).out
    assert listed.count(b" link to ") == kept.count(b" link to ") > 0
    extract_and_compare(source_tree, bytes(workdir / "x"), ["-xf", str(workdir / "m.a")])


TIMES = [
    # (options, modification time, the range the format's field reports, or
    # None when a field holds the time)
    ([], -100000, None),
    ([], 0, None),
    ([], 2**31 - 1, None),
    ([], 2**31, None),              # past 32 bits: octal still holds it
    ([], 9_000_000_000, None),      # 2255: past octal, base-256
    ([], -2**40, None),
    (["-o"], 8**11 - 1, None),      # the largest octal time, in 2242
    (["-o"], 8**11, "0..8589934591"),
    (["-o"], -1, "0..8589934591"),  # v7 has no negative times
]


@pytest.mark.parametrize("options, mtime, reported", TIMES,
                         ids=[f"{' '.join(o) or 'legacy'} {t}" for o, t, _ in TIMES])
def test_times_round_trip_or_are_reported_not_wrapped(workdir, options, mtime, reported):
    os.makedirs("src")
    for name in ("odd", "plain"):
        with open(f"src/{name}", "w") as f:
            f.write(name)
    os.utime("src/plain", (BASE_TIME, BASE_TIME))
    try:
        os.utime("src/odd", (mtime, mtime))
    except (OverflowError, OSError):
        pytest.skip("the platform cannot set this time")
    if int(os.stat("src/odd").st_mtime) != mtime:
        pytest.skip("the file system cannot hold this time")
    made = run(["stowa", "-cf", "t.a", *options, "src/odd", "src/plain"])
    os.makedirs("x")
    extracted = run(["stowa", "-xf", str(workdir / "t.a")], cwd=workdir / "x")
    got = int(os.stat("x/src/odd").st_mtime)
    assert int(os.stat("x/src/plain").st_mtime) == BASE_TIME
    if reported is None:
        assert (made.status, made.err) == (0, b""), made
        assert (extracted.status, got) == (0, mtime), extracted
    else:
        # A date cut down to what the field holds would come back as some
        # other date without a word.
        assert made.status == 2, made
        assert b"stowa: value %d out of time_t range %s\n" % (mtime, reported.encode()) \
            in made.err, made
        assert got != mtime


def header_blocks(data):
    """Block numbers of the member headers (long-name records passed over),
    and the block of the first zero block, found by walking the layout."""
    blocks = []
    pos = 0
    while data[pos:pos + BLOCK] != bytes(BLOCK):
        header = data[pos:pos + BLOCK]
        typeflag = header[156:157]
        size = int(header[124:136].split(b"\0")[0].strip() or b"0", 8)
        if typeflag not in (b"L", b"K"):
            blocks.append(pos // BLOCK)
        if typeflag in (b"1", b"2", b"3", b"4", b"5", b"6"):
            size = 0
        pos += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return blocks, pos // BLOCK


@pytest.mark.parametrize("verbose", ["-v", "-vv"])
def test_block_numbers_point_at_the_headers(workdir, source_tree, plain_archive, verbose):
    made = run(["stowa", "-cR" + verbose[1:] + "f", str(workdir / "r.a"), "src"],
               cwd=source_tree)
    assert (made.status, made.err) == (0, b""), made
    listed = run(["stowa", "-tR" + verbose[2:] + "f", "r.a"])
    assert (listed.status, listed.err) == (0, b""), listed
    blocks, end = header_blocks(plain_archive)
    created = [int(n) for n in re.findall(rb"^block (\d+): ", made.out, re.M)]
    assert created == blocks
    assert listed.out == made.out + b"block %d: ** Block of NULs **\n" % end


@pytest.mark.skipif(not is_root(), reason="needs files the ordinary user cannot read")
@pytest.mark.parametrize("options, status, prefix", [
    ([], 2, b""),
    (["--ignore-failed-read"], 0, b"Warning: "),
])
def test_what_the_user_cannot_read_is_reported_and_the_rest_archived(workdir, options,
                                                                     status, prefix):
    os.makedirs("src/locked")
    for name, mode in (("pub", 0o644), ("sec", 0o600), ("locked/in", 0o644), ("z", 0o644)):
        with open(f"src/{name}", "w") as f:
            f.write(name)
        os.chmod(f"src/{name}", mode)
    os.chmod("src/locked", 0o700)
    made = run(["stowa", *options, "-cf", str(workdir / "u.a"), "src"], user=True)
    assert made.status == status, made
    assert sorted(line.split(b"stowa: ", 1)[1] for line in made.err.splitlines()[:2]) == [
        b"src/locked: " + prefix + b"Cannot open: Permission denied",
        b"src/sec: " + prefix + b"Cannot open: Permission denied"]
    os.makedirs("x")
    assert extract_all(str(workdir / "u.a"), bytes(workdir / "x")).status == 0
    assert extracted_paths(bytes(workdir / "x")) == {b"src", b"src/locked", b"src/pub", b"src/z"}
    for name in ("pub", "z"):
        with open(f"x/src/{name}") as f:
            assert f.read() == name

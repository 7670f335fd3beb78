"""Renaming members: --strip-components on reading (listing, extraction,
comparison, hard-link targets included) and --transform on creation and
extraction, with its scopes, empty results and bad expressions.

Archives to read are built byte by byte with archive_builder."""
import os
import subprocess

import pytest

import archive_builder as ab
from conftest import SANITIZED, base_env, program, run, write_file

STOWA = program("stowa")
WHEN = "2001-09-09 01:46:40"
USAGE = f"Try `{STOWA} --help' for more information."


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def sample(path):
    """top/ with a file, a subdirectory, a hard link and a symbolic link,
    and a member outside it."""
    path.write_bytes(ab.archive(
        ab.directory("top/"),
        ab.member("top/a.txt", b"alpha\n"),
        ab.directory("top/sub/"),
        ab.member("top/sub/b.txt", b"beta\n"),
        ab.header("top/hard", "1", linkname="top/a.txt"),
        ab.header("top/sym", "2", mode=0o777, linkname="sub/b.txt"),
        ab.member("lone", b"solo\n"),
    ))
    return str(path)


def tree(root):
    """Every entry under ROOT: 'f name data', 'd name', 'l name target',
    with hard links shown as 'h name = other'."""
    seen = {}
    out = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for d in dirs:
            out.append("d " + os.path.relpath(os.path.join(base, d), root))
        for f in sorted(files):
            full = os.path.join(base, f)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if os.path.islink(full):
                out.append(f"l {rel} {os.readlink(full)}")
            elif (st.st_dev, st.st_ino) in seen:
                out.append(f"h {rel} = {seen[(st.st_dev, st.st_ino)]}")
            else:
                seen[(st.st_dev, st.st_ino)] = rel
                out.append(f"f {rel} {open(full, 'rb').read().decode()!r}")
    return sorted(out)


def errors(result):
    return result.errtext.splitlines()


# ---------------------------------------------------------------------------
# --strip-components

# (options, listing lines)
STRIP_LISTINGS = [
    (["--strip-components=1"], ["a.txt", "sub/", "sub/b.txt", "hard", "sym"]),
    (["--strip-components=2"], ["b.txt"]),
    (["--strip-components=3"], []),
    (["--strip-components=0"], ["top/", "top/a.txt", "top/sub/", "top/sub/b.txt",
                                "top/hard", "top/sym", "lone"]),
    # Names given select by the names as stored.
    (["--strip-components=1", "top/sub"], ["sub/", "sub/b.txt"]),
]


@pytest.mark.parametrize("options,lines", STRIP_LISTINGS,
                         ids=[" ".join(o) for o, _ in STRIP_LISTINGS])
def test_strip_components_listing(workdir, options, lines):
    name = sample(workdir / "s.a")
    result = stowa("-tf", name, *options)
    assert (result.status, result.err) == (0, b"")
    assert result.text.splitlines() == lines


def test_strip_components_long_listing(workdir):
    result = stowa("-tvf", sample(workdir / "s.a"), "--strip-components=1")
    assert (result.status, result.err) == (0, b"")
    assert [" ".join(line.split()) for line in result.text.splitlines()] == [
        f"-rw-r--r-- user/group 6 {WHEN} a.txt",
        f"drwxr-xr-x user/group 0 {WHEN} sub/",
        f"-rw-r--r-- user/group 5 {WHEN} sub/b.txt",
        f"-rw-r--r-- user/group 0 {WHEN} hard link to a.txt",
        f"lrwxrwxrwx user/group 0 {WHEN} sym -> sub/b.txt",
    ]


# (count, tree afterwards)
STRIP_EXTRACTIONS = [
    (1, ["d sub", "f a.txt 'alpha\\n'", "f sub/b.txt 'beta\\n'", "h hard = a.txt",
         "l sym sub/b.txt"]),
    # The hard link's target has too few components left: no link.
    (2, ["f b.txt 'beta\\n'"]),
    (5, []),
]


@pytest.mark.parametrize("count,expected", STRIP_EXTRACTIONS,
                         ids=[str(c) for c, _ in STRIP_EXTRACTIONS])
def test_strip_components_extraction_and_comparison(workdir, count, expected):
    name = sample(workdir / "s.a")
    (workdir / "out").mkdir()
    result = stowa("-xf", name, "-C", "out", f"--strip-components={count}")
    assert (result.status, result.err) == (0, b"")
    assert tree(workdir / "out") == expected
    compared = stowa("-df", name, "-C", "out", f"--strip-components={count}")
    assert (compared.status, compared.out, compared.err) == (0, b"", b"")


def test_strip_components_comparison_sees_differences(workdir):
    name = sample(workdir / "s.a")
    (workdir / "out").mkdir()
    assert stowa("-xf", name, "-C", "out", "--strip-components=1").status == 0
    changed = workdir / "out" / "a.txt"
    changed.write_bytes(b"ALPHA\n")
    os.utime(changed, (ab.DEFAULT_MTIME, ab.DEFAULT_MTIME))
    result = stowa("-df", name, "-C", "out", "--strip-components=1", "a.txt", "sub")
    # Selection is by stored names: nothing called a.txt or sub is in the archive.
    assert result.status == 2
    result = stowa("-df", name, "-C", "out", "--strip-components=1", "top/a.txt", "top/sub")
    assert result.status == 1
    assert result.text.splitlines() == ["a.txt: Contents differ"]


def hard_link_sample(path):
    """A hard link deep enough to keep a name, whose target is not."""
    path.write_bytes(ab.archive(
        ab.member("src/f", b"f\n"),
        ab.header("src/a/b/g", "1", linkname="src/f"),
        ab.member("src/a/b/h", b"h\n"),
    ))
    return str(path)


SHORT_TARGET = ("src/a/b/g: Hard link target src/f has no more than 2 components; "
                "member skipped")

# (operation, status, standard output, messages, tree afterwards): the link
# cannot be made and says so; only listing succeeds.
SHORT_LINK_TARGETS = [
    (["-tf"], 0, ["b/h"], [SHORT_TARGET], []),
    (["-tvf"], 0, [f"-rw-r--r-- user/group 2 {WHEN} b/h"], [SHORT_TARGET], []),
    (["-xvf"], 2, ["b/h"], [SHORT_TARGET, "Error exit delayed from previous errors"],
     ["d b", "f b/h 'h\\n'"]),
    # Compared with what extraction made.
    (["-df"], 2, [], [SHORT_TARGET, "Error exit delayed from previous errors"],
     ["d b", "f b/h 'h\\n'"]),
]


@pytest.mark.parametrize("operation,status,out,messages,after", SHORT_LINK_TARGETS,
                         ids=[o[0] for o, _, _, _, _ in SHORT_LINK_TARGETS])
def test_strip_components_hard_link_target_too_short(workdir, operation, status, out,
                                                     messages, after):
    name = hard_link_sample(workdir / "h.a")
    (workdir / "out").mkdir()
    if operation == ["-df"]:
        stowa("-xf", name, "-C", "out", "--strip-components=2")
    result = stowa(*operation, name, "-C", "out", "--strip-components=2")
    assert result.status == status
    assert [" ".join(line.split()) for line in result.text.splitlines()] == out
    assert errors(result) == [f"{STOWA}: {m}" for m in messages]
    assert tree(workdir / "out") == after


@pytest.mark.parametrize("value", ["-1", "x", "1x", ""])
def test_strip_components_bad_number(workdir, value):
    result = stowa("-tf", sample(workdir / "s.a"), f"--strip-components={value}")
    assert result.status == 2
    assert errors(result) == [f"{STOWA}: {value}: Invalid number of components", USAGE]


# ---------------------------------------------------------------------------
# --transform on extraction

IN_ORDER = ["s,^top/,,", "s,^sub/,deep/,", "s/^(a)\\.(txt)$/\\2.\\1/"]
IN_ORDER_TREE = ["d deep", "f deep/b.txt 'beta\\n'", "f lone 'solo\\n'", "f hard 'alpha\\n'",
                 "h txt.a = hard", "l sym deep/b.txt"]

# (expressions, tree afterwards, messages)
EXTRACT_TRANSFORMS = [
    (["s,^top,pkg,"],
     ["d pkg", "d pkg/sub", "f lone 'solo\\n'", "f pkg/a.txt 'alpha\\n'",
      "f pkg/sub/b.txt 'beta\\n'", "h pkg/hard = pkg/a.txt", "l pkg/sym sub/b.txt"], []),
    # By default symbolic link targets are rewritten too ...
    (["s,b\\.txt,c.txt,"],
     ["d top", "d top/sub", "f lone 'solo\\n'", "f top/a.txt 'alpha\\n'",
      "f top/sub/c.txt 'beta\\n'", "h top/hard = top/a.txt", "l top/sym sub/c.txt"], []),
    # ... but not with the r flag alone,
    (["s,b\\.txt,c.txt,r"],
     ["d top", "d top/sub", "f lone 'solo\\n'", "f top/a.txt 'alpha\\n'",
      "f top/sub/c.txt 'beta\\n'", "h top/hard = top/a.txt", "l top/sym sub/b.txt"], []),
    # and with the h flag alone only hard link targets change.
    (["s,^top/a\\.txt,top/sub/b.txt,h"],
     ["d top", "d top/sub", "f lone 'solo\\n'", "f top/a.txt 'alpha\\n'",
      "f top/hard 'beta\\n'", "h top/sub/b.txt = top/hard", "l top/sym sub/b.txt"], []),
    # Expressions apply in order, each to the result of the one before,
    (IN_ORDER, IN_ORDER_TREE, ["top/: Name is empty after --transform; member skipped"]),
    # also when one option gives them separated by ";".
    (([";".join(IN_ORDER) + ";"]), IN_ORDER_TREE,
     ["top/: Name is empty after --transform; member skipped"]),
    # A link target emptied is skipped the same way.
    (["s,^sub/b\\.txt$,,s"],
     ["d top", "d top/sub", "f lone 'solo\\n'", "f top/a.txt 'alpha\\n'",
      "f top/sub/b.txt 'beta\\n'", "h top/hard = top/a.txt"],
     ["top/sym: Link target is empty after --transform; member skipped"]),
    (["s,^top/a\\.txt$,,h"],
     ["d top", "d top/sub", "f lone 'solo\\n'", "f top/a.txt 'alpha\\n'",
      "f top/sub/b.txt 'beta\\n'", "l top/sym sub/b.txt"],
     ["top/hard: Link target is empty after --transform; member skipped"]),
    # A name emptied is skipped, with a message; the rest is extracted.
    (["s,^top/$,,"],
     ["d top", "d top/sub", "f lone 'solo\\n'", "f top/a.txt 'alpha\\n'",
      "f top/sub/b.txt 'beta\\n'", "h top/hard = top/a.txt", "l top/sym sub/b.txt"],
     ["top/: Name is empty after --transform; member skipped"]),
]


@pytest.mark.parametrize("expressions,expected,messages", EXTRACT_TRANSFORMS,
                         ids=[" ".join(e) for e, _, _ in EXTRACT_TRANSFORMS])
def test_transform_on_extraction(workdir, expressions, expected, messages):
    name = sample(workdir / "s.a")
    (workdir / "out").mkdir()
    options = [f"--transform={e}" for e in expressions]
    result = stowa("-xf", name, "-C", "out", *options)
    assert result.status == 0
    assert errors(result) == [f"{STOWA}: {m}" for m in messages]
    assert tree(workdir / "out") == sorted(expected)


def test_transform_then_strip(workdir):
    """The expressions rewrite the stored name; stripping comes after."""
    name = sample(workdir / "s.a")
    result = stowa("-tf", name, "--transform=s,^top/sub,x/y/z,", "--strip-components=2")
    assert (result.status, result.err) == (0, b"")
    assert result.text.splitlines() == ["z/", "z/b.txt"]


# (expression, as the message quotes it, problem)
BAD_EXPRESSIONS = [
    ("s/a/b", "'s/a/b'", "unterminated replacement"),
    ("x/a/b/", "'x/a/b/'", "only the s command is supported"),
    ("s/a/b/k", "'s/a/b/k'", "unknown flag k"),
    # Shown as typed: backslashes are not doubled.
    ("s/a/\\1/", "'s/a/\\1/'", "invalid reference \\1 on the replacement side"),
    ("s/(a/b/", "'s/(a/b/'", "Unmatched ( or \\("),
    ("s/a/b/99999999999999999999", "'s/a/b/99999999999999999999'",
     "invalid number flag 99999999999999999999"),
    ("s/a/b/4294967296", "'s/a/b/4294967296'", "invalid number flag 4294967296"),
    ("s/a/b/;s/c", "'s/a/b/;s/c'", "unterminated regular expression"),
    ("s/a/b/;;", "'s/a/b/;;'", "only the s command is supported"),
    ("s/'/b/k", "'s/'\\''/b/k'", "unknown flag k"),
]


@pytest.mark.parametrize("expression,shown,problem", BAD_EXPRESSIONS,
                         ids=[e for e, _, _ in BAD_EXPRESSIONS])
def test_bad_expression_is_a_usage_error(workdir, expression, shown, problem):
    write_file("f", b"x")
    result = stowa("-cf", "x.a", f"--transform={expression}", "f")
    assert result.status == 2
    assert errors(result) == [
        f"{STOWA}: {shown}: Invalid transform expression: {problem}", USAGE]
    assert not (workdir / "x.a").exists()


# ---------------------------------------------------------------------------
# --transform on creation

@pytest.fixture
def source(workdir):
    write_file(workdir / "src" / "main.c", b"int main;\n")
    write_file(workdir / "src" / "doc" / "readme.txt", b"read me\n")
    os.link(workdir / "src" / "main.c", workdir / "src" / "main.copy")
    os.symlink("doc/readme.txt", workdir / "src" / "readme")
    return workdir


def listing(name, *options):
    result = stowa("-tvf", name, *options)
    assert (result.status, result.err) == (0, b""), result
    return [line.split(None, 5)[5] for line in result.text.splitlines()]


# (expressions, names stored)
CREATE_TRANSFORMS = [
    (["s,^src,pkg-1.0,"],
     ["pkg-1.0/", "pkg-1.0/doc/", "pkg-1.0/doc/readme.txt", "pkg-1.0/main.c",
      "pkg-1.0/main.copy link to pkg-1.0/main.c", "pkg-1.0/readme -> doc/readme.txt"]),
    (["s,\\.txt$,.md,"],
     ["src/", "src/doc/", "src/doc/readme.md", "src/main.c",
      "src/main.copy link to src/main.c", "src/readme -> doc/readme.md"]),
    (["s,\\.txt$,.md,rh"],
     ["src/", "src/doc/", "src/doc/readme.md", "src/main.c",
      "src/main.copy link to src/main.c", "src/readme -> doc/readme.txt"]),
    # A rewriting that makes a name absolute does not make it stored so;
    # a symbolic link's target may be absolute.
    (["s,^,/,"],
     ["src/", "src/doc/", "src/doc/readme.txt", "src/main.c",
      "src/main.copy link to src/main.c", "src/readme -> /doc/readme.txt"]),
    # The directory's own member goes; what is below it stays.
    (["s,^src/?,,"],
     ["doc/", "doc/readme.txt", "main.c", "main.copy link to main.c",
      "readme -> doc/readme.txt"]),
]


@pytest.mark.parametrize("expressions,stored", CREATE_TRANSFORMS,
                         ids=[" ".join(e) for e, _ in CREATE_TRANSFORMS])
def test_transform_on_creation(source, expressions, stored):
    options = [f"--transform={e}" for e in expressions]
    result = stowa("-cf", "x.a", "--sort=name", *options, "src")
    assert result.status == 0
    emptied = [line for line in errors(result) if "Name is empty" in line]
    assert result.errtext.splitlines() == emptied
    assert listing("x.a") == stored


def test_transform_on_creation_with_verification(source):
    result = stowa("-cWf", "x.a", "--transform=s,^src,pkg,", "src")
    assert (result.status, result.err) == (0, b"")
    (source / "out").mkdir()
    assert stowa("-xf", "x.a", "-C", "out").status == 0
    assert tree(source / "out") == [
        "d pkg", "d pkg/doc", "f pkg/doc/readme.txt 'read me\\n'",
        "f pkg/main.c 'int main;\\n'", "h pkg/main.copy = pkg/main.c",
        "l pkg/readme doc/readme.txt"]


def test_transform_emptied_names_on_creation(source):
    result = stowa("-cf", "x.a", "--sort=name", "--transform=s,.*readme.*,,", "src")
    assert result.status == 0
    assert errors(result) == [
        f"{STOWA}: src/doc/readme.txt: Name is empty after --transform; member skipped",
        f"{STOWA}: src/readme: Name is empty after --transform; member skipped"]
    assert listing("x.a") == ["src/", "src/doc/", "src/main.c",
                              "src/main.copy link to src/main.c"]


# (expression, messages, names stored): a link whose target an expression
# empties is not stored, and says so.
CREATE_EMPTIED_TARGETS = [
    ("s,^doc/readme\\.txt$,,s",
     ["src/readme: Link target is empty after --transform; member skipped"],
     ["src/", "src/doc/", "src/doc/readme.txt", "src/main.c",
      "src/main.copy link to src/main.c"]),
    ("s,.*main\\.c$,,h",
     ["src/main.copy: Link target is empty after --transform; member skipped"],
     ["src/", "src/doc/", "src/doc/readme.txt", "src/main.c",
      "src/readme -> doc/readme.txt"]),
    # The name is kept and the target emptied by one expression.
    ("s,.*readme\\.txt$,,",
     ["src/doc/readme.txt: Name is empty after --transform; member skipped",
      "src/readme: Link target is empty after --transform; member skipped"],
     ["src/", "src/doc/", "src/main.c", "src/main.copy link to src/main.c"]),
]


@pytest.mark.parametrize("expression,messages,stored", CREATE_EMPTIED_TARGETS,
                         ids=[e for e, _, _ in CREATE_EMPTIED_TARGETS])
def test_transform_emptied_link_targets_on_creation(source, expression, messages, stored):
    result = stowa("-cf", "x.a", "--sort=name", f"--transform={expression}", "src")
    assert result.status == 0
    assert errors(result) == [f"{STOWA}: {m}" for m in messages]
    assert listing("x.a") == stored
    # What is stored extracts whole.
    (source / "out").mkdir()
    extracted = stowa("-xf", "x.a", "-C", "out")
    assert (extracted.status, extracted.err) == (0, b"")


@pytest.mark.parametrize("option", ["--transform=s,^top/big,top/small,",
                                    "--strip-components=1"])
def test_renamed_member_continues_on_the_next_volume(workdir, option):
    """A member split over volumes is found on the next one by its stored
    name, whatever it is extracted as."""
    data = os.urandom(300000)
    write_file("top/big", data)
    volumes = ["-f", "v1.a", "-f", "v2.a", "-f", "v3.a", "-M"]
    assert stowa("-c", *volumes, "-L", "120", "top/big").status == 0
    (workdir / "out").mkdir()
    result = stowa("-x", *volumes, "-C", "out", option)
    assert (result.status, result.err) == (0, b"")
    name = "top/small" if "transform" in option else "big"
    assert (workdir / "out" / name).read_bytes() == data


def cpu_seconds(argv, output):
    """The processor time a run of argv takes, the least of three runs;
    standard output goes to the file `output`."""
    best = None
    for _ in range(3):
        with open(output, "wb") as out:
            child = subprocess.Popen(argv, stdout=out, stdin=subprocess.DEVNULL, env=base_env())
        _, status, usage = os.wait4(child.pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, argv
        spent = usage.ru_utime + usage.ru_stime
        best = spent if best is None else min(best, spent)
    return best


# The sanitizer's own wrapper of the search measures the whole name at each
# call, which no change here can avoid.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer measures the name at every search")
def test_a_global_rename_takes_time_in_the_length_of_the_name(workdir):
    # Every byte of the name matches. Sixteen times the length may cost
    # about sixteen times as long; a search that measured the rest of the
    # name again at each match would cost some 256 times as long.
    times = {}
    for label, length in [("short", 2**16), ("long", 2**20)]:
        (workdir / label).write_bytes(ab.archive(ab.long_name("a" * (length - 2), b"")))
        argv = [program("stowa"), "-tf", str(workdir / label), "--transform=s/a/b/g"]
        times[label] = cpu_seconds(argv, workdir / "listed")
    assert (workdir / "listed").read_bytes() == b"b" * (2**20 - 2) + b"\n"
    # A floor under the short run, so that a run too quick for the clock
    # cannot make the ratio unbounded.
    assert times["long"] / max(times["short"], 0.002) < 64, times

"""Whole classes of files left out: --exclude-vcs (the version-control
folders and files of the common systems, on creation and on reading) and
--exclude-caches (a directory tagged as a cache is archived empty)."""
import os

import pytest

from conftest import base_env, program, run, write_file

SIGNATURE = b"Signature: 8a477f597d28d172789f06886806bc55"

VCS_ENTRIES = [
    ".git/config", ".gitignore", ".gitattributes", ".gitmodules",
    ".hg/store", ".hgignore", ".hgtags", ".svn/entries", "CVS/Entries", ".cvsignore",
    "RCS/main.c,v", "SCCS/s.main.c", ".bzr/branch", ".bzrignore", ".bzrtags",
    "_darcs/prefs", ".arch-ids/=id", "{arch}/log",
    "src/.git",            # a work tree's marker file, deep down
    "src/CVS/Root",
]
# Names that only look like those.
KEPT_ENTRIES = ["src/main.c", ".github/ci.yml", "git", "notes.cvs", ".gitx", "CVSROOT/x"]


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def names(archive, *options):
    result = stowa("-tf", archive, *options)
    assert (result.status, result.err) == (0, b""), result
    return result.text.splitlines()


def all_members(entries):
    """The member names a creation of proj/ holding `entries` gives."""
    found = {"proj/"}
    for entry in entries:
        parts = entry.split("/")
        for i in range(1, len(parts)):
            found.add("proj/" + "/".join(parts[:i]) + "/")
        found.add("proj/" + entry)
    return sorted(found)


@pytest.fixture
def project(workdir):
    for entry in VCS_ENTRIES + KEPT_ENTRIES:
        write_file(workdir / "proj" / entry, entry.encode())
    return workdir


def test_exclude_vcs_on_creation(project):
    result = stowa("-cf", "x.a", "--sort=name", "--exclude-vcs", "proj")
    assert (result.status, result.err) == (0, b"")
    assert names("x.a") == all_members(KEPT_ENTRIES)


def test_without_the_option_everything_is_archived(project):
    assert stowa("-cf", "x.a", "--sort=name", "proj").status == 0
    assert names("x.a") == all_members(VCS_ENTRIES + KEPT_ENTRIES)


@pytest.mark.parametrize("operation", ["-t", "-x"])
def test_exclude_vcs_on_reading(project, operation):
    assert stowa("-cf", "x.a", "proj").status == 0
    os.mkdir("out")
    result = stowa(operation + "f", "x.a", "-C", "out", "--exclude-vcs")
    assert (result.status, result.err) == (0, b"")
    if operation == "-t":
        assert sorted(result.text.splitlines()) == all_members(KEPT_ENTRIES)
        return
    found = sorted(os.path.relpath(os.path.join(base, f), "out")
                   for base, _, files in os.walk("out") for f in files)
    assert found == sorted("proj/" + e for e in KEPT_ENTRIES)


def test_a_version_control_operand_is_left_out_too(project):
    result = stowa("-cf", "x.a", "--exclude-vcs", "proj/.git", "proj/git")
    assert (result.status, result.err) == (0, b"")
    assert names("x.a") == ["proj/git"]


# (CACHEDIR.TAG contents, or None for a directory in its place; whether
# the directory counts as a cache)
TAGS = [
    (SIGNATURE + b"\n# This file is a cache directory tag.\n", True),
    (SIGNATURE, True),
    (SIGNATURE[:-1], False),                # cut short
    (b"signature: " + SIGNATURE[11:], False),  # the wrong case
    (b"# " + SIGNATURE, False),             # not at the start
    (None, False),
]


@pytest.mark.parametrize("tag,is_cache", TAGS, ids=[str(i) for i in range(len(TAGS))])
def test_exclude_caches(workdir, tag, is_cache):
    write_file("top/keep.txt", b"keep")
    write_file("top/cache/blob", b"cached")
    write_file("top/cache/deeper/more", b"more")
    if tag is None:
        os.mkdir("top/cache/CACHEDIR.TAG")
        inside = ["top/cache/CACHEDIR.TAG/"]
    else:
        write_file("top/cache/CACHEDIR.TAG", tag)
        inside = ["top/cache/CACHEDIR.TAG"]
    inside += ["top/cache/blob", "top/cache/deeper/", "top/cache/deeper/more"]
    result = stowa("-cf", "x.a", "--sort=name", "--exclude-caches", "top")
    assert (result.status, result.err) == (0, b"")
    expected = ["top/", "top/cache/"] + ([] if is_cache else sorted(inside)) + ["top/keep.txt"]
    assert names("x.a") == expected
    # The cache comes back as an empty directory.
    os.mkdir("out")
    assert stowa("-xf", "x.a", "-C", "out").status == 0
    assert sorted(os.listdir("out/top/cache")) == (
        [] if is_cache else ["CACHEDIR.TAG", "blob", "deeper"])


def test_a_tagged_operand_is_archived_empty(workdir):
    write_file("cache/CACHEDIR.TAG", SIGNATURE)
    write_file("cache/blob", b"x")
    result = stowa("-cf", "x.a", "--exclude-caches", "cache")
    assert (result.status, result.err) == (0, b"")
    assert names("x.a") == ["cache/"]
    assert stowa("-cf", "y.a", "cache").status == 0
    assert sorted(names("y.a")) == ["cache/", "cache/CACHEDIR.TAG", "cache/blob"]


# ---------------------------------------------------------------------------
# Directories tagged by a file of a given name (--exclude-tag*), whatever
# the file holds.

TAGGED_TREE = ["keep/f", "t/TAG", "t/f", "t/sub/g", "deep/u/TAG2", "deep/u/h", "deep/v"]


@pytest.fixture
def tagged(workdir):
    for entry in TAGGED_TREE:
        write_file(workdir / "proj" / entry, b"x")
    return workdir


@pytest.mark.parametrize("options, left_out", [
    # The directory and its tag file stay, the rest of it goes.
    (["--exclude-tag=TAG"], ["t/f", "t/sub/", "t/sub/g"]),
    # Only the directory itself stays.
    (["--exclude-tag-under=TAG"], ["t/TAG", "t/f", "t/sub/", "t/sub/g"]),
    # Nothing of it stays.
    (["--exclude-tag-all=TAG"], ["t/", "t/TAG", "t/f", "t/sub/", "t/sub/g"]),
    # Of two rules for one directory the stronger wins, in either order.
    (["--exclude-tag-all=TAG", "--exclude-tag=TAG"], ["t/", "t/TAG", "t/f", "t/sub/", "t/sub/g"]),
    (["--exclude-tag=TAG", "--exclude-tag-under=TAG"], ["t/TAG", "t/f", "t/sub/", "t/sub/g"]),
    # Each rule for its own tag name, deep down too.
    (["--exclude-tag=TAG", "--exclude-tag-all=TAG2"],
     ["t/f", "t/sub/", "t/sub/g", "deep/u/", "deep/u/TAG2", "deep/u/h"]),
])
def test_exclude_tag(tagged, options, left_out):
    everything = all_members(TAGGED_TREE)
    expected = [m for m in everything if m[len("proj/"):] not in left_out]
    for where, argv, prefix in [(".", ["proj"], ""),
                                # -C: the tags are looked for where the walk is.
                                ("elsewhere", ["-C", "..", "proj"], ""),
                                # --transform renames what is stored, not what is tagged.
                                (".", ["--transform=s,^proj/,p/,", "proj"], "p/")]:
        (tagged / where).mkdir(exist_ok=True)
        r = stowa("-cf", tagged / "x.a", "--sort=name", *options, *argv, cwd=tagged / where)
        assert (r.status, r.err) == (0, b""), r
        stored = names(tagged / "x.a")
        assert stored == sorted(m.replace("proj/", prefix, 1) if prefix else m
                                for m in expected), (where, argv)


def test_a_tagged_operand_goes_whole_and_says_so_when_verbose(tagged):
    r = stowa("-cvf", "x.a", "--exclude-tag-all=TAG", "proj/t", "proj/keep")
    assert r.status == 0, r
    assert r.errtext == f"{program('stowa')}: proj/t: contains the tag file TAG; not dumped\n"
    assert names("x.a") == ["proj/keep/", "proj/keep/f"]


@pytest.mark.parametrize("option", ["--exclude-tag", "--exclude-tag-under", "--exclude-tag-all",
                                    "--exclude-ignore", "--exclude-ignore-recursive"])
def test_tag_and_ignore_options_need_a_file_name(workdir, option):
    r = stowa("-cf", "x.a", "proj", option)
    assert r.status == 2
    assert f"option '{option}' requires an argument" in r.errtext
    # A name with a '/' names no entry of a directory.
    r = stowa("-cf", "x.a", "proj", f"{option}=t/TAG")
    assert r.status == 2
    assert r.errtext.startswith(f"{program('stowa')}: t/TAG: File name must be a single "
                                "component\n"), r
    assert not (workdir / "x.a").exists()


# ---------------------------------------------------------------------------
# Ignore files: --exclude-ignore (patterns for the directory's own entries),
# --exclude-ignore-recursive (for everything under it), and the ignore files
# of version-control systems.

IGNORE_TREE = {
    ".ign": "*.o\nbuild\n\n",
    "a.o": "", "b.c": "", "build/x": "", "other/build": "",
    "sub/c.o": "", "sub/.ign": "c.c\n", "sub/c.c": "", "sub/d.c": "",
}


@pytest.mark.parametrize("option, left_out", [
    ("--exclude-ignore=.ign", ["a.o", "build/", "build/x", "sub/c.c"]),
    ("--exclude-ignore-recursive=.ign",
     ["a.o", "build/", "build/x", "other/build", "sub/c.o", "sub/c.c"]),
    # No such file anywhere: nothing is left out, quietly.
    ("--exclude-ignore=.none", []),
])
def test_exclude_ignore(workdir, option, left_out):
    for name, text in IGNORE_TREE.items():
        write_file(workdir / "proj" / name, text)
    everything = all_members(IGNORE_TREE)
    for argv, rename in [(["proj"], None), (["-C", "proj", "."], "./"),
                         (["--transform=s,^proj,q,", "proj"], "q/")]:
        r = stowa("-cf", "x.a", "--sort=name", option, *argv)
        assert (r.status, r.err) == (0, b""), r
        expected = [m for m in everything if m[len("proj/"):] not in left_out]
        if rename:
            expected = sorted(rename + m[len("proj/"):] for m in expected)
        assert names("x.a") == expected, argv


def test_an_unreadable_ignore_file_is_reported_and_the_rest_archived(workdir):
    write_file(workdir / "proj/.ign", "*.o\n")
    write_file(workdir / "proj/a.o", "")
    os.chmod(workdir / "proj/.ign", 0)
    r = run(["stowa", "-cf", "x.a", "--exclude-ignore=.ign", "proj"], user=True,
            env=base_env())
    # The ignore file is also a file to archive, which fails as usual.
    assert r.status == 2, r
    assert r.errtext.splitlines()[0] == (f"{program('stowa')}: proj/.ign: Cannot read ignore "
                                         "file: Permission denied")
    assert "proj/a.o" in names("x.a")


VCS_IGNORE_TREE = {
    ".gitignore": ("# a comment\n*.o\n/only-top\nbuild/\ndocs/*.tmp\n!keep.o\n"
                   "\\#hash\ntrailing   \n"),
    "a.o": "", "sub/b.o": "", "keep.o": "",
    "only-top": "", "sub/only-top": "",          # bound to the directory of the file
    "build/x": "", "sub/build": "",              # "build/": directories only
    "docs/x.tmp": "", "docs/deep/y.tmp": "",     # '*' does not cross '/'
    "#hash": "", "trailing": "", "main.c": "",
    ".hgignore": "x.pyc\nsyntax: glob\n*.pyc\nsyntax: regexp\n^re\n",
    "m.pyc": "", "sub/n.pyc": "", "re1": "",
    ".cvsignore": "*.log  tmp\n",                # this directory's entries only
    "a.log": "", "sub/b.log": "", "tmp": "",
    ".bzrignore": "*.bak\nRE:^z\n",
    "sub/c.bak": "", "z1": "",
}
VCS_IGNORED = ["a.o", "sub/b.o", "keep.o", "only-top", "build/", "build/x", "docs/x.tmp",
               "#hash", "trailing", "m.pyc", "sub/n.pyc", "a.log", "tmp", "sub/c.bak"]


def test_exclude_vcs_ignores(workdir):
    for name, text in VCS_IGNORE_TREE.items():
        write_file(workdir / "proj" / name, text)
    everything = all_members(VCS_IGNORE_TREE)
    r = stowa("-cf", "x.a", "--sort=name", "--exclude-vcs-ignores", "proj")
    assert (r.status, r.err) == (0, b""), r
    assert names("x.a") == [m for m in everything if m[len("proj/"):] not in VCS_IGNORED]
    # Without the option the files are only files.
    assert stowa("-cf", "y.a", "--sort=name", "proj").status == 0
    assert names("y.a") == everything


# The incremental dump scans its directories in an order of its own, and
# stores them before their files.
@pytest.mark.parametrize("dump", [[], ["-g", "state"]], ids=["walk", "incremental"])
def test_vcs_ignore_files_nest(workdir, dump):
    # A deeper .gitignore adds to the outer one for its own subtree, and
    # "sub/" does not reach into "subx/".
    write_file(workdir / "proj/.gitignore", "*.o\n")
    write_file(workdir / "proj/sub/.gitignore", "*.c\n")
    for name in ["a.c", "a.o", "sub/b.c", "sub/b.o", "sub/deeper/c.c", "subx/d.c"]:
        write_file(workdir / "proj" / name, "")
    r = stowa("-cf", "x.a", "--sort=name", "--exclude-vcs-ignores", *dump, "-C", "proj", ".")
    assert (r.status, r.err) == (0, b""), r
    assert sorted(names("x.a")) == ["./", "./.gitignore", "./a.c", "./sub/", "./sub/.gitignore",
                                    "./sub/deeper/", "./subx/", "./subx/d.c"]


# ---------------------------------------------------------------------------
# --exclude-backups: editors' backups and lock files.

BACKUPS = ["a~", "sub/.b.swp~", "#a#", "sub/#b.c#", ".#a", "sub/.#lock"]
NOT_BACKUPS = ["a", "a~b", "#a", "a#", ".a#", "sub/c.c", "~a"]


def test_exclude_backups_on_creation_and_reading(workdir):
    for name in BACKUPS + NOT_BACKUPS:
        write_file(workdir / "proj" / name, name)
    r = stowa("-cf", "x.a", "--sort=name", "--exclude-backups", "proj")
    assert (r.status, r.err) == (0, b""), r
    assert names("x.a") == all_members(NOT_BACKUPS)
    # Reading leaves them out too.
    assert stowa("-cf", "all.a", "--sort=name", "proj").status == 0
    assert names("all.a", "--exclude-backups") == all_members(NOT_BACKUPS)
    (workdir / "out").mkdir()
    x = stowa("-xf", "../all.a", "--exclude-backups", cwd=workdir / "out")
    assert (x.status, x.err) == (0, b""), x
    for name in BACKUPS:
        assert not (workdir / "out/proj" / name).exists()
    for name in NOT_BACKUPS:
        assert (workdir / "out/proj" / name).read_text() == name


def test_exclude_tag_in_incremental_dumps(tagged):
    write_file(tagged / "proj/w/UNDER", "")
    write_file(tagged / "proj/w/q", "")
    r = stowa("-cf", "x.a", "-g", "state", "--exclude-tag=TAG", "--exclude-tag-all=TAG2",
              "--exclude-tag-under=UNDER", "proj")
    assert (r.status, r.err) == (0, b""), r
    assert sorted(names("x.a")) == ["proj/", "proj/deep/", "proj/deep/v", "proj/keep/",
                                    "proj/keep/f", "proj/t/", "proj/t/TAG", "proj/w/"]
    # What the tags left out is not taken for removed: restoring the dump
    # over a tree that holds it leaves it there.
    write_file(tagged / "out/proj/deep/u/mine", "mine")
    write_file(tagged / "out/proj/t/f", "mine")
    x = stowa("-xGf", "../x.a", cwd=tagged / "out")
    assert (x.status, x.err) == (0, b""), x
    assert (tagged / "out/proj/deep/u/mine").read_text() == "mine"
    assert (tagged / "out/proj/t/f").read_text() == "mine"

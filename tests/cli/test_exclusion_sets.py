"""Whole classes of files left out: --exclude-vcs (the version-control
folders and files of the common systems, on creation and on reading) and
--exclude-caches (a directory tagged as a cache is archived empty)."""
import os

import pytest

from conftest import base_env, run, write_file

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

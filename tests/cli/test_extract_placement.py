"""Where extraction puts members and what it does about files already
there: --one-top-level, --skip-old-files, --keep-newer-files,
--keep-directory-symlink, --to-command, --occurrence and
--show-transformed-names, each with -C and --transform where they apply.

Archives to read are built byte by byte with archive_builder."""
import os

import pytest

import archive_builder as ab
from conftest import base_env, program, run, write_file

STOWA = program("stowa")
USAGE = f"Try `{STOWA} --help' for more information."
OLD = ab.DEFAULT_MTIME


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def tree(root):
    """Every entry under ROOT: 'f name data', 'd name', 'l name target',
    with hard links shown as 'h name = other'."""
    seen = {}
    out = []
    for base, dirs, files in os.walk(root):
        for d in dirs:
            full = os.path.join(base, d)
            rel = os.path.relpath(full, root)
            out.append(f"l {rel} {os.readlink(full)}" if os.path.islink(full) else "d " + rel)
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
                out.append(f"f {rel} {open(full, 'rb').read().decode()}")
    return sorted(out)


def small_archive(path, prefix=""):
    """A file, a directory with a file and a hard link, under PREFIX."""
    path.write_bytes(ab.archive(
        ab.member(prefix + "a", b"alpha"),
        ab.directory(prefix + "sub/"),
        ab.member(prefix + "sub/b", b"beta"),
        ab.header(prefix + "h", "1", linkname=prefix + "a"),
    ))
    return str(path)


# ---------------------------------------------------------------------------
# --one-top-level

IN_PROJ = ["d proj", "d proj/sub", "f proj/a alpha", "f proj/sub/b beta", "h proj/h = proj/a"]

# (archive file name, member prefix, options, directory extracted into, tree there)
TOP_LEVEL = [
    ("proj.stowa.gz", "", ["--one-top-level"], ".", IN_PROJ),
    ("proj.stowa", "", ["--one-top-level"], ".", IN_PROJ),
    ("proj.tgz", "", ["--one-top-level"], ".", IN_PROJ),
    ("x.stowa", "", ["--one-top-level=proj"], ".", IN_PROJ),
    ("x.stowa", "", ["--one-top-level=proj/"], ".", IN_PROJ),
    # Members already inside the directory are not put in it twice.
    ("proj.stowa", "proj/", ["--one-top-level"], ".", IN_PROJ),
    ("proj.stowa", "./proj/", ["--one-top-level"], ".", IN_PROJ),
    # Nothing else is stripped: a different first component stays.
    ("proj.stowa", "other/", ["--one-top-level"], ".",
     ["d proj", "d proj/other", "d proj/other/sub", "f proj/other/a alpha",
      "f proj/other/sub/b beta", "h proj/other/h = proj/other/a"]),
    ("proj.stowa", "", ["-C", "dest", "--one-top-level"], "dest", IN_PROJ),
    ("proj.stowa", "", ["--one-top-level", "--transform=s/^a$/A/"], ".",
     ["d proj", "d proj/sub", "f proj/A alpha", "f proj/sub/b beta", "h proj/h = proj/A"]),
    ("proj.stowa", "top/", ["--one-top-level", "--strip-components=1"], ".", IN_PROJ),
]


@pytest.mark.parametrize("archive,prefix,options,where,expected", TOP_LEVEL,
                         ids=[f"{a} {p} {' '.join(o)}" for a, p, o, _, _ in TOP_LEVEL])
def test_one_top_level(workdir, archive, prefix, options, where, expected):
    (workdir / "in").mkdir()
    name = small_archive(workdir / "in" / archive, prefix)
    (workdir / "dest").mkdir()
    result = stowa("-xf", name, *options)
    assert (result.status, result.err) == (0, b"")
    assert extracted(workdir / where) == expected


def extracted(root):
    """tree(root) without the archive's directory and the -C directory."""
    return [entry for entry in tree(root)
            if entry.split()[1].split("/")[0] not in ("in", "dest")]


# (archive file name, options, message)
TOP_LEVEL_REFUSALS = [
    ("-", ["--one-top-level"],
     "-: Cannot name the top-level directory after this archive; give it as --one-top-level=DIR"),
    ("plain", ["--one-top-level"],
     "plain: Cannot name the top-level directory after this archive; give it as "
     "--one-top-level=DIR"),
    (".stowa", ["--one-top-level"],
     ".stowa: Cannot name the top-level directory after this archive; give it as "
     "--one-top-level=DIR"),
    ("x.stowa", ["--one-top-level=/tmp/elsewhere"],
     "/tmp/elsewhere: --one-top-level needs a directory inside the extraction directory "
     "(use -C to extract elsewhere)"),
    ("x.stowa", ["--one-top-level=a/../.."],
     "a/../..: --one-top-level needs a directory inside the extraction directory "
     "(use -C to extract elsewhere)"),
    ("x.stowa", ["--one-top-level=d", "-P"],
     "--one-top-level cannot be used with --absolute-names"),
]


@pytest.mark.parametrize("archive,options,message", TOP_LEVEL_REFUSALS,
                         ids=[f"{a} {' '.join(o)}" for a, o, _ in TOP_LEVEL_REFUSALS])
def test_one_top_level_refusals(workdir, archive, options, message):
    data = open(small_archive(workdir / "x.stowa"), "rb").read()
    if archive not in ("-", "x.stowa"):
        (workdir / archive).write_bytes(data)
    result = stowa("-xf", archive, *options, input=data if archive == "-" else None)
    assert result.status == 2
    assert result.errtext.splitlines() == [f"{STOWA}: {message}", USAGE]
    assert sorted(os.listdir(workdir)) == sorted({"x.stowa", archive} - {"-"})


# ---------------------------------------------------------------------------
# --skip-old-files and --keep-newer-files

NEWER_KEPT = "a: Kept: the file there is not older than the member"

# (options, age of the file there against the member's, status, what a
# holds afterwards, messages)
EXISTING = [
    (["--skip-old-files"], +100, 0, "there", []),
    (["--skip-old-files"], -100, 0, "there", []),
    (["--keep-newer-files"], +100, 0, "there", [NEWER_KEPT]),
    (["--keep-newer-files"], 0, 0, "there", [NEWER_KEPT]),
    (["--keep-newer-files"], -100, 0, "member", []),
    # The older policies, for contrast: -k refuses, the default replaces.
    (["-k"], +100, 2, "there", ["a: Cannot open: File exists"]),
    ([], +100, 0, "member", []),
]


@pytest.mark.parametrize("options,age,status,holds,messages", EXISTING,
                         ids=[f"{' '.join(o)} {a:+d}" for o, a, _, _, _ in EXISTING])
@pytest.mark.parametrize("place", ["here", "-C", "--transform"])
def test_existing_files(workdir, place, options, age, status, holds, messages):
    (workdir / "x.stowa").write_bytes(ab.archive(
        ab.member("src", b"member"),
        ab.member("new", b"fresh")))
    where = workdir / ("d" if place == "-C" else ".")
    where.mkdir(exist_ok=True)
    write_file(where / "a", b"there")
    os.utime(where / "a", (OLD + age, OLD + age))
    extra = {"here": ["--transform=s/^src$/a/"], "-C": ["-C", "d", "--transform=s/^src$/a/"],
             "--transform": ["--transform=s/^src$/a/;s/^new$/fresh/"]}[place]
    result = stowa("-xf", "x.stowa", *options, *extra)
    assert result.status == status
    assert result.errtext.splitlines() == [f"{STOWA}: {m}" for m in messages] + \
        ([f"{STOWA}: Error exit delayed from previous errors"] if status else [])
    assert (where / "a").read_bytes() == holds.encode()
    # Members with no file in the way are extracted as ever.
    assert (where / ("fresh" if place == "--transform" else "new")).read_bytes() == b"fresh"


def test_skip_old_files_leaves_links_and_fills_directories(workdir):
    """What is there is looked at, not followed; an existing directory
    still receives the new members inside it."""
    (workdir / "x.stowa").write_bytes(ab.archive(
        ab.member("link", b"member"),
        ab.directory("dir/"),
        ab.member("dir/old", b"member"),
        ab.member("dir/new", b"fresh")))
    write_file(workdir / "target", b"target")
    os.symlink("target", workdir / "link")
    write_file(workdir / "dir" / "old", b"there")
    result = stowa("-xf", "x.stowa", "--skip-old-files")
    assert (result.status, result.err) == (0, b"")
    assert tree(workdir) == ["d dir", "f dir/new fresh", "f dir/old there", "f target target",
                             "f x.stowa " + (workdir / "x.stowa").read_text(), "l link target"]


# ---------------------------------------------------------------------------
# --to-command

SHOW = ('printf "%s|%s|%s|%s|%s|%s|%s|%s|%s|" "$STOWA_FILENAME" "$STOWA_FILETYPE" '
        '"$STOWA_SIZE" "$STOWA_MODE" "$STOWA_UNAME" "$STOWA_GNAME" "$STOWA_UID" '
        '"$STOWA_GID" "$STOWA_MTIME"; cat; echo')


def command_archive(path):
    path.write_bytes(ab.archive(
        ab.member("a", b"alpha", mode=0o640, uid=7, gid=8, uname="ann", gname="crew"),
        ab.directory("d/"),
        ab.header("d/link", "2", linkname="../a"),
        ab.header("d/hard", "1", linkname="a"),
        ab.member("d/b", b"beta", mtime=OLD + 5),
    ))
    return str(path)


# (options, standard output)
TO_COMMAND = [
    ([], [f"a|f|5|0640|ann|crew|7|8|{OLD}.000000000|alpha",
          f"d/b|f|4|0644|user|group|1000|1000|{OLD + 5}.000000000|beta"]),
    # The names the command sees are the rewritten ones.
    (["--transform=s,^d/,D/,"],
     [f"a|f|5|0640|ann|crew|7|8|{OLD}.000000000|alpha",
      f"D/b|f|4|0644|user|group|1000|1000|{OLD + 5}.000000000|beta"]),
    # Members named select as ever.
    (["d/b"], [f"d/b|f|4|0644|user|group|1000|1000|{OLD + 5}.000000000|beta"]),
]


@pytest.mark.parametrize("options,lines", TO_COMMAND,
                         ids=[" ".join(o) or "all" for o, _ in TO_COMMAND])
def test_to_command_pipes_regular_members(workdir, options, lines):
    name = command_archive(workdir / "x.stowa")
    result = stowa("-xf", name, f"--to-command={SHOW}", *options)
    assert (result.status, result.err) == (0, b"")
    assert result.text.splitlines() == lines
    # Nothing is made on disk: no directory, no link.
    assert os.listdir(workdir) == ["x.stowa"]


def test_to_command_runs_in_the_directory_of_minus_c(workdir):
    name = command_archive(workdir / "x.stowa")
    (workdir / "out").mkdir()
    result = stowa("-xf", name, "-C", "out",
                   '--to-command=cat > "$(echo "$STOWA_FILENAME" | tr / _).copy"')
    assert (result.status, result.err) == (0, b"")
    assert tree(workdir / "out") == ["f a.copy alpha", "f d_b.copy beta"]


def test_to_command_failures_are_reported_and_the_run_goes_on(workdir):
    name = command_archive(workdir / "x.stowa")
    result = stowa("-xf", name, '--to-command=cat; case $STOWA_FILENAME in a) exit 3;; esac')
    assert result.status == 2
    assert result.out == b"alphabeta"
    assert result.errtext.splitlines() == [
        f"{STOWA}: a: --to-command exited with status 3",
        f"{STOWA}: Error exit delayed from previous errors"]
    killed = stowa("-xf", name, "--to-command=kill -9 $$")
    assert killed.status == 2
    assert killed.errtext.splitlines() == [
        f"{STOWA}: a: --to-command was killed by signal 9",
        f"{STOWA}: d/b: --to-command was killed by signal 9",
        f"{STOWA}: Error exit delayed from previous errors"]


HOLEY = (1 << 20) + 512


@pytest.mark.parametrize("member", [
    ab.member("big", b"x" * (1 << 20)),
    # A sparse member's hole goes down the pipe as zeros.
    ab.sparse("big", [(0, 512), (1 << 20, 512)], [b"x" * 512, b"z" * 512], HOLEY),
], ids=["regular", "sparse"])
def test_to_command_that_stops_reading_is_no_failure(workdir, member):
    # A member far larger than a pipe holds: writes meet a closed pipe.
    (workdir / "x.stowa").write_bytes(ab.archive(member, ab.member("small", b"s")))
    result = stowa("-xf", "x.stowa", "--to-command=head -c 3; echo \" $STOWA_SIZE\"")
    assert (result.status, result.err) == (0, b"")
    size = HOLEY if b"S" == member[156:157] else 1 << 20
    assert result.text.splitlines() == [f"xxx {size}", "s 1"]


def test_to_command_gets_sparse_members_whole(workdir):
    (workdir / "x.stowa").write_bytes(ab.archive(
        ab.sparse("holey", [(0, 512), (2048, 3)], [b"a" * 512, b"xyz"], 2051)))
    result = stowa("-xf", "x.stowa", '--to-command=cat > "$STOWA_FILENAME.$STOWA_SIZE"')
    assert (result.status, result.err) == (0, b"")
    assert (workdir / "holey.2051").read_bytes() == b"a" * 512 + bytes(1536) + b"xyz"


@pytest.mark.parametrize("options,message", [
    (["--to-command=cat", "-O"], "Cannot combine --to-command and --to-stdout"),
    (["-O", "--to-command=cat"], "Cannot combine --to-command and --to-stdout"),
    (["--to-command="], "--to-command needs a command"),
])
def test_to_command_refusals(workdir, options, message):
    name = command_archive(workdir / "x.stowa")
    result = stowa("-xf", name, *options)
    assert result.status == 2
    assert result.errtext.splitlines() == [f"{STOWA}: {message}", USAGE]
    assert result.out == b""


# ---------------------------------------------------------------------------
# --occurrence

def copies_archive(path, tail=b""):
    """Three copies of a, with b among them, then TAIL before the end."""
    path.write_bytes(ab.archive(
        ab.member("a", b"one"), ab.member("b", b"bee"),
        ab.member("a", b"two"), ab.member("a", b"three")) if not tail else
        ab.member("a", b"one") + ab.member("b", b"bee") + tail + ab.end_marker())
    return str(path)


# (options, listing, status, messages)
OCCURRENCES = [
    (["--occurrence", "a"], ["a"], 0, []),
    (["--occurrence=2", "a"], ["a"], 0, []),
    (["--occurrence=3", "a", "b"], ["a"], 2, ["b: Not found in archive"]),
    (["--occurrence=4", "a"], [], 2, ["a: Not found in archive"]),
    (["--occurrence=1", "a", "b"], ["a", "b"], 0, []),
]


@pytest.mark.parametrize("options,listing,status,messages", OCCURRENCES,
                         ids=[" ".join(o) for o, _, _, _ in OCCURRENCES])
def test_occurrence_listing(workdir, options, listing, status, messages):
    result = stowa("-tf", copies_archive(workdir / "x.stowa"), *options)
    assert result.status == status
    assert result.text.splitlines() == listing
    assert result.errtext.splitlines() == [f"{STOWA}: {m}" for m in messages] + \
        ([f"{STOWA}: Error exit delayed from previous errors"] if status else [])


# (N, data a holds after extraction)
@pytest.mark.parametrize("count,data", [(1, b"one"), (2, b"two"), (3, b"three")])
@pytest.mark.parametrize("place", ["here", "-C", "--transform"])
def test_occurrence_extraction(workdir, place, count, data):
    name = copies_archive(workdir / "x.stowa")
    (workdir / "d").mkdir()
    extra = {"here": [], "-C": ["-C", "d"], "--transform": ["--transform=s/a/A/"]}[place]
    result = stowa("-xf", name, f"--occurrence={count}", *extra, "a")
    assert (result.status, result.err) == (0, b"")
    where = workdir / ("d" if place == "-C" else ".")
    assert (where / ("A" if place == "--transform" else "a")).read_bytes() == data
    assert not (where / "b").exists()


def test_occurrence_stops_reading_once_every_name_is_met(workdir):
    # A damaged block after the names wanted: reading stops before it.
    name = copies_archive(workdir / "x.stowa", tail=b"\x01" * ab.BLOCK)
    result = stowa("-xf", name, "--occurrence", "b", "a")
    assert (result.status, result.err) == (0, b"")
    assert (workdir / "a").read_bytes() == b"one"
    assert (workdir / "b").read_bytes() == b"bee"
    # Without it the whole archive is read, damage and all.
    again = stowa("-tf", name, "a", "b")
    assert again.status == 2
    assert "Skipping to next header" in again.errtext


# (N, the members' names and data afterwards)
@pytest.mark.parametrize("count,left", [
    (1, ("b a a", b"beetwothree")), (2, ("a b a", b"onebeethree")), (3, ("a b a", b"onebeetwo")),
])
@pytest.mark.parametrize("through", ["file", "pipe"])
def test_occurrence_deletion(workdir, through, count, left):
    """In place in a file and through a pipe alike, only the Nth copy goes."""
    name = copies_archive(workdir / "x.stowa")
    if through == "file":
        result = stowa("--delete", "-f", name, f"--occurrence={count}", "a")
        assert result.out == b""
    else:
        result = stowa("--delete", "-f", "-", f"--occurrence={count}", "a",
                       input=open(name, "rb").read())
        (workdir / "x.stowa").write_bytes(result.out)
    assert (result.status, result.err) == (0, b"")
    names, data = left
    assert stowa("-tf", name).text.split() == names.split()
    assert stowa("-xOf", name).out == data


@pytest.mark.parametrize("options,message", [
    (["-xf", "x.stowa", "--occurrence"], "--occurrence is meaningless without a list of names"),
    (["-tf", "x.stowa", "--occurrence=0", "a"], "0: Invalid number"),
    (["-tf", "x.stowa", "--occurrence=two", "a"], "two: Invalid number"),
    (["-cf", "new.stowa", "--occurrence", "a"], "--occurrence is used only with -t, -x, -d and --delete"),
])
def test_occurrence_refusals(workdir, options, message):
    copies_archive(workdir / "x.stowa")
    write_file(workdir / "a", b"here")
    result = stowa(*options)
    assert result.status == 2
    assert result.errtext.splitlines() == [f"{STOWA}: {message}", USAGE]
    assert sorted(os.listdir(workdir)) == ["a", "x.stowa"]
    assert (workdir / "a").read_bytes() == b"here"


# ---------------------------------------------------------------------------
# --show-transformed-names: the names verbose output shows are the
# rewritten ones, on creation as on reading (as they are without it).

@pytest.mark.parametrize("show", [[], ["--show-transformed-names"]], ids=["default", "given"])
def test_show_transformed_names(workdir, show):
    write_file(workdir / "top" / "a", b"alpha")
    created = stowa("-cvf", "x.stowa", "--transform=s/^top/new/", *show, "top")
    assert (created.status, created.err) == (0, b"")
    assert created.text.splitlines() == ["new/", "new/a"]
    listed = stowa("-tf", "x.stowa", "--strip-components=1", *show)
    assert listed.text.splitlines() == ["a"]
    (workdir / "out").mkdir()
    extracted = stowa("-xvf", "x.stowa", "-C", "out", "--transform=s/a$/b/", *show)
    assert (extracted.status, extracted.err) == (0, b"")
    assert extracted.text.splitlines() == ["new/", "new/b"]
    assert (workdir / "out" / "new" / "b").read_bytes() == b"alpha"


# ---------------------------------------------------------------------------
# --keep-directory-symlink

OUTSIDE_NOT_KEPT = "conf: Symbolic link leads outside the extraction directory; not kept"


def linked_tree(root, target):
    """ROOT/real and ROOT/file to lead to, and ROOT/conf -> TARGET."""
    (root / "real").mkdir(parents=True)
    write_file(root / "file", b"file")
    os.symlink(target, root / "conf")


# (where the link leads, options, what conf is afterwards, where x went, messages)
DIRECTORY_LINKS = [
    ("real", ["--keep-directory-symlink"], "link", "real/x", []),
    ("real/", ["--keep-directory-symlink"], "link", "real/x", []),
    ("./sub/../real", ["--keep-directory-symlink"], "link", "real/x", []),
    ("real", [], "directory", "conf/x", []),
    ("file", ["--keep-directory-symlink"], "directory", "conf/x", []),
    ("missing", ["--keep-directory-symlink"], "directory", "conf/x", []),
    ("{outside}", ["--keep-directory-symlink"], "directory", "conf/x", [OUTSIDE_NOT_KEPT]),
    ("..", ["--keep-directory-symlink"], "directory", "conf/x", [OUTSIDE_NOT_KEPT]),
]


@pytest.mark.parametrize("target,options,conf,landed,messages", DIRECTORY_LINKS,
                         ids=[f"{t} {' '.join(o)}" for t, o, _, _, _ in DIRECTORY_LINKS])
@pytest.mark.parametrize("place", ["here", "-C", "--transform"])
def test_keep_directory_symlink(workdir, place, target, options, conf, landed, messages):
    root = workdir / ("d" if place == "-C" else "top")
    (workdir / "outside").mkdir()
    (root / "sub").mkdir(parents=True)
    linked_tree(root, target.format(outside=workdir / "outside"))
    member = "cfg" if place == "--transform" else "conf"
    (workdir / "x.stowa").write_bytes(ab.archive(
        ab.directory(member + "/"), ab.member(member + "/x", b"data")))
    where = {"here": ["-C", "top"], "-C": ["-C", "d"],
             "--transform": ["-C", "top", "--transform=s/^cfg/conf/"]}[place]
    result = stowa("-xf", "x.stowa", *where, *options)
    assert result.status == 0
    assert result.errtext.splitlines() == [f"{STOWA}: {m}" for m in messages]
    assert ("link" if os.path.islink(root / "conf") else "directory") == conf
    assert (root / landed).read_bytes() == b"data"
    assert os.listdir(workdir / "outside") == []


def test_keep_directory_symlink_judges_by_the_extraction_directory(workdir):
    """A link that climbs out of -C's directory leads outside, even to a
    directory in the working directory."""
    (workdir / "real").mkdir()
    (workdir / "d").mkdir()
    os.symlink("../real", workdir / "d" / "conf")
    (workdir / "x.stowa").write_bytes(ab.archive(ab.directory("conf/"),
                                                 ab.member("conf/x", b"data")))
    result = stowa("-xf", "x.stowa", "-C", "d", "--keep-directory-symlink")
    assert result.status == 0
    assert result.errtext.splitlines() == [f"{STOWA}: {OUTSIDE_NOT_KEPT}"]
    assert os.listdir(workdir / "real") == []
    assert (workdir / "d" / "conf" / "x").read_bytes() == b"data"
    # From the working directory the same link leads inside.
    os.unlink(workdir / "d" / "conf" / "x")
    os.rmdir(workdir / "d" / "conf")
    os.symlink("../real", workdir / "d" / "conf")
    (workdir / "y.stowa").write_bytes(ab.archive(ab.directory("d/conf/"),
                                                 ab.member("d/conf/x", b"data")))
    result = stowa("-xf", "y.stowa", "--keep-directory-symlink")
    assert (result.status, result.err) == (0, b"")
    assert (workdir / "real" / "x").read_bytes() == b"data"


def test_keep_directory_symlink_outside_when_outside_links_are_allowed(workdir):
    (workdir / "outside").mkdir()
    (workdir / "top").mkdir()
    os.symlink(workdir / "outside", workdir / "top" / "conf")
    (workdir / "x.stowa").write_bytes(ab.archive(ab.directory("conf/"),
                                                 ab.member("conf/x", b"data")))
    result = stowa("-xf", "x.stowa", "-C", "top", "--keep-directory-symlink",
                   "--follow-outside-links")
    assert (result.status, result.err) == (0, b"")
    assert os.path.islink(workdir / "top" / "conf")
    assert (workdir / "outside" / "x").read_bytes() == b"data"

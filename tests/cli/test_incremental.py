"""Incremental dumps: state file, entry manifests, dumping only what
changed, and bringing a tree back dump by dump with -G."""

import os
import shutil
import tempfile
import time

import pytest

from archive_builder import archive, directory, header, member
from conftest import program, run, write_file

STOWA = program("stowa")


def stowa(*args, cwd=None, user=False, input=None):
    return run(["stowa", *args], cwd=cwd, user=user, input=input)


def errors(result):
    return result.errtext.replace(STOWA, "stowa")


def next_second():
    """Waits for the clock to enter a new second, so that what exists now
    is strictly older than a dump started afterwards (times in the state
    file count whole seconds)."""
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.02)


def members(path):
    """(name, type, data) of every member of one of our archives."""
    data = open(path, "rb").read()
    found, at = [], 0
    while at + 512 <= len(data):
        block = data[at:at + 512]
        if block == bytes(512):
            break
        name = block[:100].rstrip(b"\0").decode()
        size = int(block[124:136].strip(b"\0 ") or b"0", 8)
        typeflag = chr(block[156])
        body = data[at + 512:at + 512 + size]
        found.append((name, typeflag, body))
        at += 512 + (size + 511) // 512 * 512
    return found


def manifests(path):
    return {name: body for name, typeflag, body in members(path) if typeflag == "D"}


def files(path):
    return sorted(name for name, typeflag, _ in members(path) if typeflag != "D")


def state_line(path):
    st = os.stat(path)
    return f"{st.st_dev} {st.st_ino} {path}"


def read_state(path="state"):
    lines = open(path, "rb").read().decode().split("\n")
    assert lines[-1] == ""
    return int(lines[0]), sorted(lines[1:-1])


def snapshot(root):
    """Every path under root with the contents of the files."""
    tree = {}
    for parent, dirs, names in os.walk(root):
        rel = os.path.relpath(parent, root)
        tree[rel + "/"] = None
        for name in names:
            tree[os.path.join(rel, name)] = open(os.path.join(parent, name), "rb").read()
    return tree


def build_level0_tree():
    for name, text in [("t/keep", "k"), ("t/mod", "m"), ("t/gone", "g"), ("t/a/stay", "s"),
                       ("t/b/inner", "i"), ("t/old/x", "x")]:
        write_file(name, text)


def change_tree():
    with open("t/mod", "a") as f:
        f.write("more")
    os.unlink("t/gone")
    write_file("t/a/new", "n")
    os.rename("t/old", "t/renamed")
    write_file("t/n/f", "f")
    os.unlink("t/b/inner")
    os.rmdir("t/b")


def test_level0_then_level1_dump_take_what_changed_and_extract_to_the_final_tree(workdir):
    build_level0_tree()
    next_second()
    before = int(time.time())
    r = stowa("-cvf", "l0.st", "-g", "state", "t")
    after = int(time.time())
    assert r.status == 0, r
    assert sorted(errors(r).splitlines()) == [f"stowa: t/{d}: Directory is new"
                                              for d in ("a", "b", "old")]
    assert files("l0.st") == ["t/a/stay", "t/b/inner", "t/gone", "t/keep", "t/mod", "t/old/x"]
    assert manifests("l0.st") == {
        "t/": b"Da\0Db\0Ygone\0Ykeep\0Ymod\0Dold\0\0",
        "t/a/": b"Ystay\0\0", "t/b/": b"Yinner\0\0", "t/old/": b"Yx\0\0"}
    threshold, lines = read_state()
    assert before <= threshold <= after
    assert lines == sorted(state_line(d) for d in ("t/a", "t/b", "t/old"))

    next_second()
    change_tree()
    r = stowa("-cvf", "l1.st", "-g", "state", "t")
    assert r.status == 0, r
    assert sorted(errors(r).splitlines()) == ["stowa: t/n: Directory is new",
                                              "stowa: t/renamed: Directory is new"]
    assert files("l1.st") == ["t/a/new", "t/mod", "t/n/f", "t/renamed/x"]
    assert manifests("l1.st") == {
        "t/": b"Da\0Nkeep\0Ymod\0Dn\0Drenamed\0\0",
        "t/a/": b"Ynew\0Nstay\0\0", "t/n/": b"Yf\0\0", "t/renamed/": b"Yx\0\0"}
    second, lines = read_state()
    assert second > threshold
    assert lines == sorted(state_line(d) for d in ("t/a", "t/n", "t/renamed"))

    final = snapshot("t")
    os.mkdir("out")
    assert stowa("-xGf", "../l0.st", cwd="out").status == 0
    write_file("out/t/stray", "made in between")
    os.mkdir("out/t/a/straydir")
    r = stowa("-xGvf", "../l1.st", cwd="out")
    assert r.status == 0, r
    deleted = sorted(line for line in r.text.replace(STOWA, "stowa").splitlines()
                     if "Deleting" in line)
    assert deleted == [f"stowa: Deleting `t/{n}'" for n in ("a/straydir", "b", "gone", "old",
                                                            "stray")]
    assert snapshot("out/t") == final

    # Without -G nothing is removed: the deleted files come back.
    os.mkdir("plain")
    for level in ("l0.st", "l1.st"):
        assert stowa("-xf", "../" + level, cwd="plain").status == 0
    assert os.path.exists("plain/t/gone") and os.path.exists("plain/t/old/x")


def test_a_dump_with_nothing_changed_holds_only_manifests(workdir):
    build_level0_tree()
    next_second()
    assert stowa("-cf", "l0.st", "-g", "state", "t").status == 0
    r = stowa("-cvf", "l1.st", "-g", "state", "t")
    assert (r.status, errors(r)) == (0, "")
    assert files("l1.st") == []
    assert manifests("l1.st") == {
        "t/": b"Da\0Db\0Ngone\0Nkeep\0Nmod\0Dold\0\0",
        "t/a/": b"Nstay\0\0", "t/b/": b"Ninner\0\0", "t/old/": b"Nx\0\0"}
    # A listing shows each directory's entry manifest after its name.
    listing = stowa("-tGf", "l1.st")
    assert listing.out == (b"t/\nDa\0Db\0Ngone\0Nkeep\0Nmod\0Dold\0\0\n"
                           b"t/a/\nNstay\0\0\nt/b/\nNinner\0\0\nt/old/\nNx\0\0\n")


def test_directories_swapped_between_dumps_are_dumped_whole(workdir):
    write_file("t/p/one", "1")
    write_file("t/q/two", "2")
    next_second()
    assert stowa("-cf", "l0.st", "-g", "state", "t").status == 0
    os.rename("t/p", "t/tmp")
    os.rename("t/q", "t/p")
    os.rename("t/tmp", "t/q")
    r = stowa("-cvf", "l1.st", "-g", "state", "t")
    assert r.status == 0, r
    assert sorted(errors(r).splitlines()) == ["stowa: t/p: Directory has been renamed",
                                              "stowa: t/q: Directory has been renamed"]
    assert files("l1.st") == ["t/p/two", "t/q/one"]
    assert read_state()[1] == sorted(state_line(d) for d in ("t/p", "t/q"))


def test_names_with_newline_and_backslash_round_trip_through_the_state_file(workdir):
    odd = ["t/line\nbreak", "t/back\\slash"]
    for d in odd:
        write_file(d + "/f", "x")
    next_second()
    assert stowa("-cf", "l0.st", "-g", "state", "t").status == 0
    text = open("state", "rb").read().decode()
    for d in odd:
        st = os.stat(d)
        escaped = d.replace("\\", "\\\\").replace("\n", "\\n")
        assert f"\n{st.st_dev} {st.st_ino} {escaped}\n" in text
    # Read back, both are known: nothing new, their files unchanged.
    r = stowa("-cvf", "l1.st", "-g", "state", "t")
    assert (r.status, errors(r)) == (0, "")
    assert files("l1.st") == []
    assert read_state()[1] == sorted(
        state_line(d).replace("\\", "\\\\").replace("\n", "\\n") for d in odd)


@pytest.mark.parametrize("state, message", [
    ("abc\n", "stowa: state:1: Invalid time stamp"),
    ("99999999999999999999999\n", "stowa: state:1: Time stamp out of range"),
    ("1\nx 5 t/a\n", "stowa: state:2: Invalid device number"),
    ("1\n1 5 t/a\n99999999999999999999999 5 t/a\n", "stowa: state:3: Device number out of range"),
    ("1\n5 y t/a\n", "stowa: state:2: Invalid inode number"),
    ("1\n+1 99999999999999999999999 t/a\n", "stowa: state:2: Inode number out of range"),
])
def test_bad_state_files_are_reported_and_the_dump_goes_on(workdir, state, message):
    write_file("t/a/f", "x")
    write_file("state", state)
    r = stowa("-cf", "out.st", "-g", "state", "t")
    assert (r.status, errors(r).splitlines()[0]) == (2, message)
    # Nothing is lost: the file is dumped, and the state file is rewritten.
    assert files("out.st") == ["t/a/f"]
    assert read_state()[1] == [state_line("t/a")]


def test_unopenable_state_file_is_reported_and_the_dump_goes_on(workdir):
    write_file("t/f", "x")
    r = stowa("-cf", "out.st", "-g", "no/such/state", "t")
    assert r.status == 2
    assert errors(r).startswith("stowa: no/such/state: Cannot open: No such file or directory\n")
    assert files("out.st") == ["t/f"]


def test_date_threshold_without_state_file(workdir):
    old = 1000000000
    write_file("t/oldfile", "o")
    write_file("t/newfile", "n")
    write_file("t/olddir/inside", "i")
    write_file("t/newdir/inside", "i")
    for name in ("t/oldfile", "t/olddir/inside", "t/olddir", "t/newdir/inside"):
        os.utime(name, (old, old))
    r = stowa("-cGf", "out.st", "--newer-mtime=2010-01-01", "t")
    assert r.status == 0, r
    # A directory changed since the date is taken whole, an older one for
    # its changed entries only.
    assert files("out.st") == ["t/newdir/inside", "t/newfile"]
    assert manifests("out.st")["t/olddir/"] == b"Ninside\0\0"
    assert manifests("out.st")["t/newdir/"] == b"Yinside\0\0"


def extract_into(dest, data, *options, user=False):
    open("a.st", "wb").write(data)
    return stowa("-xG", *options, "-f", os.path.abspath("a.st"), cwd=dest, user=user)


# An entry list names entries of one directory: a name that is empty, "."
# or "..", or holds a slash, makes the list corrupt, wherever it stands,
# and nothing is removed from that directory or outside it.
@pytest.mark.parametrize("hostile, problem", [
    (b"Y../victim\0", "a name holding a slash"),
    (b"Y/abs\0", "a name holding a slash"),
    (b"Yx/../../victim\0", "a name holding a slash"),
    (b"D..\0", "a name . or .."),
    (b"Y.\0", "a name . or .."),
    (b"Y\0", "an empty name"),
])
@pytest.mark.parametrize("where", ["first", "last", "unended"])
def test_hostile_manifest_names_are_corrupt_and_remove_nothing(workdir, hostile, problem, where):
    write_file("victim/precious", "p")
    write_file("dest/d/listed", "l")
    write_file("dest/d/unlisted", "u")
    write_file("dest/sibling", "s")
    manifest = {"first": hostile + b"Ylisted\0\0", "last": b"Ylisted\0" + hostile + b"\0",
                "unended": b"Ylisted\0" + hostile[:-1]}[where]
    r = extract_into("dest", archive(member("d/", manifest, typeflag="D", mode=0o755),
                                     member("e", b"after")))
    assert (r.status, errors(r)) == (2, f"stowa: d: Corrupt entry list: {problem}; no entries "
                                        "removed\nstowa: Error exit delayed from previous errors\n")
    assert sorted(os.listdir("dest/d")) == ["listed", "unlisted"]
    assert os.listdir("victim") == ["precious"]
    assert sorted(os.listdir("dest")) == ["d", "e", "sibling"]


@pytest.mark.parametrize("name", ["../victim/", "/tmp/../victim/"])
def test_manifest_member_outside_the_tree_prunes_nothing(workdir, name):
    write_file("victim/precious", "p")
    os.mkdir("dest")
    extract_into("dest", archive(member(name, b"\0", typeflag="D", mode=0o755)))
    assert os.listdir("victim") == ["precious"]


@pytest.mark.parametrize("name", ["link/", "link/sub/"])
def test_directory_reached_through_a_symbolic_link_is_not_pruned(workdir, name):
    write_file("victim/precious", "p")
    write_file("victim/sub/precious", "p")
    os.mkdir("dest")
    os.symlink(os.path.abspath("victim"), "dest/link")
    r = extract_into("dest", archive(member(name, b"\0", typeflag="D", mode=0o755)))
    assert f"{name.rstrip('/')}: Reached through a symbolic link; no entries removed" in r.errtext
    assert sorted(os.listdir("victim")) == ["precious", "sub"]
    assert os.listdir("victim/sub") == ["precious"]


def test_truncated_manifest_removes_nothing(workdir):
    write_file("dest/d/a", "a")
    write_file("dest/d/b", "b")
    block = header("d/", "D", size=2000, mode=0o755) + b"Ya\0" + bytes(509)
    open("a.st", "wb").write(block)
    r = stowa("-xGf", os.path.abspath("a.st"), cwd="dest")
    assert r.status == 2
    assert "Unexpected EOF in archive" in r.errtext
    assert sorted(os.listdir("dest/d")) == ["a", "b"]


def test_entry_that_cannot_be_removed_is_reported(workdir):
    write_file("dest/d/locked", "l")
    os.chmod("dest", 0o777)
    os.chmod("dest/d", 0o755)   # owned by root: nobody may not remove from it
    r = extract_into("dest", archive(member("d/", b"\0", typeflag="D", mode=0o755)), user=True)
    assert r.status == 2
    assert "stowa: d/locked: Cannot remove: Permission denied\n" in errors(r)
    assert os.path.exists("dest/d/locked")


def test_extraction_without_directory_yet_passes_over_the_manifest(workdir):
    os.mkdir("dest")
    data = archive(member("d/", b"Yf\0Nmissing\0\0", typeflag="D", mode=0o755),
                   member("d/f", b"data"))
    r = extract_into("dest", data)
    assert (r.status, errors(r)) == (0, "")
    assert os.listdir("dest/d") == ["f"]
    assert open("dest/d/f").read() == "data"


@pytest.mark.parametrize("reply, kept", [(b"y\nn\n", True), (b"y\ny\n", False)])
def test_interactive_pruning_asks_before_each_removal(workdir, reply, kept):
    write_file("dest/d/listed", "l")
    write_file("dest/d/stray", "s")
    open("a.st", "wb").write(archive(member("d/", b"Ylisted\0\0", typeflag="D", mode=0o755)))
    r = stowa("-xGwf", os.path.abspath("a.st"), cwd="dest", input=reply)
    assert r.status == 0, r
    assert "delete `d/stray'?" in r.text
    assert os.path.exists("dest/d/stray") == kept
    assert os.path.exists("dest/d/listed")


# As an ordinary user: a directory that cannot be read lists nothing (and
# is archived empty, said once), and entries that cannot be looked at
# are left out of the manifest (a warning only with --ignore-failed-read).
@pytest.mark.parametrize("mode, options, status, message, locked", [
    (0o700, [], 2, "stowa: t/locked: Cannot open: Permission denied", b"\0"),
    (0o744, [], 2, "stowa: t/locked/f: Cannot stat: Permission denied", b"\0"),
    (0o744, ["--ignore-failed-read"], 0,
     "stowa: t/locked/f: Warning: Cannot stat: Permission denied", b"\0"),
])
def test_scan_failures_as_an_ordinary_user(workdir, mode, options, status, message, locked):
    write_file("t/locked/f", "x")
    write_file("t/open", "o")
    os.chmod("t", 0o755)
    os.chmod("t/locked", mode)
    r = stowa("-cf", os.path.join(workdir, "out.st"), "-G", *options, "t", cwd=workdir, user=True)
    assert r.status == status, r
    assert message in errors(r).splitlines()
    assert manifests("out.st").get("t/locked/") == locked
    assert manifests("out.st")["t/"] == b"Dlocked\0Yopen\0\0"
    assert files("out.st") == ["t/open"]


def test_pruning_keeps_the_archive_being_read(workdir):
    write_file("dest/stray", "s")
    open("dest/a.st", "wb").write(archive(member("./", b"\0", typeflag="D", mode=0o755)))
    r = stowa("-xGf", "a.st", cwd="dest")
    assert errors(r) == "stowa: ./a.st: Is the archive being read; not removed\n"
    assert r.status == 0
    assert os.listdir("dest") == ["a.st"]


# With --one-file-system a directory on another file system is listed but
# none of its entries are taken, and a file there is marked not dumped.
# Symbolic links followed with -h reach the other file system here.
def test_one_file_system_lists_other_file_systems_without_their_entries(workdir):
    other = "/dev/shm"
    if not os.path.isdir(other) or os.stat(other).st_dev == os.stat(workdir).st_dev:
        pytest.skip("no second file system at hand")
    there = tempfile.mkdtemp(dir=other)
    try:
        write_file(os.path.join(there, "f"), "x")
        write_file(os.path.join(there, "g"), "y")
        write_file("t/local", "l")
        os.symlink(there, "t/m")
        os.symlink(os.path.join(there, "g"), "t/g")
        r = stowa("-chlGf", "o.st", "t")
        assert (r.status, errors(r)) == (0, "")
        assert manifests("o.st") == {"t/": b"Ng\0Ylocal\0Dm\0\0", "t/m/": b"\0"}
        assert files("o.st") == ["t/local"]
        # Without -l all of it is taken.
        r = stowa("-chGf", "all.st", "t")
        assert manifests("all.st") == {"t/": b"Yg\0Ylocal\0Dm\0\0", "t/m/": b"Yf\0Yg\0\0"}
    finally:
        shutil.rmtree(there)


# The '+' of a state-file line marks a device number that is not stable;
# a directory is known again by its inode alone only when both the line
# and the directory itself carry that mark, else by device and inode.
@pytest.mark.parametrize("mark, device_shift, renamed", [
    ("", 0, False), ("+", 0, False), ("", 1, True), ("+", 1, True),
])
def test_state_line_device_mark(workdir, mark, device_shift, renamed):
    write_file("t/a/f", "x")
    next_second()
    st = os.stat("t/a")
    write_file("state", f"{int(time.time())}\n{mark}{st.st_dev + device_shift} {st.st_ino} t/a\n")
    r = stowa("-cvf", "out.st", "-g", "state", "t")
    assert r.status == 0, r
    assert errors(r) == ("stowa: t/a: Directory has been renamed\n" if renamed else "")
    assert files("out.st") == (["t/a/f"] if renamed else [])
    # A renamed directory takes the present device and loses the mark.
    kept = mark if not renamed else ""
    assert read_state()[1] == [f"{kept}{st.st_dev} {st.st_ino} t/a"]


# With -O the archive's files go to standard output and the disk is left as
# it is: the entry lists of directory members are read past, so a file added
# since the dump stays, and no directory is made for a member.
def test_extraction_to_standard_output_touches_nothing_on_disk(workdir):
    write_file("dest/d/listed", "l")
    write_file("dest/d/added", "a")
    data = archive(member("d/", b"Ylisted\0\0", typeflag="D", mode=0o755),
                   member("d/listed", b"bytes"),
                   member("new/", b"Yf\0\0", typeflag="D", mode=0o755),
                   member("new/f", b" more"))
    r = extract_into("dest", data, "-O")
    assert (r.status, r.out, errors(r)) == (0, b"bytes more", "")
    assert snapshot("dest") == {"./": None, "d/": None, "d/listed": b"l", "d/added": b"a"}


# An incremental dump lists every directory before the files, so the files
# of a directory arrive after the archive has passed it: its times are put
# back once nothing more can land in it. Seven levels, each with a file.
# A read-only directory is still filled by an ordinary user, and ends
# read-only.
@pytest.mark.parametrize("options", [[], ["-G"]])
@pytest.mark.parametrize("user", [False, True], ids=["root", "user"])
@pytest.mark.parametrize("mode", [0o755, 0o555])
def test_nested_directories_of_an_incremental_dump_keep_their_times(workdir, options, user, mode):
    path = "t"
    for level in range(7):
        path = os.path.join(path, f"d{level}")
        write_file(os.path.join(path, "f"), str(level))
    times = {}
    for parent, _, _ in os.walk("t"):
        times[parent] = 1000000000 + 1000 * len(times)
    for parent in sorted(times, reverse=True):
        os.chmod(parent, mode)
        os.utime(parent, (times[parent], times[parent]))
    r = stowa("-cf", "a.st", "-g", "state", "t")
    assert r.status == 0, r
    assert [name for name, kind, _ in members("a.st")][:8] == [
        os.path.join(*["t"] + [f"d{n}" for n in range(level)]) + "/" for level in range(8)]
    os.mkdir("out")
    os.chmod("out", 0o777)
    r = stowa("-x", *options, "-f", os.path.abspath("a.st"), cwd="out", user=user)
    assert (r.status, errors(r)) == (0, ""), r
    assert {name: int(os.stat(os.path.join("out", name)).st_mtime) for name in times} == times
    assert {os.stat(os.path.join("out", name)).st_mode & 0o777 for name in times} == {mode}
    assert open(os.path.join("out", path, "f")).read() == "6"

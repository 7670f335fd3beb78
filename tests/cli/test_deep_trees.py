"""Trees whose names are longer than the kernel takes in one call.

Python's path calls fail on such names just as the archiver's used to, so
the trees are built and inspected through directory descriptors here too.
"""
import os
import stat
import time

import pytest

import archive_builder as ab
from conftest import SANITIZED, UNPRIVILEGED, program, run

# 30 components of 200 bytes: a little over 6,000 bytes of directories
# below the top of the tree, well past PATH_MAX (4,096).
COMPONENT = "d" * 200
CHAIN = [COMPONENT] * 30
CHAIN_TEXT = "/".join(CHAIN)
assert len(CHAIN_TEXT) > 6000

USERS = [pytest.param(False, id="root"), pytest.param(True, id="user")]
MTIME = 1_500_000_000


def open_dir(fd, name):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)


def make_chain(top, components):
    """Makes the directories below top; returns a descriptor of the last."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for component in components:
        os.mkdir(component, dir_fd=fd)
        deeper = open_dir(fd, component)
        os.close(fd)
        fd = deeper
    return fd


def put_file(fd, name, data, mode=0o644):
    f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode, dir_fd=fd)
    os.write(f, data)
    os.close(f)
    os.chmod(name, mode, dir_fd=fd)


def for_each_entry(top, visit):
    """Calls visit(dir_fd, name, relative_name, status) for every entry of
    the tree below top, parents before their entries."""
    def walk(fd, prefix):
        for name in sorted(os.listdir(fd)):
            status = os.stat(name, dir_fd=fd, follow_symlinks=False)
            visit(fd, name, prefix + name, status)
            if stat.S_ISDIR(status.st_mode):
                inner = open_dir(fd, name)
                walk(inner, prefix + name + "/")
                os.close(inner)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    walk(fd, "")
    os.close(fd)


def snapshot(top):
    """Type, mode, modification time, content or target of each entry, and
    which entries share an inode."""
    entries, inodes = {}, {}

    def visit(fd, name, relative, status):
        kind = stat.S_IFMT(status.st_mode)
        if stat.S_ISREG(kind):
            f = os.open(name, os.O_RDONLY, dir_fd=fd)
            detail = os.read(f, 1 << 20)
            os.close(f)
        elif stat.S_ISLNK(kind):
            detail = os.readlink(name, dir_fd=fd)
        else:
            detail = None
        mtime = None if stat.S_ISLNK(kind) else int(status.st_mtime)
        entries[relative] = (kind, stat.S_IMODE(status.st_mode), mtime, detail)
        inodes.setdefault(status.st_ino, []).append(relative)
    for_each_entry(top, visit)
    shared = sorted(names for names in inodes.values() if len(names) > 1)
    return entries, shared


def give_tree_to(top, uid, gid):
    os.chown(top, uid, gid)
    for_each_entry(top, lambda fd, name, _, __:
                   os.chown(name, uid, gid, dir_fd=fd, follow_symlinks=False))


def set_times(top, mtime):
    """The same modification time on every entry, leaves first, so that
    making entries does not disturb the times of their directories."""
    def visit(fd, name, _, status):
        if not stat.S_ISLNK(status.st_mode):
            later.append((os.dup(fd), name))
    later = []
    for_each_entry(top, visit)
    for fd, name in reversed(later):
        os.utime(name, (mtime, mtime), dir_fd=fd)
        os.close(fd)


@pytest.fixture
def deep_tree(workdir):
    """src/ with a chain of directories and, at its bottom, a file, a
    symbolic link to it, a hard link to it, a FIFO and a directory of its
    own mode holding one more file."""
    os.mkdir("src")
    fd = make_chain("src", CHAIN)
    put_file(fd, "data", b"bottom of the tree\n", 0o640)
    os.symlink("data", "link", dir_fd=fd)
    os.link("data", "hard", src_dir_fd=fd, dst_dir_fd=fd)
    os.mkfifo("pipe", 0o600, dir_fd=fd)
    os.mkdir("sub", 0o750, dir_fd=fd)
    os.chmod("sub", 0o750, dir_fd=fd)
    inner = open_dir(fd, "sub")
    put_file(inner, "inner", b"x" * 3000, 0o600)
    os.close(inner)
    os.close(fd)
    set_times("src", MTIME)
    return workdir


def member_names(top):
    names = ["./"]
    for_each_entry(top, lambda _, __, relative, status: names.append(
        "./" + relative + ("/" if stat.S_ISDIR(status.st_mode) else "")))
    return sorted(names)


def prepare_for(user, *dirs):
    for name in dirs:
        os.makedirs(name, exist_ok=True)
        if user:
            give_tree_to(name, int(UNPRIVILEGED[0]), int(UNPRIVILEGED[1]))


# The names go into long-name records by default, into extended headers
# with --posix.
LAYOUTS = [pytest.param([], id="long-name-records"), pytest.param(["--posix"], id="extended")]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("user", USERS)
def test_deep_tree_round_trip(deep_tree, user, layout):
    prepare_for(user, "src", "out")
    expected_names = member_names("src")
    assert max(len(n) for n in expected_names) > 6000

    created = run(["stowa", "-cf", "deep.ar", *layout, "-C", "src", "."], user=user)
    assert (created.status, created.err) == (0, b"")

    listed = run(["stowa", "-tf", "deep.ar"], user=user)
    assert (listed.status, listed.err) == (0, b"")
    assert sorted(listed.text.splitlines()) == expected_names

    extracted = run(["stowa", "-xf", "deep.ar", "-C", "out"], user=user)
    assert (extracted.status, extracted.out, extracted.err) == (0, b"", b"")
    assert snapshot("out") == snapshot("src")

    compared = run(["stowa", "-df", "deep.ar", "-C", "out"], user=user)
    assert (compared.status, compared.out, compared.err) == (0, b"", b"")

    # A change at the bottom is seen there.
    fd = bottom_dir("out")
    os.chmod("data", 0o600, dir_fd=fd)
    os.close(fd)
    changed = run(["stowa", "-df", "deep.ar", "-C", "out"], user=user)
    bottom = "./" + CHAIN_TEXT + "/"
    assert (changed.status, changed.text) == (1, f"{bottom}data: Mode differs\n")

    # Numbered backups count the ones already in the deep directory.
    for _ in range(2):
        again = run(["stowa", "-xf", "deep.ar", "--backup=numbered", "-C", "out"], user=user)
        assert (again.status, again.err) == (0, b"")
    fd = bottom_dir("out")
    names = os.listdir(fd)
    os.close(fd)
    assert {"data.~1~", "data.~2~"} <= set(names) and "data.~3~" not in names


def bottom_dir(top):
    """A descriptor of the deepest directory of the chain below top."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for component in CHAIN:
        deeper = open_dir(fd, component)
        os.close(fd)
        fd = deeper
    return fd


@pytest.mark.parametrize("user", USERS)
def test_deep_tree_incremental_dumps_and_remove_files(deep_tree, user):
    prepare_for(user, "src", "out")
    # Dumps compare whole seconds: level 0 must start in a later second
    # than the tree was made, or level 1 takes everything again.
    time.sleep(1.01 - time.time() % 1)
    level0 = run(["stowa", "-cf", "level0.ar", "-g", "state", "-C", "src", "."], user=user)
    assert (level0.status, level0.err) == (0, b"")

    # At the bottom one file goes and one comes: level 1 holds only the
    # new one, and extracting both levels takes the old one away again.
    fd = bottom_dir("src")
    os.unlink("pipe", dir_fd=fd)
    put_file(fd, "new", b"added later\n")
    if user:
        os.chown("new", int(UNPRIVILEGED[0]), int(UNPRIVILEGED[1]), dir_fd=fd)
    os.close(fd)
    level1 = run(["stowa", "-cf", "level1.ar", "-g", "state", "-C", "src", "."], user=user)
    assert (level1.status, level1.err) == (0, b"")
    listed = run(["stowa", "-tf", "level1.ar"], user=user).text.splitlines()
    assert [n for n in listed if not n.endswith("/")] == ["./" + CHAIN_TEXT + "/new"]

    for archive in ("level0.ar", "level1.ar"):
        result = run(["stowa", "-xf", archive, "-G", "-C", "out"], user=user)
        assert (result.status, result.out, result.err) == (0, b"", b""), archive
    assert snapshot("out") == snapshot("src")

    removed = run(["stowa", "-cf", "all.ar", "--remove-files", "-C", "src", "."], user=user)
    assert (removed.status, removed.err) == (0, b"")
    left = []
    for_each_entry("src", lambda _, __, relative, status:
                   left.append(relative) if not stat.S_ISDIR(status.st_mode) else None)
    assert left == []
    assert sorted(run(["stowa", "-tf", "all.ar"]).text.splitlines()) == member_names("out")


@pytest.mark.parametrize("user", USERS)
def test_directory_options_enter_deep_directories(deep_tree, user):
    prepare_for(user, "src")
    bottom = "src/" + CHAIN_TEXT
    created = run(["stowa", "-cf", "bottom.ar", "-C", bottom, "data", "sub"], user=user)
    assert (created.status, created.err) == (0, b"")
    assert run(["stowa", "-tf", "bottom.ar"]).text == "data\nsub/\nsub/inner\n"
    fd = bottom_dir("src")
    os.unlink("data", dir_fd=fd)
    os.close(fd)
    # Relative -C options build on each other, and -T lists take them too.
    with open("names", "w") as f:
        f.write(f"-C\n{CHAIN_TEXT}\ndata\n")
    extracted = run(["stowa", "-xf", "bottom.ar", "-C", "src", "-T", "names"], user=user)
    assert (extracted.status, extracted.err) == (0, b"")
    entries, _ = snapshot("src")
    assert entries[CHAIN_TEXT + "/data"][3] == b"bottom of the tree\n"


def deep_member(name, data=b"", typeflag="0", **fields):
    return ab.long_name(name, data, typeflag, **fields)


CLIMB_OUT = CHAIN_TEXT + "/" + "/".join([".."] * (len(CHAIN) + 2)) + "/outside/file"
ESCAPES = [
    # ".." far past PATH_MAX is refused as near the start: this one would
    # climb from the bottom of the chain to outside/ next to x/in/.
    pytest.param(lambda outside: [deep_member(CLIMB_OUT, b"no\n")],
                 CLIMB_OUT + ": Member name contains `..'\n", id="dotdot-deep"),
    # A link out of the directory holds its name with a placeholder until
    # the end, so a deep member cannot be written through it.
    pytest.param(lambda outside: [ab.member("escape", typeflag="2", linkname=outside),
                                  deep_member("escape/" + CHAIN_TEXT + "/file", b"no\n")],
                 "escape/{}/file: Cannot open: Not a directory\n".format(CHAIN_TEXT),
                 id="through-absolute-link"),
]


@pytest.mark.parametrize("user", USERS)
@pytest.mark.parametrize("members, message", ESCAPES)
def test_deep_names_stay_inside_the_extraction_directory(workdir, members, message, user):
    outside = workdir / "outside"
    prepare_for(user, "x/in", str(outside))
    (workdir / "x/in/escape.ar").write_bytes(ab.archive(*members(str(outside))))
    result = run(["stowa", "-xf", "escape.ar"], cwd=workdir / "x/in", user=user)
    assert result.status == 2
    assert result.errtext.replace(program("stowa"), "stowa") == ("stowa: " + message +
                              "stowa: Error exit delayed from previous errors\n")
    assert os.listdir(outside) == []


DEPTH = 20_000
DEEP_NAME = "a/" * DEPTH + "f"


def walk_chain(top, visit_bottom):
    """Descends the chain of "a" below top, checking that each level holds
    that one entry, and hands visit_bottom the descriptor of the last level;
    returns how many levels were entered."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    levels = 0
    while os.listdir(fd) == ["a"]:
        assert stat.S_ISDIR(os.stat("a", dir_fd=fd, follow_symlinks=False).st_mode)
        deeper = open_dir(fd, "a")
        os.close(fd)
        fd = deeper
        levels += 1
    visit_bottom(fd)
    os.close(fd)
    return levels


def remove_chain(top):
    """Removes the chain bottom up holding one descriptor at a time: a
    recursive removal would run out of stack or of descriptors."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    depth = 0
    while "a" in os.listdir(fd):
        deeper = open_dir(fd, "a")
        os.close(fd)
        fd = deeper
        depth += 1
    for name in os.listdir(fd):
        os.unlink(name, dir_fd=fd)
    for _ in range(depth):
        parent = open_dir(fd, "..")
        os.close(fd)
        fd = parent
        os.rmdir("a", dir_fd=fd)
    os.close(fd)


DEEP_LAYOUTS = [
    pytest.param(lambda data: [ab.long_name(DEEP_NAME, data)], id="long-name-record"),
    pytest.param(lambda data: [ab.extended([("path", DEEP_NAME)]), ab.member("short", data)],
                 id="extended-path"),
]


@pytest.mark.parametrize("user", USERS)
@pytest.mark.parametrize("members", DEEP_LAYOUTS)
def test_member_far_below_the_top_lands_at_its_depth(workdir, members, user):
    prepare_for(user, "x")
    (workdir / "deep.ar").write_bytes(ab.archive(*members(b"at the bottom\n")))
    os.chmod(workdir / "deep.ar", 0o644)
    try:
        result = run(["stowa", "-xf", "../deep.ar"], cwd=workdir / "x", user=user)
        assert (result.status, result.err) == (0, b"")
        found = {}

        def bottom(fd):
            found["entries"] = os.listdir(fd)
            with open(os.open("f", os.O_RDONLY, dir_fd=fd), "rb") as f:
                found["data"] = f.read()
        assert walk_chain(workdir / "x", bottom) == DEPTH
        assert found == {"entries": ["f"], "data": b"at the bottom\n"}
    finally:
        remove_chain(workdir / "x")


def test_a_tree_deeper_than_the_stack_allows_is_archived_whole(workdir):
    # With a 1 MiB stack, a walk that entered directories by recursion could
    # not reach the bottom of a chain of 4,000 levels.  Every level is
    # archived, in order, with the file at the bottom, and extracts back.
    levels = 4000
    os.mkdir("t")
    fd = make_chain("t", ["a"] * levels)
    put_file(fd, "f", b"deep\n")
    os.close(fd)
    os.mkdir("x")
    try:
        result = run(["prlimit", "--stack=1048576", program("stowa"), "-cf", "deep.ar", "t"])
        assert (result.status, result.err) == (0, b""), result
        listing = run(["stowa", "-tf", "deep.ar"])
        assert listing.status == 0, listing
        expected = ["t/" + "a/" * i for i in range(levels + 1)] + ["t/" + "a/" * levels + "f"]
        assert listing.text.splitlines() == expected
        result = run(["prlimit", "--stack=1048576", program("stowa"), "-xf", "../deep.ar"],
                     cwd=workdir / "x")
        assert (result.status, result.err) == (0, b""), result
        found = {}

        def bottom(fd):
            found["entries"] = os.listdir(fd)
            with open(os.open("f", os.O_RDONLY, dir_fd=fd), "rb") as f:
                found["data"] = f.read()
        assert walk_chain(workdir / "x" / "t", bottom) == levels
        assert found == {"entries": ["f"], "data": b"deep\n"}
    finally:
        remove_chain(workdir / "t")
        if (workdir / "x" / "t").exists():
            remove_chain(workdir / "x" / "t")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than the limit")
def test_a_deep_chain_of_directory_members_extracts_in_memory_linear_in_its_depth(workdir):
    # 8,000 levels of "a": the names alone add up to 64 MB, so keeping each
    # waiting directory's full name would not fit the limit, while a
    # share of its parent's name and one component take well under it.
    levels = 8000
    members = []
    for depth in range(1, levels + 1):
        name = "a/" * depth
        fields = {"mode": 0o755, "mtime": MTIME}
        members.append(ab.long_name(name, b"", "5", **fields) if len(name) >= 100
                       else ab.directory(name, **fields))
    members.append(ab.long_name("a/" * levels + "f", b"bottom\n"))
    (workdir / "chain.ar").write_bytes(ab.archive(*members))
    os.mkdir("x")
    try:
        result = run(["prlimit", f"--as={64 * 2**20}", program("stowa"), "-xf", "../chain.ar"],
                     cwd=workdir / "x", timeout=300)
        assert (result.status, result.err) == (0, b""), result
        found = {}

        def bottom(fd):
            found["entries"] = os.listdir(fd)
            found["mtime"] = os.stat(fd).st_mtime
            with open(os.open("f", os.O_RDONLY, dir_fd=fd), "rb") as f:
                found["data"] = f.read()
        assert walk_chain(workdir / "x", bottom) == levels
        assert found == {"entries": ["f"], "mtime": MTIME, "data": b"bottom\n"}
    finally:
        remove_chain(workdir / "x")

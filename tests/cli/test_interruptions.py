"""Runs that change an archive and are stopped at any moment, or run two at
a time, leave the old archive or the new one, byte for byte, never less.

Each kill is exact: strace's fault injection delivers SIGKILL as the
program enters its Nth call of one kind.  The archiver runs as an
unprivileged user when the tests run as root, on files in the test's own
directory, which it owns.
"""
import fcntl
import os
import pathlib
import random
import select
import signal
import subprocess
import time

import pytest

import archive_builder as ab
from conftest import UNPRIVILEGED, base_env, is_root, program, run

STOWA = program("stowa")


def as_user(argv):
    """argv run as the unprivileged user when we are root."""
    if not is_root():
        return list(argv)
    return ["setpriv", "--reuid", UNPRIVILEGED[0], "--regid", UNPRIVILEGED[1],
            "--clear-groups", "--"] + list(argv)


def give_away(root):
    """Hands the tree at root to the user the archiver runs as."""
    if not is_root():
        return
    os.lchown(root, int(UNPRIVILEGED[0]), int(UNPRIVILEGED[1]))
    for top, dirs, files in os.walk(root):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.lchown(name, int(UNPRIVILEGED[0]), int(UNPRIVILEGED[1]))


def stowa_as_user(*args, check=True):
    proc = subprocess.run(as_user([STOWA, *map(str, args)]), capture_output=True,
                          env=base_env(), stdin=subprocess.DEVNULL, timeout=120)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def killed_at(call, nth, *args, signal_name="SIGKILL"):
    """Runs the archiver with SIGKILL (or another signal) sent as it enters
    its nth call of `call`; returns its status (minus the signal's number
    when the signal ended it, else its own)."""
    argv = ["strace", "-f", "-qq", "-o", "/dev/null",
            "-e", f"inject={call}:signal={signal_name}:when={nth}", STOWA, *map(str, args)]
    proc = subprocess.run(as_user(argv), capture_output=True, env=base_env(),
                          stdin=subprocess.DEVNULL, timeout=120)
    return proc.returncode, proc.stderr


def check_old_or_new(status, err, data, old, new, call, nth):
    """A run killed at its nth `call` leaves the old bytes or the new ones;
    one that the kill never reached ends well with the new ones."""
    if status == -signal.SIGKILL:
        assert data in (old, new), f"neither old nor new after a kill at {call} {nth}"
    else:
        assert status == 0, err
        assert data == new


def member_names(path):
    proc = subprocess.run([STOWA, "-tf", str(path)], capture_output=True, env=base_env(),
                          stdin=subprocess.DEVNULL, timeout=60)
    return proc.returncode, proc.stdout.decode().split()


def write_tree(root, files):
    for name, data in files.items():
        path = pathlib.Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (1_600_000_000, 1_600_000_000))


def leftovers(directory, expected):
    return sorted(set(os.listdir(directory)) - set(expected))


# Small files go through write, the large one through the kernel's copy.
NEW_FILES = {f"src/f{i}": bytes([65 + i]) * (700 * i + 3) for i in range(8)}
NEW_FILES["src/large"] = bytes(range(256)) * 1024
OLD_FILES = {"src/old": b"the old archive's only member\n"}


@pytest.fixture
def trees(workdir):
    """The old archive's bytes and those of the new one made over it."""
    write_tree(workdir / "old", OLD_FILES)
    write_tree(workdir / "new", NEW_FILES)
    give_away(workdir)
    stowa_as_user("-cf", "old.a", "-C", "old", "src")
    stowa_as_user("-cf", "new.a", "-C", "new", "src")
    old = (workdir / "old.a").read_bytes()
    new = (workdir / "new.a").read_bytes()
    assert old != new
    return old, new


def fresh_copy(workdir, data, name="a.a", mode=0o644):
    path = workdir / name
    path.write_bytes(data)
    os.chmod(path, mode)
    give_away(path)
    return path


# ---------------------------------------------------------------------------
# Creation over an existing archive


# "copy" is the in-kernel copy of src/large: the window of it mapped for
# the write into the archive.
CREATION_KILLS = [("write", n) for n in (1, 2, 4, 8, 12)] + [
    ("copy", 1), ("fdatasync", 1), ("fchmod", 1), ("linkat", 1),
    ("renameat", 1), ("fsync", 1)]


def mapped_copy_call(workdir):
    """Which mmap call of a creation maps the data of src/large."""
    log = workdir / "mmap.log"
    subprocess.run(as_user(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=mmap", STOWA,
                            "-cf", str(workdir / "probe.a"), "-C", "new", "src"]),
                   capture_output=True, env=base_env(), stdin=subprocess.DEVNULL, timeout=120,
                   check=True)
    lines = [line for line in log.read_text().splitlines() if "mmap(" in line]
    (workdir / "probe.a").unlink()
    log.unlink()
    return next(i + 1 for i, line in enumerate(lines) if "MAP_SHARED|MAP_POPULATE" in line)


@pytest.mark.parametrize("call, nth", CREATION_KILLS, ids=[f"{c}-{n}" for c, n in CREATION_KILLS])
def test_creation_killed_leaves_the_old_or_the_new_archive(workdir, trees, call, nth):
    old, new = trees
    # The mapped window is found by its place among the run's mmap calls,
    # which the allocator's own mappings can shift from one run to the next
    # (under the sanitizers above all): a run that the probe missed is
    # probed and tried again.
    attempts = 5 if call == "copy" else 1
    for _ in range(attempts):
        if attempts > 1:
            call, nth = "mmap", mapped_copy_call(workdir)
        archive = fresh_copy(workdir, old, mode=0o640)
        status, err = killed_at(call, nth, "-cf", archive, "-C", "new", "src")
        if status == -signal.SIGKILL:
            break
        check_old_or_new(status, err, archive.read_bytes(), old, new, call, nth)
    data = archive.read_bytes()
    check_old_or_new(status, err, data, old, new, call, nth)
    assert os.stat(archive).st_mode & 0o7777 == 0o640
    # Only a kill between giving the new file its private name and the
    # rename can leave it behind: complete, beside an intact archive.
    extra = leftovers(workdir, ["a.a", "old", "new", "old.a", "new.a"])
    if call == "renameat":
        assert all(n.startswith(".a.a.") and n.endswith(".new") for n in extra), extra
    else:
        assert extra == []
    if call in ("mmap", "fdatasync", "fchmod", "linkat"):
        assert status == -signal.SIGKILL and data == old


# A run that fails, or that a signal ends, leaves the old archive alone and
# nothing beside it; so does a compressor that fails.
@pytest.mark.parametrize("how", ["missing compressor output", "backup", "signal", "verify"])
def test_creation_that_fails_keeps_the_old_archive(workdir, trees, how):
    old, _ = trees
    archive = fresh_copy(workdir, old)
    if how in ("missing compressor output", "backup"):
        # With --backup the old archive is moved aside first, and back.
        backup = ["--backup"] if how == "backup" else []
        proc = stowa_as_user(*backup, "--use-compress-program=false", "-cf", archive,
                             "-C", "new", "src", check=False)
        assert proc.returncode == 2
    elif how == "verify":
        # The file changes between being archived and being verified.
        os.mkfifo(workdir / "names")
        give_away(workdir / "names")
        proc = subprocess.Popen(as_user([STOWA, "-cvWf", str(archive), "-C", "new",
                                         "-T", str(workdir / "names")]),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
        with open(workdir / "names", "w") as names:
            names.write("src/f1\n")
            names.flush()
            assert proc.stdout.readline() == b"src/f1\n"
            with open(workdir / "new/src/f1", "r+b") as f:
                f.write(b"Z")
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 1, err
        assert b"Contents differ" in out
    else:
        os.mkfifo(workdir / "names")
        give_away(workdir / "names")
        proc = subprocess.Popen(as_user([STOWA, "-cf", str(archive), "-C", "new",
                                         "-T", str(workdir / "names")]),
                                stderr=subprocess.PIPE, env=base_env())
        with open(workdir / "names", "w") as names:
            names.write("src/f1\nsrc/large\n")
            names.flush()
            time.sleep(0.2)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=60) == -signal.SIGTERM
    assert archive.read_bytes() == old
    assert leftovers(workdir, ["a.a", "old", "new", "old.a", "new.a", "names"]) == []


# A file that cannot be read is left out, as always: the archive without it
# is whole, and replaces the old one; the status tells of the missing file.
def test_creation_leaving_a_file_out_still_replaces_the_old_archive(workdir, trees):
    old, new = trees
    archive = fresh_copy(workdir, old)
    proc = stowa_as_user("-cf", archive, "-C", "new", "src", "nosuch", check=False)
    assert proc.returncode == 2
    assert b"nosuch: Cannot stat: No such file or directory" in proc.stderr
    assert archive.read_bytes() == new


@pytest.mark.skipif(not is_root(), reason="needs root to own files of another user")
def test_a_backup_put_back_after_c_moved_elsewhere_returns_under_the_old_name(workdir):
    # The compressor fails only once the members are being written, after
    # -C has changed the working directory: the backup must still go back
    # beside the name it was moved from.
    write_tree(workdir / "new", {"src/big": os.urandom(1 << 20)})
    old = ab.archive(ab.member("old", b"old data"))
    (workdir / "a.a").write_bytes(old)
    made = run(["stowa", "--backup", "--use-compress-program=false", "-cf", "a.a",
                "-C", "new", "src"])
    assert made.status == 2, made
    assert (workdir / "a.a").read_bytes() == old
    assert not (workdir / "a.a~").exists()
    assert not (workdir / "new" / "a.a").exists()


def test_creation_as_root_keeps_owner_group_and_mode(workdir, trees):
    old, new = trees
    archive = fresh_copy(workdir, old)
    os.chown(archive, 1234, 5678)
    os.chmod(archive, 0o2750)
    before = os.stat(archive)
    r = run(["stowa", "-cf", archive, "-C", "new", "src"])
    assert r.status == 0, r
    after = os.stat(archive)
    assert after.st_ino != before.st_ino
    assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (1234, 5678, 0o2750)
    assert archive.read_bytes() == new


# Where the archive cannot be replaced, it is written in place as before:
# its inode stays, and a second link sees the new archive.
@pytest.mark.parametrize("case", ["hard link", "directory not writable", "symbolic link"])
def test_creation_in_place_where_the_archive_cannot_be_replaced(workdir, trees, case):
    old, new = trees
    (workdir / "d").mkdir()
    archive = fresh_copy(workdir / "d", old)
    target = archive
    if case == "hard link":
        os.link(archive, workdir / "other")
    elif case == "symbolic link":
        os.symlink("d/a.a", workdir / "link.a")
        target = workdir / "link.a"
    give_away(workdir / "d")
    if case == "directory not writable":
        os.chmod(workdir / "d", 0o555)
    inode = os.stat(archive).st_ino
    stowa_as_user("-cf", target, "-C", "new", "src")
    assert archive.read_bytes() == new
    if case == "symbolic link":
        # The link still leads to the archive, which was replaced.
        assert os.path.islink(target)
        assert os.stat(archive).st_ino != inode
    else:
        assert os.stat(archive).st_ino == inode
    if case == "hard link":
        assert (workdir / "other").read_bytes() == new
    assert leftovers(workdir / "d", ["a.a"]) == []


# An archive its owner made read-only stays as it is: creation over it is
# refused as writing into it in place always was, and as appending is.
def test_creation_over_a_write_protected_archive_is_refused(workdir, trees):
    old, _ = trees
    archive = fresh_copy(workdir, old, mode=0o444)
    for args in (["-cf", archive, "-C", "new", "src"], ["-rf", archive, "-C", "new", "src"]):
        proc = stowa_as_user(*args, check=False)
        assert proc.returncode == 2, (args, proc.stderr)
        assert b"Cannot open: Permission denied" in proc.stderr
        assert archive.read_bytes() == old
    assert leftovers(workdir, ["a.a", "old", "new", "old.a", "new.a"]) == []


# ---------------------------------------------------------------------------
# Deletion


DELETE_KILLS = [("pwrite64", n) for n in (1, 2, 3, 4, 6, 9)] + [
    ("fdatasync", n) for n in (1, 2, 3, 5)] + [
    ("ftruncate", 1), ("unlinkat", 1), ("fsync", 1), ("fsync", 2)]
RECOVERED = "Finished the change an interrupted run left part done"


def delete_layouts(workdir, layout):
    """An archive to delete from and the members that go.  "near": the
    survivors move less far than their own length, a piece at a time
    through the journal; "far": a deleted member larger than a piece lets
    them move directly, with points recorded on the way."""
    if layout == "near":
        files = NEW_FILES
        gone = ["src/f3", "src/f6"]
    else:
        files = {"src/a": b"a" * 5000, "src/gone": bytes(range(256)) * (80 << 10),
                 "src/b": bytes(range(255)) * (180 << 10), "src/c": b"c" * 700}
        gone = ["src/gone"]
    write_tree(workdir / layout, files)
    give_away(workdir / layout)
    stowa_as_user("-cf", f"{layout}.a", "-C", layout, "src")
    return (workdir / f"{layout}.a").read_bytes(), gone


@pytest.mark.parametrize("layout", ["near", "far"])
@pytest.mark.parametrize("call, nth", DELETE_KILLS, ids=[f"{c}-{n}" for c, n in DELETE_KILLS])
def test_delete_killed_leaves_the_old_or_the_new_archive(workdir, layout, call, nth):
    whole, gone = delete_layouts(workdir, layout)
    reference = fresh_copy(workdir, whole, name="ref.a")
    stowa_as_user("--delete", "-f", reference, *gone)
    deleted = reference.read_bytes()
    archive = fresh_copy(workdir, whole)
    status, err = killed_at(call, nth, "--delete", "-f", archive, *gone)
    # The next run on the archive, whatever it does, first finishes what
    # the killed one left, and says so once.
    listing = stowa_as_user("-tf", archive)
    again = stowa_as_user("-tf", archive)
    data = archive.read_bytes()
    check_old_or_new(status, err, data, whole, deleted, call, nth)
    told = listing.stderr.decode()
    assert told in ("", f"{STOWA}: {archive}: {RECOVERED}\n"), told
    if told:
        assert data == deleted
    # Killed once the archive is being changed: only the next run can
    # finish it.
    if (call, nth) in (("fdatasync", 3), ("ftruncate", 1)):
        assert told and status == -signal.SIGKILL
    assert again.stderr == b""
    extra = leftovers(workdir, ["a.a", "ref.a", "old", "new", "old.a", "new.a", layout,
                                f"{layout}.a"])
    assert extra == []
    # A later deletion works on what is there.
    stowa_as_user("--delete", "-f", archive, *gone, check=False)
    assert archive.read_bytes() == deleted


# The journal lies beside the file, whichever name led to it.
def test_delete_through_a_symbolic_link_is_finished_under_the_real_name(workdir):
    whole, gone = delete_layouts(workdir, "far")
    reference = fresh_copy(workdir, whole, name="ref.a")
    stowa_as_user("--delete", "-f", reference, *gone)
    archive = fresh_copy(workdir, whole)
    os.symlink("a.a", workdir / "link.a")
    status, _ = killed_at("ftruncate", 1, "--delete", "-f", workdir / "link.a", *gone)
    assert status == -signal.SIGKILL
    listing = stowa_as_user("-tf", archive)
    assert listing.stderr.decode() == f"{STOWA}: {archive}: {RECOVERED}\n"
    assert archive.read_bytes() == reference.read_bytes()


# Deletion changes the file itself: a second link sees the result, and a
# directory where no journal can be made gets the rewrite in place.
@pytest.mark.parametrize("case", ["hard link", "directory not writable"])
def test_delete_keeps_the_inode(workdir, trees, case):
    _, whole = trees
    reference = fresh_copy(workdir, whole, name="ref.a")
    stowa_as_user("--delete", "-f", reference, "src/f3")
    (workdir / "d").mkdir()
    archive = fresh_copy(workdir / "d", whole)
    if case == "hard link":
        os.link(archive, workdir / "other")
    give_away(workdir / "d")
    if case == "directory not writable":
        os.chmod(workdir / "d", 0o555)
    inode = os.stat(archive).st_ino
    stowa_as_user("--delete", "-f", archive, "src/f3")
    assert archive.read_bytes() == reference.read_bytes()
    assert os.stat(archive).st_ino == inode
    if case == "hard link":
        assert (workdir / "other").read_bytes() == reference.read_bytes()
    assert leftovers(workdir / "d", ["a.a"]) == []


# A signal that can be held waits while the survivors move: the run ends by
# it once the archive is whole, and leaves nothing for the next run to do.
@pytest.mark.parametrize("nth", [3, 4, 5])
def test_delete_ended_by_a_signal_while_moving_finishes_first(workdir, nth):
    whole, gone = delete_layouts(workdir, "far")
    reference = fresh_copy(workdir, whole, name="ref.a")
    stowa_as_user("--delete", "-f", reference, *gone)
    archive = fresh_copy(workdir, whole)
    status, err = killed_at("pwrite64", nth, "--delete", "-f", archive, *gone,
                            signal_name="SIGTERM")
    assert status == -signal.SIGTERM, err
    assert archive.read_bytes() == reference.read_bytes()
    assert leftovers(workdir, ["a.a", "ref.a", "far", "far.a", "old", "new", "old.a",
                               "new.a"]) == []


# ---------------------------------------------------------------------------
# Appending


APPEND_KILLS = [("write", n) for n in (1, 2, 3, 5)] + [
    ("pwrite64", 1), ("pwrite64", 2), ("pwrite64", 3), ("fdatasync", 1), ("fdatasync", 2)]


@pytest.mark.parametrize("operation", ["-r", "-A"])
@pytest.mark.parametrize("call, nth", APPEND_KILLS, ids=[f"{c}-{n}" for c, n in APPEND_KILLS])
def test_append_killed_leaves_the_old_members_readable(workdir, trees, operation, call, nth):
    old, _ = trees
    added = "new.a" if operation == "-A" else "new"
    reference = fresh_copy(workdir, old, name="ref.a")
    stowa_as_user(operation, "-f", reference, added)
    old_names = member_names(workdir / "old.a")[1]
    new_names = member_names(reference)[1]
    assert len(new_names) > len(old_names)
    archive = fresh_copy(workdir, old)
    status, err = killed_at(call, nth, operation, "-f", archive, added)
    listed_status, listed = member_names(archive)
    assert listed_status == 0
    if status == -signal.SIGKILL:
        assert listed in (old_names, new_names), listed
    else:
        assert status == 0, err
        assert archive.read_bytes() == reference.read_bytes()
    # A later append works, after the old members or after the new ones.
    write_tree(workdir, {"late": b"late\n"})
    give_away(workdir / "late")
    stowa_as_user("-rf", archive, "late")
    listed_status, listed = member_names(archive)
    assert listed_status == 0
    assert listed in (old_names + ["late"], new_names + ["late"])


# ---------------------------------------------------------------------------
# Locking


# Appending to a name that holds nothing yet makes the archive: the two
# runs must still not write over each other.
@pytest.mark.parametrize("exists", [True, False], ids=["archive", "no archive yet"])
def test_two_appends_at_once_lose_no_member(workdir, exists):
    for i in range(2):
        write_tree(workdir, {f"m{i}": bytes([48 + i]) * 20000})
    give_away(workdir)
    for trial in range(50):
        archive = workdir / "a.a"
        if exists:
            fresh_copy(workdir, ab.archive(ab.member("first", b"1")))
        elif archive.exists():
            archive.unlink()
        runs = [subprocess.Popen(as_user([STOWA, "-rf", str(archive), f"m{i}"]),
                                 stderr=subprocess.PIPE, env=base_env(),
                                 stdin=subprocess.DEVNULL) for i in range(2)]
        for proc in runs:
            assert proc.wait(timeout=60) == 0, proc.stderr.read()
        status, listed = member_names(archive)
        assert status == 0
        assert sorted(listed) == ["first", "m0", "m1"][0 if exists else 1:], (trial, listed)


# A deletion replaces the file; an append waiting for it then works on
# the file that bears the name, not on the one it waited on.
def test_append_waiting_for_a_deletion_works_on_the_new_file(workdir):
    write_tree(workdir, {"added": b"a" * 5000})
    give_away(workdir)
    for trial in range(20):
        archive = fresh_copy(workdir, ab.archive(ab.member("gone", b"g" * 300000),
                                                 ab.member("kept", b"k")))
        delete = subprocess.Popen(as_user([STOWA, "--delete", "-f", str(archive), "gone"]),
                                  env=base_env(), stdin=subprocess.DEVNULL)
        append = subprocess.Popen(as_user([STOWA, "-rf", str(archive), "added"]),
                                  env=base_env(), stdin=subprocess.DEVNULL)
        assert delete.wait(timeout=60) == 0 and append.wait(timeout=60) == 0
        status, listed = member_names(archive)
        assert (status, sorted(listed)) == (0, ["added", "kept"]), trial


def first_message(proc, seconds):
    ready, _, _ = select.select([proc.stderr], [], [], seconds)
    return proc.stderr.readline().decode() if ready else ""


# Creation that writes a new file beside the old one waits only to rename
# it; creation that writes in place (the archive has another hard link)
# waits before it truncates the old one.
@pytest.mark.parametrize("args, exclusive, linked", [
    (["-rf", "a.a", "x"], True, False),
    (["--delete", "-f", "a.a", "a"], True, False),
    (["-cf", "a.a", "x"], True, False),
    (["-cf", "a.a", "x"], True, True),
    (["-tf", "a.a"], True, False),
    (["-tf", "a.a"], False, False),
], ids=["append", "delete", "create", "create in place", "list", "list beside a reader"])
def test_a_run_waits_for_the_holder_of_the_lock(workdir, args, exclusive, linked):
    archive = fresh_copy(workdir, ab.archive(ab.member("a", b"1")))
    if linked:
        os.link(archive, workdir / "other-link")
    (workdir / "x").write_bytes(b"x")
    holder = open(archive, "rb")
    fcntl.flock(holder, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
    proc = subprocess.Popen([STOWA, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=base_env(), stdin=subprocess.DEVNULL)
    started = time.monotonic()
    try:
        if exclusive:
            message = first_message(proc, 10)
            assert message == f"{STOWA}: Waiting for another run that holds a.a\n"
            assert time.monotonic() - started >= 0.9
            assert proc.poll() is None
            assert archive.read_bytes() == ab.archive(ab.member("a", b"1"))
    finally:
        holder.close()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    if not exclusive:
        assert err == b""
    if args[0] == "-tf":
        assert out == b"a\n"


# A listing of the old archive feeds the creation of the new one: the
# reader holds its shared lock until the pipe takes all of its output, so
# creation must read its names before it waits for the exclusive lock.
def test_creation_reads_its_names_from_a_listing_of_the_old_archive(workdir):
    names = [f"a-rather-long-file-name-of-some-length-{i:05}" for i in range(1500)]
    write_tree(workdir, {name: b"" for name in names})
    archive = fresh_copy(workdir, ab.archive(*(ab.member(name, b"") for name in names)))
    assert sum(len(name) + 1 for name in names) > 65536  # more than a pipe holds
    proc = subprocess.run(["bash", "-c", f"'{STOWA}' -tf a.a | '{STOWA}' -cf a.a -T -"],
                          cwd=workdir, capture_output=True, env=base_env(),
                          stdin=subprocess.DEVNULL, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert member_names(archive) == (0, names)


# Two creations over one archive: each renames its own whole archive over
# the name, one after the other.
def test_two_creations_over_one_archive_leave_a_whole_one(workdir):
    sets = {"one": {f"one{i}": b"1" * 20000 for i in range(30)},
            "two": {f"two{i}": b"2" * 20000 for i in range(30)}}
    for files in sets.values():
        write_tree(workdir, files)
    give_away(workdir)
    for trial in range(10):
        archive = fresh_copy(workdir, ab.archive(ab.member("old", b"o")))
        runs = [subprocess.Popen(as_user([STOWA, "-cf", str(archive), *sorted(files)]),
                                 cwd=workdir, env=base_env(), stdin=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
                for files in sets.values()]
        for proc in runs:
            _, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, err
        status, listed = member_names(archive)
        assert status == 0, trial
        assert listed in [sorted(files) for files in sets.values()], trial
        assert leftovers(workdir, {"a.a", *sets["one"], *sets["two"]}) == []


# ---------------------------------------------------------------------------
# Kills at random moments


def timed(argv):
    started = time.monotonic()
    subprocess.run(as_user(argv), capture_output=True, env=base_env(),
                   stdin=subprocess.DEVNULL, check=True)
    return time.monotonic() - started


@pytest.mark.slow
def test_kills_at_random_moments_leave_old_or_new(workdir, trees):
    old, _ = trees
    # Enough data that a kill lands in the middle of the work.
    write_tree(workdir / "new", {f"src/big{i}": bytes([i]) * (3 << 20) for i in range(4)})
    give_away(workdir / "new")
    stowa_as_user("-cf", "new.a", "-C", "new", "src")
    new = (workdir / "new.a").read_bytes()
    rng = random.Random(20270104)
    reference = fresh_copy(workdir, new, name="ref.a")
    stowa_as_user("--delete", "-f", reference, "src/f2", "src/big1")
    deleted = reference.read_bytes()
    reference = fresh_copy(workdir, old, name="ref.a")
    stowa_as_user("-rf", reference, "-C", "new", "src")
    appended = reference.read_bytes()
    reference.unlink()
    cases = {
        "create": (old, ["-cf", "a.a", "-C", "new", "src"], (old, new)),
        "delete": (new, ["--delete", "-f", "a.a", "src/f2", "src/big1"], (new, deleted)),
        "append": (old, ["-rf", "a.a", "-C", "new", "src"], (old, appended)),
    }
    outcomes = {}
    for name, (start, args, allowed) in cases.items():
        fresh_copy(workdir, start)
        length = timed([STOWA, *args])
        for trial in range(120):
            archive = fresh_copy(workdir, start)
            proc = subprocess.Popen(as_user([STOWA, *args]), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=base_env(),
                                    stdin=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 1.1 * length))
            proc.send_signal(signal.SIGKILL)
            status = proc.wait(timeout=60)
            finished = stowa_as_user("-tf", archive).stderr
            data = archive.read_bytes()
            if name == "append" and data not in allowed:
                # The tail may hold parts of new members behind the old
                # end: what reads must be exactly the old members.
                assert member_names(archive) == member_names(workdir / "old.a"), trial
                data = "old members"
            else:
                assert data in allowed, (name, trial)
            kind = ("killed" if status == -signal.SIGKILL else "finished",
                    "old" if data in (start, "old members") else "new",
                    "recovered" if finished else "")
            outcomes[(name,) + kind] = outcomes.get((name,) + kind, 0) + 1
            for extra in leftovers(workdir, ["a.a", "old", "new", "old.a", "new.a"]):
                os.unlink(workdir / extra)
    print(sorted(outcomes.items()))


# A half-moved archive is neither old nor new: a run that cannot finish the
# move (here it may not write the archive) stops before reading it.
# The archive may not be written, or the journal may not be opened.
@pytest.mark.parametrize("blocked", ["archive", "journal"])
def test_a_run_that_cannot_finish_an_interrupted_deletion_reads_nothing(workdir, blocked):
    whole, gone = delete_layouts(workdir, "far")
    archive = fresh_copy(workdir, whole)
    status, _ = killed_at("ftruncate", 1, "--delete", "-f", archive, *gone)
    assert status == -signal.SIGKILL
    blocked_path = archive if blocked == "archive" else workdir / f".{archive.name}.shift"
    mode = os.stat(blocked_path).st_mode & 0o7777
    os.chmod(blocked_path, 0o444 if blocked == "archive" else 0)
    refused = stowa_as_user("-tf", archive, check=False)
    assert refused.returncode == 2
    assert refused.stdout == b""
    assert refused.stderr.decode().endswith("Error is not recoverable: exiting now\n")
    os.chmod(blocked_path, mode)
    listing = stowa_as_user("-tf", archive)
    assert listing.stderr.decode() == f"{STOWA}: {archive}: {RECOVERED}\n"
    assert sorted(listing.stdout.decode().split()) == ["src/", "src/a", "src/b", "src/c"]

"""Extraction that never destroys the only good copy and that nothing can
steer outside the extraction directory.

- Killed at exact moments (strace's fault injection) or at random ones while
  it extracts over existing files, every name holds the old file or the new
  one, byte for byte.
- A process that swaps a directory of the tree with a symbolic link to an
  outside directory, or replaces it by one with a plain rename, while
  extraction runs never gets anything written outside.
- A link leading outside that was there before the run makes the members
  behind it fail (naming the link, status 2) and the run goes on;
  --follow-outside-links and -P follow it.

Each test works in its own temporary directory; the outside directory is a
sibling of the extraction directory inside it.
"""
import ctypes
import os
import pathlib
import random
import signal
import subprocess
import time

import pytest

from archive_builder import archive, directory, header, long_name, member
from conftest import UNPRIVILEGED, base_env, is_root, program, run

needs_root = pytest.mark.skipif(not is_root(), reason="needs root")

AT_FDCWD = -100
RENAME_EXCHANGE = 2


def symlink(name, target):
    return header(name, "2", linkname=target)


def stowa(*args, cwd, **kw):
    return run(["stowa", *args], cwd=cwd, **kw)


def messages(result):
    """Standard error with the program's path shortened to its name."""
    return result.errtext.replace(program("stowa"), "stowa")


def tree_state(root):
    """Every entry under root: its type, and its bytes or link text."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath, name)
            rel = str(path.relative_to(root))
            if path.is_symlink():
                state[rel] = ("link", os.readlink(path))
            elif path.is_dir():
                state[rel] = ("dir",)
            else:
                state[rel] = ("file", path.read_bytes())
    return state


# --- Kills over existing files ----------------------------------------------

# Old and new contents of the files extracted over: small ones, one large
# enough for the in-kernel copy, a symbolic link and a FIFO replaced by
# files, and a file replaced by a symbolic link.
OLD = {
    "d/small": b"old small\n",
    "d/empty": b"",
    "d/big": bytes(range(256)) * 1200,
    "top": b"old top" * 100,
}
NEW = {
    "d/small": b"new small contents\n",
    "d/empty": b"now something\n",
    "d/big": bytes(reversed(range(256))) * 1500,
    "top": b"new top" * 300,
}


def many(count):
    """`count` more files, old and new contents."""
    return {f"many/f{i:04d}": (bytes([i % 251]) * (i * 37 % 9000),
                               bytes([(i + 1) % 251]) * (i * 53 % 12000 + 1))
            for i in range(count)}


def kill_fixture(base, more=None):
    """A tree of old files in base/x and the archive of the new ones."""
    x = base / "x"
    (x / "d").mkdir(parents=True)
    (x / "many").mkdir()
    for name, data in OLD.items():
        (x / name).write_bytes(data)
    for name, (old, _) in (more or {}).items():
        (x / name).write_bytes(old)
    os.symlink("small", x / "d" / "was-link")
    (x / "d" / "becomes-link").write_bytes(b"a file before\n")
    (x / "d" / "becomes-dir").write_bytes(b"a file before\n")
    (x / "d" / "hard").write_bytes(b"a file before\n")
    members = [member(name, data) for name, data in NEW.items()]
    members.append(member("d/was-link", b"a file now\n"))
    members.append(symlink("d/becomes-link", "small"))
    members.append(directory("d/becomes-dir/"))
    members.append(member("d/becomes-dir/inner", b"inner"))
    members.append(header("d/hard", "1", linkname="top"))
    members += [member(name, new) for name, (_, new) in (more or {}).items()]
    (base / "a.ar").write_bytes(archive(*members))
    return x


def assert_old_or_new(x, more=None):
    for name in NEW:
        data = (x / name).read_bytes()
        assert data in (OLD[name], NEW[name]), (name, len(data))
    for name, (old, new) in (more or {}).items():
        assert (x / name).read_bytes() in (old, new), name
    link = x / "d" / "was-link"
    assert (link.is_symlink() and os.readlink(link) == "small") or \
        (not link.is_symlink() and link.read_bytes() == b"a file now\n")
    other = x / "d" / "becomes-link"
    assert (other.is_symlink() and os.readlink(other) == "small") or \
        (not other.is_symlink() and other.read_bytes() == b"a file before\n")
    made = x / "d" / "becomes-dir"
    if made.is_dir():
        assert os.listdir(made) in ([], ["inner"])
        # A name that was free is created directly: killed while it is
        # written, it holds the start of its data.
        assert not (made / "inner").exists() or \
            b"inner".startswith((made / "inner").read_bytes())
    else:
        assert made.read_bytes() == b"a file before\n"
    hard = x / "d" / "hard"
    assert hard.read_bytes() == b"a file before\n" or os.path.samefile(hard, x / "top")
    # Besides the names from the archive, at most what was made aside and
    # never renamed is there.
    left = set(os.listdir(x / "d")) - {"small", "empty", "big", "was-link", "becomes-link",
                                        "becomes-dir", "hard"}
    assert all(name.startswith(".stowa-new-") for name in left), left


def strace_available():
    try:
        return subprocess.run(["strace", "-V"], capture_output=True).returncode == 0
    except OSError:
        return False


def without_openat2(argv, tmp_path):
    """The archiver's argv run as on a kernel without openat2: every call
    of it fails with ENOSYS, so the component walk does the lookups."""
    if not strace_available():
        pytest.skip("needs strace")
    return ["strace", "-f", "-qq", "-o", str(tmp_path / "log"),
            "-e", "trace=openat2", "-e", "inject=openat2:error=ENOSYS",
            program("stowa")] + argv[1:]


needs_strace = pytest.mark.skipif(not strace_available(), reason="needs strace")


def traced(base, x, syscall, inject=None):
    """Extracts the archive over x under strace, tracing `syscall` and with
    `inject` (an strace injection) when given; returns the log's lines."""
    log = base / "strace.log"
    argv = ["strace", "-f", "-qq", "-o", str(log), "-e", f"trace={syscall}"]
    if inject:
        argv += ["-e", f"inject={syscall}:{inject}"]
    subprocess.run(argv + [program("stowa"), "-xf", "../a.ar"], cwd=x, env=base_env(),
                   capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    return log.read_text().splitlines()


# The calls of an extraction over existing files: the creation of each new
# file, its data (plain writes, and for big members in-kernel copies from
# windows of the archive mapped one after the other), its attributes, the
# link creation and the rename that puts each in place.
KILLED_CALLS = ["openat", "write", "mmap", "utimensat", "fchown", "symlinkat",
                "linkat", "mkdirat", "renameat", "renameat2", "close"]


@needs_strace
@pytest.mark.parametrize("syscall", KILLED_CALLS)
def test_killed_extraction_leaves_old_or_new(tmp_path, syscall):
    # How often the uninterrupted run makes the call, then a kill at each
    # of them, or where they are many (most come from loading the program)
    # at the last ones, which extraction makes, and some spread before.
    probe = tmp_path / "probe"
    probe.mkdir()
    calls = len([line for line in traced(probe, kill_fixture(probe), syscall)
                 if f"{syscall}(" in line])
    assert calls > 0
    if calls <= 12:
        whens = list(range(1, calls + 1))
    else:
        whens = sorted({1, calls // 3, calls // 2, (2 * calls) // 3} |
                       set(range(calls - 9, calls + 1)))
    killed = 0
    for when in whens:
        base = tmp_path / f"when-{when}"
        base.mkdir()
        x = kill_fixture(base)
        lines = traced(base, x, syscall, f"signal=SIGKILL:when={when}")
        killed += any("killed by SIGKILL" in line for line in lines)
        assert_old_or_new(x)
    assert killed == len(whens)


def test_uninterrupted_extraction_over_existing_files_gives_the_new_ones(tmp_path):
    x = kill_fixture(tmp_path)
    other = x / "d" / "small-link"
    os.link(x / "d" / "small", other)
    r = stowa("-xf", "../a.ar", cwd=x)
    assert (r.status, r.err) == (0, b"")
    for name, data in NEW.items():
        assert (x / name).read_bytes() == data
    assert (x / "d" / "was-link").read_bytes() == b"a file now\n"
    assert os.readlink(x / "d" / "becomes-link") == "small"
    assert (x / "d" / "becomes-dir" / "inner").read_bytes() == b"inner"
    assert os.path.samefile(x / "d" / "hard", x / "top")
    # A new file took the name: another hard link keeps the old data, and
    # nothing made aside is left behind.
    assert other.read_bytes() == OLD["d/small"]
    assert sorted(os.listdir(x / "d")) == ["becomes-dir", "becomes-link", "big", "empty",
                                          "hard", "small", "small-link", "was-link"]


def test_overwrite_still_writes_the_existing_file_in_place(tmp_path):
    x = kill_fixture(tmp_path)
    other = x / "d" / "small-link"
    os.link(x / "d" / "small", other)
    r = stowa("-xf", "../a.ar", "--overwrite", cwd=x)
    assert r.status == 0, r
    assert other.read_bytes() == NEW["d/small"]


def limit_file_size():
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


# --overwrite writes an existing file in place, but a name that held
# nothing is no file the user asked to have written into.
@pytest.mark.parametrize("existing, options", [(False, []), (True, []), (False, ["--overwrite"])],
                         ids=["new-name", "over-old-file", "new-name-overwrite"])
def test_file_whose_data_cannot_be_written_never_takes_the_name(tmp_path, existing, options):
    x = tmp_path / "x"
    x.mkdir()
    if existing:
        (x / "f").write_bytes(b"the only good copy")
    (tmp_path / "a.ar").write_bytes(archive(member("f", b"z" * 20000), member("g", b"after")))
    proc = subprocess.run([program("stowa"), "-xf", "../a.ar", *options], cwd=x, env=base_env(),
                          capture_output=True, stdin=subprocess.DEVNULL,
                          preexec_fn=limit_file_size, timeout=60)
    assert proc.returncode == 2
    assert b"f: Wrote only" in proc.stderr or b"f: Cannot write" in proc.stderr, proc.stderr
    names = sorted(os.listdir(x))
    if existing:
        assert (x / "f").read_bytes() == b"the only good copy"
        assert names == ["f", "g"]
    else:
        assert names == ["g"]
    assert (x / "g").read_bytes() == b"after"


def test_sync_flushes_every_file_and_directory(tmp_path):
    if not strace_available():
        pytest.skip("needs strace")
    x = tmp_path / "x"
    x.mkdir()
    (x / "old").write_bytes(b"old")
    (tmp_path / "a.ar").write_bytes(archive(
        directory("d/"), member("d/a", b"1"), member("d/e/b", b"2"), member("old", b"new")))
    log = tmp_path / "log"

    def flushed(*options):
        r = subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=fsync,fdatasync",
                            program("stowa"), "-xf", "../a.ar", *options],
                           cwd=x, env=base_env(), capture_output=True, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r
        return [line for line in log.read_text().splitlines() if "sync(" in line]

    assert flushed() == []
    # Three files, and the directories: x, d and d/e.
    assert len(flushed("--sync")) == 6
    assert (x / "old").read_bytes() == b"new"


# --- Links on the way ---------------------------------------------------------

def links_fixture(base):
    """x/ with links on the way: one leading outside, one absolute to a
    directory inside, ones that stay inside; outside/ next to it."""
    x, outside = base / "x", base / "outside"
    (x / "in" / "real").mkdir(parents=True)
    (x / "other").mkdir()
    outside.mkdir()
    os.symlink("../outside", x / "out")
    os.symlink(str(x / "other"), x / "absolute")
    os.symlink("real", x / "in" / "down")
    os.symlink("../other", x / "in" / "up")
    return x, outside


def links_archive(base):
    (base / "a.ar").write_bytes(archive(
        member("out/victim", b"evil"), member("in/down/a", b"a"), member("in/up/b", b"b"),
        member("absolute/c", b"c"), member("after", b"still extracted")))


OUTSIDE_MESSAGES = (
    "stowa: out/victim: Not extracted: the symbolic link `out' leads outside the "
    "extraction directory\n"
    "stowa: absolute/c: Not extracted: the symbolic link `absolute' leads outside the "
    "extraction directory\n"
    "stowa: Error exit delayed from previous errors\n")


@pytest.mark.parametrize("options", [[], ["-k"], ["-U"], ["--overwrite"], ["--overwrite-dir"]],
                         ids=["default", "k", "U", "overwrite", "overwrite-dir"])
@pytest.mark.parametrize("no_openat2", [False, True], ids=["openat2", "walk"])
def test_link_leading_outside_is_refused_and_the_run_goes_on(tmp_path, options, no_openat2):
    x, outside = links_fixture(tmp_path)
    links_archive(tmp_path)
    argv = ["stowa", "-xf", "../a.ar", *options]
    if no_openat2:
        argv = without_openat2(argv, tmp_path)
    r = run(argv, cwd=x)
    assert (r.status, messages(r)) == (2, OUTSIDE_MESSAGES)
    assert os.listdir(outside) == []
    assert (x / "in" / "real" / "a").read_bytes() == b"a"
    assert (x / "other" / "b").read_bytes() == b"b"
    assert (x / "after").read_bytes() == b"still extracted"
    assert not (x / "other" / "c").exists()


@pytest.mark.parametrize("option", ["--follow-outside-links", "-P"])
def test_option_follows_links_leading_outside(tmp_path, option):
    x, outside = links_fixture(tmp_path)
    links_archive(tmp_path)
    r = stowa("-xf", "../a.ar", option, cwd=x)
    assert (r.status, r.err) == (0, b"")
    assert (outside / "victim").read_bytes() == b"evil"
    assert (x / "other" / "c").read_bytes() == b"c"
    assert (x / "after").read_bytes() == b"still extracted"


# A name of one component too long for any lookup fails as a name too
# long, whichever way names are looked up, and the run goes on.
@pytest.mark.parametrize("option", [None, "-P", "--follow-outside-links"])
def test_a_single_component_past_the_path_limit_is_refused(tmp_path, option):
    x = tmp_path / "x"
    x.mkdir()
    (tmp_path / "a.ar").write_bytes(archive(long_name("n" * 5000, b"data"),
                                            member("after", b"still extracted")))
    r = stowa("-xf", "../a.ar", *([option] if option else []), cwd=x)
    assert r.status == 2, r
    assert b"File name too long" in r.err, r
    assert sorted(os.listdir(x)) == ["after"]


def give_to_user(root):
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            os.lchown(name, int(UNPRIVILEGED[0]), int(UNPRIVILEGED[1]))


@needs_root
def test_an_ordinary_user_gets_the_same_refusals_and_replacements(workdir):
    x, outside = links_fixture(workdir / "links")
    links_archive(workdir / "links")
    old = kill_fixture(workdir / "old")
    give_to_user(workdir)
    r = run(["stowa", "-xf", "../a.ar"], cwd=x, user=True)
    assert (r.status, messages(r)) == (2, OUTSIDE_MESSAGES)
    assert os.listdir(outside) == []
    assert (x / "in" / "real" / "a").read_bytes() == b"a"
    assert (x / "other" / "b").read_bytes() == b"b"
    r = run(["stowa", "-xf", "../a.ar"], cwd=old, user=True)
    assert (r.status, messages(r)) == (0, "")
    for name, data in NEW.items():
        assert (old / name).read_bytes() == data
    assert os.path.samefile(old / "d" / "hard", old / "top")
    assert not [n for n in os.listdir(old / "d") if n.startswith(".stowa-new-")]


# The hard link is refused under its own name, with the link on the way
# to its target: that target is no member of this run.
@pytest.mark.parametrize("no_openat2", [False, True], ids=["openat2", "walk"])
def test_hard_link_and_attributes_through_a_link_leading_outside_are_refused(tmp_path,
                                                                              no_openat2):
    x, outside = links_fixture(tmp_path)
    (outside / "secret").write_bytes(b"secret")
    os.chmod(outside / "secret", 0o600)
    (tmp_path / "a.ar").write_bytes(archive(
        header("stolen", "1", linkname="out/secret"),
        directory("out/", mode=0o777),
        member("ok", b"ok")))
    argv = ["stowa", "-xf", "../a.ar"]
    if no_openat2:
        argv = without_openat2(argv, tmp_path)
    r = run(argv, cwd=x)
    assert r.status == 2
    assert messages(r).splitlines()[0] == (
        "stowa: stolen: Not extracted: the symbolic link `out' on the way to the link's "
        "target `out/secret' leads outside the extraction directory")
    assert not (x / "stolen").exists()
    assert os.stat(outside / "secret").st_nlink == 1
    assert stat_mode(outside / "secret") == 0o600
    assert (x / "ok").read_bytes() == b"ok"


def stat_mode(path):
    return os.lstat(path).st_mode & 0o7777


# --- Races --------------------------------------------------------------------

@pytest.mark.parametrize("target", ["b", "../outside"], ids=["inside", "outside"])
def test_directory_replaced_by_a_link_is_looked_up_again(tmp_path, target):
    # a/ was reached for the members before; once a member replaces it by a
    # link, the next member in a/ goes where the link leads if that stays
    # inside, and is not extracted otherwise: never into the directory a
    # was, nor outside.
    x, outside = tmp_path / "x", tmp_path / "outside"
    x.mkdir()
    outside.mkdir()
    (tmp_path / "a.ar").write_bytes(archive(
        member("a/1", b"1"), member("b/1", b"1"), member("a/2", b"2"), member("b/2", b"2"),
        symlink("a", target), member("b/3", b"b3"), member("a/3", b"a3"), member("b/4", b"4")))
    r = stowa("-xf", "../a.ar", "--recursive-unlink", cwd=x)
    assert os.readlink(x / "a") == target
    assert sorted(os.listdir(x / "b")) == ["1", "2", "3", "4"]
    assert os.listdir(outside) == []
    if target == "b":
        assert (r.status, messages(r)) == (0, "")
        assert (x / "b" / "3").read_bytes() == b"a3"
    else:
        assert r.status == 2 and messages(r).startswith("stowa: a/3: "), messages(r)
        assert (x / "b" / "3").read_bytes() == b"b3"


RACE_FILES = 1500


def race_archive(base, with_directories):
    """dir/sub/ full of files; with_directories "alternating": every other
    file in dir/other/ instead, so that both directories stay held."""
    members = []
    if with_directories is True:
        members += [directory("dir/"), directory("dir/sub/")]
    alternating = with_directories == "alternating"
    members += [member(f"dir/{'other' if alternating and i % 2 else 'sub'}/f{i:05d}",
                       b"x" * (i % 7)) for i in range(RACE_FILES)]
    (base / "a.ar").write_bytes(archive(*members))


def swapper(a, b, exchange):
    """A child that, until killed, swaps a and b (RENAME_EXCHANGE) or, with
    exchange false, replaces a by the link b with plain renames and back.
    Returns once the child is swapping."""
    ready_read, ready_write = os.pipe()
    pid = os.fork()
    if pid:
        os.close(ready_write)
        os.read(ready_read, 1)
        os.close(ready_read)
        return pid
    try:
        os.close(ready_read)
        rounds = 0
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
        renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                              ctypes.c_uint]
        a_name, b_name = os.fsencode(a), os.fsencode(b)
        held = os.fsencode(str(a) + ".held")
        while True:
            if exchange:
                renameat2(AT_FDCWD, a_name, AT_FDCWD, b_name, RENAME_EXCHANGE)
            else:
                try:
                    os.rename(a_name, held)
                    os.rename(b_name, a_name)
                    os.rename(a_name, b_name)
                    os.rename(held, a_name)
                except OSError:
                    pass
            rounds += 1
            if rounds == 100:
                os.write(ready_write, b"!")
    finally:
        os._exit(0)


RACES = [
    # (what is swapped, exchange, extraction options, with directory members)
    ("dir/sub", True, [], False),
    ("dir/sub", True, ["-U"], False),
    ("dir/sub", True, ["--overwrite"], False),
    ("dir/sub", True, ["-k"], False),
    ("dir", True, [], False),
    ("dir/sub", False, [], False),
    # The directory members replace the link when they meet it, which ends
    # the swaps: whether any member was refused is up to the timing.
    ("dir/sub", True, [], True),
    ("dir", True, ["--overwrite"], True),
    ("dir/sub", True, [], "alternating"),
    ("dir/sub", False, [], "alternating"),
]


@needs_root
@pytest.mark.parametrize("swapped,exchange,options,with_dirs", RACES,
                         ids=[f"{r[0]}-{'exchange' if r[1] else 'rename'}-{''.join(r[2]) or 'default'}"
                              f"{'-with-directories' if r[3] is True else ''}"
                              f"{'-alternating' if r[3] == 'alternating' else ''}" for r in RACES])
def test_swapping_in_a_link_never_gets_anything_written_outside(
        tmp_path, swapped, exchange, options, with_dirs):
    race_archive(tmp_path, with_dirs)
    runs = 50 if (swapped, exchange, options, with_dirs) == RACES[0] else 20
    outside = tmp_path / "outside"
    outside.mkdir()
    written = refused = 0
    for trial in range(runs):
        x = tmp_path / f"x{trial}"
        (x / "dir" / "sub").mkdir(parents=True)
        (x / "dir" / "other").mkdir()
        link = x / (swapped + "-link")
        os.symlink(str(outside), link)
        pid = swapper(x / swapped, link, exchange)
        try:
            r = stowa("-xf", "../a.ar", *options, cwd=x, timeout=120)
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert r.status in (0, 2), r
        assert os.listdir(outside) == [], (trial, r)
        for line in r.errtext.splitlines():
            assert "leads outside the extraction directory" in line or \
                "Error exit delayed" in line or "Cannot" in line, line
        refused += r.errtext.count("leads outside the extraction directory")
        written += sum(len(files) for _, _, files in os.walk(x))
        subprocess.run(["rm", "-rf", str(x)], check=True)
    print(f"{runs} runs: {written} files written inside, {refused} members refused")
    # The extraction still wrote most files, and in the main case the swaps
    # were seen to meet it (elsewhere that is up to the timing: the
    # directory is held open once reached, and directory members or plain
    # renames leave the link in place only briefly).
    assert written > runs * RACE_FILES // 2
    if runs == 50:
        assert refused > 0


# --- Random kills (slow) ------------------------------------------------------

@pytest.mark.slow
def test_random_kills_over_existing_files_leave_old_or_new(tmp_path):
    more = many(400)
    base = tmp_path / "timing"
    base.mkdir()
    x = kill_fixture(base, more)
    start = time.monotonic()
    assert stowa("-xf", "../a.ar", cwd=x).status == 0
    full = time.monotonic() - start
    rng = random.Random(25)
    outcomes = {"killed": 0, "finished": 0}
    for trial in range(300):
        base = tmp_path / f"t{trial}"
        base.mkdir()
        x = kill_fixture(base, more)
        proc = subprocess.Popen([program("stowa"), "-xf", "../a.ar"], cwd=x, env=base_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 1.1 * full))
        proc.send_signal(signal.SIGKILL)
        status = proc.wait()
        outcomes["killed" if status == -signal.SIGKILL else "finished"] += 1
        assert_old_or_new(x, more)
        subprocess.run(["rm", "-rf", str(base)], check=True)
    print("random kills:", outcomes)
    assert outcomes["killed"] > 0

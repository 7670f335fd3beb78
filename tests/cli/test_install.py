"""Black-box tests of the file installer: forms, modes, owners, times,
strip, backups, directory creation, refusals, holes, and what is left
behind when an installation fails."""
import contextlib
import os
import pathlib
import shutil
import stat
import subprocess
import threading

import pytest

from conftest import UNPRIVILEGED, base_env, is_root, program, run, write_file

PROG = program("install")
HINT = f"Try `{PROG} --help' for more information.\n"
NOBODY = int(UNPRIVILEGED[0])

needs_root = pytest.mark.skipif(not is_root(), reason="needs root")


def inst(*args, **kw):
    return run(["install", *args], **kw)


def write(path, data=b"new contents\n", mode=None):
    return write_file(path, data, mode)


def perms(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def leftovers(directory="."):
    """Private files the installer might have left behind."""
    return sorted(p.name for p in pathlib.Path(directory).iterdir()
                  if p.name.startswith(".install."))


def err(message):
    return f"{PROG}: {message}\n"


@contextlib.contextmanager
def caller_umask(mask):
    """The umask the installer inherits, for the duration of the block."""
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def owner(path):
    st = os.lstat(path)
    return (st.st_uid, st.st_gid)


NOGROUP = int(UNPRIVILEGED[1])


# ---------------------------------------------------------------- forms

def test_first_form_copies_onto_a_file_name(workdir):
    write("src", b"payload\n", 0o600)
    r = inst("-c", "src", "dst")   # -c is accepted and ignored
    assert (r.status, r.out, r.err) == (0, b"", b"")
    assert pathlib.Path("dst").read_bytes() == b"payload\n"
    assert perms("dst") == 0o755
    assert perms("src") == 0o600


def test_second_form_installs_into_an_existing_directory(workdir):
    write("a", b"A")
    write("sub/b", b"B")
    os.mkdir("d")
    r = inst("a", "d")
    assert r.status == 0, r
    assert pathlib.Path("d/a").read_bytes() == b"A"
    r = inst("a", "sub/b", "d/")
    assert r.status == 0, r
    assert pathlib.Path("d/b").read_bytes() == b"B"
    assert sorted(os.listdir("d")) == ["a", "b"]


def test_third_form_creates_every_directory(workdir):
    r = inst("-d", "x/y/z", "w", "a//b///c/")
    assert (r.status, r.err) == (0, b""), r
    for d in ("x", "x/y", "x/y/z", "w", "a/b/c"):
        assert os.path.isdir(d), d
        assert perms(d) == 0o755, d


@pytest.mark.parametrize("args, message", [
    ([], "too few arguments"),
    (["-d"], "too few arguments"),
    (["onlyone"], "too few arguments"),
    (["f1", "f2", "plain"],
     "installing multiple files, but last argument, `plain' is not a directory"),
    (["--bogus", "f1", "f2"], "unrecognized option '--bogus'"),
    (["-m"], "option requires an argument -- 'm'"),
    (["--ver", "f1", "f2"], None),   # ambiguous abbreviation: the parser's own words
])
def test_usage_errors_end_with_the_hint(workdir, args, message):
    write("f1")
    write("f2")
    write("plain", b"untouched")
    r = inst(*args)
    assert r.status == 1
    assert r.out == b""
    assert r.errtext.endswith(HINT), r
    if message is not None:
        assert r.errtext == err(message) + HINT
    assert pathlib.Path("plain").read_bytes() == b"untouched"


@pytest.mark.parametrize("args, message", [
    (["-d", "-s", "never"], "the strip option may not be used when installing a directory"),
    (["-m", "u+ug", "f1", "out"], "invalid mode `u+ug'"),
    (["-m", "10000", "f1", "out"], "invalid mode `10000'"),
    (["-o", "12ab", "f1", "out"], "invalid user `12ab'"),
    (["-g", "no-such-group-here", "f1", "out"], "invalid group `no-such-group-here'"),
])
def test_fatal_errors_touch_nothing(workdir, args, message):
    write("f1")
    r = inst(*args)
    assert (r.status, r.errtext) == (1, err(message))
    assert not os.path.exists("out")
    assert not os.path.exists("never")


def test_bad_backup_word_lists_the_valid_ones(workdir):
    write("f1")
    r = inst("--backup=n", "f1", "out")
    assert r.status == 1
    assert r.errtext == (err("ambiguous argument `n' for `backup type'")
                         + "Valid arguments are:\n"
                         "  - `none', `off'\n  - `simple', `never'\n"
                         "  - `existing', `nil'\n  - `numbered', `t'\n" + HINT)
    assert not os.path.exists("out")


def test_help_and_version(workdir):
    r = inst("--help")
    assert r.status == 0 and r.err == b""
    assert r.text.startswith(
        f"Usage: {PROG} [OPTION]... [-T] SOURCE DEST        (1st format)\n"
        f"  or:  {PROG} [OPTION]... SOURCE... DIRECTORY     (2nd format)\n"
        f"  or:  {PROG} [OPTION]... -t DIRECTORY SOURCE...  (3rd format)\n"
        f"  or:  {PROG} -d [OPTION]... DIRECTORY...         (4th format)\n")
    assert "  -S, --suffix=SUFFIX override the usual backup suffix\n" in r.text
    assert "version-control" not in r.text
    assert "\nReport bugs to <" in r.text
    r = inst("--version")
    assert r.status == 0 and r.err == b""
    assert r.text.splitlines()[0] == "install (shelvix) 1.0"


def test_version_on_a_full_device_is_a_write_error(workdir):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([PROG, "--version"], stdout=full, capture_output=False,
                              stderr=subprocess.PIPE, env=base_env())
    assert proc.returncode == 1
    assert proc.stderr.decode() == err("write error: No space left on device")


# ---------------------------------------------------------------- modes

@pytest.mark.parametrize("mode, expected", [
    (None, 0o755),
    ("644", 0o644),
    ("0600", 0o600),
    ("4755", 0o4755),
    ("u+x", 0o100),          # absolute: starts from nothing
    ("a=rx,u+w", 0o755),
    ("go=,u=rw", 0o600),
    ("a+X", 0o000),          # a file without execute bits stays without
])
def test_mode_is_exact_whatever_the_destination_had(workdir, mode, expected):
    write("src", mode=0o777)
    write("dst", b"old", 0o777)
    args = (["-m", mode] if mode else []) + ["src", "dst"]
    r = inst(*args)
    assert r.status == 0, r
    assert perms("dst") == expected


# Parents made on the way get 0755 less the caller's umask, always with the
# owner's write and search bits; only the last directory gets -m.
# (caller's umask, -m, parents' mode, last directory's mode)
DIRECTORY_MODES = [
    (0o022, None, 0o755, 0o755),
    (0o022, "750", 0o755, 0o750),
    (0o022, "u=rwx,g=rx", 0o755, 0o750),
    (0o077, "750", 0o700, 0o750),
    (0o002, "700", 0o755, 0o700),      # 0755 is the most a parent gets
    (0o000, "555", 0o755, 0o555),
    (0o027, "2775", 0o750, 0o2775),
    (0o022, "1777", 0o755, 0o1777),
    (0o777, "700", 0o300, 0o700),      # never a parent the caller cannot enter
    (0o222, "700", 0o755, 0o700),
]


@pytest.mark.parametrize("mask, mode, parents, expected", DIRECTORY_MODES)
def test_directory_modes(workdir, mask, mode, parents, expected):
    with caller_umask(mask):
        r = inst("-d", *(["-m", mode] if mode else []), "top/mid/leaf")
    assert r.status == 0, r
    assert [perms(d) for d in ("top", "top/mid", "top/mid/leaf")] == [parents, parents, expected]


# (caller's umask, -m, parents' mode, file's mode)
LEADING_MODES = [
    (0o022, "600", 0o755, 0o600),
    (0o077, None, 0o700, 0o755),
    (0o777, "644", 0o300, 0o644),
    (0o002, "4755", 0o755, 0o4755),
]


@pytest.mark.parametrize("mask, mode, parents, expected", LEADING_MODES)
def test_leading_directory_modes(workdir, mask, mode, parents, expected):
    write("src")
    with caller_umask(mask):
        r = inst("-D", *(["-m", mode] if mode else []), "src", "x/y/z")
        s = inst("-D", *(["-m", mode] if mode else []), "-t", "t/u", "src")
    assert (r.status, s.status) == (0, 0), (r, s)
    assert [perms(p) for p in ("x", "x/y", "x/y/z")] == [parents, parents, expected]
    assert [perms(p) for p in ("t", "t/u", "t/u/src")] == [parents, parents, expected]


def test_leading_directories_that_exist_are_left_alone(workdir):
    write("src")
    os.mkdir("kept", 0o700)
    os.chmod("kept", 0o1770)
    r = inst("-D", "-m", "600", "src", "kept/new/file")
    assert r.status == 0, r
    assert (perms("kept"), perms("kept/new"), perms("kept/new/file")) == (0o1770, 0o755, 0o600)


def test_existing_directory_gets_mode_and_is_not_announced(workdir):
    os.mkdir("there", 0o700)
    r = inst("-d", "-v", "-m", "751", "there")
    assert r.status == 0
    assert perms("there") == 0o751
    assert r.err == b""


def test_verbose_directory_creation_in_order(workdir):
    os.mkdir("a")
    r = inst("--dir", "--verb", "a/b/c", "a/b/c", "d")
    assert (r.status, r.err) == (0, b"")
    # An existing directory is adjusted, not created, and not announced.
    assert r.text == "creating directory `a/b'\ncreating directory `a/b/c'\ncreating directory `d'\n"


def test_absolute_path_and_unreadable_working_directory(workdir):
    target = workdir / "abs" / "olute"
    r = inst("-d", str(target))
    assert (r.status, r.err) == (0, b"")
    assert target.is_dir()
    # Without a way back to an unreadable working directory the walk uses
    # full names instead of changing directories.
    os.mkdir("wx-only")
    os.chmod("wx-only", 0o333)
    r = inst("-d", "-v", "a/b", user=True, cwd="wx-only")
    assert r.status == 0
    assert r.errtext == err("cannot open current directory: Permission denied")
    assert r.text == "creating directory `a'\ncreating directory `a/b'\n"
    assert os.path.isdir("wx-only/a/b")


@pytest.mark.parametrize("path, blocker, message", [
    ("file", "file", "`file' exists but is not a directory"),
    ("a/file/c", "a/file", "`a/file' exists but is not a directory"),
])
def test_directory_path_blocked_by_a_file(workdir, path, blocker, message):
    write(blocker)
    r = inst("-d", path)
    assert (r.status, r.errtext) == (1, err(message))


def test_directory_creation_denied_as_user(workdir):
    os.mkdir("locked", 0o755)
    r = inst("-d", "locked/new", "ok", user=True)
    assert r.status == 1
    assert r.errtext == err("cannot create directory `locked/new': Permission denied")
    assert os.path.isdir("ok")
    assert os.stat("ok").st_uid == NOBODY


@pytest.mark.parametrize("args, messages", [
    (["-o", "root", "fresh"],
     ["cannot change owner and/or group of `fresh': Operation not permitted"]),
    # The parent is the caller's own; only the last one is given away.
    (["-g", "root", "mid/leaf"],
     ["cannot change owner and/or group of `mid/leaf': Operation not permitted"]),
    (["rootdir"], ["cannot change permissions of `rootdir': Operation not permitted"]),
    (["-o", "root", "rootdir"],
     ["cannot change owner and/or group of `rootdir': Operation not permitted",
      "cannot change permissions of `rootdir': Operation not permitted"]),
])
def test_directory_ownership_refused_as_user(workdir, args, messages):
    os.mkdir("rootdir", 0o755)
    r = inst("-d", "-m", "700", *args, user=True)
    assert (r.status, r.errtext) == (1, "".join(err(m) for m in messages))
    if "mid/leaf" in args:
        assert owner("mid") == (NOBODY, NOGROUP) and owner("mid/leaf") == (NOBODY, NOGROUP)
    assert perms("rootdir") == 0o755


@needs_root
def test_directory_owner_and_group(workdir):
    os.mkdir("old", 0o700)
    r = inst("-d", "-o", "1234", "-g", "4321", "-m", "2750", "old", "new/sub")
    assert r.status == 0, r
    assert [owner(d) for d in ("old", "new", "new/sub")] == [(1234, 4321), (0, 0), (1234, 4321)]
    assert [perms(d) for d in ("old", "new/sub")] == [0o2750] * 2


# Parents belong to the caller whatever -o and -g say; only the last
# directory (-d) or the file (-D) is given them.  (options, owner and group
# of the last one, with root's own ids as (0, 0))
OWNERS = [
    ([], (0, 0)),
    (["-o", "nobody"], (NOBODY, 0)),
    (["-g", "nogroup"], (0, NOGROUP)),
    (["-o", "nobody", "-g", "nogroup"], (NOBODY, NOGROUP)),
    (["-o", "nobody", "-g", "nogroup", "-m", "0700"], (NOBODY, NOGROUP)),
]


@needs_root
@pytest.mark.parametrize("options, last", OWNERS)
def test_parents_belong_to_the_caller(workdir, options, last):
    write("src")
    with caller_umask(0o022):
        r = inst("-d", *options, "a/b/c")
        s = inst("-D", *options, "src", "p/q/f")
    assert (r.status, s.status) == (0, 0), (r, s)
    mode = 0o700 if "-m" in options else 0o755
    for parents, leaf in ((("a", "a/b"), "a/b/c"), (("p", "p/q"), "p/q/f")):
        assert [(owner(d), perms(d)) for d in parents] == [((0, 0), 0o755)] * 2, parents
        assert (owner(leaf), perms(leaf)) == (last, mode), leaf


@needs_root
def test_new_owner_cannot_replace_what_the_caller_keeps_beside(workdir):
    # nobody owns the directory installed for it, but not the one holding it,
    # so it cannot rename its neighbour.
    r = inst("-d", "-o", "nobody", "-m", "0700", "top/mid/served")
    assert r.status == 0, r
    write("top/mid/keep", b"the caller's")
    moved = run(["mv", "top/mid/keep", "top/mid/served/stolen"], user=True)
    assert moved.status != 0
    assert pathlib.Path("top/mid/keep").read_bytes() == b"the caller's"


# ---------------------------------------------------------------- -D

def test_leading_directories_are_0755_whatever_the_mode(workdir):
    write("src")
    r = inst("-D", "-m", "600", "src", "x/y/z")
    assert r.status == 0, r
    assert perms("x") == 0o755 and perms("x/y") == 0o755
    assert perms("x/y/z") == 0o600
    assert pathlib.Path("x/y/z").read_bytes() == b"new contents\n"


def test_verbose_reports_every_action_on_standard_output(workdir):
    write("src")
    write("old")
    r = inst("-D", "-v", "-b", "src", "p/q/f")
    s = inst("-D", "-v", "-b", "src", "p/q/f")
    t = inst("-v", "-D", "-t", "t/u", "src", "old")
    assert (r.status, r.err, s.status, s.err, t.status, t.err) == (0, b"", 0, b"", 0, b""), (r, s, t)
    assert r.text == "creating directory `p'\ncreating directory `p/q'\n`src' -> `p/q/f'\n"
    assert s.text == "`src' -> `p/q/f' (backup: `p/q/f~')\n"
    assert t.text == ("creating directory `t'\ncreating directory `t/u'\n"
                      "`src' -> `t/u/src'\n`old' -> `t/u/old'\n")


def test_leading_dirs_onto_an_existing_directory_is_refused(workdir):
    write("a")
    os.mkdir("b")
    r = inst("-D", "a", "b")
    assert (r.status, r.errtext) == (1, err("cannot overwrite directory `b' with non-directory"))
    assert os.listdir("b") == []


@needs_root
def test_leading_directories_stay_the_callers(workdir):
    write("src")
    r = inst("-D", "-o", "1234", "-g", "4321", "src", "own/sub/file")
    assert r.status == 0, r
    assert [owner(p) for p in ("own", "own/sub", "own/sub/file")] == [(0, 0), (0, 0), (1234, 4321)]


@needs_root
def test_parents_made_by_an_ordinary_user_are_its_own(workdir):
    os.chmod(workdir, 0o777)
    write("src", mode=0o644)
    with caller_umask(0o077):
        r = inst("-D", "src", "u/v/f", user=True)
    assert r.status == 0, r
    assert [(owner(p), perms(p)) for p in ("u", "u/v")] == [((NOBODY, NOGROUP), 0o700)] * 2
    assert owner("u/v/f") == (NOBODY, NOGROUP)


# ---------------------------------------------------------------- owner / group

@needs_root
@pytest.mark.parametrize("owner, group, uid, gid", [
    ("1234", "4321", 1234, 4321),
    ("0x10", "010", 16, 8),          # hexadecimal and octal numbers
    ("nobody", "nogroup", NOBODY, int(UNPRIVILEGED[1])),
    ("root", None, 0, None),
])
def test_owner_and_group_by_name_and_number(workdir, owner, group, uid, gid):
    write("src")
    args = ["-o", owner] + (["-g", group] if group else []) + ["src", "dst"]
    r = inst(*args)
    assert r.status == 0, r
    st = os.stat("dst")
    assert st.st_uid == uid
    if gid is not None:
        assert st.st_gid == gid


@needs_root
def test_setuid_mode_survives_the_ownership_change(workdir):
    write("src")
    r = inst("-o", "1234", "-m", "4755", "src", "dst")
    assert r.status == 0
    assert (os.stat("dst").st_uid, perms("dst")) == (1234, 0o4755)


def test_unprivileged_chown_fails_and_keeps_the_old_file(workdir):
    write("src", b"new", 0o644)
    old = write("dst", b"old contents", 0o644)
    os.chown(old, NOBODY, NOBODY)
    ino = os.stat("dst").st_ino
    r = inst("-o", "root", "src", "dst", user=True)
    assert r.status == 1
    assert r.errtext == err("cannot change ownership of `dst': Operation not permitted")
    assert pathlib.Path("dst").read_bytes() == b"old contents"
    assert os.stat("dst").st_ino == ino
    assert leftovers() == []


def test_unprivileged_install_without_owner_is_owned_by_the_user(workdir):
    write("src", mode=0o644)
    r = inst("-m", "640", "src", "dst", user=True)
    assert r.status == 0, r
    st = os.stat("dst")
    assert (st.st_uid, perms("dst")) == (NOBODY, 0o640)


# ---------------------------------------------------------------- times

def test_preserve_timestamps_to_the_whole_second(workdir):
    write("src")
    # An access time later than the modification time: reading the source
    # does not move it then.
    os.utime("src", ns=(1_300_000_123_000_456_789, 1_200_000_000_987_654_321))
    r = inst("-p", "src", "dst")
    assert r.status == 0
    st = os.stat("dst")
    assert st.st_atime_ns == 1_300_000_123_000_000_000
    assert st.st_mtime_ns == 1_200_000_000_000_000_000
    r = inst("src", "dst2")
    assert os.stat("dst2").st_mtime_ns != 1_200_000_000_000_000_000


def test_preserve_timestamps_as_user_in_a_shared_directory(workdir):
    write("src", mode=0o644)
    os.utime("src", (86400 * 400, 86400 * 500))
    r = inst("--preserve", "src", "dst", user=True)
    assert r.status == 0, r
    assert os.stat("dst").st_mtime == 86400 * 500


# ---------------------------------------------------------------- strip

@pytest.fixture
def program_with_symbols(workdir):
    pathlib.Path("prog.c").write_text(
        "#include <stdio.h>\nint helper_symbol(int x) { return x * 3; }\n"
        "int main(void) { printf(\"%d\\n\", helper_symbol(14)); return 0; }\n")
    compiler = shutil.which("gcc") or shutil.which("g++")
    subprocess.run([compiler, "-g", "-o", "prog", "prog.c"], check=True)
    return pathlib.Path("prog")


def symbols(path):
    out = subprocess.run(["nm", str(path)], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else ""


def test_strip_removes_the_symbol_table(program_with_symbols):
    assert "helper_symbol" in symbols("prog")
    r = inst("-s", "prog", "bin-prog")
    assert (r.status, r.err) == (0, b""), r
    assert "helper_symbol" not in symbols("bin-prog")
    assert os.path.getsize("bin-prog") < os.path.getsize("prog")
    assert perms("bin-prog") == 0o755
    assert subprocess.run(["./bin-prog"], capture_output=True).stdout == b"42\n"
    assert leftovers() == []


def test_strip_failure_keeps_old_destination_and_stops(workdir):
    write("a.txt", b"not a program\n")
    write("b.txt", b"also not\n")
    os.mkdir("d")
    write("d/a.txt", b"old a")
    ino = os.stat("d/a.txt").st_ino
    r = inst("-s", "a.txt", "b.txt", "d")
    assert r.status == 1
    assert r.errtext.endswith(err("strip failed")), r
    assert pathlib.Path("d/a.txt").read_bytes() == b"old a"
    assert os.stat("d/a.txt").st_ino == ino
    assert not os.path.exists("d/b.txt")     # the run ended at the first failure
    assert leftovers("d") == []


def test_strip_not_found_reports_cannot_run(workdir):
    write("f", b"x")
    r = inst("-s", "f", "g", env=base_env(PATH="/nonexistent"))
    assert r.status == 1
    assert r.errtext == err("cannot run strip: No such file or directory") + err("strip failed")
    assert not os.path.exists("g")
    assert leftovers() == []


# ---------------------------------------------------------------- backups

@pytest.mark.parametrize("args, env, backup", [
    (["-b"], {}, "dst~"),
    (["--backup"], {"SIMPLE_BACKUP_SUFFIX": ".orig"}, "dst.orig"),
    (["-S", ".bak"], {}, "dst.bak"),                  # a suffix alone turns backups on
    (["--suffix=.bak"], {"SIMPLE_BACKUP_SUFFIX": ".orig"}, "dst.bak"),
    (["--backup=numbered"], {}, "dst.~1~"),
    (["--backup=t"], {}, "dst.~1~"),
    (["--backup"], {"VERSION_CONTROL": "numbered"}, "dst.~1~"),
    (["--backup="], {"VERSION_CONTROL": "numbered"}, "dst.~1~"),
    (["--backup=existing"], {}, "dst~"),
    (["--backup=none"], {}, None),
])
def test_backup_kinds(workdir, args, env, backup):
    write("src", b"new")
    write("dst", b"old")
    r = inst(*args, "src", "dst", env=base_env(**env))
    assert (r.status, r.err) == (0, b""), r
    assert pathlib.Path("dst").read_bytes() == b"new"
    names = sorted(os.listdir("."))
    if backup is None:
        assert names == ["dst", "src"]
    else:
        assert names == sorted(["dst", "src", backup])
        assert pathlib.Path(backup).read_bytes() == b"old"


def test_numbered_backups_count_up(workdir):
    write("src", b"v3")
    write("dst", b"v2")
    write("dst.~1~", b"v0")
    write("dst.~12~", b"v1")
    write("dst.~x~", b"noise")
    r = inst("--backup=existing", "src", "dst")
    assert r.status == 0
    assert pathlib.Path("dst.~13~").read_bytes() == b"v2"


def test_obsolete_version_control_option_warns(workdir):
    write("src", b"new")
    write("dst", b"old")
    r = inst("-V", "numbered", "src", "dst")
    assert r.status == 0
    assert r.errtext == err(
        "warning: --version-control (-V) is obsolete;  support for it\n"
        "will be removed in some future release.  Use --backup=numbered instead.")
    assert pathlib.Path("dst.~1~").read_bytes() == b"old"


def test_backup_that_would_destroy_the_source(workdir):
    write("x~", b"source")
    write("x", b"dest")
    r = inst("-b", "x~", "x")
    assert r.status == 1
    assert r.errtext == err("backing up `x' would destroy source;  `x~' not copied")
    assert pathlib.Path("x").read_bytes() == b"dest"
    assert pathlib.Path("x~").read_bytes() == b"source"


def test_verbose_lines_name_the_backup(workdir):
    write("src", b"new")
    write("dst", b"old")
    r = inst("-v", "-b", "src", "dst")
    assert r.text == "`src' -> `dst' (backup: `dst~')\n"
    r = inst("-v", "src", "fresh")
    assert r.text == "`src' -> `fresh'\n"


def test_failed_copy_leaves_old_file_and_no_backup(workdir):
    write("src", b"secret", 0o600)
    write("dst", b"old", 0o644)
    r = inst("-b", "src", "dst", user=True)
    assert r.status == 1
    assert r.errtext == err("cannot open `src' for reading: Permission denied")
    assert pathlib.Path("dst").read_bytes() == b"old"
    assert sorted(os.listdir(".")) == ["dst", "src"]


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("args, message", [
    (["same", "same"], "`same' and `same' are the same file"),
    (["same", "./same"], "`same' and `./same' are the same file"),
    (["same", "../DIR/same"], "`same' and `../DIR/same' are the same file"),
    (["link-to-same", "same"], "`link-to-same' and `same' are the same file"),
    (["dir", "newname"], "`dir' is a directory"),
    (["link-to-dir", "newname"], "`link-to-dir' is a directory"),
    (["same", "dir2"], None),   # into the directory: allowed
    (["same", "occupied"], "cannot overwrite directory `occupied/same' with non-directory"),
])
def test_same_file_and_directory_refusals(workdir, args, message):
    args = [a.replace("DIR", workdir.name) for a in args]
    message = message and message.replace("DIR", workdir.name)
    write("same", b"original")
    os.symlink("same", "link-to-same")
    os.mkdir("dir")
    os.mkdir("dir2")
    os.makedirs("occupied/same")
    os.symlink("dir", "link-to-dir")
    r = inst(*args)
    if message is None:
        assert r.status == 0, r
    else:
        assert (r.status, r.errtext) == (1, err(message))
    assert pathlib.Path("same").read_bytes() == b"original"
    assert not os.path.exists("newname")


def test_other_operands_go_on_after_a_refusal(workdir):
    os.mkdir("skipme")
    write("a", b"A")
    os.mkdir("d")
    r = inst("skipme", "a", "d")
    assert (r.status, r.errtext) == (1, err("`skipme' is a directory"))
    assert pathlib.Path("d/a").read_bytes() == b"A"


@pytest.mark.parametrize("args, backed_up", [
    ([], False),
    (["-b"], False),
    (["--backup=numbered"], True),
])
def test_same_name_twice_into_one_directory(workdir, args, backed_up):
    write("one/x", b"first")
    write("two/x", b"second")
    os.mkdir("d")
    r = inst(*args, "one/x", "two/x", "d")
    if backed_up:
        assert r.status == 0, r
        assert pathlib.Path("d/x").read_bytes() == b"second"
        assert pathlib.Path("d/x.~1~").read_bytes() == b"first"
    else:
        assert r.status == 1
        assert r.errtext == err("will not overwrite just-created `d/x' with `two/x'")
        assert pathlib.Path("d/x").read_bytes() == b"first"


def test_destination_symlink_to_source_becomes_a_copy(workdir):
    write("src", b"data", 0o644)
    os.symlink("src", "dst")
    r = inst("src", "dst")
    assert r.status == 0, r
    assert not os.path.islink("dst")
    assert pathlib.Path("dst").read_bytes() == b"data"
    assert perms("src") == 0o644


def test_symlink_source_is_installed_as_its_target(workdir):
    write("real", b"target data", 0o600)
    os.symlink("real", "alias")
    r = inst("-m", "640", "alias", "dst")
    assert r.status == 0, r
    assert not os.path.islink("dst")
    assert pathlib.Path("dst").read_bytes() == b"target data"
    assert perms("dst") == 0o640 and perms("real") == 0o600


def test_replacing_gives_a_new_inode(workdir):
    write("src", b"new")
    write("dst", b"old")
    os.link("dst", "other-name")
    r = inst("src", "dst")
    assert r.status == 0
    assert pathlib.Path("other-name").read_bytes() == b"old"
    assert os.stat("dst").st_ino != os.stat("other-name").st_ino


def test_fifo_source_is_read_into_a_regular_file(workdir):
    os.mkfifo("pipe")

    def feed():
        with open("pipe", "wb") as w:
            w.write(b"through the pipe\n" * 1000)

    t = threading.Thread(target=feed)
    t.start()
    r = inst("pipe", "out")
    t.join()
    assert r.status == 0, r
    assert stat.S_ISREG(os.lstat("out").st_mode)
    assert pathlib.Path("out").read_bytes() == b"through the pipe\n" * 1000


def test_missing_source(workdir):
    r = inst("nothere", "dst")
    assert (r.status, r.errtext) == (1, err("cannot stat `nothere': No such file or directory"))
    assert not os.path.exists("dst")


# ---------------------------------------------------------------- data

def allocated(path):
    return os.stat(path).st_blocks


def test_sparse_source_stays_sparse(workdir):
    size = 8 * 1024 * 1024
    with open("sparse", "wb") as f:
        f.truncate(size)
        for off in (0, 3 * 1024 * 1024, size - 4096):
            f.seek(off)
            f.write(b"\xaa" * 4096)
    r = inst("sparse", "copy")
    assert r.status == 0, r
    assert os.path.getsize("copy") == size
    assert pathlib.Path("copy").read_bytes() == pathlib.Path("sparse").read_bytes()
    assert allocated("copy") <= allocated("sparse") + 16
    assert allocated("copy") < size // 512 // 4


def test_sparse_source_ending_in_a_hole(workdir):
    size = 5 * 1024 * 1024 + 123
    with open("sparse", "wb") as f:
        f.write(b"head" * 1024)
        f.truncate(size)
    r = inst("sparse", "copy")
    assert r.status == 0, r
    assert os.path.getsize("copy") == size
    data = pathlib.Path("copy").read_bytes()
    assert data[:4096] == b"head" * 1024 and data[4096:] == bytes(size - 4096)
    assert allocated("copy") < size // 512 // 4


def test_allocated_zeros_are_written(workdir):
    write("zeros", bytes(1024 * 1024))
    r = inst("zeros", "copy")
    assert r.status == 0
    assert allocated("copy") >= 1024 * 1024 // 512
    assert pathlib.Path("copy").read_bytes() == bytes(1024 * 1024)


@pytest.mark.parametrize("size", [0, 1, 511, 4097, 33 * 1024 * 1024 + 7])
def test_bytes_are_exact(workdir, size):
    block = os.urandom(65536)
    data = (block * (size // len(block) + 1))[:size]
    write("src", data)
    r = inst("src", "dst")
    assert r.status == 0, r
    assert pathlib.Path("dst").read_bytes() == data


# ---------------------------------------------------------------- safety

@pytest.mark.parametrize("args, existing, message", [
    ([], True, "cannot remove `sys/tool': Permission denied"),
    (["-b"], True, "cannot backup `sys/tool': Permission denied"),
    ([], False, "cannot create regular file `sys/tool': Permission denied"),
])
def test_unwritable_directory_as_user_keeps_everything(workdir, args, existing, message):
    write("src", b"new", 0o644)
    os.mkdir("sys", 0o755)
    if existing:
        write("sys/tool", b"old tool", 0o666)   # the file itself is writable
    r = inst(*args, "src", "sys/tool", user=True)
    assert (r.status, r.errtext) == (1, err(message))
    assert sorted(os.listdir("sys")) == (["tool"] if existing else [])
    if existing:
        assert pathlib.Path("sys/tool").read_bytes() == b"old tool"


@needs_root
@pytest.mark.parametrize("args", [
    ["-m", "4777"],
    ["-o", "1234", "-g", "4321"],
    ["-p"],
])
def test_planted_symlink_redirects_nothing(workdir, args):
    """A link planted under the destination name is replaced, never followed:
    neither the data nor the owner, mode or times reach its target."""
    victim = write("victim", b"precious", 0o600)
    before = os.stat(victim)
    write("src", b"installed")
    os.utime("src", (100000, 100000))
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    os.symlink(os.path.abspath("victim"), "shared/tool")
    r = inst(*args, "src", "shared/tool")
    assert r.status == 0, r
    after = os.stat(victim)
    assert victim.read_bytes() == b"precious"
    assert (after.st_mode, after.st_uid, after.st_gid, after.st_mtime_ns) == \
        (before.st_mode, before.st_uid, before.st_gid, before.st_mtime_ns)
    assert not os.path.islink("shared/tool")
    assert pathlib.Path("shared/tool").read_bytes() == b"installed"


def test_dangling_planted_symlink_creates_nothing_elsewhere(workdir):
    write("src", b"installed", 0o644)
    os.mkdir("elsewhere")
    os.chmod("elsewhere", 0o777)    # following the link would succeed
    os.symlink(os.path.abspath("elsewhere/made"), "dst")
    r = inst("src", "dst", user=True)
    assert r.status == 0, r
    assert not os.path.exists("elsewhere/made")
    assert pathlib.Path("dst").read_bytes() == b"installed"
    assert os.stat("dst").st_uid == NOBODY


def test_no_private_file_left_after_any_failure(workdir):
    write("src", b"new", 0o644)
    write("dst", b"old", 0o644)
    os.chown("dst", NOBODY, NOBODY)
    for args in (["-o", "root"], ["-g", "root"], ["-s"]):
        r = inst(*args, "src", "dst", user=True)
        assert r.status == 1, (args, r)
        assert pathlib.Path("dst").read_bytes() == b"old"
        assert leftovers() == [], args


@pytest.mark.parametrize("signal_number", [15, 2, 1])
def test_killed_mid_copy_leaves_old_file_and_no_private_file(workdir, signal_number):
    """The copy is in progress (the source is a pipe that stays open) when a
    signal ends the program: the destination keeps its old contents and the
    private copy is gone."""
    os.mkfifo("pipe")
    write("dst", b"old contents")
    proc = subprocess.Popen([PROG, "pipe", "dst"], env=base_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with open("pipe", "wb", buffering=0) as writer:
        writer.write(b"partial data")
        for _ in range(2000):
            names = leftovers()
            if names and os.path.getsize(names[0]) > 0:
                break
            threading.Event().wait(0.005)
        assert leftovers(), "the copy never started"
        proc.send_signal(signal_number)
        proc.wait(timeout=30)
    proc.stderr.close()
    assert proc.returncode == -signal_number
    assert pathlib.Path("dst").read_bytes() == b"old contents"
    assert leftovers() == []


def fake_strip(script):
    """A strip program that, while the installer waits for it, does what
    another user sharing the directory might do."""
    os.mkdir("fakebin")
    path = pathlib.Path("fakebin/strip")
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)
    return base_env(PATH=f"{os.path.abspath('fakebin')}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                    VICTIM=os.path.abspath("victim"), DEST=os.path.abspath("dst"))


@needs_root
def test_link_planted_at_the_destination_during_the_run(workdir):
    env = fake_strip('ln -sf "$VICTIM" "$DEST"\n')
    victim = write("victim", b"precious", 0o600)
    write("src", b"installed")
    write("dst", b"old")
    r = inst("-s", "-o", "1234", "-m", "4755", "src", "dst", env=env)
    assert (r.status, r.err) == (0, b""), r
    st = os.stat(victim)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600)
    assert victim.read_bytes() == b"precious"
    assert not os.path.islink("dst")
    st = os.stat("dst")
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (1234, 0o4755)
    assert pathlib.Path("dst").read_bytes() == b"installed"


@pytest.mark.parametrize("script", [
    'rm -f "$1"; ln -s "$VICTIM" "$1"\n',          # the copy swapped for a link
    # the copy itself given a second name that outlives the run
    'ln "$1" "$(dirname "$1")/reachable"\n',
    # a new file that a second name elsewhere keeps reachable
    'rm -f "$1"; printf other > "$1"; ln "$1" "$(dirname "$1")/reachable"\n',
])
def test_copy_swapped_while_stripping_is_refused(workdir, script):
    env = fake_strip(script)
    victim = write("victim", b"precious", 0o600)
    write("src", b"installed")
    write("dst", b"old")
    r = inst("-s", "-m", "4755", "src", "dst", env=env)
    assert (r.status, r.errtext) == (1, err("strip failed"))
    assert pathlib.Path("dst").read_bytes() == b"old"
    assert victim.read_bytes() == b"precious"
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o600
    assert leftovers() == []


# ---------------------------------------------------------------- -t and -T

@pytest.mark.parametrize("args, status, message, installed", [
    (["-t", "d", "a", "b"], 0, "", {"d/a": b"A", "d/b": b"B"}),
    (["--target-directory=d", "a"], 0, "", {"d/a": b"A"}),
    (["-t", "d/", "sub/c"], 0, "", {"d/c": b"C"}),
    (["-D", "-t", "new/deep", "a", "b"], 0, "", {"new/deep/a": b"A", "new/deep/b": b"B"}),
    (["-t", "plain", "a"], 1, err("target `plain' is not a directory"), {}),
    (["-t", "missing", "a"], 1,
     err("failed to access `missing': No such file or directory"), {}),
    (["-t", "d", "-t", "e", "a"], 1, err("multiple target directories specified"), {}),
    (["-t", "d", "-T", "a", "b"], 1,
     err("cannot combine --target-directory (-t) and --no-target-directory (-T)"), {}),
    (["-d", "-t", "d", "x"], 1,
     err("target directory not allowed when installing a directory"), {}),
    (["-t", "d"], 1, err("too few arguments") + HINT, {}),
    (["-T", "a", "b"], 0, "", {"b": b"A"}),
    (["-T", "a", "d"], 1, err("cannot overwrite directory `d' with non-directory"), {}),
    (["-T", "a", "b", "c"], 1, err("extra operand `c'") + HINT, {}),
    (["-T", "-D", "a", "x/y/b"], 0, "", {"x/y/b": b"A"}),
])
def test_target_directory_options(workdir, args, status, message, installed):
    write("a", b"A")
    write("b", b"B")
    write("sub/c", b"C")
    write("plain", b"untouched")
    os.mkdir("d")
    os.mkdir("e")
    before = sorted(str(p) for p in pathlib.Path(".").rglob("*"))
    r = inst(*args)
    assert (r.status, r.errtext, r.out) == (status, message, b""), r
    after = sorted(str(p) for p in pathlib.Path(".").rglob("*"))
    for name, data in installed.items():
        assert pathlib.Path(name).read_bytes() == data, name
        assert perms(name) == 0o755
    expected = set(installed) | {str(p) for name in installed
                                 for p in pathlib.Path(name).parents if str(p) != "."}
    assert set(after) - set(before) == expected - set(before)
    assert pathlib.Path("plain").read_bytes() == b"untouched"
    assert os.path.isdir("d")


# ---------------------------------------------------------------- -C

def snapshot(path):
    st = os.lstat(path)
    return (st.st_ino, st.st_mtime_ns, st.st_mode, st.st_uid, st.st_gid,
            pathlib.Path(path).read_bytes() if not os.path.islink(path) else None)


# (how the destination differs from what -C with ARGS would make, extra
# options, left untouched?)
COMPARE_CASES = [
    ("identical", [], True),
    ("identical", ["-p"], True),           # even the times stay as they were
    ("identical", ["-b"], True),           # and no backup is made
    ("identical", ["-m", "644"], False),   # asked for another mode
    ("identical", ["-o", "1234"], False),  # another owner
    ("identical", ["-g", "1234"], False),  # another group
    ("same size, other bytes", [], False),
    ("longer", [], False),
    ("setuid bit", [], False),
    ("a link to an identical file", [], False),
]


@pytest.mark.parametrize("difference, options, untouched", COMPARE_CASES)
def test_compare_leaves_a_matching_destination_alone(workdir, difference, options, untouched):
    write("src", b"contents\n", 0o600)
    os.utime("src", (1000000000, 1000000000))
    data = {"same size, other bytes": b"Contents\n", "longer": b"contents\n\n"}
    write("twin", b"contents\n", 0o755)
    twin = snapshot("twin")
    if difference == "a link to an identical file":
        os.symlink("twin", "dst")
    else:
        write("dst", data.get(difference, b"contents\n"),
              0o4755 if difference == "setuid bit" else 0o755)
    os.utime("dst", (2000000000, 2000000000), follow_symlinks=False)
    before = snapshot("dst")
    r = inst("-C", *options, "src", "dst")
    assert (r.status, r.out, r.err) == (0, b"", b""), r
    assert sorted(os.listdir(".")) == ["dst", "src", "twin"]
    if untouched:
        assert snapshot("dst") == before
    else:
        st = os.lstat("dst")
        assert stat.S_ISREG(st.st_mode) and st.st_ino != before[0]
        assert pathlib.Path("dst").read_bytes() == b"contents\n"
    assert snapshot("twin") == twin


def test_compare_as_an_ordinary_user(workdir):
    write("src", b"contents\n")
    write("dst", b"contents\n", 0o755)
    os.chown("dst", NOBODY, NOBODY)
    before = snapshot("dst")
    r = inst("-C", "src", "dst", user=True)
    assert (r.status, r.err) == (0, b""), r
    assert snapshot("dst") == before
    # A file the user could not have installed that way is replaced.
    os.chown("dst", 0, 0)
    os.chmod(".", 0o777)
    r = inst("-C", "src", "dst", user=True)
    assert (r.status, r.err) == (0, b""), r
    assert os.stat("dst").st_uid == NOBODY


@pytest.mark.parametrize("args, message", [
    (["-C", "-s", "f", "g"], "options --compare (-C) and --strip are mutually exclusive"),
    (["-C", "f", "f"], "`f' and `f' are the same file"),
])
def test_compare_refusals(workdir, args, message):
    write("f", b"x")
    r = inst(*args)
    assert (r.status, r.errtext) == (1, err(message))
    assert sorted(os.listdir(".")) == ["f"]


# ---------------------------------------------------------------- --strip-program

def strip_script(body):
    path = pathlib.Path("my-strip")
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return str(path.resolve())


@pytest.mark.parametrize("body, dest, status, message", [
    # The program gets the private copy; what it writes about it names the
    # destination.
    ('echo "$0: $1: file format not recognized" >&2; exit 1\n', "d/prog", 1,
     "{prog}: d/prog: file format not recognized\n" + err("`{prog}' failed")),
    ('echo "warning: \'$1\' has no symbols, $1 left as is" >&2\n', "d/prog", 0,
     "warning: 'd/prog' has no symbols, d/prog left as is\n"),
    ('printf stripped > "$1"\n', "d/prog", 0, ""),
    ('kill -9 $$\n', "d/prog", 1, err("`{prog}' failed")),
])
def test_strip_program_runs_on_the_copy(workdir, body, dest, status, message):
    prog = strip_script(body)
    write("prog", b"original")
    os.mkdir("d")
    r = inst("-s", f"--strip-program={prog}", "prog", dest)
    assert (r.status, r.errtext) == (status, message.format(prog=prog)), r
    if status == 0:
        expected = b"stripped" if "printf" in body else b"original"
        assert pathlib.Path(dest).read_bytes() == expected
    else:
        assert not os.path.exists(dest)
    assert leftovers("d") == []


def test_strip_program_that_cannot_run(workdir):
    write("f", b"x")
    r = inst("-s", "--strip-program=/nonexistent/strip", "f", "g")
    assert r.status == 1
    assert r.errtext == (err("cannot run `/nonexistent/strip': No such file or directory")
                         + err("`/nonexistent/strip' failed"))
    assert sorted(os.listdir(".")) == ["f"]


def test_real_strip_messages_name_the_destination(workdir):
    write("notes.txt", b"not a program\n")
    os.mkdir("d")
    r = inst("-s", "notes.txt", "d/notes")
    assert r.status == 1
    assert r.errtext.endswith(err("strip failed")), r
    assert "d/notes" in r.errtext.splitlines()[0], r
    assert ".install." not in r.errtext, r
    assert leftovers("d") == [] and os.listdir("d") == []

"""Archives on a remote host, reached through a remote shell running the
remote tape server.

The remote shell is tests/cli/fake_rsh.py, passed with --rsh-command: it
records its arguments and runs tests/cli/remote_server.py on this machine,
which serves the files of a test directory and records every command it
receives.  Faults are injected through the server's environment."""
import gzip
import json
import os
import pathlib
import zlib

import pytest

from archive_builder import archive, member
from conftest import base_env, program, run, write_file

HERE = pathlib.Path(__file__).resolve().parent
FAKE_RSH = HERE / "fake_rsh.py"
RSH = "--rsh-command=" + str(FAKE_RSH)

WRITE_FLAGS = "%d O_WRONLY|O_CREAT|O_TRUNC" % (os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
READ_FLAGS = "%d O_RDONLY" % os.O_RDONLY
UPDATE_FLAGS = "%d O_RDWR|O_CREAT" % (os.O_RDWR | os.O_CREAT)
VERIFY_FLAGS = "%d O_RDWR|O_CREAT|O_TRUNC" % (os.O_RDWR | os.O_CREAT | os.O_TRUNC)


class Remote:
    """The far side of one test: its file directory and what it saw."""

    def __init__(self, workdir):
        self.root = workdir / "far"
        self.root.mkdir()
        self.log = workdir / "remote.log"

    def env(self, fault=None, letter=None):
        extra = {"REMOTE_TEST_ROOT": str(self.root), "REMOTE_TEST_LOG": str(self.log)}
        if fault is not None:
            extra["REMOTE_TEST_FAULT"] = fault
        if letter is not None:
            extra["REMOTE_TEST_FAULT_LETTER"] = letter
        return base_env(**extra)

    def run(self, argv, fault=None, letter=None, cwd=None):
        return run(["stowa", RSH] + argv, env=self.env(fault, letter), cwd=cwd)

    def entries(self):
        if not self.log.exists():
            return []
        return self.log.read_text().splitlines()

    def shell_arguments(self):
        """The arguments after argument zero of every remote shell started."""
        return [json.loads(line[5:])[1:] for line in self.entries() if line.startswith("ARGV ")]

    def commands(self):
        return [line for line in self.entries() if not line.startswith("ARGV ")]

    def forget(self):
        if self.log.exists():
            self.log.unlink()


@pytest.fixture
def remote(workdir):
    return Remote(workdir)


def diagnostics(result):
    return result.errtext.replace(program("stowa"), "stowa")


def make_tree(workdir):
    write_file(workdir / "tree/a.txt", b"alpha\n")
    # Several records' worth, so that reading and writing take many turns.
    write_file(workdir / "tree/big.bin", bytes(range(256)) * 160)
    write_file(workdir / "tree/sub/c.txt", b"gamma\n")


@pytest.mark.parametrize("name, shell_args, remote_file", [
    ("tapehost:arch.a", ["tapehost", "/etc/rmt"], "arch.a"),
    ("backup@tapehost:/arch.a", ["tapehost", "-l", "backup", "/etc/rmt"], "/arch.a"),
    # The first at sign ends the user wherever it stands.
    ("h:arch.a@x", ["x", "-l", "h", "/etc/rmt"], "arch.a"),
    # An empty user counts as none.
    ("@tapehost:arch.a", ["tapehost", "/etc/rmt"], "arch.a"),
])
def test_create_list_extract_through_remote_names(workdir, remote, name, shell_args, remote_file):
    make_tree(workdir)
    created = remote.run(["-cf", name, "tree"])
    assert created.status == 0, created
    assert remote.shell_arguments() == [shell_args]
    commands = remote.commands()
    assert commands[0] == "O%s\\n%s" % (remote_file, WRITE_FLAGS)
    assert commands[-1] == "C"
    assert set(commands[1:-1]) == {"W10240"}

    # Byte for byte what a local archive of the same tree holds.
    local = run(["stowa", "-cf", "local.a", "tree"])
    assert local.status == 0, local
    assert (remote.root / "arch.a").read_bytes() == (workdir / "local.a").read_bytes()

    remote.forget()
    listing = remote.run(["-tf", name])
    assert listing.status == 0, listing
    assert sorted(listing.text.split()) == ["tree/", "tree/a.txt", "tree/big.bin", "tree/sub/",
                                            "tree/sub/c.txt"]
    assert remote.commands()[0] == "O%s\\n%s" % (remote_file, READ_FLAGS)
    assert remote.commands()[-1] == "C"

    (workdir / "out").mkdir()
    extracted = remote.run(["-xf", name], cwd=workdir / "out")
    assert extracted.status == 0, extracted
    for relative in ["a.txt", "big.bin", "sub/c.txt"]:
        assert ((workdir / "out/tree" / relative).read_bytes() ==
                (workdir / "tree" / relative).read_bytes()), relative


def test_archive_built_by_hand_is_read_across_records(workdir, remote):
    data = bytes((i * 7) % 251 for i in range(25000))
    (remote.root / "hand.a").write_bytes(archive(member("one", b"1\n"), member("two", data)))
    r = remote.run(["-xvf", "host:hand.a"])
    assert r.status == 0, r
    assert r.out == b"one\ntwo\n"
    assert (workdir / "one").read_bytes() == b"1\n"
    assert (workdir / "two").read_bytes() == data
    reads = [c for c in remote.commands() if c.startswith("R")]
    assert reads == ["R10240"] * len(reads) and len(reads) >= 3


def test_compressed_archive_through_remote_name(workdir, remote):
    make_tree(workdir)
    created = remote.run(["-czf", "host:arch.a.gz", "tree"])
    assert created.status == 0, created
    stored = (remote.root / "arch.a.gz").read_bytes()
    assert stored[:2] == b"\x1f\x8b"
    # The compressor's stream exactly: nothing after its end.
    stream = zlib.decompressobj(wbits=31)
    inner = stream.decompress(stored)
    assert stream.eof and stream.unused_data == b""
    assert b"tree/big.bin" in inner and bytes(range(256)) * 4 in inner

    listing = remote.run(["-tzf", "host:arch.a.gz"])
    assert listing.status == 0, listing
    assert "tree/sub/c.txt" in listing.text.split()
    (workdir / "out").mkdir()
    extracted = remote.run(["-xzf", "host:arch.a.gz"], cwd=workdir / "out")
    assert extracted.status == 0, extracted
    assert (workdir / "out/tree/big.bin").read_bytes() == (workdir / "tree/big.bin").read_bytes()


def test_append_steps_back_through_the_remote_side(workdir, remote):
    write_file(workdir / "a.txt", b"first\n")
    write_file(workdir / "b.txt", b"second\n")
    assert remote.run(["-cf", "host:arch.a", "a.txt"]).status == 0
    remote.forget()
    r = remote.run(["-rf", "host:arch.a", "b.txt"])
    assert r.status == 0, r
    commands = remote.commands()
    assert commands[0] == "O%s\\n%s" % ("arch.a", UPDATE_FLAGS)
    # The server is no tape: the backspace request fails, the seek does it.
    assert "I4\\n1" in commands
    assert "L0\\n1" in commands
    assert remote.run(["-tf", "host:arch.a"]).text.split() == ["a.txt", "b.txt"]


# The server's failure replies and broken replies.  The message is the
# system's text for the number sent; a reply that is not one breaks the
# connection with an I/O error.
@pytest.mark.parametrize("letter, reply, message", [
    ("O", "E13\\nremote: permission refused\\n", "host\\:arch.a: Cannot open: Permission denied"),
    ("O", "F2\\ngone\\n", "host\\:arch.a: Cannot open: No such file or directory"),
    ("R", "E28\\nfull\\n", "host\\:arch.a: Cannot read: No space left on device"),
    ("R", "F13\\nno\\n", "host\\:arch.a: Cannot read: Permission denied"),
    # No errno can be 0 or beyond an int: never a failure reported as "Success".
    ("R", "E0\\nzero\\n", "host\\:arch.a: Cannot read: Input/output error"),
    ("R", "E99999999999999999999\\nhuge\\n", "host\\:arch.a: Cannot read: Input/output error"),
    ("R", "X0\\n", "host\\:arch.a: Cannot read: Input/output error"),
    ("R", "\\n", "host\\:arch.a: Cannot read: Input/output error"),
    ("R", "A" * 100, "host\\:arch.a: Cannot read: Input/output error"),
    # More data than asked for would overrun the record.
    ("R", "A10241\\n", "host\\:arch.a: Cannot read: Input/output error"),
    ("R", "A99999999999999999999999\\n", "host\\:arch.a: Cannot read: Input/output error"),
    ("R", "A-5\\n", "host\\:arch.a: Cannot read: Input/output error"),
])
def test_server_failures_end_the_run(workdir, remote, letter, reply, message):
    (remote.root / "arch.a").write_bytes(archive(member("one", b"1\n")))
    r = remote.run(["-tf", "host:arch.a"], fault="reply=" + reply, letter=letter)
    assert r.status == 2, r
    assert "stowa: " + message + "\n" in diagnostics(r), r
    assert b"one" not in r.out


@pytest.mark.parametrize("reply, message", [
    ("E28\\nfull\\n", "host\\:arch.a: Cannot write: No space left on device"),
    ("A100\\n", "host:arch.a: Wrote only 100 of 10240 bytes"),
])
def test_write_failures_end_the_run(workdir, remote, reply, message):
    write_file(workdir / "a.txt", b"data\n")
    r = remote.run(["-cf", "host:arch.a", "a.txt"], fault="reply=" + reply, letter="W")
    assert r.status == 2, r
    assert "stowa: " + message + "\n" in diagnostics(r), r


@pytest.mark.parametrize("fault", ["die-after-reads=1", "short-data"])
def test_server_that_dies_mid_transfer(workdir, remote, fault):
    blocks = [member("m%02d" % i, bytes([i]) * 5000) for i in range(12)]
    (remote.root / "arch.a").write_bytes(archive(*blocks))
    r = remote.run(["-tf", "host:arch.a"], fault=fault)
    assert r.status == 2, r
    assert "stowa: host\\:arch.a: Cannot read: Input/output error\n" in diagnostics(r), r
    assert b"m11" not in r.out


def test_compressed_read_from_a_dying_server_fails(workdir, remote):
    make_tree(workdir)
    assert remote.run(["-czf", "host:arch.a.gz", "tree"]).status == 0
    r = remote.run(["-tzf", "host:arch.a.gz"], fault="reply=E5\\nbroken\\n", letter="R")
    assert r.status == 2, r
    assert "host\\:arch.a.gz: Cannot read: Input/output error" in diagnostics(r), r


def test_missing_remote_file_is_reported(workdir, remote):
    r = remote.run(["-tf", "host:nothing.a"])
    assert r.status == 2, r
    assert diagnostics(r) == ("stowa: host\\:nothing.a: Cannot open: No such file or directory\n"
                              "stowa: Error is not recoverable: exiting now\n"), r


def test_remote_shell_that_cannot_run(workdir):
    r = run(["stowa", "--rsh-command=/nonexistent/rsh", "-tf", "host:arch.a"])
    assert r.status == 2, r
    err = diagnostics(r)
    assert "Cannot execute remote shell: No such file or directory\n" in err, r
    assert "stowa: host\\:arch.a: Cannot open: Input/output error\n" in err, r


# Names the remote shell would read as its own options never start it.
@pytest.mark.parametrize("name, message", [
    ("-oProxyCommand=x:arch.a", "Invalid argument"),
    ("-l@host:arch.a", "Invalid argument"),
    ("h:arch.a@-x", "Invalid argument"),
    ("host:arch\n.a", "No such file or directory"),
])
def test_dangerous_names_start_no_remote_shell(workdir, remote, name, message):
    write_file(workdir / "a.txt", b"data\n")
    r = remote.run(["-cf", name, "a.txt"])
    assert r.status == 2, r
    assert ": Cannot open: " + message + "\n" in diagnostics(r), r
    assert remote.entries() == []


def test_force_local_makes_a_colon_name_a_local_file(workdir, remote):
    write_file(workdir / "a.txt", b"data\n")
    r = remote.run(["--force-local", "-cf", "a:b", "a.txt"])
    assert r.status == 0, r
    assert remote.entries() == []
    assert (workdir / "a:b").stat().st_size == 10240
    listing = remote.run(["--force-local", "-tf", "a:b"])
    assert (listing.status, listing.out) == (0, b"a.txt\n"), listing


def test_verify_reads_the_remote_archive_back(workdir, remote):
    write_file(workdir / "a.txt", b"first\n")
    r = remote.run(["-cWf", "host:arch.a", "a.txt"])
    assert r.status == 0, r
    commands = remote.commands()
    assert commands[0] == "O%s\\n%s" % ("arch.a", VERIFY_FLAGS)
    # Back to the start (the file-mark request fails on a file), then read.
    rewind = commands.index("L0\\n0")
    assert "I%d\\n1" % 2 in commands[:rewind]
    assert commands[rewind + 1] == "R10240"
    assert commands[-1] == "C"


# Creation over a larger old archive on the far side leaves nothing of it,
# whether plain, verified, or as the second volume of two.
@pytest.mark.parametrize("options, size", [
    ([], 10240), (["-W"], 10240),
    # What is left after the 100 KiB of the first volume, behind a
    # continuation header: five records.
    (["-M", "-L100", "-f", "local.a"], 51200),
], ids=["plain", "verified", "volume"])
def test_creation_truncates_a_remote_archive(workdir, remote, options, size):
    (remote.root / "arch.a").write_bytes(archive(*[member(f"old{n}", bytes(3000))
                                                  for n in range(40)]))
    write_file(workdir / "new", b"n" * 150000 if "-M" in options else b"new\n")
    r = remote.run(["-c", *options, "-f", "host:arch.a", "new"])
    assert r.status == 0, r
    data = (remote.root / "arch.a").read_bytes()
    assert b"old" not in data
    assert len(data) == size


# A close that fails (as a late write error of a network file system shows
# there) loses what was written: for an archive or volume written to it is
# an error, for one only read a warning.
@pytest.mark.parametrize("argv, status, message", [
    (["-cf", "host:arch.a", "a.txt"], 2, "stowa: host\\:arch.a: Cannot close: Input/output error"),
    (["-czf", "host:arch.a", "a.txt"], 2, "stowa: host\\:arch.a: Cannot close: Input/output error"),
    (["-cf", "host:arch.a", "--use-compress-program=gzip", "a.txt"], 2,
     "stowa (child): host\\:arch.a: Cannot close: Input/output error"),
    (["-cM", "-L10", "-f", "host:arch.a", "-f", "v2", "big"], 2,
     "stowa: host\\:arch.a: Cannot close: Input/output error"),
    (["-rf", "host:arch.a", "a.txt"], 2, "stowa: host\\:arch.a: Cannot close: Input/output error"),
    (["-tf", "host:arch.a"], 0, "stowa: host\\:arch.a: Warning: Cannot close: Input/output error"),
    (["-tzf", "host:arch.a.gz"], 0,
     "stowa: host\\:arch.a.gz: Warning: Cannot close: Input/output error"),
    (["-tf", "host:arch.a.gz", "--use-compress-program=gzip"], 0,
     "stowa (child): host\\:arch.a.gz: Warning: Cannot close: Input/output error"),
], ids=["create", "compressed", "compressed-by-a-program", "volume", "append", "list",
        "list-compressed", "list-compressed-by-a-program"])
def test_a_failed_close_of_a_written_archive_is_an_error(workdir, remote, argv, status, message):
    write_file(workdir / "a.txt", b"data\n")
    write_file(workdir / "big", bytes(30000))
    (remote.root / "arch.a").write_bytes(archive(member("one", b"1\n")))
    (remote.root / "arch.a.gz").write_bytes(gzip.compress(archive(member("one", b"1\n"))))
    r = remote.run(argv, fault="reply=E5\\nio\\n", letter="C")
    assert r.status == status, r
    assert message + "\n" in diagnostics(r), r

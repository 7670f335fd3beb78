"""Standard streams in daily use: a reader of the output that leaves early
ends the run quietly, the way a closed pipe ends other programs, and an
archive is never written to or read from a terminal.

The first part runs real pipelines through bash; the second gives the
archiver a pseudo-terminal as standard input or output."""
import os
import pty
import select
import signal
import subprocess

import pytest

from conftest import base_env, program, write_file

STOWA = program("stowa")

TO_TERMINAL = ("The archive would be written to a terminal; "
               "name a file with -f or redirect standard output")
FROM_TERMINAL = ("The archive would be read from a terminal; "
                 "name a file with -f or redirect standard input")
NAMED_TO_TERMINAL = "The archive would be written to a terminal; name another file with -f"
NAMED_FROM_TERMINAL = "The archive would be read from a terminal; name another file with -f"


@pytest.fixture
def big(workdir):
    """A tree and its archive whose listing is far larger than a pipe holds."""
    for i in range(2500):
        write_file(workdir / "d" / f"member_with_a_rather_long_name_{i:05}", b"x\n")
    # Data far larger than a pipe holds too, for extraction to standard output.
    write_file(workdir / "d" / "large", b"x\n" * (1 << 19))
    result = subprocess.run([STOWA, "-cf", "big.a", "d"], env=base_env(),
                            capture_output=True)
    assert result.returncode == 0, result
    return workdir


def pipeline(command):
    """Runs COMMAND under bash; returns (the archiver's status, the last
    command's output, standard error of the whole pipeline)."""
    script = f'{command}; echo "status=${{PIPESTATUS[0]}}" >&2'
    proc = subprocess.run(["bash", "-c", script], capture_output=True,
                          env=base_env(STOWA=STOWA))
    err = proc.stderr.decode()
    lines = err.splitlines()
    assert lines and lines[-1].startswith("status="), err
    return int(lines[-1][len("status="):]), proc.stdout, "\n".join(lines[:-1])


BROKEN_PIPE = 128 + signal.SIGPIPE

# (pipeline, what the reader keeps)
CLOSED_OUTPUT = [
    ('"$STOWA" -tvf big.a | head -1',
     b"drwxr-xr-x root/root"),
    ('"$STOWA" -tf big.a | head -1', b"d/\n"),
    ('"$STOWA" -cvf copy.a d | head -1', b"d/\n"),
    ('"$STOWA" -cf - d | head -c 3', b"d/\0"),
    ('"$STOWA" -xOf big.a | head -c 2', b"x\n"),
    ('"$STOWA" -xvf big.a -C out | head -1', b"d/\n"),
]


@pytest.mark.parametrize("command,kept", CLOSED_OUTPUT,
                         ids=[c[0].split("|")[0].strip() for c in CLOSED_OUTPUT])
def test_reader_leaving_ends_quietly(big, command, kept):
    (big / "out").mkdir()
    status, out, err = pipeline(command)
    assert status == BROKEN_PIPE
    assert err == ""
    assert out.startswith(kept)


def test_extraction_cut_short_keeps_directory_times(big):
    """The delayed directory attributes are still set on the way out."""
    os.utime(big / "d", (1000000000, 1000000000))
    subprocess.run([STOWA, "-cf", "old.a", "d"], env=base_env(), check=True)
    (big / "out").mkdir()
    status, _, err = pipeline('"$STOWA" -xvf old.a -C out | head -1')
    assert (status, err) == (BROKEN_PIPE, "")
    assert os.stat(big / "out" / "d").st_mtime == 1000000000


@pytest.fixture
def incompressible(workdir):
    """200 files of random data, far more than a pipe holds even compressed."""
    for i in range(200):
        write_file(workdir / "t" / f"f{i:03}", os.urandom(20000))
    return sorted(os.listdir(workdir / "t"))


# Through a compressor the user's output is written by the compression
# child: it ends by the broken pipe, and the parent ends so after it.
CLOSED_COMPRESSED_OUTPUT = [
    '"$STOWA" -czf - {options} t | head -c 10',
    '"$STOWA" -cjf - {options} t | head -c 10',
    '"$STOWA" --use-compress-program=xz -cf - {options} t | head -c 10',
    '"$STOWA" -czf - {options} t | true',
    '"$STOWA" -cf - {options} t | head -c 10',
]


@pytest.mark.parametrize("options", ["", "--remove-files"])
@pytest.mark.parametrize("command", CLOSED_COMPRESSED_OUTPUT,
                         ids=[c.replace(" {options}", "") for c in CLOSED_COMPRESSED_OUTPUT])
def test_reader_leaving_a_written_archive(workdir, incompressible, command, options):
    status, out, err = pipeline(command.format(options=options))
    assert (status, err) == (BROKEN_PIPE, "")
    assert len(out) == (0 if "true" in command else 10)
    # Whatever the reader kept, the archive did not reach anywhere whole:
    # no file may go.
    assert sorted(os.listdir(workdir / "t")) == incompressible


@pytest.mark.parametrize("target", ["x.a d", "- d | head -c 1"])
def test_compressor_death_is_still_reported(big, target):
    """A compressor that stops reading is a failure, whatever standard
    output is connected to, and the files archived stay."""
    write_file("quit", "#!/bin/sh\nexit 3\n", mode=0o755)
    before = sorted(os.listdir(big / "d"))
    status, _, err = pipeline(
        f'"$STOWA" --use-compress-program=./quit --remove-files -cf {target}')
    assert status == 2
    lines = err.splitlines()
    assert lines[0] == f"{STOWA}: Child returned status 3"
    assert lines[-1] == f"{STOWA}: Error is not recoverable: exiting now"
    assert sorted(os.listdir(big / "d")) == before


@pytest.mark.parametrize("target", ["x.a", "-"])
def test_compressor_failing_at_its_end_keeps_the_files(workdir, incompressible, target):
    """A compressor that passed everything on and then failed: what it
    wrote cannot be trusted, so nothing is removed."""
    write_file("late", "#!/bin/sh\ncat\nexit 3\n", mode=0o755)
    status, out, err = pipeline(
        f'"$STOWA" --use-compress-program=./late --remove-files -cf {target} t >out.a')
    assert status == 2
    assert err.splitlines() == [f"{STOWA}: Child returned status 3",
                                f"{STOWA}: Error exit delayed from previous errors"]
    assert sorted(os.listdir(workdir / "t")) == incompressible


def test_output_to_a_full_device_is_still_an_error(big):
    status, _, err = pipeline('"$STOWA" -tf big.a >/dev/full')
    assert status == 2
    assert err.splitlines()[0] == f"{STOWA}: Error in writing to standard output"


# ---------------------------------------------------------------------------
# Terminals

def run_on_terminal(argv, terminal_in, terminal_out, stdin_data=b""):
    """Runs the archiver with a pseudo-terminal as standard input and/or
    output; returns (status, what reached the terminal, standard error,
    standard output when it was not the terminal)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(
            [STOWA, *argv], env=base_env(),
            stdin=slave if terminal_in else subprocess.PIPE,
            stdout=slave if terminal_out else subprocess.PIPE,
            stderr=subprocess.PIPE)
        if not terminal_in:
            # A refused run may end before it reads anything.
            try:
                proc.stdin.write(stdin_data)
                proc.stdin.close()
            except BrokenPipeError:
                pass
        out = b"" if terminal_out else proc.stdout.read()
        err = proc.stderr.read()
        status = proc.wait(timeout=30)
        os.close(slave)
        slave = -1
        seen = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
            seen += piece
        return status, seen, err.decode(), out
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


# (arguments, terminal on input, on output, message or None for success)
TERMINAL_CASES = [
    (["-cf", "-", "file"], False, True, TO_TERMINAL),
    (["-c", "file"], False, True, TO_TERMINAL),
    (["-czf", "-", "file"], False, True, TO_TERMINAL),
    (["-cvf", "-", "file"], False, True, TO_TERMINAL),
    (["-tf", "-"], True, False, FROM_TERMINAL),
    (["-xf", "-"], True, False, FROM_TERMINAL),
    (["-tzf", "-"], True, False, FROM_TERMINAL),
    (["-df", "-"], True, False, FROM_TERMINAL),
    (["--delete", "-f", "-", "file"], False, True, TO_TERMINAL),
    (["--delete", "-f", "-", "file"], True, False, FROM_TERMINAL),
    # Whatever name leads to the terminal.
    (["-cf", "/dev/stdout", "file"], False, True, "/dev/stdout: " + NAMED_TO_TERMINAL),
    (["-czf", "/dev/stdout", "file"], False, True, "/dev/stdout: " + NAMED_TO_TERMINAL),
    (["-rf", "/dev/stdout", "file"], False, True, "/dev/stdout: " + NAMED_TO_TERMINAL),
    (["-tf", "/dev/stdin"], True, False, "/dev/stdin: " + NAMED_FROM_TERMINAL),
    (["-xjf", "/dev/stdin"], True, False, "/dev/stdin: " + NAMED_FROM_TERMINAL),
    # A terminal on the side the archive does not use is no concern.
    (["-cf", "-", "file"], True, False, None),
    (["-cf", "/dev/stdout", "file"], True, False, None),
    (["-tvf", "saved.a"], True, True, None),
]


@pytest.mark.parametrize("argv,term_in,term_out,message", TERMINAL_CASES,
                         ids=[" ".join(c[0]) + (" <tty" if c[1] else "") +
                              (" >tty" if c[2] else "") for c in TERMINAL_CASES])
def test_terminal_archive_refused(workdir, argv, term_in, term_out, message):
    write_file("file", b"data\n")
    subprocess.run([STOWA, "-cf", "saved.a", "file"], env=base_env(), check=True)
    saved = (workdir / "saved.a").read_bytes()
    before = sorted(os.listdir(workdir))
    status, seen, err, out = run_on_terminal(argv, term_in, term_out, saved)
    if message is None:
        assert (status, err) == (0, "")
        if term_out:
            assert b"file" in seen
        else:
            assert out[:4] == b"file"
    else:
        assert status == 2
        assert err == f"{STOWA}: {message}\n"
        assert seen == b"" and out == b""
    assert sorted(os.listdir(workdir)) == before
    assert (workdir / "saved.a").read_bytes() == saved

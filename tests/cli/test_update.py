"""The flush daemon: options, the root check, the detach and both loops.

Every daemon a test starts is found by its process id: this test process
makes itself the reaper of its orphaned descendants, so a detached daemon
becomes its child, can be waited for, and is killed by pid at the end of
each test. Daemons run in a private mount namespace whose /dev holds only a
log socket of the test, so their log entry is read back exactly and nothing
ever reaches the machine's console.
"""
import ctypes
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import UNPRIVILEGED, base_env, is_root, program

libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36
CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

# Kernels of these platforms have no buffer-flush call at all.
NO_FLUSH_CALL = platform.machine() in ("x86_64", "aarch64")

needs_root = pytest.mark.skipif(not is_root(), reason="the daemon runs only as root")
needs_strace = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is missing")

HELP = """\
Usage: update [OPTION]

  -S, --use-sync             force use of sync(2) instead of flushing
  -s, --sync-interval SECS   call sync this often (default 30)
  -f, --flush-interval SECS  flush some buffers this often (default 5)
      --help                 display this text and exit
      --version              output version information and exit

--sync-interval implies --use-sync.
"""
HINT = "Try `update --help' for more information.\n"
NOT_ROOT = "update: should only be run by root.\n"
SYNC_SECS = "update: argument must be positive integer\n"
FLUSH_SECS = "update: argument must be a positive integer\n"
LOG_ENTRY = re.compile(
    rb"<30>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d update: "
    rb"This kernel does not need update\(8\)\. Exiting\.")


def setpriv_argv():
    return ["setpriv", "--reuid", UNPRIVILEGED[0], "--regid", UNPRIVILEGED[1],
            "--clear-groups", "--"]


def update(*args, user=False, **kwargs):
    """Runs update with argv[0] exactly "update"."""
    argv = ["update"] + [str(a) for a in args]
    executable = program("update")
    if user:
        argv = setpriv_argv() + argv     # setpriv finds build/update on PATH
        executable = shutil.which("setpriv")
    return subprocess.run(argv, executable=executable, env=base_env(),
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60, **kwargs)


# ---------------------------------------------------------------- processes

def proc_stat(pid):
    """(state, ppid, pgrp, session) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:   # gone before or while it was read
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[2]), int(fields[3])


def our_children():
    me = os.getpid()
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st and st[1] == me:
                pids.append(int(entry))
    return pids


def wait_until(condition, what, limit=20.0):
    """Polls CONDITION until it holds; fails after LIMIT seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting: {what() if callable(what) else what}")
        time.sleep(0.02)


def stop(pid):
    """Kills one process of ours by pid and reaps it; returns its status."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        return os.waitpid(pid, 0)[1]
    except ChildProcessError:
        return None


@pytest.fixture(autouse=True)
def no_daemon_left():
    """Adopts orphans of this test and stops whatever is left of them."""
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    before = set(our_children())
    yield
    for pid in set(our_children()) - before:
        stop(pid)


@pytest.fixture
def log_socket(workdir):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = workdir / "log"
    sock.bind(str(path))
    os.chmod(path, 0o666)
    sock.settimeout(60)
    yield sock
    sock.close()


def private_dev(log_path=None, console_path=None):
    """A preexec hook: a mount namespace whose /dev holds only LOG_PATH as
    /dev/log and CONSOLE_PATH as /dev/console, each where given (without a
    console the daemon's console fallback goes nowhere)."""
    def enter():
        def check(result):
            if result != 0:
                raise OSError(ctypes.get_errno(), "namespace set-up failed")
        check(libc.unshare(CLONE_NEWNS))
        check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None))
        check(libc.mount(b"tmpfs", b"/dev", b"tmpfs", 0, b"mode=755"))
        for source, target in ((log_path, "/dev/log"), (console_path, "/dev/console")):
            if source is not None:
                open(target, "w").close()
                check(libc.mount(str(source).encode(), target.encode(), None, MS_BIND, None))
    return enter


def start_daemon(log_socket, *args):
    """Starts update as root; returns (starter result, daemon pid)."""
    log_path = log_socket.getsockname()
    starter = update(*args, preexec_fn=private_dev(log_path))
    daemons = our_children()
    assert len(daemons) == 1, (starter, daemons)
    return starter, daemons[0]


def sleeping_detached(pid):
    # The daemon has closed every descriptor and is blocked in its sleep.
    st = proc_stat(pid)
    return st is not None and st[0] == "S" and os.listdir(f"/proc/{pid}/fd") == []


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return int(line.split()[1], 16)
    return 0


# ---------------------------------------------------------------- options

# (arguments, status, standard output, standard error); run as an ordinary
# user, so that an accepted command line ends at the root check.
OPTIONS = [
    ([], 1, "", NOT_ROOT),
    (["-f", "7x"], 1, "", NOT_ROOT),
    (["-f", " 7"], 1, "", NOT_ROOT),
    (["-f", "+7"], 1, "", NOT_ROOT),
    (["-f", "0"], 2, "", FLUSH_SECS),
    (["-f", "-3"], 2, "", FLUSH_SECS),
    (["-f", "abc"], 2, "", FLUSH_SECS),
    (["-f", ""], 2, "", FLUSH_SECS),
    (["--flush-interval", "x7"], 2, "", FLUSH_SECS),
    (["--flush=0"], 2, "", FLUSH_SECS),
    (["-f", "5", "-f", "0"], 2, "", FLUSH_SECS),
    (["-s", "10"], 1, "", NOT_ROOT),
    (["-s", "99999999999999999999"], 1, "", NOT_ROOT),
    (["-s", "0"], 2, "", SYNC_SECS),
    (["-s", "-1"], 2, "", SYNC_SECS),
    (["--sync-interval=0"], 2, "", SYNC_SECS),
    (["--sync", "none"], 2, "", SYNC_SECS),
    (["-s0"], 2, "", SYNC_SECS),
    (["-S"], 1, "", NOT_ROOT),
    (["--use-sync", "-s", "3", "-f", "2"], 1, "", NOT_ROOT),
    (["-Ss", "4"], 1, "", NOT_ROOT),
    # the first bad option ends the run, later ones are never read
    (["-s", "0", "-f", "0"], 2, "", SYNC_SECS),
    (["-f", "0", "-s", "0"], 2, "", FLUSH_SECS),
    (["-s", "0", "--help"], 2, "", SYNC_SECS),
    (["--help", "-s", "0"], 0, HELP, ""),
    (["--help"], 0, HELP, ""),
    (["--he"], 0, HELP, ""),
    (["now"], 2, "", HINT),
    (["-S", "now"], 2, "", HINT),
    (["now", "-S"], 2, "", HINT),
    (["-x"], 2, "", "update: invalid option -- 'x'\n" + HINT),
    (["-f"], 2, "", "update: option requires an argument -- 'f'\n" + HINT),
    (["--sync-interval"], 2, "", "update: option '--sync-interval' requires an argument\n" + HINT),
    (["--bogus"], 2, "", "update: unrecognized option '--bogus'\n" + HINT),
    (["--use-sync=1"], 2, "", "update: option '--use-sync' doesn't allow an argument\n" + HINT),
]


@pytest.mark.skipif(not is_root(), reason="switching users needs root")
@pytest.mark.parametrize("args,status,out,err", OPTIONS)
def test_options(args, status, out, err, workdir):
    proc = update(*args, user=True)
    assert (proc.returncode, proc.stdout.decode(), proc.stderr.decode()) == (status, out, err)
    assert our_children() == []


def test_version():
    proc = update("--version")
    assert proc.returncode == 0 and proc.stderr == b""
    assert re.fullmatch(rb"update \S+\n", proc.stdout), proc.stdout


@pytest.mark.parametrize("args,status,err", [
    (["-f", "0"], 2, FLUSH_SECS), (["-s", "0"], 2, SYNC_SECS), (["x"], 2, HINT)])
def test_option_errors_as_root_start_nothing(args, status, err):
    proc = update(*args)
    assert (proc.returncode, proc.stderr.decode()) == (status, err)
    assert our_children() == []


@needs_strace
@pytest.mark.skipif(not is_root(), reason="switching users needs root")
def test_ordinary_user_gets_one_sync_and_no_daemon(workdir):
    trace = trace_pipe()
    # The tracer stays root to write into the pipe; it runs update as nobody.
    argv = ["strace", "-f", "-qq", "-u", "nobody"] + trace.option() + [
        "-e", "trace=sync,syncfs,fsync,clone,clone3,fork,vfork",
        program("update"), "-f", "1"]
    try:
        proc = subprocess.run(argv, env=base_env(), capture_output=True, timeout=60,
                              pass_fds=(trace.write_end,))
        trace.started()
        text = trace.text()
    finally:
        trace.close()
    assert (proc.returncode, proc.stderr.decode()) == (1, f"{program('update')}: should only be run by root.\n")
    calls = [name for _, name, _ in parse_trace(text)]
    assert calls == ["sync"], text
    assert our_children() == []


# ---------------------------------------------------------------- daemon

@needs_root
@pytest.mark.parametrize("args", [["-s", "3600"], ["-f", "3600"]])
def test_daemon_detaches(log_socket, args):
    starter, pid = start_daemon(log_socket, *args)
    # The starter ended on its own and at once, leaving the daemon to us.
    assert (starter.returncode, starter.stdout, starter.stderr) == (0, b"", b"")
    wait_until(lambda: sleeping_detached(pid), "the daemon to close its descriptors and sleep")
    state, ppid, pgrp, session = proc_stat(pid)
    assert (ppid, pgrp, session) == (os.getpid(), pid, pid)
    assert os.readlink(f"/proc/{pid}/cwd") == "/"
    assert os.listdir(f"/proc/{pid}/fd") == []
    mask = ignored_signals(pid)
    assert mask & (1 << (signal.SIGTERM - 1)) and mask & (1 << (signal.SIGINT - 1))

    # Ignored signals change nothing; a stop signal sent after them is
    # handled only if the process is still there to handle it.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGSTOP):
        os.kill(pid, sig)
    wait_until(lambda: proc_stat(pid)[0] in "TZ", "the daemon to stop or die")
    assert proc_stat(pid)[0] == "T"
    os.kill(pid, signal.SIGCONT)
    status = stop(pid)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL


@needs_root
@pytest.mark.skipif(not NO_FLUSH_CALL, reason="this kernel has a buffer-flush call")
def test_flush_mode_ends_with_its_log_entry(log_socket):
    starter, pid = start_daemon(log_socket, "-f", "1")
    assert starter.returncode == 0
    entry = log_socket.recv(4096)
    assert LOG_ENTRY.fullmatch(entry), entry
    status = os.waitpid(pid, 0)[1]
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


@needs_root
@pytest.mark.skipif(not NO_FLUSH_CALL, reason="this kernel has a buffer-flush call")
def test_log_entry_goes_to_the_console_without_a_log(workdir):
    console = workdir / "console"
    console.write_bytes(b"")
    starter = update("-f", "1", preexec_fn=private_dev(console_path=console))
    assert starter.returncode == 0
    daemons = our_children()
    assert len(daemons) == 1
    status = os.waitpid(daemons[0], 0)[1]
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    text = console.read_bytes()
    assert text == b"update: This kernel does not need update(8). Exiting.\r\n"


# ---------------------------------------------------------------- loops

TRACED = "setsid,chdir,close,clock_nanosleep,nanosleep,sync,connect,sendto,exit_group"


def parse_trace(text):
    """(pid, call name, rest) for each traced call, in the order the calls
    began; a call that another process interrupted in the trace is joined
    with its resumed half."""
    calls, pending = [], {}
    for line in text.splitlines():
        m = re.match(r"(\d+)\s+(.*)", line)
        if not m:
            continue
        pid, body = m.groups()
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", body)
        if resumed and pid in pending:
            calls[pending.pop(pid)][1] += resumed.group(1)
            continue
        if body.endswith("<unfinished ...>"):
            body = body[:-len("<unfinished ...>")].rstrip()
            pending[pid] = len(calls)
        calls.append([pid, body])
    parsed = []
    for pid, body in calls:
        m = re.match(r"(\w+)(.*)", body)
        if m:
            parsed.append((pid, m.group(1), m.group(2)))
    return parsed


class trace_pipe:
    """A pipe that strace writes its trace into (not a file: a full disk
    elsewhere on the machine must not silence the trace)."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.read_end, False)
        self.data = b""

    def option(self):
        return ["-o", f"/proc/self/fd/{self.write_end}"]

    def started(self):
        if self.write_end is not None:
            os.close(self.write_end)
            self.write_end = None

    def text(self):
        try:
            while chunk := os.read(self.read_end, 65536):
                self.data += chunk
        except BlockingIOError:
            pass
        return self.data.decode(errors="replace")

    def close(self):
        self.started()
        os.close(self.read_end)


def traced_daemon(log_socket, args, syncs_to_see):
    """Runs update under strace with its first two sleeps cut short.

    Returns the calls of the daemon as (name, rest of line) pairs. A sync
    daemon is killed once it has synced SYNCS_TO_SEE times; a flush daemon
    ends by itself.
    """
    trace = trace_pipe()
    argv = ["strace", "-f", "-qq", "-s", "200"] + trace.option() + [
            "-e", f"trace={TRACED}",
            "-e", "inject=clock_nanosleep:retval=0:when=1..2",
            "-e", "inject=nanosleep:retval=0:when=1..2",
            "-e", "inject=sync:retval=0",
            program("update")] + args
    tracer = subprocess.Popen(argv, env=base_env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              pass_fds=(trace.write_end,),
                              preexec_fn=private_dev(log_socket.getsockname()))
    trace.started()

    def daemon_calls():
        parsed = parse_trace(trace.text())
        setsid = [p for p, name, _ in parsed if name == "setsid"]
        if not setsid:
            return []
        return [(name, rest) for p, name, rest in parsed if p == setsid[0]]

    try:
        if syncs_to_see:
            wait_until(lambda: sum(n == "sync" for n, _ in daemon_calls()) >= syncs_to_see,
                       lambda: "the traced daemon to sync; trace:\n" + trace.text()[-3000:])
            daemons = [p for p in our_children() if p != tracer.pid]
            assert len(daemons) == 1
            stop(daemons[0])
        _, errors = tracer.communicate(timeout=60)
        assert errors == b"", errors
        return daemon_calls()
    finally:
        trace.close()


def sleeps_and_work(calls):
    """The calls after the detach, with sleeps as their requested seconds."""
    out = []
    for name, rest in calls:
        if name in ("clock_nanosleep", "nanosleep"):
            out.append(int(re.search(r"tv_sec=(\d+)", rest).group(1)))
        elif name in ("sync", "connect", "sendto"):
            out.append(name)
    return out


# (arguments, the start of what the daemon does after detaching)
SYNC_LOOPS = [
    (["-s", "10"], [10, "sync", 10, "sync"]),
    (["-s", "10", "-f", "2"], [10, "sync", 10, "sync"]),
    (["-f", "2", "-s", "10"], [10, "sync", 10, "sync"]),
    (["-S"], [30, "sync", 30, "sync"]),
    (["-S", "-f", "2"], [30, "sync", 30, "sync"]),
    (["--sync-interval=4", "-s", "8"], [8, "sync", 8, "sync"]),
    # more than one sleep call of 32 bits can take: slept in full
    (["-s", "4294967296"], [4294967296, "sync", 4294967296, "sync"]),
    (["-s", "4294967297"], [4294967297, "sync", 4294967297, "sync"]),
    (["-s", "99999999999999999999"], [2**63 - 1, "sync", 2**63 - 1, "sync"]),
]


@needs_root
@needs_strace
@pytest.mark.parametrize("args,expected", SYNC_LOOPS)
def test_sync_loop(workdir, log_socket, args, expected):
    calls = traced_daemon(log_socket, args, syncs_to_see=2)
    assert sleeps_and_work(calls)[:4] == expected
    assert calls[0][0] == "setsid"
    assert calls[1][0] == "chdir" and re.fullmatch(r'\("/"\)\s*= 0', calls[1][1])
    closed = {int(re.match(r"\((\d+)", rest).group(1)) for name, rest in calls if name == "close"}
    assert closed >= set(range(256))


FLUSH_LOOPS = [
    ([], 5),
    (["-f", "7x"], 7),
    (["-f", "3", "-f", "9"], 9),
    (["--flush-interval", "4294967296"], 4294967296),
]


@needs_root
@needs_strace
@pytest.mark.skipif(not NO_FLUSH_CALL, reason="this kernel has a buffer-flush call")
@pytest.mark.parametrize("args,interval", FLUSH_LOOPS)
def test_flush_loop_sleeps_first_then_logs(workdir, log_socket, args, interval):
    calls = traced_daemon(log_socket, args, syncs_to_see=0)
    # Never a sync in flush mode: one sleep, then the log entry, then the end.
    assert sleeps_and_work(calls) == [interval, "connect", "sendto"]
    assert "/dev/log" in dict(calls)["connect"]
    assert calls[-1][0] == "exit_group" and "(0)" in calls[-1][1]
    assert LOG_ENTRY.fullmatch(log_socket.recv(4096))

"""Shared fixtures for the black-box tests of the built programs.

Every test gets its own temporary directory as working directory, the built
programs first on PATH under their own names, and LC_ALL=C so that messages
compare exactly.
"""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

BUILD_DIR = pathlib.Path(os.environ.get(
    "BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
SANITIZED = os.environ.get("SANITIZED") == "1"
UNPRIVILEGED = ("65534", "65534")   # nobody / nogroup


def program(name):
    return str(BUILD_DIR / name)


def base_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("STOWA_", "POSIXLY_", "VERSION_CONTROL",
                                "SIMPLE_BACKUP_SUFFIX", "TAPE"))}
    env["LC_ALL"] = "C"
    env["PATH"] = str(BUILD_DIR) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    # Tables live until exit on purpose; leak reports would only be noise.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update(extra)
    return env


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def text(self):
        return self.out.decode("utf-8", "replace")

    @property
    def errtext(self):
        return self.err.decode("utf-8", "replace")

    def __repr__(self):
        return f"<status {self.status} out {self.out[:400]!r} err {self.err[:400]!r}>"


def run(argv, *, input=None, env=None, cwd=None, user=False, timeout=60,
        executable=None):
    """Runs a command; argv[0] names a built program or any command.

    user=True runs it as an unprivileged user through setpriv.
    """
    argv = [str(a) for a in argv]
    full = list(argv)
    if (BUILD_DIR / argv[0]).exists() and "/" not in argv[0]:
        full[0] = program(argv[0])
    if user:
        full = ["setpriv", "--reuid", UNPRIVILEGED[0], "--regid", UNPRIVILEGED[1],
                "--clear-groups", "--"] + full
    if isinstance(input, str):
        input = input.encode()
    proc = subprocess.run(full, input=input, capture_output=True,
                          env=env if env is not None else base_env(),
                          cwd=cwd, timeout=timeout,
                          stdin=None if input is not None else subprocess.DEVNULL)
    return Result(proc)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: long runs of trials, left out unless asked for with -m slow")


def pytest_collection_modifyitems(config, items):
    """Slow tests run only when the marker expression names them."""
    if "slow" in (config.getoption("-m") or ""):
        return
    skip = pytest.mark.skip(reason="slow: run with `make check-slow'")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def workdir(monkeypatch):
    """A fresh directory, world-accessible so unprivileged runs can use it.

    It lives directly under the system's temporary directory rather than
    under pytest's per-user base, whose permissions every new pytest session
    resets: with suites running in parallel that would lock the unprivileged
    user out of another session's directories mid-test.
    """
    path = pathlib.Path(tempfile.mkdtemp(prefix="shelvix-test-"))
    os.chmod(path, 0o777)
    monkeypatch.chdir(path)
    yield path
    monkeypatch.undo()
    remove_tree(path)


def remove_tree(path):
    """Removes a test's tree even where the test took permissions away."""
    def allow_and_retry(function, name, _):
        try:
            os.chmod(os.path.dirname(name), 0o700)
            if os.path.isdir(name) and not os.path.islink(name):
                os.chmod(name, 0o700)
            function(name)
        except OSError:
            pass
    shutil.rmtree(path, onerror=allow_and_retry)


def write_file(path, data=b"", mode=None):
    """Writes DATA (bytes or text) to PATH, making its parents; sets MODE when given."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)
    return path


def is_root():
    return os.geteuid() == 0

"""Installation through the front door: `make install` and `make uninstall`
from a build tree of their own, with DESTDIR, and the bash completion
installed beside the programs."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD_DIR, base_env, remove_tree, run

SOURCE = pathlib.Path(__file__).resolve().parents[2]

INSTALLED = {
    # path under the prefix: what it is
    "bin/stowa": "program",
    "bin/install": "program",
    "bin/test": "program",
    "bin/[": "link to test",
    "sbin/update": "program",
    "share/man/man1/stowa.1": "doc/stowa.1",
    "share/man/man1/install.1": "doc/install.1",
    "share/man/man1/test.1": "doc/test.1",
    "share/man/man1/[.1": "doc/[.1",
    "share/man/man8/update.8": "doc/update.8",
    "share/bash-completion/completions/stowa": "completion",
}


def make_env():
    # An outer make's job server is not ours to use.
    env = base_env()
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "BUILD_DIR"):
        env.pop(name, None)
    return env


@pytest.fixture(scope="module")
def tree():
    """A build tree of its own, configured for a prefix under a temporary
    directory, without the test suite."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="shelvix-package-"))
    build, prefix = top / "build", top / "prefix"
    subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF",
                    f"-DCMAKE_INSTALL_PREFIX={prefix}"],
                   check=True, capture_output=True, env=make_env())
    subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 2)],
                   check=True, capture_output=True, env=make_env())
    yield top, build, prefix
    remove_tree(top)


def make(target, build, prefix, destdir):
    return subprocess.run(["make", "-C", SOURCE, target, f"BUILD_TREE={build}",
                           f"PREFIX={prefix}", f"DESTDIR={destdir}"],
                          capture_output=True, text=True, env=make_env())


def everything_under(top):
    return sorted(str(p.relative_to(top)) for p in pathlib.Path(top).rglob("*"))


def test_install_then_uninstall_leaves_nothing(tree):
    top, build, prefix = tree
    stage = top / "stage"
    r = make("install", build, prefix, stage)
    assert r.returncode == 0, r.stderr
    root = pathlib.Path(f"{stage}{prefix}")
    files = {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}
    assert files == set(INSTALLED)
    for name, what in INSTALLED.items():
        path = root / name
        if what == "program":
            assert os.access(path, os.X_OK) and not path.is_symlink(), name
        elif what == "link to test":
            assert os.readlink(path) == "test"
        elif what == "completion":
            assert "complete -o filenames -F _stowa stowa" in path.read_text()
        else:
            assert path.read_bytes() == (SOURCE / what).read_bytes(), name
    # The installed [ is the tester under its bracket name.
    assert subprocess.run([root / "bin/[", "a", "=", "a", "]"]).returncode == 0
    manifest = (build / "install_manifest.txt").read_text().splitlines()
    assert sorted(manifest) == sorted(f"{prefix}/{name}" for name in INSTALLED)

    r = make("uninstall", build, prefix, stage)
    assert r.returncode == 0, r.stderr
    assert not stage.exists(), everything_under(stage)
    assert not (build / "install_manifest.txt").exists()


def test_uninstall_keeps_what_was_there_before(tree):
    top, build, prefix = tree
    stage = top / "stage-shared"
    root = pathlib.Path(f"{stage}{prefix}")
    theirs = [root / "bin/other-tool", root / "share/man/man1/other.1"]
    for path in theirs:
        path.parent.mkdir(parents=True)
        path.write_text("not ours\n")
    before = everything_under(stage)
    assert make("install", build, prefix, stage).returncode == 0
    # Installing twice notes no directory twice and loses none.
    assert make("install", build, prefix, stage).returncode == 0
    r = make("uninstall", build, prefix, stage)
    assert r.returncode == 0, r.stderr
    assert everything_under(stage) == before
    assert all(path.read_text() == "not ours\n" for path in theirs)
    remove_tree(stage)


def test_uninstall_needs_the_same_destdir(tree):
    top, build, prefix = tree
    stage, other = top / "stage-a", top / "stage-b"
    assert make("install", build, prefix, stage).returncode == 0
    installed = everything_under(stage)
    r = make("uninstall", build, prefix, other)
    assert r.returncode != 0
    assert f'used DESTDIR="{stage}"' in re.sub(r"\s+", " ", r.stderr), r.stderr
    assert everything_under(stage) == installed
    assert make("uninstall", build, prefix, stage).returncode == 0
    assert not stage.exists()


# ---------------------------------------------------------------- catalogues

def unescape(text):
    """A C string body as the text it stands for."""
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape")


def pot_messages(path):
    """The msgid texts of a catalogue template, continuation lines joined."""
    messages, current = set(), None
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("msgid "):
            current = [line[len("msgid "):].strip()[1:-1]]
        elif current is not None and line.startswith('"'):
            current.append(line.strip()[1:-1])
        else:
            if current is not None:
                messages.add(unescape("".join(current)))
            current = None
    return messages - {""}


def literals(folders, call, argument=1):
    """The first string piece of every CALL(..., "...") in the folders'
    sources, the string being the call's ARGUMENT-th argument."""
    found = set()
    before = r'[^,()"]+,\s*' * (argument - 1)
    pattern = re.compile(r"(?<![\w.>])" + call + r"\(\s*" + before + r'"((?:[^"\\]|\\.)*)"')
    for folder in folders:
        for path in sorted((SOURCE / folder).rglob("*.[ch]*")):
            found.update(unescape(m) for m in pattern.findall(path.read_text()))
    return found


DOMAINS = {
    "stowa.pot": ["archiver", "support"],
    "shelvix.pot": ["installer", "tester", "support"],
}


@pytest.fixture(scope="module")
def templates():
    out = pathlib.Path(tempfile.mkdtemp(prefix="shelvix-pot-"))
    proc = subprocess.run(["make", "-C", SOURCE, "pot", f"POT_DIR={out}"],
                          capture_output=True, text=True, env=make_env())
    assert proc.returncode == 0, proc.stderr
    yield {name: pot_messages(out / name) for name in DOMAINS}
    remove_tree(out)


@pytest.mark.parametrize("pot", sorted(DOMAINS))
def test_templates_hold_every_marked_message(templates, pot):
    messages = templates[pot]
    marked = literals(DOMAINS[pot], "_") | literals(DOMAINS[pot], "N_")
    assert len(marked) > 50
    # A message split over several literals starts with its first piece.
    missing = sorted(m for m in marked if not any(t.startswith(m) for t in messages))
    assert missing == []


@pytest.mark.parametrize("pot, folders, call, argument", [
    # The action words put into "%s: Cannot %s" are messages of their own.
    ("stowa.pot", ["archiver"], "failure_error", 1),
    ("stowa.pot", ["archiver"], "failure_warning", 1),
    ("stowa.pot", ["archiver"], "failure_fatal", 1),
    ("stowa.pot", ["archiver"], "filter_fatal", 1),
    ("stowa.pot", ["archiver"], "confirm_action", 1),
    ("stowa.pot", ["archiver"], "report_cannot", 2),
    ("stowa.pot", ["archiver"], "report_read_at", 2),
    ("stowa.pot", ["archiver"], "report_seek_to", 2),
    ("shelvix.pot", ["tester"], "report_syntax_error", 1),
])
def test_templates_hold_what_routines_translate(templates, pot, folders, call, argument):
    passed = literals(folders, call, argument)
    assert passed
    assert sorted(passed - templates[pot]) == []


PO_HEADER = 'msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
CATALOGUES = {
    "stowa": {
        "%s: Cannot %s": "%s: %s gescheitert",
        "open": "Öffnen",
        "Error is not recoverable: exiting now": "Fehler nicht behebbar: Ende",
    },
    "shelvix": {
        "too few arguments": "zu wenige Argumente",
        "Try `%s --help' for more information.\n": "Mehr mit `%s --help'.\n",
        "missing `]'\n": "`]' fehlt\n",
    },
}


def po_text(messages):
    quote = lambda text: '"' + text.replace("\\", "\\\\").replace('"', '\\"') \
        .replace("\n", "\\n") + '"'
    return PO_HEADER + "".join(f"msgid {quote(k)}\nmsgstr {quote(v)}\n\n"
                               for k, v in messages.items())


def test_programs_use_the_catalogues_under_their_prefix(tree):
    top, build, prefix = tree
    r = make("install", build, prefix, "")
    assert r.returncode == 0, r.stderr
    catalogue_dir = prefix / "share/locale/C.UTF-8/LC_MESSAGES"
    catalogue_dir.mkdir(parents=True)
    for domain, messages in CATALOGUES.items():
        po = top / f"{domain}.po"
        po.write_text(po_text(messages))
        subprocess.run(["msgfmt", "-o", catalogue_dir / f"{domain}.mo", po], check=True)
    env = base_env(LC_ALL="C.UTF-8")
    env.pop("LANGUAGE", None)
    bin_dir = prefix / "bin"
    cases = [
        ([bin_dir / "stowa", "-tf", top / "missing.stowa"], 2,
         f"{bin_dir}/stowa: {top}/missing.stowa: Öffnen gescheitert: No such file or directory\n"
         f"{bin_dir}/stowa: Fehler nicht behebbar: Ende\n"),
        ([bin_dir / "install", "onlyone"], 1,
         f"{bin_dir}/install: zu wenige Argumente\nMehr mit `{bin_dir}/install --help'.\n"),
        ([bin_dir / "[", "x", "y"], 2, f"{bin_dir}/[: `]' fehlt\n"),
    ]
    for argv, status, message in cases:
        proc = subprocess.run(argv, capture_output=True, env=env, stdin=subprocess.DEVNULL)
        assert (proc.returncode, proc.stderr.decode()) == (status, message), argv
        # Under LC_ALL=C the same programs speak the original language.
        plain = subprocess.run(argv, capture_output=True, env=base_env(),
                               stdin=subprocess.DEVNULL)
        assert "gescheitert" not in plain.stderr.decode() and plain.returncode == status
    assert make("uninstall", build, prefix, "").returncode == 0

"""stowa's bash completion, run by bash itself: the function `complete -p'
names is called with COMP_WORDS and COMP_CWORD set, as readline would.  It
offers what `stowa --help' lists (long and short options, nothing more),
the words some options take, and the members of the archive -t or -x reads."""
import re
import shlex
import subprocess

import pytest

from archive_builder import archive, directory, member
from conftest import BUILD_DIR, base_env, run

SCRIPT = BUILD_DIR / "completion" / "stowa"


def complete(words, cwd=None):
    """What the completion offers for the last of `words`."""
    line = " ".join(shlex.quote(w) if w else "''" for w in words)
    program = (f'source "{SCRIPT}"\n'
               # The function the script registered for stowa, as
               # `complete -p' shows it: complete -o filenames -F NAME stowa.
               "spec=$(complete -p stowa) || exit 3\n"
               'function=${spec##*-F }; function=${function%% *}\n'
               f"COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}\n"
               '"$function"\nprintf \'%s\\n\' "${COMPREPLY[@]}"\n')
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True,
                          text=True, env=base_env(), cwd=cwd, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    return [line for line in proc.stdout.split("\n") if line]


def helped():
    """The long and short options in the left column of stowa --help."""
    long, short = set(), set()
    for line in run(["stowa", "--help"]).text.splitlines():
        if not re.match(r" +-", line):
            continue
        column = re.split(r"\s{2,}", line.strip())[0]
        long.update(re.findall(r"--[a-z0-9][a-z0-9-]*", column))
        short.update(w for w in re.findall(r"(?<![\w-])-[A-Za-z0-9](?![\w\[-])", column))
    return long, short


def test_registered_for_stowa_with_file_names():
    proc = subprocess.run(["bash", "--norc", "-c", f'source "{SCRIPT}"; complete -p stowa'],
                          capture_output=True, text=True, env=base_env())
    assert proc.stdout == "complete -o filenames -F _stowa stowa\n"


@pytest.mark.parametrize("words, offered", [
    (["stowa", "--ver"], ["--verbatim-files-from", "--verbose", "--verify", "--version"]),
    (["stowa", "--listed-inc"], ["--listed-incremental="]),
    (["stowa", "--fil"], ["--file=", "--files-from="]),
    (["stowa", "-cf", "--backu"], ["--backup"]),                    # optional argument: no '='
    (["stowa", "--exclude-tag"], ["--exclude-tag-all=", "--exclude-tag-under=",
                                  "--exclude-tag="]),
    (["stowa", "--no-such"], []),
    # Listed nowhere, though the option table still takes it.
    (["stowa", "--show-omitted"], []),
])
def test_long_options(words, offered):
    assert sorted(complete(words)) == sorted(offered)


@pytest.mark.parametrize("words, offered", [
    (["stowa", "-z"], ["-z"]),
    (["stowa", "-cf", "a", "-H"], ["-H"]),
    (["stowa", "-y"], []),                  # refused with a hint, not helped
])
def test_short_options(words, offered):
    assert complete(words) == offered


def test_options_are_those_of_the_help():
    long, short = helped()
    assert len(long) > 100 and len(short) > 30       # the help was read at all
    offered_long = {w.rstrip("=") for w in complete(["stowa", "--"])}
    offered_short = set(complete(["stowa", "-"]))
    assert (offered_long ^ long, offered_short ^ short) == (set(), set())


@pytest.mark.parametrize("words, offered", [
    (["stowa", "--sort="], ["none", "name", "inode"]),
    (["stowa", "--sort=n"], ["none", "name"]),
    (["stowa", "--format=p"], ["posix"]),
    (["stowa", "-H", "e"], ["extended"]),
    (["stowa", "-cH", "e"], ["extended"]),             # the bundle's H takes the next word
    (["stowa", "-fH", "e"], ["extended.stowa"]),       # f took the H
    (["stowa", "--format", "u"], ["ustar"]),
    (["stowa", "--quoting-style=sh"], ["shell", "shell-always"]),
    (["stowa", "--hole-detection="], ["seek", "raw"]),
    (["stowa", "--warning=no-t"], ["no-timestamp"]),
    (["stowa", "--checkpoint-action=e"], ["echo", "echo=", "exec="]),
])
def test_option_values(words, offered, workdir):
    (workdir / "extended.stowa").write_bytes(b"")    # never offered in place of a value
    assert complete(words, cwd=workdir) == offered


# Each word offered as a value is one the option takes: stowa stops at the
# bad value before it acts on --help.
@pytest.mark.parametrize("option", ["--sort", "--format", "--quoting-style",
                                    "--hole-detection", "--warning", "--checkpoint-action"])
def test_offered_values_are_accepted(option):
    long, _ = helped()
    if option not in long:
        pytest.skip(f"{option} is not in this build's help")
    values = complete(["stowa", option + "="])
    assert values
    refused = [v for v in values
               if run(["stowa", f"{option}={v}x" if v.endswith("=") else f"{option}={v}",
                       "--help"]).status != 0]
    assert refused == []


@pytest.fixture
def members_archive(workdir):
    (workdir / "a.stowa").write_bytes(archive(
        directory("dir/"), member("dir/one"), member("dir/two words"), member("top\\name")))
    (workdir / "dirfile").write_bytes(b"")             # a file name the members hide
    return workdir


@pytest.mark.parametrize("words, offered", [
    (["stowa", "-tf", "a.stowa", ""], ["dir/", "dir/one", "dir/two words", "top\\name"]),
    (["stowa", "-x", "-f", "a.stowa", "dir/t"], ["dir/two words"]),
    (["stowa", "--extract", "--file=a.stowa", "dir/o"], ["dir/one"]),
    (["stowa", "-xvfa.stowa", "to"], ["top\\name"]),
    (["stowa", "tvf", "a.stowa", "dir/"], ["dir/", "dir/one", "dir/two words"]),
    (["stowa", "xbf", "20", "a.stowa", "dir/o"], ["dir/one"]),   # b takes the first word
    (["stowa", "xIf", "gzip", "a.stowa", "dir/o"], ["dir/one"]),  # so does I
    # Creation and no archive named: file names.
    (["stowa", "-cf", "a.stowa", "dirf"], ["dirfile"]),
    (["stowa", "-t", "dirf"], ["dirfile"]),
    # An archive that cannot be read offers nothing, quietly.
    (["stowa", "-tf", "missing.stowa", ""], []),
])
def test_member_names(words, offered, members_archive):
    assert complete(words, cwd=members_archive) == offered

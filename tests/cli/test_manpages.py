"""The manual pages under doc/: each one documents every option and
operator that its program's --help lists, and reads as roff without
warnings."""
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import base_env, program, run

DOC = pathlib.Path(__file__).resolve().parents[2] / "doc"

# The tester takes --help only under the name "[".
PAGES = [("stowa", "stowa.1"), ("install", "install.1"), ("[", "test.1"),
         ("update", "update.8")]

# An option or operator at the start of a word: -x, --long-name, -eq.
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")


def help_options(text, program_path):
    """The options and operators in the left column of a help text."""
    found = set()
    for line in text.splitlines():
        # Usage and example lines name the program; descriptions follow
        # the left column after a run of two blanks or more.
        if not line.startswith(" ") or program_path in line:
            continue
        column = re.split(r"\s{2,}", line.strip())[0]
        # A left column starts with an option, a bracket or a placeholder
        # in capitals; a description carried over to the next line does not.
        if re.match(r"[-\[]|[A-Z][A-Z0-9]*\b", column):
            found.update(OPTION.findall(column))
    return found


def undocumented(listed, text):
    return sorted(o for o in listed
                  if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", text))


def page_text(text):
    """A page's words with roff's escapes taken out: \\- is a dash, font
    changes and quotes go."""
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\e", "", text).replace("\\-", "-")
    return text.replace('"', " ")


@pytest.mark.parametrize("name, page", PAGES)
def test_every_help_option_is_on_the_page(name, page):
    r = run([name, "--help"])
    assert r.status == 0, r
    listed = help_options(r.text, program(name))
    assert len(listed) > 4, listed        # the help was read at all
    text = page_text((DOC / page).read_text())
    missing = undocumented(listed, text)
    assert not missing, f"doc/{page} does not document {', '.join(missing)} from `{name} --help'"


def page_options(text):
    """The options a page describes: those in the tag line of each .TP
    entry, leaving out example command lines (and the whole EXAMPLES
    section, whose lines also run other programs)."""
    lines = text.split("\n.SH EXAMPLES")[0].splitlines()
    found = set()
    for at, line in enumerate(lines[:-1]):
        if not line.startswith(".TP"):
            continue
        tag = re.sub(r"^\.\w+\s*", "", page_text(lines[at + 1]))
        if tag.split()[:1] in (["stowa"], ["install"]):
            continue
        found.update(option.split("=")[0] for option in OPTION.findall(tag))
    return found


# And no entry of stowa's page is missing from its help: the help, the page
# and the completion (written from the help) then offer the same options.
def test_every_stowa_page_option_is_in_the_help():
    listed = help_options(run(["stowa", "--help"]).text, program("stowa"))
    described = page_options((DOC / "stowa.1").read_text())
    assert sorted(described - listed) == []


# The other way round: a page must not promise an option the program
# refuses.  Only the programs that do nothing lasting without operands are
# run; the daemon would detach.
@pytest.mark.parametrize("name, page", [("stowa", "stowa.1"), ("install", "install.1")])
def test_every_page_option_is_accepted(name, page, workdir):
    options = page_options((DOC / page).read_text())
    assert len(options) > 4, options        # the page was read at all
    (workdir / "empty").write_bytes(b"")
    refused = []
    for option in sorted(options):
        with open(workdir / "empty", "rb") as empty:
            proc = subprocess.run([program(name), option], stdin=empty, capture_output=True,
                                  cwd=workdir, timeout=30,
                                  env=base_env(TAPE=str(workdir / "archive")))
        if re.search(rb"unrecognized option|invalid option", proc.stderr):
            refused.append(option)
    assert not refused, f"doc/{page} documents {', '.join(refused)}, which `{name}' refuses"


def test_help_columns_are_read_as_options():
    # The left column of each kind of help line is read, descriptions and
    # example lines are not.
    text = ("Usage: /p/prog [OPTION]...\n"
            "  /p/prog -cf a.x foo   # an example\n"
            "  -a, --alpha=N   first, unlike --not-an-option\n"
            "      --beta      second\n"
            "  -g, --gamma-ray\n"
            "                  described on the next line, -q\n"
            "  INTEGER1 -eq INTEGER2   equal\n"
            "  [-n] STRING     non-empty\n")
    assert help_options(text, "/p/prog") == {"-a", "--alpha", "--beta", "-g", "--gamma-ray",
                                             "-eq", "-n"}


def test_a_missing_option_is_named():
    # --zstd is only mentioned inside another word; -J only as --J.
    page = ".TP\n.B \\-\\-zstd\\-level\n.B \\-\\-J\n.BR \\-x \", \" \\-\\-xz\n"
    assert undocumented({"--zstd", "-J", "-x", "--xz"}, page_text(page)) == ["--zstd", "-J"]


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff not installed")
@pytest.mark.parametrize("page", [p for _, p in PAGES])
def test_page_is_clean_roff(page):
    proc = subprocess.run(["groff", "-man", "-ww", "-z", str(DOC / page)],
                          capture_output=True, env=base_env(LC_ALL="C.UTF-8"))
    assert (proc.returncode, proc.stderr) == (0, b"")


# The footer (the .TH line's fourth field) names the program the page is
# about, and the examples cover the daily tasks.
@pytest.mark.parametrize("name, page", [("stowa", "stowa.1"), ("install", "install.1"),
                                        ("test", "test.1"), ("update", "update.8")])
def test_footer_names_the_program(name, page):
    title = next(line for line in (DOC / page).read_text().splitlines()
                 if line.startswith(".TH "))
    assert re.findall(r'"([^"]*)"', title)[1] == name


def test_stowa_examples_run_as_written(workdir):
    # Every example's command line is one stowa takes: each stowa command
    # of the EXAMPLES section, scanned with --help added, is accepted.
    text = (DOC / "stowa.1").read_text().split(".SH EXAMPLES")[1].split(".SH")[0]
    commands = [page_text(line[3:]).replace("\\(aq", "'").strip()
                for line in text.splitlines() if line.startswith(".B ")]
    assert len(commands) >= 15
    refused = []
    for command in commands:
        for part in re.split(r"\s*(?:\||;|&&)\s*", command):
            words = part.split()
            if words and words[0] == "stowa":
                # Absolute names are made relative to the test's directory:
                # --help acts before any name is used, but a system path is
                # never handed over all the same.
                args = [re.sub(r"(^|[=:])/", r"\1./", w.strip("'")) for w in words[1:]]
                r = run(["stowa", *args, "--help"])
                if r.status != 0:
                    refused.append((part, r.errtext))
    assert refused == []


def test_bracket_page_is_the_test_page():
    assert (DOC / "[.1").read_text() == ".so man1/test.1\n"

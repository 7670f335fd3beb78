"""Archives over several volumes: -M with -L and several -f names, the
continuation and label headers at each volume change, the prompt, the info
script and the volume-number file."""
import fcntl
import os
import pathlib
import pty
import random
import subprocess
import termios

import pytest

from archive_builder import (BLOCK, RECORD, archive, block_at, checksum_of, extended, header, member,
                             pad, set_field)
import archive_builder as ab
from conftest import base_env, program, run, write_file

STOWA = program("stowa")
BIG = 250000
SMALL = 3000
VOLUME = 100 * 1024   # -L100


def stowa(*args, **kw):
    return run(["stowa", *args], **kw)


def payload(size, seed):
    return random.Random(seed).randbytes(size)


@pytest.fixture
def files(workdir):
    """small, then big (which spans three volumes of -L100), then tiny."""
    write_file(workdir / "small", payload(SMALL, 1))
    write_file(workdir / "big", payload(BIG, 2))
    write_file(workdir / "tiny", b"end\n")
    return workdir


def create_three(*extra, names=("v1", "v2", "v3"), members=("small", "big", "tiny"), **kw):
    argv = ["-c", "-M", "-L100"]
    for name in names:
        argv += ["-f", name]
    return stowa(*argv, *extra, *members, **kw)


def member_names(listing):
    """The member names of a plain listing, without label lines and the
    "Reading" lines of later volumes."""
    return [line for line in listing.splitlines()
            if not line.startswith("Reading `") and " Volume " not in line]


def field(block, offset, width):
    raw = bytes(block[offset:offset + width])
    return raw.split(b"\0")[0].strip().decode()


def numeric(block, offset, width):
    return int(field(block, offset, width) or "0", 8)


def name_of(block):
    return field(block, 0, 100)


# Blocks in front of big's data on the first volume: small's header and
# six data blocks, then big's header.
BIG_ON_FIRST = (VOLUME // BLOCK - 8) * BLOCK


def test_tree_over_three_volumes_lists_and_extracts_byte_exact(workdir):
    write_file(workdir / "tree/sub/small", payload(SMALL, 3))
    write_file(workdir / "tree/big", payload(BIG, 4))
    write_file(workdir / "tree/a.txt", b"hello\n")
    r = stowa("-c", "-M", "-L100", "-f", "v1", "-f", "v2", "-f", "v3", "tree")
    assert (r.status, r.errtext) == (0, "")
    assert [os.path.getsize(workdir / v) for v in ("v1", "v2")] == [VOLUME, VOLUME]
    assert 0 < os.path.getsize(workdir / "v3") <= VOLUME

    r = stowa("-t", "-M", "-f", "v1", "-f", "v2", "-f", "v3")
    assert (r.status, r.errtext) == (0, "")
    assert sorted(r.text.split()) == ["tree/", "tree/a.txt", "tree/big", "tree/sub/",
                                      "tree/sub/small"]

    os.mkdir(workdir / "out")
    r = stowa("-x", "-M", "-f", "../v1", "-f", "../v2", "-f", "../v3", cwd=workdir / "out")
    assert (r.status, r.errtext) == (0, "")
    for name in ("tree/sub/small", "tree/big", "tree/a.txt"):
        assert (workdir / "out" / name).read_bytes() == (workdir / name).read_bytes(), name


@pytest.mark.parametrize("volume, offset", [
    ("v2", BIG_ON_FIRST),
    ("v3", BIG_ON_FIRST + VOLUME - BLOCK),
])
def test_member_cut_between_volumes_continues_behind_a_continuation_header(files, volume, offset):
    assert create_three().status == 0
    data = (files / volume).read_bytes()
    first = block_at(data, 0)
    assert chr(first[156]) == "M"
    assert name_of(first) == "big"
    assert numeric(first, 124, 12) == BIG - offset
    assert numeric(first, 369, 12) == offset
    assert numeric(first, 148, 8) == checksum_of(first)
    # The data behind it is the member's, from that byte on.
    assert data[BLOCK:BLOCK + 4096] == payload(BIG, 2)[offset:offset + 4096]

    r = stowa("-tv", "-f", volume)
    assert r.text.splitlines()[0].endswith(f"big--Continued at byte {offset}--")


@pytest.mark.parametrize("members", [
    ("small", "big", "tiny"),
    ("big",),
])
def test_compare_reads_across_the_volumes(files, members):
    assert create_three(members=members).status == 0
    r = stowa("-d", "-M", "-f", "v1", "-f", "v2", "-f", "v3")
    assert (r.status, r.out, r.errtext) == (0, b"", "")
    write_file(files / "big", payload(BIG - 1, 2) + b"!")
    r = stowa("-d", "-M", "-f", "v1", "-f", "v2", "-f", "v3")
    assert r.status == 1
    assert "big: Contents differ" in r.text + r.errtext


def test_volumes_built_by_hand_are_read_as_one_archive(workdir):
    # One full record on the first volume cuts f after 19 blocks; the
    # second starts with the continuation header for the rest.
    data = payload(20000, 5)
    cut_at = 19 * BLOCK
    first = header("f", size=len(data)) + data[:cut_at]
    assert len(first) == RECORD
    second = archive(header("f", "M", size=len(data) - cut_at, volume_offset=cut_at)
                     + pad(data[cut_at:]), member("g", b"after\n"))
    write_file(workdir / "a", first)
    write_file(workdir / "b", second)
    r = stowa("-x", "-M", "-f", "a", "-f", "b")
    assert (r.status, r.errtext) == (0, "")
    assert (workdir / "f").read_bytes() == data
    assert (workdir / "g").read_bytes() == b"after\n"


# Past the octal range (beyond 8 GiB into a member) the extended format
# puts the continuation's size and offset in an extended header in front of
# it, and the fields hold 0. The carried values are the ones checked.
@pytest.mark.parametrize("carried, message", [
    ({"size": 20000 - 19 * BLOCK, "STOWA.volume.offset": 19 * BLOCK}, None),
    ({"STOWA.volume.offset": 19 * BLOCK}, "`f' is the wrong size (20000 != 0 + 9728)"),
    ({"size": 20000 - 5 * BLOCK, "STOWA.volume.offset": 5 * BLOCK},
     "This volume is out of sequence"),
], ids=["both carried", "size left in the field", "carried offset out of sequence"])
def test_a_continuation_carried_by_an_extended_header(workdir, carried, message):
    data = payload(20000, 5)
    cut_at = 19 * BLOCK
    write_file(workdir / "a", header("f", size=len(data)) + data[:cut_at])
    records = {key: str(value) for key, value in carried.items()}
    second = archive(extended(records) + header("f", "M", size=0, volume_offset=0)
                     + pad(data[cut_at:]), member("g", b"after\n"))
    write_file(workdir / "b", second)
    r = stowa("-x", "-M", "-f", "a", "-f", "b", input="n b\n\n" if message else None)
    if message is None:
        assert (r.status, r.errtext) == (0, "")
        assert (workdir / "f").read_bytes() == data
        assert (workdir / "g").read_bytes() == b"after\n"
    else:
        assert f"{STOWA}: {message}\n" in r.errtext, r
    if "size" not in carried:
        return
    # Listed on its own, the volume shows the carried numbers.
    listed = stowa("-tvf", "b")
    assert listed.status == 0, listed
    line = listed.text.splitlines()[0]
    assert f" {carried['size']} " in line, line
    assert line.endswith(f"--Continued at byte {carried['STOWA.volume.offset']}--"), line


# The continuation header on the second volume, damaged one field at a time.
@pytest.mark.parametrize("damage, message", [
    # Size and offset still add up, but not to where the first volume stopped.
    (lambda d: set_field(set_field(d, 0, "volume_offset", 5 * BLOCK), 0, "size", 20000 - 5 * BLOCK),
     "This volume is out of sequence"),
    (lambda d: set_field(d, 0, "name", b"other\0"), "`f' is not continued on this volume"),
    (lambda d: set_field(d, 0, "typeflag", b"0"), "`f' is not continued on this volume"),
    (lambda d: set_field(d, 0, "size", 7), f"`f' is the wrong size (20000 != 7 + {19 * BLOCK})"),
    # A sum in 64 bits would wrap round to the right total.
    (lambda d: set_field(set_field(d, 0, "volume_offset", 20100), 0, "size", 2 ** 64 - 100),
     f"`f' is the wrong size (20000 != {2 ** 64 - 100} + 20100)"),
])
def test_a_continuation_that_does_not_fit_rejects_the_volume(workdir, damage, message):
    data = payload(20000, 5)
    cut_at = 19 * BLOCK
    write_file(workdir / "a", header("f", size=len(data)) + data[:cut_at])
    second = archive(header("f", "M", size=len(data) - cut_at, volume_offset=cut_at)
                     + pad(data[cut_at:]))
    write_file(workdir / "b", damage(second))
    write_file(workdir / "good", archive(header("f", "M", size=len(data) - cut_at,
                                                volume_offset=cut_at) + pad(data[cut_at:])))
    # The same volume number is asked for again; the good volume ends it.
    r = stowa("-x", "-M", "-f", "a", "-f", "b", input="n good\n\n")
    assert r.status == 0, r
    assert f"{STOWA}: {message}\n" in r.errtext
    assert "Prepare volume #2 for `a' and hit return: " in r.errtext
    assert (workdir / "f").read_bytes() == data


# A long name under the extended format: the continuation header's field
# holds its first 100 bytes, the extended header in front of it all of it.
LONG = "dir/" + "n" * 200 + "/file"


@pytest.mark.parametrize("carried, message", [
    (LONG, None),
    (LONG[:150] + "X" + LONG[151:], f"`{LONG}' is not continued on this volume"),
], ids=["the whole name", "differs past the field"])
def test_a_continuation_is_checked_against_the_whole_name_it_carries(workdir, carried, message):
    data = payload(20000, 5)
    cut_at = 17 * BLOCK
    first = (extended({"path": LONG}) + header(LONG[:99], size=len(data), magic="posix")
             + data[:cut_at])
    write_file(workdir / "a", first)
    second = lambda path: archive(
        extended({"path": path}) + header(LONG[:100], "M", size=len(data) - cut_at,
                                          volume_offset=cut_at, magic="v7")
        + pad(data[cut_at:]), member("g", b"after\n"))
    write_file(workdir / "b", second(carried))
    write_file(workdir / "good", second(LONG))
    r = stowa("-x", "-M", "-f", "a", "-f", "b", input="n good\n\n")
    assert r.status == 0, r
    if message:
        assert f"{STOWA}: {message}\n" in r.errtext, r
    else:
        assert r.errtext == "", r
    assert (workdir / LONG).read_bytes() == data


@pytest.mark.parametrize("options, stored", [
    (["--format=extended"], LONG),
    (["--format=extended", "--transform=s,^dir,moved,"], "moved" + LONG[3:]),
    (["--transform=s,^dir,moved,"], "moved" + LONG[3:]),
], ids=["extended", "extended and renamed", "legacy and renamed"])
def test_a_member_split_over_volumes_is_continued_under_its_stored_name(workdir, options, stored):
    data = payload(300000, 7)
    write_file(workdir / LONG, data)
    volumes = ["-f", "v1.a", "-f", "v2.a", "-f", "v3.a", "-M"]
    made = stowa("-c", *volumes, "-L", "120", *options, LONG)
    assert (made.status, made.err) == (0, b""), made
    second = (workdir / "v2.a").read_bytes()
    if "--format=extended" in options:
        continuation = ab.walk(second)[0]
        assert continuation["typeflag"] == "M"
        assert continuation["x"][b"path"] == stored.encode()
    else:
        assert second[:100] == stored.encode()[:100]
    os.mkdir("out")
    result = stowa("-x", *volumes, "-C", "out")
    assert (result.status, result.err) == (0, b""), result
    assert (workdir / "out" / stored).read_bytes() == data


def test_wrong_volume_order_is_detected_and_the_volume_asked_for_again(files):
    assert create_three().status == 0
    r = stowa("-t", "-M", "-f", "v1", "-f", "v3", "-f", "v2", input="n v3\n\n")
    assert r.status == 0, r
    assert r.text.split() == ["small", "big", "tiny"]
    assert r.errtext == (f"{STOWA}: This volume is out of sequence\n"
                         "\aPrepare volume #3 for `v1' and hit return: "
                         "\aPrepare volume #3 for `v3' and hit return: ")


def test_a_volume_of_another_archive_is_not_taken_for_the_next(files):
    assert create_three().status == 0
    os.mkdir(files / "other")
    write_file(files / "other/huge", payload(2 * VOLUME, 6))
    r = stowa("-c", "-M", "-L100", "-f", "o1", "-f", "o2", "-f", "o3", "huge",
              cwd=files / "other")
    assert r.status == 0, r
    r = stowa("-t", "-M", "-f", "v1", "-f", "other/o2", input="n v2\n\nn v3\n\n")
    assert r.status == 0, r
    assert r.text.split() == ["small", "big", "tiny"]
    assert r.errtext.startswith(f"{STOWA}: `big' is not continued on this volume\n")


def test_labels_name_every_volume(files):
    assert create_three("-V", "BACKUP").status == 0
    for number, volume in enumerate(("v1", "v2", "v3"), start=1):
        first = block_at((files / volume).read_bytes(), 0)
        assert chr(first[156]) == "V"
        assert name_of(first) == f"BACKUP Volume {number}"
        assert numeric(first, 148, 8) == checksum_of(first)
    # Behind the label comes the continuation header of big.
    second = block_at((files / "v2").read_bytes(), 1)
    assert (chr(second[156]), name_of(second)) == ("M", "big")
    assert numeric(second, 369, 12) == BIG_ON_FIRST - BLOCK


@pytest.mark.parametrize("pattern", ["BACKUP", "BACK*", "BACKUP Volume [1-3]"])
def test_matching_labels_are_read_on_every_volume(files, pattern):
    assert create_three("-V", "BACKUP").status == 0
    r = stowa("-tv", "-M", "-V", pattern, "-f", "v1", "-f", "v2", "-f", "v3")
    assert r.status == 0, r
    assert "Reading `BACKUP Volume 2'\n" in r.text
    assert "Reading `BACKUP Volume 3'\n" in r.text
    assert [line.split()[-1] for line in r.text.splitlines() if not line.startswith(("V", "Reading"))] \
        == ["small", "big", "tiny"]


def test_a_mismatching_label_is_refused(files):
    assert create_three("-V", "BACKUP").status == 0
    r = stowa("-t", "-M", "-V", "DAILY", "-f", "v1", "-f", "v2", "-f", "v3")
    assert r.status == 2
    assert r.errtext.startswith(f"{STOWA}: Volume `BACKUP Volume 1' does not match `DAILY'\n")
    assert r.out == b""


def test_a_later_volume_with_another_label_is_asked_for_again(files):
    assert create_three("-V", "BACKUP").status == 0
    data = bytearray((files / "v2").read_bytes())
    write_file(files / "relabelled", set_field(bytes(data), 0, "name", b"DAILY Volume 2\0"))
    r = stowa("-t", "-M", "-V", "BACKUP", "-f", "v1", "-f", "relabelled", input="n v2\n\nn v3\n\n")
    assert r.status == 0, r
    assert member_names(r.text) == ["small", "big", "tiny"]
    assert "Reading `BACKUP Volume 2'\n" in r.text
    assert r.errtext.startswith(f"{STOWA}: Volume `DAILY Volume 2' does not match `BACKUP'\n")


def test_names_used_up_prompt_for_the_next_volume_on_the_first_name(files):
    # Four volumes' worth on three names: the fourth change asks, for
    # volume 4 on alpha; the reply names another file for it.
    write_file(files / "big", payload(3 * VOLUME + 5000, 7))
    r = create_three(names=("alpha", "beta", "gamma"), members=("big",), input="n delta\n\n")
    assert r.status == 0, r
    assert r.errtext == ("\aPrepare volume #4 for `alpha' and hit return: "
                         "\aPrepare volume #4 for `delta' and hit return: ")
    assert os.path.getsize(files / "alpha") == VOLUME
    assert (files / "delta").exists()
    os.mkdir(files / "out")
    r = stowa("-x", "-M", "-f", "../alpha", "-f", "../beta", "-f", "../gamma", "-f", "../delta",
              cwd=files / "out")
    assert (r.status, r.errtext) == (0, "")
    assert (files / "out/big").read_bytes() == (files / "big").read_bytes()


HELP = (" n [name]   Give a new file name for the next (and subsequent) volume(s)\n"
        " q          Abort stowa\n"
        " !          Spawn a subshell\n"
        " ?          Print this list\n")
PROMPT = "\aPrepare volume #2 for `v1' and hit return: "
EOF_TEXT = f"{STOWA}: EOF where user reply was expected\n"
INCOMPLETE = f"{STOWA}: WARNING: Archive is incomplete\n"
UNRECOVERABLE = f"{STOWA}: Error is not recoverable: exiting now\n"


@pytest.mark.parametrize("reply, expected", [
    ("", PROMPT + EOF_TEXT + INCOMPLETE + UNRECOVERABLE),
    ("q\n", PROMPT + f"{STOWA}: No new volume; exiting.\n\n" + INCOMPLETE + UNRECOVERABLE),
    ("?\n", PROMPT + HELP + PROMPT + EOF_TEXT + INCOMPLETE + UNRECOVERABLE),
    ("x\nq\n", PROMPT + PROMPT + f"{STOWA}: No new volume; exiting.\n\n" + INCOMPLETE
     + UNRECOVERABLE),
])
def test_prompt_replies_when_writing(files, reply, expected):
    r = stowa("-c", "-M", "-L100", "-f", "v1", "big", input=reply)
    assert (r.status, r.errtext) == (2, expected)


def test_a_reply_longer_than_the_line_counts_once(files):
    r = stowa("-c", "-M", "-L100", "-f", "v1", "big", input="z" * 200 + "\nq\n")
    assert r.errtext.count("Prepare volume #2") == 2
    assert r.status == 2


@pytest.mark.parametrize("reply, expected", [
    ("", EOF_TEXT + UNRECOVERABLE),
    ("q\n", f"{STOWA}: No new volume; exiting.\n\n" + UNRECOVERABLE),
])
def test_prompt_replies_when_reading_do_not_call_the_archive_incomplete(files, reply, expected):
    assert create_three().status == 0
    r = stowa("-t", "-M", "-f", "v1", input=reply)
    assert r.status == 2
    assert r.errtext == "\aPrepare volume #2 for `v1' and hit return: " + expected


def test_the_shell_escape_runs_the_users_shell(files):
    shell = write_file(files / "myshell", '#!/bin/bash\nprintf "%s\\n" "$@" > shell-ran\n',
                       mode=0o755)
    r = stowa("-c", "-M", "-L100", "-f", "v1", "big", input="!\nn v2\n\nn v3\n\n",
              env=base_env(SHELL=str(shell)))
    assert r.status == 0, r
    assert (files / "shell-ran").read_text() == "-i\n"
    assert r.errtext.count("Prepare volume #2") == 3
    r = stowa("-x", "-M", "-O", "-f", "v1", "-f", "v2", "-f", "v3")
    assert r.out == (files / "big").read_bytes()


def run_on_terminal(argv, lines, env):
    """Runs argv with a pseudo-terminal (echo off) as standard input, the
    lines already typed: each read of the terminal returns one line, so a
    shell started in between takes only its own lines."""
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    os.write(master, lines.encode())
    try:
        proc = subprocess.run(argv, stdin=slave, capture_output=True, env=env, timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    return proc


def test_the_shell_escape_defaults_to_the_system_shell(files):
    env = base_env()
    env.pop("SHELL", None)
    proc = run_on_terminal([STOWA, "-c", "-M", "-L100", "-f", "v1", "big"],
                           "!\necho from-sh > marker\nexit\nn v2\n\nn v3\n\n", env)
    assert proc.returncode == 0, proc
    assert (files / "marker").read_text() == "from-sh\n"


def test_volume_number_file_starts_the_count_and_keeps_the_last(files):
    write_file(files / "vf", "5\n")
    r = stowa("-c", "-M", "-L100", "--volno-file", "vf", "-f", "v1", "big", input="n v2\n\nn v3\n\n")
    assert r.status == 0, r
    assert "Prepare volume #6 for `v1'" in r.errtext
    assert "Prepare volume #7 for `v2'" in r.errtext
    assert (files / "vf").read_text() == "7\n"


def test_volume_number_file_missing_counts_from_one(files):
    r = stowa("-c", "-M", "-L100", "--volno-file", "vf", "-f", "v1", "-f", "v2", "-f", "v3", "big")
    assert (r.status, r.errtext) == (0, "")
    assert (files / "vf").read_text() == "3\n"


@pytest.mark.parametrize("contents", ["abc\n", "-3\n", "", "x5\n"])
def test_volume_number_file_with_bad_contents_is_fatal(files, contents):
    write_file(files / "vf", contents)
    r = stowa("-c", "-M", "--volno-file", "vf", "-f", "v1", "small")
    assert r.status == 2
    assert r.errtext == f"{STOWA}: vf: contains invalid volume number\n" + UNRECOVERABLE
    assert not (files / "v1").exists()
    assert (files / "vf").read_text() == contents


SCRIPT = """n=$(cat vf)
echo "$n" >> changes
mv arc "vol$((n - 1))"
"""


def test_info_script_runs_at_each_change_with_the_new_volume_number(files):
    write_file(files / "change.sh", SCRIPT)
    r = stowa("-c", "-M", "-L100", "--volno-file", "vf", "-F", "sh change.sh", "-f", "arc", "big")
    assert (r.status, r.errtext) == (0, "")
    assert (files / "changes").read_text() == "2\n3\n"
    assert (files / "vf").read_text() == "3\n"
    assert os.path.getsize(files / "vol1") == VOLUME
    os.rename(files / "arc", files / "vol3")
    r = stowa("-x", "-M", "-O", "-f", "vol1", "-f", "vol2", "-f", "vol3")
    assert r.status == 0, r
    assert r.out == (files / "big").read_bytes()


def test_info_script_runs_only_once_the_names_are_used(files):
    write_file(files / "big", payload(3 * VOLUME + 5000, 8))
    r = create_three("-F", "echo ran >> log; mv v1 v1.old", members=("big",))
    assert (r.status, r.errtext) == (0, "")
    assert (files / "log").read_text() == "ran\n"
    r = stowa("-t", "-M", "-f", "v1.old", "-f", "v2", "-f", "v3", "-f", "v1")
    assert (r.status, r.text) == (0, "big\n")


@pytest.mark.parametrize("script", ["exit 3", "false"])
def test_a_failing_info_script_ends_the_run(files, script):
    r = stowa("-c", "-M", "-L100", "-F", script, "-f", "arc", "big")
    assert r.status == 2
    assert r.errtext == f"{STOWA}: `{script}' command failed\n" + UNRECOVERABLE
    assert os.path.getsize(files / "arc") == VOLUME


@pytest.mark.parametrize("option", ["-M", "-L100"])
def test_multi_volume_options_write_an_ordinary_archive_when_it_fits(files, option):
    r = stowa("-c", option, "-f", "out.a", "small")
    assert (r.status, r.errtext) == (0, "")
    r = stowa("-x", "-O", "-f", "out.a")
    assert (r.status, r.out) == (0, (files / "small").read_bytes())


def test_a_volume_may_live_on_a_remote_host(files):
    # The stand-in remote shell serves the files of "far" and logs what it
    # is asked.
    fake_rsh = pathlib.Path(__file__).resolve().parent / "fake_rsh.py"
    os.mkdir(files / "far")
    env = base_env(REMOTE_TEST_ROOT=str(files / "far"), REMOTE_TEST_LOG=str(files / "log"))
    r = stowa(f"--rsh-command={fake_rsh}", "-c", "-M", "-L100", "-f", "v1", "-f", "tapehost:v2",
              "-f", "v3", "big", env=env)
    assert (r.status, r.errtext) == (0, "")
    assert os.path.getsize(files / "far/v2") == VOLUME
    commands = [line for line in (files / "log").read_text().splitlines()
                if not line.startswith("ARGV ")]
    assert commands[0].startswith("Ov2\\n") and commands[-1] == "C"
    r = stowa(f"--rsh-command={fake_rsh}", "-x", "-M", "-O", "-f", "v1", "-f", "tapehost:v2",
              "-f", "v3", env=env)
    assert (r.status, r.errtext) == (0, "")
    assert r.out == (files / "big").read_bytes()


def test_totals_and_checkpoints_count_every_volume(files):
    r = create_three("--totals", "--checkpoint", members=("big",))
    assert r.status == 0, r
    written = sum(os.path.getsize(files / v) for v in ("v1", "v2", "v3"))
    lines = r.errtext.splitlines()
    records = written // RECORD
    assert lines[:-1] == [f"{STOWA}: Write checkpoint {n}" for n in range(10, records + 1, 10)]
    assert lines[-1].startswith(f"Total bytes written: {written} (")


def test_volume_number_overflow_ends_the_run(files):
    write_file(files / "vf", "2147483647\n")
    r = create_three("--volno-file", "vf", members=("big",))
    assert (r.status, r.errtext) == (2, f"{STOWA}: Volume number overflow\n" + UNRECOVERABLE)


@pytest.mark.parametrize("operation", ["-r", "-u"])
def test_appending_reads_through_the_volumes_and_adds_on_the_last(files, operation):
    assert create_three(members=("small", "big")).status == 0
    before = [(files / v).read_bytes() for v in ("v1", "v2")]
    write_file(files / "added", b"appended\n")
    r = stowa(operation, "-M", "-L100", "-f", "v1", "-f", "v2", "-f", "v3", "added")
    assert (r.status, r.errtext) == (0, "")
    # The earlier volumes are read, never rewritten.
    assert [(files / v).read_bytes() for v in ("v1", "v2")] == before
    r = stowa("-t", "-M", "-f", "v1", "-f", "v2", "-f", "v3")
    assert (r.status, r.text.split()) == (0, ["small", "big", "added"])
    r = stowa("-x", "-M", "-O", "-f", "v1", "-f", "v2", "-f", "v3", "added")
    assert r.out == b"appended\n"


def test_a_later_volume_without_its_label_is_read_with_a_warning(workdir):
    data = payload(20000, 9)
    cut_at = 18 * BLOCK
    label = header("L Volume 1", "V", size=0)
    first = label + header("f", size=len(data)) + data[:cut_at]
    assert len(first) == RECORD
    write_file(workdir / "a", first)
    write_file(workdir / "b", archive(header("f", "M", size=len(data) - cut_at, volume_offset=cut_at)
                                      + pad(data[cut_at:])))
    r = stowa("-x", "-M", "-V", "L", "-f", "a", "-f", "b")
    assert (r.status, r.errtext) == (0, f"{STOWA}: WARNING: No volume header\n")
    assert (workdir / "f").read_bytes() == data


def test_an_absolute_member_is_continued_without_its_leading_slash(files):
    r = create_three("-P", members=(str(files / "big"),))
    assert r.status == 0, r
    first = block_at((files / "v2").read_bytes(), 0)
    assert (chr(first[156]), name_of(first)) == ("M", str(files / "big").lstrip("/"))
    r = stowa("-t", "-P", "-M", "-f", "v1", "-f", "v2", "-f", "v3")
    assert (r.status, r.text) == (0, str(files / "big") + "\n")


def test_a_shell_that_cannot_start_is_reported_and_the_prompt_repeated(files):
    r = stowa("-c", "-M", "-L100", "-f", "v1", "big", input="!\nn v2\n\nn v3\n\n",
              env=base_env(SHELL=str(files / "no-such-shell")))
    assert r.status == 0, r
    assert (f"{STOWA}: {files}/no-such-shell: Cannot exec: No such file or directory\n"
            in r.errtext)
    assert r.errtext.count("Prepare volume #2 for `v1'") == 2


# Members of sizes around block and record borders, with records of one,
# two and twenty blocks, over volumes of 20 and 40 blocks: with one record
# per volume each change follows the last with no record in between.
@pytest.mark.parametrize("blocking, length", [("1", "-L10"), ("2", "-L10"), ("20", "-L10"),
                                              ("20", "-L20")])
@pytest.mark.parametrize("label", [[], ["-V", "L"]])
def test_volumes_of_every_record_size_give_back_every_byte(workdir, blocking, length, label):
    sizes = [0, 1, 511, 512, 513, 1024, 9000, 10239, 10240, 10241, 20480, 3]
    for number, size in enumerate(sizes):
        write_file(workdir / f"in/m{number:02}", payload(size, 100 + number))
    # Members without data between the files.
    for number in range(4):
        os.symlink(f"m{number:02}", workdir / f"in/link{number}")
        os.mkdir(workdir / f"in/dir{number}")
    names = []
    for number in range(12):
        names += ["-f", f"vol{number}"]
    r = stowa("-c", "-M", length, "-b", blocking, *label, *names, "in")
    assert (r.status, r.errtext) == (0, "")
    assert os.path.getsize(workdir / "vol0") == int(length[2:]) * 1024
    assert (workdir / "vol2").exists()
    os.mkdir(workdir / "out")
    r = stowa("-x", "-M", "-b", blocking, *label, *["../" + n if n != "-f" else n for n in names],
              cwd=workdir / "out")
    assert (r.status, r.errtext) == (0, "")
    for number in range(len(sizes)):
        name = f"in/m{number:02}"
        assert (workdir / "out" / name).read_bytes() == (workdir / name).read_bytes(), name
    for number in range(4):
        assert os.readlink(workdir / f"out/in/link{number}") == f"m{number:02}"
        assert (workdir / f"out/in/dir{number}").is_dir()


def test_a_first_volume_on_standard_input_needs_no_terminal_for_the_next_names(files):
    assert create_three().status == 0
    proc = subprocess.run([STOWA, "-t", "-M", "-f", "-", "-f", "v2", "-f", "v3"],
                          stdin=open(files / "v1", "rb"), capture_output=True, env=base_env(),
                          start_new_session=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.split() == [b"small", b"big", b"tiny"]


def test_replies_come_from_the_terminal_when_the_archive_is_standard_input(files):
    assert create_three().status == 0
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    os.write(master, b"n v3\n\n")

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    try:
        proc = subprocess.run([STOWA, "-t", "-M", "-f", "-", "-f", "v2"],
                              stdin=open(files / "v1", "rb"),
                              capture_output=True, env=base_env(), preexec_fn=take_terminal,
                              timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 0, proc
    assert proc.stdout.split() == [b"small", b"big", b"tiny"]
    assert proc.stderr.count(b"Prepare volume #") == 2


# Standard output takes the first volume only: when the names come round to
# "-" again the prompt refuses it and asks on, and no file "-" is made.
def test_standard_output_is_never_a_later_volume(files):
    r = create_three(names=("-", "v2"), input="\nn v3\n\n")
    assert r.status == 0, r
    assert r.errtext.count("Standard input or output cannot be a later volume") == 1
    assert not (files / "-").exists()
    listing = stowa("-t", "-M", "-f", "-", "-f", "v2", "-f", "v3", input=r.out)
    assert (listing.status, listing.text.split()) == (0, ["small", "big", "tiny"])


# Volume names, the volume script and the volume-number file mean what they
# meant where the program started, whatever -C did since.
@pytest.mark.parametrize("options, reply", [
    (["-f", "v1", "-f", "v2", "-f", "v3"], None),
    (["-f", "v1"], "n v2\n\nn v3\n\n"),
    (["-f", "v1", "-F", "sh ./next.sh", "--volno-file", "vf"], None),
], ids=["names", "replies", "script"])
def test_later_volumes_are_opened_where_the_run_started(files, options, reply):
    assert create_three(members=("big",)).status == 0
    os.mkdir(files / "out")
    # The script moves the next volume into place as "v1"; it keeps the
    # names of the moves in the start-up directory.
    write_file(files / "next.sh", 'n=$(cat vf); mv v1 "done$n"; mv "v$n" v1\n')
    r = stowa("-x", "-M", *options, "-C", "out", input=reply)
    assert r.status == 0, r
    assert "Cannot" not in r.errtext
    assert (files / "out/big").read_bytes() == (files / "big").read_bytes()
    assert os.listdir(files / "out") == ["big"]
    if "vf" in options:
        assert (files / "vf").read_text() == "3\n"

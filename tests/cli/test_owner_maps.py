"""--owner-map and --group-map: the owner and group creation stores, taken
from a map file by the file's own name or id, with --owner and --group
taking precedence, and the map file's faults reported by line."""
import grp
import os
import pwd

import pytest

import archive_builder as ab
from conftest import base_env, program, run, write_file

STOWA = program("stowa")
FATAL = f"{STOWA}: Error is not recoverable: exiting now"


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def me():
    """The name and id of the user and group owning the test's files."""
    uid, gid = os.getuid(), os.getgid()
    return pwd.getpwuid(uid).pw_name, uid, grp.getgrgid(gid).gr_name, gid


def stored(archive):
    """(uname, uid, gname, gid) of each member."""
    return [(m["uname"].decode(), m["uid"], m["gname"].decode(), m["gid"])
            for m in ab.walk(archive.read_bytes())]


def root_name():
    return pwd.getpwuid(0).pw_name


def root_group():
    return grp.getgrgid(0).gr_name


# (owner map lines, group map lines, other options, what is stored)
MAPS = [
    # By name, by "#ID" and by "+ID", with the id given.
    (["{user} alice:1234"], ["{group} crew:77"], [], ("alice", 1234, "crew", 77)),
    (["#{uid} alice:1234"], ["+{gid} crew:77"], [], ("alice", 1234, "crew", 77)),
    # Without an id the system's id for the new name is stored.
    (["{user} {root}"], ["{group} {rootgroup}"], [], ("{root}", 0, "{rootgroup}", 0)),
    # A new id alone is stored with the system's name for it.
    (["{user} #0"], [], [], ("{root}", 0, "{group}", "{gid}")),
    # Comments, blank lines, lines for others; the last mapping of a name wins.
    (["# people", "", "nosuchuser bob:1", "{user} bob:2", "{user} carol:3"], [], [],
     ("carol", 3, "{group}", "{gid}")),
    # The id is looked up before the name, wherever the lines are.
    (["#{uid} carol:3", "{user} bob:2"], ["{group} crew:4", "+{gid} team:5"], [],
     ("carol", 3, "team", 5)),
    # --owner and --group win over the maps.
    (["{user} alice:1234"], ["{group} crew:77"], ["--owner=5", "--group=6"],
     ("{name5}", 5, "{group6}", 6)),
    # With --numeric-owner only the ids are stored.
    (["{user} alice:1234"], ["{group} crew:77"], ["--numeric-owner"], ("", 1234, "", 77)),
]


def fill(text, values):
    return text.format(**values) if isinstance(text, str) else text


@pytest.mark.parametrize("owners,groups,options,expected", MAPS,
                         ids=[f"{'/'.join(o)} {'/'.join(g)} {' '.join(x)}"
                              for o, g, x, _ in MAPS])
def test_maps_set_what_is_stored(workdir, owners, groups, options, expected):
    user, uid, group, gid = me()
    values = dict(user=user, uid=uid, group=group, gid=gid, root=root_name(),
                  rootgroup=root_group(), name5=_user_name(5), group6=_group_name(6))
    write_file(workdir / "owners", "".join(fill(l, values) + "\n" for l in owners))
    write_file(workdir / "groups", "".join(fill(l, values) + "\n" for l in groups))
    write_file(workdir / "top" / "f", b"data")
    result = stowa("-cf", "x.stowa", "--owner-map=owners", "--group-map=groups", *options,
                   "top")
    assert (result.status, result.err) == (0, b"")
    want = tuple(int(fill(v, values)) if isinstance(v, str) and v.startswith("{") and
                 v.endswith("id}") else fill(v, values) for v in expected)
    assert stored(workdir / "x.stowa") == [want, want]


def _user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return ""


def _group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return ""


def test_long_mapped_names_go_to_the_extended_header(workdir):
    user, *_ = me()
    long_name = "a-mapped-owner-name-longer-than-its-field"
    write_file(workdir / "owners", f"{user} {long_name}:4321\n")
    write_file(workdir / "f", b"data")
    result = stowa("-cf", "x.stowa", "--format=extended", "--owner-map=owners", "f")
    assert (result.status, result.err) == (0, b"")
    [member] = ab.walk((workdir / "x.stowa").read_bytes())
    assert (member["uid"], member["x"].get(b"uname")) == (4321, long_name.encode())
    listed = stowa("-tvf", "x.stowa")
    assert f" {long_name}/" in listed.text


# (map file text, messages)
BAD_MAPS = [
    ("alice\n", ["owners:1: a mapping is OLD NEW[:ID]"]),
    ("alice bob carol\n", ["owners:1: a mapping is OLD NEW[:ID]"]),
    ("# fine\nalice bob:x\nalice :5\n", ["owners:2: NEW must be NAME, NAME:ID or #ID",
                                         "owners:3: NEW must be NAME, NAME:ID or #ID"]),
    ("alice no-such-user-anywhere\n", ["owners:1: no such user: give its id as NAME:ID"]),
    ("alice bob:99999999999\n", ["owners:1: NEW must be NAME, NAME:ID or #ID"]),
]


@pytest.mark.parametrize("text,messages", BAD_MAPS, ids=[t.strip() for t, _ in BAD_MAPS])
def test_bad_maps_are_refused_before_anything_is_written(workdir, text, messages):
    write_file(workdir / "owners", text)
    write_file(workdir / "f", b"data")
    result = stowa("-cf", "x.stowa", "--owner-map=owners", "f")
    assert result.status == 2
    assert result.errtext.splitlines() == [f"{STOWA}:{m}" for m in messages] + [FATAL]
    assert not (workdir / "x.stowa").exists()


def test_group_map_faults_name_groups_and_a_missing_file_is_reported(workdir):
    write_file(workdir / "groups", "crew no-such-group-anywhere\n")
    write_file(workdir / "f", b"data")
    result = stowa("-cf", "x.stowa", "--group-map=groups", "f")
    assert (result.status, result.errtext.splitlines()) == (
        2, [f"{STOWA}:groups:1: no such group: give its id as NAME:ID", FATAL])
    missing = stowa("-cf", "x.stowa", "--owner-map=absent", "f")
    assert (missing.status, missing.errtext.splitlines()) == (
        2, [f"{STOWA}: absent: Cannot open: No such file or directory", FATAL])
    assert not (workdir / "x.stowa").exists()


def test_map_files_are_read_before_minus_c_moves(workdir):
    """A map named relative to where the run starts, however -C moves
    later, and applied to every file whatever its stored name."""
    user, *_ = me()
    write_file(workdir / "owners", f"{user} dave:9\n")
    write_file(workdir / "top" / "owners", "not a map\n")
    write_file(workdir / "top" / "f", b"data")
    result = stowa("-cf", "x.stowa", "-C", "top", "--owner-map=owners",
                   "--transform=s/f/g/", "f")
    assert (result.status, result.err) == (0, b"")
    [member] = ab.walk((workdir / "x.stowa").read_bytes())
    assert (member["name"], member["uname"], member["uid"]) == (b"g", b"dave", 9)

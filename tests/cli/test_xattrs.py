"""Extended attributes, ACLs, capabilities and security labels: stored as
"x" records by creation, restored by extraction, shown by the listing and
held against the files by -d.

The round trips run in the suite's temporary directories on the local
disk; they need a file system that takes user.*, trusted.* and
security.* attributes and POSIX ACLs (ext4, xfs, btrfs and tmpfs all do).
The two cases that need more room than ext4 gives one file's attributes
(64 KiB values, a thousand attributes) run on a tmpfs mounted in this test
process's own mount namespace, which only root can make. A case the file
system refuses is skipped with the reason, never passed in silence.

ACLs are written and read back in the kernel's own form (the value of
system.posix_acl_access), encoded here from its layout: version 2, then
per entry a 16-bit tag, 16-bit permissions and a 32-bit id."""
import ctypes
import os
import pathlib
import struct

import pytest

import archive_builder as ab
from conftest import BUILD_DIR, UNPRIVILEGED, base_env, is_root, program, run, write_file

NOBODY = int(UNPRIVILEGED[0])
NOGROUP = int(UNPRIVILEGED[1])
GHOST_UID = 54321          # no user of this id here
GHOST_GID = 54322
GHOST_NAME = "no-such-user-stowa"

# A capability set of the version-2 layout: cap_net_raw permitted and
# effective.
CAPABILITY = bytes.fromhex("01000002") + struct.pack("<IIII", 1 << 13, 0, 0, 0)


def stowa(*args, cwd=None, user=False):
    return run(["stowa", *args], cwd=cwd, user=user, env=base_env(TZ="UTC"))


DELAYED = "stowa: Error exit delayed from previous errors\n"


def messages(result):
    """Standard error with the program's path shortened to its name."""
    return result.errtext.replace(program("stowa"), "stowa")


# ---------------------------------------------------------------------------
# The kernel's ACL form

TAGS = {"user_obj": 0x01, "user": 0x02, "group_obj": 0x04, "group": 0x08,
        "mask": 0x10, "other": 0x20}
UNDEFINED_ID = 0xFFFFFFFF


def acl_value(*entries):
    """entries: (tag, perms, id or None), in the kernel's order."""
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", TAGS[tag], perms, UNDEFINED_ID if i is None else i)
        for tag, perms, i in entries)


def acl_entries(value):
    names = {v: k for k, v in TAGS.items()}
    out = []
    for at in range(4, len(value), 8):
        tag, perms, i = struct.unpack("<HHI", value[at:at + 8])
        out.append((names[tag], perms, None if i == UNDEFINED_ID else i))
    return out


def xattrs_of(path):
    path = str(path)
    return {n: os.getxattr(path, n, follow_symlinks=False)
            for n in os.listxattr(path, follow_symlinks=False)}


def set_xattr(path, name, value, follow=True):
    """Sets the attribute, or skips the test saying what refused it."""
    try:
        os.setxattr(str(path), name, value, follow_symlinks=follow)
    except OSError as e:
        pytest.skip(f"the file system of {path} refuses {name}: {e.strerror}")


def walk_records(archive_bytes):
    """{member name: {record key: value}} for the "x" records of each member."""
    return {m["name"].decode(): m["x"] for m in ab.walk(archive_bytes)}


# A private tmpfs for the cases that need more room than ext4 gives the
# attributes of one file.
_libc = ctypes.CDLL(None, use_errno=True)
_namespace = {"made": False}
CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18


@pytest.fixture
def roomy_dir(workdir):
    if not is_root():
        pytest.skip("a private tmpfs for large attributes needs root")
    if not _namespace["made"]:
        if (_libc.unshare(CLONE_NEWNS) != 0 or
                _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0):
            pytest.skip(f"no private mount namespace: {os.strerror(ctypes.get_errno())}")
        _namespace["made"] = True
    path = workdir / "roomy"
    path.mkdir()
    if _libc.mount(b"tmpfs", str(path).encode(), b"tmpfs", 0, b"mode=0777") != 0:
        pytest.skip(f"cannot mount a tmpfs: {os.strerror(ctypes.get_errno())}")
    yield path
    _libc.umount2(str(path).encode(), 2)


# ---------------------------------------------------------------------------
# Round trips of plain attributes

USER_VALUES = {
    "user.binary": b"\0a\0\xff\n=\0",
    "user.empty": b"",
    "user.text": "üñï".encode(),
}


USERS = [pytest.param(False, id="root"), pytest.param(True, id="ordinary user")]


def round_trip(workdir, user, plant, create_options):
    """Plants the tree src (owned by the ordinary user for a run as that
    user), archives it with the options and extracts it into out, both
    without a message; returns the archive's bytes."""
    if user and not is_root():
        pytest.skip("switching to an ordinary user needs root")
    paths = plant(workdir)
    (workdir / "out").mkdir()
    if user:
        for path in ["src", *paths, "out"]:
            os.chown(workdir / path, NOBODY, NOGROUP)
    r = stowa(*create_options, "-cf", "a.stowa", "src", user=user)
    assert (r.status, r.err) == (0, b"")
    r = stowa("-xf", "../a.stowa", cwd=workdir / "out", user=user)
    assert (r.status, r.err) == (0, b"")
    return (workdir / "a.stowa").read_bytes()


def plant_user_attributes(root):
    write_file(root / "src/f", b"data\n", mode=0o640)
    write_file(root / "src/readonly", b"ro\n", mode=0o444)
    (root / "src/d").mkdir()
    paths = ["src/f", "src/readonly", "src/d"]
    for path in paths:
        for name, value in USER_VALUES.items():
            set_xattr(root / path, name, value)
    return paths


@pytest.mark.parametrize("user", USERS)
def test_user_attributes_come_back_byte_for_byte(workdir, user):
    round_trip(workdir, user, plant_user_attributes, ["--format=extended"])
    for path in ("src/f", "src/readonly", "src/d"):
        assert xattrs_of(workdir / "out" / path) == USER_VALUES, path
    # The read-only file took its attributes and kept its mode.
    assert os.stat(workdir / "out/src/readonly").st_mode & 0o7777 == 0o444


def test_large_values_and_many_attributes_on_one_file(roomy_dir):
    src = roomy_dir / "src"
    write_file(src / "big", b"b")
    write_file(src / "many", b"m")
    big = {"user.large": bytes(range(256)) * 256, "user.small": b"s"}   # 64 KiB
    many = {f"user.n{i:04d}": str(i).encode() * 3 for i in range(1000)}
    for name, value in big.items():
        set_xattr(src / "big", name, value)
    for name, value in many.items():
        set_xattr(src / "many", name, value)
    r = stowa("--xattrs", "-cf", "a.stowa", "src", cwd=roomy_dir)
    assert (r.status, r.err) == (0, b"")
    (roomy_dir / "out").mkdir()
    r = stowa("-xf", "../a.stowa", cwd=roomy_dir / "out")
    assert (r.status, r.err) == (0, b"")
    assert xattrs_of(roomy_dir / "out/src/big") == big
    assert xattrs_of(roomy_dir / "out/src/many") == many


def test_attributes_too_large_for_one_header_leave_the_file_without_them(roomy_dir):
    write_file(roomy_dir / "huge", b"h")
    for i in range(20):   # 20 values of 64 KiB: past the 1 MiB extended header
        set_xattr(roomy_dir / "huge", f"user.v{i}", b"v" * 65536)
    r = stowa("--xattrs", "-cf", "a.stowa", "huge", cwd=roomy_dir)
    assert r.status == 0
    assert b"huge: Warning: Extended attributes of " in r.err
    assert b"do not fit an extended header; archived without them" in r.err
    data = (roomy_dir / "a.stowa").read_bytes()
    assert walk_records(data)["huge"] == {}
    assert stowa("-tf", "a.stowa", cwd=roomy_dir).out == b"huge\n"


@pytest.mark.skipif(not is_root(), reason="trusted.* and capabilities need root")
def test_trusted_attributes_and_a_capability_survive_a_change_of_owner(workdir):
    prog = write_file(workdir / "src/prog", b"#!/bin/sh\n", mode=0o755)
    os.chown(prog, 1234, 4321)   # first: a change of owner clears a capability
    set_xattr(prog, "trusted.origin", b"build 7")
    set_xattr(prog, "security.capability", CAPABILITY)
    os.symlink("prog", workdir / "src/link")
    set_xattr(workdir / "src/link", "trusted.link", b"on the link", follow=False)
    r = stowa("--format=extended", "-cf", "a.stowa", "src")
    assert (r.status, r.err) == (0, b"")
    (workdir / "out").mkdir()
    r = stowa("-xf", "../a.stowa", cwd=workdir / "out")
    assert (r.status, r.err) == (0, b"")
    out = workdir / "out/src"
    status = os.stat(out / "prog")
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (1234, 4321, 0o755)
    # Set after the owner: chown(2) would have cleared it.
    assert xattrs_of(out / "prog") == {"trusted.origin": b"build 7",
                                       "security.capability": CAPABILITY}
    assert xattrs_of(out / "link") == {"trusted.link": b"on the link"}
    assert os.readlink(out / "link") == "prog"


@pytest.mark.skipif(not is_root(), reason="trusted.* on a link needs root")
def test_a_symbolic_link_takes_only_the_namespaces_the_kernel_allows_on_links(workdir):
    records = [("SCHILY.xattr.user.u", "no"), ("SCHILY.xattr.trusted.t", "yes"),
               ("SCHILY.acl.access", "user::rwx,group::rwx,other::rwx")]
    data = ab.archive(ab.extended(records),
                      ab.member("link", typeflag="2", linkname="target", magic="posix",
                                uname="root", gname="root"))
    write_file(workdir / "a.stowa", data)
    r = stowa("-xf", "a.stowa")
    assert (r.status, r.err) == (0, b"")
    assert os.readlink(workdir / "link") == "target"
    # Set on the link itself; an ACL is no link's.
    assert xattrs_of(workdir / "link") == {"trusted.t": b"yes"}
    r = stowa("-df", "a.stowa")
    assert (r.status, r.out, r.err) == (0, b"", b"")


# ---------------------------------------------------------------------------
# ACLs

def named_entries():
    """Named entries for users and groups that exist here and that do not."""
    return [("user", 6, 1), ("user", 4, GHOST_UID),           # daemon, and nobody's id
            ("group", 4, 34), ("group", 5, GHOST_GID)]        # backup, and a ghost


ACCESS_ACL = acl_value(("user_obj", 6, None), ("user", 6, 1), ("user", 4, GHOST_UID),
                       ("group_obj", 4, None), ("group", 4, 34), ("group", 5, GHOST_GID),
                       ("mask", 7, None), ("other", 0, None))
DEFAULT_ACL = acl_value(("user_obj", 7, None), ("user", 5, GHOST_UID), ("group_obj", 5, None),
                        ("mask", 5, None), ("other", 1, None))


def plant_acls(root):
    write_file(root / "src/shared", b"s\n", mode=0o640)
    (root / "src/dir").mkdir()
    set_xattr(root / "src/shared", "system.posix_acl_access", ACCESS_ACL)
    set_xattr(root / "src/dir", "system.posix_acl_default", DEFAULT_ACL)
    set_xattr(root / "src/dir", "system.posix_acl_access", ACCESS_ACL)
    return ["src/shared", "src/dir"]


@pytest.mark.parametrize("user", USERS)
def test_access_and_default_acls_come_back_exactly(workdir, user):
    records = walk_records(round_trip(workdir, user, plant_acls, ["--acls"]))
    # Names where this system has them, each with its id; the number alone
    # where it has none.
    assert records["src/shared"] == {
        b"SCHILY.acl.access": b"user::rw-,user:daemon:rw-:1,user:54321:r--:54321,group::r--,"
                              b"group:backup:r--:34,group:54322:r-x:54322,mask::rwx,other::---"}
    assert records["src/dir/"][b"SCHILY.acl.default"] == (
        b"user::rwx,user:54321:r-x:54321,group::r-x,mask::r-x,other::--x")
    out = workdir / "out/src"
    assert xattrs_of(out / "shared") == {"system.posix_acl_access": ACCESS_ACL}
    assert xattrs_of(out / "dir") == {"system.posix_acl_access": ACCESS_ACL,
                                      "system.posix_acl_default": DEFAULT_ACL}
    # The group bits show the mask, as the ACL says, not widened by a
    # chmod after it.
    assert os.stat(out / "shared").st_mode & 0o777 == 0o670


def test_the_listing_marks_acls_and_lists_attribute_lengths(workdir):
    data = ab.archive(
        ab.extended({"SCHILY.acl.access": "user::rw-,group::r--,mask::r--,other::---",
                     "SCHILY.xattr.user.comment": "hello"}),
        ab.member("f", b"x", magic="posix", mode=0o640, uname="u", gname="g"),
        ab.member("plain", b"", magic="posix", mode=0o600, uname="u", gname="g"))
    write_file(workdir / "a.stowa", data)
    r = stowa("-tvf", "a.stowa")
    assert (r.status, r.err) == (0, b"")
    assert r.text == ("-rw-r-----+ u/g               1 2001-09-09 01:46:40 f\n"
                      "-rw------- u/g               0 2001-09-09 01:46:40 plain\n")
    r = stowa("-tvvf", "a.stowa")
    assert r.text == ("-rw-r-----+ u/g               1 2001-09-09 01:46:40 f\n"
                      "  xattr user.comment: length 5\n"
                      "  access ACL: length 41\n"
                      "-rw------- u/g               0 2001-09-09 01:46:40 plain\n")


# ---------------------------------------------------------------------------
# Byte-built archives carrying the records

def acl_member(text, name="f", **records):
    return [ab.extended({"SCHILY.acl.access": text, **records}),
            ab.member(name, b"data", magic="posix", mode=0o640, uname="root", gname="root")]


RESOLVED = acl_value(("user_obj", 6, None), ("user", 4, 1), ("user", 6, 7777),
                     ("group_obj", 4, None), ("mask", 6, None), ("other", 0, None))

# Each: the ACL text, the options, then the ACL expected on the file (None:
# none) and a piece of the warning (None: no message).
ACL_TEXT_CASES = {
    "commas": ("user::rw-,user:daemon:r--:1,user:7777:rw-,group::r--,mask::rw-,other::---",
               [], RESOLVED, None),
    "newlines and blanks": ("user::rw-\n user:daemon:r--:1 \nuser:7777:rw-\ngroup::r--\n"
                            "mask::rw-\nother::---\n", [], RESOLVED, None),
    # A known name wins over the archived id...
    "the name here wins": ("user::rw-,user:daemon:r--:999,user:7777:rw-,group::r--,"
                           "mask::rw-,other::---", [], RESOLVED, None),
    # ...an unknown one gives way to it...
    "the id of an unknown name": (f"user::rw-,user:{GHOST_NAME}:r--:1,user:7777:rw-:7777,"
                                  "group::r--,mask::rw-,other::---", [], RESOLVED, None),
    # ...and --numeric-owner takes the id whatever the name.
    "numeric owner": ("user::rw-,user:root:r--:1,user:daemon:rw-:7777,group::r--,"
                      "mask::rw-,other::---", ["--numeric-owner"], RESOLVED, None),
    "what follows the permissions": ("user::rw-\t#effective:rw-,user:daemon:r--:1:more,"
                                     "user:7777:rw-,group::r--,mask::rw-,other::---",
                                     [], RESOLVED, None),
    "no mask": ("user::rw-,user:daemon:r--:1,user:7777:rw-,group::r--,other::---",
                [], RESOLVED, None),
    "unknown tag": ("user::rw-,everyone@:rwx:allow,group::r--,other::---", [], None,
                    "f: Warning: Unknown tag in ACL entry `everyone@:rwx:allow'; "
                    "the access ACL is not restored"),
    "malformed entry": ("user::rw-,user:daemon,group::r--,other::---", [], None,
                        "f: Warning: Malformed ACL entry `user:daemon'; "
                        "the access ACL is not restored"),
    "unknown name without an id": (f"user::rw-,user:{GHOST_NAME}:r--,group::r--,other::---",
                                   [], None,
                                   f"f: Warning: ACL entry `user:{GHOST_NAME}:r--' names a user "
                                   "unknown here; the access ACL is not restored"),
    "missing entries": ("user::rw-,other::---", [], None,
                        "f: Warning: The archived access ACL is not a valid ACL; "
                        "it is not restored"),
}


@pytest.mark.skipif(not is_root(), reason="restoring ACLs that name other users needs root")
@pytest.mark.parametrize("case", list(ACL_TEXT_CASES))
def test_archived_acl_texts_are_read_as_written_elsewhere(workdir, case):
    text, options, expected, warning = ACL_TEXT_CASES[case]
    write_file(workdir / "a.stowa", ab.archive(*acl_member(text)))
    r = stowa(*options, "-xf", "a.stowa")
    # A warning at most: the member is extracted whatever its ACL says.
    assert r.status == 0, r
    assert (workdir / "f").read_bytes() == b"data"
    if warning is None:
        assert r.err == b""
    else:
        assert messages(r) == f"stowa: {warning}\n"
    found = xattrs_of(workdir / "f").get("system.posix_acl_access")
    if expected is None:
        assert found is None
        assert os.stat(workdir / "f").st_mode & 0o777 == 0o640
    else:
        if found is None:
            pytest.skip("the file system took no ACL")
        assert acl_entries(found) == acl_entries(expected)


# ---------------------------------------------------------------------------
# What the options cover

def planted_file(root):
    path = write_file(root / "f", b"f")
    for name in ("user.keep", "user.drop", "user.other"):
        set_xattr(path, name, name.encode())
    set_xattr(path, "system.posix_acl_access",
              acl_value(("user_obj", 6, None), ("user", 4, GHOST_UID), ("group_obj", 4, None),
                        ("mask", 4, None), ("other", 4, None)))
    return path


XATTR_KEYS = {b"SCHILY.xattr.user.keep", b"SCHILY.xattr.user.drop", b"SCHILY.xattr.user.other"}
ACL_KEYS = {b"SCHILY.acl.access"}

# Each: the creation options, then the record keys the member carries.
CREATION_CASES = {
    "legacy by default stores none": ([], set()),
    "extended by default stores all": (["--format=extended"], XATTR_KEYS | ACL_KEYS),
    "asked for in legacy": (["--xattrs", "--acls"], XATTR_KEYS | ACL_KEYS),
    "asked for in ustar": (["--format=ustar", "--xattrs"], XATTR_KEYS),
    "refused in extended": (["--format=extended", "--no-xattrs", "--no-acls"], set()),
    "ACLs only": (["--format=extended", "--no-xattrs"], ACL_KEYS),
    "include": (["--xattrs-include=user.k*"], {b"SCHILY.xattr.user.keep"}),
    "include twice": (["--xattrs-include=user.k*", "--xattrs-include=*.drop"],
                      {b"SCHILY.xattr.user.keep", b"SCHILY.xattr.user.drop"}),
    "include then exclude": (["--xattrs-include=user.*", "--xattrs-exclude=*.drop"],
                             {b"SCHILY.xattr.user.keep", b"SCHILY.xattr.user.other"}),
    "exclude alone": (["--xattrs-exclude=user.o*"],
                      {b"SCHILY.xattr.user.keep", b"SCHILY.xattr.user.drop"}),
}


# A directory's attributes go on at the end of the run, through its parent
# directory; what is said about them still names the member.
def test_warnings_about_a_directory_name_the_member(workdir):
    records = {"SCHILY.acl.access": f"user::rwx,user:{GHOST_NAME}:r-x,group::r-x,other::---",
               "SCHILY.xattr.system.nonsense": "x"}
    write_file(workdir / "a.stowa", ab.archive(ab.directory("d"), ab.extended(records),
                                             ab.directory("d/e", magic="posix"),
                                             ab.member("d/e/f", b"data")))
    (workdir / "out").mkdir()
    r = stowa("--xattrs", "--acls", "-xf", "../a.stowa", cwd=workdir / "out")
    assert r.status == 0, r
    assert (workdir / "out/d/e/f").read_bytes() == b"data"
    lines = messages(r).splitlines()
    assert lines, r
    assert all(line.startswith("stowa: d/e: Warning: ") for line in lines), lines
    assert any("names a user unknown here" in line for line in lines), lines


@pytest.mark.parametrize("case", list(CREATION_CASES))
def test_creation_stores_what_the_options_cover(workdir, case):
    options, keys = CREATION_CASES[case]
    planted_file(workdir)
    r = stowa(*options, "-cf", "a.stowa", "f")
    assert (r.status, r.err) == (0, b"")
    members = ab.walk((workdir / "a.stowa").read_bytes())
    assert [m["name"] for m in members] == [b"f"]
    assert set(members[0]["x"]) - {b"mtime"} == keys
    # Asking for them in another format writes the "x" header in front of
    # the member all the same; with nothing to carry there is none.
    if "--format=extended" not in options:
        assert members[0]["types"] == (["x"] if keys else [])


def test_v7_refuses_attributes_with_a_usage_error(workdir):
    write_file(workdir / "f", b"f")
    for option in ("--xattrs", "--acls", "--selinux", "--xattrs-include=user.*"):
        r = stowa("--format=v7", option, "-cf", "a.stowa", "f")
        assert r.status == 2, option
        assert messages(r).startswith("stowa: Extended attributes, ACLs and security labels "
                                      "cannot be stored in the v7 format\n"), option
    assert not (workdir / "a.stowa").exists()


LABEL = b"system_u:object_r:user_tmp_t:s0\0"


@pytest.mark.skipif(not is_root(), reason="setting a security label needs root")
def test_the_security_label_has_its_own_option(workdir):
    set_xattr(write_file(workdir / "f", b"f"), "security.selinux", LABEL)
    set_xattr(workdir / "f", "user.a", b"1")
    label_key = b"SCHILY.xattr.security.selinux"
    for options, stored in ((["--format=extended"], True),
                            (["--format=extended", "--no-selinux"], False),
                            (["--xattrs"], False),
                            (["--selinux"], True)):
        assert stowa(*options, "-cf", "a.stowa", "f").status == 0
        records = walk_records((workdir / "a.stowa").read_bytes())["f"]
        assert (label_key in records) == stored, options
    assert stowa("--format=extended", "-cf", "a.stowa", "f").status == 0
    (workdir / "out").mkdir()
    for options, restored in (([], True), (["--no-selinux"], False)):
        (workdir / "out/f").unlink(missing_ok=True)
        r = stowa(*options, "-xf", "../a.stowa", cwd=workdir / "out")
        assert (r.status, r.err) == (0, b"")
        found = xattrs_of(workdir / "out/f")
        assert found.get("user.a") == b"1"
        assert (found.get("security.selinux") == LABEL) == restored, options


EXTRACTION_CASES = {
    "everything": ([], {"user.keep", "user.drop", "user.other"}),
    "exclude": (["--xattrs-exclude=*.drop"], {"user.keep", "user.other"}),
    "include": (["--xattrs-include=*.keep"], {"user.keep"}),
    "none": (["--no-xattrs"], set()),
}


@pytest.mark.parametrize("case", list(EXTRACTION_CASES))
def test_extraction_restores_what_the_options_cover(workdir, case):
    options, names = EXTRACTION_CASES[case]
    planted_file(workdir)
    assert stowa("--format=extended", "-cf", "a.stowa", "f").status == 0
    (workdir / "out").mkdir()
    r = stowa(*options, "-xf", "../a.stowa", cwd=workdir / "out")
    assert (r.status, r.err) == (0, b"")
    found = xattrs_of(workdir / "out/f")
    assert {n for n in found if n.startswith("user.")} == names
    # The ACL has its own option.
    assert "system.posix_acl_access" in found
    r = stowa("--no-acls", "-xf", "../a.stowa", cwd=workdir / "out")
    assert "system.posix_acl_access" not in xattrs_of(workdir / "out/f")


# ---------------------------------------------------------------------------
# Refusals and hostile records

def x_member(records, name="f", data=b"data"):
    return [ab.extended(records),
            ab.member(name, data, magic="posix", mode=0o644, uname="root", gname="root")]


def test_a_refused_attribute_is_warned_about_once_per_name(workdir):
    if not is_root():
        pytest.skip("switching to an ordinary user needs root")
    records = [("SCHILY.xattr.trusted.t", "1"), ("SCHILY.xattr.user.u", "2")]
    data = ab.archive(*x_member(records, "a"), *x_member(records, "b"))
    write_file(workdir / "a.stowa", data)
    (workdir / "out").mkdir()
    os.chown(workdir / "out", NOBODY, NOGROUP)
    # An ordinary user's default passes trusted.* over; asked for, it is
    # tried, refused, and said once.
    r = stowa("-xf", "../a.stowa", cwd=workdir / "out", user=True)
    assert (r.status, r.err) == (0, b"")
    r = stowa("--xattrs", "--overwrite", "-xf", "../a.stowa", cwd=workdir / "out", user=True)
    assert r.status == 0
    assert messages(r) == "stowa: a: Warning: Cannot set `trusted.t': Operation not permitted\n"
    for name in ("a", "b"):
        assert xattrs_of(workdir / "out" / name) == {"user.u": b"2"}


MIB = 2 ** 20

# Each: the records, the exit status, then a piece of the message (None:
# none) and the attributes the file must end up with.
HOSTILE = {
    # The kernel's ACL names are never set from attribute records: only
    # the ACL records set ACLs, under --acls.
    "an ACL smuggled as an attribute": (
        [("SCHILY.xattr.system.posix_acl_access",
          acl_value(("user_obj", 7, None), ("group_obj", 7, None), ("other", 7, None)))],
        0, None, {}),
    "system namespace": ([("SCHILY.xattr.system.nonsense", "x"), ("SCHILY.xattr.user.ok", "1")],
                         0, "f: Warning: Cannot set `system.nonsense': Operation not supported",
                         {"user.ok": b"1"}),
    "unknown namespace": ([("SCHILY.xattr.bogus.name", "x")], 0,
                          "f: Warning: Cannot set `bogus.name': Operation not supported", {}),
    "no name": ([("SCHILY.xattr.", "x"), ("SCHILY.xattr.user.ok", "1")], 0, None,
                {"user.ok": b"1"}),
    # Within the header's limit, past the kernel's for one value.
    "a 1 MiB value": ([("SCHILY.xattr.user.big", b"v" * (MIB - 100))], 2,
                      "f: Cannot set `user.big': Argument list too long", {}),
    # Over the header's limit: refused unread, the member kept.
    "100,000 records": ([(f"SCHILY.xattr.user.n{i}", "v") for i in range(100000)], 2,
                        "Extended header too large", {}),
    # As many as fit the limit, all of one name: the last value stays.
    "37,000 records of one name": ([("SCHILY.xattr.user.same", str(i % 10)) for i in range(36999)]
                                   + [("SCHILY.xattr.user.same", "last")], 0, None,
                                   {"user.same": b"last"}),
    "an ACL text of 1 MiB": ([("SCHILY.acl.access", "other::---," * (MIB // 11 - 10))], 0,
                             "has 95315 entries, more than any file system takes", {}),
}


@pytest.mark.skipif(not is_root(), reason="the whole table as root: namespaces it may set")
@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_attribute_records(workdir, case):
    records, status, message, expected = HOSTILE[case]
    write_file(workdir / "a.stowa", ab.archive(*x_member(records)))
    r = stowa("-xf", "a.stowa")
    assert r.status == status, r
    if message is None:
        assert r.err == b""
    else:
        text = messages(r)
        assert message in text
        # Said once, and the error's exit status said at the end.
        assert text.count("\n") == (2 if status else 1), text
        assert text.endswith(DELAYED) == bool(status)
    assert (workdir / "f").read_bytes() == b"data"
    assert xattrs_of(workdir / "f") == expected


@pytest.mark.parametrize("failing, shown", [("f", "f"), ("d", "d/")],
                         ids=["through the descriptor", "by name"])
def test_a_file_whose_attributes_cannot_be_read_is_archived_without_them(workdir, failing, shown):
    for path in (write_file(workdir / "f", b"f"), write_file(workdir / "g", b"g")):
        set_xattr(path, "user.a", b"1")
    (workdir / "d").mkdir()
    set_xattr(workdir / "d", "user.a", b"1")
    env = base_env(LD_PRELOAD=str(BUILD_DIR / "tests" / "failing_xattrs.so"),
                   FAILING_XATTRS_PATH=str(workdir / failing),
                   ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    r = run(["stowa", "--xattrs", "-cf", "a.stowa", "d", "f", "g"], env=env)
    assert r.status == 0, r
    assert messages(r) == (f"stowa: {shown}: Warning: Cannot read extended attributes; "
                           "archived without them: Input/output error\n")
    records = walk_records((workdir / "a.stowa").read_bytes())
    for name, member in (("d", "d/"), ("f", "f"), ("g", "g")):
        expected = {} if name == failing else {b"SCHILY.xattr.user.a": b"1"}
        assert records[member] == expected, member


# ---------------------------------------------------------------------------
# Listing, extraction to standard output and comparison leave files alone

def test_comparison_reports_attribute_and_acl_differences(workdir):
    planted_file(workdir)
    assert stowa("--format=extended", "-cf", "a.stowa", "f").status == 0
    r = stowa("-df", "a.stowa")
    assert (r.status, r.out, r.err) == (0, b"", b"")
    os.setxattr(workdir / "f", "user.keep", b"changed")
    # The same mask, so the mode stays: only the named entry changes.
    os.setxattr(workdir / "f", "system.posix_acl_access",
                acl_value(("user_obj", 6, None), ("user", 0, GHOST_UID), ("group_obj", 4, None),
                          ("mask", 4, None), ("other", 4, None)))
    before = xattrs_of(workdir / "f")
    r = stowa("-df", "a.stowa")
    assert r.status == 1
    assert r.text == "f: Extended attributes differ\nf: ACL differs\n"
    # Only what the options cover is compared.
    r = stowa("--no-xattrs", "--no-acls", "-df", "a.stowa")
    assert (r.status, r.text) == (0, "")
    # Neither -d nor -t nor -O put anything on the file.
    stowa("-tvvf", "a.stowa")
    assert stowa("-xOf", "a.stowa").out == b"f"
    assert xattrs_of(workdir / "f") == before


def test_comparison_of_an_archive_without_records_says_nothing_of_attributes(workdir):
    planted_file(workdir)
    assert stowa("-cf", "a.stowa", "f").status == 0
    r = stowa("-df", "a.stowa")
    assert (r.status, r.out) == (0, b"")
    r = stowa("--xattrs", "-df", "a.stowa")
    assert (r.status, r.text) == (1, "f: Extended attributes differ\n")


# ---------------------------------------------------------------------------
# Other operations carry the records with their member

def test_append_concatenate_delete_and_volumes_carry_the_records(workdir):
    for name in ("one", "two", "three"):
        path = write_file(workdir / name, name.encode() * 10000)
        set_xattr(path, "user.name", name.encode())
    assert stowa("--format=extended", "-cf", "a.stowa", "one").status == 0
    assert stowa("--format=extended", "-cf", "b.stowa", "two").status == 0
    assert stowa("-Af", "a.stowa", "b.stowa").status == 0
    assert stowa("--xattrs", "-rf", "a.stowa", "three").status == 0
    expected = {n: {b"SCHILY.xattr.user.name": n.encode()} for n in ("one", "two", "three")}

    def carried(data):
        return {name: {k: v for k, v in records.items() if k.startswith(b"SCHILY")}
                for name, records in walk_records(data).items()}
    assert carried((workdir / "a.stowa").read_bytes()) == expected
    assert stowa("--delete", "-f", "a.stowa", "two").status == 0
    del expected["two"]
    assert carried((workdir / "a.stowa").read_bytes()) == expected

    # A member cut by a volume change keeps its records.
    r = stowa("--format=extended", "-M", "-L", "20", "-cf", "v1.stowa", "-f", "v2.stowa", "one")
    assert r.status == 0, r
    (workdir / "out").mkdir()
    r = stowa("-M", "-xf", "../v1.stowa", "-f", "../v2.stowa", cwd=workdir / "out")
    assert (r.status, r.err) == (0, b"")
    assert (workdir / "out/one").read_bytes() == b"one" * 10000
    assert xattrs_of(workdir / "out/one") == {"user.name": b"one"}


# ---------------------------------------------------------------------------
# Names past PATH_MAX

def chain_fd(top, components, make):
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for component in components:
        if make:
            os.mkdir(component, dir_fd=fd)
        deeper = os.open(component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    return fd


DEEP_CHAIN = ["d" * 200] * 25   # 5,000 bytes of directories


def test_attributes_of_names_past_path_max(workdir):
    fd = chain_fd(workdir, ["src", *DEEP_CHAIN], make=True)
    try:
        os.mkdir("leaf", dir_fd=fd)
        os.close(os.open("file", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        here = f"/proc/self/fd/{fd}"
        set_xattr(f"{here}/leaf", "user.where", b"deep dir")
        set_xattr(f"{here}/leaf", "system.posix_acl_default", DEFAULT_ACL)
        set_xattr(f"{here}/file", "user.where", b"deep file")
    finally:
        os.close(fd)
    r = stowa("--xattrs", "--acls", "-cf", "a.stowa", "src")
    assert (r.status, r.err) == (0, b"")
    (workdir / "out").mkdir()
    r = stowa("-xf", "../a.stowa", cwd=workdir / "out")
    assert (r.status, r.err) == (0, b"")
    fd = chain_fd(workdir / "out", ["src", *DEEP_CHAIN], make=False)
    try:
        here = f"/proc/self/fd/{fd}"
        assert xattrs_of(f"{here}/leaf") == {"user.where": b"deep dir",
                                             "system.posix_acl_default": DEFAULT_ACL}
        assert xattrs_of(f"{here}/file") == {"user.where": b"deep file"}
    finally:
        os.close(fd)
    r = stowa("--xattrs", "--acls", "-df", "../a.stowa", cwd=workdir / "out")
    assert (r.status, r.out, r.err) == (0, b"", b"")

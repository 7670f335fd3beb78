"""Listing archives (-t): the listing line of every member type, long
names, numeric encodings, damaged and truncated archives, zero blocks, -R,
member selection by names, -T lists, exclusions, -K, and crafted headers
that must not steer the reader.

Every archive is built byte by byte with archive_builder."""
import os
import resource
import subprocess

import pytest

import archive_builder as ab
from conftest import SANITIZED, base_env, program, run

STOWA = program("stowa")
WHEN = "2001-09-09 01:46:40"        # ab.DEFAULT_MTIME in UTC


def stowa(*args, **kw):
    kw.setdefault("env", base_env(TZ="UTC"))
    return run(["stowa", *args], **kw)


def write(path, *members, **kw):
    path.write_bytes(ab.archive(*members, **kw))
    return str(path)


def errors(result):
    """Standard error without the program-name prefix, one message a line."""
    prefix = STOWA + ": "
    return [line[len(prefix):] if line.startswith(prefix) else line
            for line in result.errtext.splitlines()]


def names_listed(*args, **kw):
    result = stowa("-t", *args, **kw)
    return result, result.text.splitlines()


# ---------------------------------------------------------------------------
# The listing line

# (member bytes, expected long line)
LINES = [
    (ab.member("plain", b"hello"), f"-rw-r--r-- user/group 5 {WHEN} plain"),
    (ab.member("old", b"x", typeflag="\0", magic="v7", uid=7, gid=8),
     f"-rw-r--r-- 7/8 1 {WHEN} old"),
    (ab.header("olddir/", "\0", mode=0o755), f"drwxr-xr-x user/group 0 {WHEN} olddir/"),
    (ab.directory("dir/"), f"drwxr-xr-x user/group 0 {WHEN} dir/"),
    (ab.header("sym", "2", mode=0o777, linkname="target"),
     f"lrwxrwxrwx user/group 0 {WHEN} sym -> target"),
    # The size field of a hard link is never read.
    (ab.header("hard", "1", size=9999, linkname="plain"),
     f"-rw-r--r-- user/group 0 {WHEN} hard link to plain"),
    (ab.header("tty", "3", mode=0o620, devmajor=4, devminor=65),
     f"crw--w---- user/group 4,65 {WHEN} tty"),
    (ab.header("disk", "4", mode=0o660, devmajor=8, devminor=1),
     f"brw-rw---- user/group 8,1 {WHEN} disk"),
    (ab.header("fifo", "6"), f"prw-r--r-- user/group 0 {WHEN} fifo"),
    (ab.member("contig", b"abc", typeflag="7"), f"Crw-r--r-- user/group 3 {WHEN} contig"),
    (ab.member("sparse", b"ab", typeflag="S", full_size=123456),
     f"-rw-r--r-- user/group 123456 {WHEN} sparse"),
    (ab.header("label", "V", mode=0), f"V--------- user/group 0 {WHEN} label--Volume Header--"),
    (ab.member("cont", b"z", typeflag="M", volume_offset=1234),
     f"Mrw-r--r-- user/group 1 {WHEN} cont--Continued at byte 1234--"),
    (ab.member("names", b"", typeflag="N"),
     f"Nrw-r--r-- user/group 0 {WHEN} names--Mangled file names--"),
    (ab.header("odd", "Q"), f"?rw-r--r-- user/group 0 {WHEN} odd unknown file type `Q'"),
    (ab.header("setid", "0", mode=0o7755), f"-rwsr-sr-t user/group 0 {WHEN} setid"),
    (ab.header("setid-noexec", "0", mode=0o7644), f"-rwSr-Sr-T user/group 0 {WHEN} setid-noexec"),
    # Bytes above 127 make the signed sum differ from the unsigned one.
    (ab.member("sum", b"q", signed_checksum=True, linkname=b"\xe9\xe9\xe9"),
     f"-rw-r--r-- user/group 1 {WHEN} sum"),
    (ab.member("new\nline", b""), f"-rw-r--r-- user/group 0 {WHEN} new\\nline"),
]


@pytest.mark.parametrize("member,line", LINES, ids=[line.split()[-1] for _, line in LINES])
def test_long_line_of_each_type(workdir, member, line):
    archive = write(workdir / "a", member)
    result = stowa("-tvf", archive)
    assert (result.status, result.errtext) == (0, "")
    # The column holding owner, group and size starts 18 wide.
    mode, owner_group, rest = line.split(" ", 2)
    size, rest = rest.split(" ", 1)
    pad = max(0, 18 - (len(owner_group) + len(size)))
    assert result.text == f"{mode} {owner_group} {' ' * pad}{size} {rest}\n"


def test_names_only_without_v(workdir):
    archive = write(workdir / "a", ab.member("a", b"1"), ab.directory("d/"),
                    ab.header("d/s", "2", linkname="a"), ab.member("sp ace", b""))
    result = stowa("-tf", archive)
    assert (result.status, result.text, result.errtext) == (0, "a\nd/\nd/s\nsp ace\n", "")


def test_column_widens_with_the_first_longer_entry_and_stays(workdir):
    archive = write(workdir / "a",
                    ab.member("one", b"1"),
                    ab.member("two", b"22", uname="a-much-longer-user-name"),
                    ab.member("three", b"333"))
    result = stowa("-tvf", archive)
    # The width counts owner, group, size and one: 4 + 5 + 1 + 1 = 11 fills
    # 18 with 7 blanks; the second line needs 30.
    assert result.text.splitlines() == [
        f"-rw-r--r-- user/group {' ' * 7}1 {WHEN} one",
        f"-rw-r--r-- a-much-longer-user-name/group 2 {WHEN} two",
        f"-rw-r--r-- user/group {' ' * 19}3 {WHEN} three",
    ]


def test_numeric_owner_and_headers_without_names(workdir):
    archive = write(workdir / "a",
                    ab.member("n", b"", uid=1234, gid=99),
                    ab.member("empty-names", b"", uid=5, gid=6, uname="", gname=""))
    result = stowa("-tv", "--numeric-owner", "-f", archive)
    assert [line.split()[1] for line in result.text.splitlines()] == ["1234/99", "5/6"]
    result = stowa("-tvf", archive)
    assert [line.split()[1] for line in result.text.splitlines()] == ["user/group", "5/6"]


def test_base256_size_and_ids(workdir):
    archive = write(workdir / "a",
                    ab.member("big-ids", b"hello", size=ab.base256(5, 12),
                              uid=ab.base256(2097152, 8), gid=ab.base256(4000000000, 8)),
                    ab.member("after", b""))
    result = stowa("-tv", "--numeric-owner", "-f", archive)
    assert (result.status, result.errtext) == (0, "")
    assert result.text.splitlines() == [
        f"-rw-r--r-- 2097152/4000000000 5 {WHEN} big-ids",
        f"-rw-r--r-- 1000/1000 {' ' * 9}0 {WHEN} after",
    ]


def test_local_time_and_time_zone(workdir):
    archive = write(workdir / "a", ab.member("t", b"", mtime=0))
    result = stowa("-tvf", archive, env=base_env(TZ="EST5"))
    assert "1969-12-31 19:00:00 t" in result.text


# ---------------------------------------------------------------------------
# Long names and POSIX prefixes

@pytest.mark.parametrize("length", [99, 100, 511, 512, 1500])
def test_long_names_of_every_size(workdir, length):
    name = ("d/" * length)[:length - 1] + "f"
    archive = write(workdir / "a", ab.long_name(name, b"data"), ab.member("next", b"x"))
    result = stowa("-tf", archive)
    assert (result.status, result.errtext) == (0, "")
    assert result.text == f"{name}\nnext\n"


def test_long_link_target(workdir):
    target = "t" * 300
    archive = write(workdir / "a", ab.long_record(target, "K"),
                    ab.header("link", "2", linkname=target[:99]), ab.member("next", b""))
    result = stowa("-tvf", archive)
    assert result.text.splitlines()[0].endswith(f"link -> {target}")
    assert result.text.splitlines()[1].endswith("next")


def test_long_records_belong_to_the_next_member_only(workdir):
    archive = write(workdir / "a", ab.long_name("L" * 120, b""), ab.member("short", b""))
    assert stowa("-tf", archive).text == "L" * 120 + "\nshort\n"


def test_posix_prefix_is_joined_and_never_read_as_sparse_flag(workdir):
    # A prefix of 150 bytes reaches byte 482, where the legacy layout keeps
    # its "extension blocks follow" flag.
    prefix = "p" * 150
    archive = write(workdir / "a",
                    ab.member("c", b"abc", magic="posix", prefix=prefix.encode()),
                    ab.member("x", b"", magic="posix", prefix=b"a/b"),
                    ab.member("after", b"", magic="posix"))
    result = stowa("-tf", archive)
    assert (result.status, result.errtext) == (0, "")
    assert result.text == f"{prefix}/c\na/b/x\nafter\n"


def test_legacy_magic_ignores_the_prefix_area(workdir):
    archive = write(workdir / "a", ab.member("name", b"", atime=5))
    assert stowa("-tf", archive).text == "name\n"


# ---------------------------------------------------------------------------
# Damage, ends and zero blocks

def test_bad_checksum_first_middle_and_twice(workdir):
    good = [ab.member(n, b"x") for n in "abcde"]
    data = ab.archive(*good)
    # Blocks: a=0,1 b=2,3 c=4,5 d=6,7 e=8,9. Damage a, then c and d.
    data = ab.corrupt_checksum(data, 0)
    data = ab.corrupt_checksum(data, 4)
    data = ab.corrupt_checksum(data, 6)
    (workdir / "a").write_bytes(data)
    result = stowa("-tf", "a")
    assert result.text == "b\ne\n"
    assert errors(result) == ["This does not look like a stowa archive",
                              "Skipping to next header",
                              "Skipping to next header",
                              "Error exit delayed from previous errors"]
    assert result.status == 2


@pytest.mark.parametrize("args", [["-tf"], ["-tvf"], ["-tRf"]], ids=["names", "long", "blocks"])
def test_listing_and_messages_keep_their_order_in_one_stream(workdir, args):
    # Listing lines are buffered, but each message on standard error must
    # still follow the lines of the members before it and precede the rest.
    data = ab.archive(*[ab.member(n, b"x") for n in "abcde"])
    data = ab.corrupt_checksum(data, 4)
    (workdir / "a").write_bytes(ab.cut(data, 9 * 512 + 100))
    proc = subprocess.run([STOWA, *args, "a"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=base_env(TZ="UTC"))
    lines = [line.split()[-1] if not line.startswith(STOWA) else line[len(STOWA) + 2:]
             for line in proc.stdout.decode().splitlines()]
    assert lines == ["a", "b", "Skipping to next header", "d", "e",
                     "Unexpected EOF in archive", "Error is not recoverable: exiting now"]
    assert proc.returncode == 2


def test_random_bytes_are_not_an_archive(workdir):
    (workdir / "a").write_bytes(bytes((i * 7 + 13) % 251 + 1 for i in range(4096)))
    result = stowa("-tf", "a")
    assert result.text == ""
    # -t counts as one -v, so the short first record is reported.
    assert errors(result) == ["Record size = 8 blocks",
                              "This does not look like a stowa archive",
                              "Skipping to next header",
                              "Error exit delayed from previous errors"]
    assert result.status == 2


def test_empty_file_lists_nothing(workdir):
    (workdir / "a").write_bytes(b"")
    result = stowa("-tf", "a")
    assert (result.status, result.text, result.errtext) == (0, "", "")


def test_archive_cut_inside_member_data_is_fatal(workdir):
    data = ab.archive(ab.member("a", b"1"), ab.member("big", b"z" * 5000), end=False, record=0)
    (workdir / "a").write_bytes(ab.cut(data, 3 * 512))
    result = stowa("-tf", "a")
    assert result.text == "a\nbig\n"
    assert errors(result) == ["Record size = 3 blocks",
                              "Unexpected EOF in archive",
                              "Error is not recoverable: exiting now"]
    assert result.status == 2


def test_archive_without_end_marker_ends_at_the_last_block(workdir):
    data = ab.archive(ab.member("a", b"1"), ab.member("b", b"2"), end=False, record=0)
    (workdir / "a").write_bytes(data)
    result = stowa("-tf", "a")
    assert (result.status, result.text, errors(result)) == (0, "a\nb\n",
                                                            ["Record size = 4 blocks"])


def test_long_name_cut_short(workdir):
    data = ab.archive(ab.long_name("n" * 1500, b""), end=False, record=0)
    (workdir / "a").write_bytes(ab.cut(data, 2 * 512))
    result = stowa("-tf", "a")
    assert "Unexpected EOF in archive" in errors(result)
    assert result.status == 2


def test_zero_blocks_end_the_archive_unless_ignored(workdir):
    first = ab.archive(ab.member("a", b"1"), record=0)
    second = ab.archive(ab.member("b", b"2"))
    (workdir / "a").write_bytes(first + second)
    assert stowa("-tf", "a").text == "a\n"
    result = stowa("-tif", "a")
    assert (result.status, result.text) == (0, "a\nb\n")


def test_block_numbers(workdir):
    write(workdir / "a", ab.member("a", b"x" * 600), ab.long_name("L" * 200, b""),
          ab.directory("d/"))
    result = stowa("-tRf", "a")
    assert result.text.splitlines() == [
        "block 0: a", "block 5: " + "L" * 200, "block 6: d/", "block 7: ** Block of NULs **"]
    result = stowa("-tvRf", "a")
    assert result.text.splitlines()[0] == f"block 0: -rw-r--r-- user/group      600 {WHEN} a"


def test_block_numbers_with_ignore_zeros_reach_the_end(workdir):
    (workdir / "a").write_bytes(ab.archive(ab.member("a", b""), record=0))
    result = stowa("-tiRf", "a")
    assert result.text.splitlines() == [
        "block 0: a", "block 1: ** Block of NULs **", "block 2: ** Block of NULs **",
        "block 3: ** End of File **"]


# ---------------------------------------------------------------------------
# Selection by names

ARCHIVE_NAMES = ["dir/", "dir/a.c", "dir/sub/b.c", "dirt", "src/x.c", "top.c", "a[1]"]


@pytest.fixture
def named_archive(workdir):
    members = [ab.directory(n) if n.endswith("/") else ab.member(n, b"") for n in ARCHIVE_NAMES]
    return write(workdir / "a", *members)


@pytest.mark.parametrize("names,listed", [
    (["dir"], ["dir/", "dir/a.c", "dir/sub/b.c"]),
    (["dir/"], ["dir/", "dir/a.c", "dir/sub/b.c"]),
    (["dir/sub"], ["dir/sub/b.c"]),
    (["*.c"], ["dir/a.c", "dir/sub/b.c", "src/x.c", "top.c"]),
    (["d*t"], ["dirt"]),
    (["?op.c"], ["top.c"]),
    (["a[1]"], []),                 # a pattern: the class [1] matches "1"
    (["a\\[1]"], ["a[1]"]),         # an escaped bracket is literal to the matcher
    (["dirt", "top.c"], ["dirt", "top.c"]),
])
def test_names_select_members(named_archive, names, listed):
    result = stowa("-tf", named_archive, *names)
    assert result.text.splitlines() == listed


def test_no_recursion_keeps_the_prefix_rule_but_not_pattern_prefixes(named_archive):
    assert stowa("-tf", named_archive, "--no-recursion", "dir").text.splitlines() == \
        ["dir/", "dir/a.c", "dir/sub/b.c"]
    assert stowa("-tf", named_archive, "--no-recursion", "d*").text.splitlines() == \
        ["dir/", "dir/a.c", "dir/sub/b.c", "dirt"]
    assert stowa("-tf", named_archive, "--no-recursion", "src").text.splitlines() == ["src/x.c"]


def test_names_not_found_are_reported(named_archive):
    result = stowa("-tf", named_archive, "dirt", "missing", "mi:ss")
    assert result.text == "dirt\n"
    assert errors(result) == ["missing: Not found in archive",
                              "mi\\:ss: Not found in archive",
                              "Error exit delayed from previous errors"]
    assert result.status == 2


def test_same_order_reports_names_never_reached(named_archive):
    result = stowa("-tsf", named_archive, "dirt", "top.c", "later")
    assert result.text == "dirt\ntop.c\n"
    assert errors(result)[:1] == ["later: Not found in archive"]
    assert result.status == 2


def test_starting_file(named_archive):
    result = stowa("-tf", named_archive, "-K", "dirt")
    assert (result.status, result.text.splitlines()) == (0, ["dirt", "src/x.c", "top.c", "a[1]"])


def test_omitted_directories(named_archive):
    result = stowa("-tf", named_archive, "--show-omitted-dirs", "top.c")
    assert result.text == "top.c\n"
    assert errors(result) == ["dir/: Omitting"]
    assert result.status == 0


def test_newer_than_a_date_file(workdir):
    (workdir / "stamp").write_bytes(b"")
    os.utime(workdir / "stamp", (ab.DEFAULT_MTIME, ab.DEFAULT_MTIME))
    write(workdir / "a", ab.member("old", b"", mtime=ab.DEFAULT_MTIME - 1),
          ab.member("same", b""), ab.header("vol", "V", mtime=5),
          ab.member("new", b"", mtime=ab.DEFAULT_MTIME + 1))
    result = stowa("-t", "-N", "./stamp", "-f", "a")
    assert (result.status, result.text) == (0, "same\nvol\nnew\n")


# ---------------------------------------------------------------------------
# -T lists

@pytest.mark.parametrize("content,terminator_option,listed,missing", [
    (b"top.c\ndirt\n", [], ["dirt", "top.c"], []),
    (b"top.c\ndirt", [], ["dirt", "top.c"], []),              # no final newline
    (b"top.c\n\ndirt\n", [], ["dirt", "top.c"], [""]),        # empty line: empty name
    (b"top.c\0dir/sub\0", ["--null"], ["dir/sub/b.c", "top.c"], []),
    (b"top.c \n", [], [], ["top.c "]),                         # blanks are kept
    (b"dir//\n", [], ["dir/", "dir/a.c", "dir/sub/b.c"], []),  # trailing slashes go
])
def test_names_from_a_list_file(named_archive, workdir, content, terminator_option, listed,
                                missing):
    (workdir / "list").write_bytes(content)
    result = stowa("-tf", named_archive, "-T", "list", *terminator_option)
    assert result.text.splitlines() == listed
    assert errors(result)[:len(missing)] == [f"{m}: Not found in archive" for m in missing]
    assert result.status == (2 if missing else 0)


def test_list_from_standard_input(named_archive):
    result = stowa("-tf", named_archive, "-T", "-", input=b"dirt\n")
    assert (result.status, result.text) == (0, "dirt\n")


def test_list_file_that_cannot_be_opened(named_archive):
    result = stowa("-tf", named_archive, "-T", "no-such-list")
    assert errors(result)[0].startswith("no-such-list: Cannot open")
    assert result.status == 2


def test_list_ending_in_chdir_is_fatal(named_archive, workdir):
    (workdir / "list").write_bytes(b"dirt\n-C\n")
    result = stowa("-tf", named_archive, "-T", "list")
    assert errors(result) == ["Missing file name after -C", "Error is not recoverable: exiting now"]
    assert result.status == 2


def test_chdir_inside_a_list_is_an_ordinary_name_under_null(named_archive, workdir):
    (workdir / "list").write_bytes(b"-C\0nowhere\0top.c\0")
    result = stowa("-tf", named_archive, "-T", "list", "--null")
    assert result.text == "top.c\n"
    assert errors(result)[:2] == ["-C: Not found in archive", "nowhere: Not found in archive"]


def test_chdir_inside_a_list_enters_the_directory(named_archive, workdir):
    # The directory is entered when a member of its names matches; a
    # directory that does not exist ends the run then.
    (workdir / "list").write_bytes(b"dirt\n-C\nnowhere\ntop.c\n")
    result = stowa("-tf", named_archive, "-T", "list")
    assert result.text == "dirt\n"
    assert errors(result)[0].startswith("nowhere: Cannot chdir")
    assert result.status == 2


# ---------------------------------------------------------------------------
# Exclusions

EXCLUDE_NAMES = ["b", "a/b", "ab", "b/c", "x/B", "o/*.o", "x.o", "dir/sub/x.o", "a//b"]


@pytest.fixture
def exclude_archive(workdir):
    return write(workdir / "a", *[ab.member(n, b"") for n in EXCLUDE_NAMES])


@pytest.mark.parametrize("options,kept", [
    (["--exclude", "b"], ["ab", "x/B", "o/*.o", "x.o", "dir/sub/x.o"]),
    (["--anchored", "--exclude", "b"], ["a/b", "ab", "x/B", "o/*.o", "x.o", "dir/sub/x.o",
                                          "a//b"]),
    # Flags apply to the patterns that follow them only.
    (["--exclude", "b", "--anchored"], ["ab", "x/B", "o/*.o", "x.o", "dir/sub/x.o"]),
    (["--ignore-case", "--exclude", "b"], ["ab", "o/*.o", "x.o", "dir/sub/x.o"]),
    (["--exclude", "*.o"], ["b", "a/b", "ab", "b/c", "x/B", "a//b"]),
    (["--no-wildcards", "--exclude", "*.o"], ["b", "a/b", "ab", "b/c", "x/B", "x.o",
                                              "dir/sub/x.o", "a//b"]),
    (["--anchored", "--exclude", "*.o"], ["b", "a/b", "ab", "b/c", "x/B", "a//b"]),
    (["--anchored", "--no-wildcards-match-slash", "--exclude", "*.o"],
     ["b", "a/b", "ab", "b/c", "x/B", "o/*.o", "dir/sub/x.o", "a//b"]),
    (["--no-recursion", "--exclude", "b"], ["ab", "b/c", "x/B", "o/*.o", "x.o",
                                            "dir/sub/x.o"]),
])
def test_exclusion_flags(exclude_archive, options, kept):
    result = stowa("-tf", exclude_archive, *options)
    assert (result.status, result.text.splitlines()) == (0, kept)


def test_exclusions_from_a_file_and_from_standard_input(exclude_archive, workdir):
    (workdir / "pats").write_bytes(b"ab\n*.o")
    result = stowa("-tf", exclude_archive, "-X", "pats")
    assert result.text.splitlines() == ["b", "a/b", "b/c", "x/B", "a//b"]
    result = stowa("-tf", exclude_archive, "-X", "-", input=b"b\n")
    assert result.text.splitlines() == ["ab", "x/B", "o/*.o", "x.o", "dir/sub/x.o"]


def test_excluded_names_are_still_matched_by_name_first(exclude_archive):
    result = stowa("-tf", exclude_archive, "--exclude", "*.o", "x.o", "b")
    # x.o is found (no "Not found") but excluded from the listing.
    assert (result.status, result.text, result.errtext) == (0, "b\nb/c\n", "")


# ---------------------------------------------------------------------------
# Crafted headers

def test_numeric_fields_are_read_within_their_width(workdir):
    # mode, uid and size hold digits up to their last byte; reading on
    # would take digits from the following fields.
    write(workdir / "a",
          ab.member("f", b"hello", mode=b"00000644", uid=b"00001750", gid=b"00001751",
                    size=b"000000000005", mtime=b"07346545000 "),
          ab.member("next", b""))
    result = stowa("-tv", "--numeric-owner", "-f", "a")
    assert (result.status, result.errtext) == (0, "")
    assert result.text.splitlines()[0] == f"-rw-r--r-- 1000/1001 {' ' * 8}5 {WHEN} f"
    assert result.text.splitlines()[1].endswith(" next")


def test_base64_fields_are_read_within_their_width_and_warned_once(workdir):
    write(workdir / "a",
          ab.member("f", b"", size=b"+AAAAAAAAAAA", mtime=b"+AAAAAAAAAAA"),
          ab.member("g", b"", mtime=b"+A" + b"\0" * 10))
    result = stowa("-tvf", "a")
    assert errors(result) == ["Archive contains obsolescent base-64 headers"]
    assert [line.split()[2:4] for line in result.text.splitlines()] == [
        ["0", "1970-01-01"], ["0", "1970-01-01"]]
    assert result.status == 0


def test_most_negative_base256_size_is_out_of_range(workdir):
    most_negative = b"\xff\xff\xff\xff\x80" + b"\0" * 7
    write(workdir / "a", ab.header("neg", size=most_negative), ab.member("next", b"x"))
    result = stowa("-tf", "a")
    assert errors(result)[0] == \
        "Archive value -9223372036854775808 is out of off_t range 0..9223372036854775807"
    assert result.text == "neg\nnext\n"
    assert result.status == 2


def test_user_and_group_names_of_32_bytes_without_nul(workdir):
    uname, gname = "u" * 32, "g" * 32
    block = bytearray(ab.header("f", uname=uname, gname=gname))
    # devmajor follows gname: give it digits so that a reader that runs on
    # past 32 bytes would show them.
    block[329:337] = b"0000007\0"
    write(workdir / "a", bytes(ab.set_checksum(block)))
    result = stowa("-tvf", "a")
    assert result.text.split()[1] == f"{uname}/{gname}"


@pytest.mark.parametrize("size", [2 ** 31, 2 ** 32 - 1])
def test_huge_long_name_size_costs_only_what_the_archive_holds(workdir, size):
    data = ab.set_field(ab.long_record("n" * 10), 0, "size", ab.octal(size, 12))
    (workdir / "a").write_bytes(ab.archive(data))

    def small_address_space():
        limit = 512 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    if SANITIZED:
        pytest.skip("the sanitizers reserve more address space than the limit")
    import subprocess
    proc = subprocess.run([STOWA, "-tf", "a"], capture_output=True, env=base_env(),
                          preexec_fn=small_address_space, timeout=60)
    assert b"Unexpected EOF in archive" in proc.stderr
    assert b"memory exhausted" not in proc.stderr
    assert proc.returncode == 2


def test_long_name_size_beyond_32_bits_is_refused(workdir):
    data = ab.set_field(ab.long_record("n" * 10), 0, "size", ab.base256(2 ** 40, 12))
    (workdir / "a").write_bytes(ab.archive(data))
    result = stowa("-tf", "a")
    assert errors(result) == [
        "Long name of 1099511627776 bytes is over the limit of 1048576; member skipped",
        "Unexpected EOF in archive", "Error is not recoverable: exiting now"]
    assert result.status == 2


def test_sparse_extension_blocks_are_skipped_before_the_data(workdir):
    def extension(more):
        block = bytearray(ab.BLOCK)
        block[0:12] = ab.octal(4096, 12)
        block[12:24] = ab.octal(1, 12)
        block[504] = more
        return bytes(block)

    sparse = ab.header("holes", "S", size=600, full_size=9000, map_extended=b"\1")
    write(workdir / "a", sparse, extension(1), extension(0), ab.pad(b"d" * 600),
          ab.member("after", b""))
    result = stowa("-tvf", "a")
    assert (result.status, result.errtext) == (0, "")
    lines = result.text.splitlines()
    assert lines[0] == f"-rw-r--r-- user/group {' ' * 4}9000 {WHEN} holes"
    assert lines[1].endswith(" after")
    assert len(lines) == 2


def test_flipped_type_flag_changes_the_listing(workdir):
    data = ab.archive(ab.member("f", b"abc"))
    (workdir / "a").write_bytes(ab.flip_type(data, 0, "6"))
    result = stowa("-tvf", "a")
    # A FIFO header still carries its size: its data blocks are skipped.
    assert result.text.startswith("prw-r--r--")
    assert result.status == 0


def test_incremental_directory_listing_copies_the_manifest(workdir):
    manifest = b"Yfile\0Dsub\0Nold\0\0"
    write(workdir / "a", ab.member("dir/", manifest, typeflag="D", mode=0o755),
          ab.member("after", b""))
    result = stowa("-tG", "-f", "a")
    assert result.out == b"dir/\n" + manifest + b"\nafter\n"
    assert result.status == 0


# The judgement extraction makes of an entry list before it prunes: a
# listing gives it as a warning and still shows every entry.
@pytest.mark.parametrize("entries, problem", [
    (b"Yok\0Y../victim\0", "a name holding a slash"),
    (b"D..\0Yok\0", "a name . or .."),
    (b"Yok\0Y\0", "an empty name"),
])
@pytest.mark.parametrize("options", [["-tG"], ["-tGv"]], ids=["names", "long"])
def test_a_corrupt_entry_list_is_listed_with_a_warning(workdir, entries, problem, options):
    write(workdir / "a", ab.member("dir/", entries + b"\0", typeflag="D", mode=0o755),
          ab.member("after", b""))
    result = stowa(*options, "-f", "a")
    assert result.status == 0, result
    assert errors(result) == [f"dir/: Corrupt entry list: {problem}"]
    lines = result.out.split(b"\n")
    assert lines[1] == entries + b"\0" and lines[2].endswith(b"after"), result.out


# ---------------------------------------------------------------------------
# Headers this program writes, listed back

def test_times_past_32_bits_list_as_dates(workdir):
    # Octal times are read as they stand, up to 2242; base-256 beyond and
    # before 1970.
    write(workdir / "a",
          ab.member("octal", mtime=b"37777777777\0"),       # 2106-02-07 06:28:15
          ab.member("late", mtime=4102444800),               # 2100-01-01
          ab.member("early", mtime=-2208988800))             # 1900-01-01
    result = stowa("-tvf", "a", env=base_env(TZ="UTC"))
    assert result.status == 0, result
    assert "2106-02-07 06:28:15 octal" in result.text
    assert "2100-01-01 00:00:00 late" in result.text
    assert "1900-01-01 00:00:00 early" in result.text


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file away needs root")
def test_uid_beyond_strict_octal_is_substituted(workdir):
    (workdir / "f").write_bytes(b"")
    os.chown(workdir / "f", 2097152, 0)
    result = stowa("-c", "--posix", "-f", "out.a", "f",
                   env=base_env(TZ="UTC", POSIXLY_CORRECT="1"))
    nobody = errors(result)[0].rsplit(" ", 1)[1]
    assert errors(result) == [
        f"value 2097152 out of uid_t range 0..2097151; substituting {nobody}"]
    assert result.status == 0
    listed = stowa("-tv", "--numeric-owner", "-f", "out.a")
    assert listed.text.split()[1] == f"{nobody}/0"
    # The default format keeps the id in base-256.
    stowa("-cf", "legacy.a", "f")
    listed = stowa("-tv", "--numeric-owner", "-f", "legacy.a")
    assert listed.text.split()[1] == "2097152/0"


def test_verbose_creation_shows_whole_long_names_and_targets(workdir):
    target = "t" * 150
    name = "n" * 120
    os.symlink(target, workdir / name)
    result = stowa("-cvvf", "out.a", name)
    assert result.status == 0
    line = result.text.splitlines()[0]
    assert line.startswith("lrwxrwxrwx ")
    assert line.endswith(f" {name} -> {target}")
    assert stowa("-tvf", "out.a").text.splitlines()[0].split(" ", 2)[2] == \
        line.split(" ", 2)[2]


@pytest.mark.parametrize("name, locale, listed, loads_locale", [
    (b"plain/name", "C.UTF-8", b"plain/name\n", False),
    (b"caf\xc3\xa9", "C.UTF-8", b"caf\xc3\xa9\n", True),
    (b"caf\xc3\xa9", "C", b"caf\\303\\251\n", False),
    (b"tab\there", "C.UTF-8", b"tab\\there\n", False),
], ids=["ascii", "utf-8 name in utf-8", "utf-8 name in C", "escaped ascii"])
def test_locale_is_loaded_when_a_name_needs_it(workdir, name, locale, listed, loads_locale):
    # A listing of plain names starts without reading the locale files; a
    # name that only the locale can tell printable or not loads them first.
    data = ab.archive(ab.member(name, b"x"))
    (workdir / "a").write_bytes(data)
    env = {k: v for k, v in base_env().items() if not k.startswith("LC_") and k != "LANGUAGE"}
    env["LANG"] = locale
    trace = workdir / "trace"
    proc = subprocess.run(["strace", "-f", "-e", "trace=openat,open", "-o", str(trace),
                           STOWA, "-tf", "a"], capture_output=True, env=env)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, listed, b"")
    assert ("/usr/lib/locale/" in trace.read_text()) == loads_locale


# ---------------------------------------------------------------------------
# --full-time, --utc and --quoting-style: how times and names are shown.

@pytest.mark.parametrize("options, tz, shown", [
    ([], "UTC", "2001-09-09 01:46:40 "),
    (["--full-time"], "UTC", "2001-09-09 01:46:40.250000000 "),
    ([], "JST-9", "2001-09-09 10:46:40 "),
    (["--utc"], "JST-9", "2001-09-09 01:46:40 "),
    (["--utc", "--full-time"], "JST-9", "2001-09-09 01:46:40.250000000 "),
])
def test_listed_times(workdir, options, tz, shown):
    # The fraction comes from an extended header; the plain member has none.
    path = write(workdir / "a.stowa",
                 ab.extended({"mtime": f"{ab.DEFAULT_MTIME}.25"}), ab.member("frac"),
                 ab.member("whole"))
    r = stowa("-tvf", path, *options, env=base_env(TZ=tz))
    assert (r.status, r.err) == (0, b""), r
    lines = r.text.splitlines()
    assert shown + "frac" in lines[0]
    whole = shown.replace(".250000000", ".000000000") + "whole"
    assert whole in lines[1]


NASTY = "a b'c\td"


@pytest.mark.parametrize("style, shown", [
    ("literal", "a b'c\td"),
    ("shell", "'a b'\\''c\td'"),
    ("shell-always", "'a b'\\''c\td'"),
    ("c", '"a b\'c\\td"'),
    ("escape", "a b'c\\td"),
])
def test_quoting_style(workdir, style, shown):
    path = write(workdir / "a.stowa", ab.member(NASTY), ab.member("plain"))
    r = stowa("-tf", path, f"--quoting-style={style}")
    assert (r.status, r.err) == (0, b""), r
    plain = {"shell-always": "'plain'", "c": '"plain"'}.get(style, "plain")
    assert r.text == f"{shown}\n{plain}\n"
    # Messages quote names the same way; the owner in a long listing stays
    # in the escape style.
    r = stowa("-tvf", path, f"--quoting-style={style}", "plain", "missing b")
    assert r.status == 2
    missing = {"shell": "'missing b'", "shell-always": "'missing b'",
               "c": '"missing b"'}.get(style, "missing b")
    assert f"{missing}: Not found in archive" in r.errtext
    assert r.text.startswith("-rw-r--r-- user/group ")


@pytest.mark.parametrize("style", ["locale", "clocale", "bogus", ""])
def test_quoting_style_refused(workdir, style):
    path = write(workdir / "a.stowa", ab.member("x"))
    r = stowa("-tf", path, f"--quoting-style={style}")
    assert (r.status, r.out) == (2, b"")
    assert "Invalid quoting style (literal, shell, shell-always, c or escape)" in r.errtext

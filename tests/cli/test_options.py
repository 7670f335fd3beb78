"""The archiver's command line: usage errors, option bundles, STOWA_OPTIONS,
abbreviations, obsolete names, standard-input claims, help and version."""
import fcntl
import os
import subprocess
import termios

import pytest

from archive_builder import archive, cut, directory, member
from conftest import base_env, program, run

STOWA = program("stowa")
HINT = f"Try `{STOWA} --help' for more information.\n"


def usage_error(message):
    """Standard error of a usage error: the message, then the hint."""
    return f"{STOWA}: {message}\n{HINT}"


def stowa(*args, env=None, **kw):
    return run(["stowa", *args], env=env if env is not None else base_env(), **kw)


@pytest.fixture
def empty_archive(workdir):
    """One record of zeros: a valid archive without members."""
    path = workdir / "empty.st"
    path.write_bytes(bytes(10240))
    return path


# (arguments, extra environment, message)
# "-" cannot be reopened at a volume change, so it may only open the set.
STDIO_VOLUME = "`-f -' can only be the first volume, with the later ones named by more -f options"

USAGE_ERRORS = [
    ([], {}, "You must specify one of the `-Acdtrux' options"),
    (["-t", "-x"], {}, "You may not specify more than one `-Acdtrux' option"),
    (["--create", "--delete"], {}, "You may not specify more than one `-Acdtrux' option"),
    (["-d", "-A"], {}, "You may not specify more than one `-Acdtrux' option"),
    (["-c", "-z", "-j", "x"], {}, "Conflicting compression options"),
    (["-c", "-Z", "--use-compress-program=gzip", "x"], {}, "Conflicting compression options"),
    (["-c", "-J", "--zstd", "x"], {}, "Conflicting compression options"),
    (["-c", "--lz4", "--lzip", "x"], {}, "Conflicting compression options"),
    (["-c", "--use-compress-program=zstd -19", "--zstd", "x"], {},
     "Conflicting compression options"),
    # The suffix chooses as an option would, and meets the same check.
    (["-c", "-a", "-z", "-f", "out.zst", "x"], {}, "Conflicting compression options"),
    (["-c", "-o", "--posix", "x"], {}, "Conflicting archive format options"),
    (["-c", "--posix", "--portability", "x"], {}, "Conflicting archive format options"),
    (["-c"], {}, "Cowardly refusing to create an empty archive"),
    (["-c", "-C", "/tmp"], {}, "Cowardly refusing to create an empty archive"),
    (["-t", "-b", "0"], {}, "0: Invalid blocking factor"),
    (["-t", "-b", "-1"], {}, "-1: Invalid blocking factor"),
    (["-t", "-b", "8388608"], {}, "8388608: Invalid blocking factor"),
    (["-t", "-b", "12k"], {}, "12k: Invalid blocking factor"),
    (["-t", "--record-size=1000"], {}, "Record size must be a multiple of 512."),
    (["-t", "--record-size=4294967296"], {}, "4294967296: Invalid record size"),
    (["-t", "--record-size=10k"], {}, "10k: Invalid record size"),
    (["-t", "-L", "10x"], {}, "10x: Invalid tape length"),
    (["-t", "-3"], {}, "Options `-[0-7][lmh]' not supported by *this* stowa"),
    (["-t", "-y"], {}, "Warning: the -y option is not supported; perhaps you meant -j?"),
    (["-t", "-f", "a", "-f", "b"], {}, "Multiple archive files requires `-M' option"),
    (["-r", "x"], {}, "Options `-Aru' are incompatible with `-f -'"),
    (["-u", "-f", "-", "x"], {}, "Options `-Aru' are incompatible with `-f -'"),
    (["-A", "-M", "-f", "a", "-f", "-", "x"], {}, "Options `-Aru' are incompatible with `-f -'"),
    (["-r", "x"], {"TAPE": "-"}, "Options `-Aru' are incompatible with `-f -'"),
    (["-c", "-g", "state", "-N", "/", "x"], {}, "Cannot combine --listed-incremental with --newer"),
    (["-c", "-N", "/", "--newer-mtime", "/", "x"], {}, "More than one threshold date"),
    (["-c", "-V", "l", "-o", "x"], {}, "VORIX features wanted on incompatible archive format"),
    (["-c", "-M", "-o", "x"], {}, "VORIX features wanted on incompatible archive format"),
    (["-c", "-S", "-o", "x"], {}, "VORIX features wanted on incompatible archive format"),
    (["-c", "-G", "-o", "x"], {}, "VORIX features wanted on incompatible archive format"),
    (["-c", "--posix", "-V", "l", "x"], {"POSIXLY_CORRECT": "1"},
     "VORIX features wanted on incompatible archive format"),
    (["-c", "-V", "v" * 100, "x"], {},
     "v" * 100 + ": Volume label is too long (limit is 99 bytes)"),
    (["-c", "-M", "-V", "v" * 82, "x"], {},
     "v" * 82 + ": Volume label is too long (limit is 81 bytes)"),
    (["-c", "-V", "a:b" + "c" * 97, "x"], {},
     "a\\:b" + "c" * 97 + ": Volume label is too long (limit is 99 bytes)"),
    (["-t", "-T", "-"], {}, "Options `-f' and `-T' both want standard input"),
    (["-x", "-f", "-", "--files-from=-"], {}, "Options `-f' and `-T' both want standard input"),
    (["-d", "-T", "-"], {"TAPE": "-"}, "Options `-f' and `-T' both want standard input"),
    (["-t", "-M", "-f", "-", "-f", "-"], {}, "Options `-f' and `-f' both want standard input"),
    # A volume change cannot reopen standard input or output.
    (["-c", "-M", "-L", "30", "-f", "-", "x"], {}, STDIO_VOLUME),
    (["-c", "-M", "-f", "a", "-f", "-", "x"], {}, STDIO_VOLUME),
    (["-t", "-M", "-f", "-"], {}, STDIO_VOLUME),
    (["-x", "-M"], {"TAPE": "-"}, STDIO_VOLUME),
    (["-d", "-M", "-f", "-", "x"], {}, STDIO_VOLUME),
]


@pytest.mark.parametrize("args,extra,message", USAGE_ERRORS)
def test_usage_errors(workdir, args, extra, message):
    r = stowa(*args, env=base_env(**extra))
    assert (r.status, r.errtext, r.out) == (2, usage_error(message), b"")


# Combinations the checks must let through. The archive is a valid empty
# one, so a built listing succeeds and nothing is ever a usage error.
ACCEPTED = [
    ["-t", "-t"],
    ["-x", "--extract", "--get"],
    ["-t", "-z", "--gzip", "--use-compress-program=gzip"],
    ["-t", "-J", "--xz", "--use-compress-program=xz"],
    ["-t", "--zstd", "--use-compress-program=zstd"],
    # The suffix matters only to creation.
    ["-t", "-a", "-j", "-f", "out.zst"],
    ["-t", "-o", "--old-archive"],
    ["-t", "-b", "8388607"],
    ["-t", "--record-size=0"],           # refused later, when the archive opens
    ["-t", "-V", "v" * 99],
    ["-t", "-M", "-V", "v" * 81],
    ["-t", "--posix", "-V", "label"],
    ["-t", "-L", "100"],
    ["-t", "--backup=numbered", "--suffix=.old"],
    ["--delete", "-f", "-"],
]


@pytest.mark.parametrize("args", ACCEPTED)
def test_accepted_combinations(empty_archive, args):
    if "-f" not in args:
        args = args + ["-f", str(empty_archive)]
    r = stowa(*args, input=b"")
    assert "Try `" not in r.errtext, r


def test_record_size_zero_is_refused_when_the_archive_opens(empty_archive):
    r = stowa("-t", "--record-size=0", "-f", str(empty_archive))
    assert (r.status, r.errtext) == (
        2, f"{STOWA}: Invalid value for record_size\n"
           f"{STOWA}: Error is not recoverable: exiting now\n")


def test_archive_defaults_to_tape_variable_then_standard_input(workdir):
    # With TAPE naming an archive, -r has no standard-input conflict ...
    r = stowa("-r", "x", env=base_env(TAPE=str(workdir / "a.st")))
    assert "incompatible" not in r.errtext
    # ... and without TAPE the archive is "-".
    r = stowa("-r", "x")
    assert "Options `-Aru' are incompatible with `-f -'" in r.errtext


# Old-style bundles: the letters become options and argument-taking letters
# take the following arguments in order.
BUNDLES = [
    # cvbf 0 out.a x is -c -v -b 0 -f out.a x: b took the first argument.
    (["cvbf", "0", "out.a", "x"], usage_error("0: Invalid blocking factor")),
    # tf - -T -: f took "-", and -T - wants standard input too.
    (["tfT", "-", "-"], usage_error("Options `-f' and `-T' both want standard input")),
    # Letters after the arguments are still options.
    (["c", "-C", "/tmp"], usage_error("Cowardly refusing to create an empty archive")),
    (["f"], f"{STOWA}: Old option `f' requires an argument.\n{HINT}"),
    (["cbf", "20"], f"{STOWA}: Old option `f' requires an argument.\n{HINT}"),
    (["cq", "x"], f"{STOWA}: invalid option -- 'q'\n{HINT}"),
    # An empty bundle disappears.
    (["", "-c"], usage_error("Cowardly refusing to create an empty archive")),
    (["tx"], usage_error("You may not specify more than one `-Acdtrux' option")),
]


@pytest.mark.parametrize("args,expected", BUNDLES)
def test_old_style_bundles(workdir, args, expected):
    r = stowa(*args)
    assert (r.status, r.errtext) == (2, expected)


def test_bundle_only_applies_to_the_first_argument(workdir):
    # "tx" in second place is a name, so -c has something to archive and
    # no operation conflict arises.
    r = stowa("-c", "tx")
    assert "more than one" not in r.errtext
    assert "Cowardly" not in r.errtext


def test_stowa_options_come_before_the_command_line(workdir):
    # Both dates name missing files: the first one looked at is the one
    # reported, and that is the one from the environment.
    r = stowa("-c", "-N", "./from-command-line", "x",
              env=base_env(STOWA_OPTIONS="-N ./from-environment"))
    assert r.status == 2
    assert r.errtext.startswith(
        f"{STOWA}: ./from-environment: Cannot stat: No such file or directory\n"
        f"{STOWA}: Date file not found\n")


# (value of STOWA_OPTIONS, label the -V option must see)
SPLITTING = [
    ("-V " + "a\\ b" + "c" * 97, "a b" + "c" * 97),         # escaped blank stays in
    ("\t-V\n" + "d" * 100 + " ", "d" * 100),                 # any white space separates
    ("-V " + "e\\\\f" + "g" * 97, "e\\\\f" + "g" * 97),   # two backslashes give one (shown escaped)
    ("-V " + "h" * 99 + "\\", "h" * 99 + "\\\\"),          # a final backslash stays
]


@pytest.mark.parametrize("value,shown", SPLITTING)
def test_stowa_options_word_splitting(workdir, value, shown):
    r = stowa("-c", "x", env=base_env(STOWA_OPTIONS=value))
    assert r.errtext == usage_error(shown + ": Volume label is too long (limit is 99 bytes)")


def test_stowa_options_are_checked_like_typed_options(empty_archive):
    # Each -b is checked when seen, so a bad one from the environment fails
    # even though a good one is typed later.
    r = stowa("-t", "-b", "20", "-f", str(empty_archive),
              env=base_env(STOWA_OPTIONS="-b 0"))
    assert r.errtext == usage_error("0: Invalid blocking factor")


# Long options may be shortened to any unique prefix.
ABBREVIATIONS = [
    (["--cre", "--ext"], "You may not specify more than one `-Acdtrux' option"),
    (["-t", "--blocking=0"], "0: Invalid blocking factor"),
    (["-t", "--record-s=1000"], "Record size must be a multiple of 512."),
    (["--ext", "--conc"], "You may not specify more than one `-Acdtrux' option"),
    (["-c", "--old", "--posi", "x"], "Conflicting archive format options"),
]


@pytest.mark.parametrize("args,message", ABBREVIATIONS)
def test_abbreviated_long_options(workdir, args, message):
    r = stowa(*args)
    assert r.errtext == usage_error(message)


@pytest.mark.parametrize("args,complaint", [
    (["-t", "--bloc=3"], "option '--bloc=3' is ambiguous"),
    (["-t", "--frobnicate"], "unrecognized option '--frobnicate'"),
    (["-t", "--file"], "option '--file' requires an argument"),
    (["-t", "--verbose=2"], "option '--verbose' doesn't allow an argument"),
    (["-t", "-q"], "invalid option -- 'q'"),
])
def test_scanner_complaints_end_with_the_hint(workdir, args, complaint):
    r = stowa(*args)
    assert r.status == 2
    assert complaint in r.errtext
    assert r.errtext.endswith(HINT)


# Obsolete names warn and carry on as the new option; with no operation
# the run then stops at the missing-operation check.
OBSOLETE = [
    ("--modification-time", "Obsolete option name replaced by --touch"),
    ("--block-compress", "Obsolete option, now implied by --blocking-factor"),
    ("--read-full-blocks", "Obsolete option name replaced by --read-full-records"),
    ("--absolute-paths", "Obsolete option name replaced by --absolute-names"),
    ("--record-number", "Obsolete option name replaced by --block-number"),
    ("--version-control=t", "Obsolete option name replaced by --backup"),
]


@pytest.mark.parametrize("option,warning", OBSOLETE)
def test_obsolete_names_warn_and_continue(workdir, option, warning):
    r = stowa(option)
    assert r.errtext == (f"{STOWA}: {warning}\n"
                         + usage_error("You must specify one of the `-Acdtrux' options"))


def test_obsolete_block_size_acts_as_blocking_factor(workdir):
    r = stowa("-t", "--block-size=0")
    assert r.errtext == (f"{STOWA}: Obsolete option name replaced by --blocking-factor\n"
                         + usage_error("0: Invalid blocking factor"))


# Fatal argument errors end through the unrecoverable path, not the hint.
FATAL_ARGUMENTS = [
    (["--owner=no-such-user-here"], "no-such-user-here: Invalid owner"),
    (["--owner=12x"], "12x: Invalid owner"),
    (["--owner=4294967296"], "4294967296: Invalid owner"),
    (["--group=no-such-group-here"], "no-such-group-here: Invalid group"),
    (["--mode=q+z"], "Invalid mode given on option"),
    (["--mode="], "Invalid mode given on option"),
]


@pytest.mark.parametrize("args,message", FATAL_ARGUMENTS)
def test_fatal_argument_errors(workdir, args, message):
    r = stowa("-t", *args)
    assert (r.status, r.errtext) == (
        2, f"{STOWA}: {message}\n{STOWA}: Error is not recoverable: exiting now\n")


@pytest.mark.parametrize("args", [
    ["--owner=root", "--group=root"],
    ["--owner=0", "--group=0"],
    ["--owner=4294967294"],
    ["--mode=u+x,go-w"],
    ["--mode=0644"],
])
def test_valid_owner_group_and_mode(empty_archive, args):
    r = stowa("-t", "-f", str(empty_archive), *args)
    assert "Invalid" not in r.errtext
    assert "not recoverable" not in r.errtext


VALID_BACKUP_WORDS = ("Valid arguments are:\n  - `none', `off'\n  - `simple', `never'\n"
                      "  - `existing', `nil'\n  - `numbered', `t'\n")


@pytest.mark.parametrize("args,extra,complaint", [
    (["--backup=bogus"], {}, "invalid argument `bogus' for `--backup'"),
    (["--backup=n"], {}, "ambiguous argument `n' for `--backup'"),
    (["--version-control=x"], {}, "invalid argument `x' for `--backup'"),
    (["--backup"], {"VERSION_CONTROL": "foo"}, "invalid argument `foo' for `$VERSION_CONTROL'"),
    (["--suffix=.old"], {"VERSION_CONTROL": "foo"},
     "invalid argument `foo' for `$VERSION_CONTROL'"),
])
def test_bad_version_control_words(workdir, args, extra, complaint):
    (workdir / "one.st").write_bytes(archive(member("a")))
    r = stowa("-tf", "one.st", *args, env=base_env(**extra))
    obsolete = (f"{STOWA}: Obsolete option name replaced by --backup\n"
                if args[0].startswith("--version-control") else "")
    assert (r.status, r.out) == (1, b"")
    assert r.errtext == f"{obsolete}{STOWA}: {complaint}\n{VALID_BACKUP_WORDS}"


@pytest.mark.parametrize("args,extra", [
    (["--backup=nu"], {}),
    (["--backup=t"], {"VERSION_CONTROL": "foo"}),   # the option wins over the variable
    (["--backup"], {"VERSION_CONTROL": "simple"}),
    ([], {"VERSION_CONTROL": "foo"}),               # without backups the variable is unused
])
def test_good_version_control_words(workdir, args, extra):
    (workdir / "one.st").write_bytes(archive(member("a")))
    r = stowa("-tf", "one.st", *args, env=base_env(**extra))
    assert (r.status, r.text, r.err) == (0, "a\n", b"")


def test_unreadable_exclude_file_is_fatal(workdir):
    r = stowa("-t", "-X", "no-such-patterns")
    assert (r.status, r.errtext) == (
        2, f"{STOWA}: no-such-patterns: No such file or directory\n"
           f"{STOWA}: Error is not recoverable: exiting now\n")


def test_newer_with_a_missing_date_file(workdir):
    r = stowa("-c", "-N", "./missing", "x")
    assert (r.status, r.errtext) == (
        2, f"{STOWA}: ./missing: Cannot stat: No such file or directory\n"
           + usage_error("Date file not found"))


def test_newer_date_file_is_not_followed_without_dereference(workdir):
    # A dangling symbolic link has a status of its own; with -h it is followed.
    os.symlink("nowhere", workdir / "dangling")
    r = stowa("-c", "-N", "./dangling", "x")
    assert "Date file not found" not in r.errtext
    r = stowa("-c", "-h", "-N", "./dangling", "x")
    assert "Date file not found" in r.errtext


@pytest.fixture
def old_and_new(workdir):
    """Two files, modified on 2000-01-01 and 2037-01-01 UTC."""
    for name, mtime in (("old", 946684800), ("new", 2114380800)):
        (workdir / name).write_bytes(b"x")
        os.utime(workdir / name, (mtime, mtime))
    return workdir


# -N and --after-date also let a recent status change through, and setting
# the times just renewed it: only a date after today tells the old file.
@pytest.mark.parametrize("option,date,archived", [
    ("-N", "2030-01-01", ["new"]),
    ("--newer", "1 Jan 2030 12:00 +0100", ["new"]),
    ("--after-date", "Jan 1, 2030", ["new"]),
    ("-N", "yesterday", ["old", "new"]),
    ("--newer-mtime", "yesterday", ["new"]),
    ("--newer-mtime", "12/31/1999 23:59:59", ["old", "new"]),
    ("--newer-mtime", "2000-01-01 00:00", ["old", "new"]),   # not earlier: kept
    ("--newer-mtime", "2000-01-01 00:00:01 UTC", ["new"]),
])
def test_textual_threshold_dates(old_and_new, option, date, archived):
    r = stowa("-cf", "out.st", option, date, "old", "new", env=base_env(TZ="UTC0"))
    assert r.status == 0, r
    assert member_names(old_and_new / "out.st") == archived


# "@SECONDS" with an optional sign and fraction, for every option taking a
# date; the old file's time is exactly 946684800.0, so a fraction decides.
@pytest.mark.parametrize("option,date,archived", [
    ("--newer-mtime", "@946684800", ["old", "new"]),        # not earlier: kept
    ("--newer-mtime", "@946684800.5", ["new"]),
    ("--newer-mtime", "@946684799.999999999", ["old", "new"]),
    ("--newer-mtime", " @2114380800 ", ["new"]),             # blanks around it
    ("--newer-mtime", "@-1", ["old", "new"]),                # before the epoch
    ("--newer-mtime", "@-0.5", ["old", "new"]),
    ("-N", "@2000000000", ["new"]),
    ("--newer", "@+2000000000,25", ["new"]),
    ("--after-date", "@0", ["old", "new"]),
])
def test_epoch_second_threshold_dates(old_and_new, option, date, archived):
    r = stowa("-cf", "out.st", option, date, "old", "new", env=base_env(TZ="UTC0"))
    assert r.status == 0 and "date" not in r.errtext, r
    assert member_names(old_and_new / "out.st") == archived


# A date nothing can be made of stops the run before anything is archived.
@pytest.mark.parametrize("option", ["-N", "--newer", "--newer-mtime", "--after-date", "--mtime"])
@pytest.mark.parametrize("date", ["garbage", "frid", "@", "@12x", "@1.", "@ 5", "@--5",
                                  "@99999999999999999999", "next blursday"])
def test_unparsable_dates_are_usage_errors(old_and_new, option, date):
    r = stowa("-cf", "out.st", f"{option}={date}" if option.startswith("--") else option,
              *([] if option.startswith("--") else [date]), "old", "new",
              env=base_env(TZ="UTC0"))
    assert (r.status, r.errtext) == (2, usage_error(f"{date}: Invalid date")), r
    assert not (old_and_new / "out.st").exists()


# --mtime keeps the fraction: the extended format stores it, and
# --clamp-mtime compares to the nanosecond.
@pytest.mark.parametrize("options,expected", [
    (["--mtime=@1000000000.25"], {"old": "1000000000.25", "new": "1000000000.25"}),
    (["--mtime=@946684800.5", "--clamp-mtime"], {"old": "946684800", "new": "946684800.5"}),
    (["--mtime=@946684800", "--clamp-mtime"], {"old": "946684800", "new": "946684800"}),
])
def test_forced_mtime_keeps_its_fraction(old_and_new, options, expected):
    r = stowa("-cf", "out.st", "--format=extended", *options, "old", "new")
    assert (r.status, r.errtext) == (0, ""), r
    assert extended_mtimes(old_and_new / "out.st") == expected


@pytest.mark.parametrize("dates", [["yesterday", "now"], ["@5", "now"], ["now", "./new"]])
def test_textual_date_counts_as_a_threshold_date(old_and_new, dates):
    r = stowa("-c", "-N", dates[0], "--newer-mtime", dates[1], "new")
    assert r.status == 2
    assert r.errtext.endswith(usage_error("More than one threshold date"))


@pytest.mark.parametrize("locale,copyright", [
    ("C", b"Copyright (C) "),                 # no copyright sign in ASCII
    ("C.UTF-8", "Copyright \u00a9 ".encode()),
])
def test_version_text(workdir, locale, copyright):
    r = stowa("--version", env=base_env(LC_ALL=locale))
    assert (r.status, r.err) == (0, b"")
    lines = r.out.split(b"\n")
    assert lines[0] == b"stowa (VORIX stowa) 1.0"
    assert lines[1].startswith(copyright)


def test_version_is_answered_before_help_and_before_checks(workdir):
    # Missing operation and two operations would both be usage errors.
    for args in (["--help", "--version"], ["--version", "-f", "a", "-f", "b"]):
        r = stowa(*args)
        assert r.status == 0
        assert r.text.startswith("stowa (VORIX stowa) ")


@pytest.mark.parametrize("option", ["--version", "--help"])
def test_informative_output_on_a_full_device_fails(workdir, option):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([STOWA, option], stdout=full, stderr=subprocess.PIPE,
                              env=base_env())
    assert proc.returncode == 2
    assert proc.stderr.decode() == (f"{STOWA}: Error in writing to standard output: "
                                    "No space left on device\n")


HELP_SECTIONS = [
    "VORIX `stowa' saves many files together into a single tape or disk archive, and\n"
    "can restore individual files from the archive.\n",
    f"\nUsage: {STOWA} [OPTION]... [FILE]...\n\nExamples:\n"
    f"  {STOWA} -cf archive.stowa foo bar  # Create archive.stowa from files foo and bar.\n"
    f"  {STOWA} -tvf archive.stowa         # List all files in archive.stowa verbosely.\n"
    f"  {STOWA} -xf archive.stowa          # Extract all files from archive.stowa.\n",
    "\nIf a long option shows an argument as mandatory, then it is mandatory\n"
    "for the equivalent short option also.  Similarly for optional arguments.\n",
    "\nMain operation mode:\n"
    "  -t, --list              list the contents of an archive\n",
    "      --delete            delete from the archive (not on mag tapes!);\n"
    "                          a rewrite stopped by a signal ends first,\n"
    "                          only SIGKILL or a crash cut it short\n"
    "\nOperation modifiers:\n",
    "  -g, --listed-incremental=FILE\n"
    "                             handle new VORIX-format incremental backup\n"
    "      --ignore-failed-read   do not exit with nonzero on unreadable files\n"
    "      --skip-old-files       leave existing files alone, silently\n"
    "      --keep-newer-files     keep existing files that are not older than\n"
    "                             their member, with a warning\n"
    "      --keep-directory-symlink\n"
    "                             keep a symbolic link to a directory inside the\n"
    "                             extraction directory and extract through it\n"
    "      --one-top-level[=DIR]  extract into DIR, by default the archive's name\n"
    "                             less its suffixes\n"
    "      --to-command=COMMAND   pipe each file's data to COMMAND (run by\n"
    "                             /bin/sh -c, details in STOWA_* variables)\n"
    "      --occurrence[=N]       take only the Nth member of each name given\n"
    "                             (default 1), and stop reading when all are met\n"
    "\nHandling of file attributes:\n",
    "      --group=NAME             force NAME as group for added files\n"
    "      --owner-map=FILE         map owners of added files by FILE's lines\n"
    "                               OLD NEW[:ID] (OLD a name or #ID)\n"
    "      --group-map=FILE         the same for groups\n",
    "      --preserve               same as both -p and -s\n"
    "      --xattrs                 store and restore extended attributes\n",
    "      --acls                   store and restore access and default ACLs\n",
    "                               user.* attributes and the ACLs otherwise\n"
    "\nDevice selection and switching:\n",
    "      --volno-file=FILE          use/update the volume number in FILE\n"
    "\nDevice blocking:\n",
    "  -B, --read-full-records        reblock as we read (for 4.2BSD pipes)\n"
    "\nArchive format selection:\n"
    "  -V, --label=NAME                   create archive with volume name NAME\n"
    "              PATTERN                at list/extract time, a globbing PATTERN\n"
    "  -H, --format=FORMAT                write FORMAT: v7, legacy (the default),\n"
    "                                     ustar or extended (ustar with extended\n"
    "                                     headers for what does not fit; also\n"
    "                                     called posix)\n"
    "  -o, --old-archive, --portability   same as --format=v7\n"
    "      --posix                        same as --format=ustar\n",
    "  -Z, --compress, --uncompress       filter the archive through compress\n"
    "  -J, --xz                           filter the archive through xz\n"
    "      --zstd                         filter the archive through zstd\n"
    "      --lz4                          filter the archive through lz4\n"
    "      --lzip                         filter the archive through lzip\n"
    "      --lzma                         filter the archive through lzma\n"
    "      --lzop                         filter the archive through lzop\n"
    "  -I, --use-compress-program=COMMAND filter through COMMAND (must accept -d)\n"
    "      --compression-level=N          compress at level N (the program's -N)\n"
    "      --threads=N                    compress gzip, xz and zstd on N threads\n"
    "                                     (0, the default: every core)\n"
    "  -a, --auto-compress                use the archive suffix to determine\n"
    "                                     the compression program on creation\n"
    "      --no-auto-compress             do not use the archive suffix (default)\n"
    "\nLocal file selection:\n",
    "      --no-wildcards-match-slash exclude pattern wildcards do not match '/'\n",
    "  -K, --starting-file=NAME     begin at file NAME in the archive\n"
    "  -N, --newer=DATE             only store files newer than DATE\n"
    "      --newer-mtime=DATE       compare date and time when data changed only\n"
    "      --after-date=DATE        same as -N\n"
    "      --backup[=CONTROL]       backup before removal, choose version control\n"
    "      --suffix=SUFFIX          backup before removal, override usual suffix\n"
    "\nMember names and reproducible archives:\n"
    "      --strip-components=N     drop N leading components of member names\n"
    "                               when reading; shorter names are skipped\n"
    "      --transform=EXPR         rename members with sed-like\n"
    "                               s/REGEX/REPLACEMENT/FLAGS (flags g i N r s h)\n"
    "      --show-transformed-names verbose listings show the rewritten names\n"
    "                               (what they always show)\n"
    "      --exclude-vcs            exclude version control folders and files\n"
    "      --exclude-caches         archive directories holding a valid\n"
    "                               CACHEDIR.TAG without their contents\n"
    "      --sort=ORDER             order directory entries: name (by bytes),\n"
    "                               inode (by inode number, fewer seeks) or\n"
    "                               none (as the directory lists them)\n"
    "      --mtime=DATE             store DATE (@SECONDS, a date or a file's\n"
    "                               time) as every member's modification time\n"
    "      --clamp-mtime            with --mtime, only lower later times to DATE\n"
    "      --progress               show bytes done, total, rate and time left\n"
    "                               on standard error when it is a terminal\n"
    "\nInformative output:\n",
    "      --confirmation    same as -w\n"
    "      --warning=KEYWORD turn warning KEYWORD on, or off with no-KEYWORD:\n"
    "                        file-changed, file-removed, timestamp,\n"
    "                        unknown-keyword; all, none\n"
    "\nThe backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
    "The version control may be set with --backup or VERSION_CONTROL, values are:\n"
    "\n"
    "  t, numbered     make numbered backups\n"
    "  nil, existing   numbered if numbered backups exist, simple otherwise\n"
    "  never, simple   always make simple backups\n"
    "\nVORIX stowa reads archives in every format it writes, extended headers\n"
    "included, and writes --format=legacy unless told otherwise.  If POSIXLY_CORRECT\n"
    "is set in the environment, VORIX extensions are disallowed with `--posix'\n"
    "and --format=ustar.\n"
    "ARCHIVE may be FILE, HOST:FILE or USER@HOST:FILE; DATE may be @SECONDS (since\n"
    "the epoch, a fraction allowed), a textual date or a file name starting with\n"
    "`/' or `.', in which case the file's date is used.\n"
    "*This* `stowa' defaults to `-f- -b20'.\n",
]


def test_help_text(workdir):
    r = stowa("--help", "-c")   # an operation does not stop the help
    assert (r.status, r.err) == (0, b"")
    text = r.text
    assert text.startswith(HELP_SECTIONS[0])
    position = 0
    for section in HELP_SECTIONS:
        found = text.find(section, position)
        assert found >= 0, section
        position = found + len(section)
    for hidden in ("--touch", "--show-omitted-dirs", "--block-size", "--absolute-paths",
                   "--record-number", "--read-full-blocks", "--version-control"):
        assert hidden not in text


def test_help_lists_every_option_line_once(workdir):
    text = stowa("--help").text
    for line in ("  -x, --extract, --get    extract files from an archive\n",
                 "  -W, --verify               attempt to verify the archive after writing it\n",
                 "  -m, --modification-time      don't extract file modified time\n",
                 "  -[0-7][lmh]                    specify drive and density\n",
                 "  -i, --ignore-zeros             ignore zeroed blocks in archive (means EOF)\n",
                 "  -Z, --compress, --uncompress       filter the archive through compress\n",
                 "  -P, --absolute-names         don't strip leading `/'s from file names\n",
                 "  -w, --interactive     ask for confirmation for every action\n"):
        assert text.count(line) == 1, line


# ---------------------------------------------------------------------------
# The dispatch and the ending, through real operations.

def test_list_verbosity(workdir):
    (workdir / "one.st").write_bytes(archive(member("a", b"alpha\n")))
    short = stowa("-tf", "one.st")
    long = stowa("-tvf", "one.st")
    assert short.text == "a\n"
    assert long.text.startswith("-rw-r--r--") and long.text.endswith(" a\n")


def test_listing_to_a_full_device_fails(workdir):
    (workdir / "one.st").write_bytes(archive(member("a", b"alpha\n")))
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([STOWA, "-tf", "one.st"], stdout=full, stderr=subprocess.PIPE,
                              env=base_env())
    assert proc.returncode == 2
    assert proc.stderr.decode() == (f"{STOWA}: Error in writing to standard output\n"
                                    f"{STOWA}: Error is not recoverable: exiting now\n")


def extended_mtimes(path):
    """Each member's mtime as its extended header gives it, else its field."""
    data = path.read_bytes()
    times, pending, at = {}, None, 0
    while at + 512 <= len(data) and any(data[at:at + 512]):
        header = data[at:at + 512]
        size = int(header[124:136].strip(b"\0 ") or b"0", 8)
        body = data[at + 512:at + 512 + size]
        if header[156:157] == b"x":
            records = dict(line.split(b" ", 1)[1].split(b"=", 1)
                           for line in body.split(b"\n") if line)
            pending = records.get(b"mtime")
        else:
            name = header[:100].rstrip(b"\0").decode()
            field = str(int(header[136:148].strip(b"\0 "), 8))
            times[name] = pending.decode() if pending else field
            pending = None
        at += 512 + (size + 511) // 512 * 512
    return times


def member_names(archive):
    r = stowa("-tf", str(archive))
    assert r.status == 0, r
    return r.text.splitlines()


@pytest.fixture
def two_files(workdir):
    (workdir / "a").write_bytes(b"alpha\n")
    (workdir / "b").write_bytes(b"beta\n")
    return workdir


def test_bundle_creates_and_lists(two_files):
    r = stowa("cf", "out.st", "a", "b")
    assert (r.status, r.err) == (0, b""), r
    assert member_names(two_files / "out.st") == ["a", "b"]


def test_stowa_options_verbose_applies_to_the_run(two_files):
    r = stowa("-cf", "out.st", "a", env=base_env(STOWA_OPTIONS="-v"))
    assert (r.status, r.text) == (0, "a\n")


def test_errors_during_the_run_are_reported_at_the_end(two_files):
    r = stowa("-cf", "out.st", "missing", "a")
    assert r.status == 2
    assert r.errtext == (f"{STOWA}: missing: Cannot stat: No such file or directory\n"
                         f"{STOWA}: Error exit delayed from previous errors\n")
    assert member_names(two_files / "out.st") == ["a"]


def test_ignore_failed_read_turns_the_error_into_a_warning(two_files):
    r = stowa("-cf", "out.st", "--ignore-failed-read", "missing", "a")
    assert (r.status, r.errtext) == (
        0, f"{STOWA}: missing: Warning: Cannot stat: No such file or directory\n")
    assert member_names(two_files / "out.st") == ["a"]


def test_totals_after_creation(two_files):
    r = stowa("-cf", "out.st", "--totals", "a")
    assert r.status == 0
    assert r.errtext.startswith("Total bytes written: 10240 (10kB, ")
    assert r.errtext.endswith("B/s)\n")


@pytest.mark.parametrize("replies,kept", [
    ("y\nn\n", ["a"]),
    ("n\nY\n", ["b"]),
    ("yes\n", ["a"]),        # end of input answers no to the rest
    ("", []),
])
def test_interactive_creation_asks_on_standard_input(two_files, replies, kept):
    r = stowa("-cwf", "out.st", "a", "b", input=replies)
    assert r.text.startswith("add `a'?")
    assert member_names(two_files / "out.st") == kept


def test_exclusions_take_the_flags_in_force_when_given(workdir):
    (workdir / "d" / "sub").mkdir(parents=True)
    (workdir / "d" / "sub" / "x.o").write_bytes(b"")
    (workdir / "d" / "y.c").write_bytes(b"")
    stowa("-cf", "before.st", "--exclude=x.o", "--anchored", "d")
    stowa("-cf", "after.st", "--anchored", "--exclude=x.o", "d")
    assert "d/sub/x.o" not in member_names(workdir / "before.st")
    assert "d/sub/x.o" in member_names(workdir / "after.st")


def run_with_terminal(argv, stdin, typed):
    """Runs argv with `typed` waiting on a fresh controlling terminal, which
    also receives standard output and error; returns status and what it showed."""
    master, slave = os.openpty()

    def take_terminal():
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    os.write(master, typed)
    proc = subprocess.Popen(argv, stdin=stdin, stdout=slave, stderr=slave, env=base_env(),
                            start_new_session=True, preexec_fn=take_terminal)
    status = proc.wait(timeout=30)
    os.close(slave)
    shown = b""
    try:
        while chunk := os.read(master, 4096):
            shown += chunk
    except OSError:     # the terminal reports its end as an error
        pass
    os.close(master)
    return status, shown


def test_interactive_names_from_standard_input_ask_the_terminal(two_files):
    # -T - owns standard input, so the replies come from the terminal.
    (two_files / "names").write_bytes(b"a\nb\n")
    with open("names", "rb") as names:
        status, shown = run_with_terminal([STOWA, "-cwf", "out.st", "-T", "-"], names,
                                          b"n\ny\n")
    assert status == 0, shown
    assert b"add `a'?" in shown and b"add `b'?" in shown
    assert member_names(two_files / "out.st") == ["b"]



def test_interactive_extraction_from_standard_input_asks_the_terminal(two_files):
    stowa("-cf", "out.st", "a", "b")
    os.remove("a")
    os.remove("b")
    with open("out.st", "rb") as archive:
        status, shown = run_with_terminal([STOWA, "-xwf", "-"], archive, b"n\ny\n")
    assert status == 0, shown
    assert b"extract `a'?" in shown and b"extract `b'?" in shown
    assert not os.path.exists("a")
    assert os.path.exists("b")


@pytest.mark.parametrize("option,archived", [
    ("--newer-mtime", ["new"]),
    # -N looks at the status-change time too, which setting the time renewed.
    ("-N", ["old", "new"]),
])
def test_threshold_date_from_a_file(workdir, option, archived):
    for name, mtime in (("old", 1000), ("ref", 5000), ("new", 9000)):
        (workdir / name).write_bytes(b"x")
        os.utime(workdir / name, (mtime, mtime))
    r = stowa("-cf", "out.st", option, "./ref", "old", "new")
    assert r.status == 0, r
    assert member_names(workdir / "out.st") == archived


def test_errors_found_while_reading_are_reported_at_the_end(workdir):
    (workdir / "one.st").write_bytes(archive(member("a", b"alpha\n")))
    r = stowa("-tf", "one.st", "a", "missing")
    assert (r.status, r.text) == (2, "a\n")
    assert r.errtext.endswith(f"{STOWA}: Error exit delayed from previous errors\n")


# An archive written over an existing file backs it up when asked; the
# options decide the kind of backup and its suffix.
@pytest.mark.parametrize("args,extra,backup", [
    (["--backup"], {}, "out.st~"),                              # existing, none yet: simple
    (["--suffix=.old"], {}, "out.st.old"),
    (["--backup=simple"], {"SIMPLE_BACKUP_SUFFIX": ".env"}, "out.st.env"),
    (["--backup=simple", "--suffix=.opt"], {"SIMPLE_BACKUP_SUFFIX": ".env"}, "out.st.opt"),
    (["--backup=t"], {}, "out.st.~1~"),
    (["--backup"], {"VERSION_CONTROL": "numbered"}, "out.st.~1~"),
    (["--version-control=numbered"], {}, "out.st.~1~"),
])
def test_backup_of_the_archive_follows_the_options(two_files, args, extra, backup):
    (two_files / "out.st").write_bytes(b"previous contents")
    r = stowa("-cf", "out.st", *args, "a", env=base_env(**extra))
    assert r.status == 0, r
    assert (two_files / backup).read_bytes() == b"previous contents"
    assert member_names(two_files / "out.st") == ["a"]


def test_without_backup_options_the_archive_is_replaced(two_files):
    (two_files / "out.st").write_bytes(b"previous contents")
    r = stowa("-cf", "out.st", "a", env=base_env(SIMPLE_BACKUP_SUFFIX=".env",
                                                  VERSION_CONTROL="t"))
    assert r.status == 0, r
    assert sorted(p.name for p in two_files.iterdir()) == ["a", "b", "out.st"]


def test_fatal_error_still_gives_extracted_directories_their_times(workdir):
    # The archive ends inside d/f: the run dies, but d, already extracted
    # and waiting for its time until the archive leaves it, gets that time.
    data = archive(directory("d/", mtime=1000000000), member("d/f", b"x" * 2000))
    (workdir / "cut.st").write_bytes(cut(data, 3 * 512))
    r = stowa("-xf", "cut.st")
    assert r.status == 2
    assert r.errtext.endswith(f"{STOWA}: Error is not recoverable: exiting now\n")
    assert os.stat(workdir / "d").st_mtime == 1000000000


@pytest.mark.parametrize("args, reported", [
    (["-t", "--frobnicate"], "unrecognized option '--frobnicate'"),
    (["-t", "-q"], "invalid option -- 'q'"),
    (["-tf"], "option requires an argument -- 'f'"),
])
def test_option_scanner_speaks_with_the_locale_in_place(workdir, args, reported):
    # The archiver loads its locale only when something needs it; the
    # option scanner's own reports are in the locale's language, so the
    # locale files are read before the report is written.
    env = {k: v for k, v in base_env().items() if not k.startswith("LC_") and k != "LANGUAGE"}
    env["LANG"] = "C.UTF-8"
    trace = workdir / "trace"
    proc = subprocess.run(["strace", "-s", "300", "-e", "trace=openat,write", "-o", str(trace),
                           STOWA, *args], capture_output=True, env=env)
    assert proc.returncode == 2
    assert reported in proc.stderr.decode()
    calls = trace.read_text().splitlines()
    first_locale = next(i for i, c in enumerate(calls) if "/usr/lib/locale/" in c)
    report = next(i for i, c in enumerate(calls) if c.startswith("write(2") and reported[:10] in c)
    assert first_locale < report

#!/usr/bin/python3
"""Writes the seed corpora under corpus/<target>/ from the block layout in
tests/cli/archive_builder.py and small texts of each input language.

Run it again after changing the seeds; the fuzzers only ever add to their
working copies of the corpora, never to these.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
from archive_builder import (archive, corrupt_checksum, directory, header,  # noqa: E402
                             long_name, long_record, member, number, sparse)


def record(key, value):
    """One extended-header record, its length counting itself."""
    body = b" " + key + b"=" + value + b"\n"
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


EXTENDED_SAMPLE = (record(b"path", b"a/much/longer/name/than/the/field" * 4) +
                   record(b"linkpath", b"target") + record(b"mtime", b"1000000000.5") +
                   record(b"atime", b"-1.25") + record(b"uid", b"4294967296") +
                   record(b"uname", b"\xc3\xa9l\xc3\xa8ve") + record(b"comment", b""))


def archives():
    yield "regular", archive(member("a.txt", b"hello\n"), record=0)
    yield "posix", archive(member("b", b"x" * 600, magic="posix", prefix=b"some/dir"),
                           record=0)
    yield "v7", archive(member("old/", typeflag="\0", magic="v7"), record=0)
    yield "tree", archive(directory("d/"), member("d/f", b"data"),
                          header("d/l", "2", linkname="f"),
                          header("d/h", "1", linkname="d/f"),
                          header("d/c", "3", devmajor=1, devminor=3),
                          header("d/p", "6"), record=0)
    yield "long_names", archive(long_name("n" * 150, b"z"),
                                long_record("t" * 120, "K") + header("s", "2", linkname="t"),
                                record=0)
    yield "sparse", archive(sparse("sp", [(0, 512), (4096, 10)], [b"a" * 512, b"b" * 10],
                                   full_size=8192), record=0)
    yield "sparse_extended", archive(
        sparse("spx", [(i * 1024, 512) for i in range(6)], [b"c" * 512] * 6,
               full_size=8192), record=0)
    yield "dumpdir", archive(member("dir/", b"Ya\0Nb\0Dsub\0\0", typeflag="D"), record=0)
    yield "base256", archive(member("big", b"", size=0,
                                    mtime=b"\x80" + b"\0" * 7 + b"\x12\x34\x56\x78"),
                             record=0)
    yield "bad_checksum", corrupt_checksum(archive(member("a", b"1"), member("b", b"2"),
                                                  record=0), 0)
    yield "volume_label", archive(header("label", "V"), member("c", b"3"), record=0)
    yield "extended", archive(member("././@ExtendedHeader", EXTENDED_SAMPLE, typeflag="x"),
                              member("short", b"data"), record=0)
    yield "global_extended", archive(member("././@GlobalHead", b"20 uname=someone\n",
                                            typeflag="g"),
                                     member("././@ExtendedHeader", b"12 size=3\n",
                                            typeflag="x"),
                                     member("g", b"abc"), record=0)
    yield "continued", archive(member("m", b"x" * 100, typeflag="M",
                                      volume_offset=number(512, 12)), record=0)


TEXTS = {
    "getdate": [b"\x002001-05-12", b"\x0012 May 2001 10:30", b"\x01last friday",
                b"\x002 days ago", b"\x0010:30 pm EST", b"\x00@1000000000",
                b'\x01TZ="Europe/Paris" 2020-01-01 00:00', b"\x00tomorrow noon",
                b"\x001 year 2 months ago", b"\x0020010512T103000Z"],
    "modechange": [b"\x00755", b"\x12u+x,go-w", b"\x00a=r,g=u", b"\x40+X", b"\x00u=rwxs,o+t",
                   b"\xe0-w", b"\x000", b"\x007777"],
    "xstrtol": [b"\x00123", b"\x8010k", b"\xc00x1f", b"\x8118446744073709551615", b"\x10zz",
                b"\x00-1", b"\x80 42M"],
    "quote": [b"\x00:plain name", b"\x03\x00it's \"quoted\"\n", b"\x05 \xc3\xa9t\xc3\xa9\x01",
              b"\x0b\\tab\there", b"\x0d'\xe2\x80\x98bad\xff\xfe", b"\x09:\x00zero"],
    "tester": [b"\x00-f\x00/nonexistent", b"\x01a\x00=\x00a\x00]", b"\x00!\x00-z\x00x",
               b"\x00(\x00x\x00-a\x00y\x00)", b"\x001\x00-lt\x002", b"\x00-n\x00a\x00-o\x00b",
               b"\x01-eq\x00]", b"\x00a\x00-nt\x00b"],
    "remote_reply": [b"\x00A5\nhello", b"\x05A4\nE2\nNo such file\n", b"\x0aA512\n",
                     b"\x0fA0\n", b"\x00F5\nI/O\n", b"\x02  A9223372036854775807\n",
                     b"\x00A99999\n"],
    "state_file": [b"1000000000\n2049 131 ./dir\n+2050 7 a\\nb\n",
                   b"1000000000\n", b"x\n1 2\n", b"18446744073709551616\n1 1 \\\\\\\n"],
    "extended": [EXTENDED_SAMPLE, record(b"size", b"12"), record(b"mtime", b"-0.000000001"),
                 b"9 a=b\n\n" + record(b"x", b"\0\n="), b"07 a=b\n", b"4 =\n",
                 record(b"ctime", b"12345678901234567890.123456789123")],
    "dumpdir": [b"Ya\0Nb\0Dsub\0\0", b"Ylong-entry-name\0\0", b"Y.hidden\0Ylink\0", b"\0"],
}


def write(target, name, data):
    directory_path = os.path.join(HERE, "corpus", target)
    os.makedirs(directory_path, exist_ok=True)
    with open(os.path.join(directory_path, name), "wb") as out:
        out.write(data)


def main():
    for name, data in archives():
        # The header target reads its knobs from the last byte, which is
        # zero here: listing without options.
        for target in ("header", "stowa"):
            write(target, name, data)
        if name.startswith("sparse"):
            write("sparse_map", name, data)
    for target, items in TEXTS.items():
        for index, data in enumerate(items):
            write(target, "seed%02d" % index, data)


if __name__ == "__main__":
    main()

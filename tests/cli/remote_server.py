#!/usr/bin/python3
"""A small remote tape server for the tests, speaking the remote tape
protocol on standard input and output.

File names are taken relative to the directory REMOTE_TEST_ROOT (a leading
'/' is dropped), so that tests never touch anything outside it.  Every
command line (without its data) is appended to REMOTE_TEST_LOG when set.
REMOTE_TEST_FAULT makes the server misbehave in one chosen way:

  reply=<text>        answer the first command of letter REPLY_LETTER (default
                      O) with the given raw text (escapes allowed) and go on
  die-after-reads=N   end without answering the (N+1)th read command
  short-data          announce the full count for a read, send half, end
  no-tape             (default) tape requests fail with ENOTTY
"""
import errno
import os
import sys

ROOT = os.environ.get("REMOTE_TEST_ROOT", ".")
LOG = os.environ.get("REMOTE_TEST_LOG")
FAULT = os.environ.get("REMOTE_TEST_FAULT", "")
FAULT_LETTER = os.environ.get("REMOTE_TEST_FAULT_LETTER", "O")

FLAG_NAMES = {
    "O_RDONLY": os.O_RDONLY, "O_WRONLY": os.O_WRONLY, "O_RDWR": os.O_RDWR,
    "O_APPEND": os.O_APPEND, "O_CREAT": os.O_CREAT, "O_EXCL": os.O_EXCL,
    "O_TRUNC": os.O_TRUNC, "O_NOCTTY": os.O_NOCTTY, "O_NONBLOCK": os.O_NONBLOCK,
    "O_SYNC": os.O_SYNC, "O_DSYNC": os.O_DSYNC, "O_RSYNC": os.O_SYNC,
    "O_LARGEFILE": 0,
}

inp = sys.stdin.buffer
out = sys.stdout.buffer


def log(text):
    if LOG:
        with open(LOG, "a") as f:
            f.write(text + "\n")


def line():
    data = inp.readline()
    if not data:
        sys.exit(0)
    return data[:-1].decode("latin-1") if data.endswith(b"\n") else data.decode("latin-1")


def reply(text):
    out.write(text.encode("latin-1"))
    out.flush()


def ok(value):
    reply("A%d\n" % value)


def fail(err):
    reply("E%d\n%s\n" % (err, os.strerror(err)))


def parse_flags(text):
    # Go by the names: the numbers are the client's.
    names = text.split(" ", 1)[1] if " " in text else text
    flags = 0
    for name in names.split("|"):
        flags |= FLAG_NAMES[name]
    return flags


def local_path(name):
    return os.path.join(ROOT, name.lstrip("/"))


def main():
    fd = -1
    reads = 0
    faulted = False
    die_after = None
    if FAULT.startswith("die-after-reads="):
        die_after = int(FAULT.split("=", 1)[1])
    while True:
        command = line()
        letter, argument = command[:1], command[1:]
        second = line() if letter in ("O", "L", "I") else None
        log(command if second is None else command + "\\n" + second)
        if FAULT.startswith("reply=") and letter == FAULT_LETTER and not faulted:
            faulted = True
            if letter == "W":
                inp.read(int(argument))
            reply(FAULT.split("=", 1)[1].encode().decode("unicode_escape"))
            continue
        try:
            if letter == "O":
                if fd >= 0:
                    os.close(fd)
                fd = os.open(local_path(argument), parse_flags(second), 0o666)
                ok(0)
            elif letter == "C":
                os.close(fd)
                fd = -1
                ok(0)
                return
            elif letter == "R":
                if die_after is not None and reads >= die_after:
                    return
                reads += 1
                data = os.read(fd, int(argument))
                if FAULT == "short-data" and data:
                    reply("A%d\n" % len(data))
                    out.write(data[:len(data) // 2])
                    out.flush()
                    return
                ok(len(data))
                out.write(data)
                out.flush()
            elif letter == "W":
                data = inp.read(int(argument))
                ok(os.write(fd, data))
            elif letter == "L":
                ok(os.lseek(fd, int(argument), int(second)))
            elif letter == "I":
                fail(errno.ENOTTY)
            else:
                fail(errno.EINVAL)
        except OSError as e:
            fail(e.errno)


main()

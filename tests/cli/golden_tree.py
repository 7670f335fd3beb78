"""A small tree with fixed contents, modes, ids and times, and the command
that archives it, for the byte-for-byte format checks.

The members are named one by one (with --no-recursion) so that the order
does not depend on the order a directory lists its entries in.
"""
import os

from conftest import write_file

TIME = 1234567890              # 2009-02-13 23:31:30 UTC
UID, GID = 1234, 5678
LONG = "tree/" + "long-" * 25 + "name.txt"   # over 100 bytes: a long-name record

MEMBERS = ["tree", "tree/a.txt", "tree/hard", "tree/link", "tree/sub",
           "tree/sub/b.bin", "tree/fifo", LONG]


def make_tree(root):
    tree = root / "tree"
    write_file(tree / "a.txt", "alpha\n" * 100, mode=0o644)
    os.link(tree / "a.txt", tree / "hard")
    os.symlink("a.txt", tree / "link")
    write_file(tree / "sub" / "b.bin", bytes(range(256)) * 3, mode=0o600)
    os.mkfifo(tree / "fifo", 0o640)
    write_file(root / LONG, "long\n", mode=0o444)
    os.chmod(tree / "sub", 0o750)
    os.chmod(tree, 0o755)
    for name in reversed(MEMBERS):
        path = root / name
        os.lchown(path, UID, GID)
        os.utime(path, (TIME, TIME), follow_symlinks=False)


def create_command(archive, *options):
    return ["stowa", "-cf", archive, "--numeric-owner", "--no-recursion",
            *options, *MEMBERS]

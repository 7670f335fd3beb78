"""Builds archives byte by byte from the block layout, for black-box tests.

Nothing here runs the programs under test: every byte comes from the layout
written out below, so a test can compare what the archiver reads or writes
against an independent picture of the format.

    data = archive(member("a.txt", b"hello"), directory("d/"), long_name("x" * 300))
    data = corrupt_checksum(data, 0)       # damage the first header
    data = flip_type(data, 0, "Q")         # change a type flag, checksum kept valid
    data = cut(data, 700)                  # keep only the first 700 bytes
    data = archive(extended({"path": "a" * 300}), member("short", magic="posix"))
"""

BLOCK = 512
RECORD = 20 * BLOCK

# name: (offset, width) of every header field.
FIELDS = {
    "name": (0, 100),
    "mode": (100, 8),
    "uid": (108, 8),
    "gid": (116, 8),
    "size": (124, 12),
    "mtime": (136, 12),
    "chksum": (148, 8),
    "typeflag": (156, 1),
    "linkname": (157, 100),
    "magic": (257, 6),
    "version": (263, 2),
    "uname": (265, 32),
    "gname": (297, 32),
    "devmajor": (329, 8),
    "devminor": (337, 8),
    "prefix": (345, 155),       # POSIX variants
    "atime": (345, 12),         # legacy variant from here on
    "ctime": (357, 12),
    "volume_offset": (369, 12),
    "sparse_map": (386, 96),
    "map_extended": (482, 1),
    "full_size": (483, 12),
}

MAGICS = {
    "legacy": b"ustar  \0",     # magic and version together, 8 bytes
    "posix": b"ustar\x0000",
    "v7": b"\0" * 8,
}

DEFAULT_MTIME = 1000000000      # 2001-09-09 01:46:40 UTC


def octal(value, width):
    """width - 1 octal digits and a NUL."""
    digits = format(value, "o").rjust(width - 1, "0")
    if len(digits) > width - 1:
        raise ValueError(f"{value} does not fit {width} bytes in octal")
    return digits.encode() + b"\0"


def base256(value, width):
    """Marker byte 128 (positive) or 255 (negative), then two's complement."""
    body = (value % (1 << (8 * (width - 1)))).to_bytes(width - 1, "big")
    return bytes([255 if value < 0 else 128]) + body


def text(value, width):
    raw = value.encode() if isinstance(value, str) else bytes(value)
    if len(raw) > width:
        raise ValueError(f"{raw!r} is longer than {width} bytes")
    return raw.ljust(width, b"\0")


def number(value, width):
    """Octal when it fits, else base-256; bytes are passed through."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).ljust(width, b"\0")[:width]
    if 0 <= value < 8 ** (width - 1):
        return octal(value, width)
    return base256(value, width)


def checksum_of(block, signed=False):
    """Sum of the 512 bytes with the checksum field counted as blanks."""
    total = 0
    for i, byte in enumerate(block):
        if 148 <= i < 156:
            byte = 32
        elif signed and byte >= 128:
            byte -= 256
        total += byte
    return total


def set_checksum(block, signed=False):
    block[148:156] = b" " * 8
    value = checksum_of(block, signed) % (8 ** 6)
    block[148:156] = format(value, "o").rjust(6, "0").encode() + b"\0 "
    return block


def header(name, typeflag="0", size=0, mode=0o644, uid=1000, gid=1000,
           mtime=DEFAULT_MTIME, linkname="", uname="user", gname="group",
           magic="legacy", devmajor=0, devminor=0, signed_checksum=False,
           **raw):
    """One header block. `raw` sets any field from FIELDS to exact bytes
    (given as bytes) or a number (encoded like the numeric fields)."""
    block = bytearray(BLOCK)

    def put(field, data):
        offset, width = FIELDS[field]
        block[offset:offset + width] = data

    put("name", text(name, 100))
    put("mode", number(mode, 8))
    put("uid", number(uid, 8))
    put("gid", number(gid, 8))
    put("size", number(size, 12))
    put("mtime", number(mtime, 12))
    put("typeflag", typeflag.encode() if isinstance(typeflag, str) else bytes(typeflag))
    put("linkname", text(linkname, 100))
    block[257:265] = MAGICS[magic]
    if magic != "v7":
        put("uname", text(uname, 32))
        put("gname", text(gname, 32))
        put("devmajor", number(devmajor, 8))
        put("devminor", number(devminor, 8))
    for field, value in raw.items():
        offset, width = FIELDS[field]
        if isinstance(value, (bytes, bytearray)):
            block[offset:offset + len(value)] = value
        else:
            put(field, number(value, width))
    return bytes(set_checksum(block, signed_checksum))


def pad(data):
    """The data in whole blocks, zero-padded."""
    data = bytes(data)
    return data + b"\0" * (-len(data) % BLOCK)


def member(name, data=b"", typeflag="0", **fields):
    """A header with the size of `data`, then the data in whole blocks."""
    data = data.encode() if isinstance(data, str) else bytes(data)
    fields.setdefault("size", len(data))
    return header(name, typeflag, **fields) + pad(data)


def directory(name, **fields):
    fields.setdefault("mode", 0o755)
    return header(name, "5", **fields)


def long_record(text_value, flag="L", **fields):
    """A "././@LongLink" record whose data is the text and its NUL."""
    data = (text_value.encode() if isinstance(text_value, str) else text_value) + b"\0"
    fields.setdefault("mode", 0)
    fields.setdefault("uid", 0)
    fields.setdefault("gid", 0)
    fields.setdefault("mtime", 0)
    fields.setdefault("uname", "")
    fields.setdefault("gname", "")
    return header("././@LongLink", flag, size=len(data), **fields) + pad(data)


def long_name(name, data=b"", typeflag="0", **fields):
    """A long-name record followed by the member, whose name field holds
    the first 99 bytes."""
    return long_record(name, "L") + member(name[:99], data, typeflag, **fields)


def sparse_map(entries):
    """Map entries as stored: a 12-byte offset and a 12-byte size each."""
    return b"".join(number(offset, 12) + number(size, 12) for offset, size in entries)


def sparse(name, entries, chunks, full_size, **fields):
    """An "S" member: the first four map entries in the header, the others
    in extension blocks of 21, then each chunk on fresh blocks.  The entries
    are written as given (a test may make them lie about the chunks); the
    size field is the sum of the chunk lengths unless `size` is given."""
    chunks = [c.encode() if isinstance(c, str) else bytes(c) for c in chunks]
    fields.setdefault("size", sum(len(c) for c in chunks))
    rest = entries[4:]
    raw = {"full_size": full_size, "sparse_map": sparse_map(entries[:4])}
    if rest:
        raw["map_extended"] = b"\1"
    block = header(name, "S", **raw, **fields)
    extensions = b""
    for start in range(0, len(rest), 21):
        ext = bytearray(BLOCK)
        ext[0:504] = sparse_map(rest[start:start + 21]).ljust(504, b"\0")
        ext[504] = 1 if start + 21 < len(rest) else 0
        extensions += bytes(ext)
    return block + extensions + b"".join(pad(c) for c in chunks)


def extended_record(key, value):
    """One extended header record "LEN KEY=VALUE\\n"; LEN counts the whole
    record, its own digits included."""
    key = key.encode() if isinstance(key, str) else bytes(key)
    value = value.encode() if isinstance(value, str) else bytes(value)
    rest = len(key) + len(value) + 3          # blank, "=", newline
    length = rest + len(str(rest))
    if len(str(length)) > len(str(rest)):
        length += 1
    return str(length).encode() + b" " + key + b"=" + value + b"\n"


def extended(records, typeflag="x", name="././@ExtendedHeader", raw=None, **fields):
    """An extended header ("x", or "g" for a global one) holding `records`
    (a dict or pairs, in order), or exactly the bytes `raw`."""
    items = records.items() if isinstance(records, dict) else records
    data = raw if raw is not None else b"".join(extended_record(k, v) for k, v in items)
    fields.setdefault("magic", "posix")
    fields.setdefault("mode", 0o644)
    fields.setdefault("uid", 0)
    fields.setdefault("gid", 0)
    fields.setdefault("uname", "")
    fields.setdefault("gname", "")
    return member(name, data, typeflag, **fields)


def end_marker():
    return b"\0" * (2 * BLOCK)


def archive(*members, end=True, record=RECORD):
    """The members, two zero blocks, and zeros up to a whole record."""
    data = b"".join(members)
    if end:
        data += end_marker()
    if record:
        data += b"\0" * (-len(data) % record)
    return data


# ---------------------------------------------------------------------------
# Damage, one line each. `index` counts 512-byte blocks.

def block_at(data, index):
    return bytearray(data[index * BLOCK:(index + 1) * BLOCK])


def replace_block(data, index, block):
    return data[:index * BLOCK] + bytes(block) + data[(index + 1) * BLOCK:]


def corrupt_checksum(data, index):
    """Makes the checksum of the header at `index` wrong."""
    block = block_at(data, index)
    block[148] = ord("7") if block[148] != ord("7") else ord("6")
    return replace_block(data, index, block)


def flip_type(data, index, flag):
    """Sets the type flag of the header at `index`, keeping its checksum valid."""
    return set_field(data, index, "typeflag", flag.encode() if isinstance(flag, str) else flag)


def set_field(data, index, field, raw, fix_checksum=True):
    """Overwrites the start of a field with raw bytes (or a number)."""
    block = block_at(data, index)
    offset, width = FIELDS[field]
    if not isinstance(raw, (bytes, bytearray)):
        raw = number(raw, width)
    block[offset:offset + len(raw)] = raw
    if fix_checksum:
        set_checksum(block)
    return replace_block(data, index, block)


def cut(data, length):
    """The first `length` bytes."""
    return data[:length]


# ---------------------------------------------------------------------------
# Reading, for checking what the archiver writes: a walk over the layout
# that knows nothing of the archiver's code.

def parse_octal_field(raw):
    """An octal field: digits, then NUL or blank. Base-256 and anything else
    raise ValueError."""
    digits = raw.rstrip(b"\0 ").lstrip(b" ")
    if raw[:1] and raw[0] & 0x80:
        raise ValueError(f"base-256 field {raw!r}")
    return int(digits, 8) if digits else 0


def parse_extended_records(data):
    """The records of an extended header as (key, value) pairs of bytes."""
    records = []
    at = 0
    while at < len(data):
        blank = data.index(b" ", at)
        length = int(data[at:blank])
        record = data[blank + 1:at + length]
        if not record.endswith(b"\n"):
            raise ValueError(f"record at {at} does not end in a newline")
        key, _, value = record[:-1].partition(b"=")
        records.append((key, value))
        at += length
    return records


def walk(data):
    """The members of an archive as dicts: the header fields as read
    (numbers octal only), "x" the records of the extended header before it,
    "g" those of the global headers so far, "types" the record types that
    came before it. Stops at the first zero block."""
    members = []
    pending, glob, types = [], [], []
    at = 0
    while at + BLOCK <= len(data) and data[at:at + BLOCK] != bytes(BLOCK):
        block = data[at:at + BLOCK]
        field = {name: block[o:o + w] for name, (o, w) in FIELDS.items()}
        size = parse_octal_field(field["size"])
        typeflag = field["typeflag"].decode()
        body = data[at + BLOCK:at + BLOCK + size]
        at += BLOCK
        if typeflag in "xgLK":
            types.append(typeflag)
            if typeflag == "x":
                pending += parse_extended_records(body)
            elif typeflag == "g":
                glob += parse_extended_records(body)
            at += -(-size // BLOCK) * BLOCK
            continue
        entry = {
            "name": field["name"].rstrip(b"\0"),
            "typeflag": typeflag,
            "magic": block[257:265],
            "size": size,
            "mode": parse_octal_field(field["mode"]),
            "uid": parse_octal_field(field["uid"]),
            "gid": parse_octal_field(field["gid"]),
            "mtime": parse_octal_field(field["mtime"]),
            "linkname": field["linkname"].rstrip(b"\0"),
            "uname": field["uname"].rstrip(b"\0"),
            "gname": field["gname"].rstrip(b"\0"),
            "devmajor": parse_octal_field(field["devmajor"]),
            "devminor": parse_octal_field(field["devminor"]),
            "x": dict(pending),
            "g": dict(glob),
            "types": types,
        }
        members.append(entry)
        size = int(entry["x"].get(b"size", size)) if typeflag not in "15" else 0
        at += -(-size // BLOCK) * BLOCK
        pending, types = [], []
    return members

#!/usr/bin/env python3
"""Writes one zip archive for the unzip tests, benign or hostile, with python's zipfile.

    make_archive.py OUTPUT KIND [OUTSIDE]

OUTSIDE is an absolute path that the "absolute" archive names as its entry, so a
faulty extractor writes only inside the test's own folder.
"""
import stat
import struct
import sys
import zipfile

LONG_NAME = "d" * 200 + "/" + "e" * 200 + "/" + "f" * 200 + ".txt"
BIG = bytes((i * 7919) % 251 for i in range(50000))


def directory(name, mode=0o755):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10
    return info, b""


def without_mode(name, data):
    """An entry as an archiver without Unix modes writes it: only the DOS attributes."""
    info = zipfile.ZipInfo(name)
    info.create_system = 0
    info.external_attr = 0x20
    return info, data


def regular(name, data, mode=0o644, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFREG | mode) << 16
    info.compress_type = method
    return info, data


def symlink(name, points_to):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, points_to.encode()


def between(hostile):
    """A good entry before the hostile one and another after it."""
    return [regular("before.txt", b"before"), hostile, regular("after.txt", b"after")]


def entries(kind, outside):
    table = {
        "empty": lambda: [],
        "tree": lambda: [directory("a/"), regular("a/b.txt", b"hello"), regular("a/big.bin", BIG)],
        "no_directory_entry": lambda: [regular("x/y.txt", b"inside x")],
        "long_name": lambda: [directory(LONG_NAME[:201]), directory(LONG_NAME[:402]),
                              regular(LONG_NAME, b"long")],
        "setuid": lambda: [regular("tool", b"#!/bin/sh\n", 0o6755), regular("sticky", b"", 0o1777)],
        "parent": lambda: between(regular("../evil.txt", b"evil")),
        "inner_parent": lambda: between(regular("a/../../evil.txt", b"evil")),
        "backslash_parent": lambda: between(regular("..\\evil.txt", b"evil")),
        "absolute": lambda: between(regular(outside, b"evil")),
        "symlink": lambda: between(symlink("link", "/etc")),
        "small_and_large": lambda: [regular("small", b"x"), regular("large", BIG * 4)],
        "bad_crc": lambda: [regular("before.txt", b"before"),
                            regular("damaged.txt", b"checked content", method=zipfile.ZIP_STORED)],
        "bad_data": lambda: [regular("damaged.bin", BIG)],
        "modes": lambda: [directory("shared/", 0o777), regular("shared/open.txt", b"open", 0o666),
                          regular("tool", b"#!/bin/sh\n", 0o755), regular("locked", b"", 0o400),
                          without_mode("plain.txt", b"plain")],
        # 20 MB of zeros in some 20 KB.
        "bomb": lambda: [regular("before.txt", b"before"), regular("zeros", bytes(20_000_000))],
    }
    return table[kind]()


def patch_last_entry(path, kind):
    """Damages the last entry after zipfile wrote correct headers."""
    data = bytearray(open(path, "rb").read())
    local = data.rfind(b"PK\x03\x04")
    if kind == "bad_crc":
        central = data.rfind(b"PK\x01\x02")
        for offset in (local + 14, central + 16):
            (crc,) = struct.unpack_from("<I", data, offset)
            struct.pack_into("<I", data, offset, crc ^ 0x1)
    else:
        name_length, extra_length = struct.unpack_from("<HH", data, local + 26)
        start = local + 30 + name_length + extra_length
        data[start:start + 4] = b"\xff\xff\xff\xff"  # an invalid deflate block type
    open(path, "wb").write(bytes(data))


def main():
    output, kind = sys.argv[1], sys.argv[2]
    outside = sys.argv[3] if len(sys.argv) > 3 else "/nonexistent/evil.txt"
    with zipfile.ZipFile(output, "w") as archive:
        for info, data in entries(kind, outside):
            archive.writestr(info, data)
    if kind in ("bad_crc", "bad_data"):
        patch_last_entry(output, kind)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes one update archive for the update tests with python's zipfile.

    make_update_archive.py OUTPUT KIND NAME [PATH]

NAME is the executable's name inside the archive. PATH is the program whose bytes
the executable gets ("executable", "with_extras"), or the absolute path that the
"absolute" archive names as an entry and the "link" archive points at.
"""
import stat
import sys
import zipfile


def regular(name, data, mode=0o755):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFREG | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info, data


def directory(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
    return info, b""


def symlink(name, points_to):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, points_to.encode()


PROGRAM = b"#!/bin/sh\nexit 0\n"


def entries(kind, name, path):
    if kind == "executable":
        return [regular(name, open(path, "rb").read())]
    if kind == "open_to_all":
        return [regular(name, PROGRAM, 0o6777)]
    if kind == "read_only":
        return [regular(name, PROGRAM, 0o400)]
    if kind == "with_extras":
        return [regular("readme.txt", b"read me", 0o644), directory("bin/"),
                regular("bin/helper", PROGRAM), regular(name, open(path, "rb").read())]
    if kind == "without_executable":
        return [regular("readme.txt", b"read me", 0o644)]
    if kind == "executable_is_folder":
        return [directory(name + "/")]
    if kind == "parent":
        return [regular(name, PROGRAM), regular("../x", b"escaped")]
    if kind == "absolute":
        return [regular(name, PROGRAM), regular(path, b"escaped")]
    if kind == "link":
        return [symlink(name, path)]
    raise SystemExit("unknown kind " + kind)


def write_bomb(output, name):
    """A small archive whose one entry unpacks to 300 MiB of zeros."""
    info, _ = regular(name, b"")
    block = bytes(1024 * 1024)
    with zipfile.ZipFile(output, "w") as archive:
        with archive.open(info, "w", force_zip64=True) as entry:
            for _ in range(300):
                entry.write(block)


def main():
    output, kind, name = sys.argv[1:4]
    path = sys.argv[4] if len(sys.argv) > 4 else ""
    if kind == "bomb":
        write_bomb(output, name)
        return
    with zipfile.ZipFile(output, "w") as archive:
        for info, data in entries(kind, name, path):
            archive.writestr(info, data)


if __name__ == "__main__":
    main()

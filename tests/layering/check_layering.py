#!/usr/bin/env python3
"""Fails when a folder of lib/ or app/ includes a folder that sits above it.

The order is the one lib/CMakeLists.txt and app/CMakeLists.txt list their folders
in: a folder may include itself and the folders listed before it; app/ folders
may include every lib/ folder. A lower layer that reaches up makes a cycle the
linker only finds by accident, so the rule is checked on every test run.

    check_layering.py ROOT        check the tree at ROOT
    check_layering.py --self-test show that a violation is caught
"""
import pathlib
import re
import sys
import tempfile

FOLDER_LIST = re.compile(r"foreach\(folder\s+([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.MULTILINE)


def folder_order(cmake_file):
    if not cmake_file.exists():
        return []
    match = FOLDER_LIST.search(cmake_file.read_text())
    if not match:
        raise SystemExit(f"{cmake_file}: no 'foreach(folder ...)' list")
    return match.group(1).split()


def violations(root):
    root = pathlib.Path(root)
    order = []
    for tier in ("lib", "app"):
        order += [(tier, name) for name in folder_order(root / tier / "CMakeLists.txt")]
    rank = {name: index for index, (_, name) in enumerate(order)}
    found = []
    for tier, name in order:
        for source in sorted((root / tier / name).rglob("*")):
            if source.suffix not in (".hpp", ".cpp", ".in", ".h"):
                continue
            text = source.read_text(errors="replace")
            for included in INCLUDE.findall(text):
                if included in rank and rank[included] > rank[name]:
                    line = text.count("\n", 0, text.index(f'"{included}/')) + 1
                    found.append(f"{source.relative_to(root)}:{line}: {tier}/{name} includes "
                                 f"{included}/, which sits above it")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        (root / "lib" / "low").mkdir(parents=True)
        (root / "lib" / "high").mkdir()
        (root / "lib" / "CMakeLists.txt").write_text("foreach(folder low high)\n")
        (root / "lib" / "high" / "a.hpp").write_text('#include "low/b.hpp"\n')
        assert violations(root) == [], "an include downwards must pass"
        (root / "lib" / "low" / "b.cpp").write_text('#include "high/a.hpp"\n')
        found = violations(root)
        assert len(found) == 1 and "lib/low/b.cpp:1" in found[0], found
    print("a lower folder that includes a higher one is caught")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(argv[1])
    for line in found:
        print(line)
    if not found:
        print("layering holds")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

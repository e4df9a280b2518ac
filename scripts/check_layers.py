#!/usr/bin/python3
"""Keeps the folder graph of src/ one-way.

Each folder below may include headers (and link libraries) of the folders it
names and, through them, of theirs; nothing else. A subfolder of a folder in
the table (turn/net/sys, platform/win32, crypto/openssl ...) is that folder's
own business: only the folder itself includes from it. A subfolder named
internal (turn/net/internal) is kept from tests/, bench/ and fuzz/ too: only
the tests of its folder (tests/turn/net) include it.

Usage: check_layers.py [SOURCE_ROOT]   (default: the repository of this script)
Some folders may not include some standard headers either (SYSTEM_FORBIDDEN).

Prints every forbidden edge as FILE:LINE: FROM -> TO, every forbidden
standard header as FILE:LINE: FOLDER may not include <HEADER>, and every exception
below that nothing needs any more, and exits 1 if there is one.
"""
import os
import re
import sys

# folder -> the folders it builds on directly
LAYERS = {
    "common": [],
    "crypto": ["common"],
    "turn/codec": ["crypto"],
    "turn/engine": ["turn/codec"],
    "turn/net": ["turn/engine"],
    "metrics": ["common"],  # the HTTP listener and its pages, over Asio
    "relay": ["turn/net", "metrics"],
    "platform": ["common"],  # the thin layer over the operating system
    "config": ["relay", "platform"],
    "cli": ["config"],
    "service": ["config"],
    "app": ["cli", "service"],
}

# Standard headers a folder may not include. The engine writes its lines
# to a channel it is handed (common/log_channel.hpp): the writer's thread,
# the output stream and the clock of the timestamps stay in common.
SYSTEM_FORBIDDEN = {
    "turn/engine": ["thread", "condition_variable", "cstdio", "iostream", "fstream", "ostream", "ctime", "chrono"],
}

# Edges that break the rules today, each with the reason it is still here.
KNOWN = set()

# Beside the sources, the trees whose includes of a folder's internal/ are checked.
OUTSIDE = ["tests", "bench", "fuzz"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
LINK = re.compile(r"target_link_libraries\s*\(\s*(\S+)([^)]*)\)", re.S)
TARGET = re.compile(r"add_(?:library|executable)\s*\(\s*(\S+)")


def layer_of(folder):
    """The table entry a folder belongs to: the longest key it starts with."""
    best = None
    for key in LAYERS:
        if (folder == key or folder.startswith(key + "/")) and (best is None or len(key) > len(best)):
            best = key
    return best


def reachable():
    """Each folder's closure over the table; fails on a cycle in the table itself."""
    closure = {}

    def visit(key, path):
        if key in path:
            sys.exit("check_layers: the table has a cycle: " + " -> ".join(path + [key]))
        if key not in closure:
            seen = {key}
            for below in LAYERS[key]:
                seen |= visit(below, path + [key])
            closure[key] = seen
        return closure[key]

    for key in LAYERS:
        visit(key, [])
    return closure


used_known = set()


def allowed(closure, src_folder, dst_folder):
    src, dst = layer_of(src_folder), layer_of(dst_folder)
    if src is None or dst is None:
        return False
    if dst_folder != dst and src != dst:
        if (src, dst_folder) not in KNOWN:
            return False  # another folder's internals
        used_known.add((src, dst_folder))
    return dst in closure[src]


def internal_of(target):
    """The folder whose internal/ the include names, or None."""
    parts = target.split("/")[:-1]
    if "internal" not in parts:
        return None
    return "/".join(parts[: parts.index("internal")])


def outside_faults(root):
    """Includes of a folder's internal/ from tests, benchmarks and fuzz targets
    other than that folder's own tests."""
    faults = []
    for tree in OUTSIDE:
        for top, dirs, files in os.walk(os.path.join(root, tree)):
            dirs.sort()
            folder = os.path.relpath(top, root).replace(os.sep, "/")
            for name in sorted(files):
                if not name.endswith((".hpp", ".cpp", ".h")):
                    continue
                path = os.path.join(top, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        owner = internal_of(m.group(1)) if m else None
                        if owner is None:
                            continue
                        if folder == "tests/" + owner or folder.startswith("tests/" + owner + "/"):
                            continue
                        faults.append(f"{shown}:{number}: {folder} -> {owner}/internal (#include \"{m.group(1)}\")")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src_root = os.path.join(root, "src")
    closure = reachable()
    faults = []
    targets = {}  # library or program -> its folder
    cmake_files = []
    for top, dirs, files in os.walk(src_root):
        dirs.sort()
        folder = os.path.relpath(top, src_root).replace(os.sep, "/")
        for name in sorted(files):
            path = os.path.join(top, name)
            shown = os.path.relpath(path, root)
            if name == "CMakeLists.txt":
                cmake_files.append((path, shown, folder))
                continue
            if not name.endswith((".hpp", ".cpp", ".h", ".in")):
                continue
            if layer_of(folder) is None:
                faults.append(f"{shown}:1: folder {folder} is not in the table of check_layers.py")
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = SYSTEM_INCLUDE.match(line)
                    if m and m.group(1) in SYSTEM_FORBIDDEN.get(layer_of(folder), []):
                        faults.append(f"{shown}:{number}: {folder} may not include <{m.group(1)}>")
                        continue
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if os.path.isfile(os.path.join(top, target)):  # beside the file
                        continue
                    dst = os.path.dirname(target)
                    if not allowed(closure, folder, dst):
                        faults.append(f"{shown}:{number}: {folder} -> {dst} (#include \"{target}\")")
    for path, shown, folder in cmake_files:
        with open(path, encoding="utf-8") as f:
            for m in TARGET.finditer(f.read()):
                targets[m.group(1)] = folder
    for path, shown, folder in cmake_files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in LINK.finditer(text):
            number = text.count("\n", 0, m.start()) + 1
            user = targets.get(m.group(1), folder)
            for lib in m.group(2).split():
                if lib in targets and not allowed(closure, user, targets[lib]):
                    faults.append(f"{shown}:{number}: {user} -> {targets[lib]} (links {lib})")
    faults += outside_faults(root)
    for src, dst in sorted(KNOWN - used_known):
        faults.append(f"scripts/check_layers.py: the exception {src} -> {dst} is no longer needed: delete it")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} fault(s); the allowed edges are the table in scripts/check_layers.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

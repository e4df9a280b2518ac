#!/usr/bin/python3
"""Fails when a document of the repository names a path of the machine it
was written on: a home or work folder, a temporary file, or the checkout's
own location. Commands in the docs are written relative to the repository,
so they work in any clone. Looks at every Markdown file, everything under
docs/ and packaging/.

Usage: scripts/check_paths.py [REPOSITORY]"""

import os
import re
import subprocess
import sys

# A work, root, home or tmp folder at the top of the file system, as a path
# of its own (not the tail of a URL or of a longer path such as /usr/share/...).
MACHINE_PATH = re.compile(r"(?<![\w.~/-])/(?:work|root|home|tmp)/[\w.~-]")
SKIP_DIRS = {".git", "dist"}


def documents(repo):
    try:
        names = subprocess.run(["git", "-C", repo, "ls-files", "-z"], check=True, capture_output=True).stdout
        files = [n for n in names.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for root, dirs, names in os.walk(repo):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
            files += [os.path.relpath(os.path.join(root, n), repo) for n in names]
    for f in sorted(files):
        if f.endswith(".md") or f.startswith(("docs/", "packaging/")):
            yield f


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    found = []
    for name in documents(repo):
        path = os.path.join(repo, name)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if MACHINE_PATH.search(line) or repo in line:
                    found.append("%s:%d: %s" % (name, number, line.strip()))
    for line in found:
        print(line)
    if found:
        print("check_paths: %d line(s) name a path of this machine; write them relative to the repository" % len(found))
        return 1
    print("check_paths: no machine path in the docs")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

Usage: check_layers.py SOURCE_DIR

Each folder may include the folders listed for it below (and itself).
Test code (*_test.cc and files in a testing/ folder) may also include the
test support: jet/testing, jet/db (to make and open fixtures) and
platform/testing. Prints every offending #include and exits 1 if any.
"""
import pathlib
import re
import sys

JET = ["jet/page", "jet/record", "jet/index", "jet/db", "jet/check",
       "jet/compact"]


def below(layer):
    """The engine layers up to and including `layer`."""
    return JET[: JET.index(layer) + 1]


ALLOWED = {
    "platform": ["platform"],
    "jet/page": ["platform"] + below("jet/page"),
    "jet/record": ["platform"] + below("jet/record"),
    "jet/index": ["platform"] + below("jet/index"),
    "jet/db": ["platform"] + below("jet/db"),
    "jet/check": ["platform"] + below("jet/check"),
    "jet/compact": ["platform"] + below("jet/compact"),
    "jet/testing": ["platform"] + below("jet/db") + ["jet/testing"],
    "driver": ["platform", "driver", "jet/compact"] + below("jet/db"),
    "tools": ["platform", "tools", "jet/testing"] + JET,
    "repair": ["platform", "repair"],
    "ui": ["platform", "repair", "ui"],
}
TEST_SUPPORT = ["jet/testing", "jet/db", "platform/testing"] + below("jet/db")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(rel):
    """The ALLOWED key a file belongs to (longest match), or None."""
    best = None
    for key in ALLOWED:
        if rel == key or rel.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def is_test_code(rel):
    name = rel.rsplit("/", 1)[-1]
    return name.endswith("_test.cc") or "/testing/" in rel or "/fuzz/" in rel


def allowed(target, prefixes):
    return any(target == p or target.startswith(p + "/") for p in prefixes)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    bad = []
    checked = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cc", ".h") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith("build"):
            continue
        folder = folder_of(rel)
        if folder is None:
            continue
        checked += 1
        prefixes = list(ALLOWED[folder])
        if is_test_code(rel):
            prefixes += TEST_SUPPORT
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue  # system headers, and generated ones beside the file
            if not allowed(m.group(1), prefixes):
                bad.append(f"{rel}:{n}: {folder} may not include {m.group(1)}")
    for b in bad:
        print(b)
    print(f"{checked} files checked, {len(bad)} includes from a higher layer")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

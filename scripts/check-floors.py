#!/usr/bin/env python3
"""Checks that no include in src/ reaches up a floor.

The floors are the table in the README's Layout section: each row names folders
(in backticks) and what they may include besides themselves; "the rows above" means
every folder of the earlier rows. Folders of one row may include each other. A file
belongs to the longest folder of the table that holds it; a file under src/ that no
row holds is an error too, so a new folder gets its row. Files at the top of
src/app/state/ are refused: state keeps one folder per area and common/.

Tests are held to the same table: a test may include the floor it tests, the floors
below it, and the test support library (tests/support, tests/fakes, tests/fixtures).
The floor a test folder tests is its mirror under src/ (tests/app/services/x tests
src/app/services); the screens' tests (tests/app/<area>) test src/app/ui, and the few
folders that mirror nothing are named in TEST_FLOORS. A test's own helpers, and helpers
borrowed from another test folder, belong to that folder's floor. The host and App are
two programs' sides that meet only at the channel layer, not floors of one another: a
test of either side may bring up the other side's real end of a channel (a test of App's
ingest against the host's camera bridge), so tests of App may include the host, and
tests of the host may include App.

Both quoted and angle-bracket includes are read: src/ is an include folder, so
`#include <app/ui/...>` reaches the screens as surely as the quoted form does.

Prints each offending include as file:line and exits 1; exits 0 when the house holds.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^">]+)[">]')

# Test folders that mirror no folder of src/: the floor they test.
TEST_FLOORS = {
    "tests/app/media": "src/app/services/media",
    "tests/app/startup": "src/app/state",
    "tests/app/theme": "src/app/core",
}
# The test support library: any test may include it, and it may include any floor.
TEST_SUPPORT = ("tests/support", "tests/fakes", "tests/fixtures")
TEST_EXTRA_INCLUDE = re.compile(r"\$\{CMAKE_SOURCE_DIR\}/(tests/[A-Za-z0-9_/]+)")


def read_floors():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not section:
        sys.exit("check-floors: README.md has no Layout section")
    rows = []  # (folders, allowed)
    seen = []
    for line in section.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.lstrip().startswith("|") or len(cells) != 2:
            continue
        folders = re.findall(r"`([^`]+)`", cells[0])
        if not folders:
            continue  # the header and its rule
        allowed = set(re.findall(r"`([^`]+)`", cells[1]))
        if "the rows above" in cells[1]:
            allowed.update(seen)
        allowed.update(folders)
        rows.append((folders, allowed))
        seen.extend(folders)
    if not rows:
        sys.exit("check-floors: the Layout section of README.md has no floor table")
    return rows


def test_include_dirs():
    """The test folders that test targets name as include folders of their own."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, "tests")):
        dirnames[:] = sorted(d for d in dirnames if d != "node_modules")
        if "CMakeLists.txt" in filenames:
            text = open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8").read()
            found.update(TEST_EXTRA_INCLUDE.findall(text))
    return sorted(found)


def source_files(top):
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
        dirnames[:] = sorted(d for d in dirnames if d not in ("node_modules", "__pycache__"))
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXTS):
                yield os.path.relpath(os.path.join(dirpath, name), ROOT)


def main():
    rows = read_floors()
    folders = {f: allowed for names, allowed in rows for f in names}

    def floor_of(path):
        best = None
        for f in folders:
            if path == f or path.startswith(f + "/"):
                if best is None or len(f) > len(best):
                    best = f
        return best

    def is_support(path):
        return any(path == s or path.startswith(s + "/") for s in TEST_SUPPORT)

    def tested_floor(path):
        """The floor a file under tests/ tests, or None for the support library."""
        if is_support(path):
            return None
        for folder, floor in TEST_FLOORS.items():
            if path.startswith(folder + "/"):
                return floor_of(floor)
        rest = path[len("tests/"):]
        parts = rest.split("/")
        if parts[0] == "app" and len(parts) > 2 and os.path.isdir(os.path.join(ROOT, "src/app/ui", parts[1])):
            return floor_of("src/app/ui/" + "/".join(parts[1:]))
        return floor_of("src/" + rest)

    host = "src/host"
    app = [f for f in folders if f.startswith("src/app/")]

    def test_allows(here, there):
        if there in folders[here]:
            return True
        if here == host:
            return there in app
        return here in app and there == host

    def floor_of_any(path):
        return tested_floor(path) if path.startswith("tests/") else floor_of(path)

    problems = []
    extra_test_dirs = test_include_dirs()

    def check(path, here, bases_for, allows):
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = None
                for base in bases_for(m.group(1)):
                    cand = os.path.normpath(os.path.join(base, m.group(2)))
                    if os.path.isfile(os.path.join(ROOT, cand)):
                        target = cand
                        break
                if target is None:
                    continue  # generated (moc, ui) or from outside the tree
                if is_support(target):
                    continue
                there = floor_of_any(target)
                if there is not None and not allows(here, there):
                    problems.append(f"{path}:{number}: includes {target}, but {here} may not include {there}")

    for path in source_files("src"):
        if os.path.dirname(path) == "src/app/state":
            problems.append(f"{path}: a file at the top of src/app/state; it belongs in an area's folder or common/")
        here = floor_of(path)
        if here is None:
            problems.append(f"{path}: no row of the floor table holds it")
            continue
        # A quoted include is looked for beside the file first; an angle-bracket one
        # only in the include folders, of which src/ is the project's own.
        check(path, here, lambda kind, d=os.path.dirname(path): ([d] if kind == '"' else []) + ["src"],
              lambda here, there: there in folders[here])

    for path in source_files("tests"):
        here = tested_floor(path)
        if here is None:
            continue  # the support library serves every floor
        check(path, here,
              lambda kind, d=os.path.dirname(path): ([d] if kind == '"' else [])
              + ["src", "tests/support"] + extra_test_dirs,
              test_allows)

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-floors: {len(problems)} problem(s) with the floors (README.md, Layout)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

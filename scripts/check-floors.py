#!/usr/bin/env python3
"""Checks that no include in src/ reaches up a floor.

The floors are the table in the README's Layout section: each row names folders
(in backticks) and what they may include besides themselves; "the rows above" means
every folder of the earlier rows. Folders of one row may include each other. A file
belongs to the longest folder of the table that holds it; a file under src/ that no
row holds is an error too, so a new folder gets its row. Files at the top of
src/app/state/ are refused: state keeps one folder per area and common/.

Prints each offending include as file:line and exits 1; exits 0 when the house holds.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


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

    problems = []
    src = os.path.join(ROOT, "src")
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_EXTS):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), ROOT)
            if os.path.dirname(path) == "src/app/state":
                problems.append(f"{path}: a file at the top of src/app/state; it belongs in an area's folder or common/")
            here = floor_of(path)
            if here is None:
                problems.append(f"{path}: no row of the floor table holds it")
                continue
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = None
                    for base in (os.path.dirname(path), "src"):
                        cand = os.path.normpath(os.path.join(base, m.group(1)))
                        if os.path.isfile(os.path.join(ROOT, cand)):
                            target = cand
                            break
                    if target is None:
                        continue  # generated (moc, ui) or from outside the tree
                    there = floor_of(target)
                    if there is not None and there not in folders[here]:
                        problems.append(f"{path}:{number}: includes {target}, but {here} may not include {there}")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-floors: {len(problems)} problem(s) with the floors (README.md, Layout)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Holds the conformance table of docs/hw.md to the suites: every test a row names must exist.

The table's test column names tests as `Suite.Name`, or `Name` alone for another test of the
suite named before it, after a prefix (`S:`) that the legend above the table maps to a file.
A row that names no test, a prefix the legend lacks or a test the file does not define fails
the check with the row. Usage: conformance_table.py SOURCE_DIR
"""
import pathlib
import re
import sys

HEADER = "| behaviour | datasheet | test |"


def table_rows(section):
    lines = section.splitlines()
    try:
        start = lines.index(HEADER)
    except ValueError:
        return None
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append(line)
    return rows


def defined_tests(text):
    return set(re.findall(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", text))


def main(root):
    doc = (root / "docs" / "hw.md").read_text(encoding="utf-8")
    match = re.search(r"^## Conformance\n(.*?)(?=^## |\Z)", doc, re.S | re.M)
    if not match:
        print("docs/hw.md: no section '## Conformance'")
        return 1
    section = match.group(1)
    legend = dict(re.findall(r"`([A-Z]):`(?: is)? `([^`]+)`", section))
    rows = table_rows(section)
    if not rows:
        print(f"docs/hw.md: the conformance section has no table headed '{HEADER}'")
        return 1

    tests_in = {}
    problems = []
    names = 0
    for row in rows:
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) != 3:
            problems.append(f"{len(cells)} cells instead of 3: {row}")
            continue
        path = suite = None
        named = 0
        for token in re.finditer(r"\b([A-Z]):|`([^`]+)`", cells[2]):
            if token.group(1):
                prefix = token.group(1)
                path = legend.get(prefix)
                suite = None
                if path is None:
                    problems.append(f"prefix {prefix}: is not in the legend: {row}")
                continue
            if path is None:
                problems.append(f"`{token.group(2)}` without a file prefix: {row}")
                continue
            name = token.group(2)
            if "." in name:
                suite, name = name.split(".", 1)
            if suite is None:
                problems.append(f"`{name}` without a suite: {row}")
                continue
            if path not in tests_in:
                file = root / path
                tests_in[path] = defined_tests(file.read_text(encoding="utf-8")) if file.is_file() else None
            if tests_in[path] is None:
                problems.append(f"{path} does not exist: {row}")
            elif (suite, name) not in tests_in[path]:
                problems.append(f"{path} defines no test {suite}.{name}: {row}")
            named += 1
        if named == 0:
            problems.append(f"no test named: {row}")
        names += named

    for p in problems:
        print("docs/hw.md conformance table:", p)
    if problems:
        return 1
    print(f"docs/hw.md conformance table: {len(rows)} rows, {names} test names, all defined")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1])
        sys.exit(2)
    sys.exit(main(pathlib.Path(sys.argv[1])))

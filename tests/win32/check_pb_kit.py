#!/usr/bin/env python3
"""Holds the platform-build kit to what CMake builds and to the default bench.

  check_pb_kit.py sources <sources-file> <source-dir> <built-sources|...> [--in <folder>] NAME=VALUE...
      The sources file's SOURCES are exactly the C and C++ files CMake builds for the
      target (<built-sources>, relative to <source-dir> where not absolute); each
      NAME=VALUE is a setting it must have; DEFFILE and every INCLUDES folder exist, and
      every header the sources include in quotes is found beside them or in INCLUDES.
      Its relative paths start from its own folder, or from <folder> (for a copy).
  check_pb_kit.py reg <fragment> <bench> <key>
      The fragment's key holds the bench's values for it: names, types and values.
  check_pb_kit.py bib <fragment> <module>...
      The fragment's MODULES section takes each module from the release folder.

Every difference is printed, naming the file; the exit status is 1 if there is any.
"""
import pathlib
import re
import sys

# Headers that come from the device's SDK, not from this repository.
SDK_HEADERS = {"windows.h"}


def read_settings(path):
    """NAME=value lines of an nmake file, with continuation lines joined, comments dropped."""
    settings = {}
    text = re.sub(r"\\\n", " ", path.read_text())
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        match = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$", line)
        if match:
            settings[match.group(1)] = match.group(2).strip()
    return settings


def windows_path(base, relative):
    return (base / relative.replace("\\", "/")).resolve()


def check_sources(sources_file, source_dir, built, expected):
    problems = []
    sources_file = pathlib.Path(sources_file)
    here = sources_file.parent
    if expected[:1] == ["--in"]:
        here, expected = pathlib.Path(expected[1]), expected[2:]
    settings = read_settings(sources_file)
    for setting in expected:
        name, value = setting.split("=", 1)
        if settings.get(name) != value:
            problems.append(f"{name} is {settings.get(name)!r}, not {value!r}")
    listed = {windows_path(here, name) for name in settings.get("SOURCES", "").split()}
    built_files = {(pathlib.Path(source_dir) / name).resolve() for name in built.split("|")
                   if re.search(r"\.(c|cpp)$", name)}
    for path in sorted(built_files - listed):
        problems.append(f"SOURCES lacks {path.name}, which CMake builds")
    for path in sorted(listed - built_files):
        problems.append(f"SOURCES lists {path.name}, which CMake does not build")
    if "DEFFILE" in settings and not windows_path(here, settings["DEFFILE"]).is_file():
        problems.append(f"DEFFILE {settings['DEFFILE']} does not exist")
    folders = [here] + [windows_path(here, f) for f in settings.get("INCLUDES", "").split(";") if f]
    for folder in folders:
        if not folder.is_dir():
            problems.append(f"INCLUDES folder {folder} does not exist")
    problems += unresolved_includes(sorted(listed), folders)
    return [f"{sources_file}: {p}" for p in problems]


def unresolved_includes(sources, folders):
    """Follows quoted includes from the sources; names each header no folder holds."""
    problems, seen, pending = [], set(), [s for s in sources if s.is_file()]
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        for header in re.findall(r'^\s*#\s*include\s+"([^"]+)"', path.read_text(), re.M):
            if header in SDK_HEADERS:
                continue
            found = [d / header for d in [path.parent] + folders if (d / header).is_file()]
            if found:
                pending.append(found[0].resolve())
            else:
                problems.append(f"{header} (included by {path.name}) is in no INCLUDES folder")
    return problems


def read_reg(path):
    """{key: {name: (type, value)}} of REGEDIT4 text; names and keys compared without case."""
    keys, current = {}, None
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(";") or line == "REGEDIT4":
            continue
        if line.startswith("["):
            current = keys.setdefault(line.strip("[]").lower(), {})
            continue
        match = re.match(r'"([^"]*)"\s*=\s*(?:"([^"]*)"|dword:([0-9A-Fa-f]{8}))$', line)
        if current is None or not match:
            raise SystemExit(f"{path}: cannot read the line {line!r}")
        name, text, dword = match.groups()
        current[name.lower()] = ("sz", text) if text is not None else ("dword", int(dword, 16))
    return keys


def check_reg(fragment, bench, key):
    key = "hkey_local_machine\\" + key.lower()
    got, want = read_reg(fragment).get(key), read_reg(bench).get(key)
    if want is None:
        return [f"{bench}: no key {key}"]
    if got is None:
        return [f"{fragment}: no key {key}"]
    problems = []
    for name in sorted(set(got) | set(want)):
        if name not in got:
            problems.append(f"{fragment}: lacks \"{name}\" = {want[name]}")
        elif name not in want:
            problems.append(f"{fragment}: \"{name}\" is not in {bench}")
        elif got[name] != want[name]:
            problems.append(f"{fragment}: \"{name}\" is {got[name]}, the bench has {want[name]}")
    return problems


def check_bib(fragment, modules):
    section, entries = None, {}
    for line in pathlib.Path(fragment).read_text().splitlines():
        line = line.split(";", 1)[0].strip()
        if line in ("MODULES", "FILES"):
            section = line
        elif line and section == "MODULES":
            fields = line.split()
            entries[fields[0].lower()] = fields
    problems = []
    for module in modules:
        fields = entries.get(module.lower())
        if not fields:
            problems.append(f"{fragment}: no MODULES entry for {module}")
        elif fields[1] != f"$(_FLATRELEASEDIR)\\{module}" or fields[2] != "NK":
            problems.append(f"{fragment}: {module} is not taken from $(_FLATRELEASEDIR) into NK")
    return problems


def main(argv):
    kind, args = argv[1], argv[2:]
    if kind == "sources":
        problems = check_sources(args[0], args[1], args[2], args[3:])
    elif kind == "reg":
        problems = check_reg(*args)
    elif kind == "bib":
        problems = check_bib(args[0], args[1:])
    else:
        raise SystemExit(f"unknown check {kind}")
    for problem in problems:
        print(problem)
    if not problems:
        print(f"{kind}: {args[0]} agrees")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

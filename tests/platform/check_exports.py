#!/usr/bin/env python3
"""Holds the platform library's dynamic symbol table to what its headers mark for export.

The library is built with hidden visibility; its interface is what the headers mark CEAPI
(ce_export.h): the C calls of windows.h, ce_shim.h, ce_crt.h and ce_console.h, the
functions of ce_hal.h and ce_testing.h, and the emulated hardware's classes and functions
in hw/include that tests and benchmarks use. Every defined dynamic symbol must be one of
those (a marked function, or a member, vtable or typeinfo of a marked class, nested types
included) or an instance of a C++ library template emitted where it is used; anything else
(the platform's internals, a hardware class no header marks) is a leak. Every function a
header marks must be in the table. The table is read with nm and c++filt, as the loader
sees it.

Usage: check_exports.py NM CXXFILT LIBRARY [HEADER...]
"""
import collections
import re
import subprocess
import sys

# What the static linker itself defines in every shared object's table.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}
# Templates of the C++ library instantiated here with the library's own types: each user
# emits its own copy (weak), nothing of ours.
LIBRARY_NAMESPACES = {"std", "__gnu_cxx", "__cxxabiv1"}
OUR_NAMESPACES = {"cehal", "cetest", "hw"}
SPECIAL_PREFIXES = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ",
                    "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ",
                    "guard variable for ")


def marked_names(headers):
    functions, classes = set(), set()
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"//[^\n]*|/\*.*?\*/", "", f.read(), flags=re.S)
        classes.update(re.findall(r"\b(?:class|struct)\s+CEAPI\s+(\w+)", text))
        for declaration in re.findall(r"\bCEAPI\s+([^;{()]*?\w+)\s*\(", text):
            if not re.match(r"(?:class|struct)\b", declaration):
                functions.add(re.findall(r"\w+", declaration)[-1])
    return functions, classes


def strip_templates(name):
    out, depth = [], 0
    for c in name:
        if c == "<":
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def outer_namespace(mangled):
    """The first name of a mangled C++ symbol's qualified name: std for _ZNSt6vectorI..."""
    s = mangled[2:]
    if s[:2] in ("TV", "TI", "TS", "TT", "GV"):
        s = s[2:]
    elif s[:2] in ("Th", "Tv", "Tc"):  # thunks: call offsets, each ended by "_"
        offsets = {"Th": 1, "Tv": 2, "Tc": 2}[s[:2]]
        s = s[2:]
        for _ in range(offsets if s[:2] != "Tc" else 4):
            s = s[s.index("_") + 1:]
    if s.startswith("Z"):  # an entity local to a function: the function's name counts
        s = s[1:]
    if s.startswith("L"):
        s = s[1:]
    if s.startswith("N"):
        s = s[1:].lstrip("KVrRO")
    if s.startswith("S") and s[1:2] in ("t", "a", "b", "s", "i", "o", "d"):
        return "std"
    digits = re.match(r"\d+", s)
    if not digits:
        return ""
    start = digits.end()
    return s[start:start + int(digits.group())]


def qualified_name(demangled):
    """hw::Bench::Bus for "hw::Bench::Bus(unsigned int) const", "vtable for hw::Bench" ..."""
    for prefix in SPECIAL_PREFIXES:
        if demangled.startswith(prefix):
            demangled = demangled[len(prefix):]
    demangled = re.sub(r"\[abi:\w+\]", "", demangled)
    name = strip_templates(demangled.replace("operator<", "operator").replace("(anonymous namespace)", "{anonymous}"))
    name = name.split("(", 1)[0].strip()
    return name.split(" ")[-1] if name else name


def main():
    nm, cxxfilt, library, headers = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    functions, classes = marked_names(headers)
    table = subprocess.run([nm, "-D", "--defined-only", library], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    symbols = [(line.split()[-2], line.split()[-1]) for line in table if line.strip()]
    demangled = subprocess.run([cxxfilt], input="\n".join(name for _, name in symbols), check=True,
                               capture_output=True, text=True).stdout.splitlines()

    kinds = collections.Counter()
    leaks, exported_functions = [], set()
    for (kind, mangled), plain in zip(symbols, demangled):
        if mangled in LINKER_SYMBOLS:
            kinds["linker"] += 1
            continue
        if not mangled.startswith("_Z"):
            if mangled in functions:
                kinds["C calls"] += 1
                exported_functions.add(mangled)
            else:
                leaks.append(plain)
            continue
        outer = outer_namespace(mangled)
        parts = qualified_name(plain).split("::")
        if outer in LIBRARY_NAMESPACES and kind in "WVu":
            kinds["C++ library templates"] += 1
        elif outer in OUR_NAMESPACES and parts[0] == outer and (
                any(p in classes for p in parts[1:]) or parts[-1] in functions):
            kinds[outer + "::"] += 1
            exported_functions.add(parts[-1])
        else:
            leaks.append(plain)

    print(f"{library}: {len(symbols)} defined dynamic symbols: "
          + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
    missing = sorted(functions - exported_functions)
    for name in missing:
        print(f"marked for export but not in the table: {name}")
    for name in leaks:
        print(f"not marked for export: {name}")
    if leaks:
        print(f"{len(leaks)} symbol(s) leak: mark them CEAPI in a public header if tests need them, "
              "else keep them hidden")
    return 1 if leaks or missing else 0


if __name__ == "__main__":
    sys.exit(main())

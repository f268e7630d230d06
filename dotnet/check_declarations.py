#!/usr/bin/env python3
"""Checks the other languages' declarations of the 14 functions against the
public header's prototypes: names, argument names and order, each
argument's type, and the result byte.

    C#       dotnet/PkMifare232/Native.cs
    VB.NET   the ```vbnet block of doc/windows.md
    VB6/VBA  the ```vb block of doc/windows.md
    Delphi   delphi/PkMifare232.pas and the first ```pascal block of doc/windows.md

There is no VB compiler on Debian: for VB this is the only check besides
review. Exit 1 with a list of the differences.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADER = ROOT / "include" / "PkMifare232" / "PkMifare232.h"

# C type of an argument -> its spelling in each language (several allowed
# where both forms are sound: a one-byte output passed by reference).
TYPES = {
    "int32_t": {"cs": {"int"}, "vbnet": {"ByVal Integer"}, "vb6": {"ByVal Long"}, "pas": {"Integer"}},
    "uint8_t *": {"cs": {"byte[]"}, "vbnet": {"ByVal Byte()", "ByRef Byte"}, "vb6": {"ByRef Byte"},
                  "pas": {"PByte"}},
    "const uint8_t *": {"cs": {"byte[]"}, "vbnet": {"ByVal Byte()"}, "vb6": {"ByRef Byte"},
                        "pas": {"PByte"}},
    "int32_t *": {"cs": {"ref int"}, "vbnet": {"ByRef Integer"}, "vb6": {"ByRef Long"},
                  "pas": {"PInteger"}},
}
RESULT = {"cs": "byte", "vbnet": "Byte", "vb6": "Byte", "pas": "Byte"}


def header():
    path = HEADER
    out = {}
    for m in re.finditer(r"PKM_API\s+uint8_t\s+PKM_CALL\s+(Pelk_232_\w+)\((.*?)\)\s*PKM_NOEXCEPT",
                         path.read_text(), re.S):
        args = []
        for arg in filter(None, (a.strip() for a in m[2].split(","))):
            if arg == "void":
                continue
            am = re.fullmatch(r"(const\s+)?(\w+)\s*(\*?)\s*(\w+)", arg)
            ctype = (am[1] and "const " or "") + am[2] + (" *" if am[3] else "")
            args.append((am[4], ctype))
        out[m[1]] = args
    return out


def csharp():
    text = (ROOT / "dotnet" / "PkMifare232" / "Native.cs").read_text()
    out = {}
    for m in re.finditer(r"public static extern (\w+) (Pelk_232_\w+)\((.*?)\);", text, re.S):
        args = []
        for arg in filter(None, (a.strip() for a in m[3].split(","))):
            arg = re.sub(r"\[(In|Out)\]\s*", "", arg)
            *kind, name = arg.split()
            args.append((name, " ".join(kind)))
        out[m[2]] = (m[1], args)
    return out


def fence(lang, nth=0):
    blocks = re.findall(r"^```" + lang + r"\n(.*?)^```", (ROOT / "doc" / "windows.md").read_text(),
                        re.S | re.M)
    return blocks[nth] if len(blocks) > nth else ""


def vb(text):
    out = {}
    for m in re.finditer(r"Declare Function (Pelk_232_\w+) Lib \"PkMifare232\.dll\" \((.*)\) As (\w+)$",
                         text, re.M):
        args = []
        for arg in filter(None, (a.strip() for a in m[2].split(","))):
            am = re.fullmatch(r"(?:<Out\(\)>\s*)?(ByVal|ByRef) (\w+)(\(\))? As (\w+)", arg)
            if not am:
                args.append((arg, "?"))
                continue
            args.append((am[2], f"{am[1]} {am[4]}{'()' if am[3] else ''}"))
        out[m[1]] = (m[3], args)
    return out


def pascal(text):
    out = {}
    for m in re.finditer(r"function (Pelk_232_\w+)(?:\((.*?)\))?\s*:\s*(\w+);\s*stdcall;\s*external "
                         r"PkMifare232Library name '(\w+)';", text, re.S):
        if m[4] != m[1]:
            out[m[1]] = ("name '" + m[4] + "'", [])
            continue
        args = []
        for group in filter(None, (g.strip() for g in (m[2] or "").split(";"))):
            names, kind = group.split(":")
            args += [(n.strip(), kind.strip()) for n in names.split(",")]
        out[m[1]] = (m[3], args)
    return out


def compare(lang, where, declared, wanted):
    problems = []
    for name in sorted(set(wanted) | set(declared)):
        if name not in declared:
            problems.append(f"{where}: {name} is not declared")
            continue
        if name not in wanted:
            problems.append(f"{where}: {name} is not in the header")
            continue
        result, args = declared[name]
        if result != RESULT[lang]:
            problems.append(f"{where}: {name} returns {result}, not {RESULT[lang]}")
        if [a for a, _ in args] != [a for a, _ in wanted[name]]:
            problems.append(f"{where}: {name} arguments {[a for a, _ in args]}, "
                            f"the header's {[a for a, _ in wanted[name]]}")
            continue
        for (arg, kind), (_, ctype) in zip(args, wanted[name]):
            if kind not in TYPES[ctype][lang]:
                problems.append(f"{where}: {name} {arg} is {kind!r} for the header's {ctype!r} "
                                f"(wanted {' or '.join(sorted(TYPES[ctype][lang]))})")
    return problems


def main():
    wanted = header()
    if len(wanted) != 14:
        print(f"the header has {len(wanted)} prototypes, not 14")
        return 1
    problems = []
    problems += compare("cs", "Native.cs", csharp(), wanted)
    problems += compare("vbnet", "doc/windows.md (VB.NET)", vb(fence("vbnet")), wanted)
    problems += compare("vb6", "doc/windows.md (VB6/VBA)", vb(fence("vb")), wanted)
    problems += compare("pas", "delphi/PkMifare232.pas",
                        pascal((ROOT / "delphi" / "PkMifare232.pas").read_text()), wanted)
    problems += compare("pas", "doc/windows.md (Delphi)", pascal(fence("pascal")), wanted)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

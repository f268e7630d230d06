#!/usr/bin/env python3
"""Checks the other languages' declarations of the library's functions
against the public header's prototypes: names, argument names and order,
each argument's type, and the result. The 14 functions everywhere; the
handle functions (pkm_*) in C#, VB.NET and Delphi (VB6/VBA keeps the 14).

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
    # The handle functions'.
    "pkm_reader *": {"cs": {"IntPtr"}, "vbnet": {"ByVal IntPtr"}, "pas": {"Pointer"}},
    "pkm_reader **": {"cs": {"out IntPtr"}, "vbnet": {"ByRef IntPtr"}, "pas": {"PPointer"}},
    "const char *": {"cs": {"string"}, "vbnet": {"ByVal String"}, "pas": {"PAnsiChar"}},
    "char *": {"cs": {"byte[]"}, "vbnet": {"ByVal Byte()"}, "pas": {"PAnsiChar"}},
    "size_t": {"cs": {"UIntPtr"}, "vbnet": {"ByVal UIntPtr"}, "pas": {"NativeUInt"}},
}
# C result type -> its spelling (VB: "Sub", Delphi: "procedure" for none).
RESULTS = {
    "uint8_t": {"cs": "byte", "vbnet": "Byte", "vb6": "Byte", "pas": "Byte"},
    "void": {"cs": "void", "vbnet": "Sub", "pas": "procedure"},
    "size_t": {"cs": "UIntPtr", "vbnet": "UIntPtr", "pas": "NativeUInt"},
    "const char *": {"cs": "IntPtr", "vbnet": "IntPtr", "pas": "PAnsiChar"},
    "pkm_reader *": {"cs": "IntPtr", "vbnet": "IntPtr", "pas": "Pointer"},
}


def _ctype(text):
    m = re.fullmatch(r"(const\s+)?(\w+)\s*(\**)", text.strip())
    return (m[1] and "const " or "") + m[2] + (" " + m[3] if m[3] else "")


def header():
    """name -> (C result type, [(argument, C type)])."""
    path = HEADER
    out = {}
    for m in re.finditer(r"PKM_API\s+([\w\s*]+?)\s*PKM_CALL\s+((?:Pelk_232|pkm)_\w+)\((.*?)\)\s*"
                         r"PKM_NOEXCEPT", path.read_text(), re.S):
        args = []
        for arg in filter(None, (a.strip() for a in m[3].split(","))):
            if arg == "void":
                continue
            am = re.fullmatch(r"(const\s+)?(\w+)\s*(\**)\s*(\w+)", arg)
            args.append((am[4], _ctype((am[1] or "") + am[2] + am[3])))
        out[m[2]] = (_ctype(m[1]), args)
    return out


def csharp():
    text = (ROOT / "dotnet" / "PkMifare232" / "Native.cs").read_text()
    out = {}
    for m in re.finditer(r"public static extern (\w+) ((?:Pelk_232|pkm)_\w+)\((.*?)\);", text, re.S):
        args = []
        for arg in filter(None, (a.strip() for a in m[3].split(","))):
            arg = re.sub(r"\[(In|Out|MarshalAs\([^)]*\))\]\s*", "", arg)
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
    for m in re.finditer(r"Declare (Function|Sub) ((?:Pelk_232|pkm)_\w+) Lib \"PkMifare232\.dll\" "
                         r"\((.*)\)(?: As (\w+))?$", text, re.M):
        args = []
        for arg in filter(None, (a.strip() for a in m[3].split(","))):
            am = re.fullmatch(r"(?:<Out\(\)>\s*)?(ByVal|ByRef) (\w+)(\(\))? As (\w+)", arg)
            if not am:
                args.append((arg, "?"))
                continue
            args.append((am[2], f"{am[1]} {am[4]}{'()' if am[3] else ''}"))
        out[m[2]] = ("Sub" if m[1] == "Sub" else m[4], args)
    return out


def pascal(text):
    out = {}
    for m in re.finditer(r"(function|procedure) ((?:Pelk_232|pkm)_\w+)(?:\((.*?)\))?\s*(?::\s*(\w+))?;"
                         r"\s*stdcall;\s*external PkMifare232Library name '(\w+)';", text, re.S):
        if m[5] != m[2]:
            out[m[2]] = ("name '" + m[5] + "'", [])
            continue
        args = []
        for group in filter(None, (g.strip() for g in (m[3] or "").split(";"))):
            names, kind = group.split(":")
            args += [(n.strip(), kind.strip()) for n in names.split(",")]
        out[m[2]] = ("procedure" if m[1] == "procedure" else m[4], args)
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
        cresult, cargs = wanted[name]
        if result != RESULTS[cresult][lang]:
            problems.append(f"{where}: {name} returns {result}, not {RESULTS[cresult][lang]}")
        if [a for a, _ in args] != [a for a, _ in cargs]:
            problems.append(f"{where}: {name} arguments {[a for a, _ in args]}, "
                            f"the header's {[a for a, _ in cargs]}")
            continue
        for (arg, kind), (_, ctype) in zip(args, cargs):
            if kind not in TYPES[ctype][lang]:
                problems.append(f"{where}: {name} {arg} is {kind!r} for the header's {ctype!r} "
                                f"(wanted {' or '.join(sorted(TYPES[ctype][lang]))})")
    return problems


def main():
    wanted = header()
    fourteen = {n: v for n, v in wanted.items() if n.startswith("Pelk_232_")}
    if len(fourteen) != 14 or len(wanted) != 14 + 22:
        print(f"the header has {len(fourteen)} Pelk_232_ and {len(wanted) - len(fourteen)} pkm_ "
              "prototypes, not 14 and 22")
        return 1
    problems = []
    problems += compare("cs", "Native.cs", csharp(), wanted)
    problems += compare("vbnet", "doc/windows.md (VB.NET)", vb(fence("vbnet")), wanted)
    problems += compare("vb6", "doc/windows.md (VB6/VBA)", vb(fence("vb")), fourteen)
    problems += compare("pas", "delphi/PkMifare232.pas",
                        pascal((ROOT / "delphi" / "PkMifare232.pas").read_text()), wanted)
    problems += compare("pas", "doc/windows.md (Delphi)", pascal(fence("pascal")), wanted)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

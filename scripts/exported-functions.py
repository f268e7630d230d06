#!/usr/bin/env python3
"""Prints the C functions the library's headers export (declared PKM_API),
one a line, in the headers' order: what an import library, a binding or a
package check must cover, read from the headers rather than kept in a list.
Usage: exported-functions.py [HEADER...] (default: include/PkMifare232/*.h)
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
headers = [pathlib.Path(a) for a in sys.argv[1:]] or sorted((root / "include" / "PkMifare232").glob("*.h"))
names = []
for header in headers:
    text = header.read_text()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
    for m in re.finditer(r"\bPKM_API\b([^;{}()]*?)\b([A-Za-z_]\w*)\s*\(", text):
        if not re.search(r"\b(class|struct)\b", m[1]) and m[2] not in names:
            names.append(m[2])
if not names:
    sys.exit("no PKM_API functions found in " + " ".join(map(str, headers)))
print("\n".join(names))

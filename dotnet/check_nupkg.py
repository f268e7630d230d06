#!/usr/bin/env python3
"""Checks the NuGet package made by dotnet/pack.sh:

- it holds exactly the assembly with its XML documentation for netstandard2.0
  (with Mono's .config) and net8.0, README.md, the native library of each RID
  given, and NuGet's own files;
- each native library is byte for byte the file given, under the name the
  assembly loads (libPkMifare232.so.1 on Linux, PkMifare232.dll on Windows);
- the .nuspec names the package PkMifare232.Net at the version of its file
  name, with the MIT licence and the README.

Usage: check_nupkg.py NUPKG [RID=FILE ...]   (RID: linux-x64, win-x64, win-x86)
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET
import zipfile


def fail(message):
    sys.exit(f"{sys.argv[1]}: {message}")


def main():
    nupkg = pathlib.Path(sys.argv[1])
    natives = dict(arg.split("=", 1) for arg in sys.argv[2:])
    m = re.fullmatch(r"PkMifare232\.Net\.(\d+\.\d+\.\d+)\.nupkg", nupkg.name)
    if not m:
        fail("not named PkMifare232.Net.VERSION.nupkg")
    version = m[1]
    expected = {
        "_rels/.rels",
        "[Content_Types].xml",
        "PkMifare232.Net.nuspec",
        "README.md",
        "lib/netstandard2.0/PkMifare232.Net.dll",
        "lib/netstandard2.0/PkMifare232.Net.xml",
        "lib/netstandard2.0/PkMifare232.Net.dll.config",
        "lib/net8.0/PkMifare232.Net.dll",
        "lib/net8.0/PkMifare232.Net.xml",
    }
    for rid in natives:
        name = "PkMifare232.dll" if rid.startswith("win") else "libPkMifare232.so.1"
        expected.add(f"runtimes/{rid}/native/{name}")
    with zipfile.ZipFile(nupkg) as z:
        names = {n for n in z.namelist() if not n.startswith("package/services/metadata/core-properties/")}
        if names != expected:
            fail(f"files differ: extra {sorted(names - expected)}, missing {sorted(expected - names)}")
        for rid, path in natives.items():
            (inside,) = [n for n in names if n.startswith(f"runtimes/{rid}/native/")]
            if z.read(inside) != pathlib.Path(path).read_bytes():
                fail(f"{inside} is not {path}")
        manifest = ET.fromstring(z.read("PkMifare232.Net.nuspec"))
        meta = {el.tag.split("}")[1]: (el.text or "").strip() for el in manifest.find("{*}metadata")}
        want = {"id": "PkMifare232.Net", "version": version, "license": "MIT", "readme": "README.md"}
        wrong = {k: meta.get(k) for k, v in want.items() if meta.get(k) != v}
        if wrong:
            fail(f"the .nuspec says {wrong}, not {want}")
        for tfm in ("netstandard2.0", "net8.0"):
            doc = ET.fromstring(z.read(f"lib/{tfm}/PkMifare232.Net.xml"))
            if doc.findtext("assembly/name") != "PkMifare232.Net":
                fail(f"lib/{tfm}/PkMifare232.Net.xml is not the assembly's documentation")
    print(f"{nupkg.name}: {len(names)} files; native for {', '.join(sorted(natives)) or 'no RID'}")


if __name__ == "__main__":
    main()

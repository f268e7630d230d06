#!/usr/bin/env python3
"""Checks a platform wheel of the package (python/build_wheels.sh):

- its name and WHEEL file say py3-none-PLATFORM, and not purelib;
- it holds exactly the package's modules (those of python/pkmifare232/, with
  _results.py generated), the one library file, and the dist-info files;
- the library inside is byte for byte LIBRARY, and RECORD's hashes and
  sizes are those of the files.

Usage: check_wheel.py WHEEL PLATFORM LIBRARY
"""
import base64
import csv
import hashlib
import io
import pathlib
import re
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent


def library_name(platform):
    return "PkMifare232.dll" if platform.startswith("win") else "libPkMifare232.so.1"


def fail(message):
    sys.exit(f"{sys.argv[1]}: {message}")


def main():
    wheel, platform, library = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
    m = re.fullmatch(r"pkmifare232-([0-9.]+)-py3-none-(\w+)\.whl", wheel.name)
    if not m or m[2] != platform:
        fail(f"not a py3-none-{platform} wheel of pkmifare232")
    version = m[1]
    info = f"pkmifare232-{version}.dist-info"
    modules = {f"pkmifare232/{p.name}" for p in (HERE / "pkmifare232").glob("*.py")} | {"pkmifare232/_results.py"}
    expected = modules | {f"pkmifare232/{library_name(platform)}"} | {
        f"{info}/{f}" for f in ("METADATA", "WHEEL", "top_level.txt", "RECORD")
    }
    with zipfile.ZipFile(wheel) as z:
        names = {n for n in z.namelist() if not n.endswith("/")}
        if names != expected:
            fail(f"files differ: extra {sorted(names - expected)}, missing {sorted(expected - names)}")
        meta = z.read(f"{info}/WHEEL").decode()
        for line in ("Root-Is-Purelib: false", f"Tag: py3-none-{platform}"):
            if line not in meta.splitlines():
                fail(f"WHEEL lacks '{line}':\n{meta}")
        if z.read(f"pkmifare232/{library_name(platform)}") != library.read_bytes():
            fail(f"pkmifare232/{library_name(platform)} is not {library}")
        rows = list(csv.reader(io.StringIO(z.read(f"{info}/RECORD").decode())))
        recorded = {row[0] for row in rows}
        if recorded != names:
            fail(f"RECORD lists other files: {sorted(recorded ^ names)}")
        for name, digest, size in rows:
            if name == f"{info}/RECORD":
                continue
            data = z.read(name)
            want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if digest != want or int(size) != len(data):
                fail(f"RECORD's hash or size of {name} is wrong")
    print(f"{wheel.name}: {len(names)} files, the {platform} library inside, RECORD right")


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Builds the .NET assembly with Mono's mcs into OUTDIR:
#   PkMifare232.Net.dll, its XML documentation PkMifare232.Net.xml, its
#   PkMifare232.Net.dll.config (Mono's dllmap), and the example ReadCard.exe;
#   with --tests also PkMifare232.Tests.dll (NUnit 2.6); with --package also
#   what the Windows zip carries beside them: README.md, ReadCard.cs with its
#   .csproj and the project's sources with its .csproj (PkMifare232/), for
#   the .NET SDK.
# The enums and constants are generated afresh from the C tables first; the
# build fails when the copy kept in the tree (for .csproj builds) differs.
# Usage: dotnet/build.sh [--tests] [--package] OUTDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tests=0
package=0
while [ $# -gt 1 ]; do
    case "$1" in
        --tests) tests=1 ;;
        --package) package=1 ;;
        *) break ;;
    esac
    shift
done
[ $# -eq 1 ] || { echo "usage: $0 [--tests] [--package] OUTDIR" >&2; exit 2; }
out="$1"
mkdir -p "$out/obj"

generated="$out/obj/Generated.g.cs"
python3 "$here/gen_results.py" --out "$generated"
if ! cmp -s "$generated" "$here/PkMifare232/Generated.g.cs"; then
    diff -u "$here/PkMifare232/Generated.g.cs" "$generated" || true
    echo "dotnet/PkMifare232/Generated.g.cs is out of date with the C tables: run dotnet/gen_results.py" >&2
    exit 1
fi

# C# 7.2 at most, the newest Debian 12's mcs accepts; warnings (a missing
# XML comment included) are errors.
csc=(mcs -langversion:7.2 -warnaserror+ -nologo)
sources=()
for f in "$here"/PkMifare232/*.cs; do
    [ "$(basename "$f")" = Generated.g.cs ] || sources+=("$f")
done
"${csc[@]}" -target:library -optimize+ -out:"$out/PkMifare232.Net.dll" \
    -doc:"$out/PkMifare232.Net.xml" "${sources[@]}" "$generated"
cp "$here/PkMifare232/PkMifare232.Net.dll.config" "$out/"
"${csc[@]}" -target:exe -out:"$out/ReadCard.exe" -r:"$out/PkMifare232.Net.dll" \
    "$here/examples/ReadCard.cs"
if [ $tests = 1 ]; then
    # Debian's libnunit-cil-dev: NUnit 2.6's framework, found through its pkg-config file.
    nunit="$(pkg-config --libs nunit 2>/dev/null | tr ' ' '\n' | sed -n 's/^-r://p' | grep '/nunit\.framework\.dll$' || true)"
    [ -n "$nunit" ] || { echo "NUnit 2.6 not found (libnunit-cil-dev)" >&2; exit 1; }
    "${csc[@]}" -target:library -out:"$out/PkMifare232.Tests.dll" -r:"$out/PkMifare232.Net.dll" \
        -r:"$nunit" "$here"/tests/*.cs
fi
if [ $package = 1 ]; then
    rm -rf "$out/obj"
    cp "$here/README.md" "$here/examples/ReadCard.cs" "$here/examples/ReadCard.csproj" "$out/"
    mkdir -p "$out/PkMifare232"
    cp "$here"/PkMifare232/*.cs "$here/PkMifare232/PkMifare232.csproj" \
       "$here/PkMifare232/PkMifare232.Net.dll.config" "$out/PkMifare232/"
fi

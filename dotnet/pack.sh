#!/usr/bin/env bash
# Makes the NuGet package PkMifare232.Net.VERSION.nupkg with `dotnet pack`:
# the assembly for netstandard2.0 and net8.0 with its XML documentation,
# dotnet/README.md, and the native libraries given, each where .NET looks
# for a package's native files, under the name the assembly loads:
#   --linux-x64 LIB   runtimes/linux-x64/native/libPkMifare232.so.1
#   --win-x64 DLL     runtimes/win-x64/native/PkMifare232.dll
#   --win-x86 DLL     runtimes/win-x86/native/PkMifare232.dll
# Built in a copy of dotnet/, so the tree gets no bin/ or obj/. Restores from
# the machine's NuGet sources (the assembly needs no package but the SDK's).
# Usage: dotnet/pack.sh [--linux-x64 LIB] [--win-x64 DLL] [--win-x86 DLL] OUTDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-pack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
native="$work/native"
mkdir -p "$native"
while [ $# -gt 1 ]; do
    case $1 in
        --linux-x64) rid=linux-x64 name=libPkMifare232.so.1 ;;
        --win-x64) rid=win-x64 name=PkMifare232.dll ;;
        --win-x86) rid=win-x86 name=PkMifare232.dll ;;
        *) break ;;
    esac
    [ -f "$2" ] || { echo "no such library: $2" >&2; exit 1; }
    mkdir -p "$native/$rid/native"
    cp "$(readlink -f "$2")" "$native/$rid/native/$name"
    shift 2
done
[ $# -eq 1 ] || { echo "usage: $0 [--linux-x64 LIB] [--win-x64 DLL] [--win-x86 DLL] OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out="$(cd "$1" && pwd)"
mkdir -p "$work/src/PkMifare232"
cp "$here"/PkMifare232/*.cs "$here/PkMifare232/PkMifare232.csproj" "$here/PkMifare232/PkMifare232.Net.dll.config" \
   "$work/src/PkMifare232/"
cp "$here/README.md" "$work/src/"
# Into a folder of its own, then moved: packed straight into the Windows
# zip's dotnet/ folder, dotnet pack stopped with MSB1008 ("Only one project
# can be specified").
dotnet pack "$work/src/PkMifare232/PkMifare232.csproj" -c Release -o "$work/out" -p:PkmNativeDir="$native" \
    >"$work/pack.log" 2>&1 || { cat "$work/pack.log" >&2; exit 1; }
for f in "$work"/out/PkMifare232.Net.*.nupkg; do
    mv "$f" "$out/"
    echo "$out/$(basename "$f")"
done

#!/usr/bin/env bash
# Builds the Python package's platform wheels, each with the library inside,
# offline (pip wheel --no-build-isolation --no-index, with Debian's
# python3-setuptools and python3-wheel), into OUTDIR:
#   --linux LIB        pkmifare232-VERSION-py3-none-linux_x86_64.whl, with LIB
#                      as pkmifare232/libPkMifare232.so.1 (the machine's
#                      platform tag)
#   --win-amd64 DLL    ...-py3-none-win_amd64.whl, with the x64 PkMifare232.dll
#   --win32 DLL        ...-py3-none-win32.whl, with the x86 PkMifare232.dll
# Each is built from a copy of python/ (and protocol/, whose result table the
# package's enum is generated from), so the tree is left as it was.
# Usage: python/build_wheels.sh [--linux LIB] [--win-amd64 DLL] [--win32 DLL] OUTDIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
python="${PKM_PYTHON:-/usr/bin/python3}"  # Debian's: setuptools and wheel are its packages

wheels=()  # "platform-tag file-name library"
while [ $# -gt 1 ]; do
    case $1 in
        --linux) wheels+=("$("$python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))') libPkMifare232.so.1 $2") ;;
        --win-amd64) wheels+=("win_amd64 PkMifare232.dll $2") ;;
        --win32) wheels+=("win32 PkMifare232.dll $2") ;;
        *) break ;;
    esac
    shift 2
done
[ $# -eq 1 ] && [ ${#wheels[@]} -gt 0 ] ||
    { echo "usage: $0 [--linux LIB] [--win-amd64 DLL] [--win32 DLL] OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out="$(cd "$1" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-wheels.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# pip from a venv that sees Debian's setuptools and wheel; nothing is fetched.
"$python" -m venv --system-site-packages "$work/venv"
for entry in "${wheels[@]}"; do
    read -r platform name library <<<"$entry"
    [ -f "$library" ] || { echo "no such library: $library" >&2; exit 1; }
    src="$work/src-$platform"
    mkdir -p "$src"
    cp -r "$root/python" "$root/protocol" "$src/"
    rm -rf "$src/python/build" "$src/python"/*.egg-info "$src/python/tests"
    find "$src/python" \( -name __pycache__ -o -name 'libPkMifare232*' -o -name 'PkMifare232.dll' \) -prune \
        -exec rm -rf {} +
    cp "$(readlink -f "$library")" "$src/python/pkmifare232/$name"
    (cd "$src" && PKMIFARE232_WHEEL_PLATFORM="$platform" PIP_NO_INDEX=1 \
        "$work/venv/bin/pip" wheel -q --no-build-isolation --no-deps --no-index -w "$work/out-$platform" ./python)
    whl=("$work/out-$platform"/*.whl)
    case "$(basename "${whl[0]}")" in
        *-py3-none-"$platform".whl) ;;
        *) echo "built $(basename "${whl[0]}"), not a py3-none-$platform wheel" >&2; exit 1 ;;
    esac
    mv "${whl[0]}" "$out/"
    echo "$out/$(basename "${whl[0]}")"
done

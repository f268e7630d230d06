#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the C and C++
# examples against it twice, with CMake (find_package) and with pkg-config
# alone (both include spellings), then runs them against the simulator.
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_suite examples "examples"
command -v pkg-config >/dev/null || skip "examples: pkg-config is not installed"
command -v make >/dev/null || skip "examples: make is not installed"

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-examples.XXXXXX")"
trap 'stop_sims; rm -rf "$work"' EXIT
release_build

echo "== examples: install into $work/prefix"
# Everything the tree installs (man pages and completion too), not only the
# targets the other suites need.
cmake --build "$release" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
cmake --install "$release" --prefix "$work/prefix" >/dev/null
libdir="$(ls -d "$work"/prefix/lib*/pkgconfig)"
libdir="${libdir%/pkgconfig}"

echo "== examples: CMake build"
cmake -S "$root/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake" >/dev/null

echo "== examples: pkg-config build"
mkdir "$work/pc"
PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$root/examples" OUT="$work/pc" \
    CFLAGS="-std=c99 -Wall -Wextra -pedantic -Werror" CXXFLAGS="-std=c++11 -Wall -Wextra -Werror"

start_sim s --port 1
export PKMIFARE232_PORT_DIR="$s_dir"
for exe in "$work/cmake/read_card" "$work/cmake/read_card_cpp" "$work/pc/read_card" \
           "$work/pc/read_card_cpp"; do
    # Found through its rpath, with no LD_LIBRARY_PATH: the installed copy.
    loaded="$(env -u LD_LIBRARY_PATH ldd "$exe" | awk '$1 == "libPkMifare232.so.1" { print $3 }')"
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libPkMifare232.so.1")" ] ||
        { echo "$exe does not load $libdir/libPkMifare232.so.1:"; ldd "$exe"; exit 1; }
    out="$(env -u LD_LIBRARY_PATH "$exe" 1 4)"
    expected="reader version 01 02 03
card type 0x08, UID DE AD BE EF
block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    [ "$out" = "$expected" ] || { echo "$exe printed:"; echo "$out"; exit 1; }
    echo "   ${exe#"$work"/} ok"
done
# Two readers from two threads: each answers with its own version.
start_sim s2 --port 2 --reader-version 0A0B0C
for exe in "$work/cmake/two_readers" "$work/pc/two_readers"; do
    out="$(env -u LD_LIBRARY_PATH "$exe" 1 "$(readlink -f "$s2_dir/com2")" 4)"
    expected="1: version 01 02 03, block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
$(readlink -f "$s2_dir/com2"): version 0A 0B 0C, block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    [ "$out" = "$expected" ] || { echo "$exe printed:"; echo "$out"; exit 1; }
    echo "   ${exe#"$work"/} ok"
done
# A port that does not exist: exit status 1.
status=0
"$work/pc/read_card" 7 >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || { echo "read_card on a missing port exited $status, not 1"; exit 1; }
echo "examples ok"

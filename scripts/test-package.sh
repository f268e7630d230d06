#!/usr/bin/env bash
# The Debian package: a Release build configured as a package is (prefix
# /usr, no rpath), `cpack -G DEB`, its file list checked, lintian with no
# error left (suppressed tags and their reasons: contrib/debian/
# lintian-suppressions), then the package extracted with dpkg-deb -x into a
# temporary folder and its tool, its simulator and the C example built
# against its headers and .pc run from there. Nothing is installed into
# the machine's /usr.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_suite package "package"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || skip "package: $tool not installed"
done

build="$root/build/package"
work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-package.XXXXXX")"
trap 'stop_sims; rm -rf "$work"' EXIT

echo "== package: Release build in $build"
{ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPKM_SANITIZE= \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_DOCDIR=share/doc/pkmifare232 \
      -DCMAKE_SKIP_INSTALL_RPATH=ON \
      -DPKM_BUILD_TESTS=OFF -DPKM_BUILD_BENCH=OFF -DPKM_BUILD_TOOLS=ON &&
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)"; } >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
deb="$build/pkmifare232_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$build"; echo "no $deb"; exit 1; }
echo "   $(basename "$deb")"

echo "== package: contents"
# Listed into a file first: grep -q stops reading early, and under pipefail
# the listing's broken pipe would fail the check.
dpkg-deb --contents "$deb" >"$work/listing"
awk '{ print $6 }' "$work/listing" | sed 's|^\./|/|' >"$work/contents"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
lib="/usr/lib/$multiarch"
for f in "$lib/libPkMifare232.so.$version" "$lib/libPkMifare232.so.1" "$lib/libPkMifare232.so" \
         /usr/include/PkMifare232/PkMifare232.h /usr/include/PkMifare232/CPkMifare232.h \
         /usr/include/PkMifare232/PkMifare232Export.h \
         "$lib/cmake/PkMifare232/PkMifare232Config.cmake" "$lib/pkgconfig/PkMifare232.pc" \
         /usr/bin/pkmifare232 /usr/bin/pkmifare232-sim \
         /usr/share/man/man1/pkmifare232.1.gz /usr/share/man/man1/pkmifare232-sim.1.gz \
         /usr/share/bash-completion/completions/pkmifare232 /usr/share/zsh/site-functions/_pkmifare232 \
         /usr/share/doc/pkmifare232/json.md /usr/share/doc/pkmifare232/copyright \
         /usr/lib/udev/rules.d/60-pkmifare232.rules; do
    grep -qxF "$f" "$work/contents" || { echo "not in the package: $f"; cat "$work/contents"; exit 1; }
done
grep -q "libPkMifare232.so.1 -> libPkMifare232.so.$version" "$work/listing" ||
    { echo "no SONAME link libPkMifare232.so.1"; exit 1; }
depends="$(dpkg-deb --field "$deb" Depends)"
grep -q "libstdc++6" <<<"$depends" || { echo "Depends lacks the C++ runtime: '$depends'"; exit 1; }
echo "   Depends: $depends"

echo "== package: lintian"
lintian --fail-on error --suppress-tags-from-file "$root/contrib/debian/lintian-suppressions" "$deb" \
    >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; echo "lintian reports errors"; exit 1; }
sed 's/^/   /' "$work/lintian.log"
! grep -q '^E:' "$work/lintian.log" || { echo "lintian reports errors"; exit 1; }

echo "== package: extracted into $work/root, run from there"
dpkg-deb -x "$deb" "$work/root"
export LD_LIBRARY_PATH="$work/root$lib"
tool="$work/root/usr/bin/pkmifare232"
"$tool" --version | grep -qx "pkmifare232 $version" || { "$tool" --version; echo "wrong --version"; exit 1; }
sim="$work/root/usr/bin/pkmifare232-sim"
start_sim s --port 1
PKMIFARE232_PORT_DIR="$s_dir" "$tool" --port 1 version >"$work/version.out" ||
    { cat "$work/version.out"; exit 1; }
grep -q "01 02 03" "$work/version.out" || { cat "$work/version.out"; echo "the tool did not read the reader's version"; exit 1; }
MANPATH="$work/root/usr/share/man" LC_ALL=C.UTF-8 man -P cat pkmifare232 >"$work/man.txt" 2>/dev/null || true
grep -q "^NAME" "$work/man.txt" ||
    { echo "man pkmifare232 from the package does not render"; exit 1; }

# The C example against the package's headers and pkg-config file.
PKG_CONFIG_PATH="$work/root$lib/pkgconfig" make -s -C "$root/examples" OUT="$work" "$work/read_card"
out="$(PKMIFARE232_PORT_DIR="$s_dir" "$work/read_card" 1 4)"
grep -q "^reader version 01 02 03" <<<"$out" || { echo "read_card printed: $out"; exit 1; }
echo "package ok"

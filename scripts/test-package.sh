#!/usr/bin/env bash
# The Debian packages: built from debian/ by scripts/build-deb.sh
# (dpkg-buildpackage -us -uc -b in a copy of the tree), each one's file list
# checked, lintian with no error and no warning; then installed by APT from
# the .deb files themselves into a fresh Debian 12 made with debootstrap
# (minbase, with the compilers the examples need), where the tool reads the
# simulator's reader and the C example is built with pkg-config and with
# CMake's find_package and run; then the packages are purged and nothing of
# them may be left. The chroot gets /proc and a devpts instance of its own
# (the simulator's pseudo-terminals); both are unmounted on exit. Nothing is
# installed into the machine's own /usr.
# Needs root for the chroot (CI runs as root); another user gets the
# build, file lists and lintian, and the chroot part is skipped with a note.
# PKM_DEBOOTSTRAP_CACHE=DIR keeps debootstrap's downloads between runs
# (default build/package/debootstrap-cache; CI starts without one).
# PKM_DEBIAN_MIRROR sets the mirror (default: the machine's first Debian
# source, else deb.debian.org).
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_suite package "package"
for tool in dpkg-buildpackage dh dpkg-deb lintian; do
    command -v "$tool" >/dev/null || skip "package: $tool not installed"
done

build="$root/build/package"
work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-package.XXXXXX")"
chroot_dir="$work/chroot"
cleanup() {
    stop_sims
    local m p
    # Whatever still runs inside the chroot (a simulator of a run that
    # failed) holds its mounts.
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$chroot_dir" ] && kill -KILL "${p#/proc/}" 2>/dev/null
    done
    for m in dev/pts proc; do
        if mountpoint -q "$chroot_dir/$m" 2>/dev/null; then umount "$chroot_dir/$m" || umount -l "$chroot_dir/$m"; fi
    done
    # Nothing mounted is left below it, and rm stays on this file system.
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

version="$(sed -n 's/^project(PkMifare232 VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
lib="/usr/lib/$multiarch"

echo "== package: dpkg-buildpackage -us -uc -b (scripts/build-deb.sh) into $build"
"$root/scripts/build-deb.sh" "$build" >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; exit 1; }
debs=()
for pkg in libpkmifare232-1 libpkmifare232-dev pkmifare232; do
    deb="$build/${pkg}_${version}_${arch}.deb"
    [ -f "$deb" ] || { ls "$build"; echo "no $deb"; exit 1; }
    debs+=("$deb")
    echo "   $(basename "$deb")"
done

echo "== package: contents"
# Each package's files, listed into a file first: grep -q stops reading
# early, and under pipefail the listing's broken pipe would fail the check.
contents() {  # PACKAGE -> $work/PACKAGE.contents (paths), $work/PACKAGE.listing
    dpkg-deb --contents "$build/${1}_${version}_${arch}.deb" >"$work/$1.listing"
    awk '{ print $6 }' "$work/$1.listing" | sed 's|^\./|/|' >"$work/$1.contents"
}
has() {  # PACKAGE FILE...
    local pkg=$1 f
    shift
    for f; do
        grep -qxF "$f" "$work/$pkg.contents" || { echo "not in $pkg: $f"; cat "$work/$pkg.contents"; exit 1; }
    done
}
headers=()
for h in "$root"/include/PkMifare232/*.h; do headers+=("/usr/include/PkMifare232/$(basename "$h")"); done
for pkg in libpkmifare232-1 libpkmifare232-dev pkmifare232; do contents $pkg; done
has libpkmifare232-1 "$lib/libPkMifare232.so.$version" "$lib/libPkMifare232.so.1" \
    /usr/share/doc/libpkmifare232-1/copyright
grep -q "libPkMifare232.so.1 -> libPkMifare232.so.$version" "$work/libpkmifare232-1.listing" ||
    { echo "no SONAME link libPkMifare232.so.1"; exit 1; }
has libpkmifare232-dev "${headers[@]}" "$lib/libPkMifare232.so" \
    "$lib/cmake/PkMifare232/PkMifare232Config.cmake" "$lib/cmake/PkMifare232/PkMifare232ConfigVersion.cmake" \
    "$lib/pkgconfig/PkMifare232.pc"
has pkmifare232 /usr/bin/pkmifare232 /usr/bin/pkmifare232-sim \
    /usr/share/man/man1/pkmifare232.1.gz /usr/share/man/man1/pkmifare232-sim.1.gz \
    /usr/share/bash-completion/completions/pkmifare232 /usr/share/zsh/site-functions/_pkmifare232 \
    /usr/share/doc/pkmifare232/json.md.gz /usr/share/doc/pkmifare232/copyright \
    /usr/lib/udev/rules.d/60-pkmifare232.rules
# The runtime package is the library alone; the library is nowhere else.
stray="$(grep -v -e '/$' -e "^$lib/libPkMifare232\.so\.1" -e '^/usr/share/doc/libpkmifare232-1/' \
    "$work/libpkmifare232-1.contents" || true)"
[ -z "$stray" ] || { echo "libpkmifare232-1 holds more than the library: $stray"; exit 1; }
! grep -q 'libPkMifare232\.so' "$work/pkmifare232.contents" || { echo "pkmifare232 carries the library"; exit 1; }
grep -q "Depends:.*libpkmifare232-1 (= $version)" <(dpkg-deb --field "${debs[1]}" Depends | sed 's/^/Depends: /') ||
    { echo "libpkmifare232-dev does not depend on libpkmifare232-1 (= $version)"; exit 1; }
for d in "${debs[0]}" "${debs[2]}"; do
    depends="$(dpkg-deb --field "$d" Depends)"
    grep -q "libstdc++6" <<<"$depends" || { echo "$(basename "$d"): Depends lacks the C++ runtime: '$depends'"; exit 1; }
done
dpkg-deb --field "${debs[2]}" Depends | grep -q "libpkmifare232-1 (>= $version)" ||
    { echo "pkmifare232 does not depend on libpkmifare232-1"; exit 1; }
# The library's exports and SONAME, and no RUNPATH in anything installed
# into the system's folders.
dpkg-deb -x "${debs[0]}" "$work/x"
dpkg-deb -x "${debs[2]}" "$work/x"
sh "$root/scripts/check-exports.sh" "$work/x$lib/libPkMifare232.so.$version" libPkMifare232.so.1 | sed 's/^/   /'
for f in "$work/x/usr/bin/pkmifare232" "$work/x/usr/bin/pkmifare232-sim" "$work/x$lib/libPkMifare232.so.$version"; do
    ! readelf -d "$f" | grep -qE '\((RUNPATH|RPATH)\)' || { readelf -d "$f" | grep PATH; echo "$f has a RUNPATH"; exit 1; }
done
echo "   file lists, dependencies, exports, no RUNPATH: ok"

echo "== package: lintian"
# No error, no warning; what lintian only notes (I:, P:) is shown.
lintian --fail-on error,warning "$build/pkmifare232_${version}_${arch}.changes" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; echo "lintian reports errors or warnings"; exit 1; }
sed 's/^/   /' "$work/lintian.log"
! grep -qE '^(E|W):' "$work/lintian.log" || { echo "lintian reports errors or warnings"; exit 1; }

if [ "$(id -u)" != 0 ]; then
    skip "package: the install into a fresh Debian 12 needs root (chroot, mount)"
fi
command -v debootstrap >/dev/null || skip "package: debootstrap not installed"

echo "== package: a fresh Debian 12 (debootstrap --variant=minbase)"
mirror="${PKM_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
    mirror="$(sed -n 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)"
    [ -n "$mirror" ] || mirror="$(sed -n 's|^deb  *\(http[^ ]*/debian\)/* bookworm .*|\1|p' /etc/apt/sources.list 2>/dev/null | head -n1)"
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
fi
cache="${PKM_DEBOOTSTRAP_CACHE:-$build/debootstrap-cache}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
# The compilers and build tools for the example, in the same bootstrap.
start=$SECONDS
debootstrap --variant=minbase --cache-dir="$cache" --include=gcc,g++,libc6-dev,make,cmake,pkg-config \
    bookworm "$chroot_dir" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 40 "$work/debootstrap.log"; echo "debootstrap from $mirror failed"; exit 1; }
echo "   from $mirror in $((SECONDS - start)) s"
mount -t proc proc "$chroot_dir/proc"
# A devpts of its own, so the simulator's pseudo-terminals are the chroot's.
mkdir -p "$chroot_dir/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$chroot_dir/dev/pts"
rm -f "$chroot_dir/dev/ptmx"
ln -s pts/ptmx "$chroot_dir/dev/ptmx"
# No service may start in the chroot.
printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
chmod 755 "$chroot_dir/usr/sbin/policy-rc.d"
mkdir -p "$chroot_dir/tmp/debs" "$chroot_dir/tmp/examples"
cp "${debs[@]}" "$chroot_dir/tmp/debs/"
cp -r "$root/examples/." "$chroot_dir/tmp/examples/"

# What the system holds before the packages come, to compare after the purge.
inventory() {
    (cd "$chroot_dir" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/cache \
        -o -path ./var/log -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./run \) -prune -o -print |
        LC_ALL=C sort)
}
inventory >"$work/before"

cat >"$chroot_dir/tmp/use.sh" <<'EOF'
set -eu
cd /tmp
export DEBIAN_FRONTEND=noninteractive
echo "-- apt-get install ./*.deb"
apt-get install -y -q --no-install-recommends ./debs/*.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
dpkg -l libpkmifare232-1 libpkmifare232-dev pkmifare232 | grep '^ii' | awk '{ print "   " $2, $3 }'
tool=$(command -v pkmifare232)
[ "$tool" = /usr/bin/pkmifare232 ] || { echo "pkmifare232 is not on PATH"; exit 1; }
echo "-- the tool against the simulator"
mkdir /tmp/ports
pkmifare232-sim --quiet --port-dir /tmp/ports --port 1 >/tmp/sim.out 2>&1 &
sim=$!
for _ in $(seq 100); do [ -e /tmp/ports/com1 ] && break; sleep 0.05; done
[ -e /tmp/ports/com1 ] || { cat /tmp/sim.out; echo "the simulator did not start"; exit 1; }
export PKMIFARE232_PORT_DIR=/tmp/ports
pkmifare232 --port 1 version >/tmp/version.out 2>&1 || { cat /tmp/version.out; exit 1; }
grep -q "01 02 03" /tmp/version.out || { cat /tmp/version.out; echo "the tool did not read the reader's version"; exit 1; }
echo "   pkmifare232 --port 1 version: $(head -n1 /tmp/version.out)"
echo "-- the C example with pkg-config and with CMake's find_package"
make -s -C /tmp/examples OUT=/tmp/pc /tmp/pc/read_card CFLAGS="-std=c99 -Wall -Wextra -Werror"
cmake -S /tmp/examples -B /tmp/cm -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/tmp/cmake.log 2>&1 &&
    cmake --build /tmp/cm --target read_card >>/tmp/cmake.log 2>&1 || { cat /tmp/cmake.log; exit 1; }
expected="reader version 01 02 03
card type 0x08, UID DE AD BE EF
block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
for exe in /tmp/pc/read_card /tmp/cm/read_card; do
    loaded=$(ldd "$exe" | awk '$1 == "libPkMifare232.so.1" { print $3 }')
    case $loaded in
        /usr/lib/*/libPkMifare232.so.1|/lib/*/libPkMifare232.so.1) ;;
        *) ldd "$exe"; echo "$exe does not load the installed library"; exit 1 ;;
    esac
    out=$("$exe" 1 4) || { echo "$out"; exit 1; }
    [ "$out" = "$expected" ] || { echo "$exe printed:"; echo "$out"; exit 1; }
    echo "   $exe: ok ($loaded)"
done
kill "$sim"
wait "$sim" 2>/dev/null || true
echo "-- apt-get purge"
apt-get purge -y -q libpkmifare232-1 libpkmifare232-dev pkmifare232 >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
left=$(dpkg -l | awk '$2 ~ /pkmifare232/ { print $1, $2 }')
[ -z "$left" ] || { echo "dpkg still knows: $left"; exit 1; }
EOF
if ! chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        /bin/bash /tmp/use.sh >"$work/use.log" 2>&1; then
    sed 's/^/   /' "$work/use.log"
    echo "the packages failed in the fresh Debian 12"
    exit 1
fi
sed 's/^/   /' "$work/use.log"
inventory >"$work/after"
if ! cmp -s "$work/before" "$work/after"; then
    echo "after the purge the system differs from before the install:"
    diff "$work/before" "$work/after" | head -n 40
    exit 1
fi
echo "   purged: no file of the packages is left, and none they made"
echo "package ok"

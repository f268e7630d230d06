#!/usr/bin/env bash
# Builds the Debian packages from debian/ with dpkg-buildpackage -us -uc -b,
# in a copy of the source tree (dpkg-buildpackage writes into the folder
# above the tree), and leaves them in build/deb/ (or OUTDIR):
#   libpkmifare232-1_VERSION_ARCH.deb    the shared library
#   libpkmifare232-dev_VERSION_ARCH.deb  headers, .so link, .pc, CMake package
#   pkmifare232_VERSION_ARCH.deb         the tool, the simulator, man pages,
#                                        completion, udev rule template
# with the .buildinfo and .changes. The test suite is not run in the package
# build (nocheck; ./scripts/test.sh runs it), unless --check is given.
# Needs dpkg-dev, debhelper and the Build-Depends of debian/control
# (./scripts/setup.sh package installs them).
# Usage: ./scripts/build-deb.sh [--check] [OUTDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
out="$root/build/deb"
for arg in "$@"; do
    case $arg in
        --check) check=1 ;;
        -*) echo "usage: $0 [--check] [OUTDIR]" >&2; exit 2 ;;
        *) out="$arg" ;;
    esac
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$out/src"
rm -rf "$stage" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$stage/pkmifare232"
# The tree as git has it, with changes not yet committed, without build
# folders or anything git ignores; outside git (an unpacked tarball), all of
# it but build/.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar -c --null -T - -f -) | tar -x -C "$stage/pkmifare232" -f -
else
    (cd "$root" && tar -c --exclude=./build -f - .) | tar -x -C "$stage/pkmifare232" -f -
fi
if [ "$check" = 1 ]; then
    (cd "$stage/pkmifare232" && dpkg-buildpackage -us -uc -b)
else
    (cd "$stage/pkmifare232" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -us -uc -b -Pnocheck)
fi
mv "$stage"/*.deb "$stage"/*.changes "$stage"/*.buildinfo "$out/"
rm -rf "$stage"
ls "$out"/*.deb

#!/usr/bin/env bash
# Builds PkMifare232.dll for 64-bit (x64) and 32-bit (x86) Windows with
# Debian's mingw-w64 cross compilers, checks its exports and imports, and
# collects each with its import library, .def file and headers in
#   build/windows/dist/x64/   build/windows/dist/x86/
# Usage: ./scripts/build-windows.sh [--with-tests]
#   --with-tests  also builds the test programs and benchmarks (run by
#                 scripts/test-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

tests=OFF
[ "${1:-}" = "--with-tests" ] && tests=ON
jobs=${PKM_JOBS:-$(nproc)}  # PKM_JOBS: fewer on a shared machine

mkdir -p build/windows
for arch in x64 x86; do
  case $arch in
    x64) triplet=x86_64 ;;
    x86) triplet=i686 ;;
  esac
  dir=build/windows/$arch
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
        -DPKM_MINGW_ARCH=$triplet -DCMAKE_BUILD_TYPE=Release -DPKM_WERROR=ON \
        -DPKM_BUILD_TESTS=$tests -DPKM_BUILD_TOOLS=OFF -DPKM_BUILD_BENCH=$tests > "$dir.configure.log" ||
    { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs"
  sh scripts/check-dll.sh "$dir/bin/PkMifare232.dll" $triplet-w64-mingw32-objdump
  dist=build/windows/dist/$arch
  mkdir -p "$dist"
  cp "$dir/bin/PkMifare232.dll" "$dir/bin/PkMifare232.def" "$dir/PkMifare232.dll.a" \
     api/PkMifare232.h api/PkMifare232Export.h link/CPkMifare232.h "$dist/"
done
echo "DLLs in build/windows/dist/x64 and build/windows/dist/x86"

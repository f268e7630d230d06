#!/usr/bin/env bash
# Builds PkMifare232.dll for 64-bit (x64) and 32-bit (x86) Windows with
# Debian's mingw-w64 cross compilers, checks its exports and imports, and
# collects each with its import library, .def file and headers in
#   build/windows/dist/x64/   build/windows/dist/x86/
# Usage: ./scripts/build-windows.sh [--with-tests] [--package]
#   --with-tests  also builds the test programs and benchmarks (run by
#                 scripts/test-windows.sh)
#   --package     also makes build/windows/PkMifare232-VERSION-windows.zip:
#                 x64/ and x86/ (DLL, import libraries for MinGW and MSVC,
#                 .def), include/ (the headers), README.md (doc/windows.md),
#                 LICENSE.txt, dotnet/ (the assembly, its sources and the
#                 NuGet package), python/ (the Windows wheels) and delphi/
# Each dist folder also gets PkMifare232.lib, the import library for MSVC
# (and clang-cl, lld-link), made from the .def with LLVM's dlltool.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=OFF
package=0
for arg in "$@"; do
  case $arg in
    --with-tests) tests=ON ;;
    --package) package=1 ;;
    *) echo "usage: $0 [--with-tests] [--package]" >&2; exit 2 ;;
  esac
done
jobs=${PKM_JOBS:-$(nproc)}  # PKM_JOBS: fewer on a shared machine
dlltool=$(command -v llvm-dlltool-14 || command -v llvm-dlltool || true)
[ -n "$dlltool" ] || { echo "llvm-dlltool not found (package llvm-14)" >&2; exit 1; }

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
     include/PkMifare232/PkMifare232.h include/PkMifare232/PkMifare232Export.h \
     include/PkMifare232/CPkMifare232.h "$dist/"
  # The MSVC import library holds the C functions only: the C++ class's
  # names are g++'s, which MSVC programs cannot use. On x86 a program
  # compiled against the header refers to the stdcall names (_f@N): the
  # .def's decorated names with --kill-at map each to its plain export, as
  # cmake/stdcall-implib.cmake does for MinGW's.
  case $arch in
    x64) machine=i386:x86-64 ;;
    x86) machine=i386 ;;
  esac
  awk '$1 == "EXPORTS" { print; next }
       $1 ~ /^_Z/ { next }
       $2 == "=" { $1 = ""; $2 = "" }   # x86: "f = f@N @k" -> "f@N @k"
       { sub(/^ +/, ""); print "    " $0 }' "$dist/PkMifare232.def" > "$dir/PkMifare232-msvc.def"
  "$dlltool" -m $machine --kill-at -d "$dir/PkMifare232-msvc.def" -D PkMifare232.dll \
    -l "$dist/PkMifare232.lib"
done
echo "DLLs in build/windows/dist/x64 and build/windows/dist/x86"

if [ "$package" = 1 ]; then
  # The version is the project's, as CMake read it from CMakeLists.txt.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/x64/CMakeCache.txt)
  name=PkMifare232-$version-windows
  stage=build/windows/package/$name
  rm -rf build/windows/package "build/windows/$name.zip"
  mkdir -p "$stage/include"
  for arch in x64 x86; do
    mkdir -p "$stage/$arch"
    cp build/windows/dist/$arch/PkMifare232.dll build/windows/dist/$arch/PkMifare232.def \
       build/windows/dist/$arch/PkMifare232.dll.a build/windows/dist/$arch/PkMifare232.lib "$stage/$arch/"
  done
  cp include/PkMifare232/PkMifare232.h include/PkMifare232/PkMifare232Export.h \
     include/PkMifare232/CPkMifare232.h "$stage/include/"
  cp doc/windows.md "$stage/README.md"
  cp LICENSE "$stage/LICENSE.txt"
  # The .NET assembly with its XML documentation, the example and the
  # sources for the .NET SDK; the Delphi unit and its example session.
  dotnet/build.sh --package "$stage/dotnet"
  # The NuGet package, with the native library for win-x64, win-x86 and
  # linux-x64 (a Release build of the library for this machine), and the
  # Python wheels for 64- and 32-bit Windows.
  command -v dotnet >/dev/null || { echo "the NuGet package needs the .NET SDK (dotnet)" >&2; exit 1; }
  linux=build/windows/linux
  cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DPKM_SANITIZE= -DPKM_BUILD_TESTS=OFF \
        -DPKM_BUILD_TOOLS=OFF -DPKM_BUILD_BENCH=OFF > "$linux.configure.log" ||
    { cat "$linux.configure.log"; exit 1; }
  cmake --build "$linux" -j"$jobs" --target PkMifare232 > "$linux.build.log" || { cat "$linux.build.log"; exit 1; }
  dotnet/pack.sh --linux-x64 "$linux/libPkMifare232.so.1" --win-x64 build/windows/dist/x64/PkMifare232.dll \
      --win-x86 build/windows/dist/x86/PkMifare232.dll "$stage/dotnet" > /dev/null
  python/build_wheels.sh --win-amd64 build/windows/dist/x64/PkMifare232.dll \
      --win32 build/windows/dist/x86/PkMifare232.dll "$stage/python" > /dev/null
  mkdir -p "$stage/delphi"
  cp delphi/PkMifare232.pas delphi/CardSession.dpr "$stage/delphi/"
  (cd build/windows/package && cmake -E tar cf "../$name.zip" --format=zip "$name")
  echo "package: build/windows/$name.zip"
fi

#!/bin/sh
# The project's one version (project() in CMakeLists.txt) is what everything
# that carries a version says: both programs' --version, the .pc file, the
# CMake package, the DLL's version resource, the Python package, the .NET
# assembly (and so its NuGet package), and the Debian packages (the top
# entry of debian/changelog; scripts/build-windows.sh names the zip from the
# same CMake variable).
# Usage: version_test.sh VERSION SOURCE_DIR BUILD_DIR TOOL SIM
set -eu
version=$1 src=$2 build=$3 tool=$4 sim=$5
failures=0
check() {  # WHAT FOUND
    if [ "$2" = "$version" ]; then echo "ok   $1: $2"
    else echo "FAIL $1 says '$2', not $version"; failures=$((failures + 1)); fi
}

check "CMakeLists.txt" "$(sed -n 's/^project(PkMifare232 VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")"
check "PkMifare232.h PKM_VERSION_STRING" \
    "$(sed -n 's/^#define PKM_VERSION_STRING "\([^"]*\)"/\1/p' "$src/include/PkMifare232/PkMifare232.h")"
check "pkmifare232 --version" "$("$tool" --version | sed -n 's/^pkmifare232 //p')"
check "pkmifare232-sim --version" "$("$sim" --version | sed -n 's/^pkmifare232-sim //p')"
check "PkMifare232.pc" "$(sed -n 's/^Version: //p' "$build/PkMifare232.pc")"
check "PkMifare232ConfigVersion.cmake" \
    "$(sed -n 's/^set(PACKAGE_VERSION "\([^"]*\)")/\1/p' "$build/PkMifare232ConfigVersion.cmake")"
check "PkMifare232.rc FileVersion" "$(sed -n 's/.*VALUE "FileVersion", "\([^"]*\)"/\1/p' "$build/PkMifare232.rc")"
check "PkMifare232.rc FILEVERSION" "$(sed -n 's/^FILEVERSION \([0-9]*\),\([0-9]*\),\([0-9]*\),0/\1.\2.\3/p' "$build/PkMifare232.rc")"
check "python/pkmifare232/__init__.py" \
    "$(sed -n 's/^__version__ = "\([^"]*\)"/\1/p' "$src/python/pkmifare232/__init__.py")"
grep -q '^    version=VERSION,$' "$src/python/setup.py" ||
    { echo "FAIL python/setup.py does not take the package's __version__"; failures=$((failures + 1)); }
check "debian/changelog" "$(sed -n '1s/^pkmifare232 (\([^)]*\)).*/\1/p' "$src/debian/changelog")"
check "dotnet/PkMifare232/Generated.g.cs" \
    "$(sed -n 's/^\[assembly: AssemblyInformationalVersion("\([^"]*\)")\]/\1/p' "$src/dotnet/PkMifare232/Generated.g.cs")"
[ "$failures" -eq 0 ]

#!/bin/sh
# Installs the build into a temporary prefix and builds programs against the
# installed package only: with find_package (C and C++) and with pkg-config.
# Usage: install_consumer.sh BUILD_DIR CONSUMER_SRC LIBDIR C_COMPILER CXX_COMPILER [SANITIZE]
# SANITIZE (e.g. "address,undefined") is used for the consumers too: a
# sanitized library needs its runtime in the program that loads it.
set -eu

build=$1 src=$2 libdir=$3 cc=$4 cxx=$5 sanitize=${6:-}
cmake=${CMAKE_COMMAND:-cmake}
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"

work=$(mktemp -d /tmp/pkm-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }

step install
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in "include/PkMifare232/PkMifare232.h" "include/PkMifare232/CPkMifare232.h" \
         "include/PkMifare232/PkMifare232Export.h" "$libdir/libPkMifare232.so" \
         "$libdir/cmake/PkMifare232/PkMifare232Config.cmake" "$libdir/pkgconfig/PkMifare232.pc"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

step "find_package consumer"
"$cmake" -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/cmake-build/c_consumer"
"$work/cmake-build/cxx_consumer"
# The programs must use the installed library, not the build tree's.
ldd "$work/cmake-build/c_consumer" | grep -q "$prefix/$libdir/libPkMifare232.so" ||
  { echo "c_consumer does not load the installed library:"; ldd "$work/cmake-build/c_consumer"; exit 1; }

step "pkg-config consumer"
command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 1; }
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc_flags=$(pkg-config --cflags --libs PkMifare232)
echo "pkg-config: $pc_flags"
incdir=$(pkg-config --variable=includedir PkMifare232)
case "$(realpath -m "$incdir")" in
  "$(realpath "$prefix")"/*) ;;
  *) echo "PkMifare232.pc points at $incdir, outside the prefix it was installed to (not relocatable)"
     exit 1 ;;
esac
# shellcheck disable=SC2086 # the flags are separate words
"$cc" $flags -std=c99 -Wall -Wextra -pedantic -Werror "$src/consumer.c" $pc_flags -o "$work/pc_consumer"
"$work/pc_consumer"
# Both include spellings the README offers work with pkg-config's flags.
printf '#include <PkMifare232/PkMifare232.h>\n#include <PkMifare232.h>\nint main(void) { return Pelk_232_closecom() == PKM_RESULT_OK ? 0 : 1; }\n' >"$work/spelling.c"
# shellcheck disable=SC2086
"$cc" $flags -std=c99 -Wall -Werror "$work/spelling.c" $pc_flags -o "$work/spelling"
"$work/spelling"
echo "package ok"

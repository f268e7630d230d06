#!/usr/bin/env bash
# The Windows build under Wine: both DLLs (x64 and x86) with their test
# programs, run against the simulated reader through Wine COM ports. A Wine
# COM port is a link "comN" in the prefix's dosdevices folder pointing at a
# pseudo-terminal. The test programs get theirs from the port helper
# (tests/windows/pty_broker.py), each in its own range from COM16 up; the
# LoadLibrary program runs against the simulator program on COM5. Wine's
# own com1 and any others it maps to real devices are removed first, and
# again by the helper before it lends ports, so no test can reach real
# hardware.
# Skipped, with the reason, when mingw-w64 or Wine is missing.
# Usage: ./scripts/test-windows.sh [--bench] [--label L] [--arch x64|x86]
#   --bench     runs the Windows benchmarks (bench/win32_*) instead of the tests
#   --label L   runs only the test programs with CTest label L (e.g. timing),
#               without the LoadLibrary program
#   --arch A    one architecture only
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
need_suite windows "test-windows"

bench=0 label= arches="x64 x86"
while [ $# -gt 0 ]; do
  case $1 in
    --bench) bench=1 ;;
    --label) label=$2; shift ;;
    --arch) arches=$2; shift ;;
    *) echo "usage: $0 [--bench] [--label L] [--arch x64|x86]" >&2; exit 2 ;;
  esac
  shift
done
python=/usr/bin/python3  # the port helper needs only its standard library
missing=()
clang=clang-14 lld_link=lld-link-14
dlltool=$(command -v llvm-dlltool-14 || command -v llvm-dlltool || echo llvm-dlltool-14)
for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix wine wineserver $python \
            $clang $lld_link "$dlltool" dotnet; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -d /usr/src/googletest ] || missing+=("/usr/src/googletest (package googletest)")
[ ${#missing[@]} -eq 0 ] || skip "test-windows: missing: ${missing[*]}"

root=$PWD/build/windows
mkdir -p "$root"

# The simulator program runs on the Linux side.
cmake -S . -B "$root/host" -DCMAKE_BUILD_TYPE=Release -DPKM_BUILD_TESTS=OFF -DPKM_BUILD_BENCH=OFF \
      > "$root/host.configure.log" || { cat "$root/host.configure.log"; exit 1; }
cmake --build "$root/host" -j"$(nproc)" --target pkmifare232-sim
sim_program=$root/host/tools/pkmifare232-sim

./scripts/build-windows.sh --with-tests --package

# The zip as a user gets it: named after the project's version, opened into
# a folder of its own; the LoadLibrary program below runs against its DLLs.
version=$(sed -n 's/^project(PkMifare232 VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
zip=$root/PkMifare232-$version-windows.zip
[ -f "$zip" ] || { echo "test-windows: no $zip"; exit 1; }
unzipped=$root/unzipped
rm -rf "$unzipped" && mkdir -p "$unzipped"
(cd "$unzipped" && cmake -E tar xf "$zip")
unzipped=$unzipped/PkMifare232-$version-windows
for f in x64/PkMifare232.dll x64/PkMifare232.dll.a x64/PkMifare232.def x64/PkMifare232.lib \
         x86/PkMifare232.dll x86/PkMifare232.dll.a x86/PkMifare232.def x86/PkMifare232.lib \
         include/PkMifare232.h include/CPkMifare232.h \
         include/PkMifare232Export.h README.md LICENSE.txt dotnet/PkMifare232.Net.dll \
         dotnet/PkMifare232.Net.xml dotnet/ReadCard.cs "dotnet/PkMifare232.Net.$version.nupkg" \
         "python/pkmifare232-$version-py3-none-win_amd64.whl" "python/pkmifare232-$version-py3-none-win32.whl" \
         delphi/PkMifare232.pas; do
  [ -s "$unzipped/$f" ] || { echo "test-windows: not in the zip: $f"; exit 1; }
done
# Each DLL's version resource carries the project's version.
for arch in x64 x86; do
  $python - "$unzipped/$arch/PkMifare232.dll" "$version" <<'PY' || exit 1
import sys
data, version = open(sys.argv[1], "rb").read(), sys.argv[2]
for key in ("FileVersion", "ProductVersion"):
    if (key + "\0").encode("utf-16-le") not in data or (version + "\0").encode("utf-16-le") not in data:
        sys.exit(f"test-windows: {sys.argv[1]}: no {key} {version} in its version resource")
PY
done
# The NuGet package and the wheels carry the zip's DLLs (and the package the
# Linux library too), each under the name its runtime loads.
$python dotnet/check_nupkg.py "$unzipped/dotnet/PkMifare232.Net.$version.nupkg" \
  win-x64="$unzipped/x64/PkMifare232.dll" win-x86="$unzipped/x86/PkMifare232.dll" \
  linux-x64="$root/linux/libPkMifare232.so.1" | sed 's/^/   /'
$python python/check_wheel.py "$unzipped/python/pkmifare232-$version-py3-none-win_amd64.whl" win_amd64 \
  "$unzipped/x64/PkMifare232.dll" | sed 's/^/   /'
$python python/check_wheel.py "$unzipped/python/pkmifare232-$version-py3-none-win32.whl" win32 \
  "$unzipped/x86/PkMifare232.dll" | sed 's/^/   /'
echo "zip: $(basename "$zip"): both DLLs, import libraries, .def files, headers, README, licence, NuGet package, wheels"

# The MSVC program, built against the zip's header and each PkMifare232.lib.
# It references every function the headers declare, so the link fails on
# one the import library lacks or (x86) decorates otherwise. kernel32's
# import library is made here too, of the four functions the program uses.
exports=$("$python" scripts/exported-functions.py)
references=$(printf 'PKM_REFERENCE(%s) ' $exports)
for arch in x64 x86; do
  case $arch in
    x64) target=x86_64-pc-windows-msvc machine=i386:x86-64 k32='GetStdHandle WriteFile GetCommandLineA ExitProcess' ;;
    x86) target=i686-pc-windows-msvc machine=i386 k32='GetStdHandle@4 WriteFile@20 GetCommandLineA@0 ExitProcess@4' ;;
  esac
  out=$root/msvc-$arch
  rm -rf "$out" && mkdir -p "$out"
  printf 'LIBRARY kernel32.dll\nEXPORTS\n' > "$out/kernel32.def"
  printf '    %s\n' $k32 >> "$out/kernel32.def"
  "$dlltool" -m $machine --kill-at -d "$out/kernel32.def" -D kernel32.dll -l "$out/kernel32.lib"
  $clang --target=$target -ffreestanding -fno-builtin -O2 -Wall -Wextra -Werror \
    -I"$unzipped/include" "-DPKM_EXPORTS=$references" -c tests/windows/msvc_link.c -o "$out/msvc_link.obj"
  $lld_link /nologo /nodefaultlib /entry:start /subsystem:console /machine:$arch \
    /out:"$out/msvc_link.exe" "$out/msvc_link.obj" "$unzipped/$arch/PkMifare232.lib" "$out/kernel32.lib"
done
echo "MSVC-style programs linked against x64/PkMifare232.lib and x86/PkMifare232.lib ($(echo $exports | wc -w) functions)"

export WINEPREFIX=$root/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver -p > "$root/wineserver.log" 2>&1 || true
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
# Creates the prefix the first time, and starts Wine's own background
# programs here with their output in a file: started by a test instead, they
# would hold on to CTest's output pipe, and CTest would wait for them.
wine wineboot --init > "$root/wineboot.log" 2>&1
dosdevices=$WINEPREFIX/dosdevices
free_ports() { find "$dosdevices" -maxdepth 1 -name 'com*' -exec rm -f {} +; }
free_ports

# Lends the test programs pseudo-terminals and COM ports (sim/pty.h).
rm -f "$root/broker.port"
"$python" tests/windows/pty_broker.py "$dosdevices" "$root/broker.port" 2> "$root/broker.log" &
sims+=($!)
for _ in $(seq 50); do [ -s "$root/broker.port" ] && break; sleep 0.1; done
export PKM_PTY_BROKER
PKM_PTY_BROKER=$(cat "$root/broker.port")

if [ "$bench" -eq 1 ]; then
  for arch in $arches; do
    echo "== Windows $arch under Wine: chunk boundaries"
    (cd "$root/$arch/bin" && PKM_TEST_PORT_OFFSET=200 wine bench_win32_chunk_timing.exe)
  done
  exit 0
fi

fail=0
for arch in $arches; do
  echo "== Windows $arch under Wine${label:+ (label $label)}"
  # Most cases wait on the line, so more run at once than there are cores;
  # not many more: on two cores, six Wine programs starting together stall
  # a paced burst past the 20 ms silence now and then.
  # The timing programs judge the lateness they can measure, but under Wine
  # the port helper relays every byte on the Linux side, and its delays are
  # not among them: a program of label timing that fails gets one more run.
  if [ -n "$label" ]; then
    ctest --test-dir "$root/$arch" --output-on-failure -j4 -L "$label" \
      $([ "$label" = timing ] && echo --repeat until-pass:2) || fail=1
  else
    ctest --test-dir "$root/$arch" --output-on-failure -j4 -LE timing || fail=1
    ctest --test-dir "$root/$arch" --output-on-failure -j4 -L timing --repeat until-pass:2 || fail=1
  fi
  # What Wine cannot reproduce is skipped, with the reason:
  grep -h -A1 ': Skipped$' "$root/$arch"/Testing/Temporary/LastTest.log 2>/dev/null |
    grep -v -- '^--$' | sed 's/^/  /' || true
  [ -n "$label" ] && continue

  # An application that loads the DLL at run time, against the simulator.
  port=5
  sim_log=$root/sim-$arch.log
  "$sim_program" --port-dir "$dosdevices" --port $port --quiet > "$sim_log" 2>&1 &
  sims+=($!)
  for _ in $(seq 50); do [ -L "$dosdevices/com$port" ] && break; sleep 0.1; done
  cp "$root/$arch/bin/dll_demo.exe" "$unzipped/$arch/"  # beside the zip's DLL, which it loads
  if (cd "$unzipped/$arch" && wine dll_demo.exe $port) > "$root/dll_demo-$arch.log" 2>&1; then
    echo "dll_demo ($arch, the zip's DLL): version, card type, write, read and whole-card dump passed"
  else
    cat "$root/dll_demo-$arch.log"; echo "dll_demo ($arch) failed"; fail=1
  fi
  kill "${sims[-1]}" 2>/dev/null || true
  wait "${sims[-1]}" 2>/dev/null || true
  free_ports

  # The program linked against the zip's PkMifare232.lib, beside its DLL.
  "$sim_program" --port-dir "$dosdevices" --port $port --quiet > "$sim_log" 2>&1 &
  sims+=($!)
  for _ in $(seq 50); do [ -L "$dosdevices/com$port" ] && break; sleep 0.1; done
  cp "$root/msvc-$arch/msvc_link.exe" "$unzipped/$arch/"
  expected="functions linked: $(echo $exports | wc -w)
reader version 01 02 03
card type 08, UID DE AD BE EF
block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
  if (cd "$unzipped/$arch" && wine msvc_link.exe $port) > "$root/msvc_link-$arch.log" 2>&1 &&
     [ "$(tr -d '\r' < "$root/msvc_link-$arch.log")" = "$expected" ]; then
    echo "msvc_link ($arch, linked against PkMifare232.lib): version, card type and block 4 read"
  else
    cat "$root/msvc_link-$arch.log"; echo "msvc_link ($arch) failed"; fail=1
  fi
  kill "${sims[-1]}" 2>/dev/null || true
  wait "${sims[-1]}" 2>/dev/null || true
  free_ports
done
[ "$fail" -eq 0 ] && echo "test-windows: passed"
exit "$fail"

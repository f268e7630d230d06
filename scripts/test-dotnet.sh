#!/usr/bin/env bash
# The .NET assembly under Mono: built with mcs (dotnet/build.sh), its NUnit
# suite and the ReadCard example against the simulator program; then on the
# .NET SDK: `dotnet build` of the project for netstandard2.0 and net8.0, the
# same tests with NUnit 3 by `dotnet test` on .NET 10, the NuGet package
# (dotnet/pack.sh) and its file list, and the example as a console project
# that installs the package from a local folder feed and runs with no library
# path set; then the Delphi unit, compiled with Free Pascal in Delphi mode, in
# a card session. All load only libPkMifare232.so.1, what the runtime
# package installs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_suite dotnet "the .NET assembly under Mono"
command -v dotnet >/dev/null || skip "dotnet: the .NET SDK (dotnet) is not installed"
# No first-run banner, telemetry or workload check in any dotnet call here.
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    DOTNET_CLI_WORKLOAD_UPDATE_NOTIFY_DISABLE=1 DOTNET_GENERATE_ASPNET_CERTIFICATE=false

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-dotnet.XXXXXX")"
trap 'stop_sims; rm -rf "$work"' EXIT
release_build

# Only the versioned file, as the runtime package has it: no libPkMifare232.so
# beside it, so Mono's dllmap (and Free Pascal's link name) must find .so.1.
mkdir "$work/lib"
cp "$(readlink -f "$library")" "$work/lib/libPkMifare232.so.1"
export LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

echo "== dotnet: the C#, VB and Delphi declarations against the header"
python3 "$root/dotnet/check_declarations.py"

echo "== dotnet: build (mcs)"
out="$work/out"
"$root/dotnet/build.sh" --tests "$out"

echo "== dotnet: NUnit"
mkdir "$work/ports"
# -domain=None -noshadow: the assembly runs from $out, beside its .config.
(cd "$work" && PKMIFARE232_SIM="$sim" PKMIFARE232_PORT_DIR="$work/ports" \
    timeout 600 nunit-console -nologo -noshadow -domain=None \
        -result="$work/TestResult.xml" "$out/PkMifare232.Tests.dll")

echo "== dotnet: the example"
start_sim s --port 1
run_example() {
    PKMIFARE232_PORT_DIR="$s_dir" PKMIFARE232_PORT=1 timeout 60 mono "$1/ReadCard.exe" 2>&1
}
result="$(run_example "$out")"
echo "$result"
grep -q "card UID de ad be ef" <<<"$result" || { echo "the example did not reach the card"; exit 1; }
# Without its .config the assembly looks for libPkMifare232.so, which only the
# development package has: the dllmap is what makes it load.
mkdir "$work/noconfig"
cp "$out/PkMifare232.Net.dll" "$out/ReadCard.exe" "$work/noconfig/"
if result="$(run_example "$work/noconfig")"; then
    echo "the example ran without the dllmap: the check above proves nothing"; exit 1
fi
grep -q "^the native library was not found: looked for libPkMifare232.so.1" <<<"$result" ||
    { echo "$result"; echo "unexpected failure"; exit 1; }

echo "== dotnet: what the Windows zip carries"
"$root/dotnet/build.sh" --package "$work/package"
for f in PkMifare232.Net.dll PkMifare232.Net.xml PkMifare232.Net.dll.config ReadCard.exe ReadCard.cs \
         README.md PkMifare232/PkMifare232.csproj PkMifare232/Reader.cs PkMifare232/Generated.g.cs; do
    [ -s "$work/package/$f" ] || { echo "the package lacks $f"; exit 1; }
done
python3 -c 'import sys, xml.dom.minidom as x; [x.parse(f) for f in sys.argv[1:]]' \
    "$work/package/PkMifare232/PkMifare232.csproj" "$work/package/PkMifare232.Net.dll.config"

echo "== dotnet: the .NET SDK: dotnet build, and dotnet test (NUnit 3) on .NET $(dotnet --version)"
# In a copy, so the tree gets no bin/ or obj/.
sdk="$work/sdk"
mkdir "$sdk"
cp -r "$root/dotnet/PkMifare232" "$root/dotnet/tests" "$root/dotnet/examples" "$root/dotnet/README.md" "$sdk/"
dotnet build -c Release "$sdk/PkMifare232/PkMifare232.csproj" >"$work/sdk-build.log" 2>&1 ||
    { cat "$work/sdk-build.log"; exit 1; }
for tfm in netstandard2.0 net8.0; do
    for f in PkMifare232.Net.dll PkMifare232.Net.xml; do
        [ -s "$sdk/PkMifare232/bin/Release/$tfm/$f" ] || { echo "dotnet build made no $tfm/$f"; exit 1; }
    done
done
mkdir "$work/ports3"
(cd "$sdk/tests/nunit3" && PKMIFARE232_SIM="$sim" PKMIFARE232_PORT_DIR="$work/ports3" \
    timeout 900 dotnet test -c Release --logger "console;verbosity=minimal" 2>&1) >"$work/sdk-test.log" ||
    { cat "$work/sdk-test.log"; echo "dotnet test failed"; exit 1; }
grep -E '^(Passed|Failed)!' "$work/sdk-test.log" | sed 's/^/   /'
grep -qE '^Passed!.* Failed: +0,' "$work/sdk-test.log" || { cat "$work/sdk-test.log"; exit 1; }

echo "== dotnet: the NuGet package"
feed="$work/feed"
"$root/dotnet/pack.sh" --linux-x64 "$library" "$feed" >/dev/null
version="$(sed -n 's/^project(PkMifare232 VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")"
nupkg="$feed/PkMifare232.Net.$version.nupkg"
[ -f "$nupkg" ] || { ls "$feed"; echo "no $nupkg"; exit 1; }
python3 "$root/dotnet/check_nupkg.py" "$nupkg" linux-x64="$library" | sed 's/^/   /'

echo "== dotnet: the example as a console project, the package from the local feed"
app="$work/app"
mkdir "$app"
cp "$root/dotnet/examples/ReadCard.cs" "$root/dotnet/examples/ReadCard.csproj" "$app/"
# A package cache of its own: the global one may hold another build of the
# same version, which restore would take instead of the feed's.
export NUGET_PACKAGES="$work/nuget-packages"
(cd "$app" && dotnet add package PkMifare232.Net --source "$feed" >"$work/add.log" 2>&1 &&
    dotnet build -c Release -o "$app/out" >"$work/app-build.log" 2>&1) ||
    { cat "$work/add.log" "$work/app-build.log" 2>/dev/null; exit 1; }
[ -f "$app/out/runtimes/linux-x64/native/libPkMifare232.so.1" ] ||
    { find "$app/out"; echo "the package's native library is not in the program's output"; exit 1; }
start_sim n --port 3
run_app() { env -u LD_LIBRARY_PATH PKMIFARE232_PORT_DIR="$n_dir" timeout 60 dotnet "$app/out/ReadCard.dll" 3 2>&1; }
result="$(run_app)" || { echo "$result"; echo "the example from the package failed"; exit 1; }
echo "$result" | sed 's/^/   /'
grep -q "card UID de ad be ef" <<<"$result" || { echo "the example did not reach the card"; exit 1; }
# Without the package's copy it says where it looked, and fails.
rm "$app/out/runtimes/linux-x64/native/libPkMifare232.so.1"
if result="$(run_app)"; then echo "$result"; echo "the example ran without the library"; exit 1; fi
grep -q "^the native library was not found: looked for libPkMifare232.so.1 .*runtimes/linux-x64/native/" <<<"$result" ||
    { echo "$result"; echo "the example does not say where it looked"; exit 1; }
echo "   without it: $(head -n1 <<<"$result" | cut -c1-100)..."
unset NUGET_PACKAGES

echo "== delphi: fpc -Mdelphi, a card session"
mkdir "$work/fpc"
# Linked by the development link in the build tree; the program then needs
# only the SONAME.
fpc -Mdelphi -vw -l- -Fu"$root/delphi" -Fl"$(dirname "$library")" -FE"$work/fpc" \
    "$root/delphi/CardSession.dpr" >"$work/fpc.log" 2>&1 || { cat "$work/fpc.log"; exit 1; }
start_sim d --port 2
PKMIFARE232_PORT_DIR="$d_dir" timeout 60 "$work/fpc/CardSession" 2
echo "dotnet ok"

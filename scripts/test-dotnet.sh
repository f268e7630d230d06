#!/usr/bin/env bash
# The .NET assembly under Mono: built with mcs (dotnet/build.sh), its NUnit
# suite and the ReadCard example against the simulator program; then the
# Delphi unit, compiled with Free Pascal in Delphi mode, in a card session.
# Both load only libPkMifare232.so.1, what the runtime package installs.
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_suite dotnet "the .NET assembly under Mono"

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
grep -q DllNotFoundException <<<"$result" || { echo "$result"; echo "unexpected failure"; exit 1; }

echo "== dotnet: what the Windows zip carries"
"$root/dotnet/build.sh" --package "$work/package"
for f in PkMifare232.Net.dll PkMifare232.Net.xml PkMifare232.Net.dll.config ReadCard.exe ReadCard.cs \
         README.md PkMifare232/PkMifare232.csproj PkMifare232/Reader.cs PkMifare232/Generated.g.cs; do
    [ -s "$work/package/$f" ] || { echo "the package lacks $f"; exit 1; }
done
python3 -c 'import sys, xml.dom.minidom as x; [x.parse(f) for f in sys.argv[1:]]' \
    "$work/package/PkMifare232/PkMifare232.csproj" "$work/package/PkMifare232.Net.dll.config"

echo "== delphi: fpc -Mdelphi, a card session"
mkdir "$work/fpc"
# Linked by the development link in the build tree; the program then needs
# only the SONAME.
fpc -Mdelphi -vw -l- -Fu"$root/delphi" -Fl"$(dirname "$library")" -FE"$work/fpc" \
    "$root/delphi/CardSession.dpr" >"$work/fpc.log" 2>&1 || { cat "$work/fpc.log"; exit 1; }
start_sim d --port 2
PKMIFARE232_PORT_DIR="$d_dir" timeout 60 "$work/fpc/CardSession" 2
echo "dotnet ok"

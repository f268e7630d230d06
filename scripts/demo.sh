#!/usr/bin/env bash
# The demonstration: builds the library and the tools (Release, in
# build/demo), starts the simulated reader, runs a short session through the
# command-line tool, stops the simulator and cleans up. Exits 0 when every
# step did what it should. First installs what the build lacks
# (scripts/setup.sh demo: the compiler, CMake, CLI11, nlohmann-json).
#
#   PKM_DEMO_BIN_DIR=DIR    use the tools already built in DIR (no build)
#   PKM_DEMO_BUILD_DIR=DIR  build there instead of build/demo
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

bin="${PKM_DEMO_BIN_DIR:-}"
if [ -z "$bin" ]; then
    "$root/scripts/setup.sh" demo
    build="${PKM_DEMO_BUILD_DIR:-$root/build/demo}"
    echo "== Building the library and the tools in $build"
    log="$(mktemp "${TMPDIR:-/tmp}/pkmifare232-build.XXXXXX")"
    if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPKM_SANITIZE= \
               -DPKM_BUILD_TESTS=OFF -DPKM_BUILD_BENCH=OFF -DPKM_BUILD_TOOLS=ON &&
           cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
               --target pkmifare232 pkmifare232-sim pkm_tool_texts; } >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        echo "demo: the build failed" >&2
        exit 1
    fi
    rm -f "$log"
    bin="$build/tools"
fi
bin="$(cd "$bin" && pwd)"
cli="$bin/pkmifare232"
sim="$bin/pkmifare232-sim"

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-demo.XXXXXX")"
sim_pid=""
port_dir=""

stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=""
    fi
}
cleanup() {
    stop_simulator
    cd /
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "demo: FAILED: $*" >&2
    exit 1
}

# Runs pkmifare232 with the arguments shown, as a user would type them.
step() {
    printf '\n$ pkmifare232 %s\n' "$*"
    "$cli" "$@" 2>&1
}
say() {
    printf '\n== %s\n' "$*"
}

say "Starting the simulated reader"
"$sim" --quiet >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/sim.out" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; fail "the simulator did not start"; }
    sleep 0.05
done
read -r ports_line <"$work/sim.out" || fail "the simulator printed no port line"
# The line is PKMIFARE232_PORT_DIR=... PKMIFARE232_PORT=N, quoted for the shell.
eval "export $ports_line"
port_dir="$PKMIFARE232_PORT_DIR"
echo "simulator pid $sim_pid; its port: $port_dir/com$PKMIFARE232_PORT -> $(readlink "$port_dir/com$PKMIFARE232_PORT")"
echo "export $ports_line"
cd "$work"

say "The reader"
step version
step state

say "The card in front of it"
step card-type
step logon

say "Read block 4, write it, read it back"
step read 4
data="48656C6C6F2C2063617264210A000000"   # "Hello, card!\n"
step write 4 "$data"
step --json read 4 | tee read.json
grep -q "\"data\":\"$data\"" read.json || fail "block 4 does not read back what was written"

say "Change key A of sector 1 (blocks 4..7) and use the new key"
printf 'A1B2C3D4E5F6\n' >new-key.txt   # keys come from files, never the command line
step change-key 4 --new-key-file new-key.txt
printf '\n$ pkmifare232 --key-type A read 4        # the old key, FF FF FF FF FF FF\n'
if "$cli" --key-type A read 4 2>&1; then fail "the old key still opens sector 1"; fi
echo "(refused, as it should be)"
step --key-type A --key-file new-key.txt read 4

say "Light and beep"
step beep

say "Dump the whole card"
step --key-file new-key.txt dump card.bin
size=$(wc -c <card.bin)
[ "$size" -eq 1024 ] || fail "the dump is $size bytes, not 1024"
echo "card.bin: $size bytes; sector 1 (blocks 4..7), with key A filled in:"
od -A d -t x1 -j 64 -N 64 card.bin

say "Stopping the simulator"
stop_simulator
[ ! -e "$port_dir" ] || fail "the simulator left $port_dir behind"
echo "simulator stopped; $port_dir removed"
echo
echo "demo finished"

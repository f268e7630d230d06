#!/usr/bin/env bash
# Runs the demo script with already built tools and checks that it exits 0
# and leaves neither the simulator process nor its port folder behind.
set -euo pipefail
demo=$1
bin=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

rc=0
PKM_DEMO_BIN_DIR="$bin" bash "$demo" >"$out" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
    cat "$out"
    echo "run_demo: the demo exited $rc" >&2
    exit 1
fi
cat "$out"
pid=$(sed -n 's/^simulator pid \([0-9]*\);.*/\1/p' "$out")
dir=$(sed -n 's/^export PKMIFARE232_PORT_DIR=\([^ ]*\) .*/\1/p' "$out")
[ -n "$pid" ] && [ -n "$dir" ] || { echo "run_demo: no simulator pid or port folder in the output" >&2; exit 1; }
if kill -0 "$pid" 2>/dev/null && grep -q pkmifare232-sim "/proc/$pid/cmdline" 2>/dev/null; then
    echo "run_demo: simulator $pid still running" >&2
    exit 1
fi
[ ! -e "$dir" ] || { echo "run_demo: $dir left behind" >&2; exit 1; }
grep -q '^demo finished$' "$out"

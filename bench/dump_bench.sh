#!/usr/bin/env bash
# Times a whole-card dump through the command-line tool against the simulated
# reader sending at the real 19200 baud (--paced), for the tools in each
# BIN_DIR given (for instance a build of this version and one of an older
# version, to compare). Prints the median and the slowest of the runs, and
# each median relative to the first BIN_DIR's.
#
#   bench/dump_bench.sh [--runs N] [--gap MS] BIN_DIR [BIN_DIR ...]
#
# BIN_DIR holds pkmifare232 and pkmifare232-sim (build/<dir>/tools).
set -euo pipefail

runs=10
gap=30
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs=$2; shift 2 ;;
        --gap) gap=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { sed -n '2,10p' "$0" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-dump-bench.XXXXXX")"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

first=""
for bin in "$@"; do
    bin="$(cd "$bin" && pwd)"
    "$bin/pkmifare232-sim" --quiet --paced --gap "$gap" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$work/sim.out" ] && break
        sleep 0.05
    done
    read -r ports_line <"$work/sim.out" || { cat "$work/sim.err" >&2; exit 1; }
    eval "export $ports_line"
    times=()
    for _ in $(seq 1 "$runs"); do
        t0=$(now_ms)
        "$bin/pkmifare232" dump "$work/card.bin" >/dev/null
        times+=($(($(now_ms) - t0)))
    done
    kill -TERM "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
    sorted=($(printf '%s\n' "${times[@]}" | sort -n))
    median=${sorted[$((runs / 2))]}
    [ -n "$first" ] || first=$median
    printf '%-50s n=%-3d median %5d ms   max %5d ms   %.2f x the first\n' \
        "paced dump (gap $gap ms), $bin" "$runs" "$median" "${sorted[$((runs - 1))]}" \
        "$(awk -v m="$median" -v f="$first" 'BEGIN { printf "%.4f", m / f }')"
done

#!/usr/bin/env bash
# CPU per version exchange: the library (exported functions, its own link
# with frame hand-off) next to bench_cpu_peer, a one-thread C program with
# the same chunk policy, both built in the same build and run in one go
# against one simulator process (whose own CPU is not counted).
#
#   bench/cpu_bench.sh BUILD_DIR [EXCHANGES] [ROUNDS]
#
# Reports, per exchange:
#   - CPU time (user + system, getrusage of the whole process: for the
#     library the calling thread and the receiver), as the median over ROUNDS
#     (default 5) runs of EXCHANGES (default 200) exchanges, peer and library
#     taking turns, so that a change of load on the machine hits both;
#   - context switches (voluntary + involuntary, same runs);
#   - instructions in user space, with valgrind --tool=callgrind where it is
#     installed: the difference between a run of 60 and one of 10 exchanges,
#     divided by 50, so that start-up and opening cancel out. Repeatable on
#     a loaded machine, unlike the times. Callgrind sees user space only:
#     the system calls and wake-ups, most of the CPU time, are not in it;
#   - instructions in user space and in the kernel with perf stat, the same
#     way, where the machine has hardware counters.
# Build BUILD_DIR as Release without sanitizers
# (cmake -DCMAKE_BUILD_TYPE=Release -DPKM_BUILD_TESTS=ON ...; the benchmarks
# need the tests' port helpers).
set -euo pipefail

build=${1:?usage: cpu_bench.sh BUILD_DIR [EXCHANGES] [ROUNDS]}
count=${2:-200}
rounds=${3:-5}
bench=$build/bench/bench_cpu
peer=$build/bench/bench_cpu_peer
for prog in "$bench" "$peer"; do
    [[ -x $prog ]] || { echo "missing $prog (build the bench targets)" >&2; exit 1; }
done

work=$(mktemp -d)
sim_pid=
cleanup() {
    exec 9>&- 2>/dev/null || true
    [[ -n $sim_pid ]] && wait "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/sim-in"
"$bench" serve <"$work/sim-in" >"$work/device" &
sim_pid=$!
exec 9>"$work/sim-in"
for _ in $(seq 100); do
    [[ -s $work/device ]] && break
    sleep 0.05
done
device=$(head -n1 "$work/device")
[[ -n $device ]] || { echo "the simulator did not start" >&2; exit 1; }

# field NAME LINE: the value of NAME=... in LINE.
field() { sed -n "s/.*\\b$1=\\([0-9-]*\\).*/\\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "CPU per version exchange against the simulator on $device"
echo "$rounds rounds of $count exchanges each, peer and library taking turns"
: >"$work/peer" && : >"$work/lib"
for r in $(seq "$rounds"); do
    p=$("$peer" "$device" "$count")
    l=$("$bench" library "$device" "$count")
    echo "  round $r: $p"
    echo "  round $r: $l"
    awk -v c="$count" -v u="$(field cpu_us "$p")" -v s="$(field csw "$p")" \
        'BEGIN {printf "%.2f %.3f\n", u / c, s / c}' >>"$work/peer"
    awk -v c="$count" -v u="$(field cpu_us "$l")" -v s="$(field csw "$l")" \
        -v k="$(field caller_us "$l")" -v q="$(field caller_csw "$l")" \
        'BEGIN {printf "%.2f %.3f %.2f %.3f\n", u / c, s / c, k / c, q / c}' >>"$work/lib"
done
peer_us=$(cut -d' ' -f1 "$work/peer" | median)
peer_csw=$(cut -d' ' -f2 "$work/peer" | median)
lib_us=$(cut -d' ' -f1 "$work/lib" | median)
lib_csw=$(cut -d' ' -f2 "$work/lib" | median)
caller_us=$(cut -d' ' -f3 "$work/lib" | median)
caller_csw=$(cut -d' ' -f4 "$work/lib" | median)
ratios=$(paste -d' ' "$work/peer" "$work/lib" | awk '{printf "%.2f ", $3 / $1}')

echo
printf '%-36s %12s %12s %8s\n' "per exchange (median of rounds)" peer library ratio
printf '%-36s %12s %12s %8s\n' "CPU time, us" "$peer_us" "$lib_us" \
    "$(awk -v a="$lib_us" -v b="$peer_us" 'BEGIN {printf "%.2f", a / b}')"
printf '%-36s %12s %12s\n' "  of it the calling thread, us" "" "$caller_us"
printf '%-36s %12s %12s\n' "context switches" "$peer_csw" "$lib_csw"
printf '%-36s %12s %12s\n' "  of them the calling thread" "" "$caller_csw"
echo "  CPU ratio per round: $ratios"

# Kernel and user instructions with perf, where the machine has hardware
# counters (a virtual machine often has none): the same difference of two runs.
if command -v perf >/dev/null &&
    perf stat -x, -e instructions true 2>&1 >/dev/null | grep -q '^[0-9]'; then
    # pinst PROGRAM...: "user kernel" instructions of the whole run.
    pinst() {
        perf stat -x, -e instructions:u,instructions:k "$@" 2>&1 >/dev/null |
            awk -F, '/instructions:u/ {u=$1} /instructions:k/ {k=$1} END {print u, k}'
    }
    read -r pu10 pk10 < <(pinst "$peer" "$device" 10 3)
    read -r pu60 pk60 < <(pinst "$peer" "$device" 60 3)
    read -r lu10 lk10 < <(pinst "$bench" library "$device" 10 3)
    read -r lu60 lk60 < <(pinst "$bench" library "$device" 60 3)
    printf '%-36s %12s %12s\n' "instructions, user (perf)" $(( (pu60 - pu10) / 50 )) $(( (lu60 - lu10) / 50 ))
    printf '%-36s %12s %12s\n' "instructions, kernel (perf)" $(( (pk60 - pk10) / 50 )) $(( (lk60 - lk10) / 50 ))
else
    echo "instructions (perf): no hardware counters on this machine"
fi

if command -v valgrind >/dev/null; then
    # ir PROGRAM... : user-space instructions of the whole run.
    ir() {
        local out=$work/callgrind.out
        rm -f "$out"
        valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$work/vg.log" ||
            { cat "$work/vg.log" >&2; return 1; }
        sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$out" | head -n1
    }
    p10=$(ir "$peer" "$device" 10 3)
    p60=$(ir "$peer" "$device" 60 3)
    l10=$(ir "$bench" library "$device" 10 3)
    l60=$(ir "$bench" library "$device" 60 3)
    peer_ir=$(( (p60 - p10) / 50 ))
    lib_ir=$(( (l60 - l10) / 50 ))
    printf '%-36s %12s %12s %8s\n' "instructions, user (callgrind)" "$peer_ir" "$lib_ir" \
        "$(awk -v a="$lib_ir" -v b="$peer_ir" 'BEGIN {printf "%.2f", a / b}')"
else
    echo "instructions: valgrind not installed (apt-get install valgrind)"
fi

#!/usr/bin/env bash
# Fuzzes the exchange and every parser of outside input (the tool's key and
# dump files, the simulator's control lines) with libFuzzer under
# AddressSanitizer + UndefinedBehaviorSanitizer, each for a bounded time
# (PKM_FUZZ_SECONDS, default 20; the card file harness, whose inputs take
# longest to explore, PKM_FUZZ_DUMP_SECONDS, default 80, beside the three
# others in turn), starting from the committed seed corpus.
# New inputs go to a scratch folder; the committed corpus is not changed.
# A crash fails the suite and leaves its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
need_suite fuzz "test-fuzz"

# Debian 12's clang is 14; its libFuzzer and sanitizer runtimes come with
# libclang-rt-14-dev.
cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
    skip "test-fuzz: clang not found (clang-14 libclang-rt-14-dev)"
fi
runtime="$("$cxx" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
if [ ! -f "$runtime" ]; then
    skip "test-fuzz: libFuzzer runtime missing (libclang-rt-14-dev)"
fi

seconds=${PKM_FUZZ_SECONDS:-20}
dump_seconds=${PKM_FUZZ_DUMP_SECONDS:-80}
dir=build/fuzz
harnesses=(exchange key_file dump sim_control)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DPKM_SANITIZE=fuzzer-no-link,address,undefined -DPKM_WERROR=ON \
    -DPKM_FUZZ=ON -DPKM_BUILD_BENCH=OFF
targets=()
for h in "${harnesses[@]}"; do targets+=(--target "${h}_fuzz"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run() {
    local h=$1 time=$seconds
    [ "$h" = dump ] && time=$dump_seconds
    mkdir -p "$scratch/$h"
    if "$dir/tests/fuzz/${h}_fuzz" -max_total_time="$time" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/${h}-" "$scratch/$h" "tests/fuzz/corpus/$h" \
        >"$scratch/$h.log" 2>&1; then
        echo "test-fuzz: $h: $(grep -E '^stat::number_of_executed_units' "$scratch/$h.log" | awk '{print $2}') runs, no crash"
    else
        echo "test-fuzz: $h FAILED; input in $dir/artifacts/"
        tail -40 "$scratch/$h.log"
        return 1
    fi
}
status=0
# Two at a time: the card file harness all along, the others one after the
# other beside it.
run dump &
dump_pid=$!
for h in "${harnesses[@]}"; do
    [ "$h" = dump ] || run "$h" || status=1
done
wait "$dump_pid" || status=1
exit $status

#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs the whole test suite, then builds with ThreadSanitizer and runs the
# suites that exercise threads (label "threaded"), then the Python package,
# the .NET assembly and the Delphi unit, the C/C++ examples and the ser2net
# path. Warnings are errors here.
# First installs what the core suites lack (scripts/setup.sh); with PKM_ALL=1
# or PKM_NO_SKIP=1, what every suite needs, so that none is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${PKM_ALL:-}" = 1 ] || [ "${PKM_NO_SKIP:-}" = 1 ]; then
    ./scripts/setup.sh --all
else
    ./scripts/setup.sh demo tests
fi

jobs=$(nproc)
# Most cases spend their time waiting on the line (time-outs of up to 2 s),
# so run more of them at once than there are cores.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))

run_suite() {
    local dir=$1 sanitize=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPKM_SANITIZE="$sanitize" -DPKM_WERROR=ON
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The layering first: it takes a second and needs no build.
./scripts/check-layering.sh
run_suite build/asan address,undefined
run_suite build/tsan thread -L "threaded|timing"

# Further suites, each skipped with a note when its packages are missing
# (PKM_ALL=1 installs them): the Windows DLLs and their tests under Wine, and
# fuzzing.
./scripts/test-windows.sh
./scripts/test-fuzz.sh

# Suites over the Release build that ./scripts/demo.sh uses, skipped the
# same way.
./scripts/test-memory.sh
./scripts/test-python.sh
./scripts/test-dotnet.sh
./scripts/test-examples.sh
./scripts/test-package.sh
./scripts/test-docs.sh
./scripts/test-ser2net.sh

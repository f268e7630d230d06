# Shared by the scripts/test-*.sh suites (sourced, not run).
#
# release_build: builds the library and the tools in the Release tree that
# ./scripts/demo.sh uses ($PKM_RELEASE_BUILD, default build/demo), so the
# suites and the demo share one build. Sets $release, $sim and $library.
# start_sim NAME [ARGS]: runs pkmifare232-sim in the background; sets
# NAME_pid and NAME_dir (its port folder) from its first line.
# stop_sims: stops every simulator started so far.
# need_suite GROUP WHAT: makes sure the packages of GROUP (scripts/packages.txt)
# are installed, or skips the suite.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
_sim_pids=()

release_build() {
    release="${PKM_RELEASE_BUILD:-$root/build/demo}"
    local log
    log="$(mktemp "${TMPDIR:-/tmp}/pkmifare232-build.XXXXXX")"
    if ! { cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DPKM_SANITIZE= \
               -DPKM_BUILD_TESTS=OFF -DPKM_BUILD_BENCH=OFF -DPKM_BUILD_TOOLS=ON &&
           cmake --build "$release" -j"$(nproc 2>/dev/null || echo 2)" \
               --target PkMifare232 pkmifare232 pkmifare232-sim; } >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        echo "the Release build in $release failed" >&2
        return 1
    fi
    rm -f "$log"
    sim="$release/tools/pkmifare232-sim"
    library="$release/libPkMifare232.so.1"
}

start_sim() {
    local name=$1 out line
    shift
    out="$(mktemp "${TMPDIR:-/tmp}/pkmifare232-sim.XXXXXX")"
    "$sim" --quiet "$@" >"$out" &
    local pid=$!
    _sim_pids+=("$pid")
    for _ in $(seq 100); do
        line="$(head -n1 "$out")"
        [ -n "$line" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$out"
    case "$line" in
        PKMIFARE232_PORT_DIR=*) ;;
        *) echo "the simulator did not start: '$line'" >&2; return 1 ;;
    esac
    line="${line#PKMIFARE232_PORT_DIR=}"
    printf -v "${name}_pid" '%s' "$pid"
    printf -v "${name}_dir" '%s' "${line%% PKMIFARE232_PORT=*}"
}

stop_sims() {
    local pid
    for pid in "${_sim_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    _sim_pids=()
}

# find_python MODULES: sets $python to the first interpreter that imports
# every one of MODULES (comma-separated), $PKM_PYTHON first, then Debian's
# (python3-pytest and the other python3-* packages belong to it), then the
# python3 on PATH; empty when none does.
find_python() {
    local candidate
    python=""
    for candidate in ${PKM_PYTHON:-} /usr/bin/python3 python3; do
        if command -v "$candidate" >/dev/null && "$candidate" -c "import $1" 2>/dev/null; then
            python="$candidate"
            return 0
        fi
    done
}

# skip REASON: a suite whose tools are missing says why and passes, unless
# PKM_NO_SKIP=1 (set by .ci/run, which installs every tool): then it fails,
# so that CI cannot pass with a suite left out.
skip() {
    if [ "${PKM_NO_SKIP:-}" = 1 ]; then
        echo "FAILED: $* (PKM_NO_SKIP=1: every suite must run)" >&2
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 0
}

# need_suite GROUP WHAT: returns when the Debian packages of GROUP
# (scripts/packages.txt) are installed. When they are not: with PKM_ALL=1 or
# PKM_NO_SKIP=1 it installs them (scripts/setup.sh; the suite fails if that
# cannot be done); with PKM_NO_INSTALL=1 it returns and leaves it to the
# suite's own checks (the tools may come from elsewhere); otherwise the suite
# is skipped with a note giving the command that runs it.
need_suite() {
    local group=$1 what=$2 missing
    missing="$("$root/scripts/setup.sh" --check "$group" 2>&1)" && return 0
    if [ "${PKM_ALL:-}" = 1 ] || [ "${PKM_NO_SKIP:-}" = 1 ]; then
        "$root/scripts/setup.sh" "$group" && return 0
        echo "FAILED: $what: the packages of '$group' could not be installed" >&2
        exit 1
    fi
    [ "${PKM_NO_INSTALL:-}" = 1 ] && return 0
    echo "SKIPPED: $what: not installed: $missing; PKM_ALL=1 $0 installs them and runs it"
    exit 0
}

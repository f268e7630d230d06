#!/usr/bin/env bash
# Running out of memory is a failure like any other: under a memory limit
# (ulimit -v), a card file or key file the tool cannot hold ends in a
# message and exit 3 (with --json in an error object), never in an abort.
# On the Release build: the sanitizers' shadow memory does not fit under a
# limit.
set -euo pipefail
source "$(dirname "$0")/common.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-memory.XXXXXX")"
trap 'rm -rf "$work"' EXIT
release_build
cli="$release/tools/pkmifare232"

# The tool starts in well under 20 MiB; 48 MiB holds neither a 63 MiB file
# (the largest taken is 64 MiB) nor a 30 MiB dictionary with its keys.
limit_kb=$((48 * 1024))
head -c $((63 << 20)) /dev/zero | tr '\0' '\n' >"$work/newlines.dic"
head -c $((63 << 20)) /dev/zero | tr '\0' '[' >"$work/brackets.json"
awk 'BEGIN { for (i = 0; i < 2400000; i++) printf "%012x\n", i }' >"$work/keys.dic"

failed=0
# expect EXIT TEXT ARGS...: the tool under the limit exits EXIT with TEXT on
# standard error; with --json among ARGS, standard output is the error object.
expect() {
    local want=$1 text=$2 rc
    shift 2
    set +e
    (ulimit -v "$limit_kb" && exec "$cli" "$@") >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    local ok=1
    [ "$rc" = "$want" ] || ok=0
    grep -qF -- "$text" "$work/err" || ok=0
    if [[ " $* " == *" --json "* ]]; then
        grep -qF "\"ok\":false" "$work/out" && grep -qF "\"exit\":$want" "$work/out" || ok=0
    fi
    if [ $ok = 1 ]; then
        echo "memory: ok: $* -> $rc"
    else
        echo "memory: FAILED: $* -> exit $rc (want $want, '$text')"
        sed 's/^/  stderr: /' "$work/err" | head -5
        sed 's/^/  stdout: /' "$work/out" | head -3
        failed=1
    fi
}

cd "$work"
expect 3 "not enough memory" --port 200 read 4 --key-file newlines.dic
expect 3 "not enough memory" --json --port 200 read 4 --key-file newlines.dic
expect 3 "not enough memory" convert brackets.json out.mct
expect 3 "not enough memory" --json convert brackets.json out.mct
# Read whole, then out of memory while taking its keys apart.
expect 3 "key file keys.dic: not enough memory" --json --port 200 read 4 --key-file keys.dic
[ ! -e out.mct ] || { echo "memory: FAILED: out.mct written"; failed=1; }
exit $failed

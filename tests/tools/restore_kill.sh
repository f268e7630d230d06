#!/usr/bin/env bash
# Restores cut short, against the simulator: each trial starts from a
# factory-fresh card, restores a dump that sets new keys (key A != key B)
# and other access bits in every sector, and cuts it: SIGKILL at a random
# moment, the card taken away after a random write, or a torn write. Then
# the same command, run again, must finish the card; verify must pass; the
# card must equal the dump byte for byte (so no sector is locked and no key
# lost); and a third run must write nothing.
#
#   restore_kill.sh TOOLS_DIR [KILLS_1K KILLS_4K REMOVALS TEARS] [CLI]
#
# TOOLS_DIR holds pkmifare232 and pkmifare232-sim; CLI (default
# TOOLS_DIR/pkmifare232) is the program under test. CI runs a few trials
# of each kind; by hand: restore_kill.sh build/rel/tools 60 20 20 20.
# Exit 0 when every trial held; else 1, naming the first that did not.
set -uo pipefail

tools=$1
kills_1k=${2:-3}
kills_4k=${3:-1}
removals=${4:-2}
tears=${5:-2}
cli=${6:-$tools/pkmifare232}
work=$(mktemp -d)
trap 'exec 3>&- 4<&-; [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# With EXPECT_CAUGHT=1 (a mutant build as CLI) the run passes only when a
# trial finds a card that is not as a restore said.
fail() {
    echo "restore_kill: $*" >&2
    if [ "${EXPECT_CAUGHT:-0}" = 1 ]; then
        case $* in *"said it was done"*|*"differs from the dump"*|*"verify failed"*)
            echo "restore_kill: the mutant is caught" >&2
            exit 0 ;;
        esac
    fi
    exit 1
}

# The simulator, driven through its control lines.
mkfifo "$work/ctl" "$work/out"
"$tools/pkmifare232-sim" --port-dir "$work/ports" --port 3 --gap 21 --quiet --commands \
    <"$work/ctl" >"$work/out" &
sim_pid=$!
exec 3>"$work/ctl" 4<"$work/out"
read -r -u 4 banner || fail "the simulator did not start"
export PKMIFARE232_PORT_DIR=$work/ports PKMIFARE232_PORT=3
ctl() {
    echo "$*" >&3
    local reply
    read -r -u 4 reply || fail "the simulator stopped"
    case $reply in ok*) ;; *) fail "simulator: '$*': $reply" ;; esac
}

# A factory card of each size, and a dump of each with data, new keys and
# access bits that need key B for some writes.
make_files() {  # SIZE BYTES
    python3 - "$work" "$1" "$2" <<'EOF'
import sys
work, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
blocks = size // 16
def trailer_of(s): return s * 4 + 3 if s < 32 else 128 + (s - 32) * 16 + 15
sectors = {1024: 16, 4096: 40}[size]
trailers = {trailer_of(s) for s in range(sectors)}
fresh = bytearray(size)
uid = bytes([0xDE, 0xAD, 0xBE, 0xEF])
fresh[0:4] = uid
fresh[4] = uid[0] ^ uid[1] ^ uid[2] ^ uid[3]
fresh[5:8] = bytes([0x08, 0x04, 0x00]) if size == 1024 else bytes([0x18, 0x02, 0x00])
dump = bytearray(fresh)
bits = [bytes([0xFF, 0x07, 0x80, 0x69]), bytes([0x78, 0x77, 0x88, 0x69]), bytes([0x7F, 0x07, 0x88, 0x69])]
for s in range(sectors):
    t = trailer_of(s) * 16
    fresh[t:t + 16] = b"\xff" * 6 + bytes([0xFF, 0x07, 0x80, 0x69]) + b"\xff" * 6
    dump[t:t + 16] = bytes([0xA0, s, 1, 2, 3, 4]) + bits[s % 3] + bytes([0xB0, s, 5, 6, 7, 8])
for b in range(1, blocks):
    if b not in trailers:
        dump[b * 16:b * 16 + 16] = bytes((b * 7 + i * 13 + 1) & 0xFF for i in range(16))
open(f"{work}/fresh-{name}.bin", "wb").write(fresh)
open(f"{work}/dump-{name}.bin", "wb").write(dump)
EOF
}
make_files 1k 1024
make_files 4k 4096

# The time a whole restore takes, to kill within.
ctl card load "$work/fresh-1k.bin"
start=$(date +%s%N)
"$cli" restore --trailers "$work/dump-1k.bin" >/dev/null 2>&1 || fail "a whole 1K restore failed"
span_1k=$((($(date +%s%N) - start) / 1000000))
span_4k=$((span_1k * 4))

trials=0 killed=0 finished_first=0 retried_writes=0
trial() {  # SIZE KIND
    local size=$1 kind=$2 dump=$work/dump-$1.bin span
    [ "$size" = 1k ] && span=$span_1k || span=$span_4k
    ctl fault none
    ctl card insert
    ctl card load "$work/fresh-$size.bin"
    trials=$((trials + 1))
    # Card writes in a whole restore: 16 (1K) or 72 (4K) of data, and a
    # trailer each sector.
    local writes=34
    [ "$size" = 4k ] && writes=114
    case $kind in
        remove) ctl fault "remove-card@$((RANDOM % writes + 1))" ;;
        torn) ctl fault "torn-write@$((RANDOM % writes + 1))" ;;
        garbage) ctl fault "torn-garbage@$((RANDOM % writes + 1))" ;;
    esac
    "$cli" restore --trailers "$dump" >"$work/first.out" 2>&1 &
    local pid=$!
    if [ "$kind" = kill ]; then
        sleep "$(awk -v ms=$((RANDOM % span)) 'BEGIN { print ms / 1000 }')"
        kill -KILL "$pid" 2>/dev/null && killed=$((killed + 1))
    fi
    { wait "$pid"; } 2>/dev/null
    local first=$?
    if [ "$first" = 0 ]; then
        # A restore that says it is done is done.
        finished_first=$((finished_first + 1))
        "$cli" verify "$dump" >"$work/verify.out" 2>&1 ||
            { cat "$work/verify.out" >&2; fail "trial $trials ($size, $kind): the first run said it was done, and verify fails"; }
    fi
    grep -q "writing again" "$work/first.out" && retried_writes=$((retried_writes + 1))
    if [ "$kind" != kill ] && [ "$first" != 0 ] && [ "$kind" != remove ]; then
        cat "$work/first.out" >&2
        fail "trial $trials ($size, $kind): the first run failed ($first) on a torn write"
    fi
    ctl fault none
    ctl card insert
    "$cli" restore --trailers "$dump" >"$work/second.out" 2>&1 ||
        { cat "$work/first.out" "$work/second.out" >&2; fail "trial $trials ($size, $kind): the second run failed"; }
    "$cli" verify "$dump" >"$work/verify.out" 2>&1 ||
        { cat "$work/verify.out" >&2; fail "trial $trials ($size, $kind): verify failed after the second run"; }
    ctl card save "$work/card.bin"
    cmp -s "$work/card.bin" "$dump" || fail "trial $trials ($size, $kind): the card differs from the dump"
    local third
    third=$("$cli" --json restore --trailers "$dump") ||
        fail "trial $trials ($size, $kind): the third run failed"
    case $third in *'"written":0,'*) ;; *) fail "trial $trials ($size, $kind): the third run wrote: $third" ;; esac
}

for _ in $(seq "$kills_1k"); do trial 1k kill; done
for _ in $(seq "$kills_4k"); do trial 4k kill; done
for i in $(seq "$removals"); do trial $([ $((i % 4)) = 0 ] && echo 4k || echo 1k) remove; done
for i in $(seq "$tears"); do trial 1k $([ $((i % 2)) = 0 ] && echo garbage || echo torn); done
echo "restore_kill: $trials trials ($kills_1k 1K and $kills_4k 4K killed, $killed of them while" \
     "running; $removals with the card taken away, $tears with a torn write): each finished by" \
     "the second run, verified, equal to the dump, 0 sectors locked, 0 keys lost, the third" \
     "run writing 0 blocks ($finished_first first runs finished on their own, $retried_writes" \
     "wrote a block again after reading it back)"
[ "${EXPECT_CAUGHT:-0}" = 1 ] && fail "the mutant was not caught"
exit 0

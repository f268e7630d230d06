#!/usr/bin/env bash
# Peak memory of the tool's card-file and key-file readers on the largest
# inputs they take (just under the 64 MiB cap): 63 MiB of newlines as .eml,
# .mct, .nfc and a .dic dictionary, 63 MiB of '[' as .json, a JSON dump
# with 63 MiB of zeros in an array, and a 63 MiB dictionary of distinct keys,
# alone and as the first of four such dictionaries (no key in two of them),
# given as files and through FIFOs: the four together pass the cap that all
# key files of one command share. Prints each run's peak resident size (GNU
# time's %M) and time beside its exit code; asserts nothing. On the Release
# build of ./scripts/demo.sh (built when missing).
#
#   bench/parser_memory.sh [MiB]    (default 63)
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

mib=${1:-63}
[ -x /usr/bin/time ] || { echo "parser_memory: needs GNU time (/usr/bin/time)"; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-memory.XXXXXX")"
trap 'rm -rf "$work"' EXIT
release_build
cli="$release/tools/pkmifare232"

bytes=$((mib << 20))
head -c "$bytes" /dev/zero | tr '\0' '\n' >"$work/newlines"
head -c "$bytes" /dev/zero | tr '\0' '[' >"$work/in.json"
for ext in eml mct nfc dic; do ln -s newlines "$work/in.$ext"; done
# A valid dump with a member of no use: an array of zeros, which a parser
# keeping the document would hold as 16 bytes a digit.
{ printf '{"blocks": {"1": "00112233445566778899AABBCCDDEEFF"}, "x": ['; head -c $((bytes / 2 - 16)) /dev/zero | tr '\0' '0' | sed 's/0/0,/g'; printf '0]}'; } >"$work/zeros.json"
awk -v n=$((bytes / 13)) 'BEGIN { for (i = 0; i < n; i++) printf "%012x\n", i }' >"$work/keys.dic"
for j in 1 2 3; do
    awk -v n=$((bytes / 13)) -v j=$j 'BEGIN { for (i = 0; i < n; i++) printf "%012x\n", j * n + i }' \
        >"$work/keys$j.dic"
done

cd "$work"
# peak WHAT ARGS...: the tool's peak resident memory for ARGS.
peak() {
    local what=$1
    shift
    /usr/bin/time -f '%M %x %e' -o time.out "$cli" "$@" >/dev/null 2>err.out || true
    read -r kb rc secs < <(tail -n1 time.out)
    printf '%-44s %5d MiB peak (%4.1f x the file), %5.2f s, exit %s\n' "$what" $((kb >> 10)) \
        "$(awk -v kb="$kb" -v b="$bytes" 'BEGIN { printf "%.1f", kb * 1024 / b }')" "$secs" "$rc"
}
echo "inputs of $mib MiB; the tool alone: $(/usr/bin/time -f %M "$cli" --version 2>&1 >/dev/null | tail -n1) KiB"
for ext in eml mct nfc; do peak "newlines as .$ext (convert)" convert "in.$ext" out.json; done
peak "'[' as .json (convert)" convert in.json out.mct
peak "an array of zeros in .json (convert)" convert zeros.json out.mct
peak "newlines as .dic (--key-file)" --port 200 read 4 --key-file in.dic
peak "newlines as .dic (--key-file -)" --port 200 read 4 --key-file - < <(cat in.dic)
peak "distinct keys as .dic (--key-file)" --port 200 read 4 --key-file keys.dic
peak "4 distinct dictionaries (--key-file x4)" --port 200 read 4 --key-file keys.dic \
    --key-file keys1.dic --key-file keys2.dic --key-file keys3.dic
peak "4 distinct dictionaries through FIFOs" --port 200 read 4 --key-file <(cat keys.dic) \
    --key-file <(cat keys1.dic) --key-file <(cat keys2.dic) --key-file <(cat keys3.dic)

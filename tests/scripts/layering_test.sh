#!/usr/bin/env bash
# scripts/check-layering.sh on small trees of its own: a clean one passes,
# and each kind of fault it is there to catch (an include that runs upward,
# a second card-type table, a second reader of the card-type reply) fails
# it, while the card model's own table and code that only passes the reply
# on do not.
# Usage: layering_test.sh SOURCE_DIR
set -u
check=$1/scripts/check-layering.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with the card model's table and a tool that uses the model.
base() {
    rm -rf "$work/tree"
    mkdir -p "$work/tree/card/model" "$work/tree/tools/pkmifare232" "$work/tree/sim" \
        "$work/tree/include" "$work/tree/api" "$work/tree/link" "$work/tree/protocol" "$work/tree/platform"
    printf '%s\n' '#include "card/model/card_types.h"' \
        'constexpr CardType kCardTypes[] = {' \
        '    {0x0004, 0x08, "MIFARE Classic 1K", true, CardSize::k1K, true},' \
        '};' 'r.sak = info[5];' > "$work/tree/card/model/card_types.cpp"
    printf '%s\n' '#include "card/model/card.h"' '#include "card/formats/formats.h"' \
        > "$work/tree/tools/pkmifare232/uses.cpp"
}

# expect pass|fail FILE LINE: the tree with LINE in FILE.
expect() {
    local want=$1 file=$2 line=$3
    base
    mkdir -p "$(dirname "$work/tree/$file")"
    printf '%s\n' "$line" >> "$work/tree/$file"
    local got=pass
    bash "$check" "$work/tree" > "$work/out" 2>&1 || got=fail
    if [ "$got" = "$want" ]; then
        echo "ok   $want: $file: $line"
    else
        echo "FAIL $file: $line: the check says $got, not $want"
        sed 's/^/     /' "$work/out"
        failures=$((failures + 1))
    fi
}

expect pass tools/pkmifare232/more.cpp '#include "card/model/hex.h"'
expect pass sim/model.cpp 'return reply(kStatusOk, {id.sak, info[0], info[4], info[5], info[6], info[7]});'
expect fail card/key_file.cpp '#include "tools/common/hex.h"'
expect fail card/model/card.cpp '#include "protocol/frame.h"'
expect fail protocol/secrets.cpp '#include "card/formats/formats.h"'
expect fail sim/model.cpp '#include "card/card_image.h"'
expect fail tools/pkmifare232/card_commands.cpp '    {0x0004, 0x88, "MIFARE Classic 1K (Infineon)"},'
expect fail tools/pkmifare232/card_commands.cpp '    {0, 0x20, "ISO 14443-4 card"},'
expect fail card/model/card.cpp '    {CardSize::kMini, "Mini", 5, 20, 320, 0x09, 0x0004},'
expect fail tools/pkmifare232/keys.cpp '    switch (card.sak) {'
expect fail sim/model.cpp '        sak = card[5];'
expect fail card/card_image.cpp '    out->sak = b0[5];'
expect fail tools/pkmifare232/keys.cpp '    const uint16_t atqa = static_cast<uint16_t>(info[7] << 8 | info[6]);'
expect fail tools/pkmifare232/keys.cpp '    if ((atqa & 0x00C0) != 0) {'
[ "$failures" -eq 0 ]

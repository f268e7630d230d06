#!/usr/bin/env bash
# Checks that no folder includes a header of a layer it must not use. Lower
# layers never include higher ones; the tools use the library through its
# public headers and only the pure parts of the rest. Prints each forbidden
# include and fails when there is one. Then checks that no tool target links
# the library's internals, and that the card model's card-type table and
# reply decoder are the only ones: a second table of SAK values, or code that
# reads the SAK or ATQA out of a reply's bytes, anywhere else fails too.
#
# Usage: ./scripts/check-layering.sh [source root]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# The unit an included path belongs to.
unit_of() {
    case $1 in
        PkMifare232.h | CPkMifare232.h | PkMifare232Export.h | PkMifare232/*) echo public ;;
        card/model/*) echo card-model ;;
        link/ChunkSplitter.h) echo chunk-splitter ;;
        link/*) echo link ;;
        protocol/exchange.h) echo exchange ;;
        protocol/*) echo protocol ;;
        platform/port_name.h) echo port-name ;;
        platform/*) echo platform ;;
        sim/*) echo sim ;;
        card/*) echo card ;;
        tools/common/*) echo tool-common ;;
        tools/cli/*) echo tool-cli ;;
        tools/pkmifare232/*) echo cli-program ;;
        tools/pkmifare232-sim/*) echo sim-program ;;
        *) echo unknown ;;
    esac
}

# What the files of each folder may include, besides their own folder's
# headers by their plain name. Folders not named here (tests, bench,
# examples) may include anything.
allowed_for() {
    case $1 in
        include/*) echo "public" ;;
        card/model/*) echo "card-model" ;;
        protocol/*) echo "protocol exchange card-model" ;;
        platform/*) echo "platform port-name" ;;
        api/*) echo "public link chunk-splitter protocol exchange platform port-name" ;;
        link/*) echo "public link chunk-splitter protocol exchange platform port-name" ;;
        sim/*) echo "sim protocol card-model" ;;
        card/*) echo "card card-model" ;;
        tools/common/*) echo "tool-common public protocol card-model" ;;
        tools/cli/*) echo "tool-cli tool-common card-model" ;;
        tools/pkmifare232/*)
            echo "cli-program tool-cli tool-common card card-model public protocol port-name" ;;
        tools/pkmifare232-sim/*)
            echo "sim-program sim tool-cli tool-common card card-model public protocol port-name" ;;
        *) echo "*" ;;
    esac
}

# The checked sources: git's list where there is one, else the files found.
sources() {
    local folders='^(include|api|link|protocol|platform|sim|card|tools)/'
    if git rev-parse --show-toplevel >/dev/null 2>&1; then
        # (a file deleted but not yet staged is still in git's list)
        git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cpp' |
            grep -E "$folders" | while IFS= read -r f; do [ -f "$f" ] && echo "$f"; done
    else
        find include api link protocol platform sim card tools -type f \
            \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) | grep -E "$folders"
    fi
}

failures=0
while IFS= read -r line; do
    file=${line%%:*}
    rest=${line#*:}
    lineno=${rest%%:*}
    directive=${rest#*:}
    included=$(printf '%s\n' "$directive" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/')
    case $directive in
        *'<'*) case $(unit_of "$included") in unknown) continue ;; esac ;;  # a system header
    esac
    allowed=$(allowed_for "$file")
    [ "$allowed" = "*" ] && continue
    # A header beside the including file, by its plain name.
    if [ "${included#*/}" = "$included" ] && [ -f "$(dirname "$file")/$included" ]; then
        continue
    fi
    unit=$(unit_of "$included")
    ok=0
    for a in $allowed; do
        [ "$a" = "$unit" ] && ok=1
    done
    if [ $ok -eq 0 ]; then
        echo "$file:$lineno: includes \"$included\" ($unit), which ${file%%/*}/ may not use"
        failures=$((failures + 1))
    fi
done < <(sources | xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]')

# The tools reach a reader through the shared library only: no tool target
# links the link's or the exported functions' internals or the OS layer
# (whose archive holds the serial port and the exclusive open). The port
# naming rule (pkm_port_name, a name lookup) and the pure protocol tables
# may be linked. Each target_link_libraries call of tools/ is read whole,
# across its lines.
forbidden_links='pkm_platform pkm_link_internal pkm_api_internal'
link_failures=0
while IFS= read -r call; do
    target=$(printf '%s\n' "$call" | sed -E 's/^[^(]*\([[:space:]]*([^[:space:])]+).*/\1/')
    for lib in $forbidden_links; do
        if printf '%s\n' "$call" | grep -qE "[[:space:](]$lib([[:space:])]|$)"; then
            echo "tools: $target links $lib, which the tools may not use"
            link_failures=$((link_failures + 1))
        fi
    done
done < <(find tools -name CMakeLists.txt -print0 | xargs -0 cat |
         awk '/target_link_libraries[[:space:]]*\(/ { call = ""; open = 1 }
              open { call = call " " $0; if ($0 ~ /\)/) { print call; open = 0 } }')

# The card-type table and the reply's decoder live in card/model/card_types:
# a row of ATQA and SAK values (in either order), a switch on a SAK, the SAK
# taken from byte 5 or the ATQA from bytes 6 and 7 of a reply, or the ATQA's
# UID-size bits tested, anywhere else is a second one.
card_types='^card/model/card_types\.(h|cpp):'
second_table='[{] *(0|0x[0-9A-Fa-f]{4}) *, *0x[0-9A-Fa-f]{2} *,|0x[0-9A-Fa-f]{2} *, *0x[0-9A-Fa-f]{4} *[,}]|switch *[(][^)]*sak'
second_decoder='sak *= *[a-z0-9_.>-]*\[ *5 *\]|\[ *7 *\] *<< *8 *[|][^;]*\[ *6 *\]|atqa[^;]*& *0x0*c0'
duplicates=0
while IFS= read -r line; do
    echo "$line: a second card-type table or reply decoder (card/model/card_types has the one)"
    duplicates=$((duplicates + 1))
done < <(sources | xargs grep -HnEi "$second_table|$second_decoder" | grep -vE "$card_types" || true)

if [ $failures -ne 0 ] || [ $duplicates -ne 0 ] || [ $link_failures -ne 0 ]; then
    [ $failures -ne 0 ] && echo "layering: $failures forbidden include(s)" >&2
    [ $link_failures -ne 0 ] && echo "layering: $link_failures forbidden link(s) of a tool target" >&2
    [ $duplicates -ne 0 ] && echo "layering: $duplicates line(s) of a second card-type table or decoder" >&2
    exit 1
fi
echo "layering: every include and tool link is allowed; one card-type table and decoder"

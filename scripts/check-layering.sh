#!/usr/bin/env bash
# Checks that no folder includes a header of a layer it must not use. Lower
# layers never include higher ones; the tools use the library through its
# public headers and only the pure parts of the rest. Prints each forbidden
# include and fails when there is one.
#
# Usage: ./scripts/check-layering.sh [source root]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# The unit an included path belongs to.
unit_of() {
    case $1 in
        PkMifare232.h | CPkMifare232.h | PkMifare232Export.h | PkMifare232/*) echo public ;;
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
        api/*) echo "public link chunk-splitter protocol exchange platform port-name" ;;
        link/*) echo "public link chunk-splitter protocol exchange platform port-name" ;;
        protocol/*) echo "protocol exchange" ;;
        platform/*) echo "platform port-name" ;;
        sim/*) echo "sim protocol" ;;
        # The card formats parse hex and read files with the tools' helpers.
        card/*) echo "card protocol tool-common" ;;
        tools/common/*) echo "tool-common public protocol chunk-splitter port-name" ;;
        tools/cli/*) echo "tool-cli tool-common" ;;
        tools/pkmifare232/*)
            echo "cli-program tool-cli tool-common card public protocol chunk-splitter port-name" ;;
        tools/pkmifare232-sim/*)
            echo "sim-program sim tool-cli tool-common card public protocol port-name" ;;
        *) echo "*" ;;
    esac
}

# Includes waiting for their move to an allowed unit, as "file:header"
# (none: keep it so).
known_exceptions=""

# The checked sources: git's list where there is one, else the files found.
sources() {
    local folders='^(include|api|link|protocol|platform|sim|card|tools)/'
    if git rev-parse --show-toplevel >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cpp' |
            grep -E "$folders"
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
    case " $known_exceptions " in *" $file:$included "*) ok=1 ;; esac
    if [ $ok -eq 0 ]; then
        echo "$file:$lineno: includes \"$included\" ($unit), which ${file%%/*}/ may not use"
        failures=$((failures + 1))
    fi
done < <(sources | xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]')

if [ $failures -ne 0 ]; then
    echo "layering: $failures forbidden include(s)" >&2
    exit 1
fi
echo "layering: every include is allowed"

#!/bin/sh
# Fails when the program given has code of its own for talking to a reader:
# the exchange, the chunk splitter, or the OS layer's serial port and
# exclusive open. The tool reaches a reader through the shared library; the
# port-number rule (resolve_port, a name lookup) is the one piece of the OS
# layer it may carry.
#
# Usage: tool_symbols.sh <program>
set -eu
program=$1
symbols=$(nm -C --defined-only "$program") || { echo "nm failed on $program" >&2; exit 2; }
found=$(printf '%s\n' "$symbols" |
        grep -E 'run_exchange|ChunkSplitter|SerialPort|open_exclusive|close_exclusive|pkm::platform::|pkm::link::' |
        grep -vE 'pkm::platform::resolve_port\(' || true)
if [ -n "$found" ]; then
    printf '%s\n' "$found" | head -20
    echo "$program: has the symbols above of its own" >&2
    exit 1
fi
echo "$program: no exchange, chunk splitter or serial port of its own"

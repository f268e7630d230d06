#!/usr/bin/env bash
# A reader on another host, on loopback: the simulator's pseudo-terminal
# served by ser2net over TCP, a socat pseudo-terminal for the library (and
# ser2net's RFC 2217 mode with gensiot and pyserial, when installed); then a
# short measurement of what the path costs (bench/ser2net_bench.py).
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_suite ser2net "ser2net"
missing=()
for tool in ser2net socat; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[ ${#missing[@]} -eq 0 ] || skip "ser2net: ${missing[*]} not installed"
find_python pytest
[ -n "$python" ] || skip "ser2net: no python3 with pytest (python3-pytest)"
if ! command -v gensiot >/dev/null; then
    [ "${PKM_NO_SKIP:-}" != 1 ] || skip "ser2net: gensiot (gensio-bin) not installed"
    echo "note: gensiot (gensio-bin) missing: the RFC 2217 case is skipped"
fi

release_build
export PKMIFARE232_LIBRARY="$library" PKMIFARE232_SIM="$sim"

echo "== ser2net: pytest"
"$python" -m pytest -q -rs -p no:cacheprovider -W ignore::DeprecationWarning \
    "$root/python/tests/test_ser2net.py"
echo "== ser2net: what the path costs (bench/ser2net_bench.py --quick)"
"$python" "$root/bench/ser2net_bench.py" --quick
echo "ser2net ok"

#!/usr/bin/env bash
# The Python package: its pytest suite against the simulator program, then
# `pip install ./python` into a fresh venv and the example of python/README.md;
# then the platform wheel with the library inside (python/build_wheels.sh),
# its file list checked, installed into a fresh venv of Debian's python3 and
# the example run from it with no library anywhere else: no
# $PKMIFARE232_LIBRARY, no LD_LIBRARY_PATH, none in the loader's cache.
# (The Windows wheels are built and checked by scripts/test-windows.sh.)
set -euo pipefail
source "$(dirname "$0")/common.sh"

need_suite python "python"
find_python pytest,setuptools
[ -n "$python" ] || skip "python: no python3 with pytest and setuptools (python3-pytest, python3-setuptools)"
"$python" -c 'import ensurepip' 2>/dev/null || skip "python: venv cannot install pip (python3-venv)"

work="$(mktemp -d "${TMPDIR:-/tmp}/pkmifare232-python.XXXXXX")"
trap 'stop_sims; rm -rf "$work"' EXIT
release_build
export PKMIFARE232_LIBRARY="$library" PKMIFARE232_SIM="$sim"

echo "== python: pytest"
"$python" -m pytest -q -rs -p no:cacheprovider --ignore="$root/python/tests/test_ser2net.py" "$root/python/tests"

echo "== python: pip install ./python into a fresh venv"
"$python" -m venv --system-site-packages "$work/venv"
# A copy of the tree, so the in-tree build leaves nothing behind.
mkdir "$work/src"
cp -r "$root/python" "$root/protocol" "$work/src/"
(cd "$work/src" && PIP_NO_INDEX=1 "$work/venv/bin/pip" install -q ./python)

echo "== python: the example of python/README.md"
awk '/<!-- python-example -->/ { on = 1; next } on && /^```python/ { code = 1; next }
     code && /^```/ { exit } code { print }' "$root/python/README.md" >"$work/example.py"
[ -s "$work/example.py" ] || { echo "no Python example found in python/README.md"; exit 1; }
start_sim s --port 1
out="$(cd "$work" && PKMIFARE232_PORT_DIR="$s_dir" PKMIFARE232_PORT=1 \
       "$work/venv/bin/python" -c 'import pkmifare232, sys; sys.argv = ["example.py"]
assert pkmifare232.__file__.startswith(sys.prefix), pkmifare232.__file__
exec(open("example.py").read())')"
echo "$out"
# What the page says the example prints.
expected="$(awk '/^\$ venv\/bin\/python example.py$/ { on = 1; next } on && /^```/ { exit } on { print }' \
    "$root/python/README.md")"
[ -n "$expected" ] || { echo "no output of the example found in python/README.md"; exit 1; }
[ "$out" = "$expected" ] || { echo "the example printed other than python/README.md shows:"; echo "$expected"; exit 1; }

echo "== python: the linux wheel, with the library inside"
wheel="$("$root/python/build_wheels.sh" --linux "$library" "$work/wheels")"
platform="${wheel##*-py3-none-}"
platform="${platform%.whl}"
"$python" "$root/python/check_wheel.py" "$wheel" "$platform" "$library" | sed 's/^/   /'
if /sbin/ldconfig -p 2>/dev/null | grep -q 'libPkMifare232\.so'; then
    skip "python: a libPkMifare232 is installed on this machine; the wheel's own copy cannot be told from it"
fi
/usr/bin/python3 -m venv "$work/wheel-venv"
PIP_NO_INDEX=1 "$work/wheel-venv/bin/pip" install -q "$wheel"
out="$(cd "$work" && env -u PKMIFARE232_LIBRARY -u LD_LIBRARY_PATH PKMIFARE232_PORT_DIR="$s_dir" PKMIFARE232_PORT=1 \
       "$work/wheel-venv/bin/python" -c 'import os, sys, pkmifare232, pkmifare232._library as l; sys.argv = ["example.py"]
exec(open("example.py").read())
where = os.path.realpath(l.loaded_from())
assert where.startswith(os.path.realpath(sys.prefix) + os.sep), where
print("loaded from", os.path.relpath(where, sys.prefix))')"
echo "$out" | sed 's/^/   /'
[ "$(sed '$d' <<<"$out")" = "$expected" ] || { echo "the example from the wheel printed other than python/README.md shows"; exit 1; }
echo "python ok"

#!/usr/bin/env bash
# The command blocks of the README and the documentation pages: each is
# marked as run here, run by a named suite, or needing what no test here
# has (a reader, another host, root); those marked run here are run as
# written, their output compared (tests/scripts/doc_blocks.py).
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_suite docs "docs"
find_python pathlib
[ -n "$python" ] || skip "docs: no python3"

release_build
echo "== docs: every command block marked"
"$python" "$root/tests/scripts/doc_blocks.py" check "$root"
echo "== docs: the blocks marked run, as written"
"$python" "$root/tests/scripts/doc_blocks.py" run "$root" --sim "$sim"
echo "docs ok"

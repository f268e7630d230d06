#!/usr/bin/env bash
# The set-up's decisions (scripts/setup.sh, need_suite in scripts/common.sh,
# and ./scripts/demo.sh stopping before it builds), with fake dpkg,
# dpkg-query, apt-get, sudo, id, systemctl and cmake first on PATH. The fakes
# keep their "installed" packages in a folder of the test's own, and
# policy-rc.d goes there too: nothing is installed on, or changed in, the
# machine running the test.
# Usage: setup_test.sh [SOURCE_DIR]
set -uo pipefail

src="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/pkm-setup-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fake="$work/bin"
mkdir -p "$fake"
failures=0

fail() { echo "FAIL: $case_name: $*"; failures=$((failures + 1)); }

# --- the fakes -------------------------------------------------------------
cat >"$fake/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for last; do :; done
if grep -qx "$last" "$FAKE/installed"; then printf 'ii '; exit 0; fi
echo "dpkg-query: no packages found matching $last" >&2
exit 1
EOF
cat >"$fake/dpkg" <<'EOF'
#!/bin/sh
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$FAKE/arches" ;;
  --add-architecture) echo "dpkg $*" >>"$FAKE/log"; echo "$2" >>"$FAKE/arches" ;;
  *) echo "fake dpkg: unexpected $*" >&2; exit 2 ;;
esac
EOF
cat >"$fake/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE/log"
[ "$(id -u)" = 0 ] || { echo "apt-get: not root" >&2; exit 100; }
case $1 in
  update) ;;
  install)
    # What a service start during the install would be told.
    if [ -x "$PKM_POLICY_RC_D" ]; then "$PKM_POLICY_RC_D" ser2net start; echo "policy $?" >>"$FAKE/log"
    else echo "policy none" >>"$FAKE/log"; fi
    [ "${DEBIAN_FRONTEND:-}" = noninteractive ] || echo "interactive" >>"$FAKE/log"
    shift
    for p; do
      case $p in -*) continue ;; esac
      grep -qx "$p" "$FAKE/broken" 2>/dev/null || echo "$p" >>"$FAKE/installed"
    done ;;
  *) echo "fake apt-get: unexpected $*" >&2; exit 2 ;;
esac
EOF
cat >"$fake/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$FAKE/log"
[ "$1" = -n ] || { echo "fake sudo: would prompt" >&2; exit 1; }
shift
if [ "$FAKE_SUDO" = ok ]; then FAKE_UID=0 exec "$@"; fi
echo "sudo: a password is required" >&2
exit 1
EOF
cat >"$fake/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
EOF
cat >"$fake/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>"$FAKE/log"
EOF
cat >"$fake/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >>"$FAKE/log"
exit 1
EOF
chmod +x "$fake"/*

# all_of GROUP...: the packages of the groups in scripts/packages.txt.
all_of() {
    local g
    for g; do sed -n "s/^$g:\(.*\)/\1/p" "$src/scripts/packages.txt"; done | tr ' ' '\n' | sed '/^$/d'
}

# start CASE_NAME UID SUDO INSTALLED...: a fresh fake machine.
start() {
    case_name=$1
    export FAKE="$work/$1" FAKE_UID=$2 FAKE_SUDO=$3
    shift 3
    mkdir -p "$FAKE"
    : >"$FAKE/log"
    : >"$FAKE/arches"
    printf '%s\n' "$@" >"$FAKE/installed"
    export PKM_POLICY_RC_D="$FAKE/policy-rc.d"
    unset PKM_NO_INSTALL PKM_ALL PKM_NO_SKIP
}
# run ARGS...: scripts/setup.sh on the fake machine; $out, $status.
run() {
    out="$(PATH="$fake:$PATH" "$src/scripts/setup.sh" "$@" 2>&1)"
    status=$?
}
log_has() { grep -qxF -- "$1" "$FAKE/log" || fail "no '$1' in the log: $(tr '\n' '|' <"$FAKE/log")"; }
log_lacks() { ! grep -qE -- "$1" "$FAKE/log" || fail "'$1' in the log: $(tr '\n' '|' <"$FAKE/log")"; }
out_has() { grep -qxF -- "$1" <<<"$out" || fail "no line '$1' in the output: $out"; }
status_is() { [ "$status" = "$1" ] || fail "exit status $status, not $1: $out"; }

mapfile -t demo < <(all_of demo)
mapfile -t windows < <(all_of windows)
mapfile -t ser2net < <(all_of ser2net)

# --- cases -----------------------------------------------------------------
start present 1000 no "${demo[@]}"
run demo
status_is 0
log_lacks .

start check 1000 no g++ cmake make
run --check demo
status_is 1
out_has "libcli11-dev nlohmann-json3-dev"
log_lacks .

start root 0 no g++ cmake make
run demo
status_is 0
[ "$(grep -c '^apt-get update' "$FAKE/log")" = 1 ] || fail "apt-get update not run once"
log_has "apt-get install -y -q --no-install-recommends libcli11-dev nlohmann-json3-dev"
log_has "policy 101"
log_lacks "^sudo|interactive"
[ ! -e "$PKM_POLICY_RC_D" ] || fail "policy-rc.d left behind"

start root_keeps_policy 0 no g++ cmake make
printf '#!/bin/sh\nexit 0\n' >"$PKM_POLICY_RC_D"
chmod +x "$PKM_POLICY_RC_D"
run demo
status_is 0
log_has "policy 0"
[ -e "$PKM_POLICY_RC_D" ] || fail "the machine's own policy-rc.d was removed"

start sudo_works 1000 ok g++ cmake
run demo
status_is 0
log_has "sudo -n apt-get update -q"
log_has "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends make libcli11-dev nlohmann-json3-dev"
log_has "policy 101"

start no_sudo 1000 no python3
run demo windows
status_is 1
out_has "    sudo dpkg --add-architecture i386"
grep -v '^python3$' < <(printf '%s\n' "${demo[@]}" "${windows[@]}") | tr '\n' ' ' | sed 's/ $//' >"$FAKE/expected"
out_has "    sudo apt-get install --no-install-recommends $(cat "$FAKE/expected")"
[ "$(grep -n 'dpkg --add-architecture' <<<"$out" | cut -d: -f1)" -lt \
  "$(grep -n 'apt-get install' <<<"$out" | cut -d: -f1)" ] || fail "the architecture is not added first"
log_lacks "^apt-get|^dpkg"

start i386_known 0 no "${demo[@]}"
echo i386 >"$FAKE/arches"
run windows
status_is 0
log_lacks "add-architecture"
log_has "apt-get install -y -q --no-install-recommends ${windows[*]}"

start i386_added 0 no "${demo[@]}"
run windows
status_is 0
log_has "dpkg --add-architecture i386"
[ "$(grep -n 'add-architecture' "$FAKE/log" | cut -d: -f1)" -lt \
  "$(grep -n '^apt-get update' "$FAKE/log" | cut -d: -f1)" ] || fail "update before adding i386"

start ser2net_disabled 0 no
run ser2net
status_is 0
log_has "policy 101"
log_has "systemctl disable --now ser2net.service"

start ser2net_present 0 no ser2net
run ser2net
status_is 0
log_lacks "systemctl"

start no_install 0 no g++
PKM_NO_INSTALL=1 run demo
status_is 0
log_lacks .

start install_fails 0 no g++ cmake make
echo nlohmann-json3-dev >"$FAKE/broken"
run demo
status_is 1
grep -q "still missing after apt-get install: nlohmann-json3-dev" <<<"$out" || fail "no 'still missing': $out"

start unknown_group 0 no
run nosuch
status_is 1
log_lacks .

# need_suite: present, skipped with its command, installed, failed.
suite() {
    out="$(cd "$work" && PATH="$fake:$PATH" bash -c \
        'source "$1/scripts/common.sh"; need_suite examples "examples"; echo RUNS' ./scripts/test-examples.sh "$src" 2>&1)"
    status=$?
}
start suite_present 1000 no make pkg-config
suite
status_is 0
out_has RUNS

start suite_skipped 1000 no make
suite
status_is 0
grep -q "^SKIPPED: examples: not installed: pkg-config; PKM_ALL=1 ./scripts/test-examples.sh" <<<"$out" ||
    fail "no skip note with the command: $out"
grep -q RUNS <<<"$out" && fail "the suite ran"
log_lacks .

start suite_installed 0 no make
PKM_ALL=1 suite
status_is 0
out_has RUNS
log_has "apt-get install -y -q --no-install-recommends pkg-config"

start suite_cannot_install 1000 no make
PKM_NO_SKIP=1 suite
status_is 1
grep -q "^FAILED: examples" <<<"$out" || fail "no FAILED line: $out"

start suite_no_install 1000 no make
PKM_NO_INSTALL=1 suite
status_is 0
out_has RUNS

# The demo, as a user without sudo on a machine without CLI11: the commands,
# a non-zero exit, and nothing built.
start demo_no_sudo 1000 no g++ cmake make
out="$(PATH="$fake:$PATH" PKM_DEMO_BUILD_DIR="$work/demo-build" "$src/scripts/demo.sh" 2>&1)"
status=$?
[ "$status" != 0 ] || fail "demo.sh exited 0"
out_has "    sudo apt-get install --no-install-recommends libcli11-dev nlohmann-json3-dev"
log_lacks "^cmake"
[ ! -e "$work/demo-build" ] || fail "demo.sh made its build folder"

# One list: no other script installs packages into this machine, or names
# apt-get at all, but for the commands a script writes into a chroot of its
# own (scripts/test-package.sh installs the Debian packages into a fresh
# Debian 12): a here-document written into "$chroot_dir/..." is the
# chroot's, and is left out of the check.
case_name=one_list
others=""
for f in $(grep -rlE 'apt-get|apt install' "$src/scripts" "$src/.ci" | grep -v '/scripts/setup.sh$' || true); do
    outside="$(awk '/^cat >"\$chroot_dir\/[^"]*" <<.EOF.$/ { inside = 1; next }
                    inside && /^EOF$/ { inside = 0; next }
                    !inside' "$f" | grep -E 'apt-get|apt install' || true)"
    [ -z "$outside" ] || others="$others $f"
done
[ -z "$others" ] || fail "scripts other than setup.sh name apt-get outside a chroot:$others"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "set-up decisions ok"

#!/usr/bin/env bash
# Installs the Debian packages that the named groups of scripts/packages.txt
# lack, so that a bare Debian 12 machine runs the demo and the tests.
#
#   scripts/setup.sh GROUP...     install what GROUP... lack
#   scripts/setup.sh --all        every group of packages.txt
#   scripts/setup.sh --check GROUP...
#                                 print what is missing; exit 1 if anything is
#
# Run as root, it runs apt-get update once and installs. Run as another user,
# it uses sudo when sudo works without asking for a password; otherwise it
# prints the exact commands and exits 1, before anything is built.
# PKM_NO_INSTALL=1 turns installing off (for those who manage their own
# packages): what is missing is listed, and the script exits 0.
#
# No service starts while packages are installed: a policy-rc.d that denies
# every start is in place during apt-get install (unless the machine has
# one), and a ser2net installed here is disabled at once, since Debian's
# default configuration maps local TCP ports to /dev/ttyS0 and /dev/ttyS1.
# The tests start their own ser2net.
#
# Exits 0 when every package of the groups is installed afterwards.
set -euo pipefail

list="$(cd "$(dirname "$0")" && pwd)/packages.txt"
# Where the service policy goes; the set-up test points it elsewhere.
policy="${PKM_POLICY_RC_D:-/usr/sbin/policy-rc.d}"

say() { echo "set-up: $*" >&2; }
die() { say "$*"; exit 1; }

check=0
all=0
groups=()
for arg in "$@"; do
    case $arg in
        --check) check=1 ;;
        --all) all=1 ;;
        -h|--help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
        -*) die "unknown option '$arg'" ;;
        *) groups+=("$arg") ;;
    esac
done
[ -r "$list" ] || die "cannot read $list"
if [ "$all" = 1 ]; then
    mapfile -t groups < <(sed -n 's/^\([a-z0-9_-]*\):.*/\1/p' "$list")
fi
[ ${#groups[@]} -gt 0 ] || die "usage: $0 [--check] GROUP... | --all (groups: $(sed -n 's/^\([a-z0-9_-]*\):.*/\1/p' "$list" | paste -sd ' '))"

# The packages of the groups, each once, in the order of the file.
wanted=()
for group in "${groups[@]}"; do
    line="$(grep -E "^${group}:" "$list" || true)"
    [ -n "$line" ] || die "no group '$group' in $list"
    for pkg in ${line#*:}; do
        case " ${wanted[*]} " in *" $pkg "*) ;; *) wanted+=("$pkg") ;; esac
    done
done

if ! command -v dpkg-query >/dev/null 2>&1; then
    [ "${PKM_NO_INSTALL:-}" = 1 ] && exit 0
    die "no dpkg here: this set-up knows Debian's packages only. Install the equivalents of: ${wanted[*]}; then run with PKM_NO_INSTALL=1."
fi

missing_packages() {
    missing=()
    local pkg
    for pkg in "${wanted[@]}"; do
        case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)" in
            ii*) ;;
            *) missing+=("$pkg") ;;
        esac
    done
}
missing_packages

if [ "$check" = 1 ]; then
    [ ${#missing[@]} -eq 0 ] && exit 0
    echo "${missing[*]}"
    exit 1
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "${PKM_NO_INSTALL:-}" = 1 ]; then
    say "PKM_NO_INSTALL=1: not installing ${missing[*]} (${groups[*]}); the build uses what it finds"
    exit 0
fi

# Architectures the missing packages need that dpkg does not know yet.
arches=()
for pkg in "${missing[@]}"; do
    case $pkg in
        *:*) arch=${pkg##*:}
             if ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
                [ "$arch" != "$(dpkg --print-architecture)" ]; then
                 case " ${arches[*]} " in *" $arch "*) ;; *) arches+=("$arch") ;; esac
             fi ;;
    esac
done
ser2net=0
case " ${missing[*]} " in *" ser2net "*) ser2net=1 ;; esac

if [ "$(id -u)" = 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
    as_root=(sudo -n)
else
    {
        echo "set-up: ${groups[*]}: these Debian packages are missing: ${missing[*]}"
        echo "Install them with (as root, leave out \"sudo\"):"
        for arch in "${arches[@]}"; do echo "    sudo dpkg --add-architecture $arch"; done
        echo "    sudo apt-get update"
        echo "    sudo apt-get install --no-install-recommends ${missing[*]}"
        if [ "$ser2net" = 1 ]; then
            echo "    sudo systemctl disable --now ser2net.service   # its default configuration serves /dev/ttyS0 and /dev/ttyS1"
        fi
        echo "then run this command again, or set PKM_NO_INSTALL=1 if you provide them otherwise."
    } >&2
    exit 1
fi

say "installing ${missing[*]} (${groups[*]})${as_root:+ with sudo}"
export DEBIAN_FRONTEND=noninteractive
for arch in "${arches[@]}"; do
    "${as_root[@]}" dpkg --add-architecture "$arch"
done
# A source that cannot be reached fails the update as a whole; the lists
# of the others are fresh all the same, and the install says what it lacks.
"${as_root[@]}" apt-get update -q || say "apt-get update failed; installing with the package lists at hand"

own_policy=0
remove_policy() {
    if [ "$own_policy" = 1 ]; then
        "${as_root[@]}" rm -f "$policy"
        own_policy=0
    fi
}
trap remove_policy EXIT
if [ ! -e "$policy" ]; then
    # 101: "action forbidden by policy", for every service and action.
    "${as_root[@]}" sh -c 'printf "#!/bin/sh\nexit 101\n" >"$1" && chmod 755 "$1"' sh "$policy"
    own_policy=1
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
remove_policy
if [ "$ser2net" = 1 ] && command -v systemctl >/dev/null 2>&1; then
    "${as_root[@]}" systemctl disable --now ser2net.service >/dev/null 2>&1 || true
fi

missing_packages
[ ${#missing[@]} -eq 0 ] || die "still missing after apt-get install: ${missing[*]}"

#!/bin/sh
# The man pages and completion scripts as `cmake --install` puts them in
# place: man renders both pages without warnings, bash accepts both
# completion scripts and they complete the subcommands, zsh finds its
# functions by their #compdef lines.
# Usage: installed_texts.sh BUILD_DIR
set -eu
build=$1
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d /tmp/pkm-texts-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

fail() { echo "$*"; exit 1; }
# The documentation folder as configured (the Debian packages name it
# share/doc/pkmifare232), relative to the prefix.
docdir=$(sed -n 's/^CMAKE_INSTALL_DOCDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
docdir=${docdir:-share/doc/PkMifare232}
[ -s "$prefix/$docdir/json.md" ] || fail "not installed: $docdir/json.md"
[ -s "$prefix/$docdir/json.schema.json" ] || fail "not installed: $docdir/json.schema.json"
for prog in pkmifare232 pkmifare232-sim; do
  page=$prefix/share/man/man1/$prog.1
  [ -s "$page" ] || fail "not installed: $page"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/page" 2>"$work/warnings" ||
    fail "man -l $page failed: $(cat "$work/warnings")"
  [ ! -s "$work/warnings" ] || fail "man warns about $page: $(cat "$work/warnings")"
  grep -q "^NAME" "$work/page" || fail "$page renders without a NAME section"
  grep -q "^ *$prog  *- " "$work/page" || fail "$page does not name $prog"

  bash_script=$prefix/share/bash-completion/completions/$prog
  [ -s "$bash_script" ] || fail "not installed: $bash_script"
  bash -n "$bash_script" || fail "bash refuses $bash_script"
  zsh_script=$prefix/share/zsh/site-functions/_$prog
  [ "$(head -n1 "$zsh_script")" = "#compdef $prog" ] || fail "$zsh_script lacks '#compdef $prog'"
done

# What bash offers for a word typed so far (the function's name comes from
# the script's own `complete` line).
complete_words() {
  prog=$1
  shift
  bash -c '
    compopt() { :; }
    . "$1"; shift
    fn=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "$fn"; echo "${COMPREPLY[*]}"' _ "$prefix/share/bash-completion/completions/$prog" "$prog" "$@"
}
expect() {
  got=$1 want=$2 what=$3
  [ "$got" = "$want" ] || fail "completing $what: got '$got', want '$want'"
}
expect "$(complete_words pkmifare232 con)" "convert" "pkmifare232 con"
expect "$(complete_words pkmifare232 ch)" "change-password change-key" "pkmifare232 ch"
expect "$(complete_words pkmifare232 help ch)" "change-password change-key" "pkmifare232 help ch"
expect "$(complete_words pkmifare232 dump --for)" "--format" "pkmifare232 dump --for"
all=$(complete_words pkmifare232 "")
for c in dump restore convert acl read write keys view help; do
  case " $all " in *" $c "*) ;; *) fail "pkmifare232 completes no '$c' among: $all" ;; esac
done
expect "$(complete_words pkmifare232-sim --ca)" "--card --card-type" "pkmifare232-sim --ca"
# The JSON description names every command but help.
for c in $all; do
  [ "$c" = help ] || grep -q "\`$c" "$prefix/$docdir/json.md" ||
    fail "json.md does not describe the --json output of '$c'"
done
echo "texts ok"

#!/bin/sh
# Checks what a build of libPkMifare232.so shows to the dynamic linker:
# only the Pelk_232_* device functions and the pkm_* handle functions (plain
# C names) and members of CPkMifare232, all of them present, and the
# expected SONAME.
# Usage: check-exports.sh path/to/libPkMifare232.so [expected-soname]
set -eu

lib=$1
want_soname=${2:-}
fail=0

[ -f "$lib" ] || { echo "no such library: $lib"; exit 1; }

# "address type name[@@version]"; version nodes show up as absolute symbols.
symbols=$(nm -D --defined-only "$lib" | awk '
  NF >= 3 && $2 == "A" && $3 ~ /^PKMIFARE232_/ { next }
  NF >= 3 { sub(/@.*/, "", $3); print $3 }')
[ -n "$symbols" ] || { echo "no exported symbols at all"; exit 1; }

demangled=$(printf '%s\n' "$symbols" | c++filt)
stray=$(printf '%s\n' "$demangled" | grep -Ev '^(Pelk_232_[a-z]+|pkm_[a-z_]+|CPkMifare232::.*)$' || true)
if [ -n "$stray" ]; then
  echo "unexpected exports:"
  printf '  %s\n' "$stray"
  fail=1
fi

for f in opencom closecom resetdv getdvver getdvstate lightbeepdv sleepdv logondv \
         initdvpwd changedvpwd getcardtype changepwd writecard readcard; do
  printf '%s\n' "$symbols" | grep -qx "Pelk_232_$f" || { echo "missing export: Pelk_232_$f"; fail=1; }
done
count=$(printf '%s\n' "$symbols" | grep -c '^Pelk_232_' || true)
[ "$count" -eq 14 ] || { echo "expected 14 device functions, found $count"; fail=1; }
for f in version open reopen close free default last_error device opencom closecom resetdv getdvver getdvstate lightbeepdv sleepdv logondv initdvpwd changedvpwd getcardtype changepwd writecard readcard; do
  printf '%s\n' "$symbols" | grep -qx "pkm_$f" || { echo "missing export: pkm_$f"; fail=1; }
done
handles=$(printf '%s\n' "$symbols" | grep -c '^pkm_' || true)
[ "$handles" -eq 22 ] || { echo "expected 22 handle functions, found $handles"; fail=1; }

for m in 'CPkMifare232::CPkMifare232()' 'CPkMifare232::~CPkMifare232()' \
         'CPkMifare232::OpenPort(int)' 'CPkMifare232::ClosePort()' \
         'CPkMifare232::ReadCom(unsigned char*, unsigned int*)' \
         'CPkMifare232::WriteCom(unsigned char const*, unsigned int)' \
         'CPkMifare232::GetCrc(unsigned char const*, int, int)' \
         'CPkMifare232::WriteRecord(unsigned char const*, unsigned int, int)'; do
  printf '%s\n' "$demangled" | grep -qxF "$m" || { echo "missing export: $m"; fail=1; }
done

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ -z "$soname" ]; then
  echo "no SONAME"
  fail=1
elif [ -n "$want_soname" ] && [ "$soname" != "$want_soname" ]; then
  echo "SONAME is $soname, expected $want_soname"
  fail=1
fi

[ "$fail" -eq 0 ] && echo "exports ok: $count device functions, $handles handle functions, SONAME $soname"
exit "$fail"

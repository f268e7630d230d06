#!/bin/sh
# Checks what PkMifare232.dll shows a Windows program: exactly the 14 device
# functions under their plain names (no leading underscore, no @N), besides
# them only members of the link class CPkMifare232 (C++ names, for C++
# programs built with the same compiler), and imports from system DLLs only.
# Usage: check-dll.sh path/to/PkMifare232.dll [objdump]
set -eu

dll=$1
objdump=${2:-x86_64-w64-mingw32-objdump}
fail=0
[ -f "$dll" ] || { echo "no such DLL: $dll"; exit 1; }

dump=$("$objdump" -p "$dll")
names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p')
[ -n "$names" ] || { echo "$dll: no exports at all"; exit 1; }

plain=$(printf '%s\n' "$names" | grep -v '^_Z' || true)
count=$(printf '%s\n' "$plain" | grep -c '^Pelk_232_[a-z]*$' || true)
stray=$(printf '%s\n' "$plain" | grep -Ev '^(Pelk_232_[a-z]*|pkm_[a-z_]*)$' || true)
handles=$(printf '%s\n' "$plain" | grep -c '^pkm_[a-z_]*$' || true)
for f in version open reopen close free default last_error device opencom closecom resetdv getdvver getdvstate lightbeepdv sleepdv logondv initdvpwd changedvpwd getcardtype changepwd writecard readcard; do
  printf '%s\n' "$plain" | grep -qx "pkm_$f" || { echo "missing export: pkm_$f"; fail=1; }
done
[ "$handles" -eq 22 ] || { echo "expected 22 plain handle functions, found $handles"; fail=1; }
for f in opencom closecom resetdv getdvver getdvstate lightbeepdv sleepdv logondv \
         initdvpwd changedvpwd getcardtype changepwd writecard readcard; do
  printf '%s\n' "$plain" | grep -qx "Pelk_232_$f" || { echo "missing export: Pelk_232_$f"; fail=1; }
done
[ "$count" -eq 14 ] || { echo "expected 14 plain device functions, found $count"; fail=1; }
classy=$(printf '%s\n' "$names" | grep '^_Z' | c++filt | grep -v '^CPkMifare232::' || true)
if [ -n "$stray$classy" ]; then
  echo "unexpected exports:"
  printf '  %s\n' $stray
  printf '%s\n' "$classy" | sed '/^$/d;s/^/  /'
  fail=1
fi

imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
for d in $imports; do
  case $(printf '%s' "$d" | tr 'A-Z' 'a-z') in
    kernel32.dll|msvcrt.dll|ntdll.dll|advapi32.dll|user32.dll|ws2_32.dll) ;;
    *) echo "imports a non-system DLL: $d"; fail=1 ;;
  esac
done

[ "$fail" -eq 0 ] && echo "$dll: exports ok: $count plain device functions, $handles handle functions, imports $(echo $imports)"
exit "$fail"

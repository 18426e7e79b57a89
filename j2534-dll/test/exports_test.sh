#!/bin/sh
# Checks the library's export table with the toolchain's own tool:
#   exports_test.sh nm libvantrel_j2534.so
#   exports_test.sh <triplet>-objdump VantrelJ2534_64.dll | VantrelJ2534_32.dll
# The 14 J2534 names and nothing else; the 32-bit DLL also under the
# decorated standard-call names; the DLLs name their module and import
# system DLLs only (the C++ runtime is inside).
set -u
tool=$1
lib=$2
fail=0
names="PassThruOpen@8 PassThruClose@4 PassThruConnect@20 PassThruDisconnect@4 PassThruReadMsgs@16
PassThruWriteMsgs@16 PassThruStartPeriodicMsg@16 PassThruStopPeriodicMsg@8 PassThruStartMsgFilter@24
PassThruStopMsgFilter@8 PassThruSetProgrammingVoltage@12 PassThruReadVersion@16 PassThruGetLastError@4
PassThruIoctl@16"
plain=$(for n in $names; do echo "${n%@*}"; done | sort)
bad() { echo "FAIL: $*"; fail=1; }

case $(basename "$tool") in
nm)
  got=$($tool -D --defined-only "$lib" | awk '$2 == "T" || $2 == "W" || $2 == "D" || $2 == "B" {print $3}' | sort)
  [ "$got" = "$plain" ] || bad "exported symbols differ from the 14 functions:
$got"
  ;;
*)
  dump=$($tool -p "$lib") || { echo "FAIL: $tool -p $lib"; exit 1; }
  # The export table: its "Name" line and the [Ordinal/Name Pointer] rows.
  table=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[ \t]*\[ *[0-9]*\] //p' | sort)
  module=$(printf '%s\n' "$dump" | sed -n 's/^Name[ \t]*[0-9a-fA-F]* //p' | head -n 1)
  case $(basename "$lib") in
  VantrelJ2534_32.dll)
    want=$( (printf '%s\n' "$plain"; for n in $names; do echo "$n"; done) | sort)
    wantmod=vantrel_j2534_32.dll
    ;;
  *)
    want=$plain
    wantmod=vantrel_j2534_64.dll
    ;;
  esac
  [ "$table" = "$want" ] || bad "export names differ:
$table"
  [ "$module" = "$wantmod" ] || bad "module name is '$module', not $wantmod"
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[ \t]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for d in $imports; do
    case $d in
    kernel32.dll | ws2_32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll) ;;
    *) bad "imports $d" ;;
    esac
  done
  [ -n "$imports" ] || bad "no import table found"
  ;;
esac
[ $fail -eq 0 ] && echo "ok: $(basename "$lib")"
exit $fail

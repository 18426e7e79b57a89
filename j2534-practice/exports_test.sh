#!/bin/sh
# The 32-bit practice library's export table: every J2534 function under
# its decorated __stdcall name and its plain name, and the module name.
set -u
objdump=$1 dll=$2
table=$("$objdump" -p "$dll") || { echo "objdump failed"; exit 1; }
fail=0
for n in PassThruOpen@8 PassThruClose@4 PassThruConnect@20 PassThruDisconnect@4 PassThruReadMsgs@16 \
         PassThruWriteMsgs@16 PassThruStartPeriodicMsg@16 PassThruStopPeriodicMsg@8 PassThruStartMsgFilter@24 \
         PassThruStopMsgFilter@8 PassThruSetProgrammingVoltage@12 PassThruReadVersion@16 \
         PassThruGetLastError@4 PassThruIoctl@16; do
  for name in "$n" "${n%@*}"; do
    echo "$table" | grep -Eq "[[:space:]]$name\$" || { echo "missing export $name"; fail=1; }
  done
done
echo "$table" | grep -q "Name .*vantrel_practice_32.dll" || { echo "module name is not vantrel_practice_32.dll"; fail=1; }
[ $fail = 0 ] && echo ok
exit $fail

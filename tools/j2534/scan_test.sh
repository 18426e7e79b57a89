#!/bin/sh
# vantrel-j2534 scan --practice: the practice car's quick scan result.
set -u
bin=$1
want='{"vin":"1FTFW1E51NFA00001","volts":12.4,"modules":[{"addr":"241","answer":"641","name":"module 241"},{"addr":"716","answer":"71E","name":"RCM (restraint)"},{"addr":"720","answer":"728","name":"IPC (cluster)"},{"addr":"726","answer":"72E","name":"BCM (body)"},{"addr":"730","answer":"738","name":"HVAC"},{"addr":"737","answer":"73F","name":"module 737"},{"addr":"760","answer":"768","name":"ABS"},{"addr":"7E0","answer":"7E8","name":"PCM (powertrain)"},{"addr":"7E1","answer":"7E9","name":"TCM (transmission)"}],"dtcs":[{"module":"7E0","code":"P0301","kind":"stored"},{"module":"7E0","code":"P0171","kind":"stored"},{"module":"241","code":"B0081-00","status":47,"kind":"uds"},{"module":"241","code":"B0092-00","status":40,"kind":"uds"},{"module":"726","code":"B1318-00","status":40,"kind":"uds"},{"module":"726","code":"U0155-00","status":8,"kind":"uds"},{"module":"730","code":"B1342-11","status":47,"kind":"uds"},{"module":"760","code":"C0035-00","status":47,"kind":"uds"},{"module":"7E0","code":"P0301-00","status":47,"kind":"uds"},{"module":"7E0","code":"P0171-00","status":40,"kind":"uds"},{"module":"7E0","code":"P0420-00","status":36,"kind":"uds"}]}'
st=0
got=$("$bin" scan --practice 2>/dev/null) || st=$?
fail=0
[ $st = 0 ] || { echo "exit status $st"; fail=1; }
[ "$got" = "$want" ] || { echo "got  $got"; echo "want $want"; fail=1; }

st=0; "$bin" scan 2>/dev/null || st=$?
[ $st = 2 ] || { echo "scan without --practice: exit status $st, want 2"; fail=1; }
st=0; "$bin" 2>/dev/null || st=$?
[ $st = 2 ] || { echo "no command: exit status $st, want 2"; fail=1; }

[ $fail = 0 ] && echo ok
exit $fail

#!/usr/bin/env bash
# A shop's real scan tools, end to end: the shop engine lists the J2534
# devices installed on its computer through its helper program, shares
# them, and the technician reads the car through
#   technician's pass-thru library -> technician engine -> relay
#   -> shop engine -> helper -> vendor library
# with vantrel-j2534 probe, and through the same road without the library
# with its quick scan. The vendor library is the practice one, installed as
# a shop's scan tool is: in the JSON device list on Linux, in the
# registry's 32-bit view under Wine. Beside it three that cannot work: a
# library that is not there, one that is not a J2534 library and
# (Windows) one built for 64-bit only. They are listed all the same, and
# opening them tells why. One set of programs serves every check; on the
# way the helper's life is watched: it ends when its stream closes, and one
# killed under a waiting call is a lost device, not a hang. Natively, last,
# the factory software opens the device while the quick scan reads it
# through the helper: the scan gives way and PassThruOpen answers within 1 s.
#
#   vci_e2e.sh DEVPORTAL RELAY SHOP_VANTREL TECH_VANTREL PROBE PASSTHRU_LIB CLIENT \
#              PRACTICE_LIB NOT_J2534_LIB [LIB_64_ONLY]
#
# A shop engine ending in .exe runs under Wine; it is copied into the work
# folder first, so the helper it carries is put beside it there. The
# technician engine, the probe, the pass-thru library and CLIENT (the test
# client of tests/j2534) are native; the library dials 127.0.0.1:27534.
set -euo pipefail
DEVPORTAL=$1
RELAY=$2
PROBE=$5
PASSTHRU_LIB=$6
CLIENT=$7
here=$(cd "$(dirname "$0")" && pwd)
practice_lib=$8
broken_lib=$9
only64_lib=${10:-}

work=$(mktemp -d)
. "$here/lib.sh"
key='HKLM\SOFTWARE\PassThruSupport.04.04'
wine_reg() { "$here/../../scripts/wine-run" reg "$@" /reg:32 >/dev/null 2>&1 </dev/null; }
ids=(vantrel-e2e-practice vantrel-e2e-broken vantrel-e2e-missing)
[ -n "$only64_lib" ] && ids+=(vantrel-e2e-64)
unregister() {
  local id
  for id in "${ids[@]}"; do wine_reg delete "$key\\$id" /f || true; done
}
windows=
case $3 in *.exe) windows=1 ;; esac
cleanup() {
  local rc=$?
  set +e
  kill_client_now
  [ -n "$windows" ] && unregister
  (exit "$rc")
  sides_cleanup
}
trap cleanup EXIT

add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico 'Técnico E2E'

if [ -n "$windows" ]; then
  mkdir -p "$work/bin"
  cp "$3" "$work/bin/vantrel.exe"
  shop_cmd=("$here/../../scripts/wine-run" "$work/bin/vantrel.exe")
  missing_lib='C:\nonexistent\none.dll'
  unregister
  install() {  # id name vendor library
    wine_reg add "$key\\$1" /v Name /d "$2" /f
    wine_reg add "$key\\$1" /v Vendor /d "$3" /f
    wine_reg add "$key\\$1" /v FunctionLibrary /d "$4" /f
  }
  install vantrel-e2e-practice "Vantrel practica" Vantrel "$(winepath -w "$practice_lib" 2>/dev/null)"
  install vantrel-e2e-broken "Roto" Prueba "$(winepath -w "$broken_lib" 2>/dev/null)"
  install vantrel-e2e-missing "Falta" "" "$missing_lib"
  [ -n "$only64_lib" ] && install vantrel-e2e-64 "Solo 64" Prueba "$(winepath -w "$only64_lib" 2>/dev/null)"
else
  shop_cmd=("$3")
  missing_lib=/nonexistent/libnone.so
  mkdir -p "$work/shop-config/vantrel"
  jq -n --arg p "$practice_lib" --arg b "$broken_lib" --arg m "$missing_lib" '[
    {id: "vantrel-e2e-practice", name: "Vantrel practica", vendor: "Vantrel", library: $p},
    {id: "vantrel-e2e-broken", name: "Roto", vendor: "Prueba", library: $b},
    {id: "vantrel-e2e-missing", name: "Falta", vendor: "", library: $m}]' >"$work/shop-config/vantrel/j2534.json"
fi

start_relay
start_portal --relay "$relay_ws"
# No practice car: every scan tool the shop has comes from its helper.
start_engine shop "${shop_cmd[@]}"
start_engine tech "$4" --j2534 127.0.0.1:27534
# The pass-thru library takes its key file from $XDG_DATA_HOME/Vantrel.
ln -s "$work/tech" "$work/Vantrel"
if [ -n "$windows" ]; then
  [ -f "$work/bin/vantrel-vci.exe" ] || fail "the shop engine did not put its helper beside itself"
fi

note "shop: its installed J2534 devices, listed through the helper"
sign_in shop taller@e2e.test taller
n=${#ids[@]}
wait_state shop "[.local[] | select(.mode == \"obd\")] | length == $n" "the $n installed devices" 60
want='["Falta|Escáner J2534", "Roto|Escáner J2534 · Prueba", "Vantrel practica|Escáner J2534"]'
[ -n "$only64_lib" ] && want='["Falta|Escáner J2534", "Roto|Escáner J2534 · Prueba", "Solo 64|Escáner J2534 · Prueba", "Vantrel practica|Escáner J2534"]'
expect shop "([.local[] | select(.mode == \"obd\") | .name + \"|\" + .detail] | sort) == $want
  and (.localErr // \"\") == \"\"" "device names and details"
devs=$(jq -c '[.local[] | select(.mode == "obd") | {(.name): .id}] | add' <<<"$state")
for id in $(jq -r '.[]' <<<"$devs"); do
  ok shop POST /api/share "$(jq -nc --arg id "$id" '{id: $id, on: true}')"
done
ok shop POST /api/prefs '{"autoAccept": true}'
shop_station=$(cut -c65-128 "$work/shop/identity.key")

note "technician: the shop's scan tools in the remote list"
sign_in tech tecnico@e2e.test tecnico
wait_state tech "[.remote[] | select(.station == \"$shop_station\")] | length == $n" "the shared devices" 30

# connect_to NAME: connects to the shop's device NAME (its id in `dev_id`)
# and waits for the quick scan (in `state`).
connect_to() {
  dev_id=$(jq -r --arg n "$1" '.[$n]' <<<"$devs")
  ok tech POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$dev_id" '{station: $s, id: $id}')"
  wait_state tech '.conn.status == "connected"' "connected to device $1" 60
  wait_state tech '.conn.scan != null and (.conn.scanning | not)' "the quick scan of device $1" 90
}
# disconnect: ends the connection; `state` stays the last one read before.
disconnect() {
  local kept=$state
  ok tech POST /api/disconnect '{"mode": "obd"}'
  wait_state shop ".local[] | select(.id == \"$dev_id\") | .busy | not" "the shop's session on $dev_id ended" 30
  state=$kept
}
scan_of() {
  connect_to "$1"
  disconnect
}

# probe: vantrel-j2534 probe --json through the technician's pass-thru
# library; the report lands in `probed`, the exit status in `probe_rc`.
probe() {
  probe_rc=0
  XDG_DATA_HOME=$work "$PROBE" probe --lib "$PASSTHRU_LIB" --json >"$work/probe.json" 2>"$work/probe.err" ||
    probe_rc=$?
  probed=$(cat "$work/probe.json")
}

# helper_pids TEXT: the shop engine's helper processes whose command line
# holds TEXT: natively its descendants; under Wine, which hands every
# process to init, the helper of this run's folder.
helper_pids() {
  # Listed before awk starts, whose own command line holds the same texts.
  local procs
  procs=$(ps -e -o pid=,ppid=,args=)
  awk -v root="${eng_pid[shop]}" -v text="$1" -v wine="$windows" \
    -v run="${work##*/}" '
    { pid[NR] = $1; ppid[NR] = $2; $1 = ""; $2 = ""; args[NR] = $0 }
    END {
      mine[root] = 1
      for (grew = 1; grew;) {
        grew = 0
        for (i = 1; i <= NR; i++) if (!(pid[i] in mine) && (ppid[i] in mine)) { mine[pid[i]] = 1; grew = 1 }
      }
      for (i = 1; i <= NR; i++) {
        if (pid[i] == root || !index(args[i], text)) continue
        if ((pid[i] in mine) || (wine && index(args[i], run) && index(args[i], "vantrel-vci"))) print pid[i]
      }
    }' <<<"$procs"
}
# no_helper TEXT WHAT: waits until no such helper runs.
no_helper() {
  local deadline=$(($(now_ms) + 20000))
  while [ -n "$(helper_pids "$1")" ]; do
    [ "$(now_ms)" -lt "$deadline" ] ||
      fail "$2: the helper still runs: $(helper_pids "$1" | xargs -r ps -o pid=,ppid=,stat=,args= -p)"
    sleep 0.1
  done
}

note "libraries that cannot be opened: the reason reaches the technician"
open_err='No se pudo abrir el escáner del taller: '
connect_to Roto
expect tech ".conn.scan.error == \"${open_err}its driver has no PassThruGetLastError: it isn't a J2534 04.04 driver\"" \
  "a library that is not a J2534 library"
note "the same library through the technician's pass-thru library: refused, and the shop logs why"
probe
[ "$probe_rc" = 1 ] || fail "probe of a library that is not a J2534 library: exit status $probe_rc: $probed"
jq -e '.calls == [{"fn": "PassThruOpen", "status": 14, "statusName": "ERR_DEVICE_IN_USE",
    "lastError": .calls[0].lastError}]
  and (.calls[0].lastError | startswith("El escaner del taller esta ocupado por otro programa."))' \
  >/dev/null <<<"$probed" || fail "probe of a library that is not a J2534 library: $probed"
grep -qF "vantrel: open J2534 driver: its driver has no PassThruGetLastError: it isn't a J2534 04.04 driver" \
  "$work/shop/vantrel.log" || fail "the shop did not log why the driver did not open"
disconnect
scan_of Falta
expect tech ".conn.scan.error | startswith(\"${open_err}its driver didn't load (\")" "a library that is not there"
jq -r .conn.scan.error <<<"$state" | grep -qF "$missing_lib" || fail "the missing library's path: $state"
if [ -n "$only64_lib" ]; then
  scan_of 'Solo 64'
  expect tech ".conn.scan.error | startswith(\"${open_err}its driver is 64-bit only (\")" "a 64-bit-only library"
fi

note "the practice vendor library through the helper: the quick scan reads the car (and the failed opens broke nothing)"
connect_to 'Vantrel practica'
expect tech "$SCAN_OK" "quick scan through the vendor library"

note "the probe reads the VIN and the codes through the technician's library, both engines and the helper"
probe
[ "$probe_rc" = 0 ] || fail "probe through the chain: exit status $probe_rc: $probed $(cat "$work/probe.err")"
jq -e '.vin == "1FTFW1E51NFA00001"
  and ([.dtcs[] | .module + " " + .code + " " + .kind] == ["7E0 P0301 stored", "7E0 P0171 stored"])
  and .volts == 12.4 and .versions == {"firmware": "Carro de practica 1.0", "dll": "Vantrel 1.1", "api": "04.04"}
  and (has("error") | not) and .missing == []
  and .calls[0].fn == "PassThruOpen" and .calls[-1].fn == "PassThruClose"' >/dev/null <<<"$probed" ||
  fail "probe through the chain: $probed"
wait_state tech '.conn.facts.vin == "1FTFW1E51NFA00001"' "the VIN in the traffic facts" 10
no_helper "-j2534 vantrel-e2e-practice" "the probe's stream closed"

if [ "$CLIENT" != - ]; then
  note "a helper killed under a waiting call: the technician's call ends, the device is lost, not hung"
  start_client "$PASSTHRU_LIB"
  cl_ok open
  cl_ok connect
  pids=$(helper_pids "-j2534 vantrel-e2e-practice")
  [ "$(wc -w <<<"$pids")" = 1 ] || fail "the helper serving the client: '$pids'"
  cl pending 60000
  jq -e '.pending' >/dev/null <<<"$out" || fail "pending: $out"
  kill -KILL "$pids"
  IFS= read -r -t 30 out <&"${CL[0]}" || fail "the waiting read did not return"
  jq -e '.status == 8 and .lastError == "Vantrel: se perdio la conexion con el taller" and .ms < 30000' \
    >/dev/null <<<"$out" || fail "the waiting read: $out"
  echo "   the waiting read returned after $(jq .ms <<<"$out") ms"
  cl_ok close
  stop_client
  note "the next opening gets a new helper"
  probe
  [ "$probe_rc" = 0 ] && jq -e '.vin == "1FTFW1E51NFA00001"' >/dev/null <<<"$probed" ||
    fail "probe after the helper was killed: exit status $probe_rc: $probed"
fi
disconnect
no_helper "vantrel-e2e-" "the session ended"

# Natively: under Wine the helper's own start would be measured too.
if [ "$CLIENT" != - ] && [ -z "$windows" ]; then
  note "the factory software comes while the quick scan reads the car through the helper: the scan gives way"
  dev_id=$(jq -r '.["Vantrel practica"]' <<<"$devs")
  ok tech POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$dev_id" '{station: $s, id: $id}')"
  wait_state tech '.conn.status == "connected" and .conn.scanning == true' "connected, the quick scan running" 60
  # Past the VIN; the scan's waits are on the wall clock, so it is still
  # looking for modules.
  sleep 2
  start_client "$PASSTHRU_LIB"
  t0=$(now_ms)
  cl_ok open
  open_ms=$(($(now_ms) - t0))
  echo "   PassThruOpen answered after $open_ms ms (the scan's helper ended, the J2534 one started)"
  [ "$open_ms" -le 1000 ] || fail "PassThruOpen took $open_ms ms with the quick scan running (limit 1000 ms)"
  cl_ok close
  stop_client
  wait_state tech '.conn.scan != null and (.conn.scanning | not)' "the quick scan's result" 30
  expect tech '.conn.scan.interrupted == true and (.conn.scan.error // "") == ""
    and .conn.scan.vin == "1FTFW1E51NFA00001"' "the scan through the helper cut short, with the VIN"
  disconnect
  no_helper "vantrel-e2e-" "the session ended"
fi

note "both engines stop cleanly"
finish_run
echo "vci e2e: ok"

#!/usr/bin/env bash
# A shop's real scan tools, end to end: the shop engine lists the J2534
# devices installed on its computer through its helper program, shares
# them, and a technician's quick scan reads the car through
#   technician engine -> relay -> shop engine -> helper -> vendor library.
# The vendor library is the practice one, installed as a shop's scan tool
# is: in the JSON device list on Linux, in the registry's 32-bit view under
# Wine. Beside it three that cannot work: a library that is not there, one
# that is not a J2534 library and (Windows) one built for 64-bit only. They
# are listed all the same, and opening them tells why.
#
#   vci_e2e.sh DEVPORTAL RELAY SHOP_VANTREL TECH_VANTREL PRACTICE_LIB NOT_J2534_LIB [LIB_64_ONLY]
#
# A shop engine ending in .exe runs under Wine; it is copied into the work
# folder first, so the helper it carries is put beside it there.
set -euo pipefail
DEVPORTAL=$1
RELAY=$2
here=$(cd "$(dirname "$0")" && pwd)
practice_lib=$5
broken_lib=$6
only64_lib=${7:-}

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
if [ -n "$windows" ]; then
  trap 'rc=$?; unregister; (exit $rc); sides_cleanup' EXIT
else
  trap sides_cleanup EXIT
fi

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
tech_cmd=("$4")
case $4 in *.exe) tech_cmd=("$here/../../scripts/wine-run" "$4") ;; esac

start_relay
start_portal --relay "$relay_ws"
# No practice car: every scan tool the shop has comes from its helper.
start_engine shop "${shop_cmd[@]}"
start_engine tech "${tech_cmd[@]}" --j2534 "127.0.0.1:$(free_port)"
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

# scan_of NAME: connects to the shop's device NAME, waits for the quick
# scan (in `state`) and disconnects.
scan_of() {
  local id
  id=$(jq -r --arg n "$1" '.[$n]' <<<"$devs")
  ok tech POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$id" '{station: $s, id: $id}')"
  wait_state tech '.conn.status == "connected"' "connected to device $1" 60
  wait_state tech '.conn.scan != null and (.conn.scanning | not)' "the quick scan of device $1" 90
  local scanned=$state
  ok tech POST /api/disconnect '{"mode": "obd"}'
  wait_state shop ".local[] | select(.id == \"$id\") | .busy | not" "the shop's session on device $1 ended" 30
  state=$scanned
}

note "libraries that cannot be opened: the reason reaches the technician"
open_err='No se pudo abrir el escáner del taller: '
scan_of Roto
expect tech ".conn.scan.error == \"${open_err}its driver has no PassThruGetLastError: it isn't a J2534 04.04 driver\"" \
  "a library that is not a J2534 library"
scan_of Falta
expect tech ".conn.scan.error | startswith(\"${open_err}its driver didn't load (\")" "a library that is not there"
jq -r .conn.scan.error <<<"$state" | grep -qF "$missing_lib" || fail "the missing library's path: $state"
if [ -n "$only64_lib" ]; then
  scan_of 'Solo 64'
  expect tech ".conn.scan.error | startswith(\"${open_err}its driver is 64-bit only (\")" "a 64-bit-only library"
fi

note "the practice vendor library through the helper: the quick scan reads the car (and the failed opens broke nothing)"
scan_of 'Vantrel practica'
expect tech "$SCAN_OK" "quick scan through the vendor library"

note "both engines stop cleanly"
finish_run
echo "vci e2e: ok"

#!/usr/bin/env bash
# The transparency test: the runner's scripts against the practice vendor
# library loaded directly, and against the same library installed as a
# shop's scan tool, shared by the shop engine through its helper and used
# through our pass-thru library, the technician engine and the relay:
#   runner -> pass-thru library -> technician engine -> relay
#          -> shop engine -> helper -> vendor library
# The runner compares the two runs call by call and fails on any difference
# it has no reason for.
#
#   transparency.sh DEVPORTAL RELAY SHOP_VANTREL TECH_VANTREL RUNNER VENDOR_LIB PASSTHRU_LIB
#
# A shop engine ending in .exe runs under Wine (copied into the work folder,
# so that the helper it carries lands beside it), the vendor library is then
# installed in the registry's 32-bit view, and the runner is the 32-bit
# Windows one: its pass-thru library finds the key file in the Wine user's
# LOCALAPPDATA\Vantrel, the technician engine's data folder. Natively the
# vendor library is in the shop's JSON device list.
set -euo pipefail
DEVPORTAL=$1 RELAY=$2 RUNNER=$5 VENDOR=$6 PASSTHRU=$7
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run

work=$(mktemp -d)
. "$here/../sides/lib.sh"
windows=
case $3 in *.exe) windows=1 ;; esac
if [ -n "$windows" ]; then
  export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
fi
key='HKLM\SOFTWARE\PassThruSupport.04.04\vantrel-transparency'
wine_reg() { "$wine_run" reg "$@" /reg:32 >/dev/null 2>&1 </dev/null; }
appdata=
cleanup() {
  local rc=$?
  set +e
  if [ -n "$windows" ]; then wine_reg delete "$key" /f; fi
  [ -n "$appdata" ] && rm -rf "$appdata"
  (exit "$rc")
  sides_cleanup
}
trap cleanup EXIT

add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico 'Técnico E2E'
tech=Vantrel
if [ -n "$windows" ]; then
  mkdir -p "$work/bin"
  cp "$3" "$work/bin/vantrel.exe"
  shop_cmd=("$wine_run" "$work/bin/vantrel.exe")
  wine_reg add "$key" /v Name /d "Vantrel practica" /f
  wine_reg add "$key" /v Vendor /d Vantrel /f
  wine_reg add "$key" /v FunctionLibrary /d "$(winepath -w "$VENDOR" 2>/dev/null)" /f
  local_appdata=$("$wine_run" cmd /c echo %LOCALAPPDATA% </dev/null | tr -d '\r')
  [[ $local_appdata == ?:\\* ]] || fail "the Wine user's LOCALAPPDATA: $local_appdata"
  appdata=$(winepath -u "$local_appdata" 2>/dev/null)/Vantrel
  rm -rf "$appdata"
  mkdir -p "$appdata"
  ln -s "$appdata" "$work/$tech"
else
  shop_cmd=("$3")
  mkdir -p "$work/shop-config/vantrel"
  jq -n --arg p "$VENDOR" '[{id: "vantrel-transparency", name: "Vantrel practica", vendor: "Vantrel", library: $p}]' \
    >"$work/shop-config/vantrel/j2534.json"
fi

start_relay
start_portal --relay "$relay_ws"
start_engine shop "${shop_cmd[@]}" --relay "$relay_tcp"
start_engine "$tech" "$4" --relay "$relay_tcp" --j2534 127.0.0.1:27534

sign_in shop taller@e2e.test taller
wait_state shop '[.local[] | select(.mode == "obd")] | length == 1' "the vendor library in the shop's list" 60
dev=$(jq -r '.local[] | select(.mode == "obd") | .id' <<<"$state")
ok shop POST /api/share "$(jq -nc --arg id "$dev" '{id: $id, on: true}')"
ok shop POST /api/prefs '{"autoAccept": true}'
shop_station=$(cut -c65-128 "$work/shop/identity.key")
sign_in "$tech" tecnico@e2e.test tecnico
wait_state "$tech" "[.remote[] | select(.id == \"$dev\")] | length == 1" "the shared device" 30
ok "$tech" POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$dev" '{station: $s, id: $id}')"
wait_state "$tech" '.conn.status == "connected"' "connected" 60
expect "$tech" '.conn.j2534 == "127.0.0.1:27534"' "the virtual scanner on the library's port (another program on it?)"
# The quick scan holds the device while it runs; the scripts begin after it.
wait_state "$tech" '.conn.scan != null and (.conn.scanning | not)' "the quick scan" 90

note "the scripts, directly and through the chain"
# TRANSPARENCY_ARGS: more runner options, for a person looking into a
# difference (--only SCRIPT, --transcript DIR).
read -r -a extra <<<"${TRANSPARENCY_ARGS:-}"
rc=0
t0=$(now_ms)
if [ -n "$windows" ]; then
  "$wine_run" "$RUNNER" --direct "$(winepath -w "$VENDOR" 2>/dev/null)" \
    --chain "$(winepath -w "$PASSTHRU" 2>/dev/null)" --margin 400 "${extra[@]}" </dev/null | tr -d '\r' || rc=$?
else
  XDG_DATA_HOME=$work "$RUNNER" --direct "$VENDOR" --chain "$PASSTHRU" "${extra[@]}" || rc=$?
fi
echo "   the runner took $(($(now_ms) - t0)) ms"
[ "$rc" = 0 ] || fail "the runs differ (runner exit status $rc)"
stop_engine "$tech" any
finish_run
note "ok"

#!/usr/bin/env bash
# The Windows pass-thru library under Wine through the whole chain: the
# native dev portal, relay, shop engine with the practice car and
# technician engine, and the Windows vantrel-j2534 probe loading the
# Windows library (the 32-bit probe the 32-bit one). The technician
# engine's data folder is the Wine user's LOCALAPPDATA\Vantrel, where the
# library looks for the key file, as on Windows.
#
#   j2534_wine.sh DEVPORTAL RELAY VANTREL WINE_RUN PROBE_EXE LIBRARY_DLL
set -euo pipefail
DEVPORTAL=$1 RELAY=$2 VANTREL=$3 WINE_RUN=$4 PROBE=$5 DLL=$6
here=$(cd "$(dirname "$0")" && pwd)
# The prefix wine-run uses, for winepath too.
export WINEPREFIX=${WINEPREFIX:-$here/../../build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
. "$here/../sides/lib.sh"
. "$here/chain.sh"
appdata=
cleanup() {
  local rc=$?
  set +e
  [ -n "$appdata" ] && rm -rf "$appdata"
  (exit "$rc")
  sides_cleanup
}
trap cleanup EXIT

local_appdata=$("$WINE_RUN" cmd /c echo %LOCALAPPDATA% </dev/null | tr -d '\r')
[[ $local_appdata == ?:\\* ]] || fail "the Wine user's LOCALAPPDATA: $local_appdata"
appdata=$(winepath -u "$local_appdata" 2>/dev/null)/Vantrel
# A folder left by an earlier run of this test would hold its key file.
rm -rf "$appdata"
mkdir -p "$appdata"
note "the technician engine's data folder: $local_appdata\\Vantrel"
CHAIN_TECH_DATA=$appdata chain_up --practice-volts 12.6
connect_car
note "the probe under Wine reads the VIN and the codes through the chain"
st=0
"$WINE_RUN" "$PROBE" probe --lib "$(winepath -w "$DLL" 2>/dev/null)" --json </dev/null >"$work/probe.json" \
  2>"$work/probe.err" || st=$?
probed=$(tr -d '\r' <"$work/probe.json")
[ "$st" = 0 ] || fail "probe exit status $st: $probed $(cat "$work/probe.err")"
jq -e '.vin == "1FTFW1E51NFA00001"
  and ([.dtcs[] | .module + " " + .code + " " + .kind] == ["7E0 P0301 stored", "7E0 P0171 stored"])
  and .volts == 12.6 and .versions.dll == "Vantrel 1.1" and (has("error") | not) and .missing == []' \
  >/dev/null <<<"$probed" || fail "probe under Wine: $probed"
wait_state "$tech" '.conn.facts.vin == "1FTFW1E51NFA00001"' "the VIN in the traffic facts" 10
stop_engine "$tech"
finish_run
note "ok"

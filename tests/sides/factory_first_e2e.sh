#!/usr/bin/env bash
# The factory software comes before the quick scan, end to end: the dev
# portal, the relay, a shop engine with the practice car (shared, automatic
# acceptance) and a technician engine, as real processes. The technician
# connects, which starts the shop's quick scan of the car (about 10 s on
# the practice car through the bus frame protocol: the real sum of its
# timeouts); while it runs, a J2534 application opens our pass-thru library.
# Its PassThruOpen answers within 1 s, because the scan gives the scan tool
# up at its next bus request; the scan's result says it was cut short and
# keeps the VIN it had read; the probe then reads the car through the
# chain. The library always dials 127.0.0.1:27534.
#
#   factory_first_e2e.sh DEVPORTAL RELAY VANTREL PROBE LIBRARY CLIENT
set -euo pipefail
DEVPORTAL=$1 RELAY=$2 VANTREL=$3 PROBE=$4 LIB=$5 CLIENT=$6
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
. "$here/lib.sh"
. "$here/../j2534/chain.sh"
cleanup() {
  local rc=$?
  set +e
  kill_client_now
  [ "$rc" -ne 0 ] && [ -f "$work/client.err" ] && cat "$work/client.err" >&2
  (exit "$rc")
  sides_cleanup
}
trap cleanup EXIT

chain_up

note "the technician connects: the shop's quick scan starts"
connect_car
wait_state "$tech" '.conn.scanning == true' "the quick scan running" 10
# Past the VIN (its request waits 0.7 s) and well before the scan's end:
# the scan's waits are on the wall clock, so a slow machine only makes the
# scan later, never further along.
sleep 2
api "$tech" GET /api/state
jq -e '.conn.scanning == true and .conn.scan == null' >/dev/null <<<"$reply" ||
  fail "the quick scan ended before the factory software came: $reply"

note "the factory software opens the scan tool while the scan reads the car"
start_client "$LIB"
t0=$(now_ms)
cl_ok open
open_ms=$(($(now_ms) - t0))
echo "   PassThruOpen answered after $open_ms ms"
[ "$open_ms" -le 1000 ] || fail "PassThruOpen took $open_ms ms with the quick scan running (limit 1000 ms)"
cl_ok connect
cl_ok close
stop_client

note "the scan was cut short and kept what it had read"
wait_state "$tech" '.conn.scan != null and (.conn.scanning | not)' "the quick scan's result" 30
# shellcheck disable=SC2016
expect "$tech" '.conn.scan as $s | $s.interrupted == true and ($s.error // "") == ""
  and $s.vin == "1FTFW1E51NFA00001" and $s.dtcs == []
  and ([$s.modules[].addr] - ["241","716","720","726","730","737","760","7E0","7E1"]) == []' \
  "an interrupted scan with the VIN"
grep -q 'vantrel: quick scan: gave the device to the factory software' "${eng_dir[shop]}/vantrel.log" ||
  fail "the shop did not log the scan giving way"

note "the probe reads the car through the chain"
probe_rc=0
XDG_DATA_HOME=$work "$PROBE" probe --lib "$LIB" --json >"$work/probe.json" 2>"$work/probe.err" || probe_rc=$?
probed=$(cat "$work/probe.json")
[ "$probe_rc" = 0 ] || fail "probe exit status $probe_rc: $probed $(cat "$work/probe.err")"
jq -e '.vin == "1FTFW1E51NFA00001" and (has("error") | not)' >/dev/null <<<"$probed" || fail "probe: $probed"

ok "$tech" POST /api/disconnect '{"mode": "obd"}'
wait_state shop ".local[] | select(.id == \"$car\") | .busy | not" "the shop's session ended" 30
note "both engines stop cleanly"
stop_engine "$tech"
finish_run
echo "factory first e2e: ok"

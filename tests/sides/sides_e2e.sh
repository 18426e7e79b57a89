#!/usr/bin/env bash
# The whole link, end to end, with real processes: the dev portal, the
# relay, a shop engine offering the practice car and a technician engine.
# The shop shares the car; the technician connects, gets the quick scan and
# ends the link in every way there is: disconnecting, being kicked, being
# refused, and the shop signing out while serving. Both sides report each
# end to the portal once.
#
#   sides_e2e.sh VANTREL_DEVPORTAL VANTREL_RELAY SHOP_VANTREL TECHNICIAN_VANTREL
#
# Either engine may be the Windows program (a path ending in .exe), which
# then runs under Wine through scripts/wine-run.
set -euo pipefail
DEVPORTAL=$1
RELAY=$2
here=$(cd "$(dirname "$0")" && pwd)
engine_cmd() {  # array-name program
  local -n cmd=$1
  case $2 in
    *.exe) cmd=("$here/../../scripts/wine-run" "$2") ;;
    *) cmd=("$2") ;;
  esac
}
engine_cmd shop_cmd "$3"
engine_cmd tech_cmd "$4"

work=$(mktemp -d)
. "$here/lib.sh"
trap sides_cleanup EXIT

add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico 'Técnico E2E'
grep -q "$(password_of taller@e2e.test)" "$work/users.json" && fail "the users file holds a password in the clear"

# The portal names the relay; the engines dial what it names (a WebSocket
# room here; the relay tests use raw TCP rooms through --relay).
start_relay
start_portal --relay "$relay_ws"
start_engine shop "${shop_cmd[@]}" --practice
start_engine tech "${tech_cmd[@]}" --j2534 "127.0.0.1:$(free_port)"

note "shop: sign in, share the practice car, automatic acceptance"
sign_in shop taller@e2e.test taller
wait_state shop '[.local[] | select(.mode == "obd")] | length == 1' "the practice car in the local list" 30
car=$(jq -r '.local[] | select(.mode == "obd") | .id' <<<"$state")
car_name=$(jq -r '.local[] | select(.mode == "obd") | .name' <<<"$state")
[[ $car =~ ^o-[0-9a-f]{12}$ ]] || fail "practice car id: $car"
ok shop POST /api/share "$(jq -nc --arg id "$car" '{id: $id, on: true}')"
jq -e --arg id "$car" '.local[] | select(.id == $id) | .shared' >/dev/null <<<"$reply" || fail "share: $reply"
ok shop POST /api/prefs '{"autoAccept": true}'
jq -e '.autoAccept' >/dev/null <<<"$reply" || fail "automatic acceptance: $reply"
shop_station=$(cat "$work/shop/identity.key" | cut -c65-128)

note "technician: sign in, the shared car in the remote list"
sign_in tech tecnico@e2e.test tecnico
wait_state tech ".remote | map(select(.id == \"$car\")) | length == 1" "the shop's car in the remote list" 30
expect tech ".remote[] | select(.id == \"$car\") | .station == \"$shop_station\" and .name == \"$car_name\"
  and .mode == \"obd\" and .stationName != \"\" and (.busy | not) and (.mine | not)" "remote device"

connect_car() {
  ok tech POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$car" '{station: $s, id: $id}')"
  jq -e '.conn.status == "waiting" or .conn.status == "connecting" or .conn.status == "connected"' \
    >/dev/null <<<"$reply" || fail "connect: $reply"
}
ends=0

note "1: automatic acceptance, quick scan, the technician disconnects"
connect_car
wait_state tech '.conn.status == "connected" and .conn.rttMs > 0 and .conn.since > 0' "connected" 60
expect tech ".conn.station == \"$shop_station\" and .conn.device == \"$car\" and .conn.mode == \"obd\"
  and .conn.deviceName == \"$car_name\" and (.conn.error // \"\") == \"\"" "connection fields"
echo "   technician rttMs: $(jq .conn.rttMs <<<"$state")"
wait_state tech '.conn.scan != null and (.conn.scanning | not)' "the quick scan" 90
expect tech "$SCAN_OK" "quick scan of the practice car"
wait_state tech ".remote[] | select(.id == \"$car\") | .mine" "the remote device marked mine" 10
wait_state shop ".local[] | select(.id == \"$car\") | .busy and .user == \"Técnico E2E\" and .since > 0
  and .rttMs > 0" "the shop's session on the car" 30
echo "   shop rttMs: $(jq ".local[] | select(.id == \"$car\") | .rttMs" <<<"$state")"
ok tech POST /api/disconnect '{"mode": "obd"}'
jq -e '.conn == null' >/dev/null <<<"$reply" || fail "disconnect left the connection: $reply"
wait_state shop ".local[] | select(.id == \"$car\") | (.busy | not) and (.user // \"\") == \"\"" \
  "the shop's session ended" 30
ends=$((ends + 2))
wait_ends "$ends" "after the disconnect"

note "2: manual acceptance through /api/answer, then the shop kicks the technician"
ok shop POST /api/prefs '{"autoAccept": false}'
connect_car
wait_state shop '.requests | length == 1' "the request offered to the shop" 30
expect shop ".requests[0].techName == \"Técnico E2E\" and .requests[0].deviceName == \"$car_name\"
  and .requests[0].mode == \"obd\" and .requests[0].id != \"\"" "request fields"
req=$(jq -r '.requests[0].id' <<<"$state")
api tech GET /api/state
jq -e '.conn.status == "waiting"' >/dev/null <<<"$reply" || fail "technician not waiting before the answer: $reply"
ok shop POST /api/answer "$(jq -nc --arg id "$req" '{id: $id, accept: true}')"
jq -e '.requests | length == 0' >/dev/null <<<"$reply" || fail "answered request still offered: $reply"
api shop POST /api/answer "$(jq -nc --arg id "$req" '{id: $id, accept: true}')"
[ "$status" = 400 ] && [ "$(jq -r .error <<<"$reply")" = "Esa solicitud ya no está." ] ||
  fail "second answer: $status $reply"
wait_state tech '.conn.status == "connected" and .conn.rttMs > 0' "connected after the answer" 60
wait_state shop ".local[] | select(.id == \"$car\") | .busy" "the shop's session" 30
# The scan again, so that this session's VIN reaches the history too.
wait_state tech '.conn.scan != null and (.conn.scanning | not)' "the quick scan" 90
expect tech "$SCAN_OK" "quick scan of the practice car"
[ "$(portal_ends)" -eq "$ends" ] || fail "the portal took $(portal_ends) ends, want $ends (an end reported twice?)"
ok shop POST /api/kick "$(jq -nc --arg id "$car" '{id: $id}')"
wait_state tech '.conn.status == "ended" and .conn.error == "El taller terminó la conexión."' "kicked" 30
wait_state shop ".local[] | select(.id == \"$car\") | .busy | not" "the shop's session ended" 30
ends=$((ends + 2))
wait_ends "$ends" "after the kick"
ok tech POST /api/dismiss
jq -e '.conn == null' >/dev/null <<<"$reply" || fail "dismiss left the connection: $reply"

note "3: the shop refuses"
connect_car
wait_state shop '.requests | length == 1' "the request offered to the shop" 30
req=$(jq -r '.requests[0].id' <<<"$state")
ok shop POST /api/answer "$(jq -nc --arg id "$req" '{id: $id, accept: false}')"
wait_state tech '.conn.status == "error" and .conn.error == "El taller no aceptó la conexión."' "refused" 30
expect tech '(.conn.since // 0) == 0 and (.conn.scan == null)' "a refused connection never linked"
api shop GET /api/state
jq -e ".requests == [] and (.local[] | select(.id == \"$car\") | .busy | not)" >/dev/null <<<"$reply" ||
  fail "shop after the refusal: $reply"
# A refused request ends on the technician's side only.
ends=$((ends + 1))
wait_ends "$ends" "after the refusal"
ok tech POST /api/dismiss

note "history: every accepted session ended, with the car's VIN"
ok tech GET /api/history
jq -e --arg vin "$PRACTICE_VIN" '.sessions | length == 2
  and all(.[]; .endedAt != null and .endedAt >= .startedAt and .vin == $vin
               and .techName == "Técnico E2E" and .mode == "obd")' >/dev/null <<<"$reply" ||
  fail "technician's history: $reply"
ok shop GET /api/history
jq -e '.sessions | length == 2 and all(.[]; .endedAt != null)' >/dev/null <<<"$reply" ||
  fail "shop's history: $reply"

note "4: the shop signs out while serving"
ok shop POST /api/prefs '{"autoAccept": true}'
connect_car
wait_state tech '.conn.status == "connected"' "connected" 60
wait_state shop ".local[] | select(.id == \"$car\") | .busy" "the shop's session" 30
[ "$(portal_ends)" -eq "$ends" ] || fail "the portal took $(portal_ends) ends, want $ends (an end reported twice?)"
ok shop POST /api/logout
jq -e '(.loggedIn | not) and .me == null' >/dev/null <<<"$reply" || fail "sign-out: $reply"
wait_state tech '.conn.status == "ended" and .conn.error == "Se cerró la sesión en el taller."' \
  "the end seen by the technician" 30
api shop GET /api/state
jq -e "[.local[] | select(.busy)] == []" >/dev/null <<<"$reply" || fail "shop still serving after sign-out: $reply"
# Both report the end: the sign-out waits for the shop's session to finish
# (and tell the portal) before it drops the portal session.
ends=$((ends + 2))
wait_ends "$ends" "after the sign-out"
wait_state tech '.remote | map(select(.id == "'"$car"'")) | length == 0' "the station withdrawn" 30

note "both engines stop cleanly"
finish_run
[ "$(portal_ends)" -eq "$ends" ] || fail "the portal took $(portal_ends) session ends, want $ends (an end reported twice?)"
echo "sides e2e: ok"

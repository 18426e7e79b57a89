#!/usr/bin/env bash
# The link between a shop engine and a technician engine survives what the
# relay does to it. Both engines dial the relay's raw TCP rooms (--relay).
#
#   relay_e2e.sh CASE VANTREL VANTREL_DEVPORTAL VANTREL_RELAY
#
# CASE:
#   drops    the relay drops every pair 300 to 900 ms after pairing: the
#            technician stays "connected" through every drop and the quick
#            scan arrives whole.
#   restart  the relay process stops and starts again on the same
#            addresses: the connection stays "connected" and recovers
#            (pings answered through the new relay, the shop's kick reaches
#            the technician).
#   giveup   the relay stops and does not come back: the technician's
#            connection fails with "Se perdió la conexión con el taller."
#            after the link's give-up time (shortened for the test through
#            VANTREL_TEST_LINK_GIVE_UP_MS).
set -euo pipefail
case_=$1
VANTREL=$2
DEVPORTAL=$3
RELAY=$4

work=$(mktemp -d)
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
trap sides_cleanup EXIT

# The give-up time the engines use in the giveup case (the default, 60 s,
# would keep the test waiting for a minute).
giveup_ms=8000

add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico 'Técnico E2E'
case $case_ in
  drops) start_relay --drop-between 300:900 ;;
  restart | giveup) start_relay ;;
  *) fail "unknown case $case_" ;;
esac
start_portal
engine_env=()
[ "$case_" = giveup ] && engine_env=(env "VANTREL_TEST_LINK_GIVE_UP_MS=$giveup_ms")
start_engine shop "${engine_env[@]}" "$VANTREL" --practice --relay "$relay_tcp"
start_engine tech "${engine_env[@]}" "$VANTREL" --relay "$relay_tcp" --j2534 "127.0.0.1:$(free_port)"

sign_in shop taller@e2e.test taller
wait_state shop '[.local[] | select(.mode == "obd")] | length == 1' "the practice car in the local list" 30
car=$(jq -r '.local[] | select(.mode == "obd") | .id' <<<"$state")
ok shop POST /api/share "$(jq -nc --arg id "$car" '{id: $id, on: true}')"
ok shop POST /api/prefs '{"autoAccept": true}'
sign_in tech tecnico@e2e.test tecnico
wait_state tech ".remote | map(select(.id == \"$car\")) | length == 1" "the shop's car in the remote list" 30
station=$(jq -r ".remote[] | select(.id == \"$car\") | .station" <<<"$state")
ok tech POST /api/connect "$(jq -nc --arg s "$station" --arg id "$car" '{station: $s, id: $id}')"

# sample_connected UNTIL_COMMAND WHAT SECONDS: reads the technician's state
# again and again until the command succeeds; every state read must show
# the connection "connected" (and the shop still serving it).
samples=0
sample_connected() {
  local until=$1 what=$2 secs=$3
  local deadline=$(($(now_ms) + secs * 1000))
  while ! eval "$until"; do
    api tech GET /api/state
    [ "$status" = 200 ] || fail "technician state answered $status"
    jq -e '.conn.status == "connected"' >/dev/null <<<"$reply" ||
      fail "$what: the technician's connection left \"connected\" (sample $samples): $reply"
    samples=$((samples + 1))
    [ "$(now_ms)" -lt "$deadline" ] || fail "$what: not within $secs s"
    sleep 0.25
  done
}
shop_serving() {
  api shop GET /api/state
  jq -e ".local[] | select(.id == \"$car\") | .busy" >/dev/null <<<"$reply" ||
    fail "$1: the shop no longer serves the technician: $reply"
}

case $case_ in
  drops)
    wait_state tech '.conn.status == "connected"' "connected through a dropping relay" 60
    p0=$(relay_pairings)
    # Through the quick scan (about ten seconds of bus traffic) and at least
    # three more drops.
    # shellcheck disable=SC2016
    sample_connected 'jq -e ".conn.scan != null" >/dev/null <<<"${reply:-null}" && [ "$(relay_pairings)" -ge $((p0 + 3)) ]' \
      "scan through drops" 120
    state=$reply
    expect tech "$SCAN_OK" "quick scan through a dropping relay"
    shop_serving "after the drops"
    drops=$(($(relay_pairings) - 1))
    [ "$drops" -ge 1 ] || fail "the relay dropped nothing"
    echo "relay drops: $drops (pairings logged by the relay), states sampled: $samples, all connected"
    ;;

  restart)
    wait_state tech '.conn.status == "connected" and .conn.scan != null' "connected, quick scan read" 90
    expect tech "$SCAN_OK" "quick scan before the restart"
    rtt0=$(jq .conn.rttMs <<<"$state")
    p0=$(relay_pairings)
    stop_relay
    # Away for 10 s: several pings go unanswered meanwhile.
    away_until=$(($(now_ms) + 10000))
    sample_connected '[ "$(now_ms)" -ge "$away_until" ]' "relay away" 30
    shop_serving "while the relay is away"
    # Back on the same addresses, now with 40 ms each way, so that a ping
    # answered through it shows a round trip of at least 80 ms.
    start_relay --delay 40
    sample_connected '[ "$(relay_pairings)" -gt "$p0" ]' "relay back" 30
    sample_connected 'jq -e ".conn.rttMs >= 80" >/dev/null <<<"${reply:-null}"' "ping through the new relay" 30
    rtt1=$(jq .conn.rttMs <<<"$reply")
    wait_state shop ".local[] | select(.id == \"$car\") | .busy and .rttMs >= 80" "the shop's ping through the new relay" 30
    echo "technician rttMs before the restart: $rtt0, after: $rtt1 (the new relay delays 40 ms each way)"
    ok shop POST /api/kick "$(jq -nc --arg id "$car" '{id: $id}')"
    wait_state tech '.conn.status == "ended" and .conn.error == "El taller terminó la conexión."' \
      "the kick through the new relay" 30
    ;;

  giveup)
    wait_state tech '.conn.status == "connected"' "connected" 60
    stop_relay
    t0=$(now_ms)
    # Connected until the give-up time has passed (the default would be 60 s).
    wait_state tech '.conn.status == "error" and .conn.error == "Se perdió la conexión con el taller."' \
      "the link given up" 100
    took=$(($(now_ms) - t0))
    echo "given up after $took ms (give-up time $giveup_ms ms)"
    [ "$took" -ge $((giveup_ms - 2500)) ] || fail "given up after $took ms, before the give-up time"
    # The shop gives its session up too, and tells the portal.
    wait_state shop ".local[] | select(.id == \"$car\") | .busy | not" "the shop's session given up" 60
    grep -q 'vantrel: session with Técnico E2E ended: no answer' "$work/shop/vantrel.log" ||
      fail "the shop did not log the session's end for want of an answer"
    wait_ends 2 "after the give-up"
    ;;
esac
finish_run
echo "relay e2e $case_: ok"

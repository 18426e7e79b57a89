#!/usr/bin/env bash
# Screen sharing end to end with real processes: the dev portal, the relay,
# a shop engine sharing its screen and a technician engine watching it.
# Automatic acceptance is on, and still the screen waits for the shop's
# click. The test paints the display (a root colour, then a window),
# reads the technician's picture stream (multipart JPEG) and checks the
# decoded pictures, moves the window and sees the change, drives the
# pointer, a click and typed text through "/api/screen/input", and the
# shop cuts the sharing off.
#
#   screen_e2e.sh VANTREL_DEVPORTAL VANTREL_RELAY SHOP_VANTREL TECHNICIAN_VANTREL SCREEN_PROBE
#
# A native shop shares an Xvfb display of this test's own. A Windows shop
# (a path ending in .exe) runs under Wine and shares Wine's desktop through
# GDI, on the display the Wine server already uses (DISPLAY); input then
# goes through SendInput and is checked by the pointer's position.
#
# The root colour is painted by a probe that stays connected to the display
# until the end: an X server that resets when its last client leaves (an
# Xvfb without -noreset; between two Windows tests Wine's desktop process
# quits a second after the last Windows program) would otherwise forget the
# colour as soon as the painting client had gone, and the shop would share
# a screen that is really black.
set -euo pipefail
DEVPORTAL=$1
RELAY=$2
PROBE=$5
here=$(cd "$(dirname "$0")" && pwd)
wine_shop=
case $3 in
  *.exe) shop_cmd=("$here/../../scripts/wine-run" "$3"); wine_shop=1 ;;
  *) shop_cmd=("$3") ;;
esac
tech_cmd=("$4")

work=$(mktemp -d)
. "$here/../sides/lib.sh"
xvfb_pid=
probe_pid=
root_pid=
stream_pid=
screen_cleanup() {
  local rc=$?
  set +e
  [ -n "$stream_pid" ] && kill_own "$stream_pid"
  [ -n "$probe_pid" ] && kill_own "$probe_pid"
  [ -n "$root_pid" ] && kill_own "$root_pid"
  # The Wine server's display is shared with the other Windows tests.
  [ -z "$wine_shop" ] || xsetroot -solid black 2>/dev/null || true
  # sides_cleanup reads the exit status it is called with.
  (exit "$rc")
  sides_cleanup
  if [ -n "$xvfb_pid" ]; then
    kill_own "$xvfb_pid"
    wait_child "$xvfb_pid"
  fi
  return "$rc"
}
trap screen_cleanup EXIT

if [ -z "$wine_shop" ]; then
  # A display of our own: Xvfb picks a free number and reports it.
  start_xvfb
else
  [ -n "${DISPLAY:-}" ] || fail "the Wine test needs the display of the Wine server (DISPLAY)"
fi
ROOT=2050c0
WIN=e01010
# The root colour, painted by a probe that holds the display (see above),
# before any other client of this test comes and goes. A probe that
# connects just as the server resets (its last client has just left) is
# closed by that reset before it is ready, and is started again; once it
# is ready, the display cannot reset until it ends.
start_root_probe() {
  local try
  for try in 1 2 3 4 5; do
    "$PROBE" root "$ROOT" >"$work/root.out" 2>"$work/root.err" &
    root_pid=$!
    for _ in $(seq 400); do
      grep -qx ready "$work/root.out" && return 0
      kill -0 "$root_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$root_pid" 2>/dev/null && fail "the root probe did not start"
    wait_child "$root_pid"
    note "the root probe ended before it was ready (try $try): $(tr '\n' ' ' <"$work/root.err")"
  done
  fail "the root probe ended before it was ready, every time"
}
start_root_probe
read -r scr_w scr_h < <(xdotool getdisplaygeometry)
note "display $DISPLAY, ${scr_w}x${scr_h}"

add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico 'Técnico E2E'
start_relay
start_portal --relay "$relay_ws"
start_engine shop "${shop_cmd[@]}"
# The technician has no display: its own screen is not offered.
DISPLAY= start_engine tech "${tech_cmd[@]}" --j2534 "127.0.0.1:$(free_port)"

note "shop: the screen is a local device; share it, automatic acceptance on"
sign_in shop taller@e2e.test taller
wait_state shop '[.local[] | select(.id == "p-pantalla" and .mode == "screen")] | length == 1' "the screen listed" 30
ok shop POST /api/share '{"id": "p-pantalla", "on": true}'
ok shop POST /api/prefs '{"autoAccept": true}'
shop_station=$(cut -c65-128 "$work/shop/identity.key")

note "technician: connect to the screen; the shop is asked even with automatic acceptance"
sign_in tech tecnico@e2e.test tecnico
wait_state tech '.remote | map(select(.id == "p-pantalla")) | length == 1' "the shop's screen in the remote list" 30
ok tech POST /api/connect "$(jq -nc --arg s "$shop_station" '{station: $s, id: "p-pantalla"}')"
wait_state shop '[.requests[] | select(.mode == "screen")] | length == 1' "the screen request waiting for the shop" 30
req=$(jq -r '.requests[] | select(.mode == "screen") | .id' <<<"$state")
# Station ticks every 3 s: one more has passed since the request was seen,
# and it is still only waiting.
wait_state shop "[.requests[] | select(.id == \"$req\")] | length == 1" "the request still waiting" 5
api tech GET /api/state
state=$reply
expect tech '.screenConn.status == "waiting"' "not accepted automatically"
ok shop POST /api/answer "$(jq -nc --arg id "$req" '{id: $id, accept: true}')"
wait_state tech '.screenConn.status == "connected" and .screenConn.screenOn' "the screen connected with a picture" 90
expect tech '(.screenConn.screenErr // "") == ""' "no screen error"

note "the picture stream shows the display"
if [ -z "$wine_shop" ]; then
  "$PROBE" window 100 100 160 120 "$WIN" >"$work/probe.out" 2>"$work/probe.err" &
  probe_pid=$!
  wait_line "$work/probe.out" '^ready ' "$probe_pid" "the probe window"
  probe_win=$(awk '/^ready/ { print $2; exit }' "$work/probe.out")
fi
curl -sS -N -b "$work/tech.jar" -D "$work/stream.head" -o "$work/stream.bin" \
  "http://127.0.0.1:${eng_port[tech]}/api/screen/stream" 2>"$work/stream.err" &
stream_pid=$!
# see_picture WHAT X Y RRGGBB...: waits until the stream's last picture has
# these colours.
see_picture() {
  local what=$1
  shift
  local deadline=$(($(now_ms) + 30000))
  until "$PROBE" frame "$work/stream.bin" "$@" >"$work/frame.out"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "picture: $what: $(tr '\n' ' ' <"$work/frame.out")"
    kill -0 "$stream_pid" 2>/dev/null || fail "picture: $what: the stream ended: $(cat "$work/stream.err")"
    sleep 0.2
  done
  grep -qx "${scr_w}x${scr_h}" "$work/frame.out" || fail "picture size $(head -n1 "$work/frame.out")"
}
if [ -z "$wine_shop" ]; then
  see_picture "root and window" 40 40 "$ROOT" 180 160 "$WIN" 1000 700 "$ROOT"
else
  see_picture "root" 40 40 "$ROOT" $((scr_w - 40)) $((scr_h - 40)) "$ROOT"
fi
grep -qi '^content-type: multipart/x-mixed-replace; boundary=vantrelframe' "$work/stream.head" ||
  fail "stream headers: $(cat "$work/stream.head")"
grep -qi '^cache-control: no-store' "$work/stream.head" || fail "stream headers: $(cat "$work/stream.head")"
if [ -z "$wine_shop" ]; then
  xdotool windowmove "$probe_win" 600 300
  see_picture "the window moved" 180 160 "$ROOT" 680 360 "$WIN"
else
  xsetroot -solid '#10a040'
  see_picture "a new root colour" 40 40 10a040
fi

note "input: move, click and text through the technician's API"
# input JSON: one event, answered {"ok": true}.
input() {
  ok tech POST /api/screen/input "$1"
  jq -e '.ok == true' >/dev/null <<<"$reply" || fail "input $1: $reply"
}
# The pointer lands on the pixel trunc(width * x).
wait_pointer() {  # x y
  local deadline=$(($(now_ms) + 15000)) at
  while :; do
    at=$(xdotool getmouselocation 2>/dev/null | awk '{ print $1, $2 }')
    [ "$at" = "x:$1 y:$2" ] && return 0
    [ "$(now_ms)" -lt "$deadline" ] || fail "pointer at $at, want x:$1 y:$2"
    sleep 0.1
  done
}
input '{"kind": "move", "x": 0.25, "y": 0.5}'
wait_pointer $((scr_w / 4)) $((scr_h / 2))
input '{"kind": "nonsense", "x": 0.9, "y": 0.9}'
if [ -z "$wine_shop" ]; then
  # (720, 350), inside the window, as fractions that travel exactly.
  input '{"kind": "down", "x": 0.5625, "y": 0.4375, "button": 1}'
  input '{"kind": "up", "x": 0.5625, "y": 0.4375, "button": 1}'
  input '{"kind": "keydown", "key": 65}'
  input '{"kind": "keyup", "key": 65}'
  input '{"kind": "text", "text": "ñÜ"}'
  wait_line "$work/probe.out" '^key dc$' "$probe_pid" "the typed text"
  grep -v '^ready' "$work/probe.out" | tr '\n' ' ' >"$work/probe.seen"
  [ "$(cat "$work/probe.seen")" = "button 1 120 50 key 61 key f1 key dc " ] ||
    fail "the window got: $(cat "$work/probe.seen")"
  wait_pointer 720 350
else
  input '{"kind": "move", "x": 0.75, "y": 0.25}'
  wait_pointer $((scr_w * 3 / 4)) $((scr_h / 4))
fi

note "the shop cuts the sharing off"
ok shop POST /api/kick '{"id": "p-pantalla"}'
wait_state tech '.screenConn.status == "ended" and .screenConn.error == "El taller terminó la conexión."' \
  "the technician sees the end" 30
wait_state shop '.local[] | select(.id == "p-pantalla") | (.busy | not)' "the shop's screen free again" 30
kill_own "$stream_pid"
stream_pid=
finish_run
note "PASS"

#!/usr/bin/env bash
# USB sharing end to end, with real processes: the dev portal, the relay, a
# shop engine and a technician engine, a user-space USB/IP server standing
# where the shop's usbipd would be, and a USB/IP client where the
# technician's usbip would connect. The USB/IP tools themselves are
# stand-ins that print what the real ones print (the machines here cannot
# bind a real device); everything else is the real road:
#   USB/IP client -> technician's listener (3240) -> "usbip" stream -> relay
#   -> shop's import check -> USB/IP server.
# The client imports the shared bus id and a few thousand transfers
# round-trip byte for byte; a device-list request, another bus id and a
# wrong version are refused, and the shop logs each.
#
#   usb_e2e.sh DEVPORTAL RELAY SHOP_VANTREL TECH_VANTREL STUB_SERVER TEST_CLIENT [FAKE_PROGRAMFILES SCENARIOS]
#
# A shop engine ending in .exe runs under Wine with the fake usbipd-win and
# usbip-win2 programs (FAKE_PROGRAMFILES, driven by a copy of the "devices"
# scenario); a native engine gets the Linux tools' stand-ins of tests/usb/linux.
# The technician's listener is on the USB/IP port 3240, as always.
set -euo pipefail
DEVPORTAL=$1
RELAY=$2
STUB=$5
CLIENT=$6
here=$(cd "$(dirname "$0")" && pwd)
windows=
case $3 in *.exe) windows=1 ;; esac

work=$(mktemp -d)
. "$here/../sides/lib.sh"
stub_pid=
stop_stub() {
  [ -n "$stub_pid" ] || return 0
  kill_own "$stub_pid"
  wait_child "$stub_pid"
  stub_pid=
}
trap 'rc=$?; stop_stub; (exit $rc); sides_cleanup' EXIT

add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico 'Técnico E2E'

start_relay
start_portal --relay "$relay_ws"
"$STUB" --listen 127.0.0.1:0 --busid 1-2 >"$work/stub.out" 2>"$work/stub.log" &
stub_pid=$!
wait_line "$work/stub.out" '^listening ' "$stub_pid" "the USB/IP server"
stub_addr=$(awk '/^listening / { print $2 }' "$work/stub.out")

# Each engine finds its tools where the test put them, and its USB/IP
# server at the stand-in's address (the technician's listener has the USB/IP
# port, so the shop's server cannot have it too on one computer).
export VANTREL_TEST_USB_SERVER=$stub_addr
mkdir -p "$work/shop-tools" "$work/tech-tools"
cp "$here/linux/usbip" "$here/linux/usbipd" "$work/tech-tools/"
if [ -n "$windows" ]; then
  mkdir -p "$work/bin"
  cp "$3" "$work/bin/vantrel.exe"
  cp -r "$8/devices" "$work/scenario"
  shop_calls=$work/scenario/calls.log
  VANTREL_FAKE_USB=$work/scenario VANTREL_TEST_USB_TOOLS=$(winepath -w "$7" 2>/dev/null) \
    start_engine shop "$here/../../scripts/wine-run" "$work/bin/vantrel.exe"
else
  cp "$here/linux/usbip" "$here/linux/usbipd" "$work/shop-tools/"
  shop_calls=$work/shop-tools/calls.log
  VANTREL_TEST_USB_TOOLS=$work/shop-tools VANTREL_TEST_USB_ELEVATE=$here/elevate.sh start_engine shop "$3"
fi
tech_calls=$work/tech-tools/calls.log
VANTREL_TEST_USB_TOOLS=$work/tech-tools VANTREL_TEST_USB_ELEVATE=$here/elevate.sh \
  start_engine tech "$4" --j2534 "127.0.0.1:$(free_port)"

note "shop: its USB devices through the tools, without hubs, keyboards and cameras"
sign_in shop taller@e2e.test taller
wait_state shop '.usbHere and .usb.shareReady and ([.local[] | select(.mode == "usb")] | length > 0)' \
  "the USB devices in the local list" 60
got=$(jq -r '.local[] | select(.mode == "usb") | [.id, .name, .detail] | @tsv' <<<"$state")
if [ -n "$windows" ]; then
  # The scenario's devices that may be offered.
  want=$(cat "$8/devices/expected.txt")
else
  want=$(printf 'u-1-2\tAcme : VCI J2534\tUSB · puerto 1-2')
fi
[ "$got" = "$want" ] || fail "the shop's USB devices: got
$got
want
$want"
expect shop '(.localErr // "") == ""' "no listing error"

note "shop: sharing binds the device (elevated) for the server"
ok shop POST /api/share '{"id": "u-1-2", "on": true}'
jq -e '.local[] | select(.id == "u-1-2") | .shared' >/dev/null <<<"$reply" || fail "share: $reply"
if [ -n "$windows" ]; then
  grep -qx 'usbipd bind --busid 1-2' "$shop_calls" || fail "no bind: $(cat "$shop_calls")"
else
  grep -qx 'elevated usbip' "$shop_calls" || fail "the bind was not elevated: $(cat "$shop_calls")"
  grep -qx 'usbip bind -b 1-2' "$shop_calls" || fail "no bind: $(cat "$shop_calls")"
  # The server answers already: no usbipd is started.
  ! grep -q '^usbipd' "$shop_calls" || fail "usbipd started while a server answers"
fi
wait_state shop '.local[] | select(.id == "u-1-2") | .detail == "USB · puerto 1-2 · preparado"' "the bound device" 30
ok shop POST /api/prefs '{"autoAccept": true}'

note "technician: connect to the shared device; it is attached through the listener"
sign_in tech tecnico@e2e.test tecnico
expect tech '.usb.connectReady' "the technician's tools ready"
shop_station=$(cut -c65-128 "$work/shop/identity.key")
wait_state tech '.remote | map(select(.id == "u-1-2" and .mode == "usb")) | length == 1' "the shared USB device" 30
ok tech POST /api/connect "$(jq -nc --arg s "$shop_station" '{station: $s, id: "u-1-2"}')"
wait_state tech '.conn.status == "connected" and .conn.usbOn' "attached" 60
expect tech '(.conn.usbErr // "") == ""' "no USB error"
grep -qx 'usbip attach -r 127.0.0.1 -b 1-2' "$tech_calls" || fail "no attach: $(cat "$tech_calls")"

note "a USB/IP client imports the shared device and its transfers round-trip byte for byte"
rtt=$("$CLIENT" --connect 127.0.0.1:3240 --busid 1-2 --submits 3000 --timeout-ms 20000) || fail "transfers: $rtt"
echo "usbip round trip through the link: $rtt"

note "a device list, another bus id and another version are refused by the shop"
"$CLIENT" --connect 127.0.0.1:3240 --devlist --timeout-ms 20000 || fail "a device-list request was let through"
"$CLIENT" --connect 127.0.0.1:3240 --busid 9-9 --expect-refused --timeout-ms 20000 ||
  fail "another bus id was let through"
"$CLIENT" --connect 127.0.0.1:3240 --busid 1-2 --version 0x0110 --timeout-ms 20000 ||
  fail "another version was let through"
log=$work/shop/vantrel.log
for want in 'usbip refused: usbip: solo se permite conectar el aparato compartido (petición 0x8005)' \
  'usbip refused: usbip: ese aparato no está compartido' \
  'usbip refused: usbip: versión 0x0110 no soportada'; do
  grep -qF "$want" "$log" || fail "the shop did not log: $want"
done

note "disconnecting detaches the device"
ok tech POST /api/disconnect '{"mode": "usb"}'
deadline=$(($(now_ms) + 30000))
until grep -q '^usbip detach -p 0$' "$tech_calls"; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "no detach: $(cat "$tech_calls")"
  sleep 0.1
done
api tech POST /api/usb/install '{"side": "connect"}'
[ "$status" = 400 ] && jq -e '.error | contains("paquete usbip")' >/dev/null <<<"$reply" ||
  fail "install on Linux: $status $reply"

finish_run
stop_stub
echo "usb e2e: ok"

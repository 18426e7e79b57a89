#!/usr/bin/env bash
# The fake usbipd and usbip against the scenario folders: what they print,
# what they record and remember, and the scripted failures, as the USB
# driver's tests will meet them.
#
#   fake_tools_test.sh USBIPD USBIP SCENARIOS [RUNNER...]
#
# With a RUNNER (the Wine runner for the Windows builds) the programs run
# through it and only the checks that differ per platform run: output,
# files rewritten in place, exit codes, the variable's Unix path.
set -u
usbipd=$1
usbip=$2
scenarios=$3
shift 3
runner=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Copies scenario NAME to a fresh folder and points the fakes at it.
use() {  # name
  dir=$work/$1.$RANDOM
  cp -r "$scenarios/$1" "$dir"
  export VANTREL_FAKE_USB=$dir
}

# Runs a fake and checks its exit code and that its output (standard output
# and error together, carriage returns dropped) holds TEXT.
run() {  # want_rc text tool args...
  local want=$1 text=$2 tool=$3 rc=0
  shift 3
  out=$("${runner[@]}" "$tool" "$@" 2>&1) || rc=$?
  out=${out//$'\r'/}
  if [ "$rc" != "$want" ] || [[ $out != *"$text"* ]]; then
    fail "$(basename "$tool") $* in $(basename "$VANTREL_FAKE_USB") gave $rc (want $want): '${out:0:300}' (want '$text')"
  fi
}

# The device of BUSID in the current state, as one line without spaces.
device() {  # busid
  "${runner[@]}" "$usbipd" state 2>/dev/null | tr -d '\r\n ' | grep -o "{\"BusId\":\"$1\",[^}]*}"
}

use devices
run 0 "" "$usbipd" state
# Standard output only: the first Wine run of a fresh prefix says so on
# standard error.
[ "$("${runner[@]}" "$usbipd" state 2>/dev/null | tr -d '\r')" = "$(cat "$scenarios/devices/state.json")" ] ||
  fail "state is not state.json"
[[ $(device 1-2) == *'"PersistedGuid":null'* ]] || fail "1-2 bound before bind: $(device 1-2)"
run 0 "" "$usbipd" bind --busid 1-2
[[ $(device 1-2) =~ \"PersistedGuid\":\"[0-9a-f-]{36}\" ]] || fail "1-2 not bound after bind: $(device 1-2)"
[[ $(device 1-3) == *'"PersistedGuid":null'* ]] || fail "bind of 1-2 bound 1-3 too"
run 1 "There is no device with busid '9-9'" "$usbipd" bind --busid 9-9
grep -qx "usbipd bind --busid 1-2" "$dir/calls.log" || fail "calls.log: $(cat "$dir/calls.log")"

run 0 "attached to port 1" "$usbip" attach -r 127.0.0.1 -b 1-2
run 0 "attached to port 2" "$usbip" attach -r 127.0.0.1 -b 2-1
run 0 "" "$usbip" detach -p 1
run 0 "attached to port 1" "$usbip" attach -r 127.0.0.1 -b 3-1.2
run 0 "" "$usbip" detach --all
[ -s "$dir/attached" ] && fail "attached after detach --all: $(cat "$dir/attached")"
grep -qx "usbip detach --all" "$dir/calls.log" || fail "calls.log: $(cat "$dir/calls.log")"

use denied
run 1 "Access denied" "$usbip" attach -r 127.0.0.1 -b 1-2
run 0 "attached to port 1" "$usbip" attach -r 127.0.0.1 -b 1-2

use attachfail
run 3 "usbip: error: cannot connect to 127.0.0.1:3240" "$usbip" attach -r 127.0.0.1 -b 1-2

if [ ${#runner[@]} -gt 0 ]; then
  exit $failed
fi

# The rest is the same on every platform.
use devices
before=$(device 2-1)
run 0 "" "$usbipd" bind -b 2-1
[ "$(device 2-1)" = "$before" ] || fail "binding a bound device changed it: $before -> $(device 2-1)"
run 1 "bind needs --busid" "$usbipd" bind
run 1 "unknown command 'list'" "$usbipd" list
run 0 "attached to port 1" "$usbip" attach --remote 127.0.0.1 --busid 1-2
run 1 "already attached to port 1" "$usbip" attach -r 127.0.0.1 -b 1-2
run 1 "attach needs -r HOST and -b BUSID" "$usbip" attach -b 1-2
run 1 "nothing is attached to port 7" "$usbip" detach -p 7
run 1 "detach needs -p PORT or --all" "$usbip" detach
[ "$(cat "$dir/attached")" = "1 1-2" ] || fail "attached: $(cat "$dir/attached")"

use noport
run 0 "attach request sent" "$usbip" attach -r 127.0.0.1 -b 1-2
[[ $out == *"attached to port"* ]] && fail "noport names a port: $out"

use statefail
run 1 "service is not running" "$usbipd" state
use bindfail
run 5 "could not be bound" "$usbipd" bind --busid 1-2
use notjson
run 0 "try again later" "$usbipd" state
run 1 "the device state cannot be read" "$usbipd" bind --busid 1-2
use nulldevices
run 1 "the device state cannot be read" "$usbipd" bind --busid 1-2

use many
run 0 "" "$usbipd" state
[ "$(grep -c '"BusId"' <<<"$out")" = 5000 ] || fail "many: $(grep -c '"BusId"' <<<"$out") devices"
[ "$(grep -c '"Teclado USB"' <<<"$out")" = 500 ] || fail "many: $(grep -c '"Teclado USB"' <<<"$out") keyboards"
grep -q '"BusId": "6-5"' <<<"$out" || fail "many: the 5000th device is not 6-5"

use hang
rc=0
timeout 0.5 "$usbipd" state >/dev/null 2>&1 || rc=$?
[ $rc = 124 ] || fail "hang: state ended by itself with $rc"
rm "$dir/state.hang"
run 0 "USB Serial Converter" "$usbipd" state

unset VANTREL_FAKE_USB
run 2 "VANTREL_FAKE_USB names no scenario folder" "$usbipd" state
exit $failed

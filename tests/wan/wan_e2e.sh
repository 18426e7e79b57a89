#!/usr/bin/env bash
# The whole chain over a wide-area network of the test's own
# (tests/wan/rig.sh): the shop engine, the technician engine, the relay and
# the dev portal each on a host of its own, the shop's and the technician's
# links each 20 ms away from the relay (80 ms round trip between them).
# Prints the J2534 call round trip against the path's.
#
#   wan_e2e.sh BIN_DIR
set -euo pipefail
bin=$1
DEVPORTAL=$bin/vantrel-devportal
RELAY=$bin/vantrel-relay
VANTREL=$bin/vantrel
LIB=$bin/libvantrel_j2534.so
BENCH=$bin/j2534_chain_bench
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
. "$here/rig.sh"
. "$here/../sides/lib.sh"
. "$here/../j2534/chain.sh"
wan_cleanup() {
  local rc=$?
  set +e
  (exit "$rc")
  sides_cleanup || true
  wan_down
  return "$rc"
}
trap wan_cleanup EXIT

wan_up shop tech relay portal
host_of[shop]=shop
host_of[$tech]=tech
host_of[client]=tech
host_of[relay]=relay
host_of[portal]=portal
wan_delay shop 20
wan_delay tech 20

chain_up --practice-volts 12.6
connect_car
note "linked over an 80 ms round trip"
XDG_DATA_HOME=$work wan_exec tech "$BENCH" roundtrip --lib "$LIB" --relay "$relay_tcp" --calls 50 --rounds 1

# A module download of 256 blocks of 4093 bytes against its floor: the same
# download on the practice device loaded here, plus one round trip a block.
local_ms=$("$BENCH" flash --lib "$bin/libvantrel_practice_j2534.so" | awk '$1 == "flash_ms" { print $2 }')
XDG_DATA_HOME=$work wan_exec tech "$BENCH" flash --lib "$LIB" >"$work/flash.txt"
cat "$work/flash.txt"
awk -v l="$local_ms" '$1 == "flash_ms" { printf "flash_vs_floor_ratio %.3f ratio\n", $2 / (l + 256 * 80) }' "$work/flash.txt"

# The same download with a 20 s outage of the shop's link in the middle:
# it completes, and the car stored every block once and in order (the bench
# fails otherwise).
XDG_DATA_HOME=$work wan_exec tech "$BENCH" flash --lib "$LIB" >"$work/flash-cut.txt" 2>&1 &
flash_pid=$!
sleep 5
wan_outage shop on
note "the shop's link is cut"
sleep 20
wan_outage shop off
note "the shop's link is back"
wait "$flash_pid" || { cat "$work/flash-cut.txt" >&2; fail "the download across the outage failed"; }
sed 's/^flash_/flash_outage20_/' "$work/flash-cut.txt"
stop_engine "$tech"
finish_run

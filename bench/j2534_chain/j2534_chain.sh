#!/usr/bin/env bash
# The virtual scanner's benchmark: brings up the whole chain on 127.0.0.1
# (dev portal, relay, a shop engine with the practice car, a technician
# engine on the library's port) and runs j2534_chain_bench in it twice:
# the call round trip against raw TCP through the same relay, then, with
# the relay delaying every byte by 25 ms each way, a module download's
# shape against the ping round trip. Prints "name value unit" lines.
#
#   bench/j2534_chain/j2534_chain.sh [BUILD_DIR]    (default build/release)
#
# BENCH_ARGS adds options to the round-trip run (--calls N, --rounds R).
# The library dials the fixed port 127.0.0.1:27534: nothing else may hold
# it meanwhile (the library's tests, the J2534 end-to-end tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
DEVPORTAL=$build/bin/vantrel-devportal
RELAY=$build/bin/vantrel-relay
VANTREL=$build/bin/vantrel
LIB=$build/bin/libvantrel_j2534.so
BENCH=$build/bin/j2534_chain_bench
for f in "$DEVPORTAL" "$RELAY" "$VANTREL" "$LIB" "$BENCH"; do
  [ -e "$f" ] || { echo "j2534_chain.sh: no $f (build the release preset first)" >&2; exit 1; }
done

work=$(mktemp -d)
. "$root/tests/sides/lib.sh"
. "$root/tests/j2534/chain.sh"
trap sides_cleanup EXIT

chain_up --practice-volts 12.6
connect_car
# shellcheck disable=SC2086
XDG_DATA_HOME=$work "$BENCH" roundtrip --lib "$LIB" --relay "$relay_tcp" ${BENCH_ARGS:-}

# The same link again, through a relay that delays every byte.
ok "$tech" POST /api/disconnect '{"mode": "obd"}'
wait_state shop ".local[] | select(.id == \"$car\") | .busy | not" "the shop's session ended" 30
stop_relay
start_relay --delay 25
connect_car
XDG_DATA_HOME=$work "$BENCH" download --lib "$LIB" --relay "$relay_tcp"
stop_engine "$tech"
finish_run

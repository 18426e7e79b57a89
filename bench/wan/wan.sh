#!/usr/bin/env bash
# The wide-area scenarios' figures with their speed targets applied
# (tests/wan/wan_e2e.sh with WAN_STRICT=1), on the release programs: a call
# p50 within the path's round trip + 2 ms (+ 5 ms under a screen share on a
# 2 Mbit/s uplink), a module download within 1.05 x its floor (1.3 x with
# 1 % loss). Run as root on an idle machine; prints the scenarios' "name
# value unit" lines and fails on a missed target.
#
#   bench/wan/wan.sh [RELEASE_DIR] [DEV_DIR] [SCENARIO...]
#
# RELEASE_DIR (default build/release) holds the programs; the test helpers
# (the J2534 client, the screen probe) come from DEV_DIR (default
# build/dev). Scenarios: path loss outage20 outage70 uplink (default all
# but outage70) and soak (20 minutes; WAN_SOAK_MIN to change).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
release=${1:-$root/build/release}
dev=${2:-$root/build/dev}
shift $(($# < 2 ? $# : 2))
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(path loss outage20 uplink)
for f in "$release/bin/vantrel" "$release/bin/j2534_chain_bench" "$dev/tests/j2534_client" "$dev/bin/screen_probe"; do
  [ -e "$f" ] || { echo "wan.sh: no $f (build the release and dev presets first)" >&2; exit 1; }
done
rc=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for s in "${scenarios[@]}"; do
  echo "== $s"
  if ! WAN_STRICT=1 CLIENT=$dev/tests/j2534_client bash "$root/tests/wan/wan_e2e.sh" "$s" "$release/bin" \
    "$dev/bin/screen_probe" >"$out" 2>&1; then
    rc=1
  fi
  grep -E "^$s\.|^FAIL" "$out" || true
done
exit $rc

#!/usr/bin/env bash
# What an idle shop engine costs while it serves one open J2534 channel of
# the practice car: the dev portal, the relay and a shop engine (sharing the
# practice car, accepting by itself) run as real processes on 127.0.0.1;
# engine_idle_client is the technician's end and prints the figures
# (idle_cpu_percent, idle_wakeups_per_s, rss_mib, and the same with 16 more
# open streams).
#
#   engine_idle.sh [BIN_DIR] [--window SECONDS]
#
# BIN_DIR holds vantrel, vantrel-devportal, vantrel-relay and
# engine_idle_client (default: the release build's bin folder).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/release/bin}
shift || true
DEVPORTAL=$bin/vantrel-devportal
RELAY=$bin/vantrel-relay
for p in vantrel vantrel-devportal vantrel-relay engine_idle_client; do
  [ -x "$bin/$p" ] || { echo "engine_idle: no $bin/$p (build the release preset)" >&2; exit 2; }
done

work=$(mktemp -d)
. "$here/../../tests/sides/lib.sh"
trap sides_cleanup EXIT

add_user taller@bench.test taller 'Taller Bench'
add_user tecnico@bench.test tecnico 'Técnico Bench'
start_relay
start_portal
start_engine shop "$bin/vantrel" --practice --relay "$relay_tcp"
sign_in shop taller@bench.test taller
wait_state shop '[.local[] | select(.mode == "obd")] | length == 1' "the practice car in the local list" 30
car=$(jq -r '.local[] | select(.mode == "obd") | .id' <<<"$state")
ok shop POST /api/share "$(jq -nc --arg id "$car" '{id: $id, on: true}')"
ok shop POST /api/prefs '{"autoAccept": true}'

echo "engine_idle: $(nproc) cores; shop engine pid ${eng_pid[shop]}" >&2
password_of tecnico@bench.test | "$bin/engine_idle_client" --portal "$portal" --email tecnico@bench.test \
  --relay "$relay_tcp" --shop-pid "${eng_pid[shop]}" "$@"
finish_run

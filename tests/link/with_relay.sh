#!/usr/bin/env bash
# Runs a command against a vantrel-relay process of its own:
#   with_relay.sh RELAY_PROGRAM [relay options...] -- COMMAND [arguments...]
# The relay serves raw TCP and WebSocket rooms on free loopback ports; the
# command finds them in VANTREL_RELAY_TCP ("host:port") and VANTREL_RELAY_WS
# ("ws://host:port"). The relay is stopped afterwards; its log is shown when
# the command fails. The exit status is the command's.
set -uo pipefail
relay=$1
shift
opts=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  opts+=("$1")
  shift
done
shift
dir=$(mktemp -d)
pid=
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
cleanup() {
  if [ -n "$pid" ]; then
    kill_child "$pid"
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
"$relay" --tcp 127.0.0.1:0 --ws 127.0.0.1:0 --listen-report "$dir/addrs" "${opts[@]}" \
  >"$dir/relay.out" 2>"$dir/relay.log" &
pid=$!
for _ in $(seq 200); do
  [ -s "$dir/addrs" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with_relay: the relay did not start:" >&2
    cat "$dir/relay.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$dir/addrs" ]; then
  echo "with_relay: the relay did not report its addresses" >&2
  exit 1
fi
VANTREL_RELAY_TCP=$(awk '$1 == "tcp" { print $2 }' "$dir/addrs")
VANTREL_RELAY_WS=ws://$(awk '$1 == "ws" { print $2 }' "$dir/addrs")
export VANTREL_RELAY_TCP VANTREL_RELAY_WS
"$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "---- relay log (last lines)" >&2
  tail -n 40 "$dir/relay.log" >&2
fi
exit "$rc"

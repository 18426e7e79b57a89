#!/bin/sh
# Runs a command with a vantrel-relay of its own:
#   with_relay.sh RELAY_BINARY PREFIX [relay options...] -- command [args...]
# starts the relay on free loopback ports, exports PREFIX_TCP (host:port of
# the raw TCP rooms) and PREFIX_WS (ws://host:port), runs the command, stops
# the relay and exits with the command's status. Calls nest, for tests that
# want several relays (one of them dropping pairs, say).
set -u
relay=$1
prefix=$2
shift 2
opts=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  opts="$opts $1"
  shift
done
[ $# -gt 0 ] && shift
if [ ! -x "$relay" ]; then
  echo "with_relay: no relay at $relay" >&2
  exit 1
fi
dir=$(mktemp -d)
report=$dir/listen
# shellcheck disable=SC2086
"$relay" --tcp 127.0.0.1:0 --ws 127.0.0.1:0 --listen-report "$report" $opts >"$dir/out" 2>"$dir/log" &
pid=$!
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
cleanup() {
  kill_child "$pid"
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
i=0
while [ ! -s "$report" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with_relay: the relay did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  i=$((i + 1))
  if [ $i -gt 200 ]; then
    echo "with_relay: no listen report after 10 s" >&2
    exit 1
  fi
  sleep 0.05
done
tcp=$(sed -n 's/^tcp //p' "$report")
ws=$(sed -n 's/^ws //p' "$report")
export "${prefix}_TCP=$tcp" "${prefix}_WS=ws://$ws"
"$@"
status=$?
if [ $status -ne 0 ]; then
  echo "with_relay: relay log ($prefix):" >&2
  tail -n 20 "$dir/log" >&2
fi
exit $status

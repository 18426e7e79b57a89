#!/usr/bin/env bash
# A 64-byte request and its 64-byte answer through two vantrel-link
# processes and the relay, while both standard inputs stay open: each side
# must send what it has at once, not wait for more input or its end.
#   link_tool_request_test.sh VANTREL_LINK_PROGRAM
set -uo pipefail
link=$1
dir=$(mktemp -d)
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
pids=()
cleanup() {
  exec 3>&- 4>&- 5<&- 6<&-
  for p in "${pids[@]}"; do kill_child "$p"; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "link_tool_request_test: $*" >&2
  for f in "$dir"/*.log; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

tech_pub=$("$link" keygen "$dir/tech.key") || fail "keygen failed"
shop_pub=$("$link" keygen "$dir/shop.key") || fail "keygen failed"
printf '%064d' 1234 >"$dir/request"
printf '%064d' 5678 >"$dir/answer"
mkfifo "$dir/tech.in" "$dir/shop.in" "$dir/tech.out" "$dir/shop.out"

for relay in "$VANTREL_RELAY_TCP" "$VANTREL_RELAY_WS"; do
  room="request-$RANDOM"
  timeout 60 "$link" --relay "$relay" --room "$room" --role R --key "$dir/shop.key" --peer "$tech_pub" \
    <"$dir/shop.in" >"$dir/shop.out" 2>"$dir/shop.log" &
  shop=$!
  timeout 60 "$link" --relay "$relay" --room "$room" --role I --key "$dir/tech.key" --peer "$shop_pub" \
    <"$dir/tech.in" >"$dir/tech.out" 2>"$dir/tech.log" &
  tech=$!
  pids=("$shop" "$tech")
  # This shell holds both standard inputs open and reads both outputs.
  exec 3>"$dir/tech.in" 4>"$dir/shop.in" 5<"$dir/shop.out" 6<"$dir/tech.out"

  cat "$dir/request" >&3
  timeout 30 head -c 64 <&5 >"$dir/got_request" || fail "the request did not arrive ($relay)"
  cmp -s "$dir/request" "$dir/got_request" || fail "the request arrived changed ($relay)"
  cat "$dir/answer" >&4
  timeout 30 head -c 64 <&6 >"$dir/got_answer" || fail "the answer did not arrive ($relay)"
  cmp -s "$dir/answer" "$dir/got_answer" || fail "the answer arrived changed ($relay)"

  # Ending both inputs ends both programs.
  exec 3>&- 4>&-
  wait "$tech" || fail "the technician side failed ($relay)"
  wait "$shop" || fail "the shop side failed ($relay)"
  exec 5<&- 6<&-
  pids=()
done
echo "link_tool_request_test: ok"

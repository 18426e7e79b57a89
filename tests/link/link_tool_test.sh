#!/usr/bin/env bash
# vantrel-link end to end: two processes joined through the relay whose
# addresses with_relay.sh exports, in both kinds of room; what each side
# reads on its standard input comes out of the other side's standard output.
#   link_tool_test.sh VANTREL_LINK_PROGRAM
set -uo pipefail
link=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "link_tool_test: $*" >&2
  for f in "$dir"/*.log; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

tech_pub=$("$link" keygen "$dir/tech.key") || fail "keygen failed"
shop_pub=$("$link" keygen "$dir/shop.key") || fail "keygen failed"
[ ${#tech_pub} -eq 64 ] || fail "keygen printed \"$tech_pub\""
[ "$(stat -c %a "$dir/tech.key")" = 600 ] || fail "the key file is not private"
if "$link" keygen "$dir/tech.key" >/dev/null 2>"$dir/again.err"; then
  fail "keygen overwrote an existing key"
fi
grep -q "already exists" "$dir/again.err" || fail "keygen did not say why it refused"

head -c 3000000 /dev/urandom >"$dir/to_shop"
head -c 1000000 /dev/urandom >"$dir/to_tech"

for relay in "$VANTREL_RELAY_TCP" "$VANTREL_RELAY_WS"; do
  room="tool-$RANDOM"
  rm -f "$dir"/*.out "$dir"/*.log
  timeout 60 "$link" --relay "$relay" --room "$room" --role R --key "$dir/shop.key" --peer "$tech_pub" \
    <"$dir/to_tech" >"$dir/shop.out" 2>"$dir/shop.log" &
  shop=$!
  timeout 60 "$link" --relay "$relay" --room "$room" --role I --key "$dir/tech.key" --peer "$shop_pub" \
    --service echo <"$dir/to_shop" >"$dir/tech.out" 2>"$dir/tech.log" || fail "the technician side failed ($relay)"
  wait "$shop" || fail "the shop side failed ($relay)"
  cmp -s "$dir/to_shop" "$dir/shop.out" || fail "the shop did not get the technician's bytes ($relay)"
  cmp -s "$dir/to_tech" "$dir/tech.out" || fail "the technician did not get the shop's bytes ($relay)"
  grep -q "rtt" "$dir/tech.log" || fail "no round-trip time logged ($relay)"
done

# A peer with the wrong key: the shop refuses it and says why.
room="tool-wrong-$RANDOM"
timeout 3 "$link" --relay "$VANTREL_RELAY_TCP" --room "$room" --role R --key "$dir/shop.key" --peer "$shop_pub" \
  </dev/null >/dev/null 2>"$dir/shop.log" &
shop=$!
timeout 3 "$link" --relay "$VANTREL_RELAY_TCP" --room "$room" --role I --key "$dir/tech.key" --peer "$shop_pub" \
  </dev/null >/dev/null 2>"$dir/tech.log"
wait "$shop"
grep -q "peer identity does not match the pinned key" "$dir/shop.log" || fail "the shop did not refuse the wrong key"

# Bad command lines are refused with a reason.
if "$link" --relay x --room r --role Q --key "$dir/tech.key" --peer "$shop_pub" 2>"$dir/usage.log"; then
  fail "a bad role was accepted"
fi
grep -q "role must be I or R" "$dir/usage.log" || fail "no reason for the bad role"
echo "link_tool_test: ok"

#!/usr/bin/env bash
# vantrel-link with no peer in its room, 300 KB waiting on its standard
# input (more than a stream's window, so copying it blocks), interrupted
# after a few seconds: it must end at once with status 130 and, in a
# sanitizer build, without any report (its tasks must not outlive what
# they use).
#   link_tool_interrupt_test.sh VANTREL_LINK_PROGRAM
set -uo pipefail
link=$1
dir=$(mktemp -d)
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill_child "$p"; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "link_tool_interrupt_test: $*" >&2
  for f in "$dir"/*.log; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
# Reports of a returned stack frame in use need this at run time.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_stack_use_after_return=1"

"$link" keygen "$dir/tech.key" >/dev/null || fail "keygen failed"
shop_pub=$("$link" keygen "$dir/shop.key") || fail "keygen failed"
head -c 300000 /dev/urandom >"$dir/in"

# A few at once: the fault showed in some runs only.
for i in 1 2 3; do
  # timeout passes the TERM on, and kills a process that hangs after it.
  timeout -k 20 60 "$link" --relay "$VANTREL_RELAY_TCP" --room "alone-$i-$RANDOM" --role I --key "$dir/tech.key" \
    --peer "$shop_pub" <"$dir/in" >"$dir/$i.out" 2>"$dir/$i.log" &
  pids+=($!)
done
sleep 4
for p in "${pids[@]}"; do kill -TERM "$p"; done
for i in 1 2 3; do
  wait "${pids[$((i - 1))]}"
  rc=$?
  [ "$rc" -eq 130 ] || fail "run $i ended with status $rc, not 130"
  grep -q "interrupted" "$dir/$i.log" || fail "run $i did not say it was interrupted"
  if grep -Eq "ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer" "$dir/$i.log"; then
    fail "run $i: sanitizer report"
  fi
done
pids=()
echo "link_tool_interrupt_test: ok"

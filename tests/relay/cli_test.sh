#!/bin/sh
# The command line of vantrel-relay: refusals of bad options, the printed
# and reported addresses with port 0, a clean stop on SIGTERM.
set -u
relay=$1
fail() {
  echo "cli_test: $*" >&2
  exit 1
}
expect_usage() {
  out=$("$relay" "$@" 2>&1)
  [ $? -eq 2 ] || fail "'$*' did not exit with 2: $out"
  echo "$out" | grep -q "usage: vantrel-relay" || fail "'$*' printed no usage: $out"
}
expect_usage
expect_usage --tcp
expect_usage --tcp 127.0.0.1:0 --drop-every 0
expect_usage --tcp 127.0.0.1:0 --drop-every x
expect_usage --tcp 127.0.0.1:0 --drop-between 300
expect_usage --tcp 127.0.0.1:0 --drop-between 300:100
expect_usage --tcp 127.0.0.1:0 --drop-every 100 --drop-between 100:200
expect_usage --tcp 127.0.0.1:0 --rate 0
expect_usage --tcp 127.0.0.1:0 --loops 0
expect_usage --tcp 127.0.0.1:0 --bogus 1
"$relay" --tcp 127.0.0.1:notaport >/dev/null 2>&1
[ $? -eq 1 ] || fail "a bad address did not exit with 1"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$relay" --ws 127.0.0.1:0 --listen-report "$dir/r" --drop-between 100:200 --delay 5 --rate 100000 --loops 2 \
  >"$dir/out" 2>"$dir/log" &
pid=$!
i=0
while [ ! -s "$dir/r" ] && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
grep -Eq '^ws 127\.0\.0\.1:[1-9][0-9]*$' "$dir/r" || fail "bad listen report: $(cat "$dir/r")"
grep -q '^tcp' "$dir/r" && fail "a tcp listener was not asked for"
sleep 0.2
cmp -s "$dir/r" "$dir/out" || fail "standard output differs from the report: $(cat "$dir/out")"
kill -TERM $pid
wait $pid
[ $? -eq 0 ] || fail "SIGTERM did not stop the relay cleanly"
exit 0

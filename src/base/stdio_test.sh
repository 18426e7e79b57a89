#!/bin/sh
# The standard streams as a byte stream: binary data goes through whole, and
# a reader that goes away makes writing fail instead of killing the process.
set -eu
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf 'hello\000\r\nworld' | "$bin" >"$tmp/out"
printf 'hello\000\r\nworld' | cmp - "$tmp/out"

( st=0; head -c 2000000 /dev/zero | "$bin" 2>"$tmp/err" || st=$?; echo $st >"$tmp/status" ) | head -c 10 >/dev/null
status=$(cat "$tmp/status")
if [ "$status" != 1 ]; then
  echo "exit status $status after the reader left, want 1"
  exit 1
fi
grep -q '^stdio_echo: ' "$tmp/err"
echo ok

#!/usr/bin/env bash
# The USB/IP stand-ins against each other over loopback: the client's
# import and byte checks pass against the server, and each refusal check
# says "not refused" when the peer does answer, "refused" when it closes
# without a reply, and gives up on a peer that does neither.
#
#   usbip_pair_test.sh SERVER CLIENT
set -u
# ThreadSanitizer otherwise waits a second at each client's exit.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}atexit_sleep_ms=0"
server=$1
client=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Starts a server in MODE and sets `addr` from its "listening" line.
start() {  # mode
  local out=$work/$1.out
  mkfifo "$out.fifo"
  "$server" --listen 127.0.0.1:0 --busid 1-2 --mode "$1" >"$out.fifo" 2>"$work/$1.log" &
  pids+=($!)
  local line=
  read -r -t 10 line <"$out.fifo"
  case $line in
    "listening 127.0.0.1:"*) addr=${line#listening } ;;
    *) echo "FAIL: server ($1) did not start: '$line'" >&2; cat "$work/$1.log" >&2; exit 1 ;;
  esac
}

# Runs the client with ARGS and checks its exit code and that its output
# (standard output and error together) holds TEXT.
check() {  # want_rc text args...
  local want=$1 text=$2
  shift 2
  local out rc=0
  out=$("$client" --connect "$addr" "$@" 2>&1) || rc=$?
  if [ "$rc" != "$want" ] || [[ $out != *"$text"* ]]; then
    fail "client $* gave $rc (want $want) and '$out' (want '$text')"
  fi
  last=$out
}

start serve
serve=$addr
check 0 "submits=3000" --submits 3000
echo "$last" | grep -Eq '^rtt_p50_us=[0-9]+ rtt_p99_us=[0-9]+ submits=3000$' || fail "result line: $last"
echo "$last" | grep -F rtt_p50
# One outstanding at a time and no unlinks: the plain round trip.
check 0 "submits=200" --submits 200 --window 1 --unlink-every 0
check 1 "not refused: the peer answered (code 0x0005" --devlist
check 1 "not refused: the peer answered (code 0x0003, status 0)" --version 0x0110
check 1 "not refused: the peer answered (code 0x0003, status 1)" --busid 3-4 --expect-refused
check 1 "import of 3-4: refused by the server with status 1" --busid 3-4
for want in "op 0x8005 version 0x0111" "devlist: sent 1 device" "version 0x0110" "import 3-4: no such device" \
  "unlink seq "; do
  grep -qF "$want" "$work/serve.log" || fail "server log lacks '$want'"
done
grep -q "status -" "$work/serve.log" && fail "server saw bad submits: $(grep 'status -' "$work/serve.log" | head -3)"

start refuse
check 0 "refused: device list request" --devlist
check 0 "refused: import of 1-2 with version 0x0110" --version 0x0110
check 0 "refused: import of 3-4" --busid 3-4 --expect-refused
check 1 "import of 1-2: no reply" --submits 10

start mute
check 1 "neither a reply nor a close within 300 ms" --devlist --timeout-ms 300

start corrupt
check 1 "IN byte" --submits 100

# A server that is not there.
addr=$serve
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null
check 1 "connect 127.0.0.1:" --submits 1

exit $failed

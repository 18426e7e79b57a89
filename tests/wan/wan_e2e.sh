#!/usr/bin/env bash
# The whole chain over a wide-area network of the test's own
# (tests/wan/rig.sh): the shop engine, the technician engine, the relay and
# the dev portal each on a host of its own, the shop's and the technician's
# links each 20 ms away from the relay (80 ms round trip between them), the
# factory software's part played by a J2534 client on the technician's host
# through our pass-thru library. One scenario per run:
#
#   path      jitter on both links (80 ms ± about 10 ms round trip): J2534
#             calls, the quick scan, a module download of 256 blocks of
#             4093 bytes against its floor
#   loss      1 % of the frames lost each way on the shop's link: no call
#             fails, the download against its floor
#   outage20  the shop's link cut for 20 s in the middle of the download:
#             it completes, every block stored once and in order, the
#             recording tells of the cut and its length
#   outage70  the shop's link cut for 70 s under an open J2534 session:
#             both sides end the connection with their texts, the device is
#             free again and can be opened anew
#   uplink    a 2 Mbit/s shop uplink while the shop's screen (noise,
#             repainted 15 times a second) is shared: J2534 calls keep to
#             the path's round trip and both pages answer
#   soak      by hand: WAN_SOAK_MIN minutes (20) of module downloads with
#             0.5 % loss on the shop's link and the relay dropping every
#             pair after 30 to 60 s: every download completes, and the
#             engines' memory and descriptors stay flat (less than 10 %
#             growth after the first minute)
#
# Every scenario prints its figures as "name value unit" lines (call p50
# and p99 against the path's round trip, download time against its floor,
# recovery after an outage). The checks that hold on any machine fail the
# run; the speed targets are checked only with WAN_STRICT=1 (the release
# build, by hand: bench/wan), and loose bounds that only a fault breaks
# otherwise.
#
#   wan_e2e.sh SCENARIO BIN_DIR SCREEN_PROBE
set -euo pipefail
scenario=$1
bin=$2
PROBE=${3:-}
DEVPORTAL=$bin/vantrel-devportal
RELAY=$bin/vantrel-relay
VANTREL=$bin/vantrel
LIB=$bin/libvantrel_j2534.so
BENCH=$bin/j2534_chain_bench
CLIENT=${CLIENT:-$(dirname "$bin")/tests/j2534_client}
here=$(cd "$(dirname "$0")" && pwd)
strict=${WAN_STRICT:-0}

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the network rig needs root (network namespaces, nftables, taps)"
  exit 77
fi
for t in ip nft tc vde_switch wirefilter; do
  command -v "$t" >/dev/null || { echo "FAIL: $t is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
. "$here/rig.sh"
. "$here/../sides/lib.sh"
. "$here/../j2534/chain.sh"
xvfb_pid=
probe_pid=
stream_pid=
flash_pid=
wan_cleanup() {
  local rc=$?
  set +e
  [ -n "$flash_pid" ] && kill_own "$flash_pid"
  [ -n "$stream_pid" ] && kill_own "$stream_pid"
  [ -n "$probe_pid" ] && kill_own "$probe_pid"
  kill_client_now
  # WAN_KEEP=DIR: the run's files (logs, recordings) are kept there.
  [ -n "${WAN_KEEP:-}" ] && { rm -rf "$WAN_KEEP"; cp -r "$work" "$WAN_KEEP"; }
  (exit "$rc")
  sides_cleanup || true
  [ -n "$xvfb_pid" ] && kill_own "$xvfb_pid"
  wan_down
  return "$rc"
}
trap wan_cleanup EXIT

# figure NAME VALUE UNIT: one figure line.
figure() { printf '%s %s %s\n' "$scenario.$1" "$2" "$3"; }
# within WHAT VALUE STRICT LOOSE: VALUE at most STRICT with WAN_STRICT=1,
# at most LOOSE otherwise.
within() {
  local what=$1 v=$2 lim=$4
  [ "$strict" = 1 ] && lim=$3
  awk -v v="$v" -v l="$lim" 'BEGIN { exit !(v <= l) }' || fail "$what: $v, more than $lim"
}
# val FILE NAME: a figure's value from a bench's output.
val() { awk -v n="$2" '$1 == n { print $2 }' "$1"; }
tech_run() { XDG_DATA_HOME=$work wan_exec tech "$@"; }

wan_up shop tech relay portal
host_of[shop]=shop
host_of[$tech]=tech
host_of[client]=tech
host_of[relay]=relay
host_of[portal]=portal

case $scenario in
  path) wan_delay shop 20 3; wan_delay tech 20 3 ;;
  loss) wan_delay shop 20; wan_delay tech 20; wan_loss shop 1 ;;
  outage20 | outage70) wan_delay shop 20; wan_delay tech 20 ;;
  soak)
    wan_delay shop 20
    wan_delay tech 20
    wan_loss shop 0.5
    export CHAIN_RELAY_ARGS="--drop-between 30000:60000"
    ;;
  uplink)
    [ -n "$PROBE" ] || fail "the uplink scenario needs the screen probe"
    wan_delay shop 20
    wan_delay tech 20
    wan_rate shop 2000 20000
    # The shop's display, with a window of noise on it.
    start_xvfb
    "$PROBE" busy 0 0 640 480 >"$work/probe.out" 2>"$work/probe.err" &
    probe_pid=$!
    wait_line "$work/probe.out" '^ready' "$probe_pid" "the noise window"
    ;;
  *) fail "unknown scenario $scenario" ;;
esac

chain_up --practice-volts 12.6
connect_car
note "linked over an 80 ms round trip ($scenario)"

# The download's floor: the same download on the practice device loaded
# here, plus one path round trip a block.
floor_ms() {  # path_rtt_ms
  local local_ms
  local_ms=$("$BENCH" flash --lib "$bin/libvantrel_practice_j2534.so" | awk '$1 == "flash_ms" { print $2 }')
  awk -v l="$local_ms" -v r="$1" 'BEGIN { printf "%.0f", l + 256 * r }'
}
# calls: J2534 calls against raw TCP round trips through the same relay
# (the path's round trip): 50 writes with their status, then 100 requests
# each timed until the module's answer is read back (the figure checked).
# The bench's own lines land in $work/calls.txt.
calls() {
  tech_run "$BENCH" roundtrip --lib "$LIB" --relay "$relay_tcp" --calls 50 --rounds 1 --answers 100 \
    >"$work/calls.txt" || { cat "$work/calls.txt" >&2; fail "a J2534 call failed"; }
  local ms='BEGIN { printf "%.2f", v / 1000 }' raw
  raw=$(val "$work/calls.txt" raw_roundtrip_p50_us)
  path_rtt_ms=$(awk -v v="$raw" "$ms")
  figure path_rtt_ms "$path_rtt_ms" ms
  figure write_p50_ms "$(awk -v v="$(val "$work/calls.txt" j2534_roundtrip_p50_us)" "$ms")" ms
  figure call_p50_ms "$(awk -v v="$(val "$work/calls.txt" j2534_answer_p50_us)" "$ms")" ms
  figure call_p99_ms "$(awk -v v="$(val "$work/calls.txt" j2534_answer_p99_us)" "$ms")" ms
  call_over_ms=$(awk -v a="$(val "$work/calls.txt" j2534_answer_p50_us)" -v b="$raw" \
    'BEGIN { printf "%.2f", (a - b) / 1000 }')
  figure call_p50_over_rtt_ms "$call_over_ms" ms
}
# none_refused: the car refused no block of the download (a wrong block
# counter: one lost, or out of order).
none_refused() {
  awk -v n="$(val "$work/flash.txt" flash_blocks_refused)" 'BEGIN { exit !(n == 0) }' ||
    fail "the car refused blocks: $(cat "$work/flash.txt")"
}
# flash: the module download; the car must have stored every block
# once (the bench fails otherwise).
flash() {
  tech_run "$BENCH" flash --lib "$LIB" >"$work/flash.txt" 2>&1 ||
    { cat "$work/flash.txt" >&2; fail "the download failed"; }
  flash_ms=$(val "$work/flash.txt" flash_ms)
  figure flash_ms "$flash_ms" ms
  none_refused
}

case $scenario in
  path)
    # The automatic quick scan of the connection completes (before the
    # factory software takes the device: it would cut the scan short).
    wait_state "$tech" '.conn.scan != null and .conn.scanning == false' "the quick scan" 120
    expect "$tech" "$SCAN_OK" "the quick scan read the practice car"
    calls
    within "a J2534 call's p50 over the path's round trip (ms)" "$call_over_ms" 2 40
    floor=$(floor_ms "$path_rtt_ms")
    flash
    figure flash_floor_ms "$floor" ms
    ratio=$(awk -v a="$flash_ms" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')
    figure flash_vs_floor_ratio "$ratio" ratio
    within "the download against its floor" "$ratio" 1.05 1.5
    ;;
  loss)
    calls
    floor=$(floor_ms "$path_rtt_ms")
    flash
    figure flash_floor_ms "$floor" ms
    ratio=$(awk -v a="$flash_ms" -v b="$floor" 'BEGIN { printf "%.3f", a / b }')
    figure flash_vs_floor_ratio "$ratio" ratio
    within "the download with 1 % loss against its floor" "$ratio" 1.3 2
    ;;
  outage20)
    floor=$(floor_ms 80)
    tech_run "$BENCH" flash --lib "$LIB" >"$work/flash.txt" 2>&1 &
    flash_pid=$!
    sleep 5
    wan_outage shop on
    note "the shop's link is cut"
    sleep 20
    wan_outage shop off
    note "the shop's link is back"
    wait "$flash_pid" || { flash_pid=; cat "$work/flash.txt" >&2; fail "the download across the outage failed"; }
    flash_pid=
    flash_ms=$(val "$work/flash.txt" flash_ms)
    none_refused
    figure flash_ms "$flash_ms" ms
    figure flash_blocks_repeated "$(val "$work/flash.txt" flash_blocks_repeated)" blocks
    # What the outage cost beyond its own 20 s.
    figure recovery_ms "$(awk -v a="$flash_ms" -v f="$floor" 'BEGIN { printf "%.0f", a - f - 20000 }')" ms
    api "$tech" GET /api/state
    state=$reply
    expect "$tech" '.conn.status == "connected"' "the connection rode the outage"
    # The recording, whole once the connection has ended, tells of the cut.
    ok "$tech" POST /api/disconnect '{"mode": "obd"}'
    wait_state "$tech" '.conn == null or .conn.status == "ended"' "the connection ended" 30
    rec=$(ls -t "$work/$tech/grabaciones/"*.jsonl.gz | head -n1)
    cut=$(zcat "$rec" | jq -r 'select(.what // "" | test("no respondió durante")) | .what' | head -n1)
    [ -n "$cut" ] || fail "the recording says nothing of the cut"
    secs=$(sed -E 's/.* durante ([0-9.]+) s.*/\1/' <<<"$cut")
    figure recorded_cut_s "$secs" s
    awk -v s="$secs" 'BEGIN { exit !(s >= 20 && s < 40) }' || fail "the recording's cut: $cut"
    ;;
  outage70)
    start_client "$LIB"
    cl_ok open
    cl_ok connect
    cl_ok write 000007E03E00
    wait_state shop "[.local[] | select(.id == \"$car\" and .busy)] | length == 1" "the device in use" 10
    wan_outage shop on
    note "the shop's link is cut for 70 s"
    t0=$(now_ms)
    # Both sides give up after 60 s without an answer, each with its text.
    wait_state "$tech" '.conn.status == "error"' "the technician's connection ended" 90
    expect "$tech" '.conn.error == "Se perdió la conexión con el taller."' "the technician's text"
    figure tech_gave_up_after_s "$((($(now_ms) - t0) / 1000))" s
    wait_state shop "[.local[] | select(.id == \"$car\" and (.busy | not)
      and .notice == \"Se perdió la conexión con el técnico.\")] | length == 1" "the shop told, the device free" 30
    figure shop_gave_up_after_s "$((($(now_ms) - t0) / 1000))" s
    # The factory software's next call fails instead of hanging.
    cl write 000007E03E00
    jq -e '.status != 0' >/dev/null <<<"$out" || fail "a call after the end succeeded: $out"
    cl close
    stop_client
    left=$((70000 - ($(now_ms) - t0)))
    [ "$left" -le 0 ] || sleep "$(awk -v l="$left" 'BEGIN { printf "%.1f", l / 1000 }')"
    wan_outage shop off
    note "the shop's link is back"
    # The device is free again: the technician connects anew and opens it.
    ok "$tech" POST /api/disconnect '{"mode": "obd"}'
    wait_remote
    connect_car
    start_client "$LIB"
    cl_ok open
    cl_ok connect
    cl_ok write 000007E03E00
    cl_ok close
    stop_client
    ;;
  uplink)
    # The screen too, next to the J2534 connection: the shop accepts it.
    wait_state shop '[.local[] | select(.mode == "screen")] | length == 1' "the screen listed" 30
    screen_id=$(jq -r '.local[] | select(.mode == "screen") | .id' <<<"$state")
    ok shop POST /api/share "$(jq -nc --arg id "$screen_id" '{id: $id, on: true}')"
    wait_state "$tech" ".remote | map(select(.id == \"$screen_id\")) | length == 1" "the screen in the remote list" 30
    ok "$tech" POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$screen_id" '{station: $s, id: $id}')"
    wait_state shop '[.requests[] | select(.mode == "screen")] | length == 1' "the screen request" 30
    req=$(jq -r '.requests[] | select(.mode == "screen") | .id' <<<"$state")
    ok shop POST /api/answer "$(jq -nc --arg id "$req" '{id: $id, accept: true}')"
    wait_state "$tech" '.screenConn.status == "connected" and .screenConn.screenOn' "the screen's picture" 90
    on_host "$tech"
    "${on[@]}" curl -sS -N -b "$work/$tech.jar" -o "$work/stream.bin" \
      "http://127.0.0.1:${eng_port[$tech]}/api/screen/stream" 2>"$work/stream.err" &
    stream_pid=$!
    # The calls are timed while pictures flow.
    deadline=$(($(now_ms) + 30000))
    until [ "$(stat -c %s "$work/stream.bin" 2>/dev/null || echo 0)" -gt 100000 ]; do
      [ "$(now_ms)" -lt "$deadline" ] || fail "no picture stream within 30 s: $(cat "$work/stream.err")"
      sleep 0.2
    done
    calls
    within "a J2534 call's p50 over the path's round trip under the screen (ms)" "$call_over_ms" 5 50
    # Both pages answer while the screen runs: the slowest of 20 state reads.
    for side in shop "$tech"; do
      slow=0
      for _ in $(seq 20); do
        t=$(now_ms)
        api "$side" GET /api/state
        [ "$status" = 200 ] || fail "$side: the state answered $status"
        d=$(($(now_ms) - t))
        [ "$d" -gt "$slow" ] && slow=$d
        sleep 0.1
      done
      figure "$([ "$side" = shop ] && echo shop || echo tech)_state_slowest_ms" "$slow" ms
      within "$side: the slowest state read (ms)" "$slow" 500 2000
    done
    got=$(stat -c %s "$work/stream.bin")
    figure screen_stream_bytes "$got" bytes
    [ "$got" -gt 100000 ] || fail "the screen sent little: $got bytes"
    kill_own "$stream_pid"
    stream_pid=
    ;;
  soak)
    minutes=${WAN_SOAK_MIN:-20}
    # use PID: resident kilobytes and open descriptors.
    use() { echo "$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status") $(ls "/proc/$1/fd" | wc -l)"; }
    shop_pid=${eng_pid[shop]}
    tech_pid=${eng_pid[$tech]}
    t0=$(now_ms)
    end=$((t0 + minutes * 60000))
    runs=0
    base_shop= base_tech=
    : >"$work/use.txt"
    while [ "$(now_ms)" -lt "$end" ]; do
      flash
      runs=$((runs + 1))
      echo "$((($(now_ms) - t0) / 1000)) $(use "$shop_pid") $(use "$tech_pid")" | tee -a "$work/use.txt"
      if [ -z "$base_shop" ] && [ $(($(now_ms) - t0)) -ge 60000 ]; then
        base_shop=$(use "$shop_pid")
        base_tech=$(use "$tech_pid")
      fi
    done
    figure downloads "$runs" runs
    figure relay_pairings "$(relay_pairings)" pairings
    [ -n "$base_shop" ] || fail "the soak ran less than a minute"
    last=$(tail -n1 "$work/use.txt")
    read -r _ rs fs rt ft <<<"$last"
    read -r brs bfs <<<"$base_shop"
    read -r brt bft <<<"$base_tech"
    for pair in "shop_rss $brs $rs" "shop_fds $bfs $fs" "tech_rss $brt $rt" "tech_fds $bft $ft"; do
      read -r name a b <<<"$pair"
      figure "${name}_after_1min" "$a" n
      figure "${name}_at_end" "$b" n
      awk -v a="$a" -v b="$b" 'BEGIN { exit !(b <= a * 1.1 + 2) }' || fail "$name grew from $a to $b"
    done
    ;;
esac
stop_engine "$tech"
finish_run

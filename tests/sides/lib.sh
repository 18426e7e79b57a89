# Helpers of the two-sided end-to-end tests (sourced by bash scripts).
#
# Real processes only: the dev portal, the relay, a shop engine and a
# technician engine, each engine with its own data folder and its own
# XDG_CONFIG_HOME, all on 127.0.0.1. The engines are driven through their
# local HTTP API as the page drives them: the token cookie set by the first
# page address, the "X-Vantrel: 1" header, and states read by polling
# "GET /api/state" until they show what is awaited (bounded waits, never a
# fixed sleep).
#
# The sourcing script sets `work` (a fresh folder) before calling anything.

# Waits until child PID has ended and sets `wait_rc` to its exit status. A
# wait cut short by a signal that this shell traps (status above 128 while
# the child still runs) waits again.
wait_child() {  # pid
  local again
  while :; do
    wait_rc=0
    wait "$1" 2>/dev/null || wait_rc=$?
    [ "$wait_rc" -le 128 ] && return 0
    if kill -0 "$1" 2>/dev/null; then continue; fi
    # It ended while the wait was being cut short: its own status, if the
    # shell still has it.
    again=0
    wait "$1" 2>/dev/null || again=$?
    [ "$again" -ne 127 ] && wait_rc=$again
    return 0
  done
}

# Signals a child of this shell (or of the subshell running this code, as
# in the demo) only: a pid whose process has ended may be someone else's.
kill_own() {  # pid [signal]
  [ "$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ')" = "$BASHPID" ] && kill "-${2:-TERM}" "$1" 2>/dev/null
  return 0
}

declare -A eng_pid eng_port eng_out eng_dir eng_wine
# With SIDES_OWN_GROUP=1 (the demo) every program starts in a process group
# of its own, so that Ctrl+C in the terminal reaches only the script, which
# then stops the programs in order.
launch=()
if [ "${SIDES_OWN_GROUP:-}" = 1 ]; then launch=(setsid); fi
relay_pid=
portal_pid=
relay_tcp=
relay_ws=
portal=
# On a network of the tests' own (tests/wan/rig.sh), each program may run on
# a host of the rig: host_of[NAME] names it for an engine NAME, "relay",
# "portal" or "client", and the relay and portal then listen on that host's
# address. Unset: everything on this machine's 127.0.0.1.
declare -A host_of=()
# The command prefix that runs a program on NAME's host (none without one).
on_host() {  # name
  on=()
  local h=${host_of[$1]:-}
  [ -n "$h" ] && on=(ip netns exec "$wan_prefix-$h")
  return 0
}
# The address NAME listens on.
listen_ip() {  # name
  local h=${host_of[$1]:-}
  if [ -n "$h" ]; then wan_ip "$h"; else echo 127.0.0.1; fi
}

# start_xvfb: an X display of the test's own (Xvfb picks a free number and
# reports it); sets xvfb_pid and DISPLAY. The caller ends it.
start_xvfb() {
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 5>&-
  wait_line "$work/display" '^[0-9]+$' "$xvfb_pid" "Xvfb"
  export DISPLAY=:$(head -n1 "$work/display")
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

note() { echo "-- $*"; }

# Milliseconds since 1970 (bash 5 EPOCHREALTIME, no external program).
now_ms() {
  local t=${EPOCHREALTIME/[.,]/}
  echo $((t / 1000))
}

# Stops every process this script started that is still running, shows
# the logs of a failed run, and removes the work folder.
sides_cleanup() {
  local rc=$?
  local n
  for n in "${!eng_pid[@]}"; do stop_engine "$n" kill; done
  stop_relay
  if [ -n "$portal_pid" ]; then
    kill_own "$portal_pid"
    wait_child "$portal_pid"
    portal_pid=
  fi
  if [ "$rc" -ne 0 ] && [ -n "${work:-}" ] && [ -d "$work" ]; then
    local f
    for f in "$work"/*/vantrel.log "$work"/relay*.log "$work"/portal.log; do
      [ -f "$f" ] || continue
      echo "---- ${f#"$work"/} (last lines)" >&2
      tail -n 40 "$f" >&2
    done
  fi
  [ -n "${work:-}" ] && rm -rf "$work"
  return "$rc"
}

# A loopback TCP port that nothing listens on now. Each port is handed out
# once per run.
declare -A ports_given
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    [ -n "${ports_given[$p]:-}" ] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      ports_given[$p]=1
      echo "$p"
      return 0
    fi
  done
  fail "no free port"
}

# Waits until FILE holds a line matching REGEX while process PID runs.
wait_line() {  # file regex pid what
  for _ in $(seq 400); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; fail "$4 ended early"; }
    sleep 0.05
  done
  cat "$1" >&2
  fail "$4 did not start"
}

# --- relay and portal ---

# start_relay [relay options...]: raw TCP and WebSocket rooms. Without
# RELAY_TCP_PORT / RELAY_WS_PORT set, on free ports; a restart passes the
# ports of the first start to come back on the same addresses.
relay_starts=0
start_relay() {
  relay_starts=$((relay_starts + 1))
  local log=$work/relay$relay_starts.log ip
  rm -f "$work/relay.addrs"
  on_host relay
  ip=$(listen_ip relay)
  "${launch[@]}" "${on[@]}" "$RELAY" --tcp "$ip:${RELAY_TCP_PORT:-0}" --ws "$ip:${RELAY_WS_PORT:-0}" \
    --listen-report "$work/relay.addrs" "$@" >"$work/relay.out" 2>"$log" &
  relay_pid=$!
  wait_line "$work/relay.addrs" '^ws ' "$relay_pid" "the relay"
  relay_tcp=$(awk '$1 == "tcp" { print $2 }' "$work/relay.addrs")
  relay_ws=ws://$(awk '$1 == "ws" { print $2 }' "$work/relay.addrs")
  RELAY_TCP_PORT=${relay_tcp##*:}
  RELAY_WS_PORT=${relay_ws##*:}
}

stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill_own "$relay_pid"
  wait_child "$relay_pid"
  relay_pid=
}

# How many pairings the relays of this run logged (every start's log): the
# first pairing of a link and one more after every drop.
relay_pairings() {
  cat "$work"/relay*.log 2>/dev/null | grep -c 'relay: paired room' || true
}

# add_user email role name: a portal user of the shop "Taller E2E" with a
# password made for this run, kept only in the 0600 file passwords.txt.
add_user() {
  local pw
  pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077; printf '%s %s\n' "$1" "$pw" >>"$work/passwords.txt")
  "$DEVPORTAL" adduser --users "$work/users.json" --email "$1" --password "$pw" \
    --name "$3" --role "$2" --shop 'Taller E2E' >/dev/null
}

password_of() { awk -v e="$1" '$1 == e { print $2 }' "$work/passwords.txt"; }

# start_portal [portal options...]
start_portal() {
  on_host portal
  "${launch[@]}" "${on[@]}" "$DEVPORTAL" --listen "$(listen_ip portal):0" --users "$work/users.json" "$@" \
    >"$work/portal.out" 2>"$work/portal.log" &
  portal_pid=$!
  wait_line "$work/portal.out" '^listening on ' "$portal_pid" "the dev portal"
  portal=$(sed -n 's/^listening on //p' "$work/portal.out")
}

# The end of a passing run: both engines stop cleanly (status 0, which a
# sanitizer build turns non-zero after a report), and no program of the run
# wrote a sanitizer report.
finish_run() {
  local n f
  for n in tech shop; do stop_engine "$n"; done
  stop_relay
  for f in "$work"/*.err "$work"/relay*.log "$work"/portal.log; do
    [ -f "$f" ] || continue
    if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|ERROR: LeakSanitizer' "$f"; then
      cat "$f" >&2
      fail "a sanitizer report in ${f#"$work"/}"
    fi
  done
}

# How many session ends the engines reported to the portal.
portal_ends() { grep -c 'devportal: POST /api/link/end 200' "$work/portal.log" || true; }

# --- engines ---

# start_engine NAME COMMAND... : starts an engine (native program, or a
# Windows one through wine-run: then the data folder is named the Windows
# way) with its own data folder and XDG_CONFIG_HOME, waits for its page
# address and opens it with its own cookie jar, as the window would.
start_engine() {
  local name=$1
  shift
  local dir=$work/$name data
  mkdir -p "$dir" "$work/$name-config"
  data=$dir
  eng_wine[$name]=
  case "$1" in *wine-run)
    data=$(winepath -w "$dir" 2>/dev/null)
    eng_wine[$name]=1
    ;;
  esac
  on_host "$name"
  XDG_CONFIG_HOME=$work/$name-config "${launch[@]}" "${on[@]}" "$@" --no-window --data "$data" --portal "$portal" \
    >"$work/$name.out" 2>"$work/$name.err" &
  eng_pid[$name]=$!
  eng_out[$name]=$work/$name.out
  eng_dir[$name]=$dir
  wait_line "$work/$name.out" '^http://127\.0\.0\.1:' "${eng_pid[$name]}" "engine $name"
  local url
  url=$(grep -m1 '^http://127\.0\.0\.1:' "$work/$name.out" | tr -d '\r')
  [[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?k=[0-9a-f]{48}$ ]] || fail "$name page address: $url"
  eng_port[$name]=${BASH_REMATCH[1]}
  local code
  code=$("${on[@]}" curl -sS -c "$work/$name.jar" -o /dev/null -w '%{http_code}' "$url")
  [ "$code" = 302 ] || fail "$name: the first page address answered $code"
  grep -q "vt${eng_port[$name]}" "$work/$name.jar" || fail "$name: no vt${eng_port[$name]} cookie"
}

# stop_engine NAME [kill|any]: a clean stop, and the exit status must be 0
# ("any": whatever it is); "kill" only ends it.
# Wine gives a program without a console of its own no Ctrl+C, so a
# Windows engine is always ended.
stop_engine() {
  local name=$1 pid=${eng_pid[$1]:-}
  [ -n "$pid" ] || return 0
  unset "eng_pid[$name]"
  if [ "${2:-}" = kill ] || [ -n "${eng_wine[$name]}" ]; then
    kill_own "$pid"
    wait_child "$pid"
    return 0
  fi
  # The engine stops on SIGTERM as on Ctrl+C (SIGINT, which a program
  # started in the background of a script may have ignored from its start).
  kill_own "$pid" TERM
  wait_child "$pid"
  [ "$wait_rc" -eq 0 ] || [ "${2:-}" = any ] || fail "engine $name ended with status $wait_rc"
}

# api NAME METHOD PATH [JSON]: one call as the page makes it; the reply's
# body lands in `reply` and its status in `status`.
api() {
  local name=$1 method=$2 path=$3
  local args=(-sS -b "$work/$name.jar" -H 'X-Vantrel: 1' -X "$method" -o "$work/reply" -w '%{http_code}')
  [ $# -ge 4 ] && args+=(-H 'Content-Type: application/json' --data-binary "$4")
  # curl ignores Ctrl+C, so that the demo's own handler (run once the call
  # returns) stops everything rather than a failed call.
  on_host "$name"
  status=$(
    trap '' INT
    "${on[@]}" curl "${args[@]}" "http://127.0.0.1:${eng_port[$name]}$path"
  ) || fail "$name: $method $path: curl failed"
  reply=$(cat "$work/reply")
}

# ok NAME METHOD PATH [JSON]: api, and the call must answer 200.
ok() {
  api "$@"
  [ "$status" = 200 ] || fail "$1: $2 $3 ${4:-} answered $status: $reply"
}

# wait_state NAME JQ_FILTER WHAT [SECONDS]: polls the state until the
# filter holds (the state is then in `state`).
wait_state() {
  local name=$1 filter=$2 what=$3 secs=${4:-60}
  local deadline=$(($(now_ms) + secs * 1000))
  while :; do
    api "$name" GET /api/state
    state=$reply
    if [ "$status" = 200 ] && jq -e "$filter" >/dev/null 2>&1 <<<"$state"; then return 0; fi
    [ "$(now_ms)" -lt "$deadline" ] || fail "$name: $what: not within $secs s; last state: $state"
    kill -0 "${eng_pid[$name]}" 2>/dev/null || fail "$name ended while waiting for: $what"
    sleep 0.2
  done
}

# expect NAME JQ_FILTER WHAT: the last state read (`state`) satisfies it.
expect() {
  jq -e "$2" >/dev/null 2>&1 <<<"$state" || fail "$1: $3; state: $state"
}

# wait_ends N WHAT: the portal has taken N session ends in all.
wait_ends() {
  local deadline=$(($(now_ms) + 30000))
  while [ "$(portal_ends)" -lt "$1" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "$2: the portal took $(portal_ends) session ends, want $1"
    sleep 0.2
  done
  [ "$(portal_ends)" -eq "$1" ] || fail "$2: the portal took $(portal_ends) session ends, want $1"
}

# sign_in NAME EMAIL ROLE: signs in through the page's API and sets the
# computer's role.
sign_in() {
  ok "$1" POST /api/login "$(jq -nc --arg e "$2" --arg p "$(password_of "$2")" '{email: $e, password: $p}')"
  ok "$1" POST /api/role "$(jq -nc --arg r "$3" '{role: $r}')"
  wait_state "$1" ".loggedIn and .pcRole == \"$3\" and .me.role == \"$3\"" "signed in as $3" 30
}

# The practice car's quick scan as the shop's practice device answers it.
PRACTICE_VIN=1FTFW1E51NFA00001
# shellcheck disable=SC2016
SCAN_OK='.conn.scan as $s
  | $s.vin == "1FTFW1E51NFA00001"
  and ($s.error // "") == ""
  and ([$s.modules[].addr] | sort) == ["241","716","720","726","730","737","760","7E0","7E1"]
  and ([$s.modules[] | select(.addr == "7E0") | .name] == ["PCM (powertrain)"])
  and ([$s.dtcs[] | select(.kind == "stored") | .module + " " + .code] | sort) == ["7E0 P0171","7E0 P0301"]
  and ([$s.dtcs[] | select(.kind == "uds") | .module + " " + .code] | sort)
      == ["241 B0081-00","241 B0092-00","726 B1318-00","726 U0155-00","730 B1342-11",
          "760 C0035-00","7E0 P0171-00","7E0 P0301-00","7E0 P0420-00"]
  and ([$s.dtcs[] | select(.code == "P0301-00") | .status] == [47])'

# The test client (tests/j2534/j2534_client.cc: $CLIENT), driven one command
# at a time: start_client LIBRARY starts it on a pass-thru library, cl sends
# it a command, stop_client ends it; kill_client_now (for a cleanup) ends it
# at once.
client_pid=
start_client() {
  on_host client
  coproc CL { XDG_DATA_HOME=$work exec "${on[@]}" "$CLIENT" "$1" 2>>"$work/client.err"; }
  client_pid=$CL_PID
}
# cl COMMAND...: sends a command; its JSON answer lands in `out`.
cl() {
  echo "$*" >&"${CL[1]}"
  IFS= read -r -t 60 out <&"${CL[0]}" || fail "the client gave no answer to: $*"
}
# cl_ok COMMAND...: and the call must succeed.
cl_ok() {
  cl "$@"
  jq -e '.status == 0' >/dev/null <<<"$out" || fail "client $*: $out"
}
stop_client() {
  [ -n "$client_pid" ] || return 0
  # The coproc's variables are gone once it has ended.
  if [ -n "${CL[1]:-}" ]; then eval "exec ${CL[1]}>&-"; fi
  wait_child "$client_pid"
  client_pid=
}
# In a failing script's cleanup: the client goes at once.
kill_client_now() {
  if [ -n "$client_pid" ]; then kill_own "$client_pid" KILL; fi
  stop_client
}

#!/usr/bin/env bash
# End to end: the dev portal and the desktop program as real processes. A
# user signs in through the local API with curl and reads the state; a
# second start keeps the identity, changes the token and is still signed in.
#
#   e2e.sh VANTREL VANTREL_DEVPORTAL
set -euo pipefail
vantrel=$1
devportal=$2

work=$(mktemp -d)
pids=()
cleanup() {
  # Only processes still running: a pid already waited for may belong to
  # somebody else by now.
  for p in $(jobs -pr); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The per-user protection secret of the saved session lives here, not in
# the real home folder.
export XDG_CONFIG_HOME=$work/config

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits until FILE has at least N lines (the program printed its address),
# at most 30 s (a sanitizer build on a busy machine starts slowly).
wait_lines() {  # file n pid
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; fail "process $3 ended early"; }
    sleep 0.05
  done
  fail "no address in $1 after 30 s"
}

"$devportal" adduser --users "$work/users.json" --email ana@taller.mx --password 'secreta 1' \
  --name 'Ana Taller' --role taller --shop 'Taller Norte' >/dev/null
grep -q 'secreta' "$work/users.json" && fail "the users file holds a password in the clear"

"$devportal" --listen 127.0.0.1:0 --users "$work/users.json" >"$work/portal.out" 2>&1 &
pids+=($!)
wait_lines "$work/portal.out" 1 "${pids[-1]}"
portal=$(sed -n 's/^listening on //p' "$work/portal.out")
[ -n "$portal" ] || fail "dev portal printed no address: $(cat "$work/portal.out")"

# An unknown option: usage and status 2.
set +e
"$vantrel" --no-window --nope >"$work/bad.out" 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "unknown option gave status $rc"
grep -q 'flag provided but not defined: -nope' "$work/bad.out" || fail "no error for the unknown option"
grep -q 'Usage of vantrel' "$work/bad.out" || fail "no usage for the unknown option"

start_vantrel() {  # out-file
  "$vantrel" --no-window --data "$work/data" --portal "$portal" >"$1" 2>"$1.err" &
  pids+=($!)
  vpid=${pids[-1]}
  wait_lines "$1" 2 "$vpid"
  [ "$(sed -n 1p "$1")" = "Vantrel listo. Abre esta dirección en el navegador:" ] || fail "first line: $(sed -n 1p "$1")"
  url=$(sed -n 2p "$1")
  [[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?k=([0-9a-f]{48})$ ]] || fail "page address: $url"
  port=${BASH_REMATCH[1]}
  token=${BASH_REMATCH[2]}
}

stop_vantrel() {
  kill -INT "$vpid"
  local rc=0
  wait "$vpid" || rc=$?
  [ "$rc" -eq 0 ] || fail "vantrel ended with status $rc"
}

api() {  # method path [body]
  local args=(-sS -b "$work/jar" -H 'X-Vantrel: 1' -H 'Content-Type: application/json' -X "$1")
  [ $# -ge 3 ] && args+=(--data-binary "$3")
  curl "${args[@]}" -w '\n%{http_code}' "http://127.0.0.1:$port$2"
}

start_vantrel "$work/v1.out"
token1=$token
key1=$(cat "$work/data/identity.key")
[[ $key1 =~ ^[0-9a-f]{128}$ ]] || fail "identity.key: $key1"

# The first page address sets the cookie and sends the browser to "/".
code=$(curl -sS -c "$work/jar" -o /dev/null -w '%{http_code}' "$url")
[ "$code" = 302 ] || fail "first page address answered $code"
grep -q "vt$port" "$work/jar" || fail "no vt$port cookie"
# Without the header the API refuses.
out=$(curl -sS -b "$work/jar" -w '\n%{http_code}' "http://127.0.0.1:$port/api/state")
[ "$(tail -n1 <<<"$out")" = 403 ] || fail "API without X-Vantrel: $out"

out=$(api POST /api/login '{"email":"ana@taller.mx","password":"mala"}')
[ "$(tail -n1 <<<"$out")" = 400 ] || fail "wrong password: $out"

out=$(api POST /api/login '{"email":"ana@taller.mx","password":"secreta 1"}')
[ "$(tail -n1 <<<"$out")" = 200 ] || fail "sign-in: $out"
out=$(api GET /api/state)
state=$(head -n -1 <<<"$out")
[ "$(jq -r .loggedIn <<<"$state")" = true ] || fail "state after sign-in: $state"
[ "$(jq -r .me.name <<<"$state")" = "Ana Taller" ] || fail "me: $state"
[ "$(jq -r .version <<<"$state")" = 1.1.2 ] || fail "version: $state"
[ -f "$work/data/session.bin" ] || fail "no session.bin"
grep -q "Vantrel 1.1.2 starting (data $work/data)" "$work/data/vantrel.log" || fail "no start line in the log"

stop_vantrel

# The second start: same identity, new token, still signed in.
start_vantrel "$work/v2.out"
[ "$token" != "$token1" ] || fail "the token did not change"
[ "$(cat "$work/data/identity.key")" = "$key1" ] || fail "the identity changed"
code=$(curl -sS -c "$work/jar" -o /dev/null -w '%{http_code}' "$url")
[ "$code" = 302 ] || fail "first page address answered $code"
for _ in $(seq 1 100); do
  state=$(api GET /api/state | head -n -1)
  [ "$(jq -r .me.name <<<"$state")" = "Ana Taller" ] && break
  sleep 0.1
done
[ "$(jq -r .loggedIn <<<"$state")" = true ] || fail "second start is signed out: $state"
[ "$(jq -r .me.name <<<"$state")" = "Ana Taller" ] || fail "second start did not confirm the user: $state"
# The old token no longer opens the page.
code=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/?k=$token1")
[ "$code" = 403 ] || fail "the old token answered $code"

out=$(api POST /api/logout)
[ "$(tail -n1 <<<"$out")" = 200 ] || fail "sign-out: $out"
[ -f "$work/data/session.bin" ] && fail "session.bin left after sign-out"
stop_vantrel
echo "engine e2e: ok"

#!/bin/sh
# The vantrel-devportal program as scripts drive it: adduser and its checks,
# the serving command line, the printed address, a sign-in with curl, and a
# clean stop on SIGTERM.
#   devportal_cli_test.sh PROGRAM
set -u
prog=$1
dir=$(mktemp -d)
pid=
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
cleanup() {
  if [ -n "$pid" ]; then kill_child "$pid"; wait "$pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# adduser: good users, then refusals that change nothing.
"$prog" adduser --users "$dir/users.json" --email taller@demo.test --password clave1 --name "Taller Norte" \
  --role taller --shop Norte >/dev/null || fail "adduser taller"
"$prog" adduser -users="$dir/users.json" -email=ana@demo.test -password=clave2 -name=Ana -role=tecnico \
  -shop=Norte -shop=Sur >/dev/null || fail "adduser with single dashes and ="
before=$(cat "$dir/users.json")
for bad in "--role admin --shop Norte" "--role taller --shop Norte --shop Sur" "--role tecnico"; do
  # shellcheck disable=SC2086
  if "$prog" adduser --users "$dir/users.json" --email x@demo.test --password p --name X $bad 2>/dev/null; then
    fail "adduser accepted: $bad"
  fi
done
[ "$before" = "$(cat "$dir/users.json")" ] || fail "a refused adduser changed the file"
grep -q clave1 "$dir/users.json" && fail "a password is in the users file"
mode=$(stat -c %a "$dir/users.json")
[ "$mode" = 600 ] || fail "users file mode $mode"

# Usage errors exit with 2.
"$prog" --listen 127.0.0.1:0 --users "$dir/users.json" --bogus 2>"$dir/usage"
[ $? -eq 2 ] || fail "unknown flag does not exit 2"
grep -q "flag provided but not defined: -bogus" "$dir/usage" || fail "no message for an unknown flag"
grep -q "usage:" "$dir/usage" || fail "no usage text"
"$prog" --users "$dir/users.json" 2>/dev/null
[ $? -eq 2 ] || fail "missing --listen does not exit 2"

# Serving on port 0 prints the bound address.
"$prog" --listen 127.0.0.1:0 --users "$dir/users.json" --relay relay.demo:443 --state "$dir/state.json" \
  >"$dir/out" 2>"$dir/err" &
pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$dir/out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$dir/err" >&2; fail "no address printed"; }
case $url in http://127.0.0.1:[0-9]*) ;; *) fail "odd address $url" ;; esac

curl -s -D "$dir/headers" -o "$dir/body" -X POST -H 'Content-Type: application/json' \
  -d '{"email":"taller@demo.test","password":"clave1"}' "$url/api/login" || fail "curl login"
grep -qi '^set-cookie: sid=' "$dir/headers" || fail "no sid cookie"
grep -q '"role":"taller"' "$dir/body" || fail "login body: $(cat "$dir/body")"
sid=$(sed -n 's/^[Ss]et-[Cc]ookie: sid=\([0-9a-f]*\).*/\1/p' "$dir/headers")
curl -s -H "Cookie: sid=$sid" "$url/api/state" | grep -q '"email":"taller@demo.test"' || fail "state with the session"
curl -s "$url/api/state" | grep -q '"me":null' || fail "state without a session"
grep -q "$sid" "$dir/state.json" && fail "the session id is in the state file"
grep -q "devportal: POST /api/login 200" "$dir/err" || fail "no request log line"
grep -q clave1 "$dir/err" && fail "a password reached the log"

kill -TERM "$pid"
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running after SIGTERM"
wait "$pid"
rc=$?
pid=
[ $rc -eq 0 ] || fail "exit status $rc after SIGTERM"
echo "devportal_cli_test: ok"

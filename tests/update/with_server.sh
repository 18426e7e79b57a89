#!/usr/bin/env bash
# Starts the HTTPS test server on a fresh folder, then runs the command
# with VANTREL_UPDATE_TEST_PORT (its port on 127.0.0.1, certificate for
# "localhost"), VANTREL_UPDATE_TEST_DIR (the folder it serves) and
# VANTREL_UPDATE_TEST_CA (its authority's PEM file).
#
#   with_server.sh TESTSERVER COMMAND [ARGS...]
set -euo pipefail
server=$1
shift
work=$(mktemp -d)
mkdir -p "$work/www"
coproc SRV { exec "$server" --dir "$work/www"; }
cleanup() {
  kill "$SRV_PID" 2>/dev/null || true
  wait "$SRV_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r word port <&"${SRV[0]}" || { echo "the test server did not start" >&2; exit 1; }
[ "$word" = listening ] || { echo "the test server said: $word $port" >&2; exit 1; }
export VANTREL_UPDATE_TEST_PORT=$port VANTREL_UPDATE_TEST_DIR=$work/www VANTREL_UPDATE_TEST_CA=$work/www/ca.pem
"$@"

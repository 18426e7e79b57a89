#!/usr/bin/env bash
# Runs a Windows test binary under Wine against a native dev portal on
# 127.0.0.1, whose users are those the engine tests expect.
#
#   wine_devportal.sh VANTREL_DEVPORTAL WINE_RUN TEST.exe [test arguments...]
set -euo pipefail
devportal=$1
wine_run=$2
shift 2

work=$(mktemp -d)
portal_pid=
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
cleanup() {
  [ -n "$portal_pid" ] && kill_child "$portal_pid" && wait "$portal_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$devportal" adduser --users "$work/users.json" --email ana@taller.mx --password secreta \
  --name 'Ana Taller' --role taller --shop 'Taller Norte' >/dev/null
"$devportal" adduser --users "$work/users.json" --email luis@tecnicos.mx --password secreta \
  --name 'Luis Técnico' --role tecnico --shop 'Taller Norte' >/dev/null
"$devportal" --listen 127.0.0.1:0 --users "$work/users.json" >"$work/portal.out" 2>&1 &
portal_pid=$!
for _ in $(seq 1 200); do
  grep -q '^listening on ' "$work/portal.out" && break
  sleep 0.05
done
addr=$(sed -n 's/^listening on //p' "$work/portal.out")
[ -n "$addr" ] || { cat "$work/portal.out" >&2; echo "the dev portal did not start" >&2; exit 1; }

export VANTREL_DEVPORTAL=$addr
"$wine_run" "$@"

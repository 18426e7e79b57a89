#!/bin/sh
# Runs the Windows build of devportal_test under Wine against the native dev
# portal, so that the WinHTTP client meets a real server process:
#   devportal_native_test.sh NATIVE_BIN_DIR TEST_EXE WINE_RUN
# The users are those of kUsers in devportal_test.cc.
set -eu
native=$1
test_exe=$2
wine_run=$3
portal="$native/vantrel-devportal"
if [ ! -x "$portal" ]; then
  echo "devportal_native_test: $portal is missing; build the dev preset first" >&2
  exit 1
fi
dir=$(mktemp -d)
pid=
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/testlib.sh"
cleanup() {
  if [ -n "$pid" ]; then kill_child "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

"$portal" adduser --users "$dir/users.json" --email norte@taller.test --password pw-norte --name "Taller Norte" --role taller --shop Norte >/dev/null
"$portal" adduser --users "$dir/users.json" --email sur@taller.test --password pw-sur --name "Taller Sur" --role taller --shop Sur >/dev/null
"$portal" adduser --users "$dir/users.json" --email ana@tecnico.test --password pw-ana --name "Ana Técnica" --role tecnico --shop Norte --shop Sur >/dev/null
"$portal" adduser --users "$dir/users.json" --email beto@tecnico.test --password pw-beto --name "Beto" --role tecnico --shop Sur >/dev/null
"$portal" adduser --users "$dir/users.json" --email caro@tecnico.test --password pw-caro --name "Caro" --role tecnico --shop Norte >/dev/null

"$portal" --listen 127.0.0.1:0 --users "$dir/users.json" --relay relay.test:443 >"$dir/out" 2>"$dir/err" &
pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$dir/out")
  [ -n "$url" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "devportal_native_test: the dev portal did not start" >&2
  cat "$dir/err" >&2
  exit 1
fi
echo "devportal_native_test: native dev portal at $url"
VANTREL_PORTAL_URL=$url "$wine_run" "$test_exe" --gtest_brief=1

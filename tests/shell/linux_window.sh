#!/usr/bin/env bash
# The Linux desktop program end to end, one set of processes for every
# check: on an Xvfb display of its own, `vantrel` opens its page in the
# system's chromium in app mode (the sign-in screen: the window titled
# "Vantrel", a screenshot that is not blank); a second start exits 0 and
# opens the first one's window again while the first keeps serving;
# `--install` registers the virtual scanner ("j2534Ready" on the state,
# "Vantrel" in the helper's listing) and `--uninstall` removes it again,
# leaving another device of the list alone; "/api/j2534/install" registers
# it too; closing the window ends the program with status 0.
#
#   linux_window.sh VANTREL VANTREL_VCI PROBE
#
# HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into the test's folder, so
# nothing of the real user's is read or written.
set -euo pipefail
VANTREL=$(realpath "$1")
VCI=$2
PROBE=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
. "$here/../sides/lib.sh"

command -v chromium >/dev/null || fail "no chromium on PATH"
xvfb_pid=
app_pid=
cleanup() {
  local rc=$?
  set +e
  # SIGTERM closes the window's browser too.
  if [ -n "$app_pid" ]; then
    kill_own "$app_pid"
    wait_child "$app_pid"
  fi
  if [ "$rc" -ne 0 ] && [ -f "$work/data/vantrel.log" ]; then
    echo "---- vantrel.log (last lines)" >&2
    tail -n 40 "$work/data/vantrel.log" >&2
  fi
  if [ -n "$xvfb_pid" ]; then
    kill_own "$xvfb_pid"
    wait_child "$xvfb_pid"
  fi
  rm -rf "$work"
  return "$rc"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/share
mkdir -p "$HOME" "$XDG_CONFIG_HOME/vantrel"
list=$XDG_CONFIG_HOME/vantrel/j2534.json
desktop=$XDG_DATA_HOME/applications/vantrel.desktop
# Another device of the user's, which installing and removing must keep.
printf '[{"id": "acme", "name": "Acme VCI", "vendor": "Acme", "library": "/opt/acme/libacme.so"}]\n' >"$list"

start_xvfb

args=(--data "$work/data" --portal "http://127.0.0.1:$(free_port)" --j2534 "127.0.0.1:$(free_port)")
"$VANTREL" "${args[@]}" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

note "the window: chromium in app mode on the page"
# The running copy keeps its page address in its lock file while it shows
# the window.
wait_line "$work/data/vantrel.lock" '^http://127\.0\.0\.1:' "$app_pid" "vantrel"
url=$(head -n1 "$work/data/vantrel.lock")
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?k=[0-9a-f]{48}$ ]] || fail "page address: $url"
eng_pid[app]=$app_pid
eng_port[app]=${BASH_REMATCH[1]}
[ "$(curl -sS -c "$work/app.jar" -o /dev/null -w '%{http_code}' "$url")" = 302 ] || fail "the page address"
[ "$(stat -c %a "$work/data/vantrel.lock")" = 600 ] || fail "the lock file is not 0600"

windows() { xdotool search --onlyvisible --name '^Vantrel$' 2>/dev/null || true; }
wait_windows() {  # count
  local deadline=$(($(now_ms) + 30000))
  until [ "$(windows | wc -l)" -ge "$1" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "no $1 window(s) titled Vantrel: $(xdotool search --name . getwindowname %@ 2>/dev/null | sort -u | tr '\n' '|')"
    kill -0 "$app_pid" 2>/dev/null || fail "vantrel ended"
    sleep 0.1
  done
}
wait_windows 1
win=$(windows | head -n1)
eval "$(xdotool getwindowgeometry --shell "$win")"
note "window $win: ${WIDTH}x${HEIGHT} at $X,$Y"
[ "$WIDTH" -ge 1000 ] && [ "$HEIGHT" -ge 600 ] || fail "the window is ${WIDTH}x${HEIGHT}"
[ "$(pgrep -P "$app_pid" -x chromium | wc -l)" -ge 1 ] || fail "the window is not vantrel's chromium"
pgrep -a -P "$app_pid" | grep -q -- '--app=http://127.0.0.1:' || fail "chromium is not in app mode"
if [ "$(id -u)" = 0 ]; then
  pgrep -a -P "$app_pid" | grep -q -- '--no-sandbox' || fail "root, and chromium has its sandbox"
fi
# The sign-in screen, once painted: text and controls make many colours; a
# blank window has one or two.
deadline=$(($(now_ms) + 30000))
while :; do
  colours=$("$PROBE" shot "$work/shot.ppm" "$X" "$Y" "$WIDTH" "$HEIGHT" | awk '{ print $2 }')
  [ "$colours" -ge 32 ] && break
  [ "$(now_ms)" -lt "$deadline" ] || fail "the window shows $colours colours only"
  sleep 0.2
done
note "screenshot: $colours colours"
[ -z "${LINUX_WINDOW_SHOT:-}" ] || cp "$work/shot.ppm" "$LINUX_WINDOW_SHOT"
wait_state app '.loggedIn == false' "signed out" 10

note "a second start ends with 0 and opens the first one's window again"
start=$(now_ms)
"$VANTREL" "${args[@]}" >"$work/second.out" 2>&1 || fail "the second start ended with $?: $(cat "$work/second.out")"
note "the second start took $(($(now_ms) - start)) ms"
wait_windows 2
ok app GET /api/state
kill -0 "$app_pid" || fail "the first copy ended"

note "--install: the desktop entry, the icon, the virtual scanner"
expect_ready() {  # true|false what
  wait_state app ".j2534Ready == $1" "$2" 10
}
expect_ready false "not registered at first"
"$VANTREL" --install >"$work/install.out" 2>&1 || fail "--install: $(cat "$work/install.out")"
grep -qx "Exec=\"$VANTREL\"" "$desktop" || fail "desktop entry: $(cat "$desktop")"
[ -s "$XDG_DATA_HOME/icons/hicolor/48x48/apps/vantrel.png" ] || fail "no icon"
[ "$(stat -c %a "$list")" = 600 ] || fail "the device list is not 0600"
expect_ready true "registered by --install"
listing=$("$VCI" -list)
jq -e 'map(.name) | index("Vantrel") and index("Acme VCI")' >/dev/null <<<"$listing" ||
  fail "the helper's listing: $listing"

note "--uninstall removes what it made, and only that"
"$VANTREL" --uninstall >"$work/uninstall.out" 2>&1 || fail "--uninstall: $(cat "$work/uninstall.out")"
[ ! -e "$desktop" ] || fail "the desktop entry stayed"
[ ! -e "$XDG_DATA_HOME/icons/hicolor/48x48/apps/vantrel.png" ] || fail "the icon stayed"
[ "$(jq -c 'map(.id)' "$list")" = '["acme"]' ] || fail "the list after --uninstall: $(cat "$list")"
expect_ready false "removed by --uninstall"
[ -d "$work/data" ] || fail "the data folder went"

note "/api/j2534/install registers it from the page"
ok app POST /api/j2534/install '{}'
expect_ready true "registered from the page"
"$VCI" -list | jq -e 'map(.name) | index("Vantrel")' >/dev/null || fail "the helper does not list it"

note "closing the window ends the program with status 0"
for w in $(windows); do
  "$PROBE" close "$w"
done
deadline=$(($(now_ms) + 20000))
while kill -0 "$app_pid" 2>/dev/null; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "vantrel still runs after its window closed"
  sleep 0.1
done
wait_child "$app_pid"
app_pid=
[ "$wait_rc" -eq 0 ] || fail "vantrel ended with $wait_rc"
grep -q 'window: closed' "$work/data/vantrel.log" || fail "no closed window in the log"
grep -q 'vantrel: stopped' "$work/data/vantrel.log" || fail "no orderly stop in the log"
[ ! -s "$work/data/vantrel.lock" ] || fail "the page address stayed in the lock file"
if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|ERROR: LeakSanitizer' "$work/app.err"; then
  cat "$work/app.err" >&2
  fail "a sanitizer report"
fi
note "ok"

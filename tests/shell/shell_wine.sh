#!/usr/bin/env bash
# The Windows program's own life under Wine, in a prefix of its own (the
# test writes the user's shortcuts, the list of programs and the machine's
# J2534 device list, which no other test may see): a start from a download
# folder installs it and starts the installed copy, which serves its page;
# a second copy meets the first through the mutex; the virtual scanner's
# registration is reported as failed when Wine's PowerShell (a stub) did
# nothing, and seen once the registry holds what the script writes; the
# uninstall removes what the program made and nothing else.
#
#   shell_wine.sh VANTREL_EXE DLL64 DLL32 VCI32_EXE PROBE32_EXE ICON PREFIX
set -euo pipefail
EXE=$1 DLL64=$2 DLL32=$3 VCI32=$4 PROBE32=$5 ICON=$6
export WINEPREFIX=$7 WINEDEBUG=-all
# No menus on the host for the Start-menu shortcut; no Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
work=$(mktemp -d)
note() { echo "shell_wine: $*" >&2; }
fail() {
  echo "shell_wine: FAIL: $*" >&2
  for f in "$work"/*.log "$work"/*.err; do [ -f "$f" ] && { echo "== $f" >&2; tail -20 "$f" >&2; }; done
  [ -n "${logdir:-}" ] && [ -f "$logdir/vantrel.log" ] && { echo "== vantrel.log" >&2; tail -20 "$logdir/vantrel.log" >&2; }
  exit 1
}
cleanup() {
  local rc=$?
  set +e
  wineserver -k 2>/dev/null
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

# The prefix: made once per build folder (the first run takes half a
# minute); every run starts from what the program has not touched.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  note "making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null || true
  wineserver -w
fi
wineserver -k 2>/dev/null || true
c=$WINEPREFIX/drive_c
user=$(ls "$c/users" | grep -vx Public | head -1)
home=$c/users/$user
# Wine points the desktop at the Unix home: make it a folder of the prefix.
[ -L "$home/Desktop" ] && rm "$home/Desktop"
mkdir -p "$home/Desktop"
local_app=$home/AppData/Local
roaming=$home/AppData/Roaming
inst=$local_app/Programs/Vantrel
logdir=$local_app/Vantrel
startlnk="$roaming/Microsoft/Windows/Start Menu/Programs/Vantrel.lnk"
desklnk=$home/Desktop/Vantrel.lnk
progfiles="$c/Program Files/Vantrel"
ukey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel'
dkey='HKLM\SOFTWARE\PassThruSupport.04.04\Vantrel'
rm -rf "$inst" "$logdir" "$startlnk" "$desklnk" "$progfiles" "$local_app/Programs/otro.txt"
for k in "$ukey" "$dkey"; do
  for v in /reg:32 /reg:64; do wine reg delete "$k" /f $v >/dev/null 2>&1 </dev/null || true; done
done

# The window's last fallback hands the page to the system's browser: here
# a stand-in that keeps the address.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOS
#!/bin/sh
echo "\$1" >>"$work/opened"
EOS
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

mkdir -p "$c/descargas"
cp "$EXE" "$c/descargas/Vantrel.exe"
download='C:\descargas\Vantrel.exe'
installed_w='C:\users\'"$user"'\AppData\Local\Programs\Vantrel\Vantrel.exe'

note "an unknown option: usage and status 2, nothing installed"
st=0
wine "$download" --no-such-option </dev/null >"$work/usage.log" 2>&1 || st=$?
[ "$st" = 2 ] || fail "unknown option: status $st"
grep -q "Usage of vantrel" "$work/usage.log" || fail "no usage text"
[ ! -e "$inst" ] || fail "an unknown option installed the program"

note "a start from the download folder installs and starts the installed copy"
st=0
wine "$download" </dev/null >"$work/first.log" 2>&1 || st=$?
[ "$st" = 0 ] || fail "first start: status $st"
cmp -s "$EXE" "$inst/Vantrel.exe" || fail "the installed program is not a copy"
cmp -s "$ICON" "$inst/Vantrel.ico" || fail "the icon file is not the carried icon"
[ -s "$startlnk" ] || fail "no Start-menu shortcut"
[ -s "$desklnk" ] || fail "no desktop shortcut"
wine reg query "$ukey" </dev/null | tr -d '\r' >"$work/uninstall.reg" 2>&1 || fail "no uninstall entry"
size_kb=$(($(stat -c %s "$EXE") / 1024 + 3000))
inst_w='C:\users\'"$user"'\AppData\Local\Programs\Vantrel'
for want in "DisplayName    REG_SZ    Vantrel" "DisplayVersion    REG_SZ    1.1.2" \
  "Publisher    REG_SZ    Kestrava LLC" "DisplayIcon    REG_SZ    $inst_w\\Vantrel.ico" \
  "InstallLocation    REG_SZ    $inst_w" "UninstallString    REG_SZ    \"$installed_w\" --uninstall" \
  "URLInfoAbout    REG_SZ    https://" "NoModify    REG_DWORD    0x1" "NoRepair    REG_DWORD    0x1" \
  "EstimatedSize    REG_DWORD    $(printf '0x%x' $size_kb)"; do
  grep -qF "    $want" "$work/uninstall.reg" || fail "uninstall entry lacks: $want"
done

note "the installed copy serves its page (opened in the system's browser)"
for _ in $(seq 100); do [ -s "$work/opened" ] && break; sleep 0.2; done
url=$(head -1 "$work/opened" 2>/dev/null | tr -d '\r')
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/\?k=[0-9a-f]{48}$ ]] || fail "the page address: '$url'"
port=${BASH_REMATCH[1]}
code=$(curl -sS -c "$work/jar" -o /dev/null -w '%{http_code}' "$url")
[ "$code" = 302 ] || fail "the page address answered $code"
api() { curl -sS -b "$work/jar" -H 'X-Vantrel: 1' "$@"; }
api "http://127.0.0.1:$port/api/state" >"$work/state.json" || fail "no state"
jq -e '.j2534Ready == false' "$work/state.json" >/dev/null || fail "j2534Ready before: $(cat "$work/state.json")"
grep -q "Vantrel 1.1.2 starting" "$logdir/vantrel.log" || fail "no log in the default data folder"

note "a second copy finds the first through the mutex and ends"
for prog in "$installed_w --installed" "$download"; do
  st=0
  # shellcheck disable=SC2086
  timeout 60 wine $prog </dev/null >"$work/second.log" 2>&1 || st=$?
  [ "$st" = 0 ] || fail "second copy ($prog): status $st"
done
[ "$(grep -c "starting" "$logdir/vantrel.log")" = 1 ] || fail "a second copy started an engine"
code=$(curl -sS -b "$work/jar" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
[ "$code" = 200 ] || fail "the first copy stopped serving ($code)"

note "registration: a script that did nothing is a failure"
api -X POST "http://127.0.0.1:$port/api/j2534/install" >"$work/install.json" || fail "install call"
jq -e '.error | test("no guardó el registro")' "$work/install.json" >/dev/null ||
  fail "the stub PowerShell's install: $(cat "$work/install.json")"
[ ! -e "$local_app/Vantrel/setup/VantrelJ2534_32.dll" ] || fail "a staged library stayed"

note "registration: the registry written as the script writes it"
mkdir -p "$progfiles"
cp "$DLL32" "$progfiles/VantrelJ2534_32.dll"
cp "$DLL64" "$progfiles/VantrelJ2534_64.dll"
for v in 32 64; do
  k=$dkey
  wine reg add "$k" /v Name /t REG_SZ /d Vantrel /f /reg:$v </dev/null >/dev/null
  wine reg add "$k" /v Vendor /t REG_SZ /d Kestrava /f /reg:$v </dev/null >/dev/null
  wine reg add "$k" /v FunctionLibrary /t REG_SZ /d "C:\\Program Files\\Vantrel\\VantrelJ2534_$v.dll" /f \
    /reg:$v </dev/null >/dev/null
  for p in CAN ISO15765 J1850VPW J1850PWM ISO9141 ISO14230; do
    wine reg add "$k" /v $p /t REG_DWORD /d 1 /f /reg:$v </dev/null >/dev/null
  done
done
api "http://127.0.0.1:$port/api/state" >"$work/state.json" || fail "no state"
jq -e '.j2534Ready == true' "$work/state.json" >/dev/null || fail "j2534Ready after: $(jq -c .j2534Ready "$work/state.json")"
wine "$VCI32" -list </dev/null 2>"$work/vci.err" | tr -d '\r' >"$work/vci.json" || fail "vantrel-vci -list"
jq -e 'any(.[]; .name == "Vantrel" and .vendor == "Kestrava")' "$work/vci.json" >/dev/null ||
  fail "the helper's listing: $(cat "$work/vci.json")"
lib=$(wine reg query "$dkey" /v FunctionLibrary /reg:32 </dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
st=0
wine "$PROBE32" probe --lib "$lib" --json </dev/null 2>"$work/probe.err" | tr -d '\r' >"$work/probe.json" || st=$?
# Ours, loaded: with no shop linked it refuses the open with its own text.
[ "$st" != 3 ] && jq -e '.calls[0].fn == "PassThruOpen" and (.calls[0].lastError | test("^Abre Vantrel"))' \
  "$work/probe.json" >/dev/null ||
  fail "the 32-bit probe did not load $lib (status $st): $(cat "$work/probe.json")"

note "uninstall: what the program made goes, nothing else"
# Wine's taskkill finds no process; the Unix process of this prefix's
# installed copy is ended instead.
for pid in $(pgrep -f '^C:\\users\\.*\\Programs\\Vantrel\\Vantrel.exe' || true); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && kill "$pid"
done
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" || break; sleep 0.2; done
! curl -s -o /dev/null "http://127.0.0.1:$port/" || fail "the installed copy did not end"
echo mine >"$inst/otro.txt"
echo mine >"$local_app/Programs/otro.txt"
(wine "$installed_w" --uninstall </dev/null >"$work/uninstall.log" 2>&1; echo $? >"$work/uninstall.rc") &
for title in "Quitar Vantrel" "Vantrel"; do
  w=$(timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -1) || fail "no box '$title'"
  # (No window manager on the test display: focus, not activation.)
  xdotool windowfocus --sync "$w"
  xdotool key --clearmodifiers Return
done
wait
[ "$(cat "$work/uninstall.rc")" = 0 ] || fail "uninstall status $(cat "$work/uninstall.rc")"
for _ in $(seq 50); do [ ! -e "$inst/Vantrel.exe" ] && break; sleep 0.2; done
[ ! -e "$inst/Vantrel.exe" ] || fail "the program stayed"
[ ! -e "$inst/Vantrel.ico" ] || fail "the icon stayed"
[ ! -e "$startlnk" ] && [ ! -e "$desklnk" ] || fail "a shortcut stayed"
[ ! -e "$logdir" ] || fail "the data folder stayed"
! wine reg query "$ukey" </dev/null >/dev/null 2>&1 || fail "the uninstall entry stayed"
[ -f "$inst/otro.txt" ] && [ -f "$local_app/Programs/otro.txt" ] || fail "a file of the user's went"
note "ok"

#!/bin/sh
# vantrel-vci as its parent meets it: exit codes, standard error lines, the
# device list, and J2534 RPC on its standard streams, with the practice
# vendor library installed as a scan tool (the JSON list on Linux, the
# registry's 32-bit view under Wine), one library that is not there and one
# that is not a J2534 library.
#   helper_test.sh PRACTICE_LIB NOT_J2534_LIB COMMAND...
# COMMAND runs the program (under Wine in the Windows builds).
set -u
practice=$1 notj2534=$2
shift 2
tmp=$(mktemp -d)
fail=0
key='HKLM\SOFTWARE\PassThruSupport.04.04'
case "$1" in
  *wine-run)
    wine=$1
    reg() { "$wine" reg "$@" /reg:32 >/dev/null 2>&1 </dev/null; }
    cleanup() {
      for k in practice broken missing nolib binlib; do reg delete "$key\\vantrel-test-$k" /f; done
      rm -rf "$tmp"
    }
    trap cleanup EXIT
    cleanup; tmp=$(mktemp -d)
    lib=$(winepath -w "$practice" 2>/dev/null)
    broken=$(winepath -w "$notj2534" 2>/dev/null)
    missing='C:\nonexistent\none.dll'
    reg add "$key\\vantrel-test-practice" /v Name /d "Vantrel practica" /f
    reg add "$key\\vantrel-test-practice" /v Vendor /d Vantrel /f
    reg add "$key\\vantrel-test-practice" /v FunctionLibrary /d "$lib" /f
    reg add "$key\\vantrel-test-broken" /v Name /d Roto /f
    reg add "$key\\vantrel-test-broken" /v FunctionLibrary /d "$broken" /f
    # A value of the wrong type counts as empty: the key name is the name.
    reg add "$key\\vantrel-test-missing" /v Name /t REG_DWORD /d 7 /f
    reg add "$key\\vantrel-test-missing" /v FunctionLibrary /t REG_EXPAND_SZ /d "$missing" /f
    # No library, or one that is not a text: not listed.
    reg add "$key\\vantrel-test-nolib" /v Name /d "Sin biblioteca" /f
    reg add "$key\\vantrel-test-binlib" /v FunctionLibrary /t REG_BINARY /d 43003a00 /f
    ;;
  *)
    trap 'rm -rf "$tmp"' EXIT
    missing=/nonexistent/libnone.so
    mkdir -p "$tmp/cfg/vantrel"
    cat >"$tmp/cfg/vantrel/j2534.json" <<JSON
[{"id": "vantrel-test-practice", "name": "Vantrel practica", "vendor": "Vantrel", "library": "$practice"},
 {"id": "vantrel-test-broken", "name": "Roto", "library": "$notj2534"},
 {"id": "vantrel-test-missing", "name": 7, "library": "$missing"}]
JSON
    export XDG_CONFIG_HOME=$tmp/cfg
    ;;
esac

check() {  # name, want status, got status, want stderr (a prefix with a trailing *), stderr file
  if [ "$2" != "$3" ]; then
    echo "$1: exit status $3, want $2"
    fail=1
  fi
  # Windows programs end their standard error lines with CR LF.
  got=$(tr -d '\r' <"$5")
  case "$4" in
    *\*) case "$got" in "${4%\*}"*) ;; *) echo "$1: standard error \"$got\", want \"$4\""; fail=1 ;; esac ;;
    *) [ "$4" = "$got" ] || { echo "$1: standard error \"$got\", want \"$4\""; fail=1; } ;;
  esac
}

st=0; "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "no mode" 2 "$st" "vantrel-vci is started by the Vantrel app; it is not meant to be opened by hand." "$tmp/err"

st=0; "$@" -list </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "-list" 0 "$st" "" "$tmp/err"
got=$(tr -d '\r' <"$tmp/out" | jq -c '[.[] | select(.id | startswith("vantrel-test-"))] | sort_by(.id)')
want='[{"id":"vantrel-test-broken","name":"Roto","vendor":""},{"id":"vantrel-test-missing","name":"vantrel-test-missing","vendor":""},{"id":"vantrel-test-practice","name":"Vantrel practica","vendor":"Vantrel"}]'
[ "$got" = "$want" ] || { echo "-list printed $(cat "$tmp/out")"; fail=1; }

st=0; "$@" -serve o-0123456789ab </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "-serve unknown" 2 "$st" "vantrel-vci: that VCI isn't installed on this computer any more" "$tmp/err"

st=0; "$@" -j2534 vantrel-test-broken </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "-j2534 not J2534" 2 "$st" "vantrel-vci: its driver has no PassThruGetLastError: it isn't a J2534 04.04 driver" "$tmp/err"

st=0; "$@" -serve vantrel-test-missing </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "-serve missing library" 2 "$st" "vantrel-vci: its driver didn't load ($missing): *" "$tmp/err"

# Open (type 02, id 1), then the end of the input: the reply to the open
# comes first; battery frames may follow it.
want=0000000f820000000100000000000000000001
for dev in practice vantrel-test-practice; do
  st=0
  printf '\000\000\000\005\002\000\000\000\001' | "$@" -j2534 $dev >"$tmp/out" 2>"$tmp/err" || st=$?
  check "-j2534 $dev" 0 "$st" "" "$tmp/err"
  got=$(head -c 19 "$tmp/out" | od -An -tx1 | tr -d ' \n')
  [ "$got" = "$want" ] || { echo "-j2534 $dev replied $got, want $want"; fail=1; }
done

[ $fail = 0 ] && echo ok
exit $fail

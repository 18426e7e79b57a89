#!/bin/sh
# vantrel-j2534 probe as a shop runs it: its JSON and text on the practice
# vendor library, its exit status and message for a library that does not
# load and for one that is not a J2534 library.
#   probe_test.sh PRACTICE_LIB NOEXPORTS_LIB|- COMMAND...
# COMMAND runs the program (under Wine in the Windows builds); with "-" the
# libraries that are not J2534 libraries are not tried.
set -u
practice=$1 noexports=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

st=0; "$@" probe --lib "$practice" --json >"$tmp/out" 2>"$tmp/err" || st=$?
[ $st = 0 ] || { echo "probe --json: exit status $st"; cat "$tmp/err"; fail=1; }
# The VIN, the codes, the battery and versions; every call answered 0 or,
# for a read, "nothing arrived"; opened first and closed last.
jq -e '.vin == "1FTFW1E51NFA00001"
  and ([.dtcs[] | .module + " " + .code + " " + .kind] == ["7E0 P0301 stored", "7E0 P0171 stored"])
  and .volts == 12.4
  and .versions == {"firmware": "Carro de practica 1.0", "dll": "Vantrel practica", "api": "04.04"}
  and .missing == [] and (has("error") | not)
  and .calls[0].fn == "PassThruOpen" and .calls[-1].fn == "PassThruClose"
  and ([.calls[].fn] | index("PassThruDisconnect")) != null
  and all(.calls[]; .status == 0 or (.fn == "PassThruReadMsgs" and (.status == 9 or .status == 16)))' \
  "$tmp/out" >/dev/null || { echo "probe --json printed:"; cat "$tmp/out"; fail=1; }

st=0; "$@" probe --lib "$practice" >"$tmp/out" 2>"$tmp/err" || st=$?
[ $st = 0 ] || { echo "probe: exit status $st"; fail=1; }
grep -q "^VIN  *1FTFW1E51NFA00001" "$tmp/out" && grep -q "^codes  *P0301 (7E0), P0171 (7E0)" "$tmp/out" &&
  grep -q "^  PassThruOpen  *0 STATUS_NOERROR" "$tmp/out" || { echo "probe printed:"; cat "$tmp/out"; fail=1; }

st=0; "$@" probe >"$tmp/out" 2>"$tmp/err" || st=$?
[ $st = 2 ] || { echo "probe without --lib: exit status $st, want 2"; fail=1; }

if [ "$noexports" != - ]; then
  expect() {  # library, want status, want text on standard error, COMMAND...
    lib=$1 want=$2 text=$3
    shift 3
    st=0; "$@" probe --lib "$lib" --json >"$tmp/out" 2>"$tmp/err" || st=$?
    [ $st = "$want" ] || { echo "probe --lib $lib: exit status $st, want $want"; fail=1; }
    grep -qF "$text" "$tmp/err" || { echo "probe --lib $lib: standard error $(cat "$tmp/err"), want $text"; fail=1; }
    jq -e '.vin == null and (.error | length > 0)' "$tmp/out" >/dev/null ||
      { echo "probe --lib $lib printed:"; cat "$tmp/out"; fail=1; }
  }
  expect "$tmp/none.so" 3 "$tmp/none.so didn't load: " "$@"
  expect "$noexports" 3 "$noexports has no PassThruConnect: it isn't a J2534 04.04 library" "$@"
fi

[ $fail = 0 ] && echo ok
exit $fail

#!/bin/sh
# vantrel-vci as its parent meets it: exit codes, standard error lines, and
# J2534 RPC on its standard streams.
# The arguments are the command that runs the program (under Wine in the
# Windows builds).
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

check() {  # name, want status, got status, want stderr, stderr file
  if [ "$2" != "$3" ]; then
    echo "$1: exit status $3, want $2"
    fail=1
  fi
  # Windows programs end their standard error lines with CR LF.
  got=$(tr -d '\r' <"$5")
  if [ "$4" != "$got" ]; then
    echo "$1: standard error \"$got\", want \"$4\""
    fail=1
  fi
}

st=0; "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "no mode" 2 "$st" "vantrel-vci is started by the Vantrel app; it is not meant to be opened by hand." "$tmp/err"

st=0; "$@" -list </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "-list" 0 "$st" "" "$tmp/err"
[ "$(cat "$tmp/out")" = "[]" ] || { echo "-list printed $(cat "$tmp/out")"; fail=1; }

st=0; "$@" -serve o-0123456789ab </dev/null >"$tmp/out" 2>"$tmp/err" || st=$?
check "-serve unknown" 2 "$st" "vantrel-vci: that VCI isn't installed on this computer any more" "$tmp/err"

# Open (type 02, id 1), then the end of the input: the reply to the open
# comes first; battery frames may follow it.
st=0
printf '\000\000\000\005\002\000\000\000\001' | "$@" -j2534 practice >"$tmp/out" 2>"$tmp/err" || st=$?
check "-j2534 practice" 0 "$st" "" "$tmp/err"
got=$(head -c 19 "$tmp/out" | od -An -tx1 | tr -d ' \n')
want=0000000f820000000100000000000000000001
[ "$got" = "$want" ] || { echo "-j2534 practice replied $got, want $want"; fail=1; }

[ $fail = 0 ] && echo ok
exit $fail

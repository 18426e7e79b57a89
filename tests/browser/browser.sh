#!/usr/bin/env bash
# The browser suite: the page in Debian's chromium (through Playwright),
# against real processes (the dev portal, the relay, a shop engine with the
# practice car and a technician engine, started as the link-sides tests
# start them) and against a tiny fake engine for crafted states. Both test
# files run at once under node's test runner. Screenshots land in
# build/browser-shots (or VANTREL_SHOTS).
#
#   browser.sh VANTREL_DEVPORTAL VANTREL_RELAY VANTREL
set -euo pipefail
DEVPORTAL=$1
RELAY=$2
VANTREL=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/playwright-core" ] || { echo "browser: run scripts/setup first (npm ci in tests/browser)" >&2; exit 1; }

work=$(mktemp -d)
. "$here/../sides/lib.sh"
trap sides_cleanup EXIT

# The technician's name holds markup, which the shop's page must show as text.
tech_name='Técnico <b>E2E</b> & "Cía"'
add_user taller@e2e.test taller 'Taller E2E'
add_user tecnico@e2e.test tecnico "$tech_name"

start_relay
start_portal --relay "$relay_ws"
start_engine shop "$VANTREL" --practice
start_engine tech "$VANTREL" --j2534 "127.0.0.1:$(free_port)"
page_url() { grep -m1 '^http://127\.0\.0\.1:' "$work/$1.out" | tr -d '\r'; }

export SHOP_URL TECH_URL SHOP_PID TECH_PID TECH_NAME PASSWORDS
SHOP_URL=$(page_url shop)
TECH_URL=$(page_url tech)
SHOP_PID=${eng_pid[shop]}
TECH_PID=${eng_pid[tech]}
TECH_NAME=$tech_name
PASSWORDS=$work/passwords.txt
export VANTREL_SHOTS=${VANTREL_SHOTS:-$here/../../build/browser-shots}
rc=0
files=("$here/fake.test.js" "$here/real.test.js")
[ -n "${BROWSER_ONLY:-}" ] && files=("$here/$BROWSER_ONLY.test.js")
node --test --test-concurrency=2 --test-reporter=spec "${files[@]}" || rc=$?
# Make sure no engine was left paused by a failed run.
kill_own "$TECH_PID" CONT
[ "$rc" -eq 0 ] || exit "$rc"
finish_run

# shellcheck shell=bash
# The whole chain of the virtual scanner, for the tests that drive the
# pass-thru library and for its benchmark (sourced after tests/sides/lib.sh,
# with `work`, DEVPORTAL, RELAY and VANTREL set): the dev portal, the relay,
# a shop engine offering the practice car (shared, automatic acceptance)
# and a technician engine, both on the relay's raw TCP rooms; the
# technician's virtual scanner listens where the library dials,
# 127.0.0.1:27534.
#
# The technician engine is "$tech" (Vantrel) in the lib.sh calls: its data folder
# is $work/Vantrel, so that with XDG_DATA_HOME=$work it is the library's
# default data folder, where the library looks for the key file.

tech=Vantrel
J2534_PORT=27534

# shop_up [engine options...]: the shop engine with the practice car, signed
# in, sharing the car with automatic acceptance; sets `car`.
shop_up() {
  start_engine shop "$VANTREL" --practice --relay "$relay_tcp" "$@"
  api shop GET /api/state
  if ! jq -e '.loggedIn' >/dev/null <<<"$reply"; then sign_in shop taller@e2e.test taller; fi
  wait_state shop '[.local[] | select(.mode == "obd")] | length == 1' "the practice car in the local list" 30
  car=$(jq -r '.local[] | select(.mode == "obd") | .id' <<<"$state")
  ok shop POST /api/share "$(jq -nc --arg id "$car" '{id: $id, on: true}')"
  ok shop POST /api/prefs '{"autoAccept": true}'
}

# chain_up SHOP_OPTIONS... : the users, relay, portal, shop and technician,
# both signed in, the shop's car in the technician's remote list.
# CHAIN_RELAY_ARGS: options for the relay (words). With CHAIN_TECH_DATA set, the technician engine's data folder is that folder
# (then $work/Vantrel is a link to it).
chain_up() {
  add_user taller@e2e.test taller 'Taller E2E'
  add_user tecnico@e2e.test tecnico 'Técnico E2E'
  # shellcheck disable=SC2086
  start_relay ${CHAIN_RELAY_ARGS:-}
  start_portal --relay "$relay_ws"
  shop_up "$@"
  if [ -n "${CHAIN_TECH_DATA:-}" ]; then ln -s "$CHAIN_TECH_DATA" "$work/$tech"; fi
  start_engine "$tech" "$VANTREL" --relay "$relay_tcp" --j2534 "127.0.0.1:$J2534_PORT"
  sign_in "$tech" tecnico@e2e.test tecnico
  wait_remote
}

# wait_remote: the shop's car in the technician's remote list; sets
# `shop_station`.
wait_remote() {
  wait_state "$tech" ".remote | map(select(.id == \"$car\")) | length == 1" "the shop's car in the remote list" 30
  shop_station=$(jq -r ".remote[] | select(.id == \"$car\") | .station" <<<"$state")
}

# connect_car: the technician connects to the car and waits until the link
# is up and the virtual scanner listens on the library's port.
connect_car() {
  ok "$tech" POST /api/connect "$(jq -nc --arg s "$shop_station" --arg id "$car" '{station: $s, id: $id}')"
  # The virtual scanner is set up just after the link is up.
  wait_state "$tech" '(.conn.status == "connected" and (.conn.j2534 != null or .conn.j2534Err != null))
    or .conn.status == "error"' "connected" 60
  expect "$tech" ".conn.status == \"connected\" and .conn.j2534 == \"127.0.0.1:$J2534_PORT\"" \
    "the virtual scanner on the library's port (another program on it?)"
}

#!/usr/bin/env bash
# The virtual scanner end to end, with real processes and the real
# pass-thru library: the dev portal, the relay, a shop engine with the
# practice car at 10.5 V, and a technician engine whose data folder is the
# library's default one. One set of programs serves every check, in the
# order a technician meets them:
#   - the library before the technician's first connection (no listener,
#     no key file), with a stale key file, and after the connection ended;
#   - vantrel-j2534 probe reading the VIN and the codes through the chain;
#   - the programming gate: a request download refused for the battery
#     (never reaching the shop, the shop told), let through after the
#     technician's note, and, with the shop back at 12.6 V, let through
#     without one;
#   - the session's recording, read back with vantrel-rec;
#   - the technician engine going away under a waiting call.
#
#   j2534_e2e.sh DEVPORTAL RELAY VANTREL PROBE LIBRARY REC CLIENT
set -euo pipefail
DEVPORTAL=$1 RELAY=$2 VANTREL=$3 PROBE=$4 LIB=$5 REC=$6 CLIENT=$7
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
. "$here/../sides/lib.sh"
. "$here/chain.sh"
cleanup() {
  local rc=$?
  set +e
  kill_client_now
  [ "$rc" -ne 0 ] && [ -f "$work/client.err" ] && cat "$work/client.err" >&2
  (exit "$rc")
  sides_cleanup
}
trap cleanup EXIT
key=$work/$tech/j2534.key

# probe: vantrel-j2534 probe --json on the library, as an application of
# this computer runs it (the library's default data folder is the engine's);
# its report lands in `probed`, its exit status in `probe_rc`.
probe() {
  probe_rc=0
  XDG_DATA_HOME=$work "$PROBE" probe --lib "$LIB" --json >"$work/probe.json" 2>"$work/probe.err" || probe_rc=$?
  probed=$(cat "$work/probe.json")
}

# refused_open CODE TEXT WHAT: the probe's PassThruOpen failed with CODE
# and TEXT, and nothing else was called.
refused_open() {
  probe
  [ "$probe_rc" = 1 ] || fail "$3: probe exit status $probe_rc: $probed"
  jq -e --argjson c "$1" --arg t "$2" '.calls == [{"fn": "PassThruOpen", "status": $c,
    "statusName": "ERR_DEVICE_NOT_CONNECTED", "lastError": $t}] and .vin == null' >/dev/null <<<"$probed" ||
    fail "$3: $probed"
}

# A request download (UDS 0x34) to the engine, as a single frame on 7E0.
DOWNLOAD=000007E03400111020
LOW='Vantrel: bateria 10.5 V (min 10.9). Cargador o nota en Vantrel.'

chain_up --practice-volts 10.5

note "before the first connection: no listener, no key file"
[ ! -e "$key" ] || fail "a key file before the virtual scanner was needed"
refused_open 8 "Abre Vantrel y conectate a un taller primero" "before the first connection"

note "connected: the probe reads the VIN and the codes through the whole chain"
connect_car
[ "$(stat -c %a "$key")" = 600 ] || fail "key file mode $(stat -c %a "$key")"
probe
[ "$probe_rc" = 0 ] || fail "probe exit status $probe_rc: $probed $(cat "$work/probe.err")"
jq -e '.vin == "1FTFW1E51NFA00001"
  and ([.dtcs[] | .module + " " + .code + " " + .kind] == ["7E0 P0301 stored", "7E0 P0171 stored"])
  and .volts == 10.5 and .versions.dll == "Vantrel 1.1" and .versions.api == "04.04"
  and (has("error") | not) and .missing == []
  and .calls[0].fn == "PassThruOpen" and .calls[-1].fn == "PassThruClose"
  and all(.calls[]; .status == 0 or (.fn == "PassThruReadMsgs" and .status == 16))' >/dev/null <<<"$probed" ||
  fail "probe through the chain: $probed"
wait_state "$tech" '.conn.facts.vin == "1FTFW1E51NFA00001" and (.conn.recording // "") != ""' \
  "the VIN in the traffic facts, a recording" 10
recording=$(jq -r .conn.recording <<<"$state")

note "gate: a request download at 10.5 V is refused, the shop is told"
start_client "$LIB"
cl_ok open
cl_ok connect
wait_state "$tech" '.conn.volts == 10.5' "the battery reading" 10
cl write "$DOWNLOAD"
jq -e --arg t "$LOW" '.status == 7 and .lastError == $t and .n == 0' >/dev/null <<<"$out" ||
  fail "download at 10.5 V: $out"
api "$tech" GET /api/state
state=$reply
expect "$tech" '.conn.gate.allowed == false and .conn.gate.canOverride == true
  and .conn.gate.step != ""' "the refusal in the technician's state"
wait_state shop ".local[] | select(.id == \"$car\") | .notice
  == \"El técnico no puede programar: batería 10.5 V (mín. 10.9). Conecta un cargador en el carro.\"" \
  "the battery notice at the shop" 10

note "gate: after the technician's note the same write passes"
api "$tech" POST /api/gate/note '{"note": "bat"}'
[ "$status" = 400 ] || fail "a note of 3 characters answered $status: $reply"
ok "$tech" POST /api/gate/note '{"note": "medí 12.6 V con el voltímetro"}'
cl_ok write "$DOWNLOAD"
jq -e '.n == 1' >/dev/null <<<"$out" || fail "download after the note: $out"
api "$tech" GET /api/state
state=$reply
expect "$tech" '.conn.gate.allowed and .conn.gate.note == "medí 12.6 V con el voltímetro"' "the note's decision"
cl_ok close
stop_client

note "a stale key file is refused"
fresh=$(cat "$key")
printf '%064x\n' 0 >"$key"
refused_open 8 "Vantrel: llave equivocada. Cierra y abre Vantrel." "stale key"
printf '%s\n' "$fresh" >"$key"

note "after the connection ended, in the same run"
ok "$tech" POST /api/disconnect '{"mode": "obd"}'
refused_open 8 "Conectate a un taller en Vantrel (OBD compartido) primero." "after the connection ended"

note "the recording decodes with vantrel-rec"
[ -f "$recording" ] || fail "no recording at $recording"
"$REC" "$recording" --json >"$work/rec.jsonl" || fail "vantrel-rec --json: exit status $?"
# Request ids count per library connection: the records of each one run
# from its "opened" note. In the client's: the refused write, the refusal
# of our own, no reply of the shop with that request id, while the later
# write was answered.
jq -es '
  def conns: reduce .[] as $r ([];
    if $r.what == "el programa de fábrica abrió el escáner virtual" then . + [[]] else .[-1] += [$r] end);
  (conns | map(select(any(.[]; .from == "vantrel" and .type == 134)))) as $refusing
  | ($refusing | length == 1)
  and ($refusing[0] | [.[] | select(.from == "vantrel" and .type == 134) | .tag]) as [$t]
  | ($refusing[0] | ([.[] | select(.from == "tecnico" and .type == 6 and .tag == $t)] | length == 1)
      and ([.[] | select(.from == "taller" and .tag == $t and .type >= 128 and .type < 192)] == [])
      and ([.[] | select(.from == "taller" and .type == 134 and .tag > $t)] | length == 1))
  and (conns | length == 2)
  and ([.[] | select(.what == "revisión antes de programar") | .gate.allowed] == [false, true])
  and ([.[] | select(.what == "el programa de fábrica cerró el escáner virtual")] | length == 2)
  and any(.[]; .what == "nota del técnico para seguir con batería baja: medí 12.6 V con el voltímetro")
  and any(.[]; .from == "taller" and .type == 192)' "$work/rec.jsonl" >/dev/null ||
  fail "the recording: $(cat "$work/rec.jsonl")"
"$REC" "$recording" >"$work/rec.txt" || fail "vantrel-rec: exit status $?"
grep -q "PassThruWriteMsgs" "$work/rec.txt" && grep -qF "$LOW" "$work/rec.txt" ||
  fail "the trace: $(cat "$work/rec.txt")"

note "gate: with the shop at 12.6 V the download passes without a note"
stop_engine shop
shop_up --practice-volts 12.6
wait_remote
connect_car
start_client "$LIB"
cl_ok open
cl_ok connect
wait_state "$tech" '.conn.volts == 12.6' "the battery reading" 10
cl_ok write "$DOWNLOAD"
api "$tech" GET /api/state
state=$reply
expect "$tech" '.conn.gate.allowed and (.conn.gate.note // "") == "" and (.conn.gate | has("canOverride") | not)' \
  "a download at 12.6 V"

note "the technician engine goes away: a waiting read returns 8 at once"
cl pending 60000
jq -e '.pending' >/dev/null <<<"$out" || fail "pending: $out"
# Killed, not stopped: nothing of the engine's own shutdown helps.
kill_own "${eng_pid[$tech]}" KILL
wait_child "${eng_pid[$tech]}"
unset "eng_pid[$tech]"
IFS= read -r -t 30 out <&"${CL[0]}" || fail "the waiting read did not return"
jq -e '.status == 8 and .lastError == "Vantrel: se perdio la conexion con el taller" and .ms < 30000' \
  >/dev/null <<<"$out" || fail "the waiting read: $out"
echo "   the waiting read returned after $(jq .ms <<<"$out") ms"
# Closing after the desktop program has gone succeeds and ends the library's
# reader thread.
cl_ok close
stop_client

finish_run
note "ok"

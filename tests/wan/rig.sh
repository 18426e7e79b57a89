# A wide-area network on one machine, for the tests: each host (shop,
# technician, relay, portal...) in a network namespace of its own, joined
# through a bridge in one more namespace that holds all the plumbing, so the
# machine's own namespace gets no device. Each host's access link can carry
# a delay with jitter (VDE's wirefilter: this kernel has no netem), loss and
# outages (nftables rules on the link) and a rate cap per direction (tbf).
#
#   . tests/wan/rig.sh
#   wan_up shop tech relay portal       # hosts 10.77.0.2, .3, ...; removed by wan_down
#   wan_delay shop 20 5                 # 20 ms ± 5 ms each way on shop's link
#   wan_loss shop 1                     # 1 % of the frames each way dropped
#   wan_outage shop on; wan_outage shop off
#   wan_rate shop 2000 20000            # kbit/s up (from the host) and down
#   wan_exec shop CMD...                # runs CMD on that host
#   wan_ip shop                         # its address
#   wan_down                            # everything made is removed (also on a failed test: trap it)
#
# Needs root, ip, nft, tc, vde_switch and wirefilter (Debian: iproute2,
# nftables, vde2). The names carry the rig's own prefix, so that two rigs
# never meet.

wan_prefix=${WAN_PREFIX:-vw$$}
wan_plumb=$wan_prefix-net
wan_work=
wan_hosts=()
declare -A wan_addr=()
declare -A wan_mac=()

# Every daemon inherits no descriptor above 2 (a lock or CI's output pipe it
# would otherwise keep open for ever).
_wan_daemon() { (for fd in $(ls /proc/self/fd); do [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done 2>/dev/null; exec "$@"); }

_wan_in() { ip netns exec "$wan_plumb" "$@"; }

wan_up() {
  wan_work=$(mktemp -d)
  ip netns add "$wan_plumb"
  _wan_in ip link set lo up
  _wan_in ip link add br0 type bridge
  _wan_in ip link set br0 up
  _wan_in sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  # Loss and outages: one bridge-family table whose forward chain matches a
  # host's end of its link.
  _wan_in nft add table bridge wan
  _wan_in nft add chain bridge wan forward '{ type filter hook forward priority 0; policy accept; }'
  local i=2 h
  for h in "$@"; do
    local ns=$wan_prefix-$h
    ip netns add "$ns"
    wan_hosts+=("$h")
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip link add "h-$h" netns "$wan_plumb" type veth peer name eth0 netns "$ns"
    local mac
    mac=$(printf '02:77:00:00:00:%02x' "$i")
    ip -n "$ns" link set eth0 address "$mac"
    ip -n "$ns" addr add "10.77.0.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    wan_addr[$h]=10.77.0.$i
    wan_mac[$h]=$mac
    # The host's link: its veth end and tap A on a bridge of their own,
    # tap A into a VDE hub, the hub through wirefilter to tap B on the
    # common bridge.
    _wan_in ip link add "b-$h" type bridge
    _wan_in ip link set "h-$h" master "b-$h"
    _wan_in ip link set "h-$h" up
    _wan_in ip tuntap add dev "a-$h" mode tap
    _wan_in ip link set "a-$h" master "b-$h"
    _wan_in ip link set "a-$h" up
    _wan_in ip link set "b-$h" up
    local sw=$wan_work/sw-$h
    rm -f "$wan_work/sw-$h.pid"
    _wan_daemon ip netns exec "$wan_plumb" vde_switch --hub --sock "$sw" --tap "a-$h" \
      --daemon --pidfile "$wan_work/sw-$h.pid"
    _wan_wait_file "$wan_work/sw-$h.pid"
    _wan_in ip tuntap add dev "z-$h" mode tap
    _wan_filter "$h" 0 0
    _wan_in ip link set "z-$h" master br0
    _wan_in ip link set "z-$h" up
    # Both taps queue rather than drop a burst (vde_switch drops frames when
    # its socket to wirefilter is full): a generous cap unless set lower.
    _wan_in tc qdisc add dev "a-$h" root tbf rate 1gbit burst 256kb latency 500ms
    _wan_in tc qdisc add dev "z-$h" root tbf rate 1gbit burst 256kb latency 500ms
    i=$((i + 1))
  done
  # ARP would cross the delays, losses and outages too: every host knows
  # every other's address for good.
  local a b
  for a in "${wan_hosts[@]}"; do
    for b in "${wan_hosts[@]}"; do
      [ "$a" = "$b" ] && continue
      ip -n "$wan_prefix-$a" neigh replace "${wan_addr[$b]}" lladdr "${wan_mac[$b]}" dev eth0 nud permanent
    done
  done
}

_wan_wait_file() {
  local n
  for n in $(seq 1 100); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "rig: $1 did not appear" >&2
  return 1
}

# (Re)starts the wirefilter of host $1's link with a delay of $2 ms and a
# jitter of $3 ms each way.
_wan_filter() {
  local h=$1 d=$2 j=$3
  local pidf=$wan_work/wf-$h.pid
  local old
  old=$(cat "$pidf" 2>/dev/null) || true
  if [ -n "$old" ]; then
    kill "$old" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$old" 2>/dev/null || break; sleep 0.02; done
  fi
  rm -f "$pidf"
  local args=(-v "$wan_work/sw-$h:tap://z-$h")
  if [ "$d" -gt 0 ] || [ "$j" -gt 0 ]; then args+=(-d "$d+$j"); fi
  _wan_daemon ip netns exec "$wan_plumb" wirefilter "${args[@]}" --daemon --pidfile "$pidf"
  _wan_wait_file "$pidf"
}

wan_delay() { _wan_filter "$1" "$2" "${3:-0}"; }

wan_loss() {
  local h=$1 pct=$2
  # The jumps go first: a chain that is jumped to cannot be deleted.
  _wan_in nft flush chain bridge wan forward
  _wan_in nft delete chain bridge wan "loss-$h" 2>/dev/null || true
  [ "$pct" = 0 ] && { _wan_rejump; return; }
  # numgen takes whole numbers: the loss in hundredths of a percent.
  local n
  n=$(awk -v p="$pct" 'BEGIN { printf "%d", p * 100 }')
  _wan_in nft add chain bridge wan "loss-$h"
  _wan_in nft add rule bridge wan "loss-$h" numgen random mod 10000 lt "$n" drop
  _wan_rejump
}

wan_outage() {
  local h=$1 on=$2
  _wan_in nft flush chain bridge wan forward
  _wan_in nft delete chain bridge wan "cut-$h" 2>/dev/null || true
  if [ "$on" = on ]; then
    _wan_in nft add chain bridge wan "cut-$h"
    _wan_in nft add rule bridge wan "cut-$h" drop
  fi
  _wan_rejump
}

# The forward chain jumps to each host's loss and outage chains by the
# host's end of its link, both ways.
_wan_rejump() {
  _wan_in nft flush chain bridge wan forward
  local h c
  for h in "${wan_hosts[@]}"; do
    for c in cut loss; do
      if _wan_in nft list chain bridge wan "$c-$h" >/dev/null 2>&1; then
        _wan_in nft add rule bridge wan forward iifname "h-$h" jump "$c-$h"
        _wan_in nft add rule bridge wan forward oifname "h-$h" jump "$c-$h"
      fi
    done
  done
}

# A rate cap on host $1's link: $2 kbit/s from the host, $3 kbit/s to it.
wan_rate() {
  local h=$1 up=$2 down=$3
  _wan_in tc qdisc replace dev "a-$h" root tbf rate "${up}kbit" burst 16kb latency 2s
  _wan_in tc qdisc replace dev "z-$h" root tbf rate "${down}kbit" burst 16kb latency 2s
}

wan_exec() { local h=$1; shift; ip netns exec "$wan_prefix-$h" "$@"; }
wan_ip() { echo "${wan_addr[$1]}"; }

wan_down() {
  local f
  if [ -n "$wan_work" ]; then
    for f in "$wan_work"/*.pid; do
      [ -s "$f" ] && kill "$(cat "$f" 2>/dev/null)" 2>/dev/null
    done
  fi
  local h
  for h in "${wan_hosts[@]}"; do
    # Whatever still runs on a host goes with it.
    ip netns pids "$wan_prefix-$h" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$wan_prefix-$h" 2>/dev/null
  done
  ip netns pids "$wan_plumb" 2>/dev/null | xargs -r kill 2>/dev/null
  ip netns del "$wan_plumb" 2>/dev/null
  [ -n "$wan_work" ] && rm -rf "$wan_work"
  wan_hosts=()
  wan_work=
}

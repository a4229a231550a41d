#!/usr/bin/env bash
# radosgw benchmark: builds an optimised lumocli into build-release and
# bench/link_proxy.cc into build-release/bench, starts a one-node radosgw
# (tests/e2e/radosgw_service.py) and runs bench/radosgw.py through each link
# at each round trip: lumocli beside raw curl, aws cli, rclone and s3cmd (the
# latter installed from Debian when missing, aws cli too when there is none).
# Two links: the proxy (bench/link_proxy.cc, loopback, a cap per connection)
# and the kernel link, the kernel's own TCP between two network namespaces
# joined by Debian's vde2 (installed when missing): in each namespace a tap
# on a bridge, the tap held by a vde_switch --hub; wirefilter -d between the
# two hubs delays every frame by half the round trip each way. Addresses are
# inside 127.0.0.0/8 (route_localnet, static neighbours, lo keeping only
# 127.0.0.1/32), radosgw and bench/radosgw.py run in the server's namespace,
# every client in the client's. All of it is torn down on exit.
# The link passes every frame: the taps hold BENCH_KERNEL_TXQLEN frames, and
# the Unix datagram sockets between the hubs and wirefilter get
# BENCH_KERNEL_SOCKBUF bytes each (the root namespace's default socket buffers
# raised while wirefilter connects, and put back at once and on exit).
# It prints a markdown table (wall time, client CPU, peak RSS, connections,
# requests, check of every row), lumocli against the fastest tool per row,
# the machine and the load. Exit status 1 when a row failed its check.
#
#   bench/radosgw.sh                  full run: the link's ceiling; 1 GiB each way; 1,000 x 4 KiB
#                                     and 10,000 x 1 KiB each way; re-sync of 10,000 x 1 KiB;
#                                     at 0, 20 and 80 ms round trip, 16 MiB/s per connection
#   BENCH_QUICK=1 bench/radosgw.sh    a quick look: 64 MiB, 200 x 4 KiB, 1,000 x 1 KiB,
#                                     re-sync of 1,000 x 1 KiB, at 0 and 20 ms, row limit 10 s
#   LUMOCLI=path bench/radosgw.sh     benchmark that binary instead of building one
#
# Knobs (environment):
#   BENCH_LINKS="proxy kernel"   links to run, in that order
#   BENCH_RTT_MS="0 20 80"       round trips (ms) of the link, half each way
#   BENCH_RATE_MIB=16            MiB/s per connection each way (proxy link)
#   BENCH_BIG_MIB=1024           large-object size; 0 skips that section
#   BENCH_FILES="1000x4096 10000x1024"   file sets, COUNTxBYTES
#   BENCH_SYNC=10000x1024        the tree of the re-sync rows
#   BENCH_SECTIONS=link,large,files,resync,service   sections to run (service: bucket du and a
#                                copy between buckets)
#   BENCH_TOOLS=lumocli,curl,aws,rclone,s3cmd   clients to run
#   BENCH_RGW_NODELAY=1          radosgw's front end with tcp_nodelay=1; 0 leaves Nagle's algorithm
#                                on (small GETs then wait ~45 ms each for a delayed ACK)
#   BENCH_ROW_LIMIT_S=60 (10)   skip a peer's row predicted to take longer: one stream of the
#                                large object at the link's rate; a one-at-a-time client's files
#                                from COUNT x round trip, other peers from the files/s they
#                                reached on the smaller set
#   BENCH_ROW_TIMEOUT_S=900      a row that takes longer fails
#   BENCH_REPEAT=1               runs of every section at each round trip; the report gives each
#                                row's median and range
#   BENCH_ONCE=                  tools (lumocli,curl,aws,rclone,s3cmd) whose rows run in the first
#                                round only, in the sections of BENCH_ONCE_SECTIONS
#                                (files,resync,service by default)
#   BENCH_SEQUENTIAL=1           0 leaves out lumocli --jobs 1
#   BENCH_CPUS=                  CPUs (taskset list) for radosgw, the hubs, wirefilter and every
#                                client; empty: any
#   BENCH_KERNEL_TXQLEN=30000    frames each tap holds for its hub (the kernel's limit is 32767)
#   BENCH_KERNEL_SOCKBUF=67108864   bytes of each hub and wirefilter socket; 0 keeps the defaults
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone s3cmd awscli
mkdir -p build-release/bench
if [[ ! -x build-release/bench/link_proxy || bench/link_proxy.cc -nt build-release/bench/link_proxy ]]; then
  g++ -O2 -std=c++20 -Wall -Wextra -o build-release/bench/link_proxy bench/link_proxy.cc
fi
export BENCH_PROXY=$PWD/build-release/bench/link_proxy
if [[ ${BENCH_QUICK:-} != 1 ]]; then
  export BENCH_ROW_LIMIT_S=${BENCH_ROW_LIMIT_S:-60}
fi
export BENCH_LINKS=${BENCH_LINKS:-proxy kernel}
if [[ " $BENCH_LINKS " != *" kernel "* ]]; then
  python3 bench/radosgw.py
  exit
fi

# The kernel link.
if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null ||
  ! command -v ping >/dev/null; then
  echo "bench: installing vde2 iputils-ping"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq vde2 iputils-ping >/dev/null
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "bench: the kernel link needs root (namespaces, taps); BENCH_LINKS=proxy runs without" >&2
  exit 2
fi
ns_server=lumo-rgw-s-$$ ns_client=lumo-rgw-c-$$
addr_server=127.0.200.1 addr_client=127.0.200.2
mac_server=02:00:7f:00:c8:01 mac_client=02:00:7f:00:c8:02
hubs=$(mktemp -d /tmp/lumo-rgw-hubs-XXXXXX)
teardown() {
  local pidfile
  for pidfile in "$hubs"/*.pid; do
    [[ -s $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  ip netns del "$ns_server" 2>/dev/null || true
  ip netns del "$ns_client" 2>/dev/null || true
  rm -rf "$hubs"
}
trap 'exit 130' INT TERM
pin=()
[[ -z ${BENCH_CPUS:-} ]] || pin=(taskset -c "$BENCH_CPUS")
txqlen=${BENCH_KERNEL_TXQLEN:-30000}
export BENCH_KERNEL_SOCKBUF=${BENCH_KERNEL_SOCKBUF:-67108864}
# The root namespace's default socket buffers, put back on exit whatever
# bench/radosgw.py left them at.
export BENCH_ROOT_RMEM_DEFAULT BENCH_ROOT_WMEM_DEFAULT BENCH_ROOT_NETNS=/proc/$$/ns/net
BENCH_ROOT_RMEM_DEFAULT=$(sysctl -n net.core.rmem_default)
BENCH_ROOT_WMEM_DEFAULT=$(sysctl -n net.core.wmem_default)
restore_root() {
  sysctl -qw net.core.rmem_default="$BENCH_ROOT_RMEM_DEFAULT" \
    net.core.wmem_default="$BENCH_ROOT_WMEM_DEFAULT" || true
}
trap 'teardown; restore_root' EXIT
in_ns() { ip netns exec "$@"; }
ip netns add "$ns_server"
ip netns add "$ns_client"
for side in server client; do
  ns_var=ns_$side addr_var=addr_$side mac_var=mac_$side
  ns=${!ns_var}
  # lo keeps 127.0.0.1 alone: the rest of 127.0.0.0/8 goes out on the link.
  in_ns "$ns" ip link set lo up
  in_ns "$ns" ip addr del 127.0.0.1/8 dev lo
  in_ns "$ns" ip addr add 127.0.0.1/32 dev lo
  in_ns "$ns" "${pin[@]}" vde_switch --hub --tap tap0 --sock "$hubs/$side" --daemon --pidfile "$hubs/$side.pid"
  for _ in $(seq 50); do
    in_ns "$ns" ip link show tap0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  in_ns "$ns" ip link add br0 address "${!mac_var}" type bridge
  in_ns "$ns" ip link set tap0 master br0
  # The default 1000 frames overflow while a hub is behind: frames lost
  # before the link.
  in_ns "$ns" ip link set tap0 txqueuelen "$txqlen"
  in_ns "$ns" ip link set tap0 up
  in_ns "$ns" ip link set br0 up
  # Loopback addresses on a device of their own: neither martians nor ARP.
  in_ns "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.br0.route_localnet=1
  in_ns "$ns" ip addr add "${!addr_var}/24" dev br0
done
in_ns "$ns_server" ip neigh replace "$addr_client" lladdr "$mac_client" nud permanent dev br0
in_ns "$ns_client" ip neigh replace "$addr_server" lladdr "$mac_server" nud permanent dev br0
export BENCH_KERNEL_NETNS=/run/netns/$ns_client BENCH_KERNEL_SERVER=$addr_server
export BENCH_KERNEL_HUBS=$hubs/server:$hubs/client
BENCH_KERNEL_CLIENT_PID=$(cat "$hubs/client.pid")
export BENCH_KERNEL_CLIENT_PID
status=0
in_ns "$ns_server" "${pin[@]}" python3 bench/radosgw.py || status=$?
exit "$status"

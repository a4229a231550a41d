#!/usr/bin/env bash
# radosgw benchmark: builds an optimised lumocli into build-release and
# bench/link_proxy.cc into build-release/bench, starts a one-node radosgw
# (tests/e2e/radosgw_service.py) and runs bench/radosgw.py through the proxy
# at each round trip: lumocli beside raw curl, aws cli, rclone and s3cmd (the
# latter installed from Debian when missing, aws cli too when there is none).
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
#   BENCH_RTT_MS="0 20 80"       round trips (ms) of the link, half each way
#   BENCH_RATE_MIB=16            MiB/s per connection each way
#   BENCH_BIG_MIB=1024           large-object size; 0 skips that section
#   BENCH_FILES="1000x4096 10000x1024"   file sets, COUNTxBYTES
#   BENCH_SYNC=10000x1024        the tree of the re-sync rows
#   BENCH_SECTIONS=link,large,files,resync   sections to run
#   BENCH_TOOLS=lumocli,curl,aws,rclone,s3cmd   clients to run
#   BENCH_RGW_NODELAY=1          radosgw's front end with tcp_nodelay=1; 0 leaves Nagle's algorithm
#                                on (small GETs then wait ~45 ms each for a delayed ACK)
#   BENCH_ROW_LIMIT_S=60 (10)   skip a peer's row predicted to take longer: one stream of the
#                                large object at the link's rate; a one-at-a-time client's files
#                                from COUNT x round trip, other peers from the files/s they
#                                reached on the smaller set
#   BENCH_ROW_TIMEOUT_S=900      a row that takes longer fails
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
python3 bench/radosgw.py

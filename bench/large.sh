#!/usr/bin/env bash
# Large-object benchmark: builds an optimised lumocli into build-release and
# runs bench/large.py against the local lumo test service, beside raw curl,
# aws cli and rclone (installed from Debian when missing). It prints a
# markdown table (wall time, MiB/s, client CPU, peak RSS, connections,
# requests, check) and the targets. Exit status 1 when a row failed its check.
#
#   bench/large.sh                      256 MiB through the long fat link, 1 GiB on a plain
#                                       service (about 5 minutes)
#   BENCH_QUICK=1 bench/large.sh        96 MiB and 128 MiB (about a minute)
#   BENCH_HUGE_GIB=6 bench/large.sh     adds a 6 GiB sparse file in all three directions
#                                       (about 15 GB of free disk in $TMPDIR, 20 GB of memory
#                                       for the test service, several minutes)
#   LUMOCLI=path bench/large.sh         benchmark that binary instead of building one
#
# Knobs (environment):
#   BENCH_LINK=20:16             the long fat link: ms every request waits : MiB/s per connection
#   BENCH_LARGE_MIB=256          object size through the link
#   BENCH_MEMORY_MIB=1024        object size on the plain service (peak RSS, CPU against curl);
#                                0 skips it
#   BENCH_TOOLS=lumocli,curl,aws,rclone   clients to run
#   BENCH_ROW_TIMEOUT_S=900      a row that takes longer fails
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone awscli
python3 bench/large.py

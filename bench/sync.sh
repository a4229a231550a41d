#!/usr/bin/env bash
# Sync benchmark: builds an optimised lumocli into build-release and runs
# bench/sync.py against the local lumo test service, beside aws s3 sync and
# rclone sync (installed from Debian when missing). It prints a markdown table
# (wall time, client CPU, peak RSS, connections and requests of each row, each
# row checked) and the targets met or missed. Exit status 1 when a check or a
# target failed.
#
#   bench/sync.sh                     10,000 x 1 KiB at 20 ms, then 100,000 empty files at 0 ms
#   LUMOCLI=path bench/sync.sh        benchmark that binary instead of building one
#
# Knobs (environment):
#   BENCH_SYNC_COUNT=10000      files of the tree at the delay below
#   BENCH_SYNC_SIZE=1024        their size in bytes
#   BENCH_SYNC_DELAY_MS=20      what each request waits on the service
#   BENCH_SYNC_BIG=100000       empty files of the peak-RSS run at 0 ms; 0 skips it
#   BENCH_TOOLS=lumocli,aws,rclone   clients to run
#   BENCH_ROW_TIMEOUT_S=900     a row that takes longer fails
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone awscli
export BENCH_TOOLS=${BENCH_TOOLS:-lumocli,aws,rclone}
python3 bench/sync.py

#!/usr/bin/env bash
# Key-range benchmark: builds an optimised lumocli into build-release and runs
# bench/ranges.py against the local lumo test service: 8 ranges of a
# 10,000-object sync at once beside one whole sync with the same total --jobs,
# a download and a copy on the service, listing requests counted in the
# service's request log. It prints a markdown table and the targets met or
# missed. Exit status 1 when a check or a target failed.
#
#   bench/ranges.sh                   10,000 x 1 KiB at 100 ms a request, 8 ranges
#   LUMOCLI=path bench/ranges.sh      benchmark that binary instead of building one
#
# Knobs (environment):
#   BENCH_RANGES_COUNT=10000    objects of the bucket
#   BENCH_RANGES_SIZE=1024      their size in bytes
#   BENCH_RANGES_DELAY_MS=100   what each request waits on the service
#   BENCH_RANGES_PARTS=8        ranges of the split run
#   BENCH_RANGES_JOBS=32        --jobs of the whole run, shared out among the ranges
#   BENCH_ROW_TIMEOUT_S=900     a row that takes longer fails
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare
python3 bench/ranges.py

#!/usr/bin/env bash
# Resume and bandwidth benchmark: builds an optimised lumocli into
# build-release (unless LUMOCLI names one) and bench/link_proxy.cc beside it,
# and runs bench/resume.py against the local lumo test service. It prints
# markdown tables: the resume rows (a 1 GiB upload, service copy in parts and
# download --resume, each killed with SIGKILL half way and run again: what the
# second run moved, its requests, wall time, MD5 of every byte) and the
# bandwidth rows (--bwlimit on 64 MiB in parts and on 1,000 x 64 KiB files, up
# and down, 16 connections: wall time and the worst 2-second window, timed by
# the proxy in front of the service). Exit status 1 when a row failed its
# check or missed its target.
#
#   bench/resume.sh                      every row, bandwidth rows 3 times (about 6 minutes)
#   BENCH_RESUME= bench/resume.sh        bandwidth rows only
#   BENCH_BW= bench/resume.sh            resume rows only
#   LUMOCLI=path bench/resume.sh         benchmark that binary instead of building one
#
# Knobs (environment):
#   BENCH_RESUME=upload,copy,download    resume rows (the upload always runs: it makes the object)
#   BENCH_RESUME_MIB=1024                object size of the resume rows (16 MiB parts)
#   BENCH_KILL_AT=0.5                    share of the parts or ranges done at the kill
#   BENCH_BW=object,files                bandwidth rows
#   BENCH_BWLIMIT=4M                     the rate (a plain rate: no UP:DOWN)
#   BENCH_BW_MIB=64 BENCH_BW_PART_MIB=5  the object and its parts (13 of them)
#   BENCH_BW_FILES=1000x65536            the small files, COUNTxBYTES
#   BENCH_BW_JOBS=16                     --jobs of the bandwidth rows
#   BENCH_BW_REPEATS=3                   runs of each bandwidth row
#   BENCH_WINDOW_S=2                     the window of the worst rate
#   BENCH_BW_RTT_MS=0                    round trip of the proxy (half of it each way)
#   BENCH_ROW_TIMEOUT_S=900              a run that takes longer fails
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare
mkdir -p build-release/bench
if [[ ! -x build-release/bench/link_proxy || bench/link_proxy.cc -nt build-release/bench/link_proxy ]]; then
  g++ -O2 -std=c++20 -Wall -Wextra -o build-release/bench/link_proxy bench/link_proxy.cc
fi
export BENCH_PROXY=$PWD/build-release/bench/link_proxy
python3 bench/resume.py

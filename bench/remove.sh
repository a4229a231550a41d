#!/usr/bin/env bash
# Removal and move benchmark: builds an optimised lumocli into build-release
# and runs bench/remove.py against the local lumo test service at 20 ms per
# request, beside aws cli, rclone and s3cmd (installed from Debian when
# missing): removing 10,000 objects under a prefix, moving 1,000 objects on
# the service, and lumocli's peak memory removing 1,000 and 1,000,000 keys of
# a synthetic bucket. BENCH_SERVICE=radosgw runs the removal rows against
# radosgw through bench/link_proxy.cc instead (built into build-release/bench).
# The knobs are in bench/remove.py's header.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone s3cmd awscli
if [[ ${BENCH_SERVICE:-lumo} == radosgw ]]; then
  mkdir -p build-release/bench
  if [[ ! -x build-release/bench/link_proxy || bench/link_proxy.cc -nt build-release/bench/link_proxy ]]; then
    g++ -O2 -std=c++20 -Wall -Wextra -o build-release/bench/link_proxy bench/link_proxy.cc
  fi
  export BENCH_PROXY=$PWD/build-release/bench/link_proxy
fi
python3 bench/remove.py

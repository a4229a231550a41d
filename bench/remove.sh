#!/usr/bin/env bash
# Removal and move benchmark: builds an optimised lumocli into build-release
# and runs bench/remove.py against the local lumo test service at 20 ms per
# request, beside aws cli, rclone and s3cmd (installed from Debian when
# missing): removing 10,000 objects under a prefix, moving 1,000 objects on
# the service, and lumocli's peak memory removing 1,000 and 1,000,000 keys of
# a synthetic bucket. The knobs are in bench/remove.py's header.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone s3cmd awscli
python3 bench/remove.py

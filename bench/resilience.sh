#!/usr/bin/env bash
# Resilience benchmark: builds an optimised lumocli into build-release and runs
# bench/resilience.py on the local lumo test service, beside aws cli and
# rclone --transfers 32 --checkers 32 (installed from Debian when missing). It
# prints one markdown table: per row wall time, client CPU, peak RSS, TCP
# connections and requests, what the section measures (refused requests and
# the service's floor; bytes moved over the payload; full TLS handshakes), and
# a check of every object or file. Exit status 1 when a row failed its check.
#
#   bench/resilience.sh                 throttle, faults and https sections (about 6 minutes)
#   BENCH_QUICK=1 bench/resilience.sh   200 files and a 64 MiB object (about 2 minutes)
#   BENCH_SECTIONS=throttle,https       only those sections
#   BENCH_TOOLS=lumocli,aws             only those clients
#   LUMOCLI=path bench/resilience.sh    benchmark that binary instead of building one
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone awscli
python3 bench/resilience.py

#!/usr/bin/env bash
# Transfer benchmark: builds an optimised lumocli into build-release and runs
# bench/transfer.py against the local lumo test service, beside raw curl, aws
# cli, rclone and s3cmd (the latter two are installed from Debian when
# missing, and aws cli too when there is none). It prints markdown tables:
# the service's ceiling (requests/s under curl at 0 ms, and a check that the
# distant service serves requests in parallel), then per row wall time, client
# CPU, peak RSS, TCP connections and requests, each row checked for every
# object or file. Exit status 1 when a row failed its check.
#
#   bench/transfer.sh                 full run: ceiling, 128 MiB object, 1,000 x 4 KiB and
#                                     10,000 x 1 KiB files at 20 ms (8 to 10 minutes)
#   BENCH_QUICK=1 bench/transfer.sh   a quick look: 16 MiB, 200 x 4 KiB, 1,000 x 1 KiB, 500 requests
#                                     a ceiling pass, row limit 10 s (about 2 minutes)
#   LUMOCLI=path bench/transfer.sh    benchmark that binary instead of building one
#
# Knobs (environment):
#   BENCH_DELAY_MS="20"          service delays (ms) of the many-files section; "0 20" adds 0 ms
#   BENCH_FILES="1000x4096 10000x1024"   file sets, COUNTxBYTES
#   BENCH_BIG_MIB=128            large-object size; 0 skips that section
#   BENCH_CEILING_REQUESTS=2000  requests per ceiling pass; 0 skips the ceiling
#   BENCH_TOOLS=lumocli,curl,aws,rclone,s3cmd   clients to run
#   BENCH_ROW_LIMIT_S=45 (10)    skip a peer's row, or lumocli --jobs 1, predicted to take longer:
#                                from the files/s it reached on the smaller file set, or for
#                                one-at-a-time clients (s3cmd, --jobs 1) from COUNT x delay;
#                                lumocli's default, curl and rclone --transfers 32 always run
#   BENCH_ROW_TIMEOUT_S=900      a row that takes longer fails
#   BENCH_TSAN=1                 afterwards, scripts/tsan_check.sh: the concurrent engines
#                                under ThreadSanitizer (0 skips it)
# lumocli rows with --jobs run only when `lumocli copy --help` lists it;
# before that the one lumocli row is its sequential copy.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/prepare.sh
bench_prepare rclone s3cmd awscli
python3 bench/transfer.py
if [[ ${BENCH_TSAN:-1} != 0 ]]; then
  ./scripts/tsan_check.sh
fi

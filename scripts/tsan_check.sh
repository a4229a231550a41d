#!/usr/bin/env bash
# Builds lumocli and the library's unit tests with ThreadSanitizer and runs the
# concurrent parts under it: the engines' unit tests against the in-memory
# service, then the end-to-end tests of concurrent copies, bucket clean, sync
# and multipart transfers against the local lumo test service. Any race report fails the run.
# Kept out of CI for time; bench/transfer.sh runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target lumo_library_tests lumocli
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
build-tsan/library/lumo_library_tests \
  --gtest_filter='ConcurrentCopyTest.*:TransferPoolTest.*:ListingPagesTest.*:ActionsTest.Clean*:SyncTest.*:TransferPoolWaitTest.*'
cd tests/e2e
for module in test_concurrent_copy test_bucket_listing test_sync test_multipart; do
  LUMOCLI="$PWD/../../build-tsan/main/lumocli" PYTHONDONTWRITEBYTECODE=1 python3 run_module.py "$module"
done
echo "tsan_check: no data race reported"

#!/usr/bin/env bash
# Builds the library's unit tests with ThreadSanitizer in build-tsan and runs
# every one of them (the engines' concurrent tests against the in-memory
# service among them); then, unless --unit is given, builds lumocli there too
# and runs the end-to-end tests of concurrent copies, bucket clean, sync and
# multipart transfers against the local lumo test service. Any race report
# fails the run.
#
#   scripts/tsan_check.sh [--unit]
#
# CI runs it with --unit (scripts/test.sh); bench/transfer.sh runs it whole.
set -euo pipefail
cd "$(dirname "$0")/.."
unit_only=0
case "${1:-}" in
  --unit) unit_only=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--unit]" >&2
    exit 2
    ;;
esac
./scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
if command -v ccache >/dev/null 2>&1 && [[ ${LUMO_CCACHE:-1} != 0 ]]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TSAN=ON \
  "${launcher[@]}" >/dev/null
targets=(lumo_library_tests)
((unit_only)) || targets+=(lumocli)
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
build-tsan/library/lumo_library_tests --gtest_brief=1
((unit_only)) && {
  echo "tsan_check: no data race reported in lumo_library_tests"
  exit 0
}
cd tests/e2e
for module in test_concurrent_copy test_bucket_listing test_sync test_multipart; do
  LUMOCLI="$PWD/../../build-tsan/main/lumocli" PYTHONDONTWRITEBYTECODE=1 python3 run_module.py "$module"
done
echo "tsan_check: no data race reported"

#!/usr/bin/env bash
# Runs ctest with the given arguments and passes its output through; fails
# when a test failed or was skipped, so that a skip never counts as a pass.
set -euo pipefail

log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
ctest "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if grep -Eq '\*\*\*Skipped|\(Skipped\)|Not Run' "$log"; then
  echo "run_ctest: tests were skipped; every test must run" >&2
  status=1
fi
exit "$status"

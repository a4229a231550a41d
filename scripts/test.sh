#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test; then builds and
# runs the same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# A skipped test fails the run as surely as a failed one (scripts/run_ctest.sh).
# Run as root, the end-to-end tests also run as an unprivileged user.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Every tracked C++ file is formatted as .clang-format says.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
# clang-tidy over every C++ source of ours (the fuzz targets build with clang
# only, below): no finding allowed.
git ls-files -z '*.cc' ':!fuzz/*' | xargs -0 -P "$jobs" -n 8 clang-tidy -p build --quiet 2>/dev/null \
  | tee build/clang-tidy.log
if grep -q ': \(warning\|error\): ' build/clang-tidy.log; then
  echo "test.sh: clang-tidy found problems (build/clang-tidy.log)" >&2
  exit 1
fi

./scripts/run_ctest.sh --test-dir build --output-on-failure -j "$jobs"
# The end-to-end tests once more as an unprivileged user when this runs as root.
./scripts/unprivileged_e2e.sh

# The Debian package builds, installs, answers and uninstalls.
./scripts/package_check.sh build

# Every fuzz target runs for a bounded time over its seed corpus; a crash
# fails the run and keeps its input in build-fuzz/crashes/.
./scripts/fuzz.sh 20

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMO_WERROR=ON -DLUMO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./scripts/run_ctest.sh --test-dir build-asan --output-on-failure -j "$jobs"

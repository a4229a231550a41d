#!/usr/bin/env bash
# Sets up, builds and runs every test, each build flavour built once:
#
#   build       g++, RelWithDebInfo, warnings as errors: the unit tests; the
#               end-to-end tests as an unprivileged user (when run as root, else
#               as the caller); the Debian package.
#   build-asan  clang++, AddressSanitizer and UndefinedBehaviorSanitizer, the
#               libFuzzer targets, clang-tidy over every file it compiles (a
#               finding fails the build): every test, as the caller; each fuzz
#               target for 20 seconds.
#   build-tsan  ThreadSanitizer: the library's unit tests (scripts/tsan_check.sh).
#
# Stages that mostly wait (the end-to-end tests, on test services) run beside
# ones that compute. A skipped test fails the run as surely as a failed one
# (scripts/run_ctest.sh). The last output is the summary of the sanitizer
# tree's ctest run. With ccache on PATH the compilers run through it
# (LUMO_CCACHE=0: not).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
launcher=()
if command -v ccache >/dev/null 2>&1 && [[ ${LUMO_CCACHE:-1} != 0 ]]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo}
fi

logs=$(mktemp -d)
declare -A pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$logs"' EXIT
# Says where the run is, with the seconds since it began.
mark() { echo "test.sh: [${SECONDS}s] $*"; }
# Runs a stage in the background, its output to a log of its own.
start() {
  local name=$1
  shift
  mark "started $name"
  "$@" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
}
# Waits for a stage started with start, shows its output, and ends the run
# when it failed.
finish() {
  local name=$1 status=0
  wait "${pids[$name]}" || status=$?
  unset "pids[$name]"
  mark "---- $name ended (exit $status); its output:"
  cat "$logs/$name.log"
  if ((status != 0)); then
    echo "test.sh: $name failed (exit $status)" >&2
    exit "$status"
  fi
}

# Every tracked C++ file is formatted as .clang-format says.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

mark "g++ build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_WERROR=ON \
  "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"

# The end-to-end tests of build as uid 65534 when this runs as root (as the
# caller otherwise), beside the sanitizer build.
if [[ $(id -u) -eq 0 ]]; then
  start e2e-unprivileged ./scripts/unprivileged_e2e.sh build -j "$jobs"
else
  start e2e ./scripts/run_ctest.sh --test-dir build -L e2e --output-on-failure -j "$jobs"
fi
mark "unit tests of build"
./scripts/run_ctest.sh --test-dir build -L unit --output-on-failure -j "$jobs"

mark "clang++ sanitizer, fuzz and clang-tidy build"
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DLUMO_WERROR=ON -DLUMO_SANITIZE=ON -DLUMO_FUZZ=ON "-DCMAKE_CXX_CLANG_TIDY=clang-tidy;--quiet" \
  "${launcher[@]}" >/dev/null
cmake --build build-asan -j "$jobs"

# Every test of the sanitizer tree, beside the ThreadSanitizer pass, the fuzz
# targets and the package check; its summary comes last.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
start asan-ctest ./scripts/run_ctest.sh --test-dir build-asan --output-on-failure -j "$jobs"

mark "ThreadSanitizer"
./scripts/tsan_check.sh --unit
# Every fuzz target runs for a bounded time over its seed corpus; a crash
# fails the run and keeps its input in build-asan/crashes/.
mark "fuzz"
LUMO_FUZZ_BUILD_DIR=$repo/build-asan ./scripts/fuzz.sh 20
# The Debian package builds, installs, answers and uninstalls.
mark "package check"
./scripts/package_check.sh build

for stage in "${!pids[@]}"; do
  [[ $stage == asan-ctest ]] || finish "$stage"
done
finish asan-ctest

#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ in build-fuzz and runs each
# for the given number of seconds (default 20), as many at once as there are
# processors, over a scratch copy of its seed corpus. A crashing input is kept
# as build-fuzz/crashes/<target>-<kind>-<hash>; the exit status is non-zero
# when any target crashed or could not run.
#
#   scripts/fuzz.sh [seconds]
#
# LUMO_FUZZ_BUILD_DIR overrides the build tree (default: build-fuzz in the
# source tree; one configured with -DLUMO_FUZZ=ON already is used as it is),
# LUMO_FUZZ_CXX the compiler (default: clang++), LUMO_FUZZ_TMPDIR the place of
# the scratch directory (default: /dev/shm when writable, since the
# file-reading targets write a file per input, else $TMPDIR or /tmp).
set -euo pipefail

seconds=${1:-20}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds]   (a whole number of seconds per target, at least 1)" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMO_FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${LUMO_FUZZ_CXX:-clang++}
jobs=$(nproc 2>/dev/null || echo 2)

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
# A tree configured with LUMO_FUZZ=ON already (CI's sanitizer tree, say) keeps
# its configuration; any other existing tree keeps the generator it was made with.
if grep -qx 'LUMO_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  :
else
  if [[ -f $build/CMakeCache.txt ]]; then generator=(); fi
  cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target lumo_fuzz --parallel "$jobs"

scratch_base=${LUMO_FUZZ_TMPDIR:-}
if [[ -z $scratch_base ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then scratch_base=/dev/shm; else scratch_base=${TMPDIR:-/tmp}; fi
fi
scratch=$(mktemp -d "$scratch_base/lumo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
crashes=$build/crashes
mkdir -p "$crashes"

# Sanitizer reports end the run with the stack, and libFuzzer keeps the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=()
for source in "$root"/fuzz/fuzz_*.cc; do
  targets+=("$(basename "$source" .cc)")
done

# Runs one target; writes its summary line to $scratch/<target>/summary and
# exits non-zero when it crashed or could not run.
run_target() {
  local target=$1
  local binary=$build/fuzz/$target
  local corpus=$scratch/$target/corpus
  local log=$scratch/$target/log
  mkdir -p "$corpus" "$scratch/$target/tmp"
  if [[ -d $root/fuzz/corpus/$target ]]; then
    cp -R "$root/fuzz/corpus/$target/." "$corpus/"
  fi
  local before after status runs saved result
  before=$(find "$crashes" -maxdepth 1 -type f -name "$target-*" | wc -l)

  # -timeout turns a hang into a kept input; timeout(1) bounds the whole run
  # even if libFuzzer itself stalls. Files the targets write go to the scratch
  # directory.
  set +e
  TMPDIR=$scratch/$target/tmp timeout --kill-after=10 $((seconds + 60)) \
    "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$crashes/$target-" "$corpus" >"$log" 2>&1
  status=$?
  set -e

  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [[ -z $runs ]]; then
    runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  saved=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  after=$(find "$crashes" -maxdepth 1 -type f -name "$target-*" | wc -l)

  if [[ $status -eq 0 && $after -eq $before ]]; then
    echo "$target: ${runs:-0} runs in ${seconds}s, ok" >"$scratch/$target/summary"
    return 0
  fi
  cp "$log" "$crashes/$target.log"
  if [[ -n $saved ]]; then
    result="CRASH (exit $status)"
  elif [[ $status -eq 124 || $status -eq 137 ]]; then
    result="stopped by timeout(1) (exit $status)"
  else
    result="FAILED (exit $status)"
  fi
  echo "$target: ${runs:-0} runs, $result, input: ${saved:-none saved}, log: $crashes/$target.log" \
    >"$scratch/$target/summary"
  {
    echo "---- $target failed; the end of its log:"
    tail -n 60 "$log"
  } >&2
  return 1
}

# The targets run side by side, as many at once as there are processors:
# each still fuzzes for its own number of seconds.
failed=0
running=()
for target in "${targets[@]}"; do
  if ((${#running[@]} >= jobs)); then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
  run_target "$target" &
  running+=($!)
done
for pid in "${running[@]}"; do
  wait "$pid" || failed=1
done
summary=()
for target in "${targets[@]}"; do
  summary+=("$(cat "$scratch/$target/summary" 2>/dev/null || echo "$target: no summary")")
done

echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
exit "$failed"

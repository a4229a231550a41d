#!/usr/bin/env bash
# Builds lumocli (optimised) and runs the transfer benchmark against the local
# lumo test service. BENCH_BIG_MIB and BENCH_SMALL_COUNT shrink it for a quick look.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)" --target lumocli
LUMOCLI="$PWD/build-release/main/lumocli" exec python3 bench/transfer.py

#!/usr/bin/env bash
# Sets up, builds lumocli and runs a short demonstration against the bundled
# local lumo test service, in a scratch home directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target lumocli
LUMOCLI="$PWD/build/main/lumocli" exec python3 scripts/demo.py

#!/usr/bin/env bash
# Peak memory and time of bucket list --all, as text and as --json, over
# 1,000 and 100,000 keys: the peak should not grow with the number of keys,
# since each page (1,000 keys) is shown before the next is asked for.
#
# Usage: bench/list_memory.sh [path/to/lumocli]   (default: build/main/lumocli)
# Counts may be overridden with LUMO_BENCH_LIST_COUNTS (default "1000 100000").
# Starts the local lumo test service on a free loopback port, stores the keys
# straight into its store (seed_objects, 1 byte each), and runs each command
# under /usr/bin/time -v in a scratch home (private mount namespace, as the
# end-to-end tests do).
set -euo pipefail
cd "$(dirname "$0")/.."

lumocli=$(realpath "${1:-build/main/lumocli}")
[[ -x "$lumocli" ]] || { echo "lumocli not found at $lumocli" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing" >&2; exit 1; }

export LUMO_BENCH_LUMOCLI="$lumocli"
export LUMO_BENCH_COUNTS="${LUMO_BENCH_LIST_COUNTS:-1000 100000}"
exec python3 bench/listing_memory.py list

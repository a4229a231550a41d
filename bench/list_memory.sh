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
export LUMO_BENCH_LIST_COUNTS="${LUMO_BENCH_LIST_COUNTS:-1000 100000}"
exec python3 - <<'PY'
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
import harness  # noqa: E402  (also puts tests/server on the path)
from lumo_service import LumoService  # noqa: E402

LUMOCLI = os.environ["LUMO_BENCH_LUMOCLI"]
COUNTS = [int(s) for s in os.environ["LUMO_BENCH_LIST_COUNTS"].split()]

if not harness.namespaces_available():
    sys.exit("mount namespaces unavailable (unshare -m)")

scratch = tempfile.mkdtemp(prefix="lumo-bench-")
service = LumoService().start()
home = harness.Home()
harness.LUMOCLI = "/usr/bin/time"  # Home.run execs it inside the namespace
try:
    home.write_config(endpoint=service.endpoint, region="cn-east-1")
    service.create_bucket("bench")
    print(f"{'keys':>8} {'output':>6} {'peak RSS':>10} {'wall':>8} {'lumocli CPU':>12} {'pages':>6}")
    for count in COUNTS:
        prefix = f"n{count}/"
        service.seed_objects("bench", count, prefix=prefix, size=1)
        for form in ([], ["--json"]):
            report = os.path.join(scratch, "time.txt")
            service.clear_requests()
            started = time.monotonic()
            r = home.run("-v", "-o", report, LUMOCLI, "bucket", "list", "bench", "--all",
                         "--prefix", prefix, *form, timeout=3600)
            wall = time.monotonic() - started
            if r.status != 0:
                sys.exit(f"bucket list failed ({r.status}):\n{r.err[-2000:]}")
            listed = len(r.stdout.splitlines()) if form else r.err.count(f"{prefix}")
            if listed < count:
                sys.exit(f"{listed} of {count} keys listed")
            with open(report, encoding="utf-8") as f:
                text = f.read()
            rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
            cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([\d.]+)", text).group(1))
                      for kind in ("User", "System"))
            pages = len(service.requests())
            print(f"{count:>8} {'json' if form else 'text':>6} {rss:>7} KiB {wall:>7.1f}s "
                  f"{cpu:>11.2f}s {pages:>6}", flush=True)
finally:
    service.stop()
    home.cleanup()
PY

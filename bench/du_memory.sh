#!/usr/bin/env bash
# Peak memory and time of bucket du over 1,000 and 100,000 keys: the peak
# should not grow with the number of keys, since the listing is summed page
# by page (1,000 keys a page) and each common prefix is printed as it ends.
#
# Usage: bench/du_memory.sh [path/to/lumocli]   (default: build/main/lumocli)
# Counts may be overridden with LUMO_BENCH_DU_COUNTS (default "1000 100000").
# Starts the local lumo test service on a free loopback port, stores the keys
# straight into its store (seed_objects: 100 keys a common prefix, 1 byte
# each), and runs each command under /usr/bin/time -v in a scratch home
# (private mount namespace, as the end-to-end tests do).
set -euo pipefail
cd "$(dirname "$0")/.."

lumocli=$(realpath "${1:-build/main/lumocli}")
[[ -x "$lumocli" ]] || { echo "lumocli not found at $lumocli" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing" >&2; exit 1; }

export LUMO_BENCH_LUMOCLI="$lumocli"
export LUMO_BENCH_DU_COUNTS="${LUMO_BENCH_DU_COUNTS:-1000 100000}"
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
COUNTS = [int(s) for s in os.environ["LUMO_BENCH_DU_COUNTS"].split()]

if not harness.namespaces_available():
    sys.exit("mount namespaces unavailable (unshare -m)")

scratch = tempfile.mkdtemp(prefix="lumo-bench-")
service = LumoService().start()
home = harness.Home()
harness.LUMOCLI = "/usr/bin/time"  # Home.run execs it inside the namespace
try:
    home.write_config(endpoint=service.endpoint, region="cn-east-1")
    service.create_bucket("bench")
    print(f"{'keys':>8} {'delimiter':>9} {'peak RSS':>10} {'wall':>8} {'lumocli CPU':>12} {'pages':>6}")
    for count in COUNTS:
        prefix = f"n{count}/"
        service.seed_objects("bench", count, prefix=prefix, size=1, group_size=100)
        for delimiter in ([], ["--delimiter", "/"]):
            report = os.path.join(scratch, "time.txt")
            service.clear_requests()
            started = time.monotonic()
            r = home.run("-v", "-o", report, LUMOCLI, "bucket", "du", *delimiter,
                         f"lumo://bench/{prefix}", timeout=3600)
            wall = time.monotonic() - started
            if r.status != 0:
                sys.exit(f"bucket du failed ({r.status}):\n{r.err[-2000:]}")
            last = r.out.splitlines()[-1]
            if not last.startswith(f"{count}\t{count}\t"):
                sys.exit(f"wrong total for {count} keys: {last!r}")
            with open(report, encoding="utf-8") as f:
                text = f.read()
            rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
            cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([\d.]+)", text).group(1))
                      for kind in ("User", "System"))
            pages = len(service.requests())
            print(f"{count:>8} {'/' if delimiter else '-':>9} {rss:>7} KiB {wall:>7.1f}s "
                  f"{cpu:>11.2f}s {pages:>6}", flush=True)
finally:
    service.stop()
    home.cleanup()
PY

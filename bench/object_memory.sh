#!/usr/bin/env bash
# Peak memory of object put and object get for a small and a large object:
# the figures should not grow with the object's size, since put streams the
# file and get streams the reply body.
#
# Usage: bench/object_memory.sh [path/to/lumocli]   (default: build/main/lumocli)
# Sizes may be overridden with LUMO_BENCH_SIZES_MIB (default "1 1024").
# Starts the local lumo test service on a free loopback port and runs each
# command under /usr/bin/time -v in a scratch home (private mount namespace,
# as the end-to-end tests do).
set -euo pipefail
cd "$(dirname "$0")/.."

lumocli=$(realpath "${1:-build/main/lumocli}")
[[ -x "$lumocli" ]] || { echo "lumocli not found at $lumocli" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing" >&2; exit 1; }

export LUMO_BENCH_LUMOCLI="$lumocli"
export LUMO_BENCH_SIZES_MIB="${LUMO_BENCH_SIZES_MIB:-1 1024}"
exec python3 - <<'EOF'
import filecmp
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
import harness  # noqa: E402  (also puts tests/server on the path)
from lumo_service import LumoService  # noqa: E402

LUMOCLI = os.environ["LUMO_BENCH_LUMOCLI"]
SIZES = [int(s) for s in os.environ["LUMO_BENCH_SIZES_MIB"].split()]
MIB = 1 << 20


def timed(home, report, *args):
    """Runs lumocli under /usr/bin/time -v; returns (peak RSS in KiB, wall and CPU seconds)."""
    # Home.run execs harness.LUMOCLI inside the namespace: make that time(1).
    harness.LUMOCLI = "/usr/bin/time"
    started = time.monotonic()
    r = home.run("-v", "-o", report, LUMOCLI, *args, timeout=1800)
    elapsed = time.monotonic() - started
    with open(report, encoding="utf-8") as f:
        text = f.read()
    if r.status != 0:
        sys.exit(f"lumocli {' '.join(args)} failed ({r.status}):\n{r.err[-2000:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([\d.]+)", text).group(1))
              for kind in ("User", "System"))
    return rss, elapsed, cpu


def write_file(path, size):
    """A file of `size` bytes, written in 1 MiB pieces of varying content."""
    with open(path, "wb") as f:
        piece = os.urandom(MIB)
        left = size
        while left > 0:
            n = min(left, MIB)
            f.write(piece[:n])
            left -= n


if not harness.namespaces_available():
    sys.exit("mount namespaces unavailable (unshare -m)")

scratch = tempfile.mkdtemp(prefix="lumo-bench-")
service = LumoService().start()
home = harness.Home()
try:
    home.write_config(endpoint=service.endpoint, region="cn-east-1")
    service.create_bucket("bench")
    print(f"{'command':<12} {'size':>10} {'peak RSS':>12} {'wall':>9} {'lumocli CPU':>12}")
    for mib in SIZES:
        src = os.path.join(scratch, f"in-{mib}")
        dst = os.path.join(scratch, f"out-{mib}")
        write_file(src, mib * MIB)
        key = f"lumo://bench/obj-{mib}"
        report = os.path.join(scratch, "time.txt")
        rss, secs, cpu = timed(home, report, "object", "put", key, "--input", src, "--force")
        print(f"{'object put':<12} {mib:>6} MiB {rss:>8} KiB {secs:>8.1f}s {cpu:>11.2f}s",
              flush=True)
        rss, secs, cpu = timed(home, report, "object", "get", key, "--output", dst, "--force")
        print(f"{'object get':<12} {mib:>6} MiB {rss:>8} KiB {secs:>8.1f}s {cpu:>11.2f}s",
              flush=True)
        if not filecmp.cmp(src, dst, shallow=False):
            sys.exit(f"downloaded {dst} differs from {src}")
        os.remove(src)
        os.remove(dst)
        service.s3().delete_object(Bucket="bench", Key=f"obj-{mib}")
finally:
    home.cleanup()
    service.stop()
    for name in os.listdir(scratch):
        os.remove(os.path.join(scratch, name))
    os.rmdir(scratch)
EOF

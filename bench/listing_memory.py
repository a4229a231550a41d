"""Peak memory, time and listing pages of a streamed listing command over
growing numbers of keys, for bench/du_memory.sh (bucket du) and
bench/list_memory.sh (bucket list --all). The peak should not grow with the
number of keys, since each page is handled before the next is asked for.

The local test service holds the keys, seeded straight into its store (1 byte
each); each command runs under /usr/bin/time -v in a scratch home (private
mount namespace, as the end-to-end tests do). Usage, from the checkout:
python3 bench/listing_memory.py du|list, with LUMO_BENCH_LUMOCLI and
LUMO_BENCH_COUNTS set by the shell scripts."""

import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.getcwd(), "tests", "e2e"))
import harness  # noqa: E402  (also puts tests/server on the path)
from lumo_service import LumoService  # noqa: E402


def du_runs(prefix):
    """(label, arguments) of each bucket du run: without and with a delimiter."""
    return [("-", ["bucket", "du", f"lumo://bench/{prefix}"]),
            ("/", ["bucket", "du", "--delimiter", "/", f"lumo://bench/{prefix}"])]


def du_check(r, count, form, prefix):
    last = r.out.splitlines()[-1]
    if not last.startswith(f"{count}\t{count}\t"):
        sys.exit(f"wrong total for {count} keys: {last!r}")


def list_runs(prefix):
    """(label, arguments) of each bucket list --all run: as text and as --json."""
    base = ["bucket", "list", "bench", "--all", "--prefix", prefix]
    return [("text", base), ("json", base + ["--json"])]


def list_check(r, count, form, prefix):
    listed = len(r.stdout.splitlines()) if form == "json" else r.err.count(prefix)
    if listed < count:
        sys.exit(f"{listed} of {count} keys listed")


# mode: (column heading, runs, check, keys seeded per common prefix)
MODES = {"du": ("delimiter", du_runs, du_check, 100), "list": ("output", list_runs, list_check, 0)}


def main():
    heading, runs, check, group_size = MODES[sys.argv[1]]
    lumocli = os.environ["LUMO_BENCH_LUMOCLI"]
    counts = [int(s) for s in os.environ["LUMO_BENCH_COUNTS"].split()]
    if not harness.namespaces_available():
        sys.exit("mount namespaces unavailable (unshare -m)")
    scratch = tempfile.mkdtemp(prefix="lumo-bench-")
    service = LumoService().start()
    home = harness.Home()
    harness.LUMOCLI = "/usr/bin/time"  # Home.run execs it inside the namespace
    try:
        home.write_config(endpoint=service.endpoint, region="cn-east-1")
        service.create_bucket("bench")
        print(f"{'keys':>8} {heading:>9} {'peak RSS':>10} {'wall':>8} {'lumocli CPU':>12} "
              f"{'pages':>6}")
        for count in counts:
            prefix = f"n{count}/"
            seed = {"group_size": group_size} if group_size else {}
            service.seed_objects("bench", count, prefix=prefix, size=1, **seed)
            for form, args in runs(prefix):
                report = os.path.join(scratch, "time.txt")
                service.clear_requests()
                started = time.monotonic()
                r = home.run("-v", "-o", report, lumocli, *args, timeout=3600)
                wall = time.monotonic() - started
                if r.status != 0:
                    sys.exit(f"{' '.join(args[:2])} failed ({r.status}):\n{r.err[-2000:]}")
                check(r, count, form, prefix)
                with open(report, encoding="utf-8") as f:
                    text = f.read()
                rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
                cpu = sum(float(re.search(rf"{kind} time \(seconds\): ([\d.]+)", text).group(1))
                          for kind in ("User", "System"))
                pages = len(service.requests())
                print(f"{count:>8} {form:>9} {rss:>7} KiB {wall:>7.1f}s {cpu:>11.2f}s "
                      f"{pages:>6}", flush=True)
    finally:
        service.stop()
        home.cleanup()


if __name__ == "__main__":
    main()

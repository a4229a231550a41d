"""Key-range benchmark: one sync cut into 8 ranges run at once, beside the same
sync in one process with the same total --jobs, on the local lumo test
service, each request of which waits BENCH_RANGES_DELAY_MS (100): with 32
requests in flight that is about 320 requests/s, below the service's own
ceiling (one core of Python, 500-1000 requests/s, less for copies), so that
the rows time the clients and not the service. At 20 ms both runs only wait
on the saturated service.

Rows, on BENCH_RANGES_COUNT (10,000) objects of 1 KiB under ten prefixes:
  split           lumocli bucket split --parts 8: its listing requests.
  whole           lumocli sync --jobs 32 of the bucket, in one process.
  8 ranges        8 lumocli sync --jobs 4 --from --to processes at once, on the
                  boundaries of the split (the README's recipe, without GNU
                  parallel so that nothing but lumocli is timed).
each for a download (bucket to directory) and a copy on the service (bucket to
bucket). Listing requests are counted in the service's request log. Targets:
the 8 ranges list at most the whole run's pages + 8 (each range pays at most
one partial page), and take no longer than the whole run. Every row is
checked: every object there with its content, none fetched twice. Exit status
1 when a check or a target failed. Run through bench/ranges.sh.
"""

import collections
import os
import shutil
import sys
import tempfile
import time

# transfer.py (beside this file) puts the test service and harness on the path.
from transfer import LUMOCLI, Dataset, harness
from lumo_service import LumoService  # noqa: E402

COUNT = int(os.environ.get("BENCH_RANGES_COUNT", "10000"))
SIZE = int(os.environ.get("BENCH_RANGES_SIZE", "1024"))
DELAY_MS = float(os.environ.get("BENCH_RANGES_DELAY_MS", "100"))
PARTS = int(os.environ.get("BENCH_RANGES_PARTS", "8"))
JOBS = int(os.environ.get("BENCH_RANGES_JOBS", "32"))
TIMEOUT_S = float(os.environ.get("BENCH_ROW_TIMEOUT_S", "900"))


class RangesBench:

    def __init__(self, work, service):
        self.work, self.service = work, service
        self.home = harness.Home()
        self.home.write_config(endpoint=service.endpoint, region="cn-east-1")
        harness.LUMOCLI = LUMOCLI
        self.rows, self.targets, self.failures = [], [], []

    def traffic(self, bucket):
        """(listing requests of bucket, object requests, object requests made
        more than once) since the log was last cleared."""
        log = self.service.requests()
        listings = sum(1 for r in log if r["method"] == "GET" and r["path"] == f"/{bucket}")
        # Requests on an object: a path of bucket and key (not a bucket's own).
        objects = collections.Counter((r["method"], r["path"]) for r in log
                                      if len(r["path"].split("/", 2)) == 3
                                      and r["path"].split("/", 2)[2])
        return listings, sum(objects.values()), sum(1 for n in objects.values() if n > 1)

    def row(self, case, wall, bucket, check, status=0):
        listings, objects, twice = self.traffic(bucket)
        problem = f"exit {status}" if status != 0 else check()
        if problem is None and twice:
            problem = f"{twice} objects requested more than once"
        self.rows.append({"case": case, "wall": wall, "listings": listings, "objects": objects,
                          "check": "ok" if problem is None else "FAILED: " + problem})
        if problem is not None:
            self.failures.append(f"{case}: {problem}")
        print(f"  {case:34} {wall:7.2f} s  listings {listings:4d}  object requests "
              f"{objects:6d}  {self.rows[-1]['check']}", flush=True)
        return self.rows[-1]

    def split(self, bucket):
        self.service.clear_requests()
        start = time.monotonic()
        r = self.home.run("bucket", "split", f"lumo://{bucket}", "--parts", str(PARTS),
                          timeout=TIMEOUT_S)
        wall = time.monotonic() - start
        bounds = r.out.splitlines()
        self.row(f"split --parts {PARTS}", wall, bucket,
                 lambda: None if len(bounds) == PARTS - 1 else f"{len(bounds)} boundaries",
                 r.status)
        return bounds

    def whole(self, case, args, bucket, check):
        self.service.clear_requests()
        start = time.monotonic()
        r = self.home.run("sync", "--jobs", str(JOBS), *args, cwd=self.work, timeout=TIMEOUT_S)
        return self.row(case, time.monotonic() - start, bucket, check, r.status)

    def ranges(self, case, args, bucket, bounds, check):
        pairs = list(zip([""] + bounds, bounds + [""]))
        per = max(1, JOBS // len(pairs))
        self.service.clear_requests()
        start = time.monotonic()
        procs = [self.home.start("sync", "--jobs", str(per), f"--from={lo}", f"--to={hi}", *args,
                                 cwd=self.work) for lo, hi in pairs]
        statuses = []
        for p in procs:
            try:
                p.communicate(timeout=TIMEOUT_S)
            except Exception:
                p.kill()
                p.communicate()
            statuses.append(p.returncode)
        wall = time.monotonic() - start
        failed = [s for s in statuses if s != 0]
        return self.row(case, wall, bucket, check, failed[0] if failed else 0)

    def direction(self, label, data, bucket, whole_args, ranged_args, check_whole, check_ranged,
                  bounds, dst=None):
        print(f"\n{label}:", flush=True)
        whole = self.whole(f"{label}, whole, --jobs {JOBS}", whole_args, bucket, check_whole)
        per = max(1, JOBS // PARTS)
        ranged = self.ranges(f"{label}, {PARTS} ranges x --jobs {per}", ranged_args, bucket,
                             bounds, check_ranged)
        if whole["check"] == "ok" and ranged["check"] == "ok":
            self.target(f"{label}: {ranged['listings']} listing requests for {PARTS} ranges, "
                        f"{whole['listings']} for the whole run",
                        ranged["listings"] <= whole["listings"] + PARTS,
                        f"<= {whole['listings']} + {PARTS}")
            self.target(f"{label}: {ranged['wall']:.2f} s for {PARTS} ranges at once, "
                        f"{whole['wall']:.2f} s for the whole run",
                        ranged["wall"] <= whole["wall"], "no longer")

    def target(self, text, ok, goal):
        self.targets.append(f"{'ok' if ok else 'MISSED'}: {text} (target {goal})")
        if not ok:
            self.failures.append(f"target missed: {text}")

    def report(self, seconds):
        print(f"\n## Key ranges ({COUNT} x {SIZE} B, {DELAY_MS:g} ms a request)\n")
        print("| case | wall s | listing requests | object requests | check |")
        print("|---|---:|---:|---:|---|")
        for r in self.rows:
            print(f"| {r['case']} | {r['wall']:.2f} | {r['listings']} | {r['objects']} "
                  f"| {r['check']} |")
        print("\nTargets:\n")
        for t in self.targets:
            print(f"- {t}")
        print(f"\nBench time {seconds:.0f} s on {os.cpu_count()} CPUs "
              f"(the service takes one core).")
        if self.failures:
            print("\nFAILED:\n")
            for f in self.failures:
                print(f"- {f}")


def main():
    if not harness.namespaces_available():
        sys.exit("bench: needs user and mount namespaces (unshare -rm) for lumocli's scratch home")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="lumocli-ranges-bench-")
    bench = None
    try:
        data = Dataset(work, COUNT, SIZE)
        with LumoService(delay_ms=DELAY_MS) as service:
            bench = RangesBench(work, service)
            service.create_bucket("src")
            r = bench.home.run("copy", "--recursive", "--jobs", str(JOBS), data.dir, "lumo://src",
                               timeout=TIMEOUT_S)
            if r.status != 0 or data.check_bucket(service, "src"):
                sys.exit(f"bench: seeding failed: {r.err[-300:]}")
            print("split:", flush=True)
            bounds = bench.split("src")
            whole_dir, ranged_dir = os.path.join(work, "whole"), os.path.join(work, "ranged")
            bench.direction("download", data, "src", ["lumo://src", whole_dir],
                            ["lumo://src", ranged_dir], lambda: data.check_dir(whole_dir),
                            lambda: data.check_dir(ranged_dir), bounds)
            shutil.rmtree(whole_dir, ignore_errors=True)
            shutil.rmtree(ranged_dir, ignore_errors=True)
            service.create_bucket("dst-whole")
            service.create_bucket("dst-ranged")
            bench.direction("on the service", data, "src", ["lumo://src", "lumo://dst-whole"],
                            ["lumo://src", "lumo://dst-ranged"],
                            lambda: data.check_bucket(service, "dst-whole"),
                            lambda: data.check_bucket(service, "dst-ranged"), bounds)
    except SystemExit:
        raise
    except Exception as e:  # report what was measured before the failure
        if bench is None:
            raise
        bench.failures.append(f"bench stopped: {e!r}"[:300])
    finally:
        if bench is not None:
            bench.home.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    bench.report(time.monotonic() - started)
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

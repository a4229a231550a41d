"""Sync benchmark: lumocli sync beside aws s3 sync and rclone sync on the local
lumo test service, each request of which waits BENCH_SYNC_DELAY_MS (20).

Rows, on BENCH_SYNC_COUNT (10,000) files of 1 KiB under ten directories:
  first sync      lumocli sync into an empty bucket, beside lumocli copy
                  --recursive of the same tree (the target: within 1.2x), and
                  the peers' first syncs.
  re-sync         the same command again on the unchanged tree: lumocli must
                  send listing requests only (checked in the service's request
                  log) and take at most 1.0 s; the peers' re-syncs beside it.
  download        lumocli sync of the bucket into an empty directory, then again.
Then once, on BENCH_SYNC_BIG (100,000) empty files at 0 ms (100,000 uploads
at 20 ms would measure the service, not the client): lumocli's first sync and
re-sync, for the peak RSS (the target: at most 32 MiB at both sizes).

Each row has wall time, CPU, peak RSS (/usr/bin/time), connections and
requests from the service's log, and a check of the result. Exit status 1
when a check or a target failed. Run through bench/sync.sh.
"""

import os
import shutil
import sys
import tempfile
import time

# transfer.py (beside this file) puts the test service and harness on the path.
from transfer import Bench, Dataset, harness
from lumo_service import LumoService  # noqa: E402

COUNT = int(os.environ.get("BENCH_SYNC_COUNT", "10000"))
SIZE = int(os.environ.get("BENCH_SYNC_SIZE", "1024"))
DELAY_MS = float(os.environ.get("BENCH_SYNC_DELAY_MS", "20"))
BIG = int(os.environ.get("BENCH_SYNC_BIG", "100000"))
RESYNC_LIMIT_S = 1.0
FIRST_RATIO_LIMIT = 1.2
PEAK_LIMIT_KIB = 32 * 1024


def only_listings(service, bucket):
    """None when every request of the last row was a listing of bucket."""
    others = [(r["method"], r["path"]) for r in service.requests()
              if not (r["method"] == "GET" and r["path"] == f"/{bucket}")]
    if others:
        return f"{len(others)} requests besides listings, e.g. {others[0]}"
    return None


def both(*checks):
    for check in checks:
        problem = check()
        if problem:
            return problem
    return None


class SyncBench(Bench):

    def last(self):
        return self.rows[-1]

    def tree(self, delay, data):
        print(f"\n{data.label}, {delay:g} ms service:", flush=True)
        case_first, case_again = f"first sync {data.label}", f"re-sync {data.label}"
        lumo = self.new_bucket("lumo-sync")
        self.row("sync", delay, case_first, "lumocli sync", self.lumocli(
            "sync", data.dir, f"lumo://{lumo}"),
            lambda: data.check_bucket(self.service, lumo), data.count)
        first = self.last()
        copied = self.new_bucket("lumo-copy")
        self.row("sync", delay, case_first, "lumocli copy --recursive", self.lumocli(
            "copy", "--recursive", data.dir, f"lumo://{copied}"),
            lambda: data.check_bucket(self.service, copied), data.count)
        copy = self.last()
        self.row("sync", delay, case_again, "lumocli sync", self.lumocli(
            "sync", data.dir, f"lumo://{lumo}"),
            lambda: both(lambda: only_listings(self.service, lumo),
                         lambda: data.check_bucket(self.service, lumo)), data.count)
        again = self.last()

        out = os.path.join(self.work, "out")
        down_first = f"download, first {data.label}"
        self.row("sync", delay, down_first, "lumocli sync", self.lumocli(
            "sync", f"lumo://{lumo}", out), lambda: data.check_dir(out), data.count)
        self.row("sync", delay, f"download, again {data.label}", "lumocli sync", self.lumocli(
            "sync", f"lumo://{lumo}", out),
            lambda: both(lambda: only_listings(self.service, lumo),
                         lambda: data.check_dir(out)), data.count)
        shutil.rmtree(out, ignore_errors=True)

        peers = []
        if self.have["aws"]:
            peers.append(("aws s3 sync", lambda b: self.peer(
                self.aws_s3("sync", data.dir, f"s3://{b}/"), self.aws_env)))
        if self.have["rclone"]:
            peers.append(("rclone sync", lambda b: self.peer(
                self.rclone("sync", data.dir, f"lumo:{b}"))))
            peers.append(("rclone sync --checkers 32", lambda b: self.peer(
                self.rclone("sync", "--transfers", "32", "--checkers", "32", data.dir,
                            f"lumo:{b}"))))
        peer_again = {}
        for label, run in peers:
            bucket = self.new_bucket(label.split()[0])
            self.row("sync", delay, case_first, label, run(bucket),
                     lambda b=bucket: data.check_bucket(self.service, b), data.count)
            self.row("sync", delay, case_again, label, run(bucket),
                     lambda b=bucket: data.check_bucket(self.service, b), data.count)
            if self.last()["check"] == "ok":
                peer_again[label] = self.last()["wall"]

        # The targets.
        if again["check"] == "ok":
            self.target(f"re-sync {data.label} at {delay:g} ms: {again['wall']:.2f} s, "
                        f"{again['reqs']} requests (listings only)",
                        again["wall"] <= RESYNC_LIMIT_S, f"<= {RESYNC_LIMIT_S} s")
            for label, wall in peer_again.items():
                self.target(f"re-sync {data.label}: lumocli {again['wall']:.2f} s vs "
                            f"{label} {wall:.2f} s", again["wall"] < wall, "faster")
        if first["check"] == "ok" and copy["check"] == "ok":
            ratio = first["wall"] / max(copy["wall"], 1e-3)
            self.target(f"first sync {data.label}: {first['wall']:.2f} s = {ratio:.2f}x copy "
                        f"--recursive ({copy['wall']:.2f} s)", ratio <= FIRST_RATIO_LIMIT,
                        f"<= {FIRST_RATIO_LIMIT}x")

    def big(self, data):
        print(f"\n{data.label}, 0 ms service:", flush=True)
        bucket = self.new_bucket("big")
        for case in (f"first sync {data.label}", f"re-sync {data.label}"):
            self.row("big", 0, case, "lumocli sync", self.lumocli(
                "sync", data.dir, f"lumo://{bucket}"),
                lambda: data.check_bucket(self.service, bucket), data.count)

    def target(self, text, ok, goal):
        self.targets.append(f"{'ok' if ok else 'MISSED'}: {text} (target {goal})")
        if not ok:
            self.failures.append(f"target missed: {text}")

    def sync_report(self, seconds):
        print("\n## Sync\n")
        print("| delay ms | case | tool | wall s | CPU s | peak MiB | conns | reqs | check |")
        print("|---:|---|---|---:|---:|---:|---:|---:|---|")
        for r in self.rows:
            print(f"| {r['delay']:g} | {r['case']} | {r['tool']} | {r['wall']:.2f} "
                  f"| {r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {r['conns']} | {r['reqs']} "
                  f"| {r['check']} |")
        for r in self.rows:
            if r["tool"] == "lumocli sync" and r["check"] == "ok":
                self.target(f"peak RSS, {r['case']} at {r['delay']:g} ms: "
                            f"{r['peak'] / 1024:.1f} MiB", r["peak"] <= PEAK_LIMIT_KIB,
                            "<= 32 MiB")
        print("\nTargets:\n")
        for t in self.targets:
            print(f"- {t}")
        if self.notes:
            print("\nNotes:\n")
            for note in self.notes:
                print(f"- {note}")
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
    work = tempfile.mkdtemp(prefix="lumocli-sync-bench-")
    bench = SyncBench(work)
    bench.targets = []
    try:
        data = Dataset(work, COUNT, SIZE)
        with LumoService(delay_ms=DELAY_MS) as service:
            bench.use_service(service)
            bench.tree(DELAY_MS, data)
        shutil.rmtree(data.dir, ignore_errors=True)
        if BIG:
            big = Dataset(work, BIG, 0)
            big.label = f"{BIG} x 0 B"
            with LumoService() as service:
                bench.use_service(service)
                bench.big(big)
    except SystemExit:
        raise
    except Exception as e:  # report what was measured before the failure
        bench.failures.append(f"bench stopped: {e!r}"[:300])
    finally:
        bench.home.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    bench.sync_report(time.monotonic() - started)
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

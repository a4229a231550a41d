#!/usr/bin/env python3
"""Removal and move benchmark: lumocli beside aws cli, rclone and s3cmd on the
local lumo test service made distant by a delay per request.

Rows (each checked against the service's own listing afterwards):
  remove 10,000 objects under a prefix at BENCH_DELAY_MS (20) ms per request:
    lumocli object remove --recursive, aws s3 rm --recursive, rclone delete,
    s3cmd del --recursive;
  move 1,000 objects on the service (bucket to bucket): lumocli mv, aws s3 mv
    --recursive, rclone move, s3cmd mv --recursive; every object at its new
    key with its bytes, none left at the old one;
  peak memory of lumocli removing 1,000 and 1,000,000 keys of a synthetic
    bucket (listed and removed by the service without being stored).

With BENCH_SERVICE=radosgw the removal rows run against a one-node radosgw
(tests/e2e/radosgw_service.py) through bench/link_proxy.cc (BENCH_PROXY, built
by bench/remove.sh) at a round trip of BENCH_DELAY_MS, half each way, and
BENCH_RATE_MIB (16) per connection, as bench/radosgw.py runs it; the objects
are seeded straight to radosgw, and the requests counted from its log.

Run through bench/remove.sh. Knobs: BENCH_SERVICE (lumo, radosgw),
BENCH_DELAY_MS, BENCH_REMOVE_COUNT (10000), BENCH_MOVE_COUNT (1000),
BENCH_SYNTHETIC (1000000; 0 skips it), BENCH_TOOLS (lumocli,aws,rclone,s3cmd),
BENCH_ROW_TIMEOUT_S.
"""

import concurrent.futures
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfer  # noqa: E402  (beside this file: the measuring harness and the peers)
from lumo_service import LumoService  # noqa: E402

DELAY_MS = float(os.environ.get("BENCH_DELAY_MS", "20").split()[0])
REMOVE_COUNT = int(os.environ.get("BENCH_REMOVE_COUNT", "10000"))
MOVE_COUNT = int(os.environ.get("BENCH_MOVE_COUNT", "1000"))
SYNTHETIC = int(os.environ.get("BENCH_SYNTHETIC", "1000000"))
SERVICE = os.environ.get("BENCH_SERVICE", "lumo")
RATE_MIB = float(os.environ.get("BENCH_RATE_MIB", "16"))


def seed(service, bucket, count, prefix):
    """count objects of one byte under prefix: the test service stores them
    itself, another service gets them by PUTs, 32 at once."""
    if hasattr(service, "seed_objects"):
        service.seed_objects(bucket, count, prefix=prefix)
        return
    client = service.s3()
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda i: client.put_object(Bucket=bucket, Key=f"{prefix}{i:07d}",
                                                  Body=b"x"), range(count)))


def transfer_keys(service, bucket, prefix=""):
    keys, kw = [], {}
    while True:
        page = service.s3().list_objects_v2(Bucket=bucket, Prefix=prefix, **kw)
        keys += [o["Key"] for o in page.get("Contents", [])]
        if not page.get("IsTruncated"):
            return keys
        kw = {"ContinuationToken": page["NextContinuationToken"]}


def removals(bench, service):
    cmds = {
        "lumocli": lambda b: bench.lumocli("object", "remove", "--recursive", f"lumo://{b}/d"),
        "aws": lambda b: bench.peer(bench.aws_s3("rm", "--recursive", f"s3://{b}/d/"),
                                    bench.aws_env),
        "rclone": lambda b: bench.peer(bench.rclone("delete", f"lumo:{b}/d")),
        "s3cmd": lambda b: bench.peer(bench.s3cmd("del", "--recursive", f"s3://{b}/d/")),
    }
    for tool, cmd in cmds.items():
        if not bench.have.get(tool):
            continue
        bucket = bench.new_bucket("rm-" + tool)
        seed(service, bucket, REMOVE_COUNT, "d/")
        service.s3().put_object(Bucket=bucket, Key="keep", Body=b"k")

        def check(bucket=bucket):
            left = transfer_keys(service, bucket)
            return None if left == ["keep"] else f"{len(left)} keys left"
        bench.row("remove", DELAY_MS, f"remove {REMOVE_COUNT}", tool, cmd(bucket), check,
                  REMOVE_COUNT)
        service.s3().delete_object(Bucket=bucket, Key="keep")


def moves(bench, service):
    cmds = {
        "lumocli": lambda s, d: bench.lumocli("mv", f"lumo://{s}", f"lumo://{d}"),
        "aws": lambda s, d: bench.peer(bench.aws_s3("mv", "--recursive", f"s3://{s}/",
                                                    f"s3://{d}/"), bench.aws_env),
        "rclone": lambda s, d: bench.peer(bench.rclone("move", f"lumo:{s}", f"lumo:{d}")),
        "s3cmd": lambda s, d: bench.peer(bench.s3cmd("mv", "--recursive", f"s3://{s}/",
                                                     f"s3://{d}/")),
    }
    for tool, cmd in cmds.items():
        if not bench.have.get(tool):
            continue
        src, dst = bench.new_bucket("mv-src-" + tool), bench.new_bucket("mv-dst-" + tool)
        service.seed_objects(src, MOVE_COUNT, prefix="m/", size=64)

        def check(src=src, dst=dst):
            if transfer_keys(service, src):
                return "objects left at the source"
            keys = transfer_keys(service, dst)
            want = [f"m/{i:07d}" for i in range(MOVE_COUNT)]
            if keys != want:
                return f"{len(keys)} of {MOVE_COUNT} at the destination"
            for key in (want[0], want[-1], want[len(want) // 2]):
                if service.s3().get_object(Bucket=dst, Key=key)["Body"].read() != b"x" * 64:
                    return f"{key}: other bytes"
            return None
        bench.row("move", DELAY_MS, f"move {MOVE_COUNT}", tool, cmd(src, dst), check, MOVE_COUNT)


def memory(bench, service):
    for count in (1000, SYNTHETIC):
        name = f"syn-{count}"
        service.add_synthetic_bucket(name, count)
        before = service.synthetic_removed()

        def check(count=count, before=before):
            gone = service.synthetic_removed() - before
            return None if gone == count else f"{gone} of {count} removed"
        bench.row("memory", 0, f"remove {count} synthetic", "lumocli",
                  bench.lumocli("object", "remove", "--recursive", f"lumo://{name}"), check,
                  count)


def radosgw_removals(work):
    """The removal rows against radosgw through the link; the bench."""
    import radosgw  # noqa: E402  (beside this file: the link and radosgw's request log)
    from radosgw_service import Radosgw  # noqa: E402  (tests/e2e)
    proxy = os.environ.get("BENCH_PROXY", "")
    if not proxy or not os.access(proxy, os.X_OK):
        sys.exit("bench: BENCH_PROXY must name the built link_proxy (bench/remove.sh builds it)")
    bench = radosgw.RadosgwBench(work)
    have_tools(bench)
    with Radosgw() as rgw:
        rgw.s3().create_bucket(Bucket="warm-up")  # its first request makes its pools
        link = radosgw.Link(proxy, rgw.port, work, DELAY_MS, RATE_MIB)
        try:
            bench.use_service(radosgw.LinkedService(rgw, link))
            print(f"\nradosgw through the link, {DELAY_MS:g} ms round trip, {RATE_MIB:g} MiB/s "
                  f"per connection (load {radosgw.uptime()}):", flush=True)
            removals(bench, bench.service)
        finally:
            link.stop()
    return bench


def have_tools(bench):
    bench.have = {t: t in transfer.TOOLS for t in ("lumocli", "aws", "rclone", "s3cmd")}
    for tool in ("rclone", "s3cmd"):
        if bench.have[tool] and not transfer.shutil.which(tool):
            bench.have[tool] = False
    bench.have["aws"] = bench.have["aws"] and bool(bench.aws)


def main():
    work = tempfile.mkdtemp(prefix="lumocli-bench-remove-")
    if SERVICE == "radosgw":
        bench = radosgw_removals(work)
        report(bench)
        return
    bench = transfer.Bench(work)
    have_tools(bench)
    with LumoService(delay_ms=DELAY_MS) as service:
        bench.use_service(service)
        print(f"\n{DELAY_MS:g} ms per request:", flush=True)
        removals(bench, service)
        moves(bench, service)
    if SYNTHETIC:
        with LumoService() as service:
            bench.use_service(service)
            print("\npeak memory, 0 ms:", flush=True)
            memory(bench, service)
    report(bench)


def report(bench):
    print("\n| case | tool | wall s | CPU s | peak MiB | connections | requests | check |")
    print("|---|---|---:|---:|---:|---:|---:|---|")
    for r in bench.rows:
        print(f"| {r['case']} ({r['delay']:g} ms) | {r['tool']} | {r['wall']:.2f} | "
              f"{r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {r['conns']} | {r['reqs']} | "
              f"{r['check']} |")
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

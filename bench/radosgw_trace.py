"""Timelines of single runs on radosgw through the link, to tell where a
client's time goes: when each connection opened (the proxy's log) and when
each request started and ended at radosgw (its access log), relative to the
client's start.

  BENCH_PROXY=build-release/bench/link_proxy LUMOCLI=build-release/main/lumocli \\
    python3 bench/radosgw_trace.py [--rtt-ms 20] [--files 1000x1024] [--big-mib 256] [CASE...]

Cases: lumocli-down, curl-down (the file set, downloaded), lumocli-big,
curl-big (the large object, downloaded; curl as ranges of lumocli's part size,
32 in flight), lumocli-up, curl-up (the large object uploaded; curl as
objects of lumocli's part size, 32 in flight), lumocli-big-env (lumocli-big with LUMOCLI_* variables from
--env NAME=VALUE). Prints one summary per case and, with --verbose, every
request.
"""

import argparse
import calendar
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import radosgw  # noqa: E402  (beside this file)
from radosgw import Link, LinkedService, RadosgwBench, request_kind  # noqa: E402
from transfer import Dataset  # noqa: E402

ACCESS = re.compile(r' beast: \S+ \S+ - \S+ \[(\d+)/(\w+)/(\d+):(\d+):(\d+):([\d.]+) \+0000\] '
                    r'"(\S+) (\S+) [^"]*" (\d+) \S+ \S+ (?:"([^"]*)"|-) (\S+) latency=([\d.]+)s')
MONTHS = {m: i for i, m in enumerate(calendar.month_abbr) if m}


def requests_since(service, offset):
    """(start s since the epoch, latency s, kind, target, range) of the
    requests logged after offset, boto3's left out."""
    size = service._settled_size()
    with open(service.rgw_log, "rb") as f:
        f.seek(offset)
        text = f.read(size - offset).decode(errors="replace")
    out = []
    for m in ACCESS.finditer(text):
        if (m.group(10) or "").startswith("Boto3/"):
            continue
        day, month, year, hour, minute, sec = m.group(1, 2, 3, 4, 5, 6)
        start = calendar.timegm((int(year), MONTHS[month], int(day), int(hour), int(minute),
                                 0)) + float(sec)
        out.append((start, float(m.group(12)), request_kind(m.group(7), m.group(8)),
                    m.group(8), m.group(11)))
    return sorted(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rtt-ms", type=float, default=20)
    parser.add_argument("--rate-mib", type=float, default=16)
    parser.add_argument("--files", default="1000x1024")
    parser.add_argument("--big-mib", type=int, default=256)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("cases", nargs="*",
                        default=["lumocli-down", "curl-down", "lumocli-big", "curl-big"])
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="lumocli-rgw-trace-")
    bench = RadosgwBench(work)
    env = dict(item.split("=", 1) for item in args.env)
    try:
        data = Dataset(work, *(int(x) for x in args.files.lower().split("x")))
        big = os.path.join(work, "big.bin")
        radosgw.large.write_random(big, args.big_mib)
        with radosgw.Radosgw(memstore_bytes=8 << 30) as rgw:
            rgw.s3().create_bucket(Bucket="warm-up")
            link = Link(radosgw.PROXY, rgw.port, work, args.rtt_ms, args.rate_mib)
            service = LinkedService(rgw, link)
            bench.use_service(service)
            source = bench.new_bucket("files")
            bench.seed(data, source)
            large_bucket = bench.new_bucket("large")
            rgw.s3().upload_file(big, large_bucket, "big.bin")
            out = os.path.join(work, "out")
            pairs = [(os.path.join(out, rel), f"{service.endpoint}/{source}/{rel}")
                     for rel in data.files]
            size = args.big_mib << 20
            runs = {
                "lumocli-down": bench.lumocli("copy", f"lumo://{source}", out),
                "curl-down": bench.peer(bench.curl_many(bench.curl_config("d.cfg", pairs, False))),
                "lumocli-big": bench.lumocli("copy", f"lumo://{large_bucket}/big.bin",
                                             big + ".out"),
                "lumocli-big-env": bench.lumo("copy", f"lumo://{large_bucket}/big.bin",
                                              big + ".out", env=env),
                "lumocli-up": bench.lumocli("copy", big, f"lumo://{large_bucket}/up.bin"),
                "curl-up": bench.curl_pieces("u.cfg", big, f"{service.endpoint}/{large_bucket}/up",
                                             size, True, 32)[0],
                "curl-big": bench.curl_pieces("r.cfg", os.path.join(work, "range"),
                                              f"{service.endpoint}/{large_bucket}/big.bin", size,
                                              False, 32)[0],
            }
            for case in args.cases:
                offset = service._settled_size()
                opened_before = len(link.opened())
                t0, m0 = time.time(), time.monotonic()
                outcome = runs[case]()
                reqs = requests_since(service, offset)
                opens = [t / 1000 - m0 for t in link.opened()[opened_before:]]
                kinds = {}
                for r in reqs:
                    kinds[r[2]] = kinds.get(r[2], 0) + 1
                first = {}
                for r in reqs:
                    first.setdefault(r[2], r[0] - t0)
                ends = [r[0] + r[1] - t0 for r in reqs]
                print(f"\n{case} at {args.rtt_ms:g} ms: wall {outcome.wall:.2f} s, cpu "
                      f"{outcome.cpu:.2f} s, exit {outcome.status}, {len(opens)} connections, "
                      f"{len(reqs)} requests {kinds}")
                print("  first request of each kind at (s after start): " +
                      ", ".join(f"{k} {v:.3f}" for k, v in first.items()))
                if opens:
                    print(f"  connections opened at: first {opens[0]:.3f} s, second "
                          f"{opens[1] if len(opens) > 1 else float('nan'):.3f} s, last "
                          f"{opens[-1]:.3f} s")
                if ends:
                    print(f"  last request ended at {max(ends):.3f} s")
                lists = [round(r[0] - t0, 3) for r in reqs if r[2] == "LIST"]
                if lists:
                    print(f"  LIST requests started at: {lists}")
                if args.verbose:
                    for r in reqs:
                        print(f"    {r[0] - t0:8.3f} +{r[1]:.3f} {r[2]:5} {r[3]} {r[4]}")
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(big + ".out"):
                    os.remove(big + ".out")
            link.stop()
    finally:
        bench.home.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

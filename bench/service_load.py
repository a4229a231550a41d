"""Load probes of the local lumo test service, so that a benchmark knows what
it measures: whether a delayed service still serves requests in parallel, and
how many requests per second the service can serve at all (its ceiling: past
it, a faster client only waits longer on the service).

Standalone: python3 bench/service_load.py [--requests N] [--delay-ms D]
"""

import argparse
import http.client
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))

from lumo_service import ACCESS_KEY, SECRET_KEY, LumoService  # noqa: E402

REGION = "cn-east-1"
PROBE_BUCKET = "probe"
LOAD_BUCKET = "load"
LOAD_BODY = 1024


def curl_base(region=REGION, key=ACCESS_KEY, secret=SECRET_KEY):
    """curl signing every request itself; the payload goes unsigned, as a fast client sends it."""
    return ["curl", "-sS", "-f", "--aws-sigv4", f"aws:amz:{region}:s3",
            "--user", f"{key}:{secret}",
            "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]


def server_cpu_seconds(service):
    """CPU time (user + sys) the service's process has used so far."""
    # LumoService starts the server itself (no shell), so its pid is the server's.
    with open(f"/proc/{service._process.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def signed_head(endpoint, path):
    """Headers of a SigV4-signed HEAD of path, ready to send."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    request = AWSRequest(method="HEAD", url=endpoint + path,
                         headers={"x-amz-content-sha256": "UNSIGNED-PAYLOAD"})
    S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3", REGION).add_auth(request)
    return dict(request.headers)


def parallel_heads(service, count=32, rounds=3):
    """Sends `count` HEAD requests at once on as many warm keep-alive
    connections; returns the best of `rounds` times (s) until the last reply.

    At a delay of D ms, a service that serves in parallel answers all of them
    in about D ms plus its CPU time for `count` requests; one that serializes
    the wait needs at least count x D ms.
    """
    s3 = service.s3()
    if PROBE_BUCKET not in [b["Name"] for b in s3.list_buckets()["Buckets"]]:
        service.create_bucket(PROBE_BUCKET)
        service.put_object(PROBE_BUCKET, "object", b"probe")
    path = f"/{PROBE_BUCKET}/object"
    connections = [http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
                   for _ in range(count)]
    failures = []

    def head(connection):
        connection.request("HEAD", path, headers=signed_head(service.endpoint, path))
        response = connection.getresponse()
        response.read()
        if response.status != 200:
            failures.append(response.status)

    def one_round():
        # Signed before the start: only the service's time is measured.
        barrier = threading.Barrier(count + 1)
        headers = [signed_head(service.endpoint, path) for _ in range(count)]

        def run(connection, signed):
            barrier.wait()
            connection.request("HEAD", path, headers=signed)
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                failures.append(response.status)

        threads = [threading.Thread(target=run, args=(c, h))
                   for c, h in zip(connections, headers)]
        for t in threads:
            t.start()
        barrier.wait()
        start = time.perf_counter()
        for t in threads:
            t.join()
        return time.perf_counter() - start

    try:
        warm = [threading.Thread(target=head, args=(c,)) for c in connections]
        for t in warm:
            t.start()
        for t in warm:
            t.join()
        best = min(one_round() for _ in range(rounds))
    finally:
        for c in connections:
            c.close()
    if failures:
        raise RuntimeError(f"probe HEAD requests failed: {failures[:5]}")
    return best


def curl_pass(service, work, method, keys, parallel, source=None):
    """One curl process doing `method` on every key of the load bucket,
    `parallel` at a time; returns a dict of the measured figures."""
    config = os.path.join(work, f"load-{method}-{parallel}.cfg")
    with open(config, "w") as f:
        for key in keys:
            if method == "PUT":
                f.write(f'upload-file = "{source}"\n')
            elif method == "HEAD":
                f.write('head\noutput = "/dev/null"\n')
            else:
                f.write('output = "/dev/null"\n')
            f.write(f'url = "{service.endpoint}/{LOAD_BUCKET}/{key}"\n')
    service.clear_requests()
    cpu_before = server_cpu_seconds(service)
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%U %S", *curl_base(), "--parallel",
                        "--parallel-immediate", "--parallel-max", str(parallel), "-K", config],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    wall = time.monotonic() - start
    server_cpu = server_cpu_seconds(service) - cpu_before
    if p.returncode != 0:
        raise RuntimeError(f"curl {method} x{len(keys)} failed: "
                           f"{p.stderr.decode('utf-8', 'replace')[-1000:]}")
    log = service.requests()
    ok = sum(1 for e in log if e["method"] == method and e["status"] in (200, 204))
    if ok != len(keys):
        raise RuntimeError(f"curl {method}: {ok} of {len(keys)} requests succeeded")
    client_cpu = sum(float(x) for x in p.stderr.decode().split()[-2:])
    return {"method": method, "parallel": parallel, "requests": len(keys), "wall": wall,
            "rate": len(keys) / wall, "server_ms": server_cpu / len(keys) * 1000,
            "server_core": server_cpu / wall, "client_cpu": client_cpu,
            "conns": len({e["conn"] for e in log})}


def list_pages(service, page_keys=1000, pages=5):
    """Times ListObjects pages of `page_keys` keys from the load bucket, one after another."""
    s3 = service.s3()
    start = time.monotonic()
    marker = ""
    for _ in range(pages):
        reply = s3.list_objects(Bucket=LOAD_BUCKET, Marker=marker, MaxKeys=page_keys)
        marker = reply["Contents"][-1]["Key"] if reply.get("IsTruncated") else ""
    return (time.monotonic() - start) / pages


def ceiling(service, work, requests, parallels=(1, 32), methods=("PUT", "GET", "HEAD")):
    """The service's request rate for small objects under a raw client (curl)."""
    source = os.path.join(work, "load-body.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(LOAD_BODY))
    service.create_bucket(LOAD_BUCKET)
    keys = [f"k{i:06d}" for i in range(requests)]
    rows = []
    for parallel in parallels:
        for method in methods:
            rows.append(curl_pass(service, work, method, keys, parallel, source))
    return rows


def print_ceiling(rows, delay_ms, out=sys.stdout):
    out.write(f"\nService ceiling at {delay_ms:g} ms (curl, {LOAD_BODY}-byte objects, "
              "keep-alive):\n\n")
    out.write("| method | in flight | requests | wall s | req/s | service CPU ms/req "
              "| service CPU, cores | curl CPU s | conns |\n")
    out.write("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    for r in rows:
        out.write(f"| {r['method']} | {r['parallel']} | {r['requests']} | {r['wall']:.2f} "
                  f"| {r['rate']:.0f} | {r['server_ms']:.2f} | {r['server_core']:.2f} "
                  f"| {r['client_cpu']:.2f} | {r['conns']} |\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--delay-ms", type=float, default=20.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="lumo-load-") as work:
        with LumoService() as service:
            zero = parallel_heads(service)
            print_ceiling(ceiling(service, work, args.requests), 0)
            print(f"\nListObjects page of 1000 keys (bucket of {args.requests}): "
                  f"{list_pages(service, pages=3) * 1000:.0f} ms")
        with LumoService(delay_ms=args.delay_ms) as service:
            delayed = parallel_heads(service)
            print_ceiling(ceiling(service, work, args.requests, parallels=(32,),
                                  methods=("PUT", "GET")), args.delay_ms)
    print(f"\n32 HEAD requests at once: {zero * 1000:.0f} ms at 0 ms, "
          f"{delayed * 1000:.0f} ms at {args.delay_ms:g} ms "
          f"(serialized waits would take >= {32 * args.delay_ms:.0f} ms)")


if __name__ == "__main__":
    main()

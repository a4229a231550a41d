"""One large upload through bench/link_proxy.cc in front of radosgw (a
one-node cluster, tests/e2e/radosgw_service.py), on two links: each
connection capped at 16 MiB/s, and 96 MiB/s shared by all connections. Each
lumocli binary given runs `object put` beside curl in one stream and curl
with 32 pieces in flight (objects of their own). One run per row: wall
seconds, MiB/s, the load average before and after, and the stream counts
lumocli went through (its debug lines). A markdown table on standard output.

  python3 bench/upload_streams.py LUMOCLI [LUMOCLI...]

Knobs (environment): SIZE_MIB=256 (the object), RTT_MS=20 (the link's round
trip).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import harness  # noqa: E402
from radosgw_service import Radosgw  # noqa: E402

MIB = 1 << 20
SIZE_MIB = int(os.environ.get("SIZE_MIB", "256"))
RTT_MS = float(os.environ.get("RTT_MS", "20"))
MODES = [("per connection 16 MiB/s", ["--rate-mib", "16"]),
         ("total 96 MiB/s", ["--total-rate-mib", "96"])]
CHANGE = re.compile(r"^DEBUG lumo://\S+: (\d+) streams, (\d+) before", re.M)


def load():
    return open("/proc/loadavg").read().split()[0]


def main():
    binaries = sys.argv[1:]
    if not binaries:
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="lumocli-upload-streams-")
    proxy_bin = os.path.join(work, "link_proxy")
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", proxy_bin,
                    os.path.join(ROOT, "bench", "link_proxy.cc")], check=True)
    src = os.path.join(work, "big.bin")
    with open(src, "wb") as f:
        chunk = os.urandom(MIB)
        for i in range(SIZE_MIB):
            f.write(bytes([i & 0xFF]) + chunk[1:])
    pieces = []
    piece = SIZE_MIB * MIB // 32
    with open(src, "rb") as f:
        for i in range(32):
            p = f"{src}.{i}"
            with open(p, "wb") as out:
                out.write(f.read(piece))
            pieces.append(p)
    rgw = Radosgw(memstore_bytes=3 << 30).start()
    try:
        s3 = rgw.s3()
        s3.create_bucket(Bucket="bench")
        home = harness.Home(key=rgw.access_key, secret=rgw.secret_key)
        curl = ["curl", "-sS", "-f", "--aws-sigv4", f"aws:amz:{rgw.region}:s3",
                "--user", f"{rgw.access_key}:{rgw.secret_key}",
                "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]
        # A fresh cluster's first upload in parts takes 2 to 3 s longer: one
        # untimed upload of the object straight to radosgw first.
        home.write_config(endpoint=rgw.endpoint, region=rgw.region)
        harness.LUMOCLI = binaries[0]
        warm = home.run("object", "put", "--force", "--input", src, "lumo://bench/warm.bin",
                        timeout=600)
        if warm.status != 0:
            sys.exit(warm.err[-2000:])
        s3.delete_object(Bucket="bench", Key="warm.bin")
        rgw._run("radosgw-admin", "gc", "process", "--include-all", timeout=300)
        print("| link | client | wall s | MiB/s | load | streams | |")
        print("|---|---|---:|---:|---:|---|---|")
        for mode, link in MODES:
            proxy = subprocess.Popen([proxy_bin, "--target", str(rgw.port), "--delay-ms",
                                      str(RTT_MS / 2), *link], stdout=subprocess.PIPE, text=True)
            port = proxy.stdout.readline().split()[1]
            endpoint = f"http://127.0.0.1:{port}"
            home.write_config(endpoint=endpoint, region=rgw.region, debug=True)
            rows = []
            for b in binaries:
                rows.append((f"lumocli {b}", ("lumo", b)))
            rows.append(("curl one stream", ("curl1", None)))
            rows.append(("curl 32 pieces in flight", ("curl32", None)))
            for name, (kind, b) in rows:
                l0 = load()
                start = time.monotonic()
                counts = ""
                if kind == "lumo":
                    harness.LUMOCLI = b
                    r = home.run("object", "put", "--force", "--input", src, "lumo://bench/up.bin",
                                 timeout=600)
                    ok = r.status == 0
                    ch = [(int(a), int(c)) for a, c in CHANGE.findall(r.err)]
                    counts = " ".join(str(x) for x in ([ch[0][1]] if ch else []) + [a for a, _ in ch])
                    if not ok:
                        print(r.err[-2000:], file=sys.stderr)
                elif kind == "curl1":
                    ok = subprocess.run([*curl, "-T", src, f"{endpoint}/bench/up.bin"]).returncode == 0
                else:
                    cfg = os.path.join(work, "up.cfg")
                    with open(cfg, "w") as f:
                        for i, p in enumerate(pieces):
                            f.write(f'upload-file = "{p}"\nurl = "{endpoint}/bench/piece.{i}"\n')
                    ok = subprocess.run([*curl, "--parallel", "--parallel-immediate",
                                         "--parallel-max", "32", "-K", cfg]).returncode == 0
                wall = time.monotonic() - start
                l1 = load()
                if ok and kind != "curl32":
                    ok = s3.head_object(Bucket="bench", Key="up.bin")["ContentLength"] == \
                        SIZE_MIB * MIB
                print(f"| {mode} | {name} | {wall:.2f} | {SIZE_MIB / wall:.1f} | {l0}-{l1} | "
                      f"{counts} | {'' if ok else 'FAILED'} |", flush=True)
                for obj in s3.list_objects(Bucket="bench").get("Contents", []):
                    s3.delete_object(Bucket="bench", Key=obj["Key"])
                # The memory store keeps a removed object's data until the
                # garbage collection, which is otherwise hours away.
                rgw._run("radosgw-admin", "gc", "process", "--include-all", timeout=300)
            proxy.kill()
            proxy.wait()
    finally:
        rgw.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

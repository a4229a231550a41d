"""Resilience benchmark: lumocli beside aws cli and rclone (32 transfers and
checkers) on a local lumo test service that pushes back.

Sections:
  throttle  1,000 x 1 KiB each way through a service that admits 150 requests
            a second, 20 at once, and answers 503 SlowDown above that. The
            floor is the requests a client needs (those admitted) / 150.
  faults    5 % of requests broken: uploads lose the connection after the
            service read the body (no reply), downloads are cut in the middle
            of the body; 1,000 x 64 KiB and one 256 MiB object (parts and
            ranges of 16 MiB). Bytes moved are compared with the payload.
  https     1,000 x 4 KiB each way through the service's TLS front (a private
            certificate authority, 20 ms per request), beside the same run
            over plain HTTP; full TLS handshakes counted by the service.

Each row: wall time, client CPU, peak RSS, connections, requests, refused
requests or bytes moved, and a check of every object or file. Exit status 1
when a row failed its check.

Run through bench/resilience.sh; its header lists the knobs.
"""

import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transfer  # noqa: E402  (beside this file)
import tls_ca  # noqa: E402
from lumo_service import LumoService  # noqa: E402

QUICK = os.environ.get("BENCH_QUICK") == "1"
SECTIONS = os.environ.get("BENCH_SECTIONS", "throttle,faults,https").split(",")
RATE, BURST = 150, 20
MIB = 1 << 20


class ResilienceBench(transfer.Bench):

    def __init__(self, work):
        super().__init__(work)
        self.extra = {}  # row index -> text of the last column

    def row(self, section, delay, case, tool, run, check, count=None, extra=None):
        super().row(section, delay, case, tool, run, check, count)
        if extra:
            self.extra[len(self.rows) - 1] = extra(self.service.requests())

    def clients(self, data, bucket_tag, rclone_flags=("--transfers", "32", "--checkers", "32"),
                aws_env=None):
        """(tool, upload run, download run, bucket, out dir) of each client."""
        for tool in ("lumocli", "aws", "rclone"):
            if not self.have[tool]:
                continue
            bucket = self.new_bucket(f"{bucket_tag}-{tool}")
            out = os.path.join(self.work, f"out-{bucket}")
            runs = {
                "lumocli": (self.lumocli("copy", "--recursive", data.dir, f"lumo://{bucket}"),
                            self.lumocli("copy", f"lumo://{bucket}", out)),
                "aws": (self.peer(self.aws_s3("cp", "--recursive", "--only-show-errors",
                                              data.dir, f"s3://{bucket}"), aws_env or self.aws_env),
                        self.peer(self.aws_s3("cp", "--recursive", "--only-show-errors",
                                              f"s3://{bucket}", out), aws_env or self.aws_env)),
                "rclone": (self.peer(self.rclone("copy", *rclone_flags, data.dir,
                                                 f"lumo:{bucket}")),
                           self.peer(self.rclone("copy", *rclone_flags, f"lumo:{bucket}", out))),
            }[tool]
            yield tool, runs[0], runs[1], bucket, out

    def throttle(self):
        data = transfer.Dataset(self.work, 200 if QUICK else 1000, 1024)
        with LumoService() as service:
            self.use_service(service)
            print(f"\nthrottled service, {RATE} requests/s, burst {BURST}: {data.label}",
                  flush=True)

            def refused(log):
                bad = sum(1 for e in log if e["status"] == 503)
                needed = len(log) - bad
                return (f"refused {bad} of {len(log)} ({100 * bad / max(1, len(log)):.1f} %), "
                        f"floor {needed / RATE:.2f} s")

            for tool, up, down, bucket, out in self.clients(data, "thr"):
                service.set_throttle(RATE, BURST)
                self.row("throttle", 0, f"upload {data.label}", tool, up,
                         lambda b=bucket: data.check_bucket(service, b), extra=refused)
                service.set_throttle(RATE, BURST)
                self.row("throttle", 0, f"download {data.label}", tool, down,
                         lambda o=out: data.check_dir(o), extra=refused)
                service.set_throttle(None, 0)

    def faults(self):
        files = transfer.Dataset(self.work, 200 if QUICK else 1000, 64 * 1024)
        big_mib = 64 if QUICK else 256
        with LumoService() as service:
            self.use_service(service)
            big = os.path.join(self.work, "big-faults.bin")
            with open(big, "wb") as f:
                chunk = os.urandom(MIB)
                for _ in range(big_mib):
                    f.write(chunk)
            print(f"\n5 % of requests broken: {files.label}, and one {big_mib} MiB object",
                  flush=True)

            def moved(payload, method):
                def text(log):
                    if method == "PUT":
                        sent = sum(e["body_size"] for e in log if e["method"] == "PUT")
                    else:
                        sent = sum(e.get("reply_size") or 0 for e in log if e["method"] == "GET")
                    broken = sum(1 for e in log if e["status"] is None or e.get("cut"))
                    return f"bytes {sent / payload:.3f} x payload, {broken} broken"
                return text

            def arm(method, cut_after):
                service.reset()
                if method == "PUT":
                    service.inject_fault(method="PUT", share=0.05, seed=7, count=1 << 30,
                                         drop=True)
                else:
                    service.inject_fault(method="GET", share=0.05, seed=7, count=1 << 30,
                                         cut_after=cut_after)

            for tool, up, down, bucket, out in self.clients(files, "flt"):
                payload = files.count * files.size
                arm("PUT", 0)
                self.row("faults", 0, f"upload {files.label}", tool, up,
                         lambda b=bucket: files.check_bucket(service, b),
                         extra=moved(payload, "PUT"))
                arm("GET", 32 * 1024)
                self.row("faults", 0, f"download {files.label}", tool, down,
                         lambda o=out: files.check_dir(o), extra=moved(payload, "GET"))
            service.reset()
            for tool in ("lumocli", "aws", "rclone"):
                if not self.have[tool]:
                    continue
                bucket = self.new_bucket(f"fbig-{tool}")
                local = os.path.join(self.work, f"big-faults.{tool}")
                s3_url = f"s3://{bucket}/big.bin"
                up, down = {
                    "lumocli": (self.lumocli("copy", big, f"lumo://{bucket}/big.bin"),
                                self.lumocli("copy", f"lumo://{bucket}/big.bin", local)),
                    "aws": (self.peer(self.aws_s3("cp", big, s3_url), self.aws_env),
                            self.peer(self.aws_s3("cp", s3_url, local), self.aws_env)),
                    "rclone": (self.peer(self.rclone("copyto", big, f"lumo:{bucket}/big.bin")),
                               self.peer(self.rclone("copyto", f"lumo:{bucket}/big.bin", local))),
                }[tool]

                def stored(b=bucket):
                    size = service.s3().head_object(Bucket=b, Key="big.bin")["ContentLength"]
                    return None if size == big_mib * MIB else f"object of {size} bytes"

                def fetched(p=local):
                    if not os.path.exists(p):
                        return "no file"
                    return None if transfer.filecmp.cmp(big, p, shallow=False) else "differs"

                arm("PUT", 0)
                self.row("faults", 0, f"upload {big_mib} MiB", tool, up, stored,
                         extra=moved(big_mib * MIB, "PUT"))
                arm("GET", 8 * MIB)
                self.row("faults", 0, f"download {big_mib} MiB", tool, down, fetched,
                         extra=moved(big_mib * MIB, "GET"))
                service.reset()

    def https(self):
        data = transfer.Dataset(self.work, 200 if QUICK else 1000, 4096)
        tls_dir = tempfile.mkdtemp(prefix="bench-tls-", dir=self.work)
        ca, chain, key = tls_ca.make_ca_and_server_cert(tls_dir)
        os.chmod(tls_dir, 0o755)
        os.chmod(ca, 0o644)
        with LumoService(delay_ms=20, tls=(chain, key)) as service:
            print(f"\nHTTPS through a private authority, 20 ms per request: {data.label}",
                  flush=True)
            for scheme in ("http", "https"):
                if scheme == "https":
                    # Every client of this section on the TLS front.
                    service.endpoint = service.https_endpoint
                    self.home.env_defaults["AWS_CA_BUNDLE"] = ca
                self.use_service(service)
                if scheme == "https":
                    aws_env = dict(self.aws_env, AWS_CA_BUNDLE=ca)
                    flags = ("--transfers", "32", "--checkers", "32", "--ca-cert", ca)
                else:
                    aws_env, flags = None, ("--transfers", "32", "--checkers", "32")
                counts = [service.tls_connections()]

                def handshakes(log):
                    now = service.tls_connections()
                    before = counts[-1]
                    counts.append(now)
                    if scheme == "http":
                        return "plain HTTP"
                    return (f"TLS handshakes: {now['full'] - before['full']} full, "
                            f"{now['resumed'] - before['resumed']} resumed")

                for tool, up, down, bucket, out in self.clients(data, f"tls-{scheme}", flags,
                                                                aws_env):
                    self.row("https", 20, f"{scheme} upload {data.label}", tool, up,
                             lambda b=bucket: data.check_bucket(service, b), extra=handshakes)
                    self.row("https", 20, f"{scheme} download {data.label}", tool, down,
                             lambda o=out: data.check_dir(o), extra=handshakes)
                service.endpoint = f"http://127.0.0.1:{service.port}"
            self.home.env_defaults.pop("AWS_CA_BUNDLE", None)

    def report(self):
        print("\n| section | case | tool | wall s | CPU s | peak MiB | conns | requests | "
              "measured | check |")
        print("|---|---|---|---:|---:|---:|---:|---:|---|---|")
        for i, r in enumerate(self.rows):
            print(f"| {r['section']} | {r['case']} | {r['tool']} | {r['wall']:.2f} | "
                  f"{r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {r['conns']} | {r['reqs']} | "
                  f"{self.extra.get(i, '')} | {r['check']} |")
        for note in self.notes:
            print(f"\n- {note}")
        if self.failures:
            print("\nFAILED rows:\n" + "\n".join(f"- {f}" for f in self.failures))


def main():
    with tempfile.TemporaryDirectory(prefix="bench-resilience-") as work:
        os.chmod(work, 0o755)
        bench = ResilienceBench(work)
        for name in SECTIONS:
            getattr(bench, name)()
        bench.report()
        bench.home.cleanup()
        return 1 if bench.failures else 0


if __name__ == "__main__":
    sys.exit(main())

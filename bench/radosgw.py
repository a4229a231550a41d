"""Benchmarks on radosgw (a one-node cluster, tests/e2e/radosgw_service.py)
through a distant link: bench/link_proxy.cc in front of it on loopback, every
byte delayed by half the round trip each way, each connection capped at
BENCH_RATE_MIB each way, a new connection paying one round trip for its
handshake.

Sections:
  link      the proxy's own ceiling: raw curl straight to radosgw and through
            the proxy at no delay and no cap (many small GETs, 32 in flight;
            the large object in ranges and pieces, as many in flight as
            lumocli), so that the rows below measure the link, not the proxy.
  large     one large object each way at every round trip: raw curl in
            pieces of lumocli's part size with lumocli's transfers in flight
            (the server's ceiling through the link) and in one stream,
            lumocli, aws cli, rclone (defaults, and 32 transfers and
            checkers), s3cmd.
  files     bench/transfer.py's rows (Bench.files): many small files each
            way, lumocli beside curl with 32 in flight, aws cli, rclone, s3cmd.
  re-sync   each tool's sync of an unchanged tree into the bucket its own
            first sync filled (made at the first round trip).

Every row has wall time, client CPU (user + sys) and peak RSS from
/usr/bin/time, the TCP connections the proxy accepted and the requests
radosgw served (its access log) during the run; and every row is checked.
The load average is recorded beside every section. Exit status 1 when a row
failed its check. Run through bench/radosgw.sh; its header lists the knobs.
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import large  # noqa: E402  (beside this file: large objects, curl in pieces)
import radosgw_service  # noqa: E402  (tests/e2e, on the path through transfer)
import transfer  # noqa: E402  (beside this file: rows, peers, measurement, data sets)
from transfer import Dataset, harness  # noqa: E402
from radosgw_service import Radosgw  # noqa: E402  (tests/e2e, on the path through transfer)
from server_process import die_with_parent  # noqa: E402  (tests/server)

MIB = 1 << 20
QUICK = transfer.QUICK
DELAYS_MS = [float(d) for d in os.environ.get(
    "BENCH_RTT_MS", "0 20" if QUICK else "0 20 80").split()]
RATE_MIB = float(os.environ.get("BENCH_RATE_MIB", "16"))
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "64" if QUICK else "1024"))
SYNC_SET = os.environ.get("BENCH_SYNC", "1000x1024" if QUICK else "10000x1024")
SECTIONS = os.environ.get("BENCH_SECTIONS", "link,large,files,resync").split(",")
PROXY = os.environ.get("BENCH_PROXY", "")
# radosgw's front end leaves Nagle's algorithm on: the body of a small GET
# waits for the client's delayed ACK of the headers, about 45 ms a request on
# a kept-alive connection (3 ms with tcp_nodelay=1, measured here), whatever
# the client does.
RGW_NODELAY = os.environ.get("BENCH_RGW_NODELAY", "1") == "1"
LUMOCLI_JOBS = 32  # lumocli's transfers in flight by default
RSS_LIMIT_KIB = 32 * 1024
# radosgw's access log line: request, status, bytes, referrer, user agent
# (quoted, or "-"), range, latency.
BEAST = re.compile(r' beast: \S+ \S+ - \S+ \[[^\]]*\] "(\S+) (\S+) [^"]*" (\d+) \S+ \S+ '
                   r'(?:"([^"]*)"|-) \S+ latency=')


def request_kind(method, target):
    """PUT, GET, HEAD...; LIST for a GET of a bucket, PART for a part of a
    multipart upload, and INIT and DONE for its start and its completion."""
    path, _, query = target.partition("?")
    if method == "GET" and path.strip("/").count("/") == 0:
        return "LIST"
    if method == "PUT" and "partNumber=" in query:
        return "PART"
    if method == "POST" and query.startswith("uploads"):
        return "INIT"
    if method == "POST" and "uploadId=" in query:
        return "DONE"
    return method


def uptime():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Link:
    """link_proxy in front of 127.0.0.1:target, with its connection log."""

    def __init__(self, binary, target, work, rtt_ms, rate_mib):
        self.log_path = os.path.join(work, f"link-{rtt_ms:g}-{rate_mib:g}.log")
        open(self.log_path, "w").close()
        self.process = subprocess.Popen(
            [binary, "--target", str(target), "--delay-ms", str(rtt_ms / 2), "--rate-mib",
             str(rate_mib), "--log", self.log_path], stdout=subprocess.PIPE,
            preexec_fn=die_with_parent)
        line = self.process.stdout.readline().decode()
        if not line.startswith("port "):
            self.stop()
            raise SystemExit(f"bench: link_proxy did not start ({line!r})")
        self.port = int(line.split()[1])

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def opened(self):
        """Times (CLOCK_MONOTONIC, ms) of the connections accepted so far."""
        with open(self.log_path) as f:
            return [float(line.split()[2]) for line in f if line.startswith("open ")]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class LinkedService:
    """What Bench needs of a service, for radosgw seen through a link (or
    straight, link None). Seeding and checks go straight to radosgw."""

    def __init__(self, rgw, link):
        self.rgw, self.link = rgw, link
        self.port = link.port if link else rgw.port
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.region, self.access_key, self.secret_key = rgw.region, rgw.access_key, rgw.secret_key
        self.rgw_log = os.path.join(rgw.dir, "log", "client.rgw.log")
        self._mark = (0, 0)
        self._s3 = None
        self.kinds = collections.Counter()  # requests of the last run by kind
        self.opens = []  # times (ms) its connections were opened

    def s3(self):
        if self._s3 is None:
            self._s3 = self.rgw.s3()
        return self._s3

    def create_bucket(self, name):
        self.s3().create_bucket(Bucket=name)

    def _settled_size(self):
        """The size of radosgw's log once it stops growing (it is written by a
        thread of its own, a moment after each request)."""
        size, steady_since, deadline = -1, time.monotonic(), time.monotonic() + 5
        while time.monotonic() < deadline:
            now = os.path.getsize(self.rgw_log)
            if now != size:
                size, steady_since = now, time.monotonic()
            elif time.monotonic() - steady_since >= 0.3:
                break
            time.sleep(0.05)
        return size

    def clear_requests(self):
        self._mark = (self._settled_size(), len(self.link.opened()) if self.link else 0)

    def traffic(self):
        """(connections the link accepted, requests radosgw served) since
        clear_requests; connections -1 without a link. Requests of the
        bench's own checks (boto3) are left out."""
        size = self._settled_size()
        with open(self.rgw_log, "rb") as f:
            f.seek(self._mark[0])
            text = f.read(size - self._mark[0]).decode(errors="replace")
        self.kinds = collections.Counter()
        for m in BEAST.finditer(text):
            if not (m.group(4) or "").startswith("Boto3/"):
                self.kinds[request_kind(m.group(1), m.group(2))] += 1
        self.opens = self.link.opened()[self._mark[1]:] if self.link else []
        conns = len(self.opens) if self.link else -1
        return conns, sum(self.kinds.values())

    def collect_garbage(self):
        """Frees the space of deleted objects now rather than hours later."""
        self.rgw._run("radosgw-admin", "gc", "process", "--include-all", timeout=600)


class RadosgwBench(large.LargeBench):

    def __init__(self, work):
        super().__init__(work)
        self.loads = []  # (section, load average) as each section starts
        self.sync_buckets = {}  # tool label -> bucket its first sync filled

    def traffic(self):
        return self.service.traffic()

    def row(self, *args, **kwargs):
        super().row(*args, **kwargs)
        self.rows[-1]["kinds"] = dict(self.service.kinds)
        opens = self.service.opens
        if len(opens) > 1:
            # When a client's second connection opened: for a large download,
            # how long the first reply ran alone.
            self.rows[-1]["second_ms"] = opens[1] - opens[0]
        print("    " + self.markdown(self.rows[-1]), flush=True)

    def load(self, section):
        self.loads.append((section, uptime()))
        print(f"  load average {self.loads[-1][1]}", flush=True)

    def empty(self, bucket):
        s3 = self.service.s3()
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
            if keys:
                s3.delete_objects(Bucket=bucket, Delete={"Objects": keys, "Quiet": True})
        for upload in s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []):
            s3.abort_multipart_upload(Bucket=bucket, Key=upload["Key"],
                                      UploadId=upload["UploadId"])

    def empty_large(self):
        """Empties every bucket but the synced ones, and frees the space."""
        keep = set(self.sync_buckets.values()) | {"warm-up"}
        for b in self.service.s3().list_buckets()["Buckets"]:
            if b["Name"] not in keep:
                self.empty(b["Name"])
        self.service.collect_garbage()

    def seed(self, data, bucket):
        """Seeds straight to radosgw, not through the link."""
        linked = self.service
        self.service = LinkedService(linked.rgw, None)
        try:
            super().seed(data, bucket)
        finally:
            self.service = linked

    # The link's own ceiling.

    def link_ceiling(self, rgw, data, big, size):
        print(f"\nlink ceiling: curl straight to radosgw and through link_proxy at 0 ms, "
              f"no cap:", flush=True)
        self.load("link ceiling")
        link = Link(PROXY, rgw.port, self.work, 0, 0)
        try:
            for label, service in (("straight", LinkedService(rgw, None)),
                                   ("through link_proxy", LinkedService(rgw, link))):
                self.use_service(service)
                source = self.new_bucket("small")
                self.seed(data, source)
                out = os.path.join(self.work, "out")
                pairs = [(os.path.join(out, rel), f"{service.endpoint}/{source}/{rel}")
                         for rel in data.files]
                cpu = link.cpu_seconds()
                self.row("link", 0, f"download {data.label}", f"curl 32 in flight, {label}",
                         self.peer(self.curl_many(self.curl_config("down.cfg", pairs, False))),
                         lambda out=out: data.check_dir(out), data.count)
                self.rows[-1]["proxy_cpu"] = link.cpu_seconds() - cpu
                shutil.rmtree(out, ignore_errors=True)
                if service.link is None:
                    del self.rows[-1]["proxy_cpu"]
                cpu = link.cpu_seconds()
                self.ceiling("link", 0, big, size, LUMOCLI_JOBS)
                if service.link is not None:
                    # Over the upload and the download together.
                    self.rows[-1]["proxy_cpu"] = link.cpu_seconds() - cpu
                for r in self.rows[-2:]:
                    r["tool"] += f", {label}"
                self.empty_large()
        finally:
            link.stop()

    def probe_link(self, delay):
        """Checks that the link delays and caps as asked: a HEAD on a new
        connection takes two round trips (handshake, request), and one stream
        of the 6 MiB warm-up object runs at no more than the cap."""
        url = f"{self.service.endpoint}/warm-up/k"
        timing = "%{time_starttransfer} %{speed_download}"
        head = subprocess.run([*self.curl_base(), "-I", "-o", "/dev/null", "-w", timing, url],
                              capture_output=True, text=True, timeout=60)
        get = subprocess.run([*self.curl_base(), "-o", "/dev/null", "-w", timing, url],
                             capture_output=True, text=True, timeout=60)
        if head.returncode or get.returncode:
            self.failures.append(f"link probe at {delay:g} ms: curl failed: "
                                 f"{head.stderr.strip()} {get.stderr.strip()}"[:300])
            return
        first_byte_ms = float(head.stdout.split()[0]) * 1000
        mib_s = float(get.stdout.split()[1]) / MIB
        self.notes.append(f"link at {delay:g} ms: a HEAD on a new connection answered after "
                          f"{first_byte_ms:.1f} ms (two round trips: {2 * delay:g} ms), one "
                          f"stream of 6 MiB ran at {mib_s:.1f} MiB/s (cap {RATE_MIB:g})")
        if first_byte_ms < 2 * delay * 0.95 or mib_s > RATE_MIB * 1.1:
            self.failures.append(f"link at {delay:g} ms does not delay or cap as asked: "
                                 f"{first_byte_ms:.1f} ms, {mib_s:.1f} MiB/s")

    # Large object.

    def large_tools(self, path):
        rows = [("lumocli",
                 lambda b: self.lumocli("copy", path, f"lumo://{b}/big.bin"),
                 lambda b, out: self.lumocli("copy", f"lumo://{b}/big.bin", out))]
        for label, up, down in self.tools(path, False)[1:]:  # curl, aws, rclone copyto
            rows.append((label, up, down))
            if label == "rclone copyto":
                flags = ["--transfers", "32", "--checkers", "32"]
                rows.append(("rclone copyto --transfers 32",
                             lambda b: self.peer(self.rclone("copyto", *flags, path,
                                                             f"lumo:{b}/big.bin")),
                             lambda b, out: self.peer(self.rclone(
                                 "copyto", *flags, f"lumo:{b}/big.bin", out))))
        if self.have["s3cmd"]:
            rows.append(("s3cmd",
                         lambda b: self.peer(self.s3cmd("put", path, f"s3://{b}/big.bin")),
                         lambda b, out: self.peer(self.s3cmd("get", f"s3://{b}/big.bin", out))))
        return [r for r in rows if self.have.get(r[0].split()[0].strip(","), True)]

    def large_rows(self, delay, path, size):
        print(f"\nlarge object, {size >> 20} MiB, {delay:g} ms round trip:", flush=True)
        self.load(f"large at {delay:g} ms")
        if self.have["curl"]:
            self.ceiling("large", delay, path, size, LUMOCLI_JOBS)
            self.empty_large()
        for tool in self.large_tools(path):
            # One stream at RATE_MIB: a known floor of its time.
            single = tool[0].startswith(("curl, one", "s3cmd"))
            predicted = size / (RATE_MIB * MIB) if single else 0
            if predicted > transfer.ROW_LIMIT_S:
                self.notes.append(f"{tool[0]}, {size >> 20} MiB at {delay:g} ms: skipped, one "
                                  f"stream at {RATE_MIB:g} MiB/s takes >= {predicted:.0f} s; "
                                  f"BENCH_ROW_LIMIT_S={transfer.ROW_LIMIT_S:g}")
                continue
            self.both_ways("large", delay, path, size, [tool])
            self.empty_large()

    # Re-sync.

    def sync_tools(self, data):
        tools = []
        if self.have["lumocli"]:
            tools.append(("lumocli sync", lambda b: self.lumocli("sync", data.dir, f"lumo://{b}")))
        if self.have["aws"]:
            tools.append(("aws s3 sync", lambda b: self.peer(
                self.aws_s3("sync", data.dir, f"s3://{b}/"), self.aws_env)))
        if self.have["rclone"]:
            tools.append(("rclone sync", lambda b: self.peer(
                self.rclone("sync", data.dir, f"lumo:{b}"))))
            tools.append(("rclone sync --transfers 32", lambda b: self.peer(
                self.rclone("sync", "--transfers", "32", "--checkers", "32", data.dir,
                            f"lumo:{b}"))))
        if self.have["s3cmd"]:
            tools.append(("s3cmd sync", lambda b: self.peer(
                self.s3cmd("sync", data.dir + "/", f"s3://{b}/"))))
        return tools

    def resync(self, delay, data):
        print(f"\nre-sync {data.label}, {delay:g} ms round trip:", flush=True)
        self.load(f"re-sync at {delay:g} ms")
        for label, run in self.sync_tools(data):
            bucket = self.sync_buckets.get(label)
            if bucket is None:
                # The tool's own first sync fills its bucket, as its user's would.
                bucket = self.new_bucket("sync-" + label.split()[0])
                self.row("resync", delay, f"first sync {data.label}", label, run(bucket),
                         lambda b=bucket: data.check_bucket(self.service, b), data.count)
                if self.rows[-1]["check"] != "ok":
                    continue
                self.sync_buckets[label] = bucket
            self.row("resync", delay, f"re-sync {data.label}", label, run(bucket),
                     lambda b=bucket: data.check_bucket(self.service, b), data.count)

    # Report.

    def markdown(self, r):
        """One row of the report's table."""
        words = r["case"].split()
        rate = ""
        if r["count"] and r["wall"]:
            rate = f"{r['count'] / r['wall']:.0f}"
        elif words[-1] == "MiB" and r["wall"]:
            rate = f"{int(words[-2]) / r['wall']:.1f}"
        conns = "-" if r["conns"] < 0 else str(r["conns"])
        extra = f" (proxy CPU {r['proxy_cpu']:.2f} s)" if "proxy_cpu" in r else ""
        kinds = ", ".join(f"{n} {k}" for k, n in sorted(r.get("kinds", {}).items(),
                                                     key=lambda kv: -kv[1]))
        reqs = f"{r['reqs']} ({kinds})" if len(r.get("kinds", {})) > 1 else str(r["reqs"])
        return (f"| {r['delay']:g} | {r['case']} | {r['tool']}{extra} | {r['wall']:.2f} "
                f"| {rate} | {r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {conns} | {reqs} "
                f"| {r['check']} |")

    def radosgw_report(self, seconds, machine):
        print("\n## radosgw through the link\n")
        print(machine)
        print(f"\nServer: radosgw {rgw_version()} (Debian), beast front end"
              f"{' with tcp_nodelay=1' if RGW_NODELAY else ''}, one OSD on memstore.")
        print(f"\nLink: link_proxy on 127.0.0.1, round trip as listed (half each way), "
              f"{RATE_MIB:g} MiB/s per connection each way at every round trip (no cap in the "
              "link ceiling rows), one round trip per new connection.\n")
        print("| RTT ms | case | tool | wall s | MiB/s or files/s | CPU s | peak MiB | conns "
              "| reqs | check |")
        print("|---:|---|---|---:|---:|---:|---:|---:|---:|---|")
        for r in self.rows:
            print(self.markdown(r))
        self.verdicts()
        print("\nLoad average (1, 5, 15 min) as each section started:\n")
        for section, load in self.loads:
            print(f"- {section}: {load}")
        print(f"- end: {uptime()}")
        if self.notes:
            print("\nNotes:\n")
            for note in self.notes:
                print(f"- {note}")
        print(f"\nBench time {seconds:.0f} s.")
        if self.failures:
            print("\nFAILED rows:\n")
            for f in self.failures:
                print(f"- {f}")

    def verdicts(self):
        """lumocli against the fastest tool of each row, the curl ceiling of
        the large object, curl's CPU per request and the peak RSS limit."""
        groups = {}
        for r in self.rows:
            if r["section"] != "link" and r["check"] == "ok":
                groups.setdefault((r["delay"], r["case"]), []).append(r)
        lines = []
        for (delay, case), rows in groups.items():
            ours = next((r for r in rows if r["tool"].startswith("lumocli")
                         and "--jobs 1" not in r["tool"]), None)
            if not ours:
                continue
            best = min(rows, key=lambda r: r["wall"])
            text = [f"lumocli {ours['wall']:.2f} s"]
            if best is ours:
                text.append("fastest")
            else:
                text.append(f"fastest {best['tool']} {best['wall']:.2f} s "
                            f"(lumocli +{(ours['wall'] / best['wall'] - 1) * 100:.0f} %)")
            ceiling = next((r for r in rows if r["tool"].startswith("curl, ")
                            and "at once" in r["tool"]), None)
            if ceiling:
                text.append(f"{ceiling['wall'] / ours['wall'] * 100:.0f} % of the curl ceiling "
                            f"({ceiling['wall']:.2f} s)")
            curl = next((r for r in rows if r["tool"].startswith("curl (")), None)
            if curl and ours["count"] and curl["reqs"]:
                text.append(f"CPU {ours['cpu'] / ours['count'] * 1000:.2f} ms/object vs curl "
                            f"{curl['cpu'] / curl['reqs'] * 1000:.2f} ms/request")
            if "second_ms" in ours and not ours["count"]:
                text.append(f"second connection {ours['second_ms']:.0f} ms after the first")
            text.append(f"peak {ours['peak'] / 1024:.1f} MiB "
                        f"({'<=' if ours['peak'] <= RSS_LIMIT_KIB else '>'} 32 MiB)")
            lines.append(f"- {delay:g} ms, {case}: " + "; ".join(text))
        if lines:
            print("\nlumocli per row:\n")
            print("\n".join(lines))


def rgw_version():
    out = subprocess.run(["radosgw", "--version"], capture_output=True, text=True).stdout
    words = out.split()
    return words[2] if len(words) > 2 else "?"


def machine():
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
    keep = []
    for line in lscpu:
        name, _, value = line.partition(":")
        if name.strip() in ("Architecture", "CPU(s)", "Model name", "Thread(s) per core",
                            "CPU max MHz"):
            keep.append(f"{name.strip()} {value.strip()}")
    with open("/proc/meminfo") as f:
        mem = f.readline().split()[1]
    return (f"Machine: {os.cpu_count()} CPUs (nproc), {'; '.join(keep)}; "
            f"{int(mem) / (1 << 20):.0f} GiB memory; shared with other work (load below).")


def main():
    if not harness.namespaces_available():
        sys.exit("bench: needs user and mount namespaces (unshare -rm) for lumocli's scratch home")
    if not PROXY or not os.access(PROXY, os.X_OK):
        sys.exit("bench: BENCH_PROXY must name the built link_proxy (bench/radosgw.sh builds it)")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="lumocli-rgw-bench-")
    bench = RadosgwBench(work)
    try:
        if bench.have["lumocli"]:
            bench.jobs = transfer.lumocli_has_jobs(bench.home)
        sets = sorted((Dataset(work, *(int(x) for x in item.lower().split("x")))
                       for item in transfer.FILE_SETS.split()), key=lambda d: d.count)
        count, size = (int(x) for x in SYNC_SET.lower().split("x"))
        sync_data = next((d for d in sets if (d.count, d.size) == (count, size)), None) or \
            Dataset(work, count, size)
        big = os.path.join(work, "big.bin")
        large.write_random(big, BIG_MIB)
        if not RGW_NODELAY:  # the harness's front end has tcp_nodelay=1
            radosgw_service.CONFIG = radosgw_service.CONFIG.replace(" tcp_nodelay=1", "")
        print(f"\nstarting radosgw (load {uptime()}, tcp_nodelay={int(RGW_NODELAY)})", flush=True)
        with Radosgw(memstore_bytes=max(8 << 30, 4 * BIG_MIB * MIB)) as rgw:
            # Its first requests make its pools, taking seconds: not in any row.
            warm = rgw.s3()
            warm.create_bucket(Bucket="warm-up")
            warm.put_object(Bucket="warm-up", Key="k", Body=b"x" * (6 * MIB))
            if "link" in SECTIONS:
                bench.link_ceiling(rgw, sets[0], big, BIG_MIB * MIB)
            for delay in DELAYS_MS:
                link = Link(PROXY, rgw.port, work, delay, RATE_MIB)
                try:
                    bench.use_service(LinkedService(rgw, link))
                    bench.probe_link(delay)
                    if "large" in SECTIONS and BIG_MIB:
                        bench.large_rows(delay, big, BIG_MIB * MIB)
                    if "files" in SECTIONS:
                        for data in sets:
                            bench.load(f"{data.label} at {delay:g} ms")
                            bench.files(delay, data)
                    if "resync" in SECTIONS:
                        bench.resync(delay, sync_data)
                finally:
                    link.stop()
    except SystemExit:
        raise
    except Exception as e:  # report what was measured before the failure
        bench.failures.append(f"bench stopped: {e!r}"[:500])
    finally:
        bench.home.cleanup()
        subprocess.run(["rm", "-rf", work])
    bench.radosgw_report(time.monotonic() - started, machine())
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

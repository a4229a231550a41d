"""Benchmarks on radosgw (a one-node cluster, tests/e2e/radosgw_service.py)
through a distant link, one or both of:

  proxy     bench/link_proxy.cc in front of it on loopback, every byte delayed
            by half the round trip each way, each connection capped at
            BENCH_RATE_MIB each way, a new connection paying one round trip
            for its handshake.
  kernel    the kernel's own TCP between two network namespaces: radosgw and
            this script in the server's, every client in the client's
            (nsenter), their taps joined by wirefilter between two vde hubs,
            every frame delayed by half the round trip each way, no cap.
            bench/radosgw.sh builds the namespaces and runs this script
            inside the server's.

Sections:
  link      the link's own ceiling: raw curl straight to radosgw and through
            the link at no delay and no cap (many small GETs, 32 in flight;
            the large object in one stream, and in ranges and pieces, as many
            in flight as lumocli), so that the rows below measure the link,
            not the proxy or the hubs.
  large     one large object each way at every round trip: raw curl in
            pieces of lumocli's part size with lumocli's transfers in flight
            (the server's ceiling through the link) and in one stream,
            lumocli, aws cli, rclone (defaults, and 32 transfers and
            checkers), s3cmd.
  files     bench/transfer.py's rows (Bench.files): many small files each
            way, lumocli beside curl with 32 in flight, aws cli, rclone, s3cmd.
  re-sync   each tool's sync of an unchanged tree into the bucket its own
            first sync filled (made at the first round trip).
  service   requests on the service alone: bucket du of the largest file set
            (aws s3 ls --summarize, rclone size, s3cmd du beside it) and a
            copy of the smallest between two buckets.

With BENCH_REPEAT=N every section runs N rounds at each round trip, one after
another, and the report adds each row's median and range; the BENCH_ONCE
tools run in the first round only (in BENCH_ONCE_SECTIONS).

Every row has wall time, client CPU (user + sys) and peak RSS from
/usr/bin/time, the TCP connections the proxy accepted (on the kernel link the
connections the client's namespace opened, the segments both namespaces sent
again and the frames both taps dropped) and the requests radosgw served (its
access log) during the run; and every row is checked. The kernel link
is checked with ping at each round trip.
The load average is recorded beside every section. Exit status 1 when a row
failed its check. Run through bench/radosgw.sh; its header lists the knobs.
"""

import collections
import json
import os
import statistics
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
SECTIONS = os.environ.get("BENCH_SECTIONS", "link,large,files,resync,service").split(",")
PROXY = os.environ.get("BENCH_PROXY", "")
LINKS = os.environ.get("BENCH_LINKS", "proxy kernel").split()
# Set by bench/radosgw.sh once it has built the namespaces: the client's
# namespace (a path for nsenter --net), the server's address on the link, the
# two hubs' sockets and the pid of a process inside the client's namespace
# (its TCP counters).
KERNEL_NETNS = os.environ.get("BENCH_KERNEL_NETNS", "")
KERNEL_SERVER = os.environ.get("BENCH_KERNEL_SERVER", "")
KERNEL_HUBS = os.environ.get("BENCH_KERNEL_HUBS", "")
KERNEL_CLIENT_PID = os.environ.get("BENCH_KERNEL_CLIENT_PID", "")
# Bytes of every socket between the hubs and wirefilter: the root namespace's
# default socket buffers (net.core.[rw]mem_default, global) are raised to it
# while wirefilter connects, then put back (bench/radosgw.sh puts them back
# on exit too). With the default 208 KiB a hub's send to a busy wirefilter
# fails and the frame is lost.
KERNEL_SOCKBUF = int(os.environ.get("BENCH_KERNEL_SOCKBUF", "0"))
ROOT_NETNS = os.environ.get("BENCH_ROOT_NETNS", "")
ROOT_BUFFERS = {"net.core.rmem_default": os.environ.get("BENCH_ROOT_RMEM_DEFAULT", ""),
                "net.core.wmem_default": os.environ.get("BENCH_ROOT_WMEM_DEFAULT", "")}
REPEAT = int(os.environ.get("BENCH_REPEAT", "1"))
# Tools whose rows run in the first round only, in the sections named.
ONCE = set(filter(None, os.environ.get("BENCH_ONCE", "").split(",")))
ONCE_SECTIONS = set(os.environ.get("BENCH_ONCE_SECTIONS", "files,resync,service").split(","))
SEQUENTIAL = os.environ.get("BENCH_SEQUENTIAL", "1") == "1"
BASE_UNSHARE = list(harness._UNSHARE)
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

    kind = "proxy"
    host = "127.0.0.1"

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
        return process_cpu_seconds(self.process.pid)

    def opened(self):
        """Times (CLOCK_MONOTONIC, ms) of the connections accepted so far."""
        with open(self.log_path) as f:
            return [float(line.split()[2]) for line in f if line.startswith("open ")]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def tcp_counter(pid, name):
    """A Tcp counter of the network namespace of process pid."""
    with open(f"/proc/{pid}/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index(name)])


def client_active_opens():
    """TCP connections opened in the client's namespace so far."""
    return tcp_counter(KERNEL_CLIENT_PID, "ActiveOpens")


def tap_drops():
    """Frames the taps of both namespaces dropped so far (sent and received)."""
    total = 0
    for prefix in ([], nsenter()):
        out = subprocess.run([*prefix, "ip", "-j", "-s", "link", "show", "tap0"],
                             capture_output=True, text=True).stdout
        for link in json.loads(out or "[]"):
            stats = link.get("stats64", link.get("stats", {}))
            total += stats["tx"]["dropped"] + stats["rx"]["dropped"]
    return total


def root_sysctl(values):
    """Sets sysctls of the root namespace (the global socket buffer defaults)."""
    subprocess.run(["nsenter", f"--net={ROOT_NETNS}", "sysctl", "-qw",
                    *(f"{k}={v}" for k, v in values.items())], check=True)


def retransmitted():
    """Segments sent again so far, by the client's namespace and by this one
    (the server's): the frames the hubs and wirefilter lost."""
    return tcp_counter(KERNEL_CLIENT_PID, "RetransSegs") + tcp_counter("self", "RetransSegs")


class KernelLink:
    """wirefilter between the two namespaces' hubs, each frame delayed by half
    the round trip each way. Clients reach radosgw at KERNEL_SERVER."""

    kind = "kernel"

    def __init__(self, port, rtt_ms):
        self.host, self.port, self.rtt_ms = KERNEL_SERVER, port, rtt_ms
        raise_buffers = KERNEL_SOCKBUF and ROOT_NETNS and all(ROOT_BUFFERS.values())
        if raise_buffers:
            # Sockets take the default when made: wirefilter's and the hubs'
            # ports for it are made as it connects.
            root_sysctl({k: KERNEL_SOCKBUF for k in ROOT_BUFFERS})
        try:
            # Its standard input is its console: at end of file it stops.
            self.process = subprocess.Popen(
                ["wirefilter", "-v", KERNEL_HUBS, "-d", f"{rtt_ms / 2:g}"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=die_with_parent)
            deadline = time.monotonic() + 10
            while not self.answers():
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise SystemExit(f"bench: no way through wirefilter to {self.host}")
                time.sleep(0.1)
        finally:
            if raise_buffers:
                root_sysctl(ROOT_BUFFERS)

    def answers(self):
        return subprocess.run([*nsenter(), "ping", "-c", "1", "-W", "1", "-q", self.host],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def cpu_seconds(self):
        return process_cpu_seconds(self.process.pid)

    def opened(self):
        return client_active_opens()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def nsenter():
    return ["nsenter", f"--net={KERNEL_NETNS}"]


def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LinkedService:
    """What Bench needs of a service, for radosgw seen through a link (or
    straight, link None). Seeding and checks go straight to radosgw."""

    def __init__(self, rgw, link):
        self.rgw, self.link = rgw, link
        self.port = link.port if link else rgw.port
        self.host = link.host if link else "127.0.0.1"
        self.endpoint = f"http://{self.host}:{self.port}"
        self.region, self.access_key, self.secret_key = rgw.region, rgw.access_key, rgw.secret_key
        self.rgw_log = os.path.join(rgw.dir, "log", "client.rgw.log")
        self._mark = (0, 0)
        self._retrans = self._drops = 0
        self.retransmitted = None  # segments sent again in the last run (kernel link)
        self.dropped = None  # frames the taps dropped in the last run (kernel link)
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

    def kernel(self):
        return self.link is not None and self.link.kind == "kernel"

    def connections(self):
        """Connections opened so far: the proxy's log, or the client
        namespace's counter."""
        if self.link is None:
            return 0
        return self.link.opened() if self.kernel() else len(self.link.opened())

    def clear_requests(self):
        self._mark = (self._settled_size(), self.connections())
        self._retrans = retransmitted() if self.kernel() else 0
        self._drops = tap_drops() if self.kernel() else 0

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
        self.retransmitted = self.dropped = None
        if self.kernel():
            self.opens = []  # no times, a count
            conns = self.connections() - self._mark[1]
            self.retransmitted = retransmitted() - self._retrans
            self.dropped = tap_drops() - self._drops
        else:
            self.opens = self.link.opened()[self._mark[1]:] if self.link else []
            conns = len(self.opens) if self.link else -1
        return conns, sum(self.kinds.values())

    def collect_garbage(self):
        """Frees the space of deleted objects now rather than hours later."""
        self.rgw._run("radosgw-admin", "gc", "process", "--include-all", timeout=600)


class RadosgwBench(large.LargeBench):

    def __init__(self, work):
        super().__init__(work)
        self.loads = []  # (link, section, load average) as each section starts
        self.sync_buckets = {}  # tool label -> bucket its first sync filled
        self.link_kind = None  # the link of the rows being run
        self.probes = []  # (link, what its check saw)
        self.round = 0  # which run of the sections at this round trip (BENCH_REPEAT)
        self.service_data = {}  # Dataset -> bucket seeded with it for the service section

    def use_service(self, service):
        super().use_service(service)
        # On the kernel link every client runs in the client's namespace;
        # lumocli's own namespaces (harness.Home) start from there.
        kernel = service.kernel()
        harness._UNSHARE = [*(nsenter() if kernel else []), *BASE_UNSHARE]

    def peer(self, cmd, env=None, cwd=None):
        if self.service.kernel():
            cmd = [*nsenter(), *cmd]
        return super().peer(cmd, env, cwd)

    def traffic(self):
        return self.service.traffic()

    def aws32_config(self):
        """An aws cli configuration with 32 requests in flight (10 by default)."""
        path = os.path.join(self.work, "aws32.conf")
        with open(path, "w") as f:
            f.write(f"[default]\nregion = {self.signing[0]}\ns3 =\n    addressing_style = path\n"
                    "    max_concurrent_requests = 32\n")
        return path

    def peer_out(self, cmd, out, env=None):
        """peer(), with the command's standard output kept in the file out."""
        return self.peer(["sh", "-c", 'out=$1; shift; exec "$@" > "$out"', "sh", out, *cmd], env)

    def lumocli_out(self, out, *args):
        """lumocli(), with its standard output kept in the file out."""
        def run():
            harness.LUMOCLI = "/usr/bin/time"
            with tempfile.NamedTemporaryFile("r", prefix="bench-time-") as stats:
                start = time.monotonic()
                r = self.home.run("-f", transfer.TIME_FORMAT, "-o", stats.name, transfer.LUMOCLI,
                                  *args, cwd=self.work, timeout=transfer.ROW_TIMEOUT_S)
                wall = time.monotonic() - start
                cpu, peak = transfer.read_time_stats(stats.name)
            with open(out, "wb") as f:
                f.write(r.out if isinstance(r.out, bytes) else r.out.encode())
            return transfer.Outcome(wall, cpu, peak, r.status, r.err)
        return run

    def too_long(self, label, kind, delay, data, direction):
        if label == "lumocli --jobs 1" and (self.round or not SEQUENTIAL):
            return "left out (first round only)" if SEQUENTIAL else "left out (BENCH_SEQUENTIAL=0)"
        return super().too_long(label, kind, delay, data, direction)

    def only_first_round(self, section):
        """Takes the BENCH_ONCE tools out of section after the first round;
        returns what to give back to restore()."""
        saved = dict(self.have)
        if self.round and section in ONCE_SECTIONS:
            for tool in ONCE:
                self.have[tool] = False
        return saved

    def restore(self, saved):
        self.have = saved

    def row(self, *args, **kwargs):
        super().row(*args, **kwargs)
        self.rows[-1]["link"] = self.link_kind
        if self.service.retransmitted is not None:
            self.rows[-1]["retrans"] = self.service.retransmitted
            self.rows[-1]["drops"] = self.service.dropped
        self.rows[-1]["round"] = self.round
        self.rows[-1]["kinds"] = dict(self.service.kinds)
        self.rows[-1]["load"] = uptime()
        opens = self.service.opens
        if len(opens) > 1:
            # When a client's second connection opened: for a large download,
            # how long the first reply ran alone.
            self.rows[-1]["second_ms"] = opens[1] - opens[0]
        print("    " + self.markdown(self.rows[-1]), flush=True)

    def load(self, section):
        self.loads.append((self.link_kind, section, uptime()))
        print(f"  load average {self.loads[-1][2]}", flush=True)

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
        keep = set(self.sync_buckets.values()) | set(self.service_data.values()) | {"warm-up"}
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

    def link_ceiling(self, rgw, link, data, big, size):
        """curl straight to radosgw and through the link (at 0 ms, no cap),
        which this stops."""
        through = "through link_proxy" if link.kind == "proxy" else "through the kernel link"
        print(f"\nlink ceiling: curl straight to radosgw and {through} at 0 ms, no cap:",
              flush=True)
        self.load("link ceiling")
        try:
            for label, service in (("straight", LinkedService(rgw, None)),
                                   (through, LinkedService(rgw, link))):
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
                self.both_ways("link", 0, big, size,
                               [t for t in self.tools(big, False) if t[0] == "curl, one stream"])
                for r in self.rows[-4:]:
                    r["tool"] += f", {label}"
                self.empty_large()
        finally:
            link.stop()

    def probe_kernel_link(self, delay):
        """Checks the round trip of the kernel link with ping from the
        client's namespace: at least the one asked for, at most 1 ms and 5 %
        more."""
        p = subprocess.run([*nsenter(), "ping", "-c", "20", "-i", "0.05", "-q",
                            self.service.host], capture_output=True, text=True, timeout=60)
        m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", p.stdout)
        if p.returncode or not m:
            self.failures.append(f"kernel link at {delay:g} ms: ping failed: "
                                 f"{(p.stdout + p.stderr).strip()}"[:300])
            return
        low, mean, high = (float(x) for x in m.groups())
        self.probes.append(("kernel", f"{delay:g} ms: ping from the client's namespace, "
                                      f"20 echoes, round trip min/avg/max {low:.2f}/"
                                      f"{mean:.2f}/{high:.2f} ms"))
        if low < delay * 0.95 or low > delay * 1.05 + 1:
            self.failures.append(f"kernel link at {delay:g} ms does not delay as asked: "
                                 f"ping min {low:.2f} ms")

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
        self.probes.append(("proxy", f"{delay:g} ms: a HEAD on a new connection answered "
                                     f"after {first_byte_ms:.1f} ms (two round trips: "
                                     f"{2 * delay:g} ms), one stream of 6 MiB ran at "
                                     f"{mib_s:.1f} MiB/s (cap {RATE_MIB:g})"))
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
            if label == "aws s3 cp":
                env = dict(self.aws_env, AWS_CONFIG_FILE=self.aws32_config())
                rows.append(("aws s3 cp, 32 requests",
                             lambda b, env=env: self.peer(
                                 self.aws_s3("cp", path, f"s3://{b}/big.bin"), env),
                             lambda b, out, env=env: self.peer(
                                 self.aws_s3("cp", f"s3://{b}/big.bin", out), env)))
            if label == "rclone copyto":
                # 32 parts of one upload in flight, 32 ranges of one download.
                flags = ["--transfers", "32", "--checkers", "32", "--s3-upload-concurrency",
                         "32", "--multi-thread-streams", "32"]
                rows.append(("rclone copyto, 32 streams",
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
            capped = not self.service.kernel()  # the kernel link caps no connection
            predicted = size / (RATE_MIB * MIB) if single and capped else 0
            if predicted > transfer.ROW_LIMIT_S:
                self.notes.append(f"{tool[0]}, {size >> 20} MiB at {delay:g} ms: skipped, one "
                                  f"stream at {RATE_MIB:g} MiB/s takes >= {predicted:.0f} s; "
                                  f"BENCH_ROW_LIMIT_S={transfer.ROW_LIMIT_S:g}")
                continue
            self.both_ways("large", delay, path, size, [tool])
            self.empty_large()

    # Requests on the service alone: bucket du and a copy between buckets.

    def service_bucket(self, data):
        """A bucket seeded with data (straight to radosgw), made once per run."""
        if data.label not in self.service_data:
            bucket = self.new_bucket("svc")
            self.seed(data, bucket)
            self.service_data[data.label] = bucket
        return self.service_data[data.label]

    def service_rows(self, delay, du_data, copy_data):
        print(f"\nbucket du {du_data.label} and service copy {copy_data.label}, "
              f"{delay:g} ms round trip:", flush=True)
        self.load(f"service at {delay:g} ms")
        listed = os.path.join(self.work, "du.out")
        bucket = self.service_bucket(du_data)
        want = (du_data.count, du_data.count * du_data.size)

        def counted():
            with open(listed, errors="replace") as f:
                text = f.read()
            numbers = set(re.findall(r"\d+", text))
            if {str(want[0]), str(want[1])} <= numbers:
                return None
            return f"no {want[0]} objects of {want[1]} bytes in {text.strip()[-200:]!r}"

        du = []
        if self.have["lumocli"]:
            du.append(("lumocli bucket du", self.lumocli_out(listed, "bucket", "du",
                                                             f"lumo://{bucket}")))
        if self.have["aws"]:
            du.append(("aws s3 ls --summarize", self.peer_out(self.aws_s3(
                "ls", "--recursive", "--summarize", f"s3://{bucket}/"), listed, self.aws_env)))
        if self.have["rclone"]:
            du.append(("rclone size", self.peer_out(self.rclone("size", f"lumo:{bucket}"),
                                                     listed)))
        if self.have["s3cmd"]:
            du.append(("s3cmd du", self.peer_out(self.s3cmd("du", f"s3://{bucket}"), listed)))
        for label, run in du:
            self.row("service", delay, f"du {du_data.label}", label, run, counted, du_data.count)

        source = self.service_bucket(copy_data)
        copies = []
        if self.have["lumocli"]:
            copies.append(("lumocli copy", "always",
                           lambda b: self.lumocli("copy", f"lumo://{source}", f"lumo://{b}")))
        if self.have["aws"]:
            copies.append(("aws s3 cp", "many", lambda b: self.peer(self.aws_s3(
                "cp", "--recursive", f"s3://{source}/", f"s3://{b}/"), self.aws_env)))
        if self.have["rclone"]:
            copies.append(("rclone copy --transfers 32", "many", lambda b: self.peer(self.rclone(
                "copy", "--transfers", "32", "--checkers", "32", f"lumo:{source}",
                f"lumo:{b}"))))
        if self.have["s3cmd"]:
            copies.append(("s3cmd cp", "one", lambda b: self.peer(self.s3cmd(
                "cp", "--recursive", f"s3://{source}/", f"s3://{b}/"))))
        for label, kind, run in copies:
            reason = self.too_long(label, kind, delay, copy_data, "service copy")
            if reason:
                self.notes.append(f"{label}, service copy {copy_data.label} at {delay:g} ms: "
                                  f"skipped, {reason}")
                continue
            bucket = self.new_bucket("copy-" + label.split()[0])
            self.row("service", delay, f"service copy {copy_data.label}", label, run(bucket),
                     lambda b=bucket: copy_data.check_bucket(self.service, b), copy_data.count)
            if self.rows[-1]["check"] == "ok":
                self.rates[(delay, label, "service copy")] = \
                    copy_data.count / max(self.rows[-1]["wall"], 1e-3)
            self.empty(bucket)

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
        carrier = "wirefilter" if r.get("link") == "kernel" else "proxy"
        extra = f" ({carrier} CPU {r['proxy_cpu']:.2f} s)" if "proxy_cpu" in r else ""
        kinds = ", ".join(f"{n} {k}" for k, n in sorted(r.get("kinds", {}).items(),
                                                     key=lambda kv: -kv[1]))
        reqs = f"{r['reqs']} ({kinds})" if len(r.get("kinds", {})) > 1 else str(r["reqs"])
        retrans = (f" {r.get('retrans', '-')} | {r.get('drops', '-')} |"
                   if r.get("link") == "kernel" else "")
        return (f"| {r['delay']:g} | {r['case']} | {r['tool']}{extra} | {r['wall']:.2f} "
                f"| {rate} | {r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {conns} | {reqs} "
                f"| {r['check']} | {r.get('load', '')} |{retrans}")

    def radosgw_report(self, seconds, machine):
        for kind in LINKS:
            rows = [r for r in self.rows if r["link"] == kind]
            if not rows:
                continue
            self.link_report(kind, rows, machine)
        if self.notes:
            print("\nNotes:\n")
            for note in dict.fromkeys(self.notes):
                print(f"- {note}")
        print(f"\nLoad average at the end: {uptime()}. Bench time {seconds:.0f} s.")
        if self.failures:
            print("\nFAILED rows:\n")
            for f in self.failures:
                print(f"- {f}")

    def link_report(self, kind, rows, machine):
        print(f"\n## radosgw through the {'link proxy' if kind == 'proxy' else 'kernel link'}\n")
        print(machine)
        print(f"\nServer: radosgw {rgw_version()} (Debian), beast front end"
              f"{' with tcp_nodelay=1' if RGW_NODELAY else ''}, one OSD on memstore.")
        if kind == "proxy":
            print(f"\nLink: link_proxy on 127.0.0.1, round trip as listed (half each way), "
                  f"{RATE_MIB:g} MiB/s per connection each way at every round trip (no cap in "
                  "the link ceiling rows), one round trip per new connection.\n")
        else:
            print(f"\nLink: two network namespaces, radosgw at {KERNEL_SERVER} in one, every "
                  "client in the other, each a tap on a bridge and a vde_switch --hub, joined "
                  "by wirefilter -d (half the round trip each way), no cap; the kernel's own "
                  f"TCP ({tcp_settings()}).\n")
        kernel = kind == "kernel"
        print("| RTT ms | case | tool | wall s | MiB/s or files/s | CPU s | peak MiB | conns "
              f"| reqs | check | load |{' resent | dropped |' if kernel else ''}")
        print(f"|---:|---|---|---:|---:|---:|---:|---:|---:|---|---|{'---:|---:|' if kernel else ''}")
        for r in rows:
            print(self.markdown(r))
        if REPEAT > 1:
            rows = medians(rows)
            print(f"\nMedians of the runs of each row (BENCH_REPEAT={REPEAT}; rows of "
                  f"the first round only have one run):\n")
            print("| RTT ms | case | tool | runs | wall s, median (min-max) | MiB/s or files/s "
                  f"| CPU s | peak MiB |{' resent | dropped |' if kernel else ''} check |")
            print(f"|---:|---|---|---:|---|---:|---:|---:|{'---:|---:|' if kernel else ''}---|")
            for r in rows:
                print(median_markdown(r, kernel))
        self.verdicts(rows)
        probes = [text for link, text in self.probes if link == kind]
        if probes:
            print("\nThe link at each round trip:\n")
            for text in probes:
                print(f"- {text}")
        print("\nLoad average (1, 5, 15 min) as each section started:\n")
        for link, section, load in self.loads:
            if link == kind:
                print(f"- {section}: {load}")

    def verdicts(self, rows):
        """lumocli against the fastest tool of each row, the curl ceiling of
        the large object, curl's CPU per request and the peak RSS limit."""
        groups = {}
        for r in rows:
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
            curls = [r for r in rows if r["tool"].startswith("curl, ")]
            if curls:
                ceiling = min(curls, key=lambda r: r["wall"])
                text.append(f"{ceiling['wall'] / ours['wall'] * 100:.0f} % of the best curl "
                            f"({ceiling['tool']}, {ceiling['wall']:.2f} s)")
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


def medians(rows):
    """One row per (round trip, case, tool): the median of its runs' wall
    time, CPU, retransmissions and drops, the range of the wall time, the
    highest peak; a run that failed its check fails the row."""
    groups = {}
    for r in rows:
        groups.setdefault((r["delay"], r["case"], r["tool"]), []).append(r)
    out = []
    for runs in groups.values():
        ok = [r for r in runs if r["check"] == "ok"]
        use = ok or runs
        m = dict(use[0])
        m["runs"] = len(runs)
        walls = [r["wall"] for r in use]
        m["wall"], m["wall_min"], m["wall_max"] = statistics.median(walls), min(walls), max(walls)
        m["cpu"] = statistics.median(r["cpu"] for r in use)
        m["peak"] = max(r["peak"] for r in use)
        for key in ("retrans", "drops", "conns"):
            if all(key in r for r in use):
                m[key] = statistics.median(r[key] for r in use)
        bad = [r["check"] for r in runs if r["check"] != "ok"]
        m["check"] = "ok" if not bad else f"{len(bad)} of {len(runs)} {bad[0]}"
        out.append(m)
    return out


def median_markdown(m, kernel):
    words = m["case"].split()
    rate = ""
    if m["count"] and m["wall"]:
        rate = f"{m['count'] / m['wall']:.0f}"
    elif words[-1] == "MiB" and m["wall"]:
        rate = f"{int(words[-2]) / m['wall']:.1f}"
    spread = f" ({m['wall_min']:.2f}-{m['wall_max']:.2f})" if m["runs"] > 1 else ""
    link = ""
    if kernel:
        link = f" {m.get('retrans', '-'):g} | {m.get('drops', '-'):g} |" if "retrans" in m \
            else " - | - |"
    return (f"| {m['delay']:g} | {m['case']} | {m['tool']} | {m['runs']} | {m['wall']:.2f}{spread} "
            f"| {rate} | {m['cpu']:.2f} | {m['peak'] / 1024:.1f} |{link} {m['check']} |")


def tcp_settings():
    """This namespace's TCP congestion control and buffer limits."""
    values = []
    for name in ("tcp_congestion_control", "tcp_rmem", "tcp_wmem"):
        with open(f"/proc/sys/net/ipv4/{name}") as f:
            values.append(f"{name} {' '.join(f.read().split())}")
    return ", ".join(values)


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


def make_link(kind, rgw, work, rtt_ms, rate_mib):
    if kind == "proxy":
        return Link(PROXY, rgw.port, work, rtt_ms, rate_mib)
    return KernelLink(rgw.port, rtt_ms)


def run_link(bench, kind, rgw, work, sets, sync_data, big):
    """Every section on one kind of link, at each round trip, BENCH_REPEAT
    times over (the rounds one after another, so that every tool meets the
    same changes of the machine's load)."""
    if "link" in SECTIONS:
        for bench.round in range(REPEAT):
            bench.link_ceiling(rgw, make_link(kind, rgw, work, 0, 0), sets[0], big,
                               BIG_MIB * MIB)
    for delay in DELAYS_MS:
        link = make_link(kind, rgw, work, delay, RATE_MIB)
        try:
            bench.use_service(LinkedService(rgw, link))
            if kind == "proxy":
                bench.probe_link(delay)
            else:
                bench.probe_kernel_link(delay)
            for bench.round in range(REPEAT):
                if REPEAT > 1:
                    print(f"\nround {bench.round + 1} of {REPEAT} at {delay:g} ms", flush=True)
                if "large" in SECTIONS and BIG_MIB:
                    bench.large_rows(delay, big, BIG_MIB * MIB)
                if "files" in SECTIONS:
                    saved = bench.only_first_round("files")
                    for data in sets:
                        bench.load(f"{data.label} at {delay:g} ms")
                        bench.files(delay, data)
                    bench.restore(saved)
                if "resync" in SECTIONS:
                    saved = bench.only_first_round("resync")
                    bench.resync(delay, sync_data)
                    bench.restore(saved)
                if "service" in SECTIONS:
                    saved = bench.only_first_round("service")
                    bench.service_rows(delay, sets[-1], sets[0])
                    bench.restore(saved)
        finally:
            link.stop()


def main():
    if not harness.namespaces_available():
        sys.exit("bench: needs user and mount namespaces (unshare -rm) for lumocli's scratch home")
    unknown = set(LINKS) - {"proxy", "kernel"}
    if unknown or not LINKS:
        sys.exit(f"bench: BENCH_LINKS names proxy and kernel, not {' '.join(unknown)}")
    if "proxy" in LINKS and (not PROXY or not os.access(PROXY, os.X_OK)):
        sys.exit("bench: BENCH_PROXY must name the built link_proxy (bench/radosgw.sh builds it)")
    if "kernel" in LINKS and not (KERNEL_NETNS and KERNEL_SERVER and KERNEL_HUBS
                                  and KERNEL_CLIENT_PID):
        sys.exit("bench: the kernel link needs its namespaces (bench/radosgw.sh builds them)")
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
        if "kernel" in LINKS:
            # Also on the server's address on the kernel link, same port.
            radosgw_service.CONFIG = radosgw_service.CONFIG.replace(
                "endpoint=127.0.0.1:{port}",
                f"endpoint=127.0.0.1:{{port}} endpoint={KERNEL_SERVER}:{{port}}")
        print(f"\nstarting radosgw (load {uptime()}, tcp_nodelay={int(RGW_NODELAY)})", flush=True)
        with Radosgw(memstore_bytes=max(8 << 30, 4 * BIG_MIB * MIB)) as rgw:
            # Its first requests make its pools, taking seconds: not in any row.
            warm = rgw.s3()
            warm.create_bucket(Bucket="warm-up")
            warm.put_object(Bucket="warm-up", Key="k", Body=b"x" * (6 * MIB))
            for kind in LINKS:
                bench.link_kind = kind
                bench.rates.clear()  # rates reached on the other link predict nothing here
                run_link(bench, kind, rgw, work, sets, sync_data, big)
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

"""Transfer benchmark: lumocli beside raw curl (the physical limit here) and its
peers (aws cli, rclone, s3cmd) on the same local lumo test service.

Sections:
  service  whether the service, made distant (every request waits a fixed
           time), still serves requests in parallel, and its ceiling in
           requests per second under a raw client: past it, a faster client
           only waits longer on the service.
  large    upload and download of one large object (0 ms service).
  files    recursive upload and download of many small files, on a service
           that waits BENCH_DELAY_MS before each request: lumocli with its
           default transfers in flight and with --jobs 1, curl with 32 in
           flight, aws cli, rclone (defaults, and 32 transfers and checkers),
           s3cmd.

Each row has the wall time, the client's CPU time (user + sys) and peak RSS
(from /usr/bin/time), the TCP connections it opened (distinct client ports in
the service's request log) and its requests. Every row is checked: all objects
or files must be there with the right content. A row that fails its check is
reported as such and makes the run exit with status 1.

Run through bench/transfer.sh; its header lists the knobs.
"""

import filecmp
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))

import harness  # noqa: E402
import service_load  # noqa: E402  (beside this file)
from lumo_service import ACCESS_KEY, SECRET_KEY, LumoService  # noqa: E402

QUICK = os.environ.get("BENCH_QUICK") == "1"
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "16" if QUICK else "128"))
FILE_SETS = os.environ.get("BENCH_FILES", "200x4096 1000x1024" if QUICK else
                           "1000x4096 10000x1024")
DELAYS_MS = [float(d) for d in os.environ.get("BENCH_DELAY_MS", "20").split()]
CEILING_REQUESTS = int(os.environ.get("BENCH_CEILING_REQUESTS", "500" if QUICK else "2000"))
TOOLS = os.environ.get("BENCH_TOOLS", "lumocli,curl,aws,rclone,s3cmd").split(",")
ROW_LIMIT_S = float(os.environ.get("BENCH_ROW_LIMIT_S", "10" if QUICK else "45"))
ROW_TIMEOUT_S = float(os.environ.get("BENCH_ROW_TIMEOUT_S", "900"))
REGION = service_load.REGION
CURL_IN_FLIGHT = 32
PEAK_LIMIT_KIB = 16 * 1024  # lumocli's memory goal, whatever the object's size

LUMOCLI = os.path.abspath(harness.LUMOCLI)
TIME_FORMAT = "%e %U %S %M"


class Outcome:
    """What /usr/bin/time saw of one command."""

    def __init__(self, wall, cpu, peak_kib, status, err):
        self.wall, self.cpu, self.peak_kib, self.status, self.err = (wall, cpu, peak_kib,
                                                                      status, err)


def read_time_stats(path):
    # The figures are the last line; a failed command adds a line before them.
    with open(path) as f:
        lines = f.read().strip().splitlines()
    if not lines:  # the command never started
        return 0.0, 0
    _, user, system, peak = lines[-1].split()
    return float(user) + float(system), int(peak)


def measure(cmd, cwd, env):
    """Runs cmd under /usr/bin/time (which forks it from a small process, so the
    peak is the command's own); returns an Outcome."""
    with tempfile.NamedTemporaryFile("r", prefix="bench-time-") as stats:
        start = time.monotonic()
        try:
            p = subprocess.run(["/usr/bin/time", "-f", TIME_FORMAT, "-o", stats.name, *cmd],
                               cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=ROW_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return Outcome(time.monotonic() - start, 0.0, 0, "timeout", "")
        wall = time.monotonic() - start
        cpu, peak = read_time_stats(stats.name)
    return Outcome(wall, cpu, peak, p.returncode, p.stderr.decode("utf-8", "replace"))


def measure_lumocli(home, args, cwd):
    """Runs lumocli in its scratch home (private /etc/passwd, as the end-to-end
    tests do), under /usr/bin/time inside the namespaces: the figures are
    lumocli's alone."""
    harness.LUMOCLI = "/usr/bin/time"  # Home.run execs harness.LUMOCLI with our arguments
    with tempfile.NamedTemporaryFile("r", prefix="bench-time-") as stats:
        start = time.monotonic()
        try:
            r = home.run("-f", TIME_FORMAT, "-o", stats.name, LUMOCLI, *args, cwd=cwd,
                         timeout=ROW_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return Outcome(time.monotonic() - start, 0.0, 0, "timeout", "")
        wall = time.monotonic() - start
        cpu, peak = read_time_stats(stats.name)
    return Outcome(wall, cpu, peak, r.status, r.err)


def lumocli_has_jobs(home):
    harness.LUMOCLI = LUMOCLI
    r = home.run("copy", "--help")
    return r.status == 0 and "--jobs" in r.out


def resolve_aws():
    """The aws program itself: a pyenv shim would add its own process and CPU time."""
    path = shutil.which("aws")
    if path and "/.pyenv/shims/" in path and shutil.which("pyenv"):
        p = subprocess.run(["pyenv", "which", "aws"], capture_output=True, text=True)
        if p.returncode == 0 and p.stdout.strip():
            return p.stdout.strip()
    return path


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1][-300:] if lines else ""


class Dataset:
    """count files of size bytes under ten directories (fewer for small counts)."""

    def __init__(self, work, count, size):
        self.count, self.size = count, size
        self.label = f"{count} x {size // 1024} KiB" if size % 1024 == 0 else f"{count} x {size} B"
        self.dir = os.path.join(work, f"data-{count}x{size}")
        dirs = 10 if count >= 100 else 1
        self.files = {}  # relative path -> md5 hex (the ETag of a single PUT)
        for i in range(count):
            rel = f"d{i % dirs}/f{i:05d}.bin"
            data = os.urandom(size)
            path = os.path.join(self.dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            self.files[rel] = hashlib.md5(data).hexdigest()

    def check_bucket(self, service, bucket):
        """None when the bucket holds exactly the dataset (keys, sizes, ETags)."""
        got = {}
        for page in service.s3().get_paginator("list_objects_v2").paginate(Bucket=bucket):
            for item in page.get("Contents", []):
                got[item["Key"]] = (item["Size"], item["ETag"].strip('"'))
        missing = [k for k in self.files if k not in got]
        extra = [k for k in got if k not in self.files]
        wrong = [k for k, md5 in self.files.items()
                 if k in got and got[k] != (self.size, md5)]
        if not (missing or extra or wrong):
            return None
        return (f"{len(got)} objects: {len(missing)} missing, {len(extra)} unexpected "
                f"(e.g. {(extra or [''])[0]!r}), {len(wrong)} of wrong size or content")

    def check_dir(self, out):
        """None when out holds exactly the dataset's files with their content."""
        got = set()
        for base, _, names in os.walk(out):
            for name in names:
                got.add(os.path.relpath(os.path.join(base, name), out))
        missing = [k for k in self.files if k not in got]
        extra = sorted(got - set(self.files))
        wrong = [k for k in self.files if k in got and not filecmp.cmp(
            os.path.join(self.dir, k), os.path.join(out, k), shallow=False)]
        if not (missing or extra or wrong):
            return None
        return (f"{len(got)} files: {len(missing)} missing, {len(extra)} unexpected "
                f"(e.g. {(extra or [''])[0]!r}), {len(wrong)} differ")


class Bench:
    def __init__(self, work):
        self.work = work
        self.rows = []
        self.notes = []
        self.failures = []
        self.home = harness.Home()
        self.service = None
        self.bucket_serial = 0
        self.jobs = False
        self.aws = resolve_aws() if "aws" in TOOLS else None
        self.rates = {}  # (delay, tool, direction) -> files/s reached on a smaller file set
        self.peer_home = os.path.join(work, "peer-home")
        os.makedirs(self.peer_home)
        # Peers get no AWS_* variables of this machine (a CA bundle breaks rclone).
        self.base_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        self.base_env["HOME"] = self.peer_home
        self.have = {t: t in TOOLS for t in ("lumocli", "curl", "aws", "rclone", "s3cmd")}
        for tool in ("curl", "rclone", "s3cmd"):
            if self.have[tool] and not shutil.which(tool):
                self.have[tool] = False
                self.notes.append(f"{tool}: not installed, no rows (bench/transfer.sh installs it)")
        if self.have["aws"] and not self.aws:
            self.have["aws"] = False
            self.notes.append("aws: not installed, no rows")

    # Service and configuration of every client.

    def use_service(self, service):
        """Points every client at service: its endpoint, and its keys and
        region where it has its own (the test service's otherwise)."""
        self.service = service
        ep = service.endpoint
        region = getattr(service, "region", REGION)
        key = getattr(service, "access_key", ACCESS_KEY)
        secret = getattr(service, "secret_key", SECRET_KEY)
        self.signing = (region, key, secret)
        self.home.write(".aws/credentials", harness.CREDENTIALS.format(key=key, secret=secret))
        self.home.write_config(endpoint=ep, region=region)
        self.rclone_conf = os.path.join(self.work, "rclone.conf")
        with open(self.rclone_conf, "w") as f:
            f.write(f"[lumo]\ntype = s3\nprovider = Other\naccess_key_id = {key}\n"
                    f"secret_access_key = {secret}\nendpoint = {ep}\n"
                    f"force_path_style = true\nregion = {region}\n")
        self.s3cmd_conf = os.path.join(self.work, "s3cmd.conf")
        with open(self.s3cmd_conf, "w") as f:
            host = f"{getattr(service, 'host', '127.0.0.1')}:{service.port}"
            # host_bucket without %(bucket)s: path-style requests.
            f.write(f"[default]\naccess_key = {key}\nsecret_key = {secret}\n"
                    f"host_base = {host}\nhost_bucket = {host}\nuse_https = False\n"
                    f"signature_v2 = False\nbucket_location = {region}\n")
        aws_conf = os.path.join(self.work, "aws.conf")
        with open(aws_conf, "w") as f:
            f.write(f"[default]\nregion = {region}\ns3 =\n    addressing_style = path\n")
        self.aws_env = dict(self.base_env, AWS_ACCESS_KEY_ID=key,
                            AWS_SECRET_ACCESS_KEY=secret, AWS_CONFIG_FILE=aws_conf,
                            AWS_SHARED_CREDENTIALS_FILE="/dev/null",
                            AWS_EC2_METADATA_DISABLED="true")

    def curl_base(self):
        """curl signing for the service in use."""
        return service_load.curl_base(*self.signing)

    def new_bucket(self, tag):
        self.bucket_serial += 1
        name = f"b{self.bucket_serial:03d}-{tag}"[:63]
        self.service.create_bucket(name)
        return name

    def rclone(self, *args):
        return ["rclone", "--config", self.rclone_conf, *args]

    def s3cmd(self, *args):
        return ["s3cmd", "-c", self.s3cmd_conf, *args]

    def aws_s3(self, *args):
        return [self.aws, "--endpoint-url", self.service.endpoint, "s3", *args]

    def curl_config(self, name, pairs, upload):
        """A curl config doing every (local path, URL) transfer of pairs."""
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            for local, url in pairs:
                f.write(f'{"upload-file" if upload else "output"} = "{local}"\nurl = "{url}"\n')
        return path

    def curl_many(self, config):
        return [*self.curl_base(), "--parallel", "--parallel-max", str(CURL_IN_FLIGHT),
                "--create-dirs", "-K", config]

    # Rows.

    def row(self, section, delay, case, tool, run, check, count=None):
        """Runs one measured command (run() returns an Outcome) and its check."""
        self.service.clear_requests()
        out = run()
        conns, reqs = self.traffic()
        if out.status != 0:
            problem = f"exit {out.status}: {last_line(out.err)}"
        else:
            try:
                problem = check()
            except Exception as e:  # a check that cannot even look is a failed row
                problem = f"check failed: {e!r}"[:300]
        row = {"section": section, "delay": delay, "case": case, "tool": tool,
               "wall": out.wall, "cpu": out.cpu, "peak": out.peak_kib,
               "conns": conns, "reqs": reqs,
               "count": count, "check": "ok" if problem is None else "FAILED: " + problem}
        self.rows.append(row)
        if problem is not None:
            self.failures.append(f"{tool}, {case} at {delay:g} ms: {problem}")
        print(f"  {tool:24} {case:24} {out.wall:8.2f} s  cpu {out.cpu:7.2f} s  "
              f"peak {out.peak_kib / 1024:7.1f} MiB  conns {row['conns']:5d}  "
              f"reqs {row['reqs']:6d}  {row['check']}", flush=True)

    def traffic(self):
        """(TCP connections, requests) of the last run, from the service's request log."""
        log = self.service.requests()
        return len({e["conn"] for e in log}), len(log)

    def peer(self, cmd, env=None, cwd=None):
        return lambda: measure(cmd, cwd or self.work, env or self.base_env)

    def lumocli(self, *args):
        return lambda: measure_lumocli(self.home, list(args), self.work)

    # Sections.

    def large(self):
        big = os.path.join(self.work, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(BIG_MIB):
                f.write(chunk)
        up, down = f"upload {BIG_MIB} MiB", f"download {BIG_MIB} MiB"
        print(f"\nlarge object, {BIG_MIB} MiB, 0 ms service:", flush=True)
        for tool in ("lumocli", "curl", "aws", "rclone", "s3cmd"):
            if not self.have[tool]:
                continue
            bucket = self.new_bucket("big-" + tool)
            key = "big.bin"
            local = os.path.join(self.work, f"big.{tool}")
            ep_url = f"{self.service.endpoint}/{bucket}/{key}"
            s3_url = f"s3://{bucket}/{key}"
            up_run, down_run = {
                "lumocli": (self.lumocli("copy", big, f"lumo://{bucket}/{key}"),
                            self.lumocli("copy", f"lumo://{bucket}/{key}", local)),
                "curl": (self.peer([*self.curl_base(), "-T", big, ep_url]),
                         self.peer([*self.curl_base(), "-o", local, ep_url])),
                "aws": (self.peer(self.aws_s3("cp", big, s3_url), self.aws_env),
                        self.peer(self.aws_s3("cp", s3_url, local), self.aws_env)),
                "rclone": (self.peer(self.rclone("copyto", big, f"lumo:{bucket}/{key}")),
                           self.peer(self.rclone("copyto", f"lumo:{bucket}/{key}", local))),
                "s3cmd": (self.peer(self.s3cmd("put", big, s3_url)),
                          self.peer(self.s3cmd("get", s3_url, local))),
            }[tool]

            def uploaded(bucket=bucket, key=key):
                size = self.service.s3().head_object(Bucket=bucket, Key=key)["ContentLength"]
                return None if size == BIG_MIB << 20 else f"object of {size} bytes"

            def downloaded(local=local):
                if not os.path.exists(local):
                    return "no file"
                return None if filecmp.cmp(big, local, shallow=False) else "content differs"

            self.row("large", 0, up, tool, up_run, uploaded)
            self.row("large", 0, down, tool, down_run, downloaded)
            if os.path.exists(local):
                os.remove(local)
        os.remove(big)

    def seed(self, data, bucket):
        """Uploads the dataset with curl, 32 in flight, and checks it."""
        pairs = [(os.path.join(data.dir, rel), f"{self.service.endpoint}/{bucket}/{rel}")
                 for rel in data.files]
        config = self.curl_config("seed.cfg", pairs, True)
        p = subprocess.run(self.curl_many(config), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=ROW_TIMEOUT_S)
        problem = data.check_bucket(self.service, bucket)
        if p.returncode != 0 or problem:
            raise SystemExit(f"bench: seeding {bucket} failed: {problem} "
                             f"{last_line(p.stderr.decode('utf-8', 'replace'))}")

    def files(self, delay, data):
        """Uploads and downloads of the dataset by every client."""
        print(f"\n{data.label}, {delay:g} ms service:", flush=True)
        source = self.new_bucket("source")
        self.seed(data, source)

        # (label, kind, runner of an upload to a bucket, runner of a download
        # to a directory that does not exist yet). Kind "always" rows always
        # run; "one" rows transfer one file at a time.
        rows = []
        if self.have["lumocli"]:
            variants = ([("lumocli (default jobs)", "always", []),
                         ("lumocli --jobs 1", "one", ["--jobs", "1"])] if self.jobs else
                        [("lumocli (sequential)", "one", [])])
            for label, kind, extra in variants:
                rows.append((label, kind,
                             lambda b, extra=extra: self.lumocli(
                                 "copy", "--recursive", *extra, data.dir, f"lumo://{b}"),
                             lambda o, extra=extra: self.lumocli(
                                 "copy", *extra, f"lumo://{source}", o)))
        if self.have["curl"]:
            def curl_up(b):
                pairs = [(os.path.join(data.dir, rel), f"{self.service.endpoint}/{b}/{rel}")
                         for rel in data.files]
                return self.peer(self.curl_many(self.curl_config("up.cfg", pairs, True)))

            def curl_down(o):
                pairs = [(os.path.join(o, rel), f"{self.service.endpoint}/{source}/{rel}")
                         for rel in data.files]
                return self.peer(self.curl_many(self.curl_config("down.cfg", pairs, False)))

            rows.append((f"curl ({CURL_IN_FLIGHT} in flight)", "always", curl_up, curl_down))
        if self.have["aws"]:
            rows.append(("aws s3 cp", "many",
                         lambda b: self.peer(self.aws_s3("cp", "--recursive", data.dir,
                                                         f"s3://{b}/"), self.aws_env),
                         lambda o: self.peer(self.aws_s3("cp", "--recursive",
                                                         f"s3://{source}/", o), self.aws_env)))
        if self.have["rclone"]:
            # 32 transfers: the peer at lumocli's default concurrency, always run.
            for label, kind, flags in (("rclone (defaults)", "many", []),
                                       ("rclone --transfers 32", "always",
                                        ["--transfers", "32", "--checkers", "32"])):
                rows.append((label, kind,
                             lambda b, flags=flags: self.peer(self.rclone(
                                 "copy", *flags, data.dir, f"lumo:{b}")),
                             lambda o, flags=flags: self.peer(self.rclone(
                                 "copy", *flags, f"lumo:{source}", o))))
        if self.have["s3cmd"]:
            def s3cmd_down(o):
                os.makedirs(o)  # s3cmd writes into an existing directory
                return self.peer(self.s3cmd("get", "--recursive", f"s3://{source}/", o + "/"))

            rows.append(("s3cmd", "one",
                         lambda b: self.peer(self.s3cmd("put", "--recursive", data.dir + "/",
                                                        f"s3://{b}/")),
                         s3cmd_down))

        for label, kind, up, down in rows:
            for direction in ("upload", "download"):
                reason = self.too_long(label, kind, delay, data, direction)
                if reason:
                    self.notes.append(f"{label}, {direction} {data.label} at {delay:g} ms: "
                                      f"skipped, {reason}")
                    continue
                case = f"{direction} {data.label}"
                if direction == "upload":
                    bucket = self.new_bucket(label.split()[0])
                    self.row("files", delay, case, label, up(bucket),
                             lambda b=bucket: data.check_bucket(self.service, b), data.count)
                else:
                    out = os.path.join(self.work, "out")
                    make = down(out)
                    self.row("files", delay, case, label, make, lambda: data.check_dir(out),
                             data.count)
                    shutil.rmtree(out, ignore_errors=True)
                last = self.rows[-1]
                if last["check"] == "ok":
                    self.rates[(delay, label, direction)] = data.count / max(last["wall"], 1e-3)
        if self.have["lumocli"] and not self.jobs:
            self.notes.append(f"lumocli default jobs and --jobs 1, {data.label} at {delay:g} ms: "
                              "unavailable, this lumocli has no --jobs (its copy is sequential)")

    def too_long(self, label, kind, delay, data, direction):
        """Why a row would exceed BENCH_ROW_LIMIT_S, or None: judged by the rate
        the client reached on a smaller file set, or for a client doing one
        transfer at a time by one service delay per file."""
        if kind == "always":
            return None
        rate = self.rates.get((delay, label, direction))
        if rate:
            predicted = data.count / rate
            basis = f"at its rate on the smaller set ({rate:.0f} files/s)"
        elif kind == "one":
            predicted = data.count * delay / 1000
            basis = f"one transfer at a time: >= {data.count} x {delay:g} ms"
        else:
            return None
        if predicted <= ROW_LIMIT_S:
            return None
        return f"it would take ~{predicted:.0f} s {basis}; BENCH_ROW_LIMIT_S={ROW_LIMIT_S:g}"

    # Report.

    def report(self, probes, ceiling_rows, seconds, loads):
        print("\n## Service\n")
        for text in probes:
            print(f"- {text}")
        if ceiling_rows:
            service_load.print_ceiling(ceiling_rows, 0)
        print("\n## Transfers\n")
        print("| delay ms | case | tool | wall s | files/s | CPU s | peak MiB | conns | reqs | check |")
        print("|---:|---|---|---:|---:|---:|---:|---:|---:|---|")
        for r in self.rows:
            rate = f"{r['count'] / r['wall']:.0f}" if r["count"] and r["wall"] else ""
            print(f"| {r['delay']:g} | {r['case']} | {r['tool']} | {r['wall']:.2f} | {rate} "
                  f"| {r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {r['conns']} | {r['reqs']} "
                  f"| {r['check']} |")
        if self.notes:
            print("\nNotes:\n")
            for note in self.notes:
                print(f"- {note}")
        curl_cpu = {r["case"]: r["cpu"] for r in self.rows
                    if r["tool"] == "curl" and r["section"] == "large"}
        verdicts = []
        for r in self.rows:
            if not r["tool"].startswith("lumocli") or r["check"] != "ok":
                continue
            parts = [f"peak {r['peak'] / 1024:.1f} MiB "
                     f"{'<' if r['peak'] < PEAK_LIMIT_KIB else '>='} 16 MiB"]
            if r["case"] in curl_cpu:
                parts.append(f"cpu {r['cpu'] / max(curl_cpu[r['case']], 1e-6):.2f}x curl")
            parts.append(f"{r['conns']} connection(s)")
            verdicts.append(f"{r['tool']}, {r['case']} at {r['delay']:g} ms: " + ", ".join(parts))
        if verdicts:
            print("\nlumocli:\n")
            for v in verdicts:
                print(f"- {v}")
        print(f"\nBench time {seconds:.0f} s; load average (1 min) at start {loads[0]}, "
              f"at end {loads[1]} on {os.cpu_count()} CPUs (the service takes one core).")
        if self.failures:
            print("\nFAILED rows:\n")
            for f in self.failures:
                print(f"- {f}")


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    if not harness.namespaces_available():
        sys.exit("bench: needs user and mount namespaces (unshare -rm) for lumocli's scratch home")
    started = time.monotonic()
    loads = [load_average(), None]
    work = tempfile.mkdtemp(prefix="lumocli-bench-")
    bench = Bench(work)
    probes, ceiling_rows = [], []
    try:
        if bench.have["lumocli"]:
            bench.jobs = lumocli_has_jobs(bench.home)
            print(f"lumocli {LUMOCLI}: {'has' if bench.jobs else 'has no'} --jobs", flush=True)
        sets = []
        for item in FILE_SETS.split():
            count, size = (int(x) for x in item.lower().split("x"))
            sets.append(Dataset(work, count, size))
        sets.sort(key=lambda d: d.count)  # smaller sets first: they predict the larger

        with LumoService() as service:
            bench.use_service(service)
            zero_probe = service_load.parallel_heads(service)
            if CEILING_REQUESTS:
                print("\nservice ceiling, 0 ms:", flush=True)
                ceiling_rows = service_load.ceiling(service, work, CEILING_REQUESTS)
                for r in ceiling_rows:
                    print(f"  {r['method']:5} {r['parallel']:3d} in flight: {r['rate']:6.0f} req/s, "
                          f"service CPU {r['server_ms']:.2f} ms/req", flush=True)
                service.reset(wipe=True)
            if BIG_MIB:
                bench.large()
            if 0 in DELAYS_MS:
                for data in sets:
                    bench.files(0, data)
                    service.reset(wipe=True)
        for delay in (d for d in DELAYS_MS if d):
            with LumoService(delay_ms=delay) as service:
                bench.use_service(service)
                took = service_load.parallel_heads(service)
                serial = 32 * delay / 1000
                probes.append(f"32 HEAD requests at once on warm connections: "
                              f"{zero_probe * 1000:.0f} ms at 0 ms, {took * 1000:.0f} ms at "
                              f"{delay:g} ms (waits one after another would take >= "
                              f"{serial * 1000:.0f} ms)")
                if took - zero_probe > serial / 2:
                    raise SystemExit(f"bench: the {delay:g} ms service does not wait in parallel "
                                     f"({took * 1000:.0f} ms for 32 requests)")
                for data in sets:
                    bench.files(delay, data)
                    service.reset(wipe=True)
    finally:
        bench.home.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    loads[1] = load_average()
    bench.report(probes, ceiling_rows, time.monotonic() - started, loads)
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

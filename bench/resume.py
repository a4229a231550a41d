"""Resume and bandwidth benchmark, on the local lumo test service.

Sections:
  resume     a large upload, service copy in parts and download (--resume),
             each killed (SIGKILL) once about half its parts or ranges are on
             the service's log, then the same command again: what the second
             run moved (upload: the part bodies it sent; copy: the source
             bytes its UploadPartCopy requests named; download: the body bytes
             the service sent), its requests and wall time, and the MD5 of
             every byte of the result against the file.
  bandwidth  --bwlimit on one object up and down in parts, and on many small
             files up and down, with --jobs connections: wall time against
             size / rate, and the most bytes in any window of BENCH_WINDOW_S
             seconds. The bytes are timed by bench/link_proxy.cc in front of
             the service (--trace: every read from and write to a client
             socket, headers and listings included), not by the service: the
             service serves one request at a time on one event loop, and while
             it stores a part it reads nothing, so the bytes it reads after
             come in a burst the client never sent.

Every row is checked (object or file content); a row that fails its check,
or misses its target, is listed at the end and makes the run exit with
status 1.

Run through bench/resume.sh; its header lists the knobs.
"""

import hashlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import large  # noqa: E402  (beside this file: measured lumocli runs with an environment)
import transfer  # noqa: E402  (beside this file: rows, home, measurement)
from transfer import Bench, Dataset, harness, LumoService  # noqa: E402
from server_process import die_with_parent  # noqa: E402  (tests/server, put on the path by transfer)

MIB = 1 << 20
GIB = 1 << 30
RESUME_MIB = int(os.environ.get("BENCH_RESUME_MIB", "1024"))
RESUME_CASES = os.environ.get("BENCH_RESUME", "upload,copy,download").split(",")
RATE = os.environ.get("BENCH_BWLIMIT", "4M")
BW_MIB = int(os.environ.get("BENCH_BW_MIB", "64"))
BW_FILES = os.environ.get("BENCH_BW_FILES", "1000x65536")
BW_JOBS = os.environ.get("BENCH_BW_JOBS", "16")
BW_PART_MIB = os.environ.get("BENCH_BW_PART_MIB", "5")
BW_REPEATS = int(os.environ.get("BENCH_BW_REPEATS", "3"))
BW_CASES = os.environ.get("BENCH_BW", "object,files").split(",")
WINDOW_S = float(os.environ.get("BENCH_WINDOW_S", "2"))
RTT_MS = float(os.environ.get("BENCH_BW_RTT_MS", "0"))  # the proxy's round trip
PROXY = os.environ.get("BENCH_PROXY", "")
KILL_AT = float(os.environ.get("BENCH_KILL_AT", "0.5"))  # share of parts done at the kill
PART_MIB = 16  # lumocli's part and range size for objects of RESUME_MIB
QUIET_S = 2.0  # the service's log unchanged this long: the killed run's requests are over

PART_RE = re.compile(r"(?:^|&)partNumber=(\d+)")


def rate_bytes(text):
    number = re.fullmatch(r"([0-9.]+)([KMG]?)", text.upper().removesuffix("IB").removesuffix("B"))
    if not number:
        raise SystemExit(f"bench: BENCH_BWLIMIT {text!r} is not a plain rate such as 4M")
    return float(number.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20,
                                     "G": 1 << 30}[number.group(2)]


def file_md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            h.update(chunk)
    return h.hexdigest()


def part_puts(log):
    return [e for e in log if e["method"] == "PUT" and PART_RE.search(e["query"])]


def copy_range_bytes(entry):
    """Bytes of the source an UploadPartCopy names (its x-amz-copy-source-range)."""
    m = re.fullmatch(r"bytes=(\d+)-(\d+)", entry["headers"].get("x-amz-copy-source-range", ""))
    return int(m.group(2)) - int(m.group(1)) + 1 if m else 0


def resumed_line(err):
    m = re.search(r"resumed \S+: (\d+ of \d+ parts already (?:stored|kept))", err)
    return m.group(1) if m else "no resume line"


class ResumeBench(Bench):

    def __init__(self, work):
        super().__init__(work)
        self.resume_rows = []
        self.bw_rows = []

    # Resume.

    def wait_quiet(self):
        """Waits until the service's log has stopped changing and every reply
        in it has ended (a killed run's requests in flight finish or fail)."""
        deadline = time.monotonic() + 120
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            log = self.service.requests()
            state = (len(log), sum(1 for e in log if e["status"] is None or "reply_ended" in e))
            if state != last:
                last, since = state, time.monotonic()
            elif time.monotonic() - since >= QUIET_S:
                return
            time.sleep(0.2)

    def killed_then_again(self, case, args, done, expect_parts, moved, check, slow=None,
                          setup=lambda: None):
        """Starts lumocli with args, kills it (SIGKILL) once done(log) counts
        KILL_AT of expect_parts, waits out its requests, runs it again and
        adds a row: moved(log) bytes of the second run, its requests, wall
        time, and check() (None when the result is whole). slow: a fault
        (inject_fault's arguments) for the first run only; setup() sets the
        service's options before each run."""
        load = transfer.load_average()
        self.service.clear_requests()
        setup()
        if slow:
            self.service.inject_fault(**slow)
        harness.LUMOCLI = transfer.LUMOCLI  # measured runs leave /usr/bin/time there
        p = self.home.start(*args)
        try:
            deadline = time.monotonic() + transfer.ROW_TIMEOUT_S
            while p.poll() is None and time.monotonic() < deadline:
                if done(self.service.requests()) >= KILL_AT * expect_parts:
                    break
                time.sleep(0.05)
            if p.poll() is not None:
                _, err = p.communicate()
                raise SystemExit(f"bench: {case}: the first run ended before the kill "
                                 f"({p.returncode}): {err.decode()[-300:]}")
            p.send_signal(signal.SIGKILL)
            p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.wait_quiet()
        killed_at = done(self.service.requests())
        self.service.reset()  # the log, and what is left of the fault
        setup()
        out = large.measure_lumocli(self.home, list(args), self.work)
        log = self.service.requests()
        self.service.reset()
        problem = f"exit {out.status}: {transfer.last_line(out.err)}" if out.status else check()
        row = {"case": case, "load": load, "killed": f"{killed_at} of {expect_parts}",
               "moved": moved(log), "reqs": len(log), "wall": out.wall,
               "resumed": resumed_line(out.err), "check": problem or "ok"}
        limit = int(0.55 * RESUME_MIB * MIB) + PART_MIB * MIB
        row["target"] = "met" if row["moved"] <= limit and not problem else "MISSED"
        if problem or row["target"] != "met":
            self.failures.append(f"{case}: moved {row['moved'] / GIB:.3f} GiB (limit "
                                 f"{limit / GIB:.3f}), check {row['check']}")
        self.resume_rows.append(row)
        print(f"  {case:28} killed at {row['killed']:>10}  second run moved "
              f"{row['moved'] / GIB:6.3f} GiB in {row['reqs']:4d} requests, "
              f"{row['wall']:7.2f} s  ({row['resumed']})  {row['check']}", flush=True)

    def object_md5(self, bucket, key):
        h = hashlib.md5()
        body = self.service.s3().get_object(Bucket=bucket, Key=key)["Body"]
        while chunk := body.read(8 * MIB):
            h.update(chunk)
        return h.hexdigest()

    def resume(self):
        parts = -(-RESUME_MIB // PART_MIB)
        path = os.path.join(self.work, "big.bin")
        large.write_random(path, RESUME_MIB)
        want = file_md5(path)
        src = self.new_bucket("resume")
        label = f"{RESUME_MIB // 1024} GiB" if RESUME_MIB % 1024 == 0 else f"{RESUME_MIB} MiB"

        def whole(bucket):
            got = self.object_md5(bucket, "big.bin")
            return None if got == want else f"object MD5 {got}, file {want}"

        def stored_parts(log):
            return sum(1 for e in part_puts(log) if e["status"] == 200
                       and "x-amz-copy-source" not in e["headers"])

        def part_bodies(log):
            return sum(e["body_size"] for e in part_puts(log))

        # The upload row runs always: its object is the source of the others.
        self.killed_then_again(f"upload {label}", ["copy", path, f"lumo://{src}/big.bin"],
                               stored_parts, parts, part_bodies, lambda: whole(src))
        if "copy" in RESUME_CASES:
            dst = self.new_bucket("resume-copy")

            def copied_parts(log):
                return sum(1 for e in part_puts(log) if e["status"] == 200
                           and "x-amz-copy-source" in e["headers"])

            def copied_bytes(log):
                return sum(copy_range_bytes(e) for e in part_puts(log))

            # A copy goes in parts when one CopyObject is too large: above
            # half the object here, as above 5 GiB on S3. The service copies
            # a part in a few milliseconds, and serves a
            # request without a body that has arrived even once its client is
            # gone: 4 jobs, and each part held a while in the first run, so
            # that the kill comes half way and leaves at most 4 more behind.
            self.killed_then_again(f"service copy in parts {label}",
                                   ["copy", "--jobs", "4", f"lumo://{src}/big.bin",
                                    f"lumo://{dst}/big.bin"],
                                   copied_parts, parts, copied_bytes, lambda: whole(dst),
                                   slow=dict(method="PUT", query="partNumber=", hold_s=0.2,
                                             serve=True, count=10 * parts),
                                   setup=lambda: self.service.set_single_request_limit(
                                       RESUME_MIB * MIB // 2))
        if "download" in RESUME_CASES:
            local = os.path.join(self.work, "down.bin")

            record = os.path.join(self.work, ".partial~kept~down.bin.record")

            def ranges_kept(_):
                # What the run has written, flushed and recorded; the
                # service's log would count replies still in the sockets'
                # buffers, which the kill loses.
                try:
                    with open(record) as f:
                        ranges = re.search(r"^ranges=(.*)$", f.read(), re.M)
                except FileNotFoundError:
                    return 0
                return len([r for r in ranges.group(1).split(",") if r]) if ranges else 0

            def sent_bytes(log):
                return sum(e.get("reply_size", 0) for e in log if e["method"] == "GET")

            def same():
                got = file_md5(local) if os.path.exists(local) else "no file"
                return None if got == want else f"file MD5 {got}, object {want}"

            self.killed_then_again(f"download --resume {label}",
                                   ["copy", f"lumo://{src}/big.bin", local, "--resume"],
                                   ranges_kept, parts, sent_bytes, same)
            if os.path.exists(local):
                os.remove(local)
        os.remove(path)

    # Bandwidth.

    def start_proxy(self):
        self.trace = os.path.join(self.work, "trace")
        open(self.trace, "w").close()
        self.proxy = subprocess.Popen([PROXY, "--target", str(self.service.port), "--trace",
                                       self.trace, "--delay-ms", str(RTT_MS / 2)],
                                      stdout=subprocess.PIPE,
                                      preexec_fn=die_with_parent)
        line = self.proxy.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit(f"bench: link_proxy did not start ({line!r})")
        self.home.write_config(endpoint=f"http://127.0.0.1:{int(line.split()[1])}",
                               region=transfer.REGION)

    def stop_proxy(self):
        self.proxy.terminate()
        self.proxy.wait(10)

    def read_trace(self, way):
        """(ms, bytes) of the trace's lines of that way, in time order."""
        events = []
        with open(self.trace) as f:
            for line in f:
                _, ms, w, n = line.split()
                if w == way:
                    events.append((float(ms), int(n)))
        events.sort()
        return events

    @staticmethod
    def worst_window(events, window_ms):
        """The most bytes any window of window_ms holds, and where it starts
        (ms after the first byte)."""
        best, at, j, inside = 0, 0.0, 0, 0
        for i, (start, _) in enumerate(events):
            while j < len(events) and events[j][0] < start + window_ms:
                inside += events[j][1]
                j += 1
            if inside > best:
                best, at = inside, start - events[0][0]
            inside -= events[i][1]
        return best, at

    def bw_row(self, case, way, args, size, check, env=None):
        rate = rate_bytes(RATE)
        load = transfer.load_average()
        open(self.trace, "w").close()
        self.service.clear_requests()
        out = large.measure_lumocli(self.home, args, self.work, env)
        problem = f"exit {out.status}: {transfer.last_line(out.err)}" if out.status else check()
        events = self.read_trace(way)
        wire = sum(n for _, n in events)
        worst, at = self.worst_window(events, WINDOW_S * 1000)
        ideal = size / rate
        worst_rate = worst / WINDOW_S
        row = {"case": case, "load": load, "wall": out.wall, "ideal": ideal, "wire": wire,
               "worst": worst_rate, "at": at / 1000, "conns": len({e["conn"] for e in
                                                                  self.service.requests()}),
               "check": problem or "ok"}
        row["wall_ok"] = abs(out.wall - ideal) <= 0.05 * ideal
        row["window_ok"] = worst_rate <= 1.10 * rate
        self.bw_rows.append(row)
        if problem or not (row["wall_ok"] and row["window_ok"]):
            self.failures.append(f"{case}: wall {out.wall:.2f} s (ideal {ideal:.2f}), worst "
                                 f"{WINDOW_S:g} s {worst_rate / MIB:.2f} MiB/s, check "
                                 f"{row['check']}")
        print(f"  {case:34} {out.wall:6.2f} s (at the rate {ideal:5.2f} s)  worst {WINDOW_S:g} s "
              f"{worst_rate / MIB:5.2f} MiB/s at {row['at']:5.2f} s  wire "
              f"{wire / MIB:6.2f} MiB  conns {row['conns']:3d}  load {load}  {row['check']}",
              flush=True)

    def bandwidth(self):
        self.start_proxy()
        try:
            limit = ["--bwlimit", RATE, "--jobs", BW_JOBS]
            if "object" in BW_CASES:
                path = os.path.join(self.work, "bw.bin")
                large.write_random(path, BW_MIB)
                want = file_md5(path)
                parts = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "0",
                         "LUMOCLI_PART_SIZE_MIB": BW_PART_MIB}
                local = os.path.join(self.work, "bw.out")
                for _ in range(BW_REPEATS):
                    bucket = self.new_bucket("bw")
                    self.bw_row(f"upload {BW_MIB} MiB in {BW_PART_MIB} MiB parts", "up",
                                ["copy", *limit, path, f"lumo://{bucket}/bw.bin"], BW_MIB * MIB,
                                lambda b=bucket: None if self.object_md5(b, "bw.bin") == want
                                else "object differs", parts)
                    self.bw_row(f"download {BW_MIB} MiB in {BW_PART_MIB} MiB ranges", "down",
                                ["copy", *limit, "--force", f"lumo://{bucket}/bw.bin", local],
                                BW_MIB * MIB,
                                lambda: None if file_md5(local) == want else "file differs",
                                parts)
                    os.remove(local)
                os.remove(path)
            if "files" in BW_CASES:
                count, size = (int(x) for x in BW_FILES.split("x"))
                data = Dataset(self.work, count, size)
                for i in range(BW_REPEATS):
                    bucket = self.new_bucket("bw-files")
                    self.bw_row(f"upload {data.label}", "up",
                                ["copy", "--recursive", *limit, data.dir, f"lumo://{bucket}/"],
                                count * size,
                                lambda b=bucket: data.check_bucket(self.service, b))
                    out = os.path.join(self.work, f"files-{i}")
                    self.bw_row(f"download {data.label}", "down",
                                ["copy", "--recursive", *limit, f"lumo://{bucket}/", out],
                                count * size, lambda o=out: data.check_dir(o))
                    subprocess.run(["rm", "-rf", out])
        finally:
            self.stop_proxy()

    def report(self, seconds):
        if self.resume_rows:
            print("\n| case | load | killed at (parts) | second run moved | requests | wall s "
                  "| resumed | whole (MD5) | target |")
            print("|---|---:|---:|---:|---:|---:|---|---|---|")
            for r in self.resume_rows:
                print(f"| {r['case']} | {r['load']} | {r['killed']} | {r['moved'] / GIB:.3f} GiB "
                      f"| {r['reqs']} | {r['wall']:.2f} | {r['resumed']} | {r['check']} "
                      f"| {r['target']} |")
            print(f"\nTarget: the second run moves at most 0.55 x {RESUME_MIB} MiB + one part "
                  f"({PART_MIB} MiB) = {(0.55 * RESUME_MIB + PART_MIB) / 1024:.3f} GiB.")
        if self.bw_rows:
            rate = rate_bytes(RATE)
            print(f"\n| case | load | wall s | at {RATE}/s | worst {WINDOW_S:g} s MiB/s | at s "
                  "| wire MiB | conns | check |")
            print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
            for r in self.bw_rows:
                print(f"| {r['case']} | {r['load']} | {r['wall']:.2f} "
                      f"{'' if r['wall_ok'] else '(MISSED)'}| {r['ideal']:.2f} "
                      f"| {r['worst'] / MIB:.2f} {'' if r['window_ok'] else '(MISSED)'}"
                      f"| {r['at']:.2f} | {r['wire'] / MIB:.2f} | {r['conns']} | {r['check']} |")
            print(f"\nTargets: wall time within 5 % of size / {RATE}/s; no {WINDOW_S:g} s window "
                  f"above {1.1 * rate / MIB:.2f} MiB/s (the rate + 10 %), bytes timed at the "
                  "proxy in front of the service (every byte of the connections).")
        print(f"\nBench time {seconds:.0f} s on {os.cpu_count()} CPUs.")
        if self.failures:
            print("\nFAILED or MISSED:\n")
            for f in self.failures:
                print(f"- {f}")


def main():
    if not harness.namespaces_available():
        raise SystemExit("bench: lumocli runs need user namespaces (see tests/e2e/harness.py)")
    if BW_CASES != [""] and not os.access(PROXY, os.X_OK):
        raise SystemExit("bench: BENCH_PROXY must name the built link_proxy (bench/resume.sh "
                         "builds it)")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="lumo-bench-resume-")
    bench = ResumeBench(work)
    try:
        with LumoService() as service:
            bench.use_service(service)
            if RESUME_CASES != [""]:
                print(f"\nresume: {RESUME_MIB} MiB, killed at {KILL_AT:.0%} of its parts:",
                      flush=True)
                bench.resume()
                service.reset(wipe=True)
            if BW_CASES != [""]:
                print(f"\nbandwidth: --bwlimit {RATE}, --jobs {BW_JOBS}, {BW_REPEATS} runs each, "
                      f"round trip {RTT_MS:g} ms:", flush=True)
                bench.bandwidth()
    finally:
        bench.home.cleanup()
        subprocess.run(["rm", "-rf", work])
    bench.report(time.monotonic() - started)
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

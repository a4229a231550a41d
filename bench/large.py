"""Large-object benchmark: one large object up and down through a "long fat
link" (every request waits BENCH_LINK's delay, every connection carries at
most its MiB/s each way, as one TCP stream over a long link), lumocli beside
itself with one stream (thresholds raised above the object), aws cli, rclone
and raw curl; then memory and CPU of a larger object on a plain local
service; then, with BENCH_HUGE_GIB, one sparse file above 5 GiB in all three
directions (local to service, service to service, service to local).

The service's own ceiling comes first: raw curl moving the same bytes as
16 MiB pieces, all at once, on the same service. Every row is checked (the
object's size, or the downloaded file's content).

Run through bench/large.sh; its header lists the knobs.
"""

import filecmp
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import transfer  # noqa: E402  (beside this file: rows, peers, measurement)
from transfer import Bench, Outcome, harness, service_load, LumoService  # noqa: E402

MIB = 1 << 20
QUICK = os.environ.get("BENCH_QUICK") == "1"
LARGE_MIB = int(os.environ.get("BENCH_LARGE_MIB", "96" if QUICK else "256"))
LINK = os.environ.get("BENCH_LINK", "20:16")  # delay ms : MiB/s per connection
MEMORY_MIB = int(os.environ.get("BENCH_MEMORY_MIB", "128" if QUICK else "1024"))
HUGE_GIB = float(os.environ.get("BENCH_HUGE_GIB", "0"))
PIECE_MIB = 16
RSS_LIMIT_KIB = 32 * 1024  # lumocli's memory goal with 32 parts in flight
ONE_STREAM = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5120"}


def measure_lumocli(home, args, cwd, env=None):
    """transfer.measure_lumocli with extra environment variables."""
    harness.LUMOCLI = "/usr/bin/time"
    with tempfile.NamedTemporaryFile("r", prefix="bench-time-") as stats:
        start = time.monotonic()
        try:
            r = home.run("-f", transfer.TIME_FORMAT, "-o", stats.name, transfer.LUMOCLI, *args,
                         cwd=cwd, env=env, timeout=transfer.ROW_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return Outcome(time.monotonic() - start, 0.0, 0, "timeout", "")
        wall = time.monotonic() - start
        cpu, peak = transfer.read_time_stats(stats.name)
    return Outcome(wall, cpu, peak, r.status, r.err)


def write_random(path, mib):
    with open(path, "wb") as f:
        chunk = os.urandom(MIB)
        for i in range(mib):
            # A different first byte per MiB: no two parts are alike.
            f.write(bytes([i & 0xFF]) + chunk[1:])


class LargeBench(Bench):

    def lumo(self, *args, env=None):
        return lambda: measure_lumocli(self.home, list(args), self.work, env)

    def curl_pieces(self, name, path, url, size, upload, in_flight=64):
        """A curl config moving the size bytes of path in pieces of PIECE_MIB,
        in_flight at once: as ranges of one object (download), or as objects
        of their own (upload)."""
        config = os.path.join(self.work, name)
        pieces = []
        base = self.curl_base()
        signing = (f'aws-sigv4 = "{base[base.index("--aws-sigv4") + 1]}"\n'
                   f'user = "{base[base.index("--user") + 1]}"\n'
                   f'header = "{base[base.index("-H") + 1]}"\n')
        with open(config, "w") as f:
            for i, at in enumerate(range(0, size, PIECE_MIB * MIB)):
                last = min(size, at + PIECE_MIB * MIB) - 1
                if upload:
                    piece = f"{path}.{i}"
                    pieces.append(piece)
                    with open(path, "rb") as src, open(piece, "wb") as dst:
                        src.seek(at)
                        dst.write(src.read(last + 1 - at))
                    f.write(f'upload-file = "{piece}"\nurl = "{url}.{i}"\n')
                else:
                    # A range holds for every URL up to the next "next", which
                    # starts the options afresh: signing included.
                    f.write(("next\n" if i else "") + signing +
                            f'output = "{path}.{i}"\nurl = "{url}"\nrange = "{at}-{last}"\n'
                            "fail\n")
                    pieces.append(f"{path}.{i}")
        # Downloads sign in the config, afresh after every "next".
        # --parallel-immediate: without it curl holds the other transfers until
        # the first connection has shown it cannot multiplex them.
        cmd = [*(base if upload else base[:3]), "--parallel", "--parallel-immediate",
               "--parallel-max", str(in_flight), "-K", config]
        return self.peer(cmd), pieces

    def object_size(self, bucket, key, size):
        got = self.service.s3().head_object(Bucket=bucket, Key=key)["ContentLength"]
        return None if got == size else f"object of {got} bytes"

    @staticmethod
    def same_file(want, got):
        if not os.path.exists(got):
            return "no file"
        return None if filecmp.cmp(want, got, shallow=False) else "content differs"

    def ceiling(self, section, delay, path, size, in_flight=64):
        """Raw curl moving the bytes in pieces, in_flight at once (all of them
        by default): what the service itself can carry."""
        bucket = self.new_bucket("ceiling")
        url = f"{self.service.endpoint}/{bucket}/piece"
        up, pieces = self.curl_pieces("up.cfg", path, url, size, True, in_flight)
        count = len(pieces)
        at_once = "at once" if in_flight >= count else f"{in_flight} at once"
        self.row(section, delay, f"upload {size >> 20} MiB", f"curl, {count} PUTs {at_once}", up,
                 lambda: None if len(self.service.s3().list_objects(Bucket=bucket).get(
                     "Contents", [])) == count else "objects missing")
        for piece in pieces:
            os.remove(piece)
        self.service.s3().upload_file(path, bucket, "whole")
        down, pieces = self.curl_pieces("down.cfg", os.path.join(self.work, "range"),
                                        f"{self.service.endpoint}/{bucket}/whole", size, False,
                                        in_flight)

        def joined():
            with open(os.path.join(self.work, "joined"), "wb") as out:
                for piece in pieces:
                    with open(piece, "rb") as f:
                        out.write(f.read())
                    os.remove(piece)
            return self.same_file(path, os.path.join(self.work, "joined"))
        self.row(section, delay, f"download {size >> 20} MiB", f"curl, {count} ranges {at_once}",
                 down, joined)
        if os.path.exists(os.path.join(self.work, "joined")):
            os.remove(os.path.join(self.work, "joined"))

    def both_ways(self, section, delay, path, size, tools):
        """Upload then download of the file by each (label, up, down) of tools."""
        for label, up, down in tools:
            bucket = self.new_bucket(label.split()[0].strip(","))
            local = os.path.join(self.work, "down.bin")
            self.row(section, delay, f"upload {size >> 20} MiB", label, up(bucket),
                     lambda b=bucket: self.object_size(b, "big.bin", size))
            self.row(section, delay, f"download {size >> 20} MiB", label, down(bucket, local),
                     lambda: self.same_file(path, local))
            if os.path.exists(local):
                os.remove(local)

    def tools(self, path, one_stream):
        rows = [("lumocli",
                 lambda b: self.lumo("object", "put", f"lumo://{b}/big.bin", "--input", path),
                 lambda b, out: self.lumo("object", "get", f"lumo://{b}/big.bin", "--output",
                                          out))]
        if one_stream:
            rows.append(("lumocli, one stream",
                         lambda b: self.lumo("object", "put", f"lumo://{b}/big.bin", "--input",
                                             path, env=ONE_STREAM),
                         lambda b, out: self.lumo("object", "get", f"lumo://{b}/big.bin",
                                                  "--output", out, env=ONE_STREAM)))
        if self.have["curl"]:
            rows.append(("curl, one stream",
                         lambda b: self.peer([*self.curl_base(), "-T", path,
                                              f"{self.service.endpoint}/{b}/big.bin"]),
                         lambda b, out: self.peer([*self.curl_base(), "-o", out,
                                                   f"{self.service.endpoint}/{b}/big.bin"])))
        if self.have["aws"]:
            rows.append(("aws s3 cp",
                         lambda b: self.peer(self.aws_s3("cp", path, f"s3://{b}/big.bin"),
                                             self.aws_env),
                         lambda b, out: self.peer(self.aws_s3("cp", f"s3://{b}/big.bin", out),
                                                  self.aws_env)))
        if self.have["rclone"]:
            rows.append(("rclone copyto",
                         lambda b: self.peer(self.rclone("copyto", path, f"lumo:{b}/big.bin")),
                         lambda b, out: self.peer(self.rclone("copyto", f"lumo:{b}/big.bin",
                                                              out))))
        return rows

    def huge(self, gib):
        """A sparse file above 5 GiB in all three directions, on a service that
        refuses single requests above 5 GiB as S3 does."""
        size = int(gib * (1 << 30))
        path = os.path.join(self.work, "huge.bin")
        with open(path, "wb") as f:
            f.truncate(size)
        self.service.set_single_request_limit(5 << 30)
        src, dst = self.new_bucket("huge-src"), self.new_bucket("huge-dst")
        label = f"{gib:g} GiB sparse"
        self.row("huge", 0, f"upload {label}", "lumocli",
                 self.lumo("copy", path, f"lumo://{src}/huge.bin"),
                 lambda: self.object_size(src, "huge.bin", size))
        self.row("huge", 0, f"service copy {label}", "lumocli",
                 self.lumo("copy", f"lumo://{src}/huge.bin", f"lumo://{dst}/huge.bin"),
                 lambda: self.object_size(dst, "huge.bin", size))
        self.service.s3().delete_object(Bucket=src, Key="huge.bin")
        local = os.path.join(self.work, "huge.out")
        self.row("huge", 0, f"download {label}", "lumocli",
                 self.lumo("copy", f"lumo://{dst}/huge.bin", local),
                 lambda: self.same_file(path, local))
        for p in (path, local):
            if os.path.exists(p):
                os.remove(p)
        self.service.set_single_request_limit(None)

    def report(self, seconds, loads):
        print("\n| section | case | tool | wall s | MiB/s | CPU s | peak MiB | conns | reqs "
              "| check |")
        print("|---|---|---|---:|---:|---:|---:|---:|---:|---|")
        for r in self.rows:
            mib = int(r["case"].split()[-2]) if r["case"].split()[-1] == "MiB" else 0
            rate = f"{mib / r['wall']:.1f}" if mib and r["wall"] else ""
            print(f"| {r['section']} | {r['case']} | {r['tool']} | {r['wall']:.2f} | {rate} "
                  f"| {r['cpu']:.2f} | {r['peak'] / 1024:.1f} | {r['conns']} | {r['reqs']} "
                  f"| {r['check']} |")
        by = {(r["section"], r["case"], r["tool"]): r for r in self.rows if r["check"] == "ok"}
        print("\nTargets:\n")
        for direction in ("upload", "download"):
            case = f"{direction} {LARGE_MIB} MiB"
            ours = by.get(("link", case, "lumocli"))
            if not ours:
                continue
            text = [f"lumocli {ours['wall']:.2f} s"]
            for peer in ("aws s3 cp", "rclone copyto", "lumocli, one stream"):
                other = by.get(("link", case, peer))
                if other:
                    text.append(f"{peer} {other['wall']:.2f} s "
                                f"({other['wall'] / ours['wall']:.1f}x lumocli's time)")
            ceiling = next((r for k, r in by.items()
                            if k[0] == "link" and k[1] == case and k[2].startswith("curl,")
                            and "at once" in k[2]), None)
            if ceiling:
                text.append(f"service ceiling (curl, pieces at once) {ceiling['wall']:.2f} s")
            print(f"- link, {case}: " + "; ".join(text))
        for direction in ("upload", "download"):
            case = f"{direction} {MEMORY_MIB} MiB"
            ours, curl = by.get(("plain", case, "lumocli")), by.get(("plain", case,
                                                                      "curl, one stream"))
            if ours:
                text = [f"peak {ours['peak'] / 1024:.1f} MiB "
                        f"({'<=' if ours['peak'] <= RSS_LIMIT_KIB else '>'} 32 MiB)"]
                if curl:
                    text.append(f"CPU {ours['cpu']:.2f} s = {ours['cpu'] / max(curl['cpu'], 1e-6):.2f}x"
                                f" curl's {curl['cpu']:.2f} s")
                print(f"- plain, {case}: " + ", ".join(text))
        print(f"\nBench time {seconds:.0f} s; load average (1 min) at start {loads[0]}, at end "
              f"{loads[1]} on {os.cpu_count()} CPUs (the service takes one core).")
        if self.failures:
            print("\nFAILED rows:\n")
            for f in self.failures:
                print(f"- {f}")


def main():
    if not harness.namespaces_available():
        raise SystemExit("bench: lumocli runs need user namespaces (see tests/e2e/harness.py)")
    delay_ms, mib_s = (float(x) for x in LINK.split(":"))
    started, loads = time.monotonic(), [transfer.load_average(), None]
    work = tempfile.mkdtemp(prefix="lumo-bench-large-")
    bench = LargeBench(work)
    try:
        big = os.path.join(work, "big.bin")
        write_random(big, LARGE_MIB)
        # moto keeps a stored body above 5 MiB in a temporary file, written
        # through a buffer first: two copies of every part. The link's service
        # holds its bodies in memory instead, so that it carries more.
        os.environ["MOTO_S3_DEFAULT_KEY_BUFFER_SIZE"] = str(8 << 30)
        with LumoService(delay_ms=delay_ms, bandwidth_mib=mib_s) as service:
            del os.environ["MOTO_S3_DEFAULT_KEY_BUFFER_SIZE"]
            bench.use_service(service)
            print(f"\nlong fat link: {delay_ms:g} ms a request, {mib_s:g} MiB/s a connection, "
                  f"{LARGE_MIB} MiB:", flush=True)
            bench.ceiling("link", delay_ms, big, LARGE_MIB * MIB)
            service.reset(wipe=True)
            bench.both_ways("link", delay_ms, big, LARGE_MIB * MIB, bench.tools(big, True))
        os.remove(big)
        with LumoService() as service:
            bench.use_service(service)
            if MEMORY_MIB:
                print(f"\nplain local service, {MEMORY_MIB} MiB:", flush=True)
                write_random(big, MEMORY_MIB)
                bench.ceiling("plain", 0, big, MEMORY_MIB * MIB)
                service.reset(wipe=True)
                rows = [t for t in bench.tools(big, False) if t[0].startswith(("lumocli", "curl"))]
                bench.both_ways("plain", 0, big, MEMORY_MIB * MIB, rows)
                os.remove(big)
                service.reset(wipe=True)
            if HUGE_GIB:
                print(f"\n{HUGE_GIB:g} GiB sparse file, plain local service:", flush=True)
                bench.huge(HUGE_GIB)
    finally:
        bench.home.cleanup()
        subprocess.run(["rm", "-rf", work])
    loads[1] = transfer.load_average()
    bench.report(time.monotonic() - started, loads)
    sys.exit(1 if bench.failures else 0)


if __name__ == "__main__":
    main()

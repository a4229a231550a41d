"""Transfer benchmark: lumocli against raw curl (the physical limit here) and
any other S3 tool on the machine, on the same local lumo test service.

For each case it measures the client's CPU time (user + sys) and peak resident
memory from the child's rusage, and for lumocli the TCP connections it opened
(from the service's request log). Run through bench/transfer.sh.
"""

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
from lumo_service import ACCESS_KEY, SECRET_KEY, LumoService  # noqa: E402

BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "256"))
SMALL_COUNT = int(os.environ.get("BENCH_SMALL_COUNT", "1000"))
SMALL_SIZE = 4096


def measure(cmd, cwd=None, env=None):
    """Runs cmd under /usr/bin/time; returns (seconds wall, seconds cpu, peak KiB).

    /usr/bin/time forks from a small process, so the peak is the command's own
    (a child forked from this Python process would report Python's size).
    """
    with tempfile.NamedTemporaryFile("r") as stats:
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats.name, *cmd], cwd=cwd,
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.monotonic() - start
        if p.returncode != 0:
            err = p.stderr.decode("utf-8", "replace")
            raise SystemExit(f"bench: {' '.join(cmd[:6])}... failed ({p.returncode}):\n{err[-2000:]}")
        user, sys_, peak = stats.read().split()[-3:]
    return wall, float(user) + float(sys_), int(peak)


def curl_base():
    return ["curl", "-sS", "-f", "--aws-sigv4", "aws:amz:cn-east-1:s3",
            "--user", f"{ACCESS_KEY}:{SECRET_KEY}", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]


def curl_many(config_path, pairs, upload):
    """Writes a curl config doing every transfer on one curl (one connection)."""
    with open(config_path, "w") as f:
        for local, url in pairs:
            f.write(f'{"upload-file" if upload else "output"} = "{local}"\nurl = "{url}"\n')


def main():
    if not harness.namespaces_available():
        sys.exit("bench: needs mount namespaces (unshare -m) for lumocli's scratch home")
    work = tempfile.mkdtemp(prefix="lumocli-bench-")
    home = harness.Home()
    rows = []
    try:
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(BIG_MIB):
                f.write(chunk)
        small_dir = os.path.join(work, "small")
        os.makedirs(small_dir)
        for i in range(SMALL_COUNT):
            with open(os.path.join(small_dir, f"f{i:05d}.bin"), "wb") as f:
                f.write(os.urandom(SMALL_SIZE))

        with LumoService() as service:
            home.write_config(endpoint=service.endpoint, region="cn-east-1")
            ep = service.endpoint
            tools = {}

            def lumocli(*args):
                return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /etc/passwd && exec "$@"', home._passwd,
                        harness.LUMOCLI, *args]

            def run_lumocli(case, *args):
                service.clear_requests()
                wall, cpu, rss = measure(lumocli(*args), cwd=work)
                conns = len({r["conn"] for r in service.requests()})
                rows.append(("lumocli", case, wall, cpu, rss, conns))

            def run_other(tool, case, cmd, env=None):
                service.clear_requests()
                wall, cpu, rss = measure(cmd, cwd=work, env=env)
                conns = len({r["conn"] for r in service.requests()})
                rows.append((tool, case, wall, cpu, rss, conns))

            for b in ["bench-lumocli", "bench-curl", "bench-aws"]:
                service.create_bucket(b)

            big_case = f"upload {BIG_MIB} MiB"
            down_case = f"download {BIG_MIB} MiB"
            many_up = f"upload {SMALL_COUNT} x 4 KiB"
            many_down = f"download {SMALL_COUNT} x 4 KiB"

            run_lumocli(big_case, "copy", "big.bin", "lumo://bench-lumocli/big.bin")
            run_lumocli(down_case, "copy", "--force", "lumo://bench-lumocli/big.bin", "big.out")
            run_lumocli(many_up, "copy", "--recursive", "small", "lumo://bench-lumocli")
            run_lumocli(many_down, "copy", "--force", "--prefix", "f", "lumo://bench-lumocli",
                        "small.out")

            run_other("curl", big_case, curl_base() + ["-T", big, f"{ep}/bench-curl/big.bin"])
            run_other("curl", down_case, curl_base() + ["-o", os.path.join(work, "big.curl"),
                                                        f"{ep}/bench-curl/big.bin"])
            names = sorted(os.listdir(small_dir))
            cfg = os.path.join(work, "curl-up.cfg")
            curl_many(cfg, [(os.path.join(small_dir, n), f"{ep}/bench-curl/{n}") for n in names],
                      True)
            run_other("curl", many_up, curl_base() + ["-K", cfg])
            os.makedirs(os.path.join(work, "small.curl"))
            cfg = os.path.join(work, "curl-down.cfg")
            curl_many(cfg, [(os.path.join(work, "small.curl", n), f"{ep}/bench-curl/{n}")
                            for n in names], False)
            run_other("curl", many_down, curl_base() + ["-K", cfg])

            if shutil.which("aws"):
                env = dict(os.environ, AWS_ACCESS_KEY_ID=ACCESS_KEY,
                           AWS_SECRET_ACCESS_KEY=SECRET_KEY, AWS_DEFAULT_REGION="cn-east-1",
                           AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")
                aws = ["aws", "--endpoint-url", ep, "s3"]
                run_other("aws", big_case, aws + ["cp", big, "s3://bench-aws/big.bin"], env)
                run_other("aws", down_case, aws + ["cp", "s3://bench-aws/big.bin",
                                                   os.path.join(work, "big.aws")], env)
                run_other("aws", many_up, aws + ["cp", "--recursive", small_dir,
                                                 "s3://bench-aws/"], env)
                run_other("aws", many_down, aws + ["cp", "--recursive", "s3://bench-aws/",
                                                   os.path.join(work, "small.aws")], env)
            for tool in ["s3cmd", "rclone"]:
                if shutil.which(tool):
                    print(f"note: {tool} is installed but not configured by this benchmark")
    finally:
        home.cleanup()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'tool':8} {'case':22} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'conns':>6}")
    for tool, case, wall, cpu, rss, conns in rows:
        print(f"{tool:8} {case:22} {wall:8.2f} {cpu:8.3f} {rss / 1024:9.1f} {conns:6d}")
    lumo = {case: (cpu, rss, conns) for tool, case, _, cpu, rss, conns in rows if tool == "lumocli"}
    curl = {case: cpu for tool, case, _, cpu, _, _ in rows if tool == "curl"}
    print()
    for case, (cpu, rss, conns) in lumo.items():
        verdicts = [f"peak {rss / 1024:.1f} MiB {'<' if rss < 16 * 1024 else '>='} 16 MiB"]
        if "MiB" in case.split()[-1] and case in curl:
            verdicts.append(f"cpu {cpu / max(curl[case], 1e-6):.2f}x curl")
        verdicts.append(f"{conns} connection(s)")
        print(f"lumocli {case}: " + ", ".join(verdicts))


if __name__ == "__main__":
    main()

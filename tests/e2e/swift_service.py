"""OpenStack Swift with its S3 layer (s3api) on a free 127.0.0.1 port, for
interoperability tests.

One account, container and object server, each with one device on a plain
directory (one replica, part power 10), a proxy whose pipeline carries s3api
and tempauth, and memcached: all in a temporary directory removed when they
stop. scripts/setup.sh installs the Debian packages (swift, swift-proxy,
swift-account, swift-container, swift-object, python3-swift, memcached).

Swift reads /etc/swift/swift.conf at that path only: the servers run in a
mount namespace of their own where the directory's file is bound there, so
the machine's file is never read or changed. As root that is a mount
namespace alone; as any other user, a user namespace makes the mount, and a
nested one gives the servers back the caller's uid and gid.
"""

import getpass
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from server_process import die_with_parent, free_ports  # noqa: E402

ACCESS_KEY = "test:tester"
SECRET_KEY = "testing"
REGION = "lumo-swift"
START_TIMEOUT_SECONDS = 60.0
PROGRAMS = ("swift-ring-builder", "swift-proxy-server", "swift-account-server",
            "swift-container-server", "swift-object-server", "memcached", "unshare")
SERVERS = ("account", "container", "object")


def _system_python_env():
    """The environment without the test's own Python path: Swift runs on
    Debian's Python and its packages, which the test's copies (such as those
    of the unprivileged pass) would shadow."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}


class SwiftError(RuntimeError):
    """The packages are missing or the servers could not be started."""


SWIFT_CONF = """[swift-hash]
swift_hash_path_suffix = lumocli-test
swift_hash_path_prefix = lumocli-test

[storage-policy:0]
name = Policy-0
default = yes

[swift-constraints]
max_file_size = {max_file_size}
"""

SERVER_CONF = """[DEFAULT]
devices = {dir}/srv
mount_check = false
bind_ip = 127.0.0.1
bind_port = {port}
workers = 0
swift_dir = {dir}/etc
user = {user}
log_name = {name}
log_address = {dir}/no-syslog

[pipeline:main]
pipeline = {name}-server

[app:{name}-server]
use = egg:swift#{name}
"""

PROXY_CONF = """[DEFAULT]
bind_ip = 127.0.0.1
bind_port = {port}
workers = 0
swift_dir = {dir}/etc
user = {user}
log_name = proxy
log_address = {dir}/no-syslog

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
allow_account_management = true

[filter:s3api]
use = egg:swift#s3api
location = {region}
s3_acl = false
allow_multipart_uploads = true
max_upload_part_num = 10000
min_segment_size = 5242880

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = {secret} .admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:{memcached_port}

[filter:slo]
use = egg:swift#slo
max_manifest_segments = 10000

[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:bulk]
use = egg:swift#bulk
[filter:copy]
use = egg:swift#copy
[filter:dlo]
use = egg:swift#dlo
"""


# Builds one ring per server ("name:port" arguments after the directory):
# part power 10, one replica, one device d1.
BUILD_RINGS = """
import os, sys
from swift.common.ring import RingBuilder
etc = sys.argv[1]
for arg in sys.argv[2:]:
    name, port = arg.split(":")
    builder = RingBuilder(10, 1, 1)
    builder.add_dev({"region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
                     "device": "d1", "weight": 100})
    builder.rebalance()
    builder.save(os.path.join(etc, name + ".builder"))
    builder.get_ring().save(os.path.join(etc, name + ".ring.gz"))
"""


def _interpreter_of(script):
    """The interpreter a script's "#!" line names."""
    with open(script, "rb") as f:
        line = f.readline().decode(errors="replace")
    if not line.startswith("#!"):
        raise SwiftError(f"{script} names no interpreter")
    return line[2:].split()[0]


class Swift:
    """Swift's servers and memcached on free 127.0.0.1 ports.

    max_file_size is Swift's limit of one request, CopyObject included: an
    object above it is copied in ranges. S3 region REGION, keys ACCESS_KEY
    and SECRET_KEY (tempauth's user test:tester)."""

    region = REGION
    access_key = ACCESS_KEY
    secret_key = SECRET_KEY

    def __init__(self, max_file_size=8 << 20):
        self.max_file_size = max_file_size
        self.dir = None
        self.port = None
        self.endpoint = None
        self._process = None

    def start(self):
        """Builds the rings, starts the servers and waits (bounded) until the
        proxy answers its health check. Raises SwiftError with the servers'
        output when they do not come up."""
        for program in PROGRAMS:
            if shutil.which(program) is None:
                raise SwiftError(f"{program} is not installed: scripts/setup.sh installs "
                                 "Swift's packages and memcached")
        self.dir = tempfile.mkdtemp(prefix="lumocli-swift-")
        try:
            self._start(time.monotonic() + START_TIMEOUT_SECONDS)
        except BaseException as e:
            output = self._output()
            self.stop()
            if isinstance(e, SwiftError):
                raise SwiftError(f"{e}\nservers' output:\n{output[-4000:]}") from None
            raise
        return self

    def _start(self, deadline):
        etc = os.path.join(self.dir, "etc")
        os.makedirs(etc)
        os.makedirs(os.path.join(self.dir, "srv", "d1"))
        ports = dict(zip(("proxy", "memcached", *SERVERS), free_ports(2 + len(SERVERS))))
        self.port = ports["proxy"]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        user = getpass.getuser()
        with open(os.path.join(etc, "swift.conf"), "w") as f:
            f.write(SWIFT_CONF.format(max_file_size=self.max_file_size))
        for name in SERVERS:
            with open(os.path.join(etc, f"{name}-server.conf"), "w") as f:
                f.write(SERVER_CONF.format(dir=self.dir, port=ports[name], user=user, name=name))
        # The rings in one run of Swift's Python (swift-ring-builder's
        # interpreter): a run of the tool per step costs seconds each.
        interpreter = _interpreter_of(shutil.which("swift-ring-builder"))
        p = subprocess.run([interpreter, "-c", BUILD_RINGS, etc,
                            *(f"{name}:{ports[name]}" for name in SERVERS)],
                           capture_output=True, timeout=60, env=_system_python_env())
        if p.returncode != 0:
            raise SwiftError(f"building the rings failed: {p.stderr.decode(errors='replace')}")
        with open(os.path.join(etc, "proxy-server.conf"), "w") as f:
            f.write(PROXY_CONF.format(dir=self.dir, port=self.port, user=user, region=REGION,
                                      secret=SECRET_KEY, memcached_port=ports["memcached"]))

        q = shlex.quote
        # Each server's pid goes to a file: the servers leave the shell's
        # session (setsid), so they are stopped one by one.
        pids = q(self._pid_file())
        servers = [f"memcached -l 127.0.0.1 -p {ports['memcached']} -U 0"
                   f"{' -u root' if os.geteuid() == 0 else ''} & echo $! >> {pids};"]
        for name in SERVERS:
            servers.append(f"swift-{name}-server {q(os.path.join(etc, name + '-server.conf'))} "
                           f"& echo $! >> {pids};")
        servers.append(f"swift-proxy-server {q(os.path.join(etc, 'proxy-server.conf'))} "
                       f"& echo $! >> {pids};")
        run = " ".join(servers) + " wait"
        bind = f"mount --bind {q(os.path.join(etc, 'swift.conf'))} /etc/swift/swift.conf"
        if os.geteuid() == 0:
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", f"{bind} && {{ {run}; }}"]
        else:
            as_caller = (f"exec unshare --map-user={os.getuid()} --map-group={os.getgid()} "
                         f"sh -c {q(run)}")
            cmd = ["unshare", "-rm", "--propagation", "private", "sh", "-c",
                   f"{bind} && {as_caller}"]
        self._log = open(os.path.join(self.dir, "servers.log"), "wb")
        self._process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._log,
                                         stderr=subprocess.STDOUT, cwd=self.dir,
                                         env=_system_python_env(),
                                         start_new_session=True, preexec_fn=die_with_parent)
        while True:
            if self._process.poll() is not None:
                raise SwiftError(f"the servers ended with status {self._process.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /healthcheck HTTP/1.0\r\n\r\n")
                    if s.recv(64).split(b"\r\n")[0].endswith(b" 200 OK") and \
                            self._all_listening(ports):
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SwiftError(f"Swift did not answer within {START_TIMEOUT_SECONDS:.0f} s")
            time.sleep(0.2)

    @staticmethod
    def _all_listening(ports):
        for port in ports.values():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                return False
        return True

    def _output(self):
        if self.dir is None:
            return ""
        try:
            with open(os.path.join(self.dir, "servers.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        """Stops every server (terminate, bounded wait, kill) and removes the
        directory; safe to repeat."""
        process, self._process = self._process, None
        if process is not None:
            self._stop_servers()
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            self._log.close()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _pid_file(self):
        return os.path.join(self.dir, "pids")

    def _stop_servers(self):
        """SIGTERM to each server started, then SIGKILL to those left after 10 s."""
        try:
            with open(self._pid_file()) as f:
                pids = [int(line) for line in f if line.strip()]
        except OSError:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(self._running(p) for p in pids):
                time.sleep(0.1)

    @staticmethod
    def _running(pid):
        """True while pid runs (a zombie, as the shell's unreaped child, counts as ended)."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def s3(self):
        import boto3
        from botocore.config import Config
        return boto3.client(
            "s3", endpoint_url=self.endpoint, region_name=REGION,
            aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

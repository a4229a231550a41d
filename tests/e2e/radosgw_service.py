"""Ceph's radosgw on a free 127.0.0.1 port, for interoperability tests.

A one-node cluster in a temporary directory: one monitor, one OSD that keeps
its objects in memory (memstore), a realm, zonegroup and zone, and radosgw's
S3 front end answering path-style requests. Keys are made with cephx as
Ceph's own developer setup makes them. scripts/setup.sh installs the Debian
packages (ceph-mon, ceph-osd, radosgw, ceph-common). Nothing needs root:
every file, socket and log lives in the directory, which is removed when the
cluster stops.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from server_process import die_with_parent, free_ports  # noqa: E402

ACCESS_KEY = "RGWLUMOTEST"
SECRET_KEY = "rgw-lumo-test-secret"
# The zonegroup's name is the S3 region of every bucket.
REGION = "lumo-rgw"
START_TIMEOUT_SECONDS = 120.0
# The key id of radosgw's testing KMS backend (a fixed key in its settings):
# SSE-KMS without a key service. Customer keys (SSE-C) are taken over plain
# HTTP, as only loopback is served.
KMS_KEY_ID = "lumo-test-key"
PROGRAMS = ("monmaptool", "ceph-authtool", "ceph-mon", "ceph-osd", "ceph", "radosgw",
            "radosgw-admin")


class RadosgwError(RuntimeError):
    """The packages are missing or the cluster could not be started."""


CONFIG = """[global]
fsid = {fsid}
mon host = [v2:127.0.0.1:{mon_v2},v1:127.0.0.1:{mon_v1}]
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = {dir}/keyring
run dir = {dir}/run
admin socket = {dir}/run/$name.asok
log file = {dir}/log/$name.log
pid file = {dir}/run/$name.pid
crash dir = {dir}/crash
mon data avail warn = 1
mon data avail crit = 0
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon max pg per osd = 10000
osd crush chooseleaf type = 0
[mon.a]
mon data = {dir}/mon.a
[osd.0]
osd data = {dir}/osd.0
keyring = {dir}/osd.0/keyring
osd objectstore = memstore
memstore device bytes = {memstore_bytes}
osd fast shutdown = false
[client.rgw]
keyring = {dir}/keyring
rgw frontends = beast endpoint=127.0.0.1:{port}
rgw data = {dir}/rgw
rgw realm = lumo
rgw zonegroup = {region}
rgw zone = {region}-a
rgw enable usage log = false
rgw crypt require ssl = false
rgw crypt s3 kms backend = testing
rgw crypt s3 kms encryption keys = {kms_key_id}=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
"""


class Radosgw:
    """A one-node Ceph cluster with radosgw on a free 127.0.0.1 port.

    Its S3 region is REGION, and its one user has the keys ACCESS_KEY and
    SECRET_KEY."""

    region = REGION
    access_key = ACCESS_KEY
    secret_key = SECRET_KEY

    def __init__(self, memstore_bytes=2 << 30):
        self.memstore_bytes = memstore_bytes
        self.dir = None
        self.port = None
        self.endpoint = None
        self._daemons = []  # (name, Popen) in start order

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def _env(self):
        # The ceph tool runs on Debian's Python: the test's own Python path
        # (such as that of the unprivileged pass) would shadow its packages.
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
        env["CEPH_CONF"] = os.path.join(self.dir, "ceph.conf")
        return env

    def _run(self, *args, timeout=60):
        """Runs a Ceph tool to its end; its standard output, or RadosgwError."""
        try:
            p = subprocess.run(list(args), capture_output=True, env=self._env(), cwd=self.dir,
                               timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise RadosgwError(f"{args[0]} did not end within {timeout} s") from None
        if p.returncode != 0:
            raise RadosgwError(f"{' '.join(args)} failed ({p.returncode}):\n"
                               f"{p.stderr.decode(errors='replace')[-2000:]}")
        return p.stdout.decode(errors="replace")

    def _daemon(self, name, *args):
        """Starts a daemon in the foreground, in a process group of its own."""
        log = open(os.path.join(self.dir, "log", name + ".out"), "wb")
        try:
            process = subprocess.Popen(list(args), stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, env=self._env(), cwd=self.dir,
                                       start_new_session=True, preexec_fn=die_with_parent)
        finally:
            log.close()
        self._daemons.append((name, process))

    def start(self):
        """Makes the cluster and waits (bounded) until radosgw answers with the
        test user in place. Raises RadosgwError with the logs' ends when it
        does not come up."""
        for program in PROGRAMS:
            if shutil.which(program) is None:
                raise RadosgwError(f"{program} is not installed: scripts/setup.sh installs "
                                   "ceph-mon, ceph-osd, radosgw and ceph-common")
        self.dir = tempfile.mkdtemp(prefix="lumocli-radosgw-")
        try:
            self._start(time.monotonic() + START_TIMEOUT_SECONDS)
        except BaseException as e:
            logs = self._log_tails()
            self.stop()
            if isinstance(e, RadosgwError):
                raise RadosgwError(f"{e}\n{logs}") from None
            raise
        return self

    def _start(self, deadline):
        mon_v2, mon_v1, self.port = free_ports(3)
        self.endpoint = f"http://127.0.0.1:{self.port}"
        for sub in ("run", "log", "crash", "mon.a", "osd.0", "rgw"):
            os.makedirs(os.path.join(self.dir, sub))
        fsid = str(uuid.uuid4())
        with open(os.path.join(self.dir, "ceph.conf"), "w") as f:
            f.write(CONFIG.format(fsid=fsid, mon_v2=mon_v2, mon_v1=mon_v1, dir=self.dir,
                                  port=self.port, region=REGION,
                                  memstore_bytes=self.memstore_bytes, kms_key_id=KMS_KEY_ID))

        # Keys: the monitor's and the administrator's in one keyring.
        keyring = os.path.join(self.dir, "keyring")
        self._run("ceph-authtool", "--create-keyring", "--gen-key", "--name=mon.", keyring,
                  "--cap", "mon", "allow *")
        self._run("ceph-authtool", "--gen-key", "--name=client.admin", keyring,
                  "--cap", "mon", "allow *", "--cap", "osd", "allow *", "--cap", "mds",
                  "allow *", "--cap", "mgr", "allow *")
        self._run("ceph-authtool", "--gen-key", "--name=client.rgw", keyring,
                  "--cap", "mon", "allow rw", "--cap", "osd", "allow rwx", "--cap", "mgr",
                  "allow rw")
        monmap = os.path.join(self.dir, "monmap")
        self._run("monmaptool", "--create", "--fsid", fsid, "--addv", "a",
                  f"[v2:127.0.0.1:{mon_v2},v1:127.0.0.1:{mon_v1}]", monmap)
        self._run("ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap, "--keyring", keyring)
        self._daemon("mon.a", "ceph-mon", "-f", "-i", "a")

        # The OSD: its key is written to its keyring by hand, since
        # ceph-osd --mkfs --key does not write it.
        osd_uuid = str(uuid.uuid4())
        key = self._run("ceph-authtool", "--gen-print-key").strip()
        with open(os.path.join(self.dir, "osd.0", "keyring"), "w") as f:
            f.write(f"[osd.0]\n\tkey = {key}\n")
        secret = os.path.join(self.dir, "osd-secret.json")
        with open(secret, "w") as f:
            f.write('{"cephx_secret": "%s"}' % key)
        self._run("ceph", "osd", "new", osd_uuid, "-i", secret, timeout=max(
            5, deadline - time.monotonic()))
        self._run("ceph-osd", "-i", "0", "--mkfs", "--osd-uuid", osd_uuid, "--key", key)
        self._daemon("osd.0", "ceph-osd", "-f", "-i", "0")
        # The auth entry of radosgw's key, from the keyring.
        self._run("ceph", "auth", "import", "-i", keyring)

        # Realm, zonegroup (its name is the region) and zone.
        endpoint = f"--endpoints={self.endpoint}"
        self._run("radosgw-admin", "realm", "create", "--rgw-realm=lumo", "--default")
        self._run("radosgw-admin", "zonegroup", "create", f"--rgw-zonegroup={REGION}",
                  "--rgw-realm=lumo", "--master", "--default", endpoint)
        self._run("radosgw-admin", "zone", "create", f"--rgw-zonegroup={REGION}",
                  f"--rgw-zone={REGION}-a", "--master", "--default", endpoint)
        self._run("radosgw-admin", "period", "update", "--commit", "--rgw-realm=lumo")
        self._run("radosgw-admin", "user", "create", "--uid=lumo", "--display-name=lumo",
                  f"--access-key={ACCESS_KEY}", f"--secret-key={SECRET_KEY}")
        self._daemon("rgw", "radosgw", "-f", "-n", "client.rgw")
        self._wait_answering(deadline)

    def _wait_answering(self, deadline):
        while True:
            for name, process in self._daemons:
                if process.poll() is not None:
                    raise RadosgwError(f"{name} ended with status {process.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    if s.recv(12).startswith(b"HTTP/1."):
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RadosgwError(f"radosgw did not answer on port {self.port} within "
                                   f"{START_TIMEOUT_SECONDS:.0f} s")
            time.sleep(0.2)

    def _log_tails(self):
        if self.dir is None:
            return ""
        out = []
        log_dir = os.path.join(self.dir, "log")
        for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
            with open(os.path.join(log_dir, name), "rb") as f:
                tail = f.read()[-1500:].decode(errors="replace")
            out.append(f"--- {name}:\n{tail}")
        return "\n".join(out)

    def stop(self):
        """Stops radosgw, the OSD and the monitor (terminate, bounded wait,
        kill) and removes the directory; safe to repeat."""
        daemons, self._daemons = self._daemons, []
        for _, process in reversed(daemons):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for _, process in reversed(daemons):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def s3(self):
        """A botocore-backed boto3 client for seeding and checking, path style."""
        import boto3
        from botocore.config import Config
        return boto3.client(
            "s3", endpoint_url=self.endpoint, region_name=REGION,
            aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

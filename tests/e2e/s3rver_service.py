"""s3rver, a second, independent S3 server, on a free 127.0.0.1 port for interop tests.

scripts/setup.sh installs it; CTest passes its path in LUMO_S3RVER. It keeps
its buckets in a temporary directory that is removed when it stops. It takes
the access key S3RVER (secret S3RVER) and does not check SigV4 signatures.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from server_process import read_stdout_until, stop_process_group, wait_answering  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PATH = os.path.join(HERE, "..", "..", "build", "tools", "s3rver", "node_modules", ".bin",
                            "s3rver")
ACCESS_KEY = "S3RVER"
SECRET_KEY = "S3RVER"
START_TIMEOUT_SECONDS = 30.0
# The command line prints this once the server listens; with port 0 it names the chosen port.
LISTENING = re.compile(rb"S3rver listening on ([0-9.]+):(\d+)")


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process dies, so no server outlives it."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class S3rverError(RuntimeError):
    """s3rver is not installed or could not be started."""


def s3rver_path():
    """The s3rver command: $LUMO_S3RVER, else where scripts/setup.sh installs it."""
    return os.path.abspath(os.environ.get("LUMO_S3RVER") or DEFAULT_PATH)


class S3rver:
    """One s3rver process on a free 127.0.0.1 port with its own data directory."""

    def __init__(self, path=None):
        self.path = path or s3rver_path()
        self.port = None
        self.endpoint = None
        self.directory = None
        self._process = None
        self._output = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def start(self):
        """Spawns s3rver and waits (bounded) until its port answers.

        Raises S3rverError, with what the server printed, when it is missing or
        does not come up.
        """
        if self._process is not None:
            raise S3rverError("s3rver is already started")
        if not os.access(self.path, os.X_OK):
            raise S3rverError(f"s3rver is not installed at {self.path} (LUMO_S3RVER); "
                              "scripts/setup.sh installs it")
        self.directory = tempfile.mkdtemp(prefix="lumocli-s3rver-")
        self._output = tempfile.TemporaryFile()
        # --silent drops the request log; the "listening" line is still printed.
        self._process = subprocess.Popen(
            [self.path, "--directory", self.directory, "--address", "127.0.0.1", "--port", "0",
             "--silent"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._output,
            start_new_session=True, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        try:
            self.port = self._read_port(deadline)
            self.endpoint = f"http://127.0.0.1:{self.port}"
            self._wait_answering(deadline)
        except BaseException as e:
            stderr = self._stderr()
            self.stop()
            if isinstance(e, S3rverError):
                raise S3rverError(f"{e}\ns3rver stderr:\n{stderr}") from None
            raise
        return self

    def _read_port(self, deadline):
        def listening(buffered):
            m = LISTENING.search(buffered)
            return int(m.group(2)) if m else None

        return read_stdout_until(self._process, deadline, listening, S3rverError)

    def _wait_answering(self, deadline):
        wait_answering(self._process, deadline,
                       lambda: socket.create_connection(("127.0.0.1", self.port), timeout=1).close(),
                       S3rverError)

    def _stderr(self):
        if self._output is None:
            return ""
        self._output.seek(0)
        return self._output.read().decode("utf-8", "replace")

    def stop(self):
        """Stops the server (terminate, bounded wait, kill) and removes its data; safe to repeat."""
        process, self._process = self._process, None
        if process is not None:
            process.stdout.close()
            stop_process_group(process)
        if self._output is not None:
            self._output.close()
            self._output = None
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def s3(self):
        """A boto3 client for seeding and reading back, path-style, with s3rver's keys."""
        import boto3
        from botocore.config import Config
        return boto3.client(
            "s3", endpoint_url=self.endpoint, region_name="us-east-1",
            aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    def wipe(self):
        """Deletes every object and bucket."""
        s3 = self.s3()
        for bucket in s3.list_buckets()["Buckets"]:
            for page in s3.get_paginator("list_objects").paginate(Bucket=bucket["Name"]):
                for obj in page.get("Contents", []):
                    s3.delete_object(Bucket=bucket["Name"], Key=obj["Key"])
            s3.delete_bucket(Bucket=bucket["Name"])

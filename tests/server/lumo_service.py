"""Test-side handle of the local lumo test service: start, stop, control and seeding."""

import http.client
import json
import os
import subprocess
import tempfile
import time

import pinned_python
from server_process import read_stdout_until, stop_process_group, wait_answering

ACCESS_KEY = "AKIDLUMOTEST"
SECRET_KEY = "lumo-test-secret-key"
SEED_REGION = "cn-east-1"
SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "lumo_server.py")
START_TIMEOUT_SECONDS = 20.0
CONTROL_TIMEOUT_SECONDS = 10.0


class LumoServiceError(RuntimeError):
    """The service could not be started or a control request failed."""


class LumoService:
    """One local lumo test service process on a free 127.0.0.1 port."""

    def __init__(self, access_key=ACCESS_KEY, secret_key=SECRET_KEY,
                 server_script=SERVER_SCRIPT, delay_ms=0, bandwidth_mib=0, tls=None):
        """`delay_ms` makes every S3 request wait that long before it is
        served, as over a long network path; requests still run in parallel.
        `bandwidth_mib` holds every connection to that many MiB a second each
        way, as one TCP stream over a long link (0: no limit)."""
        self.access_key = access_key
        self.secret_key = secret_key
        self.server_script = server_script
        self.delay_ms = delay_ms
        self.bandwidth_mib = bandwidth_mib
        # (certificate chain file, key file): a TLS front on a second port,
        # https_endpoint, serving the same service.
        self.tls = tls
        self.port = None
        self.endpoint = None
        self.tls_port = None
        self.https_endpoint = None
        self._process = None
        self._stderr = None
        self._s3_client = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def start(self):
        """Spawns the server and waits (bounded) until it answers.

        The server runs on the pinned packages alone (pinned_python.py).
        Raises LumoServiceError, carrying the server's stderr, on failure.
        """
        if self._process is not None:
            raise LumoServiceError("the service is already started")
        try:
            command = pinned_python.command(
                self.server_script, "--port", "0", "--access-key", self.access_key,
                "--secret-key", self.secret_key, "--exit-on-stdin-eof")
        except pinned_python.PinnedPythonError as e:
            raise LumoServiceError(str(e)) from None
        self._stderr = tempfile.TemporaryFile()
        if self.delay_ms:
            command += ["--delay-ms", str(self.delay_ms)]
        if self.bandwidth_mib:
            command += ["--bandwidth-mib", str(self.bandwidth_mib)]
        if self.tls:
            command += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        self._process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
            start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        try:
            self.port, self.tls_port = self._read_port(deadline)
            self.endpoint = f"http://127.0.0.1:{self.port}"
            if self.tls_port:
                self.https_endpoint = f"https://127.0.0.1:{self.tls_port}"
            self._wait_answering(deadline)
        except BaseException as e:
            stderr = self.server_stderr()
            self.stop()
            if isinstance(e, LumoServiceError):
                raise LumoServiceError(f"{e}\nserver stderr:\n{stderr}") from None
            raise
        return self

    def _read_port(self, deadline):
        """The plain port and the TLS front's (None without one)."""
        wanted = [("LUMO_SERVER_PORT")] + (["LUMO_SERVER_TLS_PORT"] if self.tls else [])

        def port_lines(buffered):
            lines = buffered.split(b"\n")
            if len(lines) <= len(wanted):
                return None
            return [line.decode("ascii", "replace") for line in lines[:len(wanted)]]

        ports = []
        for want, line in zip(wanted, read_stdout_until(self._process, deadline, port_lines,
                                                        LumoServiceError)):
            name, _, value = line.partition("=")
            if name != want or not value.isdigit():
                raise LumoServiceError(f"unexpected line {line!r} instead of {want}=")
            ports.append(int(value))
        return ports[0], ports[1] if len(ports) > 1 else None

    def _wait_answering(self, deadline):
        wait_answering(self._process, deadline, self.requests, LumoServiceError)

    def stop(self):
        """Stops the server's process group; safe to call more than once."""
        process, self._process = self._process, None
        self._s3_client = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        if process is None:
            return
        for stream in (process.stdin, process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        stop_process_group(process)

    def server_stderr(self):
        """Returns what the running server wrote on stderr so far ("" once stopped)."""
        if self._stderr is None:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    @property
    def returncode(self):
        """Exit status of a server that died while started, else None."""
        return None if self._process is None else self._process.poll()

    # Control endpoints.

    def _control(self, method, name, value=None):
        if self.port is None:
            raise LumoServiceError("the service is not started")
        body = None if value is None else json.dumps(value).encode("utf-8")
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=CONTROL_TIMEOUT_SECONDS)
        try:
            connection.request(method, "/__lumo/" + name, body=body,
                               headers={"Content-Type": "application/json"})
            response = connection.getresponse()
            text = response.read()
        finally:
            connection.close()
        if response.status != 200:
            raise LumoServiceError(f"control {name}: {response.status} {text!r}")
        return json.loads(text)

    def requests(self):
        """Returns the request log, oldest first (see README for the fields)."""
        return self._control("GET", "requests")

    def clear_requests(self):
        """Empties the request log only."""
        self._control("POST", "clear-requests", {})

    def reset(self, wipe=False):
        """Clears the log, faults and options; `wipe` also deletes all buckets and objects."""
        self._control("POST", "reset", {"wipe": bool(wipe)})

    def set_regions(self, regions):
        """Sets the catalogue reply: a list of {"name", "host"} (keys optional), or None."""
        self._control("POST", "regions", regions)

    def set_stats_xml(self, xml):
        """Sets the body of the statistics reply, served as given."""
        self._control("POST", "stats", {"xml": xml})

    def set_bucket_region(self, bucket, region):
        """Sets X-Amz-Region of HeadBucket for `bucket`; None sends no such header."""
        self._control("POST", "bucket-region", {"bucket": bucket, "region": region})

    def inject_fault(self, **fault):
        """Queues a fault for the next `count` (1) requests that match all of
        `method`, `path` and `query` (regular expressions searched in the raw
        path and query; unset matches any).

        `hold_s` makes the service spend that many seconds on the request
        first (holding every other request meanwhile, unless it is one that
        runs in a thread of its own: CompleteMultipartUpload).

        The reply: the usual one with `serve`; no reply at all with `drop`
        (the request served first with `serve`, so that only its reply is
        lost); else status `status` (500)
        with the raw text `body` (any text, "" included) as
        `content_type` (application/xml) when `body` is given; else an XML
        <Error> of `code` and `message` (InternalError), without body when
        `no_body` is set. The first `skip` (0) matching requests pass before
        it applies. With `corrupt` the request is served, but its body
        reaches the service, and the reply's body the client, with the first
        byte changed (damage in transit that the signature does not catch);
        a PUT whose body no longer matches its Content-MD5 is then refused
        with BadDigest, as by S3, unless `ignore_content_md5` is set too (a
        service that does not check it, which stores the damaged body).
        With `cut_after` the request is served, but the reply's body ends
        after that many bytes and the connection is closed. `share` (1.0)
        makes the fault hit only that share of the matching requests, drawn
        from a generator seeded with `seed` (0), so that a run repeats.
        `headers` ({}) adds headers to the fault's reply (Retry-After), or
        with `serve` sets them on the usual reply; `ignore_if_match` with
        `serve` serves the request as if it had no If-Match.
        With `stop_reading_after` the service reads that many bytes of the
        request body, then stops reading and never answers; it closes the
        connection after `stall_s` (60) seconds.
        """
        self._control("POST", "fault", fault)

    def set_omit_next_marker(self, flag):
        """Makes ListObjects replies leave NextMarker out (True) or carry it."""
        self._control("POST", "options", {"omit_next_marker": bool(flag)})

    def set_omit_is_truncated(self, flag):
        """Makes ListObjects replies leave IsTruncated out (True) or carry it."""
        self._control("POST", "options", {"omit_is_truncated": bool(flag)})

    def set_single_request_limit(self, limit):
        """Makes the service refuse a single PutObject body or CopyObject
        source above `limit` bytes with EntityTooLarge, as S3 does above
        5 GiB (None: no limit)."""
        self._control("POST", "options", {"single_request_limit": limit})

    def set_list_parts_page(self, parts):
        """ListParts answers pages of at most `parts` parts (None: moto's 1,000)."""
        self._control("POST", "options", {"list_parts_page": parts})

    def set_throttle(self, rate, burst):
        """Makes the service admit `rate` S3 requests a second, `burst` at
        once (a token bucket), and answer the others 503 SlowDown; None for
        rate ends it."""
        self._control("POST", "options", {
            "throttle": None if rate is None else {"rate": rate, "burst": burst}})

    def set_refused_batch_keys(self, pattern):
        """Makes DeleteObjects refuse (AccessDenied, in its reply) the keys that
        the regular expression `pattern` matches and keep them; None ends it."""
        self._control("POST", "options", {"refuse_batch_keys": pattern})

    def add_synthetic_bucket(self, name, count):
        """Makes bucket `name` list `count` keys "0000000".. without storing
        them, and DeleteObjects on it remove them without looking them up (a
        listing starts again from the first key)."""
        self._control("POST", "options", {"synthetic_bucket": {"name": name, "count": count}})

    def synthetic_removed(self):
        """The keys DeleteObjects removed from synthetic buckets so far."""
        return self._control("GET", "synthetic")["removed"]

    def throttle_refused(self):
        """The requests refused by the throttle so far."""
        state = self._control("GET", "throttle")
        return 0 if state is None else state["refused"]

    def python_report(self, find=()):
        """{"executable", "path": the service's sys.path, "modules": {name:
        file} of the modules it loaded, "found": {name: whether the service
        could import it} for each of `find`}."""
        return self._control("POST", "python", {"find": list(find)})

    def tls_connections(self):
        """{"full": n, "resumed": m}: the TLS front's connections by handshake."""
        return self._control("GET", "tls")

    # Seeding through the S3 API.

    def s3(self):
        """Returns a boto3 S3 client for this service (path style, region cn-east-1, no retries)."""
        if self._s3_client is not None:
            return self._s3_client
        import boto3
        from botocore.config import Config
        self._s3_client = boto3.client(
            "s3", endpoint_url=self.endpoint, region_name=SEED_REGION,
            aws_access_key_id=self.access_key,
            aws_secret_access_key=self.secret_key,
            config=Config(s3={"addressing_style": "path"},
                          retries={"total_max_attempts": 1},
                          connect_timeout=10, read_timeout=30))
        return self._s3_client

    def create_bucket(self, name):
        """Creates bucket `name` through the S3 API."""
        self.s3().create_bucket(Bucket=name)

    def seed_objects(self, bucket, count, prefix="", size=0, group_size=None):
        """Stores `count` objects of `size` bytes in the existing `bucket` without a
        request each: keys prefix + a 7-digit number from 0000000, or with
        group_size prefix + "gNNNNN/" + the number, group_size keys a group."""
        for start in range(0, count, 20000):  # each call well inside the control timeout
            self._control("POST", "seed", {"bucket": bucket, "prefix": prefix, "start": start,
                                           "count": min(20000, count - start), "size": size,
                                           "group_size": group_size})

    def put_object(self, bucket, key, data):
        """Stores `data` (bytes) as `key` in `bucket` through the S3 API."""
        self.s3().put_object(Bucket=bucket, Key=key, Body=data)

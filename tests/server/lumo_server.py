#!/usr/bin/env python3
"""Local lumo test service: moto's S3 server behind a WSGI layer adding lumo's features."""

import argparse
import base64
import hashlib
import io
import json
import os
import re
import signal
import ssl
import sys
import threading
import time
import traceback
import xml.etree.ElementTree as ET
from urllib.parse import quote, unquote
from xml.sax.saxutils import escape

import http_loop
import package_versions
from batch_deletes import BatchDeletes
from faults import FaultInjection, flip_first_byte
from large_objects import LargeObjects, complete_without_copies, read_rest_at_once
from listings import LIST_QUERY_KEYS, UPLOADS_QUERY_KEYS, Listings
from moto_backend import MotoCalls, moto_bucket
from s3_replies import (S3_NS, Reply, error_reply, header_map, parse_query, raw_reply,
                        status_line, xml_reply)
from sigv4_check import SigV4Verifier


DEFAULT_ACCESS_KEY = "AKIDLUMOTEST"
DEFAULT_SECRET_KEY = "lumo-test-secret-key"

CONTROL_PREFIX = "/__lumo/"

DEFAULT_STATS_XML = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<StatsLineResult>"
    "<Storage><Item><Date>20240101</Date><Size>1024</Size></Item></Storage>"
    "<Usage><Item><Date>20240101</Date><Size>2048</Size>"
    "<AddtionalDays>3</AddtionalDays></Item></Usage>"
    "<Addition></Addition>"
    "<Egress><Item><Date>20240101</Date><Size>0</Size></Item></Egress>"
    "</StatsLineResult>")

ET.register_namespace("", S3_NS)


class LumoApp(FaultInjection, LargeObjects, Listings, MotoCalls, BatchDeletes):
    """The WSGI application: control endpoints, checks and lumo's additions over moto."""

    def __init__(self, moto_app, access_key, secret_key, delay_ms=0.0):
        self._moto = moto_app
        self._verifier = SigV4Verifier(access_key, secret_key)
        # A distant service: each S3 request waits this long before it is
        # served (the server waits without blocking other connections).
        self._delay_seconds = max(0.0, float(delay_ms)) / 1000.0
        self._lock = threading.Lock()
        self._log = []
        self._faults = []
        self._storage_class = {}
        self.endpoint = ""
        # Connections of the TLS front: full handshakes and resumed sessions.
        self._tls = {"full": 0, "resumed": 0}
        self._reset_options()

    def _reset_options(self):
        self._regions = [{"name": "cn-east-1", "host": self.endpoint},
                         {"name": "cn-north-1", "host": self.endpoint}]
        self._stats_xml = DEFAULT_STATS_XML
        self._omit_next_marker = False
        self._omit_is_truncated = False
        self._bucket_region = {}
        # Single PutObject bodies and CopyObject sources above this many
        # bytes are refused with EntityTooLarge, as S3 does above 5 GiB.
        self._single_request_limit = None
        # A service that admits `rate` S3 requests a second, `burst` at once
        # (a token bucket), and answers the others 503 SlowDown.
        self._throttle = None
        self._reset_batch_options()
        # ListParts pages of at most this many parts (moto's own: 1,000).
        self._list_parts_page = None

    def count_tls_connection(self, resumed):
        with self._lock:
            self._tls["resumed" if resumed else "full"] += 1

    def __call__(self, environ, start_response):
        body = self._read_body(environ)
        raw_uri = environ.get("RAW_URI") or environ.get("REQUEST_URI") or "/"
        raw_path, _, raw_query = raw_uri.partition("?")
        if raw_path.startswith(CONTROL_PREFIX):
            reply = self._control(environ["REQUEST_METHOD"], raw_path, body)
        else:
            reply = self._s3_entry(environ, raw_path, raw_query, body)
        if reply is None:
            environ["lumo.drop"] = True
            return []
        start_response(status_line(reply.status), reply.headers)
        return [reply.body] if isinstance(reply.body, (bytes, bytearray)) else reply.body

    @staticmethod
    def runs_long(method, raw_query):
        """CompleteMultipartUpload puts the whole object together: seconds
        for hundreds of MiB, minutes for GiB."""
        return method == "POST" and "uploadId=" in raw_query

    def delay_for(self, raw_path):
        """Seconds the server waits before serving a request: control
        requests never wait."""
        return 0.0 if raw_path.startswith(CONTROL_PREFIX) else self._delay_seconds

    @staticmethod
    def _read_body(environ):
        stream = environ["wsgi.input"]
        if environ.get("wsgi.input_terminated"):
            return stream.read()
        try:
            length = int(environ.get("CONTENT_LENGTH") or 0)
        except ValueError:
            length = 0
        return stream.read(length) if length > 0 else b""

    # Control endpoints.

    def _control(self, method, raw_path, body):
        name = raw_path[len(CONTROL_PREFIX):]
        try:
            data = json.loads(body) if body.strip() else None
        except ValueError:
            return self._json(400, {"error": "body is not JSON"})
        try:
            if method == "GET" and name == "requests":
                with self._lock:
                    return self._json(200, [dict(e) for e in self._log])
            if method == "GET" and name == "tls":
                with self._lock:
                    return self._json(200, dict(self._tls))
            if method == "GET" and name == "synthetic":
                return self._json(200, self._synthetic_state())
            if method == "GET" and name == "throttle":
                with self._lock:
                    bucket = self._throttle
                    return self._json(200, None if bucket is None else {
                        k: bucket[k] for k in ("rate", "burst", "refused")})
            if method != "POST":
                return self._json(404, {"error": f"no control {method} {name}"})
            if name == "reset":
                self._reset(bool(data and data.get("wipe")))
            elif name == "clear-requests":
                with self._lock:
                    self._log.clear()
            elif name == "regions":
                self._set_regions(data)
            elif name == "stats":
                with self._lock:
                    self._stats_xml = str(data["xml"])
            elif name == "bucket-region":
                with self._lock:
                    self._bucket_region[str(data["bucket"])] = data.get("region")
            elif name == "fault":
                self._add_fault(data or {})
            elif name == "seed":
                self._seed(data)
            elif name == "python":
                return self._json(200, self._python_report((data or {}).get("find", [])))
            elif name == "options":
                with self._lock:
                    if "omit_next_marker" in data:
                        self._omit_next_marker = bool(data["omit_next_marker"])
                    if "omit_is_truncated" in data:
                        self._omit_is_truncated = bool(data["omit_is_truncated"])
                    if "single_request_limit" in data:
                        limit = data["single_request_limit"]
                        self._single_request_limit = None if limit is None else int(limit)
                    self._set_batch_options(data)
                    if "list_parts_page" in data:
                        page = data["list_parts_page"]
                        self._list_parts_page = None if page is None else int(page)
                    if "throttle" in data:
                        t = data["throttle"]
                        self._throttle = None if t is None else {
                            "rate": float(t["rate"]), "burst": float(t["burst"]),
                            "tokens": float(t["burst"]), "at": time.monotonic(),
                            "refused": 0}
            else:
                return self._json(404, {"error": f"no control {name}"})
        except (KeyError, TypeError, ValueError, AttributeError,
                re.error) as e:
            return self._json(400, {"error": f"bad control input: {e!r}"})
        return self._json(200, {"ok": True})

    @staticmethod
    def _python_report(names):
        """What this process's Python sees: its sys.path, the file of every
        module it loaded, and which of `names` it could import."""
        import importlib.util
        found = {}
        for name in names:
            try:
                found[str(name)] = importlib.util.find_spec(str(name)) is not None
            except (ImportError, ValueError):
                found[str(name)] = False
        modules = {name: module.__file__ for name, module in list(sys.modules.items())
                   if isinstance(getattr(module, "__file__", None), str)}
        return {"executable": sys.executable, "path": list(sys.path), "modules": modules,
                "found": found}

    @staticmethod
    def _json(status, value):
        return Reply(status, [("Content-Type", "application/json")],
                     json.dumps(value).encode("utf-8"))

    def _reset(self, wipe):
        with self._lock:
            self._log.clear()
            self._faults.clear()
            self._reset_options()
            if wipe:
                self._storage_class.clear()
                from moto.s3.models import s3_backends
                for account_backends in list(s3_backends.values()):
                    account_backends.reset()

    @staticmethod
    def _seed(data):
        """Stores `count` objects of `size` bytes in an existing bucket straight
        into moto's store (no request each, for listings of many keys): keys
        prefix + a 7-digit number from `start` on, or with group_size
        prefix + "gNNNNN/" + number, group_size keys a group."""
        from moto.s3.models import s3_backends
        bucket, prefix = str(data["bucket"]), str(data.get("prefix", ""))
        count, size = int(data["count"]), int(data.get("size", 0))
        group_size = data.get("group_size")
        backend = next((b for account in list(s3_backends.values()) for b in account.values()
                        if bucket in b.buckets), None)
        if backend is None:
            raise KeyError(f"no bucket {bucket}")
        body = b"x" * size
        start = int(data.get("start", 0))
        for i in range(start, start + count):
            group = f"g{i // int(group_size):05d}/" if group_size else ""
            backend.put_object(bucket, f"{prefix}{group}{i:07d}", body,
                               disable_notification=True)

    def _set_regions(self, data):
        regions = []
        for item in data or []:
            if not isinstance(item, dict):
                raise TypeError("a region must be an object")
            regions.append({k: str(item[k]) for k in ("name", "host")
                            if k in item and item[k] is not None})
        with self._lock:
            self._regions = regions

    # S3 requests.

    def _s3_entry(self, environ, raw_path, raw_query, body):
        method = environ["REQUEST_METHOD"]
        headers = header_map(environ)
        entry = {"method": method, "path": raw_path, "query": raw_query,
                 "headers": headers, "conn": environ.get("REMOTE_PORT"),
                 "body_size": len(body), "status": None, "arrived": time.monotonic()}
        with self._lock:
            self._log.append(entry)
        if not self._admitted():
            reply = error_reply(503, "SlowDown", "Please reduce your request rate.", method)
            with self._lock:
                entry["status"] = reply.status
            return reply
        fault = self._take_fault(method, raw_path, raw_query)
        if fault and fault["hold_s"]:
            time.sleep(fault["hold_s"])
        if fault and fault["cut_after"] is not None:
            environ["lumo.cut_after"] = fault["cut_after"]
            entry["cut"] = True
            fault = None
        served_headers = []  # the fault's headers on the usual reply
        if fault and fault["serve"] and not fault["drop"]:
            served_headers = fault["headers"]
            if fault["ignore_if_match"]:
                headers.pop("if-match", None)
                environ.pop("HTTP_IF_MATCH", None)
            fault = None
        if fault and fault["corrupt"]:
            reply = self._s3(environ, method, raw_path, raw_query, headers, body,
                             corrupt=True, check_md5=not fault["ignore_content_md5"])
        elif fault:
            if fault["drop"]:
                if fault["serve"]:
                    self._s3(environ, method, raw_path, raw_query, headers, body)
                return None
            if fault["body"] is not None:
                reply = raw_reply(fault["status"], fault["body"],
                                  fault["content_type"])
            else:
                reply = error_reply(fault["status"], fault["code"],
                                    fault["message"], method,
                                    no_body=fault["no_body"])
            for name, value in fault["headers"]:
                reply.set_header(name, value)
        else:
            try:
                reply = self._s3(environ, method, raw_path, raw_query, headers,
                                 body)
            except Exception:  # A moto failure becomes S3's internal error.
                traceback.print_exc(file=sys.stderr)
                reply = error_reply(500, "InternalError",
                                    "We encountered an internal error.", method)
            for name, value in served_headers:
                reply.set_header(name, value)
        environ["lumo.entry"] = entry
        with self._lock:
            entry["status"] = reply.status
        return reply

    def reply_sent(self, environ, size):
        """The server wrote size bytes of the reply's body (fewer than it
        holds when cut, or when the client stopped reading)."""
        entry = environ.get("lumo.entry")
        if entry is not None:
            with self._lock:
                entry["reply_size"] = size
                entry["reply_ended"] = time.monotonic()

    def _s3(self, environ, method, raw_path, raw_query, headers, body, corrupt=False,
            check_md5=True):
        error, region = self._verifier.verify(method, raw_path, raw_query,
                                              headers, body)
        if error:
            return error
        if corrupt:
            # Damage in transit, past the signature: the request's body
            # arrives with its first byte changed, and so does the reply's.
            body = flip_first_byte(body)
            refused = check_md5 and self._check_content_md5(method, headers, body)
            if refused:
                return refused
            reply = self._s3_verified(environ, method, raw_path, raw_query, headers, body,
                                      region)
            reply.body = flip_first_byte(reply.body)
            return reply
        return self._check_content_md5(method, headers, body) or \
            self._s3_verified(environ, method, raw_path, raw_query, headers, body, region)

    @staticmethod
    def _check_content_md5(method, headers, body):
        """S3's refusal of a body that does not match its Content-MD5, or None."""
        given = headers.get("content-md5")
        if method != "PUT" or given is None:
            return None
        try:
            digest = base64.b64decode(given, validate=True)
        except ValueError:
            digest = b""
        if len(digest) != 16:
            return error_reply(400, "InvalidDigest",
                               "The Content-MD5 you specified was invalid.", method)
        if hashlib.md5(body).digest() != digest:
            return error_reply(400, "BadDigest",
                               "The Content-MD5 you specified did not match what we received.",
                               method)
        return None

    def _s3_verified(self, environ, method, raw_path, raw_query, headers, body, region):
        # x-id only names the SDK operation; S3 ignores it.
        names = [name for name, _ in parse_query(raw_query) if name != "x-id"]
        segments = unquote(raw_path).lstrip("/").split("/", 1)
        bucket = segments[0]
        bucket_level = bool(bucket) and (len(segments) == 1 or
                                         segments[1] == "")
        if raw_path == "/" and method == "GET":
            if "globalConfig" in names:
                return self._global_config()
            if "stats" in names:
                with self._lock:
                    return xml_reply(200, self._stats_xml)
        moto_env = self._moto_environ(environ, body)
        if bucket_level and not names:
            if method == "PUT":
                return self._create_bucket(moto_env, bucket, region, headers,
                                           body)
            if method == "HEAD":
                return self._head_bucket(moto_env, bucket, region)
            if method == "DELETE":
                reply = self._call_moto(moto_env)
                if reply.status == 204:
                    with self._lock:
                        self._storage_class.pop(bucket, None)
                return reply
        if bucket_level and method == "POST" and names == ["delete"]:
            return self._delete_objects(bucket, headers, body)
        if (bucket_level and method == "GET" and
                set(names) <= LIST_QUERY_KEYS and "list-type" not in names):
            synthetic = self._synthetic_list(bucket, dict(parse_query(raw_query)))
            if synthetic is not None:
                return synthetic
            return self._list_objects(moto_env, bucket, raw_path,
                                      dict(parse_query(raw_query)))
        if (bucket_level and method == "GET" and "uploads" in names and
                set(names) <= UPLOADS_QUERY_KEYS):
            return self._list_uploads(moto_env, raw_path, bucket, dict(parse_query(raw_query)))
        if "uploadId" in names and not bucket_level and not self._upload_exists(
                bucket, dict(parse_query(raw_query)).get("uploadId", "")):
            # moto fails with an internal error on an upload it does not know.
            return error_reply(404, "NoSuchUpload",
                               "The specified upload does not exist. The upload ID may be "
                               "invalid, or the upload may have been aborted or completed.",
                               method)
        object_level = len(segments) == 2 and bool(segments[1])
        if method == "PUT" and object_level:
            reply = self._refuse_too_large(bucket, names, headers, body)
            if reply is None and {"partNumber", "uploadId"} <= set(names) and \
                    "x-amz-copy-source" in headers:
                reply = self._upload_part_copy(moto_env, raw_path, raw_query, headers)
            if reply is not None:
                return reply
        if method == "GET" and object_level and not names:
            reply = self._get_in_place(moto_env, raw_path, bucket, segments[1], headers)
            if reply is not None:
                return reply
        if (method == "GET" and object_level and "uploadId" in names and
                "max-parts" not in names and self._list_parts_page):
            moto_env = self._sub_environ(
                moto_env, method, raw_path, f"{raw_query}&max-parts={self._list_parts_page}")
        reply = self._call_moto(moto_env)
        if (method == "GET" and object_level and "uploadId" in names and
                reply.status == 200):
            # moto names the root of ListParts "...Response" too.
            reply.body = re.sub(rb"(</?)ListPartsResponse\b", rb"\1ListPartsResult", reply.body)
            reply.set_header("Content-Length", str(len(reply.body)))
        if method == "POST" and "uploadId" in names and reply.status == 200:
            # moto names the root of this reply "...Response"; S3 says "...Result"...
            reply.body = re.sub(rb"(</?)CompleteMultipartUploadResponse\b",
                                rb"\1CompleteMultipartUploadResult", reply.body)
            reply.set_header("Content-Length", str(len(reply.body)))
            # ... and gives the version "null" of a bucket without versions, where
            # S3 gives none.
            if any(k.lower() == "x-amz-version-id" and v == "null" for k, v in reply.headers):
                reply.set_header("x-amz-version-id", None)
        return reply

    @staticmethod
    def _upload_exists(bucket, upload_id):
        found = moto_bucket(bucket)
        return found is not None and upload_id in found.multiparts

    def _global_config(self):
        with self._lock:
            regions = list(self._regions)
        parts = []
        for region in regions:
            inner = "".join(f"<{tag}>{escape(region[key])}</{tag}>"
                            for key, tag in (("name", "Name"), ("host", "Host"))
                            if key in region)
            parts.append(f"<Regions>{inner}</Regions>")
        return xml_reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n'
                         "<ServiceCliConfigResult>" + "".join(parts) +
                         "</ServiceCliConfigResult>")

    def _create_bucket(self, moto_env, bucket, region, headers, body):
        constraint = ""
        if body.strip():
            try:
                root = ET.fromstring(body)
            except ET.ParseError:
                return error_reply(
                    400, "MalformedXML",
                    "The XML you provided was not well-formed or did not "
                    "validate against our published schema.")
            for element in root.iter():
                if element.tag.split("}")[-1] == "LocationConstraint":
                    constraint = (element.text or "").strip()
        if constraint and constraint != region:
            return error_reply(
                400, "IllegalLocationConstraintException",
                f"The {constraint} location constraint is incompatible for "
                "the region specific endpoint this request was sent to.")
        if self._call_moto(self._sub_environ(moto_env, "HEAD", "/" + quote(
                bucket))).status == 200:
            return error_reply(
                409, "BucketAlreadyOwnedByYou",
                "Your previous request to create the named bucket succeeded "
                "and you already own it.", extra=[("BucketName", bucket)])
        moto_env["wsgi.input"] = io.BytesIO(b"")
        moto_env["CONTENT_LENGTH"] = "0"
        reply = self._call_moto(moto_env)
        if reply.status == 200:
            with self._lock:
                self._storage_class[bucket] = headers.get("x-amz-storage-class")
        return reply

    def _head_bucket(self, moto_env, bucket, region):
        reply = self._call_moto(moto_env)
        if reply.status != 200:
            return reply
        with self._lock:
            bucket_region = self._bucket_region.get(bucket, region)
            storage = self._storage_class.get(bucket)
        reply.set_header("x-amz-bucket-region", bucket_region or region)
        reply.set_header("X-Amz-Region", bucket_region)
        reply.set_header("X-Amz-Storage-Class", storage)
        return reply


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--access-key", default=DEFAULT_ACCESS_KEY)
    parser.add_argument("--secret-key", default=DEFAULT_SECRET_KEY)
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="wait this long before serving each S3 request, "
                        "as a distant service would (control requests do not wait)")
    parser.add_argument("--tls-cert", help="also serve HTTPS on a second port with this "
                        "PEM certificate chain (and --tls-key); its port follows the first")
    parser.add_argument("--tls-key", help="the PEM private key of --tls-cert")
    parser.add_argument("--bandwidth-mib", type=float, default=0.0,
                        help="carry at most this many MiB a second each way on every "
                        "connection, as one TCP stream over a long link does (0: no limit)")
    args = parser.parse_args(argv)
    if not 0 <= args.delay_ms <= 60000:
        parser.error("--delay-ms must be between 0 and 60000")
    if args.bandwidth_mib < 0:
        parser.error("--bandwidth-mib must not be negative")

    # Checked before moto is imported: the patches below rely on the pinned versions.
    package_versions.check_or_exit("lumo_server")
    from moto.server import create_backend_app
    import werkzeug.wsgi
    werkzeug.wsgi.LimitedStream.readall = read_rest_at_once
    from moto.s3.models import FakeMultipart
    FakeMultipart.complete = complete_without_copies(FakeMultipart.complete)
    app = LumoApp(create_backend_app("s3"), args.access_key, args.secret_key,
                  args.delay_ms)
    tls_context = None
    if args.tls_cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    server = http_loop.Server(app, "127.0.0.1", args.port,
                              bandwidth=args.bandwidth_mib * (1 << 20) or None,
                              tls_context=tls_context)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            os.kill(os.getpid(), signal.SIGTERM)

        threading.Thread(target=watch_stdin, daemon=True).start()

    def ready():
        app.endpoint = f"http://127.0.0.1:{server.port}"
        app._reset_options()
        sys.stdout.write(f"LUMO_SERVER_PORT={server.port}\n")
        if server.tls_port:
            sys.stdout.write(f"LUMO_SERVER_TLS_PORT={server.tls_port}\n")
        sys.stdout.flush()
        # Stray output must not fill a pipe nobody reads any more.
        os.dup2(sys.stderr.fileno(), sys.stdout.fileno())

    http_loop.serve_forever(server, ready)

if __name__ == "__main__":
    main()

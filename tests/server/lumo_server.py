#!/usr/bin/env python3
"""Local lumo test service: moto's S3 server behind a WSGI layer adding lumo's features."""

import argparse
import base64
import hashlib
import hmac
import http
import io
import json
import os
import random
import re
import secrets
import signal
import ssl
import sys
import threading
import time
import traceback
import xml.etree.ElementTree as ET
from datetime import datetime, timezone
from urllib.parse import quote, unquote, unquote_to_bytes
from xml.sax.saxutils import escape

import http_loop


DEFAULT_ACCESS_KEY = "AKIDLUMOTEST"
DEFAULT_SECRET_KEY = "lumo-test-secret-key"

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
CONTROL_PREFIX = "/__lumo/"
# moto keeps one S3 backend per partition (cn-* regions are a partition of
# their own); every request reaches moto signed for this one region so that
# all clients see the same buckets whatever region they signed for.
MOTO_REGION = "us-east-1"
MAX_SKEW_SECONDS = 15 * 60
PRINTABLE_ASCII = "".join(chr(c) for c in range(32, 127))
LIST_QUERY_KEYS = {"prefix", "marker", "max-keys", "delimiter", "encoding-type"}
SHA256_HEX = re.compile(r"^[0-9a-f]{64}$")
# Objects at least this large are read in place from moto's stored body, a
# slice at a time, for GetObject and UploadPartCopy: moto would read the whole
# body for every request, so that a ranged download of a large object cost
# the service the object's size for every range.
IN_PLACE_SIZE = 8 << 20
SLICE_SIZE = 1 << 20
BYTE_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")
CREDENTIAL_REGION = re.compile(r"(Credential=[^/,\s]+/\d{8}/)[^/,\s]*(/)")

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


class Reply:
    """An HTTP reply: status code, header pairs and the body (bytes, or an
    iterator of bytes after a Content-Length header)."""

    def __init__(self, status, headers=None, body=b""):
        self.status = status
        self.headers = list(headers or [])
        self.body = body

    def set_header(self, name, value):
        """Replaces every header `name` with one of `value` (None removes it)."""
        self.headers = [(k, v) for k, v in self.headers
                        if k.lower() != name.lower()]
        if value is not None:
            self.headers.append((name, value))


def flip_first_byte(data):
    """data (bytes, or an iterator of bytes) with its first byte changed."""
    if isinstance(data, (bytes, bytearray)):
        return bytes([data[0] ^ 0xFF]) + data[1:] if data else data

    def flipped():
        first = True
        for chunk in data:
            if first and chunk:
                chunk, first = bytes([chunk[0] ^ 0xFF]) + chunk[1:], False
            yield chunk
    return flipped()


def status_line(code):
    """Returns "<code> <reason phrase>" for a WSGI start_response."""
    try:
        return f"{code} {http.HTTPStatus(code).phrase}"
    except ValueError:
        return f"{code} Unknown"


def request_id():
    """Returns a fresh S3-style request id."""
    return secrets.token_hex(8).upper()


def xml_reply(status, xml_text, request_id_value=None):
    """Returns an XML reply carrying S3's request-id headers."""
    rid = request_id_value or request_id()
    return Reply(status, [("Content-Type", "application/xml"),
                          ("x-amz-request-id", rid),
                          ("x-amz-id-2", secrets.token_hex(24))],
                 xml_text.encode("utf-8"))


def raw_reply(status, body, content_type):
    """Returns a reply with S3's request-id headers and `body` (bytes) as given."""
    return Reply(status, [("Content-Type", content_type),
                          ("x-amz-request-id", request_id()),
                          ("x-amz-id-2", secrets.token_hex(24))], body)


def error_reply(status, code, message, method="GET", extra=None,
                no_body=False):
    """Returns an S3 XML error reply; HEAD requests and `no_body` get no body."""
    rid = request_id()
    parts = [f"<Code>{escape(code)}</Code>", f"<Message>{escape(message)}</Message>"]
    for name, value in (extra or []):
        parts.append(f"<{name}>{escape(value)}</{name}>")
    parts.append(f"<RequestId>{rid}</RequestId>")
    parts.append(f"<HostId>{secrets.token_hex(24)}</HostId>")
    reply = xml_reply(status, '<?xml version="1.0" encoding="UTF-8"?>\n<Error>' +
                      "".join(parts) + "</Error>", rid)
    if method == "HEAD" or no_body:
        reply.body = b""
    return reply


# C0 control characters that XML 1.0 does not allow even as references. Keys
# may hold them; S3 writes them as character references.
XML_CONTROLS = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f]")


def moto_bucket(name):
    """moto's bucket of that name (in any account or partition), or None."""
    from moto.s3.models import s3_backends
    for account_backends in list(s3_backends.values()):
        for backend in account_backends.values():
            found = backend.buckets.get(name)
            if found is not None:
                return found
    return None


# The owner moto gives every listed object.
LISTED_OWNER = (("DisplayName", "webfile"),
                ("ID", "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a"))


def control_references(xml_text):
    """The XML text with raw control characters written as &#xHH; references."""
    return XML_CONTROLS.sub(lambda m: f"&#x{ord(m.group()):02X};", xml_text)


def parse_query(raw_query):
    """Splits a raw query string into decoded (name, value) pairs, in order."""
    pairs = []
    for piece in raw_query.split("&"):
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((unquote(name), unquote(value)))
    return pairs


def uri_encode(text, safe=""):
    """Percent-encodes `text` as SigV4 does: all but A-Z a-z 0-9 - _ . ~."""
    return quote(text.encode("utf-8") if isinstance(text, str) else text,
                 safe=safe)


def canonical_query(raw_query):
    """Returns the SigV4 canonical query string of a raw query string."""
    pairs = []
    for piece in raw_query.split("&"):
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((uri_encode(unquote_to_bytes(name)),
                      uri_encode(unquote_to_bytes(value))))
    return "&".join(f"{k}={v}" for k, v in sorted(pairs))


def header_text(wsgi_value):
    """Returns a WSGI (latin-1) header value as the UTF-8 text the client sent."""
    return wsgi_value.encode("latin-1").decode("utf-8", "surrogateescape")


def header_map(environ):
    """Returns the request headers of a WSGI environ by lower-case name."""
    headers = {}
    for key, value in environ.items():
        if key.startswith("HTTP_"):
            headers[key[5:].lower().replace("_", "-")] = header_text(value)
        elif key in ("CONTENT_TYPE", "CONTENT_LENGTH") and value != "":
            headers[key.lower().replace("_", "-")] = header_text(value)
    return headers


def hmac_sha256(key, text):
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()


class SigV4Verifier:
    """Checks the AWS Signature Version 4 header authentication of S3 requests."""

    def __init__(self, access_key, secret_key):
        self.access_key = access_key
        self.secret_key = secret_key

    def verify(self, method, raw_path, raw_query, headers, body):
        """Returns (error Reply or None, signed region)."""
        auth = headers.get("authorization")
        if not auth:
            return error_reply(403, "AccessDenied", "Access Denied", method), ""
        match = re.match(r"^AWS4-HMAC-SHA256\s+(.*)$", auth.strip())
        if not match:
            return error_reply(400, "InvalidArgument",
                               "Unsupported Authorization Type", method), ""
        fields = {}
        for part in match.group(1).split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        scope = fields.get("Credential", "").split("/")
        signed_names = fields.get("SignedHeaders", "")
        provided = fields.get("Signature", "")
        if len(scope) != 5 or not signed_names or not provided:
            return error_reply(
                400, "AuthorizationHeaderMalformed",
                "The authorization header is malformed; the authorization "
                "header requires three components: Credential, SignedHeaders, "
                "and Signature.", method), ""
        key_id, date, region, service, terminal = scope
        if key_id != self.access_key:
            return error_reply(
                403, "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our "
                "records.", method, [("AWSAccessKeyId", key_id)]), region
        amz_date = headers.get("x-amz-date", "")
        try:
            stamp = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
                tzinfo=timezone.utc)
        except ValueError:
            return error_reply(
                403, "AccessDenied",
                "AWS authentication requires a valid Date or x-amz-date "
                "header", method), region
        if (date != amz_date[:8] or service != "s3" or
                terminal != "aws4_request"):
            return error_reply(
                400, "AuthorizationHeaderMalformed",
                "The authorization header is malformed; the credential scope "
                f"'{'/'.join(scope[1:])}' does not match the request.",
                method), region
        skew = abs(time.time() - stamp.timestamp())
        if skew > MAX_SKEW_SECONDS:
            return error_reply(
                403, "RequestTimeTooSkewed",
                "The difference between the request time and the current "
                "time is too large.", method,
                [("RequestTime", amz_date),
                 ("ServerTime", datetime.now(timezone.utc).strftime(
                     "%Y-%m-%dT%H:%M:%SZ")),
                 ("MaxAllowedSkewMilliseconds", str(MAX_SKEW_SECONDS * 1000))]
            ), region
        names = signed_names.split(";")
        unsigned = sorted(n for n in headers
                          if (n.startswith("x-amz-") or n == "host") and
                          n not in names)
        if unsigned:
            return error_reply(
                403, "AccessDenied",
                "There were headers present in the request which were not "
                "signed", method, [("HeadersNotSigned", ", ".join(unsigned))]
            ), region
        content_sha = headers.get("x-amz-content-sha256")
        if content_sha is None:
            return error_reply(
                400, "InvalidRequest",
                "Missing required header for this request: "
                "x-amz-content-sha256", method), region
        if content_sha not in ("UNSIGNED-PAYLOAD",
                               "STREAMING-UNSIGNED-PAYLOAD-TRAILER"):
            if not SHA256_HEX.match(content_sha):
                return error_reply(
                    400, "InvalidArgument",
                    "x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a valid "
                    "sha256 value.", method), region
            computed = hashlib.sha256(body).hexdigest()
            if computed != content_sha:
                return error_reply(
                    400, "XAmzContentSHA256Mismatch",
                    "The provided 'x-amz-content-sha256' header does not "
                    "match what was computed.", method,
                    [("ClientComputedContentSHA256", content_sha),
                     ("S3ComputedContentSHA256", computed)]), region
        canonical_headers = "".join(
            f"{n}:{' '.join(headers.get(n, '').split())}\n" for n in names)
        canonical = "\n".join([method, raw_path, canonical_query(raw_query),
                               canonical_headers, signed_names, content_sha])
        string_to_sign = "\n".join([
            "AWS4-HMAC-SHA256", amz_date, "/".join(scope[1:]),
            hashlib.sha256(canonical.encode("utf-8",
                                            "surrogateescape")).hexdigest()])
        key = ("AWS4" + self.secret_key).encode("utf-8")
        for part in (date, region, service, terminal):
            key = hmac_sha256(key, part)
        expected = hmac.new(key, string_to_sign.encode("utf-8"),
                            hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, provided):
            return error_reply(
                403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the "
                "signature you provided. Check your key and signing method.",
                method,
                [("AWSAccessKeyId", key_id), ("StringToSign", string_to_sign),
                 ("SignatureProvided", provided),
                 ("CanonicalRequest", canonical)]), region
        return None, region


class LumoApp:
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

    def count_tls_connection(self, resumed):
        with self._lock:
            self._tls["resumed" if resumed else "full"] += 1

    def _admitted(self):
        """Takes a token of the throttle's bucket; False when none is left."""
        with self._lock:
            bucket = self._throttle
            if bucket is None:
                return True
            now = time.monotonic()
            bucket["tokens"] = min(bucket["burst"], bucket["tokens"]
                                   + (now - bucket["at"]) * bucket["rate"])
            bucket["at"] = now
            if bucket["tokens"] < 1:
                bucket["refused"] += 1
                return False
            bucket["tokens"] -= 1
            return True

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
            elif name == "options":
                with self._lock:
                    if "omit_next_marker" in data:
                        self._omit_next_marker = bool(data["omit_next_marker"])
                    if "omit_is_truncated" in data:
                        self._omit_is_truncated = bool(data["omit_is_truncated"])
                    if "single_request_limit" in data:
                        limit = data["single_request_limit"]
                        self._single_request_limit = None if limit is None else int(limit)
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

    def _set_regions(self, data):
        regions = []
        for item in data or []:
            if not isinstance(item, dict):
                raise TypeError("a region must be an object")
            regions.append({k: str(item[k]) for k in ("name", "host")
                            if k in item and item[k] is not None})
        with self._lock:
            self._regions = regions

    def _add_fault(self, data):
        def given(name, default):
            value = data.get(name)
            return default if value is None else value

        fault = {
            "method": data.get("method"),
            "path": re.compile(data["path"]) if data.get("path") else None,
            "query": re.compile(data["query"]) if data.get("query") else None,
            "status": int(given("status", 500)),
            "code": str(given("code", "InternalError")),
            "message": str(given("message",
                                 "We encountered an internal error.")),
            "count": int(given("count", 1)),
            "drop": bool(data.get("drop")),
            # The request is served as usual (with drop: first, and only its
            # reply lost).
            "serve": bool(data.get("serve")),
            # Seconds the service spends on the request before its reply
            # (holding the whole service, unless the request runs long).
            "hold_s": float(given("hold_s", 0)),
            "no_body": bool(data.get("no_body")),
            # A raw body replaces the XML error body: any text, even "".
            "body": None if data.get("body") is None else str(
                data["body"]).encode("utf-8"),
            "content_type": str(given("content_type", "application/xml")),
            # Served as usual, with the bodies damaged after the signature check.
            "corrupt": bool(data.get("corrupt")),
            # With corrupt: the damaged body is stored even when it does not
            # match its Content-MD5, as by a service that does not check it.
            "ignore_content_md5": bool(data.get("ignore_content_md5")),
            # Matching requests let through before the fault applies.
            "skip": int(given("skip", 0)),
            # Served as usual, but the reply's body is cut after this many
            # bytes and the connection closed.
            "cut_after": None if data.get("cut_after") is None else int(data["cut_after"]),
            # The share of matching requests the fault hits, drawn from a
            # generator of the given seed so that runs repeat.
            "share": float(given("share", 1.0)),
            "random": random.Random(int(given("seed", 0))),
            # Headers added to the fault's reply, such as Retry-After.
            "headers": [(str(k), str(v)) for k, v in (data.get("headers") or {}).items()],
        }
        with self._lock:
            self._faults.append(fault)

    def _take_fault(self, method, raw_path, raw_query):
        with self._lock:
            for fault in self._faults:
                if fault["method"] and fault["method"].upper() != method:
                    continue
                if fault["path"] and not fault["path"].search(raw_path):
                    continue
                if fault["query"] and not fault["query"].search(raw_query):
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    return None
                if fault["share"] < 1.0 and fault["random"].random() >= fault["share"]:
                    return None
                fault["count"] -= 1
                if fault["count"] <= 0:
                    self._faults.remove(fault)
                return fault
        return None

    # S3 requests.

    def _s3_entry(self, environ, raw_path, raw_query, body):
        method = environ["REQUEST_METHOD"]
        headers = header_map(environ)
        entry = {"method": method, "path": raw_path, "query": raw_query,
                 "headers": headers, "conn": environ.get("REMOTE_PORT"),
                 "body_size": len(body), "status": None}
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
        if fault and fault["serve"] and not fault["drop"]:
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
        if (bucket_level and method == "GET" and
                set(names) <= LIST_QUERY_KEYS and "list-type" not in names):
            return self._list_objects(moto_env, bucket, raw_path,
                                      dict(parse_query(raw_query)))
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
        reply = self._call_moto(moto_env)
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
    def _stored_key(bucket, key):
        """moto's current version of bucket/key, or None."""
        found = moto_bucket(bucket)
        return None if found is None else found.keys.get(key)

    @staticmethod
    def _copy_source(headers):
        """(bucket, key) of the x-amz-copy-source header, or None when it
        names a version or cannot be read."""
        source = unquote(headers.get("x-amz-copy-source", ""))
        if "?" in source or "/" not in source.lstrip("/"):
            return None
        bucket, key = source.lstrip("/").split("/", 1)
        return bucket, key

    def _refuse_too_large(self, bucket, names, headers, body):
        """EntityTooLarge for a single PutObject or CopyObject above the set
        limit; None otherwise."""
        with self._lock:
            limit = self._single_request_limit
        if limit is None or names:
            return None
        if "x-amz-copy-source" in headers:
            source = self._copy_source(headers)
            stored = source and self._stored_key(*source)
            size = stored.size if stored else 0
        else:
            size = len(body)
        if size <= limit:
            return None
        return error_reply(400, "EntityTooLarge",
                           "Your proposed upload exceeds the maximum allowed size",
                           extra=[("ProposedSize", str(size)),
                                  ("MaxSizeAllowed", str(limit))])

    @staticmethod
    def _read_slices(stored, first, last):
        """The bytes first..last of a stored object, a slice at a time."""
        position = first
        while position <= last:
            with stored.lock:
                stored._value_buffer.seek(position)
                chunk = stored._value_buffer.read(min(SLICE_SIZE, last + 1 - position))
            if not chunk:
                raise IOError("the stored object ended early")
            position += len(chunk)
            yield chunk

    @staticmethod
    def _byte_range(text, size):
        """(first, last) of a single "bytes=a-b" range within size bytes, or
        None for anything else (moto answers those)."""
        match = BYTE_RANGE.match(text.strip())
        if not match or not (match.group(1) or match.group(2)):
            return None
        if match.group(1):
            first = int(match.group(1))
            last = int(match.group(2)) if match.group(2) else size - 1
        else:
            first, last = max(0, size - int(match.group(2))), size - 1
        last = min(last, size - 1)
        return (first, last) if first <= last else None

    def _upload_part_copy(self, moto_env, raw_path, raw_query, headers):
        """UploadPartCopy from a large object as UploadPart of the source's
        range, read in place; None to let moto answer."""
        source = self._copy_source(headers)
        stored = source and self._stored_key(*source)
        if not stored or stored.size < IN_PLACE_SIZE:
            return None
        wanted = headers.get("x-amz-copy-source-if-match")
        if wanted is not None and wanted.strip('"') != stored.etag.strip('"'):
            return error_reply(412, "PreconditionFailed",
                               "At least one of the pre-conditions you specified did not hold",
                               extra=[("Condition", "x-amz-copy-source-If-Match")])
        span = (0, stored.size - 1)
        if "x-amz-copy-source-range" in headers:
            span = self._byte_range(headers["x-amz-copy-source-range"], stored.size)
            if span is None:
                return None
        data = b"".join(self._read_slices(stored, *span))
        env = self._sub_environ(moto_env, "PUT", raw_path, raw_query)
        for name in list(env):
            if name.startswith("HTTP_X_AMZ_COPY_SOURCE") or name == "HTTP_CONTENT_MD5":
                env.pop(name)
        env["wsgi.input"] = io.BytesIO(data)
        env["CONTENT_LENGTH"] = str(len(data))
        reply = self._call_moto(env)
        if reply.status != 200:
            return reply
        etag = next((v for k, v in reply.headers if k.lower() == "etag"), "")
        modified = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        return xml_reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n'
                         f"<CopyPartResult><LastModified>{modified}</LastModified>"
                         f"<ETag>{escape(etag)}</ETag></CopyPartResult>")

    def _get_in_place(self, moto_env, raw_path, bucket, key, headers):
        """GetObject of a large object, read in place a slice at a time
        (moto's HEAD gives the headers and checks the conditions); None to
        let moto answer."""
        stored = self._stored_key(bucket, key)
        if stored is None or stored.size < IN_PLACE_SIZE or \
                any(name.startswith("x-amz-server-side-encryption-customer") for name in headers):
            return None
        span = (0, stored.size - 1)
        if "range" in headers:
            span = self._byte_range(headers["range"], stored.size)
            if span is None:
                return None
        env = self._sub_environ(moto_env, "HEAD", raw_path)
        env.pop("HTTP_RANGE", None)  # the conditions stay, copied with the rest
        head = self._call_moto(env)
        if head.status != 200:
            return None  # moto's GET answers with its error body
        reply = Reply(206 if "range" in headers else 200, head.headers)
        reply.set_header("Content-Length", str(span[1] + 1 - span[0]))
        if "range" in headers:
            reply.set_header("Content-Range", f"bytes {span[0]}-{span[1]}/{stored.size}")
            # A checksum of the whole object does not describe a range; S3
            # sends none with one.
            for name, _ in list(reply.headers):
                if name.lower().startswith("x-amz-checksum-"):
                    reply.set_header(name, None)
        reply.body = self._read_slices(stored, *span)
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

    def _list_entries(self, moto_env, raw_path, bucket, prefix, marker, delimiter,
                      max_keys):
        """Returns (moto's error Reply or None, the page's entries): up to
        max_keys + 1 (name, moto's key, or None for a common prefix) after
        the marker, in order.

        Read from moto's key store itself: moto's own listing renders and
        sorts every key of the bucket for each page, which makes each page of
        a large bucket cost as much as hundreds of requests. Keys up to the
        marker never reach the page, nor do their common prefixes, which sort
        before them.
        """
        found = moto_bucket(bucket)
        if found is None:  # moto's own answer: NoSuchBucket
            return self._call_moto(self._sub_environ(moto_env, "GET", raw_path,
                                                     "max-keys=0")), None
        from moto.s3.models import FakeDeleteMarker
        names = sorted(name for name in dict.keys(found.keys)
                       if name > marker and name.startswith(prefix))
        entries = []
        for key_name in names:
            name, key = key_name, found.keys.get(key_name)
            if key is None or isinstance(key, FakeDeleteMarker):
                continue
            if delimiter:
                cut = key_name.find(delimiter, len(prefix))
                if cut >= 0:
                    name, key = key_name[:cut + len(delimiter)], None
            if name <= marker or (entries and entries[-1][0] == name):
                continue
            entries.append((name, key))
            if len(entries) > max_keys:
                break
        return None, entries

    def _list_objects(self, moto_env, bucket, raw_path, params):
        """ListObjects (v1) with S3's paging over moto's key list."""
        prefix = params.get("prefix", "")
        marker = params.get("marker", "")
        delimiter = params.get("delimiter", "")
        url_encoded = params.get("encoding-type") == "url"
        max_keys_text = params.get("max-keys", "1000")
        if not re.fullmatch(r"\d{1,10}", max_keys_text) or int(
                max_keys_text) > 2**31 - 1:
            return error_reply(400, "InvalidArgument",
                               "Provided max-keys not an integer or within "
                               "integer range",
                               extra=[("ArgumentName", "max-keys"),
                                      ("ArgumentValue", max_keys_text)])
        max_keys = min(int(max_keys_text), 1000)
        error, entries = self._list_entries(moto_env, raw_path, bucket, prefix,
                                            marker, delimiter, max_keys)
        if error:
            return error
        page = entries[:max_keys]
        truncated = len(entries) > max_keys > 0

        def text(value):
            return uri_encode(value, "/") if url_encoded else value

        # Written as text: a page of 1,000 keys is a few milliseconds this way
        # and tens of them through ElementTree. Empty elements as
        # ElementTree writes them ("<Prefix />").
        parts = [f'<ListBucketResult xmlns="{S3_NS}">']

        def add(tag, value):
            parts.append(f"<{tag}>{escape(value)}</{tag}>" if value else f"<{tag} />")

        add("Name", bucket)
        add("Prefix", text(prefix))
        add("Marker", text(marker))
        with self._lock:
            omit_next_marker = self._omit_next_marker
            omit_is_truncated = self._omit_is_truncated
        if truncated and not omit_next_marker:
            add("NextMarker", text(page[-1][0]))
        add("MaxKeys", str(max_keys))
        if delimiter:
            add("Delimiter", text(delimiter))
        if not omit_is_truncated:
            add("IsTruncated", "true" if truncated else "false")
        if url_encoded:
            add("EncodingType", "url")
        for name, key in page:
            if key is not None:
                parts.append("<Contents>")
                add("Key", text(name))
                add("LastModified", key.last_modified_ISO8601)
                add("ETag", key.etag)
                add("Size", str(key.size))
                add("StorageClass", key.storage_class)
                parts.append("<Owner>")
                for tag, value in LISTED_OWNER:
                    add(tag, value)
                parts.append("</Owner></Contents>")
        for name, key in page:
            if key is None:
                parts.append("<CommonPrefixes>")
                add("Prefix", text(name))
                parts.append("</CommonPrefixes>")
        parts.append("</ListBucketResult>")
        return xml_reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n' +
                         control_references("".join(parts)))

    # Calls into moto.

    @staticmethod
    def _moto_environ(environ, body):
        env = dict(environ)
        env["wsgi.input"] = io.BytesIO(body)
        env["CONTENT_LENGTH"] = str(len(body))
        env.pop("wsgi.input_terminated", None)
        env.pop("HTTP_TRANSFER_ENCODING", None)
        if "HTTP_AUTHORIZATION" in env:
            env["HTTP_AUTHORIZATION"] = CREDENTIAL_REGION.sub(
                rf"\g<1>{MOTO_REGION}\g<2>", env["HTTP_AUTHORIZATION"])
        if "HTTP_X_AMZ_COPY_SOURCE" in env:
            # moto reads header bytes as latin-1; S3 reads UTF-8 text, and
            # still percent-decodes the copy source.
            env["HTTP_X_AMZ_COPY_SOURCE"] = quote(
                env["HTTP_X_AMZ_COPY_SOURCE"].encode("latin-1"),
                safe=PRINTABLE_ASCII)
        return env

    @staticmethod
    def _sub_environ(moto_env, method, raw_path, raw_query=""):
        env = dict(moto_env)
        env["REQUEST_METHOD"] = method
        env["PATH_INFO"] = unquote_to_bytes(raw_path).decode("latin-1")
        env["QUERY_STRING"] = raw_query
        uri = raw_path + ("?" + raw_query if raw_query else "")
        env["RAW_URI"] = env["REQUEST_URI"] = uri
        env["wsgi.input"] = io.BytesIO(b"")
        env["CONTENT_LENGTH"] = "0"
        env.pop("CONTENT_TYPE", None)
        return env

    def _call_moto(self, env):
        captured = {}

        def start_response(status, headers, exc_info=None):
            captured["status"] = int(status.split(None, 1)[0])
            captured["headers"] = headers
            return lambda data: None

        result = self._moto(env, start_response)
        try:
            body = b"".join(result)
        finally:
            if hasattr(result, "close"):
                result.close()
        return Reply(captured["status"], captured["headers"], body)


def read_rest_at_once(stream):
    """werkzeug's LimitedStream.readall, in one read of the stream below
    instead of 64 KiB reads appended to a growing buffer: the io.BytesIO of
    our bodies then gives its bytes without a copy (a copy of a body of
    hundreds of MiB costs a second here)."""
    if stream.is_exhausted:
        stream.on_exhausted()
        return b""
    data = stream._stream.read(stream.limit - stream._pos)
    stream._pos += len(data)
    return data


def complete_without_copies(original):
    """moto's FakeMultipart.complete, for an upload without additional
    checksums, joining the parts once instead of appending each to a growing
    buffer and copying the whole again for a checksum nobody asked for
    (seconds for an object of hundreds of MiB)."""
    from moto.s3.exceptions import EntityTooSmall, InvalidPart, MalformedXML
    from moto.s3.models import S3_UPLOAD_PART_MIN_SIZE

    def complete(self, body):
        if self.metadata.get("x-amz-checksum-algorithm"):
            return original(self, body)
        pieces, md5s, last = [], bytearray(), None
        for number, etag in body:
            part = self.parts.get(number)
            if part is None or part.etag.replace('"', "") != etag.replace('"', ""):
                raise InvalidPart()
            if last is not None and last.contentsize < S3_UPLOAD_PART_MIN_SIZE:
                raise EntityTooSmall()
            md5s += bytes.fromhex(part.etag.replace('"', ""))
            pieces.append(part.value)
            last = part
        if not pieces:
            raise MalformedXML
        return b"".join(pieces), f"{hashlib.md5(md5s).hexdigest()}-{len(pieces)}", None
    return complete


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

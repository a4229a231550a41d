#!/usr/bin/env python3
"""Self-test of the local lumo test service, through boto3 and plain HTTP."""

import datetime
import hashlib
import http.client
import importlib.metadata
import io
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import botocore.auth  # noqa: E402
from botocore.auth import S3SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

import lumo_service  # noqa: E402
import package_versions  # noqa: E402
import pinned_python  # noqa: E402
from lumo_service import ACCESS_KEY, SECRET_KEY, LumoService  # noqa: E402

S3_NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"
SERVICE = None


def setUpModule():
    global SERVICE
    SERVICE = LumoService().start()


def tearDownModule():
    if SERVICE is not None:
        SERVICE.stop()


class UnsignedPayloadAuth(S3SigV4Auth):
    """botocore's S3 signer sending UNSIGNED-PAYLOAD instead of the body hash."""

    def payload(self, request):
        return "UNSIGNED-PAYLOAD"


def sign(method, target, body=b"", headers=None, region="cn-east-1",
         access_key=ACCESS_KEY, secret_key=SECRET_KEY, token=None,
         signer=S3SigV4Auth):
    """Returns the headers botocore's signer gives a request for raw `target` (path?query)."""
    request = AWSRequest(method=method, url=SERVICE.endpoint + target,
                         data=body, headers=dict(headers or {}))
    request.headers["Host"] = f"127.0.0.1:{SERVICE.port}"
    signer(Credentials(access_key, secret_key, token), "s3",
           region).add_auth(request)
    return dict(request.headers.items())


def send(method, target, body=b"", headers=None, connection=None):
    """Sends a request as given; returns (status, headers by lower-case name, body)."""
    own = connection is None
    if own:
        connection = http.client.HTTPConnection("127.0.0.1", SERVICE.port,
                                                timeout=10)
    try:
        connection.request(method, target, body=body or None,
                           headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        return (response.status,
                {k.lower(): v for k, v in response.getheaders()}, data)
    finally:
        if own:
            connection.close()


def signed(method, target, body=b"", headers=None, connection=None, **kw):
    """Signs with botocore and sends; returns (status, headers, body)."""
    return send(method, target, body, sign(method, target, body, headers, **kw),
                connection)


def error_code(body):
    """Returns the Code of an S3 XML error body."""
    return ET.fromstring(body).findtext("Code")


class ServiceTest(unittest.TestCase):
    """Base: a clean service (no buckets, log, faults or options) per test."""

    def setUp(self):
        SERVICE.reset(wipe=True)
        self.s3 = SERVICE.s3()


class LifecycleTest(unittest.TestCase):

    def test_prints_one_port_line_and_exits_on_stdin_eof(self):
        process = subprocess.Popen(
            pinned_python.command(lumo_service.SERVER_SCRIPT, "--port", "0",
                                  "--exit-on-stdin-eof"), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            line = process.stdout.readline().decode()
            self.assertRegex(line, r"^LUMO_SERVER_PORT=[1-9][0-9]*\n$")
            port = int(line.split("=")[1])
            with socket.create_connection(("127.0.0.1", port), timeout=10):
                pass
            process.stdin.close()
            self.assertEqual(process.wait(20), 0)
            self.assertEqual(process.stdout.read(), b"", "more than one line")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()

    def test_stop_ends_the_process_and_frees_the_port(self):
        service = LumoService().start()
        pid, port = service._process.pid, service.port
        service.stop()
        service.stop()  # a second stop is harmless
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_failed_start_raises_with_server_stderr(self):
        with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
            script.write("import sys\nsys.stderr.write('boom at start')\n"
                         "sys.exit(3)\n")
            script.flush()
            service = LumoService(server_script=script.name)
            with self.assertRaises(lumo_service.LumoServiceError) as caught:
                service.start()
        self.assertIn("boom at start", str(caught.exception))

    def test_context_manager_serves_then_stops(self):
        with LumoService() as service:
            service.create_bucket("ctx-bucket")
            names = [b["Name"] for b in service.s3().list_buckets()["Buckets"]]
            self.assertEqual(names, ["ctx-bucket"])
            port = service.port
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


class PackageVersionsTest(unittest.TestCase):
    """The service starts only on the moto and werkzeug it patches."""

    def test_moto_and_werkzeug_are_pinned_and_installed_as_pinned(self):
        pins = package_versions.pinned()
        self.assertLessEqual({"moto", "werkzeug"}, set(pins))
        self.assertEqual(package_versions.mismatches(pins), [])

    def test_other_versions_stop_the_start_with_both_named(self):
        installed = {"moto": "9.9.9"}

        def version(name):
            if name not in installed:
                raise importlib.metadata.PackageNotFoundError(name)
            return installed[name]

        with mock.patch("importlib.metadata.version", version), \
                mock.patch("sys.stderr", new_callable=io.StringIO) as stderr, \
                self.assertRaises(SystemExit) as caught:
            package_versions.check_or_exit("lumo_server")
        self.assertEqual(caught.exception.code, 1)
        pins = package_versions.pinned()
        self.assertIn(f"moto {pins['moto']} is pinned, but moto 9.9.9 is installed",
                      stderr.getvalue())
        self.assertIn(f"werkzeug {pins['werkzeug']} is pinned, but werkzeug is not installed",
                      stderr.getvalue())
        self.assertIn("pip install -r", stderr.getvalue())


def _inside(path, directory):
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([path, directory]) == directory


def _top_level_names(directory):
    """The names a directory of packages offers to import: packages, modules
    and extension modules."""
    names = set()
    try:
        entries = os.listdir(directory)
    except OSError:
        return names
    for entry in entries:
        name = entry.split(".", 1)[0]
        full = os.path.join(directory, entry)
        if os.path.isdir(full) and "." not in entry:
            if os.path.isfile(os.path.join(full, "__init__.py")):
                names.add(name)
        elif entry.endswith((".py", ".so")) and name.isidentifier():
            names.add(name)
    return names


class PinnedPackagesTest(unittest.TestCase):
    """The service's Python sees the pinned packages, its own directory and the
    standard library, and nothing else installed on the machine."""

    def bare_path(self):
        """sys.path of this interpreter without site-packages or environment."""
        p = subprocess.run([sys.executable, "-I", "-S", "-c",
                            "import json, sys; print(json.dumps(sys.path))"],
                           capture_output=True, check=True, timeout=30)
        return json.loads(p.stdout)

    def test_path_and_every_loaded_module_lie_in_the_pinned_set(self):
        SERVICE.reset(wipe=True)
        s3 = SERVICE.s3()
        # A completed multipart upload runs moto's checksum code, which takes
        # an awscrt if it finds one.
        s3.create_bucket(Bucket="pinned")
        upload = s3.create_multipart_upload(Bucket="pinned", Key="k")["UploadId"]
        etag = s3.upload_part(Bucket="pinned", Key="k", UploadId=upload, PartNumber=1,
                              Body=b"x" * 1024)["ETag"]
        s3.complete_multipart_upload(Bucket="pinned", Key="k", UploadId=upload,
                                     MultipartUpload={"Parts": [{"PartNumber": 1,
                                                                 "ETag": etag}]})
        report = SERVICE.python_report()
        server_dir = os.path.dirname(lumo_service.SERVER_SCRIPT)
        bare = self.bare_path()
        self.assertEqual(report["path"], [server_dir, *bare, pinned_python.PACKAGES])
        allowed = [server_dir, pinned_python.PACKAGES, *bare]
        outside = {name: f for name, f in report["modules"].items()
                   if not any(_inside(f, d) for d in allowed)}
        self.assertEqual(outside, {})
        self.assertIn("moto.s3.models", report["modules"])

    def test_packages_installed_beside_the_pinned_ones_cannot_be_imported(self):
        version = "python%d.%d" % sys.version_info[:2]
        with tempfile.TemporaryDirectory() as scratch:
            env_dir = os.path.join(scratch, "pythonpath")
            user_base = os.path.join(scratch, "userbase")
            user_site = os.path.join(user_base, "lib", version, "site-packages")
            for directory, module in ((env_dir, "lumo_probe_pythonpath"),
                                      (user_site, "lumo_probe_user_site")):
                os.makedirs(directory)
                with open(os.path.join(directory, module + ".py"), "w") as f:
                    f.write("")
            probe_env = dict(os.environ, PYTHONPATH=env_dir, PYTHONUSERBASE=user_base)
            # Without isolation the probe on PYTHONPATH is found.
            plain = subprocess.run([sys.executable, "-c", "import lumo_probe_pythonpath"],
                                   env=probe_env, capture_output=True, timeout=30)
            self.assertEqual(plain.returncode, 0, plain.stderr)
            with mock.patch.dict(os.environ, probe_env):
                service = LumoService().start()
            try:
                # What this machine has installed: this interpreter's
                # site-packages, its user site, Debian's system directories.
                bare_names = set()
                for directory in self.bare_path():
                    bare_names |= _top_level_names(directory)
                pinned = _top_level_names(pinned_python.PACKAGES)
                installed = set()
                import site
                for directory in [*site.getsitepackages(), site.getusersitepackages(),
                                  "/usr/lib/python3/dist-packages",
                                  f"/usr/local/lib/{version}/dist-packages"]:
                    installed |= _top_level_names(directory)
                candidates = sorted(
                    {"lumo_probe_pythonpath", "lumo_probe_user_site"} |
                    (installed - pinned - bare_names))
                wanted = ["moto", "werkzeug", "flask", "boto3", "json"]
                report = service.python_report(candidates + wanted)
            finally:
                service.stop()
        self.assertEqual([n for n in candidates if report["found"][n]], [])
        self.assertEqual([n for n in wanted if not report["found"][n]], [])


class S3BehaviourTest(ServiceTest):

    KEYS = ["plain.txt", "a b+c~%25ñ", "dir//double", "./dot", "../up",
            "trailing/", "deep/x/y/z.bin"]

    def test_objects_round_trip_with_any_key(self):
        self.s3.create_bucket(Bucket="round-trip")
        for key in self.KEYS:
            data = ("data of " + key).encode()
            self.s3.put_object(Bucket="round-trip", Key=key, Body=data)
            got = self.s3.get_object(Bucket="round-trip", Key=key)
            self.assertEqual(got["Body"].read(), data, key)
            head = self.s3.head_object(Bucket="round-trip", Key=key)
            self.assertEqual(head["ContentLength"], len(data), key)
        listed = [o["Key"] for o in
                  self.s3.list_objects(Bucket="round-trip")["Contents"]]
        self.assertEqual(listed, sorted(self.KEYS))
        for key in self.KEYS:
            status = self.s3.delete_object(Bucket="round-trip", Key=key)[
                "ResponseMetadata"]["HTTPStatusCode"]
            self.assertEqual(status, 204, key)
        status = self.s3.delete_bucket(Bucket="round-trip")[
            "ResponseMetadata"]["HTTPStatusCode"]
        self.assertEqual(status, 204)
        self.assertEqual(self.s3.list_buckets()["Buckets"], [])

    def test_statuses_of_missing_and_conflicting_things(self):
        SERVICE.create_bucket("statuses")
        SERVICE.put_object("statuses", "k", b"x")
        cases = [
            ("HEAD", "/statuses/missing", 404, None),
            ("HEAD", "/no-such-bucket", 404, None),
            ("GET", "/statuses/missing", 404, "NoSuchKey"),
            ("GET", "/no-such-bucket", 404, "NoSuchBucket"),
            ("DELETE", "/statuses", 409, "BucketNotEmpty"),
            ("PUT", "/statuses", 409, "BucketAlreadyOwnedByYou"),
            ("DELETE", "/statuses/missing", 204, None),
        ]
        for method, target, want_status, want_code in cases:
            label = f"{method} {target}"
            status, _, body = signed(method, target)
            self.assertEqual(status, want_status, label)
            if want_code is None:
                self.assertEqual(body, b"", label)
            else:
                self.assertEqual(error_code(body), want_code, label)

    def test_create_bucket_without_body_in_any_region(self):
        for region in ("cn-east-1", "cn-north-1", "eu-west-3", "us-east-1"):
            name = "region-" + region
            status, _, body = signed("PUT", "/" + name, region=region)
            self.assertEqual(status, 200, (region, body))
        names = sorted(b["Name"] for b in self.s3.list_buckets()["Buckets"])
        self.assertEqual(names, ["region-cn-east-1", "region-cn-north-1",
                                 "region-eu-west-3", "region-us-east-1"])

    def test_copy_source_is_utf8_text_and_percent_decoded(self):
        SERVICE.create_bucket("copy-src")
        SERVICE.create_bucket("copy-dst")
        for key in ("sp ace+plus", "ñ/ü", "pctA", "pct%41", "q?#"):
            SERVICE.put_object("copy-src", key, key.encode())
        cases = [("sp ace+plus", "sp ace+plus"), ("ñ/ü", "ñ/ü"),
                 ("pct%41", "pctA"), ("pct%2541", "pct%41"),
                 ("q%3F%23", "q?#"), ("%C3%B1/%C3%BC", "ñ/ü")]
        for sent, copied in cases:
            source = "/copy-src/" + sent
            headers = sign("PUT", "/copy-dst/out", b"",
                           {"x-amz-copy-source": source})
            headers["x-amz-copy-source"] = source.encode("utf-8")
            status, _, body = send("PUT", "/copy-dst/out", b"", headers)
            self.assertEqual(status, 200, (sent, body))
            got = self.s3.get_object(Bucket="copy-dst", Key="out")
            self.assertEqual(got["Body"].read(), copied.encode(), sent)
            self.assertEqual(SERVICE.requests()[-2]["headers"][
                "x-amz-copy-source"], source, sent)

    def test_create_bucket_location_constraint(self):
        def body(region):
            return ("<CreateBucketConfiguration xmlns=\"http://s3.amazonaws."
                    "com/doc/2006-03-01/\"><LocationConstraint>" + region +
                    "</LocationConstraint></CreateBucketConfiguration>").encode()

        cases = [("lc-same", body("cn-east-1"), 200, None),
                 ("lc-other", body("cn-north-1"), 400,
                  "IllegalLocationConstraintException"),
                 ("lc-broken", b"<CreateBucketConfiguration>", 400,
                  "MalformedXML")]
        for name, data, want_status, want_code in cases:
            status, _, reply = signed("PUT", "/" + name, data)
            self.assertEqual(status, want_status, name)
            if want_code:
                self.assertEqual(error_code(reply), want_code, name)
        names = [b["Name"] for b in self.s3.list_buckets()["Buckets"]]
        self.assertEqual(names, ["lc-same"])


class SignatureTest(ServiceTest):

    def setUp(self):
        super().setUp()
        SERVICE.create_bucket("sig-bucket")

    def test_verification_outcomes(self):
        old = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(
            minutes=20)

        cases = {
            "valid": (sign("PUT", "/sig-bucket/k", b"data"), b"data", 200, None),
            "unsigned payload": (
                sign("PUT", "/sig-bucket/k", b"data",
                     signer=UnsignedPayloadAuth), b"data", 200, None),
            "session token": (
                sign("PUT", "/sig-bucket/k", b"data", token="tok"), b"data",
                200, None),
            "wrong secret": (
                sign("PUT", "/sig-bucket/k", b"data", secret_key="nope"),
                b"data", 403, "SignatureDoesNotMatch"),
            "unknown key": (
                sign("PUT", "/sig-bucket/k", b"data", access_key="AKIDOTHER"),
                b"data", 403, "InvalidAccessKeyId"),
            "body changed after signing": (
                sign("PUT", "/sig-bucket/k", b"data"), b"DATA", 400,
                "XAmzContentSHA256Mismatch"),
            "no authorization": ({"x-amz-content-sha256": "UNSIGNED-PAYLOAD"},
                                 b"data", 403, "AccessDenied"),
        }
        with mock.patch.object(botocore.auth, "get_current_datetime",
                               return_value=old.replace(tzinfo=None)):
            cases["twenty minutes old"] = (
                sign("PUT", "/sig-bucket/k", b"data"), b"data", 403,
                "RequestTimeTooSkewed")
        unsigned_header = sign("PUT", "/sig-bucket/k", b"data")
        unsigned_header["X-Amz-Storage-Class"] = "STANDARD"
        cases["x-amz header added after signing"] = (
            unsigned_header, b"data", 403, "AccessDenied")
        changed_header = sign("PUT", "/sig-bucket/k", b"data",
                              {"X-Amz-Meta-A": "1"})
        changed_header["X-Amz-Meta-A"] = "2"
        cases["signed header changed"] = (changed_header, b"data", 403,
                                          "SignatureDoesNotMatch")
        for label, (headers, body, want_status, want_code) in cases.items():
            status, _, reply = send("PUT", "/sig-bucket/k", body, headers)
            self.assertEqual(status, want_status, (label, reply))
            if want_code:
                self.assertEqual(error_code(reply), want_code, label)

    def test_query_signed_requests(self):
        """Presigned URLs made by botocore: the signature, the key and the expiry decide."""
        SERVICE.put_object("sig-bucket", "a b+c.txt", b"shared")
        path = "/sig-bucket/a%20b%2Bc.txt"

        def presign(expires=60, secret_key=SECRET_KEY, access_key=ACCESS_KEY, age_s=0,
                    token=None):
            request = AWSRequest(method="GET", url=SERVICE.endpoint + path)
            when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(
                seconds=age_s)
            with mock.patch.object(botocore.auth, "get_current_datetime",
                                   return_value=when.replace(tzinfo=None)):
                botocore.auth.S3SigV4QueryAuth(Credentials(access_key, secret_key, token), "s3",
                                               "cn-east-1", expires=expires).add_auth(request)
            return request.url[len(SERVICE.endpoint):]

        valid = presign()
        cases = {
            "valid": (valid, 200, None),
            "session token": (presign(token="tok"), 200, None),
            "wrong secret": (presign(secret_key="nope"), 403, "SignatureDoesNotMatch"),
            "unknown key": (presign(access_key="AKIDOTHER"), 403, "InvalidAccessKeyId"),
            "expired": (presign(expires=60, age_s=120), 403, "AccessDenied"),
            "signed long ago, not expired": (presign(expires=3600, age_s=1800), 200, None),
            "expiry changed after signing": (valid.replace("X-Amz-Expires=60",
                                                           "X-Amz-Expires=61"),
                                             403, "SignatureDoesNotMatch"),
            "other key": (valid.replace("a%20b", "a%20c"), 403, "SignatureDoesNotMatch"),
            "over seven days": (presign(expires=604801), 400,
                                "AuthorizationQueryParametersError"),
            "no expiry": ("&".join(p for p in valid.split("&")
                                   if not p.startswith("X-Amz-Expires=")),
                          400, "AuthorizationQueryParametersError"),
        }
        for label, (target, want_status, want_code) in cases.items():
            status, _, reply = send("GET", target)
            self.assertEqual(status, want_status, (label, reply))
            if want_code:
                self.assertEqual(error_code(reply), want_code, (label, reply))
            else:
                self.assertEqual(reply, b"shared", label)

    def test_head_refusal_has_no_body(self):
        status, _, body = signed("HEAD", "/sig-bucket", secret_key="nope")
        self.assertEqual((status, body), (403, b""))

    def test_query_changed_after_signing_is_refused(self):
        headers = sign("GET", "/sig-bucket?max-keys=5&prefix=a")
        status, _, body = send("GET", "/sig-bucket?max-keys=6&prefix=a",
                               headers=headers)
        self.assertEqual(status, 403)
        self.assertEqual(error_code(body), "SignatureDoesNotMatch")

    def test_raw_path_is_verified_as_sent(self):
        cases = [("a b+c~%25ñ", "/sig-bucket/a%20b%2Bc~%2525%C3%B1"),
                 ("x//y/./z/../w", "/sig-bucket/x//y/./z/../w")]
        for key, target in cases:
            status, _, body = signed("PUT", target, key.encode())
            self.assertEqual(status, 200, (key, body))
            got = self.s3.get_object(Bucket="sig-bucket", Key=key)
            self.assertEqual(got["Body"].read(), key.encode(), key)
            logged = SERVICE.requests()[-2]
            self.assertEqual((logged["method"], logged["path"]),
                             ("PUT", target), key)

    def test_query_verifies_in_its_canonical_form(self):
        SERVICE.put_object("sig-bucket", "a/b c", b"x")
        # Signed over the canonical "prefix=a%2Fb%20c"; sent with '/' raw.
        request = AWSRequest(method="GET",
                             url=SERVICE.endpoint + "/sig-bucket",
                             params={"prefix": "a/b c"},
                             headers={"Host": f"127.0.0.1:{SERVICE.port}"})
        S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3",
                    "cn-east-1").add_auth(request)
        status, _, body = send("GET", "/sig-bucket?prefix=a/b%20c",
                               headers=dict(request.headers.items()))
        self.assertEqual(status, 200, body)
        keys = [e.text for e in ET.fromstring(body).iter(S3_NS + "Key")]
        self.assertEqual(keys, ["a/b c"])


class LumoAdditionsTest(ServiceTest):

    def regions_reply(self):
        status, _, body = signed("GET", "/?globalConfig=")
        self.assertEqual(status, 200, body)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "ServiceCliConfigResult")
        return [[(child.tag, child.text) for child in regions]
                for regions in root]

    def test_region_catalogue(self):
        self.assertEqual(self.regions_reply(), [
            [("Name", "cn-east-1"), ("Host", SERVICE.endpoint)],
            [("Name", "cn-north-1"), ("Host", SERVICE.endpoint)]])
        SERVICE.set_regions([{"name": "r1", "host": "http://h1"},
                             {"name": "r2"}, {"host": "http://h&3"}, {}])
        self.assertEqual(self.regions_reply(), [
            [("Name", "r1"), ("Host", "http://h1")], [("Name", "r2")],
            [("Host", "http://h&3")], []])
        for empty in (None, []):
            SERVICE.set_regions(empty)
            self.assertEqual(self.regions_reply(), [], empty)
        status, _, _ = send("GET", "/?globalConfig=")
        self.assertEqual(status, 403, "unsigned catalogue request")

    def test_line_statistics(self):
        target = "/?end=20240131&line=true&start=20240101&stats=true"
        status, _, body = signed("GET", target)
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "StatsLineResult")
        self.assertEqual(root.findtext("Storage/Item/Size"), "1024")
        custom = "<StatsLineResult><Egress><Item><Date>1</Date></Item>" \
                 "</Egress></StatsLineResult>"
        SERVICE.set_stats_xml(custom)
        for _ in range(2):
            self.assertEqual(signed("GET", "/?end=&line=true&start=&stats=true"),
                             (200, mock.ANY, custom.encode()))
        queries = [r["query"] for r in SERVICE.requests()]
        self.assertEqual(queries[-2:], ["end=&line=true&start=&stats=true"] * 2)

    def head_bucket(self, bucket, region="cn-east-1"):
        status, headers, _ = signed("HEAD", "/" + bucket, region=region)
        self.assertEqual(status, 200, bucket)
        return headers.get("x-amz-region"), headers.get("x-amz-storage-class")

    def test_storage_class_and_region_of_buckets(self):
        signed("PUT", "/line-bucket", headers={"X-Amz-Storage-Class": "line"})
        signed("PUT", "/std-bucket",
               headers={"X-Amz-Storage-Class": "standard"})
        signed("PUT", "/bare-bucket")
        cases = [
            ("line-bucket", "cn-east-1", ("cn-east-1", "line")),
            ("std-bucket", "cn-east-1", ("cn-east-1", "standard")),
            ("bare-bucket", "cn-east-1", ("cn-east-1", None)),
            ("line-bucket", "cn-north-1", ("cn-north-1", "line")),
        ]
        for bucket, region, want in cases:
            self.assertEqual(self.head_bucket(bucket, region), want,
                             (bucket, region))
        SERVICE.set_bucket_region("line-bucket", "cn-south-2")
        SERVICE.set_bucket_region("std-bucket", None)
        self.assertEqual(self.head_bucket("line-bucket"), ("cn-south-2", "line"))
        self.assertEqual(self.head_bucket("std-bucket"), (None, "standard"))

    def test_storage_class_is_forgotten_with_the_bucket(self):
        signed("PUT", "/again-bucket", headers={"X-Amz-Storage-Class": "line"})
        self.assertEqual(signed("DELETE", "/again-bucket")[0], 204)
        signed("PUT", "/again-bucket")
        self.assertEqual(self.head_bucket("again-bucket"), ("cn-east-1", None))

    def test_failed_create_remembers_nothing(self):
        signed("PUT", "/taken-bucket")
        status, _, _ = signed("PUT", "/taken-bucket",
                              headers={"X-Amz-Storage-Class": "line"})
        self.assertEqual(status, 409)
        self.assertEqual(self.head_bucket("taken-bucket"), ("cn-east-1", None))


class ListObjectsTest(ServiceTest):

    KEYS = ["a/1", "a/2", "b", "c/d/e", "d"]

    def setUp(self):
        super().setUp()
        SERVICE.create_bucket("list-bucket")
        for key in self.KEYS:
            SERVICE.put_object("list-bucket", key, b"v")

    def page(self, query):
        status, _, body = signed("GET", "/list-bucket?" + query)
        self.assertEqual(status, 200, (query, body))
        root = ET.fromstring(body)
        return ([e.findtext(S3_NS + "Key") for e in root.iter(S3_NS + "Contents")],
                [e.findtext(S3_NS + "Prefix")
                 for e in root.iter(S3_NS + "CommonPrefixes")],
                root.findtext(S3_NS + "IsTruncated"),
                root.findtext(S3_NS + "NextMarker"))

    def test_pages(self):
        cases = [
            ("max-keys=2", (["a/1", "a/2"], [], "true", "a/2")),
            ("marker=a%2F2&max-keys=2", (["b", "c/d/e"], [], "true", "c/d/e")),
            ("marker=c%2Fd%2Fe&max-keys=2", (["d"], [], "false", None)),
            ("delimiter=&marker=&max-keys=0&prefix=", ([], [], "false", None)),
            ("delimiter=&marker=&max-keys=10&prefix=",
             (self.KEYS, [], "false", None)),
            ("", (self.KEYS, [], "false", None)),
            ("delimiter=%2F&max-keys=2", (["b"], ["a/"], "true", "b")),
            ("delimiter=%2F&marker=b&max-keys=2", (["d"], ["c/"], "false", None)),
            ("delimiter=%2F&marker=a%2F", (["b", "d"], ["c/"], "false", None)),
            ("delimiter=%2F&max-keys=1", ([], ["a/"], "true", "a/")),
            ("delimiter=%2F&prefix=a%2F", (["a/1", "a/2"], [], "false", None)),
            ("delimiter=%2F&prefix=c%2F", ([], ["c/d/"], "false", None)),
            ("prefix=zz", ([], [], "false", None)),
        ]
        for query, want in cases:
            self.assertEqual(self.page(query), want, query)

    def test_max_keys_limits(self):
        status, _, body = signed("GET", "/list-bucket?max-keys=5000")
        self.assertEqual(ET.fromstring(body).findtext(S3_NS + "MaxKeys"), "1000")
        for bad in ("-1", "x", ""):
            status, _, body = signed("GET", "/list-bucket?max-keys=" + bad)
            self.assertEqual((status, error_code(body)), (400, "InvalidArgument"),
                             bad)

    def test_omit_next_marker_option(self):
        SERVICE.set_omit_next_marker(True)
        self.assertEqual(self.page("max-keys=2"),
                         (["a/1", "a/2"], [], "true", None))
        SERVICE.set_omit_next_marker(False)
        self.assertEqual(self.page("max-keys=2")[3], "a/2")

    def test_omit_is_truncated_option(self):
        SERVICE.set_omit_is_truncated(True)
        for query in ("max-keys=2", ""):
            self.assertEqual(self.page(query)[2:], (None, "a/2" if query else None),
                             query)
        SERVICE.set_omit_is_truncated(False)
        self.assertEqual(self.page("max-keys=2")[2], "true")

    def test_missing_bucket(self):
        status, _, body = signed("GET", "/no-bucket?max-keys=0")
        self.assertEqual((status, error_code(body)), (404, "NoSuchBucket"))

    def test_boto3_follows_markers_with_url_encoding(self):
        extra = ["sp ace/1", "plus+/2", "ñ/3", "pct%41"]
        for key in extra:
            SERVICE.put_object("list-bucket", key, b"v")
        seen, marker, pages = [], "", 0
        while True:
            reply = self.s3.list_objects(Bucket="list-bucket", Marker=marker,
                                         MaxKeys=3)
            pages += 1
            seen += [o["Key"] for o in reply.get("Contents", [])]
            if not reply["IsTruncated"]:
                break
            marker = reply["NextMarker"]
        self.assertEqual(seen, sorted(self.KEYS + extra))
        self.assertEqual(pages, 3)
        reply = self.s3.list_objects(Bucket="list-bucket", Delimiter="/")
        self.assertEqual([p["Prefix"] for p in reply["CommonPrefixes"]],
                         ["a/", "c/", "plus+/", "sp ace/", "ñ/"])
        self.assertEqual([o["Key"] for o in reply["Contents"]],
                         ["b", "d", "pct%41"])
        self.assertEqual(SERVICE.requests()[-1]["query"],
                         "delimiter=%2F&encoding-type=url")


class FaultTest(ServiceTest):

    def setUp(self):
        super().setUp()
        SERVICE.create_bucket("fault-bucket")
        SERVICE.clear_requests()

    def test_status_fault_hits_only_matching_requests(self):
        SERVICE.inject_fault(method="PUT", path=r"^/fault-bucket/k", status=503,
                             code="SlowDown", message="Reduce your rate.")
        self.assertEqual(signed("GET", "/fault-bucket/k")[0], 404)
        status, _, body = signed("PUT", "/fault-bucket/k", b"1")
        self.assertEqual(status, 503)
        root = ET.fromstring(body)
        self.assertEqual((root.findtext("Code"), root.findtext("Message")),
                         ("SlowDown", "Reduce your rate."))
        self.assertTrue(root.findtext("RequestId"))
        self.assertEqual(signed("HEAD", "/fault-bucket/k")[0], 404,
                         "faulted PUT stored nothing")
        self.assertEqual(signed("PUT", "/fault-bucket/k", b"2")[0], 200)
        self.assertEqual([(r["method"], r["status"]) for r in SERVICE.requests()],
                         [("GET", 404), ("PUT", 503), ("HEAD", 404),
                          ("PUT", 200)])

    def test_fault_count_query_and_defaults(self):
        SERVICE.inject_fault(query="globalConfig", count=2)
        replies = [signed("GET", "/?globalConfig=") for _ in range(3)]
        self.assertEqual([r[0] for r in replies], [500, 500, 200])
        root = ET.fromstring(replies[0][2])
        self.assertEqual((root.findtext("Code"), root.findtext("Message")),
                         ("InternalError", "We encountered an internal error."))

    def test_fault_without_body(self):
        SERVICE.inject_fault(status=500, no_body=True)
        status, headers, body = signed("GET", "/fault-bucket")
        self.assertEqual((status, body, headers.get("content-length")),
                         (500, b"", "0"))

    def test_raw_body_fault(self):
        wrong = "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>"
        cases = [
            ({"query": "globalConfig", "status": 200, "body": wrong},
             "GET", "/?globalConfig=", 200, wrong.encode(), "application/xml"),
            ({"method": "GET", "path": "^/$", "status": 200, "body": ""},
             "GET", "/", 200, b"", "application/xml"),
            ({"method": "PUT", "status": 502, "body": "<html>gateway</html>",
              "content_type": "text/html"},
             "PUT", "/fault-bucket/k", 502, b"<html>gateway</html>", "text/html"),
        ]
        for fault, method, target, status, body, content_type in cases:
            SERVICE.inject_fault(**fault)
            got_status, headers, got_body = signed(
                method, target, b"1" if method == "PUT" else b"")
            self.assertEqual((got_status, got_body, headers.get("content-type"),
                              headers.get("content-length")),
                             (status, body, content_type, str(len(body))), fault)
            self.assertTrue(headers.get("x-amz-request-id"), fault)
        self.assertEqual(signed("HEAD", "/fault-bucket/k")[0], 404,
                         "faulted PUT stored nothing")
        self.assertEqual(signed("GET", "/")[0], 200, "each fault hit once")

    def test_dropped_connection_gets_no_reply(self):
        SERVICE.inject_fault(method="GET", drop=True)
        connection = http.client.HTTPConnection("127.0.0.1", SERVICE.port,
                                                timeout=10)
        try:
            with self.assertRaises(http.client.RemoteDisconnected):
                signed("GET", "/fault-bucket", connection=connection)
        finally:
            connection.close()
        self.assertEqual(signed("GET", "/fault-bucket")[0], 200)
        self.assertEqual([r["status"] for r in SERVICE.requests()], [None, 200])


class LogAndConnectionTest(ServiceTest):

    def test_log_records_requests_as_received(self):
        SERVICE.clear_requests()
        target = "/log-bucket-%C3%A9x"
        signed("PUT", "/log-bucket")
        signed("PUT", "/log-bucket/k%20%2B?x-id=PutObject", b"12345",
               {"Content-Type": "text/plain"})
        SERVICE.requests()  # control requests are not logged
        signed("GET", target)
        log = SERVICE.requests()
        self.assertEqual([(r["method"], r["path"], r["query"], r["body_size"],
                           r["status"]) for r in log],
                         [("PUT", "/log-bucket", "", 0, 200),
                          ("PUT", "/log-bucket/k%20%2B", "x-id=PutObject", 5, 200),
                          ("GET", target, "", 0, 404)])
        headers = log[1]["headers"]
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(headers["x-amz-content-sha256"],
                         hashlib.sha256(b"12345").hexdigest())
        self.assertTrue(all(name == name.lower() for name in headers))
        self.assertEqual(self.s3.get_object(Bucket="log-bucket", Key="k +")[
            "Body"].read(), b"12345")

    def test_keep_alive_and_connection_ids(self):
        SERVICE.create_bucket("conn-bucket")
        SERVICE.put_object("conn-bucket", "k", b"0123456789")
        SERVICE.clear_requests()
        first = http.client.HTTPConnection("127.0.0.1", SERVICE.port, timeout=10)
        second = http.client.HTTPConnection("127.0.0.1", SERVICE.port,
                                            timeout=10)
        try:
            self.assertEqual(signed("HEAD", "/conn-bucket/k", connection=first)[0],
                             200)
            self.assertEqual(signed("GET", "/conn-bucket/k", connection=second),
                             (200, mock.ANY, b"0123456789"))
            self.assertEqual(signed("GET", "/conn-bucket/k", connection=first)[2],
                             b"0123456789", "GET after HEAD on one connection")
            self.assertEqual(signed("DELETE", "/conn-bucket/nope",
                                    connection=first)[0], 204)
            self.assertEqual(signed("GET", "/conn-bucket/k", connection=first)[0],
                             200, "request after 204 on one connection")
        finally:
            first.close()
            second.close()
        conns = [r["conn"] for r in SERVICE.requests()]
        self.assertEqual(len(conns), 5)
        self.assertEqual(conns[0], conns[2])
        self.assertEqual(conns[0], conns[3])
        self.assertEqual(conns[0], conns[4])
        self.assertNotEqual(conns[0], conns[1])

    def test_expect_continue_upload(self):
        SERVICE.create_bucket("expect-bucket")
        body = b"z" * 4096
        headers = sign("PUT", "/expect-bucket/k", body, {"Expect": "100-continue"})
        with socket.create_connection(("127.0.0.1", SERVICE.port),
                                      timeout=10) as sock:
            head = "PUT /expect-bucket/k HTTP/1.1\r\n" + "".join(
                f"{k}: {v}\r\n" for k, v in headers.items()) + \
                f"Content-Length: {len(body)}\r\n\r\n"
            sock.sendall(head.encode())
            interim = sock.recv(1024)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100"), interim)
            sock.sendall(body)
            reply = sock.recv(4096)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
        got = self.s3.get_object(Bucket="expect-bucket", Key="k")["Body"].read()
        self.assertEqual(got, body)

    def test_reset_scopes(self):
        SERVICE.create_bucket("kept-bucket")
        SERVICE.set_regions(None)
        SERVICE.set_omit_next_marker(True)
        SERVICE.set_omit_is_truncated(True)
        SERVICE.inject_fault(status=500)
        SERVICE.clear_requests()
        self.assertEqual(SERVICE.requests(), [])
        self.assertEqual(signed("GET", "/kept-bucket")[0], 500,
                         "clear_requests keeps faults")
        SERVICE.inject_fault(status=500)
        SERVICE.reset()
        self.assertEqual(SERVICE.requests(), [])
        for name in ("a", "b"):
            SERVICE.put_object("kept-bucket", name, b"v")
        status, _, body = signed("GET", "/kept-bucket?max-keys=1")
        self.assertEqual(status, 200, "reset clears faults")
        self.assertEqual(ET.fromstring(body).findtext(S3_NS + "NextMarker"), "a",
                         "reset clears options")
        self.assertEqual(ET.fromstring(body).findtext(S3_NS + "IsTruncated"), "true",
                         "reset clears options")
        self.assertEqual(len(ET.fromstring(signed("GET", "/?globalConfig=")[2])),
                         2, "reset restores the catalogue")
        SERVICE.reset(wipe=True)
        self.assertEqual(self.s3.list_buckets()["Buckets"], [])

    def test_control_rejects_bad_input(self):
        for name, value in [("fault", {"path": "("}), ("fault", {"status": "x"}),
                            ("stats", {}), ("nothing", {})]:
            with self.assertRaises(lumo_service.LumoServiceError,
                                   msg=(name, value)):
                SERVICE._control("POST", name, value)
        self.assertEqual(signed("GET", "/")[0], 200, "no fault was queued")


if __name__ == "__main__":
    started = time.monotonic()
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    print(f"{result.testsRun - len(result.failures) - len(result.errors)} "
          f"passed, {len(result.failures) + len(result.errors)} failed "
          f"({time.monotonic() - started:.1f} s)")
    sys.exit(0 if result.wasSuccessful() else 1)

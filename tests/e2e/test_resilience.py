"""A service and a network that fail: requests tried again with backoff, a
run slowed to a throttling service's rate, broken bodies resumed, stalls
bounded, and HTTPS to an endpoint of a private certificate authority."""

import hashlib
import os
import re
import socket
import tempfile
import threading
import time

import harness
from test_object_commands import ObjectTestCase

MIB = 1 << 20
# Objects and files above 5 MiB go in parts or ranges of 5 MiB.
SMALL_PARTS = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5", "LUMOCLI_PART_SIZE_MIB": "5"}


class BrokenBodyTest(ObjectTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.small = os.urandom(300 * 1024)
        cls.large = os.urandom(12 * MIB + 7)

    def test_a_broken_download_asks_for_the_rest_and_goes_on(self):
        self.s3.put_object(Bucket="bkt", Key="small.bin", Body=self.small)
        etag = '"' + hashlib.md5(self.small).hexdigest() + '"'
        for label, output in (("to a file", ["--output", "out.bin"]), ("to standard output", [])):
            with self.subTest(label):
                self.service.inject_fault(method="GET", path="^/bkt/small.bin$", cut_after=100000)
                r = self.run_cli("object", "get", "lumo://bkt/small.bin", *output)
                self.assertEqual(r.status, 0, r.err)
                got = self.read("out.bin") if output else r.stdout
                self.assertTrue(got == self.small, "the file differs from the object")
                first, rest = self.service.requests()
                self.assertNotIn("range", first["headers"])
                self.assertEqual(rest["headers"].get("range"), "bytes=100000-")
                self.assertEqual(rest["headers"].get("if-match"), etag)

    def test_a_broken_range_asks_for_its_own_rest(self):
        self.s3.put_object(Bucket="bkt", Key="large.bin", Body=self.large)
        # The plain GET gives the first part; one of the two ranges breaks.
        self.service.inject_fault(method="GET", path="^/bkt/large.bin$", skip=1,
                                  cut_after=MIB + 3)
        r = self.run_cli("object", "get", "lumo://bkt/large.bin", "--output", "out.bin",
                         env=SMALL_PARTS)
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.read("out.bin") == self.large, "the file differs from the object")
        ranges = [q["headers"].get("range") for q in self.service.requests()[1:]]
        asked = {f"bytes={5 * MIB}-{10 * MIB - 1}", f"bytes={10 * MIB}-{12 * MIB + 6}"}
        self.assertEqual(len(ranges), 3, ranges)
        self.assertTrue(asked <= set(ranges), ranges)
        (resumed,) = set(ranges) - asked
        first, last = map(int, resumed[len("bytes="):].split("-"))
        self.assertIn(first - MIB - 3, (5 * MIB, 10 * MIB))
        self.assertIn(last, (10 * MIB - 1, 12 * MIB + 6))

    def test_a_changed_object_is_not_pieced_together(self):
        self.s3.put_object(Bucket="bkt", Key="small.bin", Body=self.small)
        # The rest is refused as the object changed meanwhile (If-Match fails).
        self.service.inject_fault(method="GET", path="^/bkt/small.bin$", cut_after=1000)
        self.service.inject_fault(method="GET", path="^/bkt/small.bin$", status=412,
                                  code="PreconditionFailed",
                                  message="At least one of the pre-conditions you specified "
                                          "did not hold")
        r = self.run_cli("object", "get", "lumo://bkt/small.bin", "--output", "out.bin")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("PreconditionFailed", r.messages[-1][1])
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.bin")))

    def test_a_continuation_of_another_object_writes_nothing_to_standard_output(self):
        # The rest comes from a service that ignored If-Match: a 206 under
        # another ETag. Not a byte of it may follow the first 100000.
        self.s3.put_object(Bucket="bkt", Key="small.bin", Body=self.small)
        other = '"' + hashlib.md5(b"another object").hexdigest() + '"'
        self.service.inject_fault(method="GET", path="^/bkt/small.bin$", cut_after=100000)
        self.service.inject_fault(method="GET", path="^/bkt/small.bin$", serve=True,
                                  ignore_if_match=True, headers={"ETag": other})
        r = self.run_cli("object", "get", "lumo://bkt/small.bin")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("came from another object: its ETag is " + other, r.messages[-1][1])
        self.assertTrue(r.stdout == self.small[:100000],
                        f"{len(r.stdout)} bytes on standard output")
        first, rest = self.service.requests()
        self.assertEqual(rest["headers"].get("range"), "bytes=100000-")
        self.assertEqual(rest["status"], 206)

    def test_a_part_whose_upload_broke_is_sent_again(self):
        self.write("large.bin", self.large)
        self.service.inject_fault(method="PUT", query="^partNumber=2&", drop=True)
        r = self.run_cli("object", "put", "lumo://bkt/large.bin", "--input", "large.bin",
                         env=SMALL_PARTS)
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.obj("large.bin")[0] == self.large, "stored object differs")
        parts = [q["query"].split("&")[0] for q in self.service.requests()
                 if q["method"] == "PUT"]
        self.assertEqual(sorted(parts), ["partNumber=1", "partNumber=2", "partNumber=2",
                                         "partNumber=3"])
        sizes = [q["body_size"] for q in self.service.requests()
                 if q["query"].startswith("partNumber=2&")]
        self.assertEqual(sizes, [5 * MIB, 5 * MIB])


class RetryTest(ObjectTestCase):

    def test_a_failure_that_outlasts_the_attempts_keeps_its_text(self):
        # The text is the one of a single failed attempt; only the count grows.
        for attempts, env in ((5, {}), (3, {"AWS_MAX_ATTEMPTS": "3"}), (1, {"AWS_MAX_ATTEMPTS": "1"})):
            with self.subTest(attempts=attempts):
                self.service.reset()
                self.service.inject_fault(method="PUT", path="^/bkt/k$", status=500,
                                          code="InternalError", count=10)
                r = self.run_cli("object", "put", "lumo://bkt/k", "--content", "x", "--force",
                                 env=env)
                self.assertEqual(r.status, 1, r.err)
                level, line = r.messages[-1]
                self.assertEqual(level, "ERROR")
                self.assertTrue(line.startswith(
                    "s3client.PubObject(lumo://bkt/k, os.Stdin): InternalError: We encountered "
                    "an internal error. (status code 500, request id "), line)
                self.assertEqual(self.sent(), [("PUT", "/bkt/k")] * attempts)

    def test_answers_are_not_tried_again(self):
        self.service.inject_fault(method="PUT", path="^/bkt/k$", status=403, code="AccessDenied",
                                  message="Access Denied", count=10)
        r = self.run_cli("object", "put", "lumo://bkt/k", "--content", "x", "--force")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.sent(), [("PUT", "/bkt/k")])

    def test_retry_after_is_waited_for(self):
        self.service.inject_fault(method="PUT", path="^/bkt/k$", status=503, code="SlowDown",
                                  message="Please reduce your request rate.",
                                  headers={"Retry-After": "2"})
        started = time.monotonic()
        r = self.run_cli("object", "put", "lumo://bkt/k", "--content", "x", "--force")
        self.assertEqual(r.status, 0, r.err)
        self.assertGreater(time.monotonic() - started, 2)
        self.assertEqual(self.sent(), [("PUT", "/bkt/k")] * 2)

    def test_bad_settings_stop_at_start_up(self):
        cases = [
            ({"AWS_MAX_ATTEMPTS": "0"}, 'AWS_MAX_ATTEMPTS="0": the attempts a request may take '
                                        "in all must be a whole number from 1 (no retry) to 100"),
            ({"AWS_MAX_ATTEMPTS": "five"}, 'AWS_MAX_ATTEMPTS="five"'),
            ({"AWS_CA_BUNDLE": "/nonexistent/ca.pem"},
             'AWS_CA_BUNDLE="/nonexistent/ca.pem": No such file or directory'),
            ({"AWS_CA_BUNDLE": "/dev/null"}, 'AWS_CA_BUNDLE="/dev/null": not a regular file'),
            ({"LUMOCLI_STALL_TIMEOUT_S": "0"}, 'LUMOCLI_STALL_TIMEOUT_S: "0" is not a whole '
                                               "number of seconds from 1 to 3600"),
        ]
        for env, text in cases:
            with self.subTest(env=env):
                r = self.run_cli("list", env=env)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[-1][0], "FATAL", r.err)
                self.assertIn(text, r.messages[-1][1])
                self.assertEqual(self.sent(), [])


class CaBundleTest(ObjectTestCase):

    def test_a_bundle_without_a_pem_certificate_stops_at_start_up(self):
        import ssl
        import tls_ca
        ca, _, _ = tls_ca.make_ca_and_server_cert(self.work)
        with open(ca) as f:
            pem = f.read()
        files = {
            "empty.pem": b"",
            "garbage.pem": b"not a certificate at all\n",
            "der.crt": ssl.PEM_cert_to_DER_cert(pem),
            "broken.pem": b"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
        }
        refusals = {
            "empty.pem": "the file is empty; it must hold PEM certificates",
            "garbage.pem": "no PEM certificate in the file",
            "der.crt": "no PEM certificate in the file (a DER file must be converted to PEM)",
            "broken.pem": "no PEM certificate in the file",
        }
        for name, data in files.items():
            self.write(name, data)
        for name, why in refusals.items():
            with self.subTest(name):
                self.service.reset()
                path = os.path.join(self.work, name)
                r = self.run_cli("list", env={"AWS_CA_BUNDLE": path})
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[-1][0], "FATAL", r.err)
                self.assertIn(f'AWS_CA_BUNDLE="{path}": {why}', r.messages[-1][1])
                self.assertEqual(self.sent(), [])
        # A PEM bundle passes the start-up (the endpoint here is plain HTTP).
        r = self.run_cli("list", env={"AWS_CA_BUNDLE": ca})
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("bkt", r.out + r.err)


class ThrottledServiceTest(ObjectTestCase):

    def test_a_run_slows_down_to_what_the_service_admits(self):
        # 100 files each way through a service that admits 40 requests a
        # second, 5 at once, with 8 transfers in flight.
        n, rate = 100, 40
        os.makedirs(os.path.join(self.work, "up"))
        for i in range(n):
            self.write(f"up/f{i:02}.txt", f"file {i}\n".encode())
        self.service.set_throttle(rate, 5)
        up = self.run_cli("copy", "--jobs", "8", "--recursive", "up", "lumo://bkt")
        self.assertEqual(up.status, 0, up.err)
        down = self.run_cli("copy", "--jobs", "8", "lumo://bkt", "down")
        self.assertEqual(down.status, 0, down.err)
        refused = self.service.throttle_refused()
        self.service.set_throttle(None, 0)
        self.assertEqual(self.keys(), [f"f{i:02}.txt" for i in range(n)])
        for i in range(n):
            self.assertEqual(self.read(f"down/f{i:02}.txt"), f"file {i}\n".encode())
        # The run settles at the service's pace instead of sending each
        # request until it passes: a quarter of the objects at most are
        # refused once (measured: about a tenth).
        self.assertLess(refused, n // 2, f"{refused} requests refused")


class StalledServerTest(harness.TestCase):

    def test_a_server_that_never_answers_ends_the_command_within_its_bound(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        held = []

        def accept():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                held.append(conn)

        threading.Thread(target=accept, daemon=True).start()
        self.addCleanup(listener.close)
        self.home.write_config(endpoint=f"http://127.0.0.1:{listener.getsockname()[1]}",
                               region="cn-east-1")
        started = time.monotonic()
        # A stall ends an attempt; attempts stop once the request lasted two
        # stalls: about 4 s here, 2 minutes by default.
        r = self.run_cli("list", env={"LUMOCLI_STALL_TIMEOUT_S": "2"})
        took = time.monotonic() - started
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("Operation too slow", r.messages[-1][1])
        self.assertGreater(took, 3.5)
        self.assertLess(took, 8)
        self.assertEqual(len(held), 2, "attempts")


class StalledUploadTest(ObjectTestCase):
    """A service that stops reading a PutObject or UploadPart body."""

    STALL = {"LUMOCLI_STALL_TIMEOUT_S": "2"}

    def test_a_stalled_send_is_sent_again_from_its_start(self):
        data = os.urandom(12 * MIB + 5)
        self.write("up.bin", data)
        for label, query, env in (("PutObject", "^$", {}),
                                  ("UploadPart", "^partNumber=2&", SMALL_PARTS)):
            with self.subTest(label):
                self.service.reset()
                self.service.inject_fault(method="PUT", path="^/bkt/up.bin$", query=query,
                                          stop_reading_after=64 * 1024, stall_s=30)
                started = time.monotonic()
                r = self.run_cli("object", "put", "lumo://bkt/up.bin", "--input", "up.bin",
                                 "--force", env={**self.STALL, **env})
                took = time.monotonic() - started
                self.assertEqual(r.status, 0, r.err)
                self.assertTrue(self.obj("up.bin")[0] == data, "stored object differs")
                sent = [q for q in self.service.requests()
                        if q["method"] == "PUT" and re.search(query, q["query"])]
                self.assertEqual([bool(q.get("stalled")) for q in sent], [True, False])
                self.assertLess(took, 20, "one stall, then the body again")

    def test_a_service_that_never_reads_ends_the_command_within_its_bound(self):
        data = os.urandom(4 * MIB)
        self.write("up.bin", data)
        self.service.inject_fault(method="PUT", path="^/bkt/up.bin$", count=100,
                                  stop_reading_after=64 * 1024, stall_s=30)
        started = time.monotonic()
        r = self.run_cli("object", "put", "lumo://bkt/up.bin", "--input", "up.bin",
                         env=self.STALL)
        took = time.monotonic() - started
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("Operation too slow", r.messages[-1][1])
        stalled = [q for q in self.service.requests() if q.get("stalled")]
        # Two attempts that stall end the request, whatever the attempts left.
        self.assertEqual(len(stalled), 2)
        self.assertLess(took, 20)
        self.assertNotIn("up.bin", self.keys())


class PrivateCaTest(ObjectTestCase):

    @classmethod
    def setUpClass(cls):
        from lumo_service import LumoService
        import tls_ca
        if not harness.namespaces_available():
            return
        cls.tls_dir = tempfile.mkdtemp(prefix="lumo-tls-")
        cls.ca, chain, key = tls_ca.make_ca_and_server_cert(cls.tls_dir)
        os.chmod(cls.tls_dir, 0o755)
        os.chmod(cls.ca, 0o644)
        cls.service = LumoService(tls=(chain, key))
        cls.service.start()

    def setUp(self):
        super().setUp()
        self.home.write_config(endpoint=self.service.https_endpoint, region="cn-east-1")

    def test_https_takes_the_authorities_of_the_bundle(self):
        r = self.run_cli("list")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("SSL certificate problem: unable to get local issuer certificate",
                      r.messages[-1][1])
        r = self.run_cli("list", env={"AWS_CA_BUNDLE": self.ca})
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("bkt", r.out + r.err)

    def test_connections_of_a_run_resume_one_tls_session(self):
        os.makedirs(os.path.join(self.work, "up"))
        for i in range(40):
            self.write(f"up/f{i:02}.txt", b"x" * 100)
        before = self.service.tls_connections()
        r = self.run_cli("copy", "--jobs", "8", "--recursive", "up", "lumo://bkt",
                         env={"AWS_CA_BUNDLE": self.ca})
        self.assertEqual(r.status, 0, r.err)
        after = self.service.tls_connections()
        full = after["full"] - before["full"]
        resumed = after["resumed"] - before["resumed"]
        self.assertEqual(len(self.keys()), 40)
        # The first connection makes a full handshake; the others wait for
        # it and resume its session (measured: 1 or 2 full of 8, 4 of 8
        # under AddressSanitizer), where each would make its own without
        # the shared sessions.
        self.assertGreaterEqual(full, 1, after)
        self.assertGreaterEqual(resumed, 1, after)


if __name__ == "__main__":
    import unittest
    unittest.main()

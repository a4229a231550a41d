"""object put --input -: standard input read to its end, as one object or in parts."""

import hashlib
import os
import pty
import signal
import subprocess
import time
import unittest

import harness

MIB = 1 << 20
PART = 5 * MIB
# Parts of 5 MiB above a threshold of 5 MiB, so that several parts stay small.
SIZES_ENV = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5", "LUMOCLI_PART_SIZE_MIB": "5"}


def etag_of(data, threshold=PART, part=PART):
    """The ETag S3 gives data stored as lumocli stores it: plain MD5 up to the
    threshold, else the MD5 of the parts' MD5s and their count."""
    if len(data) <= threshold:
        return '"' + hashlib.md5(data).hexdigest() + '"'
    digests = [hashlib.md5(data[i:i + part]).digest() for i in range(0, len(data), part)]
    return f'"{hashlib.md5(b"".join(digests)).hexdigest()}-{len(digests)}"'


class StdinPutTest(harness.ServiceTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(11 * PART + 3)

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.service.create_bucket("bkt")
        self.home.env_defaults.update(SIZES_ENV)

    def uploads_left(self):
        return self.s3.list_multipart_uploads(Bucket="bkt").get("Uploads", [])

    def keys(self):
        return [o["Key"] for o in self.s3.list_objects(Bucket="bkt").get("Contents", [])]

    def test_sizes_through_a_pipe(self):
        cases = [("empty", 0), ("one byte", 1), ("threshold - 1", PART - 1),
                 ("threshold", PART), ("threshold + 1", PART + 1), ("two whole parts", 2 * PART),
                 ("three parts and a bit", 3 * PART + 7),
                 # More parts than buffers (5): each buffer is used again once sent.
                 ("twelve parts", 11 * PART + 3)]
        for label, size in cases:
            with self.subTest(label):
                data = self.data[:size]
                self.service.clear_requests()
                r = self.run_cli("object", "put", "--input", "-", f"lumo://bkt/s{size}.bin",
                                 stdin=data)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[0], ("INFO", f"Uploading object lumo://bkt/s{size}.bin"))
                self.assertIn(f'ETag: "\\"{etag_of(data)[1:-1]}\\""', r.messages[-1][1])
                got = self.s3.get_object(Bucket="bkt", Key=f"s{size}.bin")
                self.assertTrue(got["Body"].read() == data, label)
                self.assertEqual(got["ETag"], etag_of(data), label)
                parts = [q for q in self.service.requests() if "partNumber=" in q["query"]]
                self.assertEqual(len(parts), 0 if size <= PART else -(-size // PART), label)
                # Every part carries its MD5, which the service checks.
                self.assertTrue(all("content-md5" in q["headers"] for q in parts), label)
        self.assertEqual(self.uploads_left(), [])

    def test_content_type_key_and_a_file_named_dash(self):
        r = self.run_cli("object", "put", "--input", "-", "lumo://bkt/page.html", stdin=b"<p>")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.s3.head_object(Bucket="bkt", Key="page.html")["ContentType"],
                         "text/html")
        r = self.run_cli("object", "put", "--input", "-", "--key", "d/x", "--mime", "text/csv",
                         "lumo://bkt", stdin=b"a,b")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.s3.head_object(Bucket="bkt", Key="d/x")["ContentType"], "text/csv")
        # Standard input names no object: the key must be given.
        r = self.run_cli("object", "put", "--input", "-", "lumo://bkt", stdin=b"x")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages[0], ("WARN", "The name of object cannot be empty!"))
        # ./- is the file named "-", whatever standard input holds.
        self.home.write("-", "the file named dash")
        r = self.run_cli("object", "put", "--input", "./-", "lumo://bkt", stdin=b"stdin")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.s3.get_object(Bucket="bkt", Key="-")["Body"].read(),
                         b"the file named dash")
        # An existing object is kept without --force.
        r = self.run_cli("object", "put", "--input", "-", "lumo://bkt/d/x", stdin=b"new")
        self.assertEqual(r.status, 1)
        self.assertEqual(self.s3.get_object(Bucket="bkt", Key="d/x")["Body"].read(), b"a,b")

    def test_a_terminal_on_standard_input_is_refused(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        try:
            self.service.clear_requests()
            r = self.run_cli("object", "put", "--input", "-", "lumo://bkt/t", stdin=slave,
                             timeout=30)
        finally:
            os.close(slave)
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.messages, [(
            "WARN", "standard input is a terminal: --input - uploads what a pipe or a "
            "redirection gives, as in: tar c dir | lumocli object put --input - "
            "lumo://bucket/dir.tar")])
        self.assertEqual(self.service.requests(), [])

    def test_a_failed_part_aborts_the_upload(self):
        self.service.inject_fault(method="PUT", query="partNumber=3", status=403,
                                  code="AccessDenied", message="Access Denied")
        r = self.run_cli("object", "put", "--input", "-", "lumo://bkt/big.bin", stdin=self.data)
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("AccessDenied", r.messages[-1][1])
        self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
        self.assertEqual(self.uploads_left(), [])
        self.assertEqual(self.keys(), [])

    def test_an_interrupt_mid_stream_aborts_the_upload(self):
        # The writer of the pipe often dies of the same signal: the end of the
        # stream that follows is no end of the data.
        for sig, writer_dies in ((signal.SIGINT, False), (signal.SIGTERM, False),
                                 (signal.SIGINT, True)):
            with self.subTest(signal=sig.name, writer_dies=writer_dies):
                self.service.clear_requests()
                p = self.home.start("object", "put", "--input", "-", "lumo://bkt/live.bin",
                                    stdin=subprocess.PIPE)
                self.addCleanup(p.kill)
                # More than the threshold, then the stream stays open: the
                # upload has begun and waits for the rest.
                p.stdin.write(self.data[:PART + 1])
                p.stdin.flush()
                deadline = time.monotonic() + 20
                while not any(q["query"].startswith("partNumber=")
                              for q in self.service.requests()):
                    self.assertLess(time.monotonic(), deadline, "no part was sent")
                    time.sleep(0.01)
                sent = time.monotonic()
                p.send_signal(sig)
                if writer_dies:
                    p.stdin.close()
                    p.stdin = None  # communicate() must not write to it
                p.communicate(timeout=20)
                self.assertEqual(p.returncode, -sig)
                self.assertLess(time.monotonic() - sent, 3.0)
                self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
                self.assertEqual(self.uploads_left(), [])
                self.assertEqual(self.keys(), [])


if __name__ == "__main__":
    unittest.main()

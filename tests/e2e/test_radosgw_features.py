"""Streams, shared links, content types, sizes and plain logs against Ceph's
radosgw (Debian's ceph 16.2): object put --input -, object presign (fetched
with curl), copy --mime auto, bucket du and NO_COLOR, on a one-node cluster
started once for the module."""

import hashlib
import json
import os
import time
import unittest
from urllib.parse import parse_qs, urlsplit

import harness
from radosgw_service import Radosgw

MIB = 1 << 20
SMALL_PARTS = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5", "LUMOCLI_PART_SIZE_MIB": "5"}


class RadosgwFeaturesTest(harness.TestCase):

    server = None

    @classmethod
    def setUpClass(cls):
        # Fails (never skips) when radosgw is missing: scripts/setup.sh installs it.
        cls.server = Radosgw().start()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server = None

    def setUp(self):
        super().setUp()
        self.s3 = self.server.s3()
        for bucket in self.s3.list_buckets()["Buckets"]:
            name = bucket["Name"]
            for upload in self.s3.list_multipart_uploads(Bucket=name).get("Uploads", []):
                self.s3.abort_multipart_upload(Bucket=name, Key=upload["Key"],
                                               UploadId=upload["UploadId"])
            for page in self.s3.get_paginator("list_objects").paginate(Bucket=name):
                for obj in page.get("Contents", []):
                    self.s3.delete_object(Bucket=name, Key=obj["Key"])
            self.s3.delete_bucket(Bucket=name)
        self.home.write(".aws/credentials", harness.CREDENTIALS.format(
            key=self.server.access_key, secret=self.server.secret_key))
        self.home.write_config(endpoint=self.server.endpoint, region=self.server.region)
        self.s3.create_bucket(Bucket="rgw")

    def run_ok(self, *args, **kw):
        r = self.run_cli(*args, **kw)
        self.assertEqual(r.status, 0, (args, r.err))
        return r

    def test_put_from_standard_input(self):
        data = os.urandom(3 * 5 * MIB + 11)
        for size in (0, 1, 5 * MIB, 5 * MIB + 1, len(data)):
            with self.subTest(size=size):
                self.run_ok("object", "put", "--input", "-", f"lumo://rgw/s{size}",
                            stdin=data[:size], env=SMALL_PARTS)
                got = self.s3.get_object(Bucket="rgw", Key=f"s{size}")
                self.assertTrue(got["Body"].read() == data[:size])
                if size <= 5 * MIB:
                    self.assertEqual(got["ETag"], f'"{hashlib.md5(data[:size]).hexdigest()}"')
                else:
                    self.assertTrue(got["ETag"].endswith(f'-{-(-size // (5 * MIB))}"'),
                                    got["ETag"])
        self.assertEqual(self.s3.list_multipart_uploads(Bucket="rgw").get("Uploads", []), [])

    def test_presigned_urls_fetched_with_curl(self):
        for key in ("hello.txt", "a b+c/ü.txt"):
            self.s3.put_object(Bucket="rgw", Key=key, Body=key.encode())
            url = self.run_ok("object", "presign", "lumo://rgw/" + key).out.strip()
            self.assertEqual(harness.curl_get(url), (200, key.encode()), key)
            self.assertEqual(parse_qs(urlsplit(url).query)["X-Amz-Expires"], ["3600"])
        url = self.run_ok("object", "presign", "lumo://rgw/hello.txt", "--expires", "1").out
        time.sleep(2.2)
        status, body = harness.curl_get(url.strip())
        self.assertEqual(status, 403, body)
        self.assertIn(b"AccessDenied", body)
        fresh = self.run_ok("object", "presign", "lumo://rgw/hello.txt").out.strip()
        status, body = harness.curl_get(fresh.replace("X-Amz-Expires=3600", "X-Amz-Expires=3000"))
        self.assertEqual(status, 403, body)
        self.assertIn(b"SignatureDoesNotMatch", body)

    def test_mime_auto_on_upload_and_copy(self):
        tree = {"index.html": "text/html", "css/main.css": "text/css",
                "img/logo.png": "image/png", "blob.lumoext": "application/octet-stream"}
        work = os.path.join(self.home.root, "work")
        for rel in tree:
            os.makedirs(os.path.dirname(os.path.join(work, "site", rel)), exist_ok=True)
            with open(os.path.join(work, "site", rel), "w") as f:
                f.write(rel)
        self.run_ok("copy", "--recursive", "--mime", "auto", "site", "lumo://rgw", cwd=work)
        self.s3.create_bucket(Bucket="rgw-plain")
        self.run_ok("copy", "--recursive", "site", "lumo://rgw-plain", cwd=work)
        self.s3.put_object(Bucket="rgw", Key="report", Body=b"r", Metadata={"owner": "ann"})
        self.run_ok("copy", "--mime", "auto", "lumo://rgw/report", "lumo://rgw/report.css")
        for rel, want in tree.items():
            self.assertEqual(self.s3.head_object(Bucket="rgw", Key=rel)["ContentType"], want)
            self.assertEqual(self.s3.head_object(Bucket="rgw-plain", Key=rel)["ContentType"],
                             "application/octet-stream")
        head = self.s3.head_object(Bucket="rgw", Key="report.css")
        self.assertEqual((head["ContentType"], head["Metadata"]), ("text/css", {"owner": "ann"}))

    def test_bucket_du(self):
        sizes = {"a.txt": 10, "d/x": 2000, "d/y/z": 3 * MIB, "e/q": 1}
        for key, size in sizes.items():
            self.s3.put_object(Bucket="rgw", Key=key, Body=b"x" * size)
        r = self.run_ok("bucket", "du", "lumo://rgw", "--delimiter", "/")
        self.assertEqual(r.out, "2\t3147728\t3.0 MiB\tlumo://rgw/d/\n"
                                "1\t1\t1 B\tlumo://rgw/e/\n"
                                "4\t3147739\t3.0 MiB\tlumo://rgw/\n")
        self.assertEqual(self.run_ok("bucket", "du", "lumo://rgw/d/y/").out,
                         "1\t3145728\t3.0 MiB\tlumo://rgw/d/y/\n")
        r = self.run_cli("bucket", "du", "lumo://rgw-missing")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertIn("NoSuchBucket", r.messages[-1][1])

    def test_no_color(self):
        r = self.run_cli("bucket", "du", "lumo://rgw-missing", env={"NO_COLOR": "1"})
        self.assertEqual(r.status, 1)
        self.assertNotIn("\x1b", r.err)
        self.assertRegex(r.err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d - \[INFO\] - Measuring ")
        self.assertIn("\x1b[0;35m", self.run_cli("bucket", "du", "lumo://rgw-missing").err)

    def test_no_sign_request_on_a_public_bucket(self):
        self.s3.create_bucket(Bucket="open", ACL="public-read")
        self.s3.put_object(Bucket="open", Key="pub/a.txt", Body=b"for anyone", ACL="public-read")
        self.s3.put_object(Bucket="rgw", Key="private.txt", Body=b"mine")
        # No credentials file and no keys: the debug dump shows every request's headers.
        os.remove(os.path.join(self.home.aws, "credentials"))
        self.home.write_config(endpoint=self.server.endpoint, region=self.server.region,
                               debug=True)
        listed = self.run_ok("--no-sign-request", "bucket", "list", "open", "--json")
        self.assertEqual([json.loads(l)["key"] for l in listed.out.splitlines()], ["pub/a.txt"])
        target = os.path.join(self.home.path, "a.txt")
        got = self.run_ok("--no-sign-request", "copy", "lumo://open/pub/a.txt", target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"for anyone")
        for r in (listed, got):
            self.assertIn("GET /open", r.err)
            self.assertNotIn("authorization", r.err.lower())
        # A private bucket refuses an unsigned request.
        refused = self.run_cli("--no-sign-request", "bucket", "list", "rgw")
        self.assertEqual(refused.status, 1)
        self.assertIn("AccessDenied", refused.err)


if __name__ == "__main__":
    unittest.main()

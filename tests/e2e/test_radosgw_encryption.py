"""What objects carry, against Ceph's radosgw (Debian's ceph 16.2): customer
keys (SSE-C, which its test settings take over plain HTTP on loopback) on
every request of a put, get, ranged get, multipart upload, ranged download
and copy with a source key; SSE-KMS on its testing key backend; headers,
metadata, tags and the file's time read back through botocore."""

import base64
import hashlib
import os
import unittest

import botocore.exceptions

import harness
from radosgw_service import KMS_KEY_ID, Radosgw
from refusing_proxy import RefusingProxy

MIB = 1 << 20
SMALL_PARTS = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5", "LUMOCLI_PART_SIZE_MIB": "5"}
FILE_NS = 1_600_000_000_123_456_789


class RadosgwEncryptionTest(harness.TestCase):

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
            for page in self.s3.get_paginator("list_objects").paginate(Bucket=name):
                for obj in page.get("Contents", []):
                    self.s3.delete_object(Bucket=name, Key=obj["Key"])
            self.s3.delete_bucket(Bucket=name)
        self.home.write(".aws/credentials", harness.CREDENTIALS.format(
            key=self.server.access_key, secret=self.server.secret_key))
        self.home.write_config(endpoint=self.server.endpoint, region=self.server.region)
        self.s3.create_bucket(Bucket="rgw")
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(self.work)
        self.keys = {}
        for name in ("key", "other"):
            self.keys[name] = os.urandom(32)
            with open(os.path.join(self.work, name + ".bin"), "wb") as f:
                f.write(self.keys[name])
        self.small = os.urandom(1000)
        self.big = os.urandom(11 * MIB + 5)
        for rel, data in (("small.bin", self.small), ("big.bin", self.big)):
            path = os.path.join(self.work, rel)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=(FILE_NS, FILE_NS))

    def run_ok(self, *args, env=None):
        r = self.run_cli(*args, cwd=self.work, env=env)
        self.assertEqual(r.status, 0, (args, r.err))
        return r

    def read(self, rel):
        with open(os.path.join(self.work, rel), "rb") as f:
            return f.read()

    def customer(self, name):
        """botocore's arguments for the customer key of that name."""
        return {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": self.keys[name]}

    def test_customer_keys_on_every_request_of_the_object(self):
        key_md5 = base64.b64encode(hashlib.md5(self.keys["key"]).digest()).decode()
        for rel, data in (("small.bin", self.small), ("big.bin", self.big)):
            with self.subTest(rel):
                self.run_ok("copy", "--sse-c-key-file", "key.bin", rel, "lumo://rgw/" + rel,
                            env=SMALL_PARTS)
                head = self.s3.head_object(Bucket="rgw", Key=rel, **self.customer("key"))
                self.assertEqual((head["SSECustomerAlgorithm"], head["SSECustomerKeyMD5"]),
                                 ("AES256", key_md5))
                self.assertEqual(head["Metadata"], {"mtime": "1600000000.123456789"})
                got = self.s3.get_object(Bucket="rgw", Key=rel, **self.customer("key"))
                self.assertTrue(got["Body"].read() == data)
                # Without the key, the service keeps the object to itself.
                with self.assertRaises(botocore.exceptions.ClientError):
                    self.s3.head_object(Bucket="rgw", Key=rel)
                # Down again: a large one in ranges, each with the key.
                self.run_ok("copy", "--sse-c-key-file", "key.bin", "lumo://rgw/" + rel,
                            "down-" + rel, env=SMALL_PARTS)
                self.assertTrue(self.read("down-" + rel) == data)
                self.assertEqual(os.stat(os.path.join(self.work, "down-" + rel)).st_mtime_ns,
                                 FILE_NS)
                self.run_ok("object", "get", "--sse-c-key-file", "key.bin", "--output",
                            "got-" + rel, "lumo://rgw/" + rel, env=SMALL_PARTS)
                self.assertTrue(self.read("got-" + rel) == data)
                r = self.run_ok("object", "get", "--sse-c-key-file", "key.bin", "--range",
                                "10,19", "lumo://rgw/" + rel)
                self.assertTrue(r.stdout == data[10:20])
                info = self.run_ok("object", "info", "--sse-c-key-file", "key.bin",
                                   "lumo://rgw/" + rel).messages[-1][1]
                self.assertIn('SSECustomerAlgorithm: "AES256"', info)
                self.assertIn(f'SSECustomerKeyMD5: "{key_md5}"', info)
                # A wrong key, or none, is refused and leaves no file.
                for flags in (["--sse-c-key-file", "other.bin"], []):
                    r = self.run_cli("object", "get", *flags, "--output", "wrong-" + rel,
                                     "lumo://rgw/" + rel, cwd=self.work)
                    self.assertEqual(r.status, 1, (flags, r.err))
                    self.assertFalse(os.path.exists(os.path.join(self.work, "wrong-" + rel)))

    def test_copies_with_a_source_key(self):
        self.run_ok("copy", "--sse-c-key-file", "key.bin", "big.bin", "lumo://rgw/src",
                    env=SMALL_PARTS)
        # radosgw's shortfall (botocore meets the same): a CopyObject of an
        # object encrypted with a customer key is NotImplemented, whatever the
        # destination's key, and an UploadPartCopy takes only the source's own
        # key for the destination. So the copy in one request fails as the
        # service answers, and the ranged copy (through a proxy that refuses
        # the single copy) works with the same key and fails, aborted, with
        # another.
        r = self.run_cli("copy", "--sse-c-source-key-file", "key.bin", "--sse-c-key-file",
                         "key.bin", "lumo://rgw/src", "lumo://rgw/whole", cwd=self.work)
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("NotImplemented", r.messages[-1][1])
        with RefusingProxy(("127.0.0.1", self.server.port)) as proxy:
            self.home.write_config(endpoint=proxy.endpoint, region=self.server.region)
            self.run_ok("copy", "--sse-c-source-key-file", "key.bin", "--sse-c-key-file",
                        "key.bin", "--metadata", "note=copied", "lumo://rgw/src",
                        "lumo://rgw/ranged", env=SMALL_PARTS)
            r = self.run_cli("copy", "--sse-c-source-key-file", "key.bin", "--sse-c-key-file",
                             "other.bin", "lumo://rgw/src", "lumo://rgw/rekeyed",
                             env=SMALL_PARTS, cwd=self.work)
        self.home.write_config(endpoint=self.server.endpoint, region=self.server.region)
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("The calculated MD5 hash of the key did not match", r.messages[-1][1])
        self.assertEqual(proxy.refused, 2)
        self.assertEqual(self.s3.list_multipart_uploads(Bucket="rgw").get("Uploads", []), [])
        got = self.s3.get_object(Bucket="rgw", Key="ranged", **self.customer("key"))
        self.assertTrue(got["Body"].read() == self.big)
        # The copy in parts keeps the record it was made with.
        self.assertTrue(got["Metadata"].pop("lumo-upload", "").startswith(
            f"size={len(self.big)};etag="), got["Metadata"])
        self.assertEqual(got["Metadata"], {"mtime": "1600000000.123456789", "note": "copied"})
        # Without the source's key there is nothing to copy from.
        r = self.run_cli("copy", "--sse-c-source-key-file", "other.bin", "lumo://rgw/src",
                         "lumo://rgw/nope", cwd=self.work)
        self.assertEqual(r.status, 1, r.err)
        self.assertNotIn("nope", [o["Key"] for o in
                                  self.s3.list_objects(Bucket="rgw").get("Contents", [])])

    def test_kms_keys_of_the_testing_backend(self):
        for rel, data in (("small.bin", self.small), ("big.bin", self.big)):
            with self.subTest(rel):
                self.run_ok("copy", "--sse", "aws:kms", "--sse-kms-key-id", KMS_KEY_ID, rel,
                            "lumo://rgw/kms-" + rel, env=SMALL_PARTS)
                head = self.s3.head_object(Bucket="rgw", Key="kms-" + rel)
                self.assertEqual((head["ServerSideEncryption"], head["SSEKMSKeyId"]),
                                 ("aws:kms", KMS_KEY_ID))
                self.run_ok("copy", "lumo://rgw/kms-" + rel, "kms-" + rel, env=SMALL_PARTS)
                self.assertTrue(self.read("kms-" + rel) == data)

    def test_headers_metadata_and_tags(self):
        self.run_ok("object", "put", "--input", "small.bin", "--metadata", "color=deep blue",
                    "--metadata", "label=caf\u00e9", "--cache-control", "no-store",
                    "--content-disposition", "inline", "--content-language", "fr",
                    "--tag", "team=storage ops", "--tag", "eq=a=b", "--storage", "STANDARD",
                    "--acl", "public-read", "lumo://rgw/k")
        head = self.s3.head_object(Bucket="rgw", Key="k")
        self.assertEqual((head["CacheControl"], head["ContentDisposition"],
                          head["ContentLanguage"]), ("no-store", "inline", "fr"))
        self.assertEqual(head["Metadata"]["color"], "deep blue")
        self.assertEqual(head["Metadata"]["mtime"], "1600000000.123456789")
        tags = self.s3.get_object_tagging(Bucket="rgw", Key="k")["TagSet"]
        self.assertEqual({t["Key"]: t["Value"] for t in tags},
                         {"team": "storage ops", "eq": "a=b"})
        info = self.run_ok("object", "info", "--tags", "lumo://rgw/k").messages[-1][1]
        self.assertIn('"label": "caf\u00e9"', info)
        self.assertIn('Value: "storage ops"', info)


if __name__ == "__main__":
    unittest.main()

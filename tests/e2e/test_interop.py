"""The commands plain S3 serves, run against s3rver, a second S3 server, with awkward keys."""

import os
import re
import unittest

import harness
from interop_table import data, read_tree, s3_order, uri, write_tree
from s3rver_service import ACCESS_KEY, SECRET_KEY, S3rver


# Each key is an object name and, below a local root, the same relative path.
# s3rver lists keys in the order of its file names (key + suffix), which for
# these keys is S3's byte-wise order.
KEYS = [
    "plain.txt",
    "a b.txt",
    "a+b.txt",  # "+" must not turn into a blank on the way
    "p%41",  # "p%41" and "p%2541" are two objects; neither is the decoded form of the other
    "p%2541",
    "what?.txt",
    "hash#tag",
    "café.txt",
    "日本/語.txt",
    "nested/deep/path/x.bin",
]

# s3rver decodes x-amz-copy-source with JavaScript's decodeURI, which leaves the
# escapes of reserved characters (%2B, %3F, %23, ...) as they are, so it looks
# for a source such as "a%2Bb.txt" and answers NoSuchKey. S3 decodes them.
S3RVER_UNDECODED = re.compile(r"[;?:@&=+$,#]")


class InteropTestCase(harness.TestCase):
    """A fresh home whose credentials and config.json point at s3rver, emptied before each test."""

    server = None

    @classmethod
    def setUpClass(cls):
        # Fails (never skips) when s3rver is not installed: scripts/setup.sh installs it.
        cls.server = S3rver().start()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server = None

    def setUp(self):
        super().setUp()
        self.server.wipe()
        self.home.write(".aws/credentials",
                        harness.CREDENTIALS.format(key=ACCESS_KEY, secret=SECRET_KEY))
        self.home.write_config(endpoint=self.server.endpoint, region="cn-east-1")
        self.s3 = self.server.s3()
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(self.work)

    def run_ok(self, *args, **kw):
        r = self.run_cli(*args, **kw)
        self.assertEqual(r.status, 0, (args, r.err))
        return r

    def seed(self, bucket, keys=KEYS):
        self.s3.create_bucket(Bucket=bucket)
        for key in keys:
            self.s3.put_object(Bucket=bucket, Key=key, Body=data(key))

    def keys(self, bucket):
        pages = self.s3.get_paginator("list_objects").paginate(Bucket=bucket)
        return [o["Key"] for page in pages for o in page.get("Contents", [])]

    def body(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def assertObjects(self, bucket, objects):
        """The bucket holds exactly these objects: keys, or {key: contents} (default data(key))."""
        if not isinstance(objects, dict):
            objects = {key: data(key) for key in objects}
        self.assertEqual(self.keys(bucket), s3_order(objects))
        for key, contents in objects.items():
            self.assertEqual(self.body(bucket, key), contents, key)


class ServiceAndBucketTest(InteropTestCase):

    def test_bucket_lifecycle_and_list(self):
        for name in ("interop-one", "interop-two"):
            r = self.run_ok("bucket", "new", name)
            self.assertEqual(r.messages, [("INFO", f"Creating new bucket lumo://{name}"),
                                          ("INFO", "OK")])
        r = self.run_ok("list")
        self.assertEqual(r.messages, [("INFO", "OK")])
        blocks = re.findall(r'\{\n  Name:"([^"\n]*)"\n\}\n', r.raw_err)
        self.assertEqual("".join('{\n  Name:"%s"\n}\n' % b for b in blocks), r.raw_err)
        self.assertEqual(sorted(blocks), ["interop-one", "interop-two"])

        # s3rver sends no X-Amz-Region or storage class: the region is the
        # bucket's location (empty: us-east-1), outside the catalogue, so the
        # endpoint shown is the one in use.
        r = self.run_ok("bucket", "info", "lumo://interop-one")
        self.assertEqual(r.messages, [
            ("INFO", "Exploring bucket lumo://interop-one"),
            ("INFO", f'OK\n{{\n\t"endpoint": "{self.server.endpoint}",\n\t"region": '
                     '"us-east-1",\n\t"storage": ""\n}')])

        self.s3.put_object(Bucket="interop-one", Key="a b.txt", Body=b"x")
        r = self.run_cli("bucket", "remove", "interop-one")
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.messages[-1][1], r"^s3client\.DeleteBucket\(.*\): BucketNotEmpty: ")
        r = self.run_ok("bucket", "remove", "interop-two")
        self.assertEqual(r.messages, [("INFO", "Removing bucket lumo://interop-two"),
                                      ("WARN", "No Content")])
        self.assertEqual([b["Name"] for b in self.s3.list_buckets()["Buckets"]], ["interop-one"])

    def test_info_of_a_missing_bucket(self):
        r = self.run_cli("bucket", "info", "interop-none")
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.messages[-1][1], r"^s3client\.HeadBucket\(.*\): NotFound: ")


class BucketListingTest(InteropTestCase):

    def setUp(self):
        super().setUp()
        self.seed("interop")
        listing = self.s3.list_objects(Bucket="interop")["Contents"]
        self.etags = {o["Key"]: o["ETag"] for o in listing}

    def entries(self, keys):
        return "".join(f"{k} ({self.etags[k]})\n" for k in keys)

    def test_list_without_max_keys_shows_every_object(self):
        r = self.run_ok("bucket", "list", "lumo://interop")
        self.assertEqual(r.messages, [("INFO", "Listing objects of lumo://interop"),
                                      ("INFO", "OK!\n{\n\tNextMarker: ,\n\tIsTruncated: false\n}")])
        self.assertEqual(r.raw_err, self.entries(s3_order(KEYS)))

    def test_awkward_prefixes_and_markers_reach_the_server_intact(self):
        for prefix in ("a+", "a ", "p%", "p%2", "what?", "hash#", "café", "日本/"):
            with self.subTest(prefix=prefix):
                r = self.run_ok("bucket", "list", "interop", "--prefix", prefix,
                                "--max-keys", "100")
                want = [k for k in s3_order(KEYS) if k.startswith(prefix)]
                self.assertTrue(want, prefix)
                self.assertEqual(r.raw_err, self.entries(want))

        # Pages of three, each from the last key shown: every key comes back once.
        # Without a delimiter s3rver, like S3, sends no NextMarker.
        seen, marker = [], ""
        for _ in range(len(KEYS)):
            r = self.run_ok("bucket", "list", "interop", "--max-keys", "3", "--marker", marker)
            page = re.findall(r"^(.*) \(\"[0-9a-f]{32}\"\)$", r.raw_err, re.M)
            seen += page
            truncated = r.messages[1][1].endswith("IsTruncated: true\n}")
            flag = "true" if truncated else "false"
            self.assertEqual(r.messages[1][1],
                             f"OK!\n{{\n\tNextMarker: ,\n\tIsTruncated: {flag}\n}}")
            if not truncated:
                break
            marker = page[-1]
        self.assertEqual(seen, s3_order(KEYS))

    def test_delimiter_groups_common_prefixes(self):
        r = self.run_ok("bucket", "list", "interop", "--delimiter", "/", "--max-keys", "1000")
        top = [k for k in s3_order(KEYS) if "/" not in k]
        # S3 would also answer the common prefix "nested/". s3rver walks its
        # folders no deeper than one level below the prefix, so a prefix whose
        # objects all lie deeper ("nested/deep/path/x.bin") is left out.
        self.assertEqual(r.raw_err, '{\n  Prefix: "日本/"\n}\n' + self.entries(top))
        r = self.run_ok("bucket", "list", "interop", "--delimiter", "/", "--prefix", "日本/",
                        "--max-keys", "1000")
        self.assertEqual(r.raw_err, self.entries(["日本/語.txt"]))

    def test_clean_removes_exactly_the_prefix(self):
        left = list(KEYS)
        for prefix in ("a+", "p%2", "nested/", "日本/"):
            with self.subTest(prefix=prefix):
                gone = [k for k in s3_order(left) if k.startswith(prefix)]
                r = self.run_ok("bucket", "clean", "lumo://interop", "--prefix", prefix)
                self.assertEqual(r.messages[0], ("INFO", "Cleaning objects of bucket "
                                                         f"lumo://interop with prefix {prefix}"))
                removing = [m for level, m in r.messages if m.startswith("Removing object ")]
                self.assertEqual(removing, [f"Removing object lumo://interop/{k}" for k in gone])
                self.assertNotIn("ERROR", [level for level, _ in r.messages], r.err)
                left = [k for k in left if k not in gone]
                self.assertObjects("interop", left)


class ObjectTest(InteropTestCase):

    def test_put_info_get_remove_each_key(self):
        self.s3.create_bucket(Bucket="interop")
        source = os.path.join(self.work, "source")
        for key in KEYS:
            with self.subTest(key=key):
                with open(source, "wb") as f:
                    f.write(data(key))
                r = self.run_ok("object", "put", uri("interop", key), "--input", source)
                self.assertEqual(r.messages[0], ("INFO", f"Uploading object lumo://interop/{key}"))
                self.assertEqual(self.keys("interop"), [key])
                got = self.s3.get_object(Bucket="interop", Key=key)
                self.assertEqual(got["Body"].read(), data(key))
                self.assertEqual(got["ContentType"], "text/plain" if key.endswith(".txt")
                                 else "application/octet-stream")

                r = self.run_ok("object", "info", uri("interop", key))
                self.assertIn(f"ContentLength: {len(data(key))}", r.messages[-1][1])
                etag = self.s3.head_object(Bucket="interop", Key=key)["ETag"].strip('"')
                self.assertIn(etag, r.messages[-1][1])

                r = self.run_ok("object", "get", uri("interop", key))
                self.assertEqual(r.stdout, data(key))
                target = os.path.join(self.work, "got")
                self.run_ok("object", "get", uri("interop", key), "--output", target, "--force")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), data(key))

                self.run_ok("object", "remove", uri("interop", key))
                self.assertEqual(self.keys("interop"), [])


class CopyTest(InteropTestCase):

    def test_local_to_service(self):
        src = os.path.join(self.work, "tree")
        write_tree(src, KEYS)
        self.s3.create_bucket(Bucket="interop-tree")
        self.run_ok("copy", "--recursive", src, "lumo://interop-tree")
        self.assertObjects("interop-tree", KEYS)

        self.s3.create_bucket(Bucket="interop-named")
        self.s3.create_bucket(Bucket="interop-base")
        for key in KEYS:
            with self.subTest(key=key):
                self.run_ok("copy", os.path.join(src, key), uri("interop-named", "named/" + key))
                self.run_ok("copy", os.path.join(src, key), "lumo://interop-base")
        self.assertObjects("interop-named", {"named/" + k: data(k) for k in KEYS})
        self.assertObjects("interop-base", {os.path.basename(k): data(k) for k in KEYS})

    def test_service_to_local(self):
        self.seed("interop")
        for i, key in enumerate(KEYS):
            with self.subTest(key=key):
                target = os.path.join(self.work, f"single-{i}")
                self.run_ok("copy", uri("interop", key), target)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), data(key))

        out = os.path.join(self.work, "bucket")
        self.run_ok("copy", "lumo://interop", out)
        self.assertEqual(read_tree(out), {k: data(k) for k in KEYS})

    def test_service_to_service_single_objects(self):
        self.seed("interop-src")
        self.s3.create_bucket(Bucket="interop-dst")
        copied = {}
        for key in KEYS:
            with self.subTest(key=key):
                r = self.run_cli("copy", uri("interop-src", key),
                                 uri("interop-dst", "copies/" + key))
                if S3RVER_UNDECODED.search(key):
                    # s3rver's shortfall (see S3RVER_UNDECODED): the source is not found.
                    self.assertEqual(r.status, 1, r.err)
                    self.assertIn("NoSuchKey: ", r.messages[-1][1])
                    self.assertNotIn("copies/" + key, self.keys("interop-dst"))
                else:
                    self.assertEqual(r.status, 0, r.err)
                    self.assertEqual(self.body("interop-dst", "copies/" + key), data(key))
                    copied["copies/" + key] = data(key)
        self.assertObjects("interop-dst", copied)

    def test_service_to_service_bucket(self):
        self.seed("interop-src")
        self.s3.create_bucket(Bucket="interop-dst")
        # The keys s3rver cannot copy (see S3RVER_UNDECODED) are left out: the
        # first failed copy would end the run.
        self.run_ok("copy", "--exclude", S3RVER_UNDECODED.pattern, "lumo://interop-src",
                    "lumo://interop-dst")
        self.assertObjects("interop-dst", [k for k in KEYS if not S3RVER_UNDECODED.search(k)])
        self.assertObjects("interop-src", KEYS)

    def test_local_to_local(self):
        src = os.path.join(self.work, "tree")
        write_tree(src, KEYS)
        dst = os.path.join(self.work, "copy")
        self.run_ok("copy", "--recursive", src, dst)
        self.assertEqual(read_tree(dst), {k: data(k) for k in KEYS})
        for i, key in enumerate(KEYS):
            with self.subTest(key=key):
                target = os.path.join(self.work, f"single-{i}")
                self.run_ok("copy", os.path.join(src, key), target)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), data(key))


if __name__ == "__main__":
    unittest.main()

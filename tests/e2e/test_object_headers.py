"""What objects carry: --metadata, the representation headers, --storage,
--tag, --acl and --sse on every command that writes objects, COPY and REPLACE
on copies on the service (ranged ones included), the file's own time as the
mtime metadata entry both ways, object info, and the refusals before any
request. Checked on the wire (the test service's log) and back through boto3."""

import email.header
import os
import re
import unittest
from urllib.parse import parse_qsl

import harness

MIB = 1 << 20
# Files above 5 MiB go in parts of 5 MiB.
SMALL_PARTS = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "5", "LUMOCLI_PART_SIZE_MIB": "5"}
# A time with nanoseconds that the file system keeps, and one of another tool.
FILE_NS = 1_600_000_000_123_456_789
CAFE = "caf\u00e9 = cr\u00e8me"

# The flags of every case, and what each must give the object.
FLAGS = ["--metadata", "color=deep blue", "--metadata", f"label={CAFE}",
         "--metadata", "formula=a=b", "--cache-control", "max-age=3600, public",
         "--content-disposition", 'attachment; filename="report 1.pdf"',
         "--content-encoding", "identity", "--content-language", "fr-CA",
         "--storage", "STANDARD_IA", "--tag", "team=storage ops", "--tag", "eq=x=y",
         "--tag", f"word={CAFE}", "--acl", "public-read", "--sse", "AES256"]
WIRE = {"x-amz-meta-color": "deep blue", "x-amz-meta-formula": "a=b",
        "cache-control": "max-age=3600, public",
        "content-disposition": 'attachment; filename="report 1.pdf"',
        "content-encoding": "identity", "content-language": "fr-CA",
        "x-amz-storage-class": "STANDARD_IA", "x-amz-acl": "public-read",
        "x-amz-server-side-encryption": "AES256"}
TAGS = {"team": "storage ops", "eq": "x=y", "word": CAFE}


def decoded(value):
    """A header value with its RFC 2047 encoded words decoded, as a reader does."""
    return str(email.header.make_header(email.header.decode_header(value)))


class ObjectHeadersTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        for bucket in ("site", "mirror"):
            self.service.create_bucket(bucket)
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(os.path.join(self.work, "tree", "sub"))
        for rel, size in (("one.bin", 100), ("tree/a.txt", 10), ("tree/sub/b.txt", 20),
                          ("big.bin", 11 * MIB + 3)):
            path = os.path.join(self.work, rel)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            os.utime(path, ns=(FILE_NS, FILE_NS))

    def run_ok(self, *args, env=None, cwd=None):
        r = self.run_cli(*args, cwd=cwd or self.work, env=env)
        self.assertEqual(r.status, 0, (args, r.err))
        return r

    def writes(self, key):
        """The headers of each request that wrote key (PUT or POST ?uploads)."""
        return [r["headers"] for r in self.service.requests()
                if r["path"].endswith("/" + key) and
                (r["method"] == "PUT" and "partNumber" not in r["query"] or
                 r["method"] == "POST" and r["query"].startswith("uploads"))]

    def assertCarries(self, bucket, key, label, mtime=True, record=None):
        head = self.s3.head_object(Bucket=bucket, Key=key)
        want_meta = {"color": "deep blue", "label": CAFE, "formula": "a=b"}
        if mtime:
            want_meta["mtime"] = "1600000000.123456789"
        got_meta = {k: decoded(v) for k, v in head["Metadata"].items()}
        if record:
            # An upload in parts from a file keeps what it was made of, with a
            # digest of what it carries.
            self.assertRegex(got_meta.pop("lumo-upload", ""),
                             "^" + re.escape(record) + ";head=[0-9a-f]{16}$", label)
        self.assertEqual(got_meta, want_meta, label)
        self.assertEqual(
            (head["CacheControl"], head["ContentDisposition"], head["ContentEncoding"],
             head["ContentLanguage"], head.get("StorageClass"), head.get("ServerSideEncryption")),
            ("max-age=3600, public", 'attachment; filename="report 1.pdf"', "identity", "fr-CA",
             "STANDARD_IA", "AES256"), label)
        tags = self.s3.get_object_tagging(Bucket=bucket, Key=key)["TagSet"]
        self.assertEqual({t["Key"]: t["Value"] for t in tags}, TAGS, label)
        grants = self.s3.get_object_acl(Bucket=bucket, Key=key)["Grants"]
        self.assertIn(("http://acs.amazonaws.com/groups/global/AllUsers", "READ"),
                      [(g["Grantee"].get("URI"), g["Permission"]) for g in grants], label)

    def test_every_writing_command_sends_the_flags_and_the_object_keeps_them(self):
        cases = [
            ("put --content", ["object", "put", "--content", "x", *FLAGS, "lumo://site/k"],
             "k", False, None),
            ("put --input", ["object", "put", "--input", "one.bin", *FLAGS, "lumo://site/k"],
             "k", True, None),
            ("put --input in parts", ["object", "put", "--input", "big.bin", *FLAGS,
                                      "lumo://site/k"], "k", True, SMALL_PARTS),
            ("put --input -", ["object", "put", "--input", "-", *FLAGS, "lumo://site/k"],
             "k", False, None),
            ("copy of a file", ["copy", *FLAGS, "one.bin", "lumo://site/k"], "k", True, None),
            ("copy in parts", ["copy", *FLAGS, "big.bin", "lumo://site/k"], "k", True,
             SMALL_PARTS),
            ("copy --recursive", ["copy", "--recursive", *FLAGS, "tree", "lumo://site"],
             "sub/b.txt", True, None),
            ("sync", ["sync", *FLAGS, "tree", "lumo://site/s/"], "s/sub/b.txt", True, None),
        ]
        for label, args, key, mtime, env in cases:
            with self.subTest(label):
                self.service.reset(wipe=True)
                for bucket in ("site", "mirror"):
                    self.service.create_bucket(bucket)
                r = self.run_cli(*args, cwd=self.work, env=env, stdin=b"streamed")
                self.assertEqual(r.status, 0, (label, r.err))
                writes = self.writes(key)
                self.assertEqual(len(writes), 1, (label, writes))
                sent = writes[0]
                for name, value in WIRE.items():
                    self.assertEqual(sent.get(name), value, (label, name))
                self.assertEqual(decoded(sent["x-amz-meta-label"]), CAFE, label)
                self.assertTrue(sent["x-amz-meta-label"].startswith("=?UTF-8?B?"), label)
                self.assertEqual(dict(parse_qsl(sent["x-amz-tagging"])), TAGS, label)
                self.assertEqual("x-amz-meta-mtime" in sent, mtime, label)
                record = (f"size={11 * MIB + 3};mtime=1600000000123456789;part={5 * MIB}"
                          if env else None)
                self.assertCarries("site", key, label, mtime=mtime, record=record)

    def test_object_info_shows_what_the_object_carries(self):
        self.run_ok("object", "put", "--input", "one.bin", *FLAGS, "lumo://site/k")
        r = self.run_ok("object", "info", "--tags", "lumo://site/k")
        text = r.messages[-1][1]
        for line in ('CacheControl: "max-age=3600, public"', 'ContentLanguage: "fr-CA"',
                     '"color": "deep blue"', f'"label": "{CAFE}"',
                     '"mtime": "1600000000.123456789"', 'ServerSideEncryption: "AES256"',
                     'StorageClass: "STANDARD_IA"', 'Key: "team"', 'Value: "storage ops"',
                     f'Value: "{CAFE}"'):
            self.assertIn(line, text)
        self.assertNotIn("TagSet", self.run_ok("object", "info", "lumo://site/k").messages[-1][1])

    def test_refused_before_any_request(self):
        key = os.path.join(self.work, "key.bin")
        short = os.path.join(self.work, "short.bin")
        with open(key, "wb") as f:
            f.write(b"k" * 32)
        with open(short, "wb") as f:
            f.write(b"k" * 31)
        cases = [
            (["--cache-control", "max-age=1\r\nx-evil: 1"], "control character \\x0d"),
            (["--metadata", "note=bell\x07"], "control character \\x07"),
            (["--tag", "t=tab\there"], "control character \\x09"),
            (["--metadata", "big=" + "x" * 2030], "more than the 2048"),
            (["--metadata", "novalue"], 'invalid --metadata "novalue": want KEY=VALUE'),
            (["--metadata", "bad name=1"], "a metadata name is letters"),
            (["--content-language", "fran\u00e7ais"], "a header value must be ASCII"),
            (["--sse", "rot13"], "want AES256 or aws:kms"),
            (["--sse-kms-key-id", "k1"], "--sse-kms-key-id names the key of --sse aws:kms"),
            (["--sse", "AES256", "--sse-c-key-file", key], "exclude each other"),
            (["--acl", "everyone"], 'invalid --acl "everyone"'),
            (["--sse-c-key-file", short], "a customer key is 32 bytes (AES-256), not 31"),
        ]
        commands = [(["object", "put", "--content", "x"], ["lumo://site/k"]),
                    (["copy"], ["one.bin", "lumo://site/k"]),
                    (["sync"], ["tree", "lumo://site/s/"])]
        for flags, message in cases:
            for command, places in commands:
                with self.subTest(flags=flags, command=command[0]):
                    self.service.clear_requests()
                    r = self.run_cli(*command, *flags, *places, cwd=self.work)
                    self.assertEqual(r.status, 1, r.err)
                    self.assertIn(message, r.messages[-1][1])
                    self.assertEqual(self.service.requests(), [])
        # 2 KiB of names and values, the mtime entry of the file included, fit.
        self.run_ok("object", "put", "--input", "one.bin", "--metadata",
                    "big=" + "x" * (2048 - 3 - 25), "lumo://site/fits")
        self.assertEqual(len(self.s3.head_object(Bucket="site", Key="fits")["Metadata"]), 2)

    def test_a_customer_key_never_goes_in_the_clear_off_this_machine(self):
        key = os.path.join(self.work, "key.bin")
        with open(key, "wb") as f:
            f.write(os.urandom(32))
        # 0.0.0.0 is no loopback address by name; nothing listens on the port.
        self.home.write_config(endpoint=f"http://0.0.0.0:{harness.closed_port()}",
                               region="cn-east-1")
        for args in (["object", "put", "--content", "x", "lumo://site/k"],
                     ["object", "get", "lumo://site/k"], ["object", "info", "lumo://site/k"],
                     ["copy", "lumo://site/k", "lumo://mirror/k"],
                     ["sync", "tree", "lumo://site/"]):
            with self.subTest(args[:2]):
                r = self.run_cli(*args[:-1], "--sse-c-key-file", key, args[-1], cwd=self.work)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn("is plain HTTP, so the key would travel in the clear",
                              r.messages[-1][1])
        # The run's own endpoint decides, not config.json's: a loopback file
        # does not let the key go to another host named for one run.
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        r = self.run_cli("--endpoint-url", f"http://0.0.0.0:{harness.closed_port()}", "object",
                         "put", "--content", "x", "--sse-c-key-file", key, "lumo://site/k")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("is plain HTTP, so the key would travel in the clear", r.messages[-1][1])
        # On loopback the headers go, on every request that touches the object.
        self.run_ok("object", "put", "--input", "big.bin", "--sse-c-key-file", key,
                    "lumo://site/k", env=SMALL_PARTS)
        touching = [r for r in self.service.requests() if r["path"] == "/site/k"]
        self.assertGreaterEqual(len(touching), 4)  # HEAD, create, 3 parts, complete
        for r in touching:
            if r["method"] == "POST" and "uploadId" in r["query"]:
                continue  # the completion names the upload, not the object's bytes
            self.assertEqual(r["headers"].get("x-amz-server-side-encryption-customer-algorithm"),
                             "AES256", (r["method"], r["query"]))

    def test_the_files_time_travels_both_ways(self):
        self.run_ok("copy", "--recursive", "tree", "lumo://site")
        self.run_ok("copy", "one.bin", "lumo://site/one.bin")
        self.run_ok("copy", "lumo://site", "down")
        self.run_ok("object", "get", "lumo://site/one.bin", "--output", "got.bin")
        for rel in ("down/a.txt", "down/sub/b.txt", "down/one.bin", "got.bin"):
            self.assertEqual(os.stat(os.path.join(self.work, rel)).st_mtime_ns, FILE_NS, rel)
        # An object another tool stored with the same convention.
        self.s3.put_object(Bucket="site", Key="other.txt", Body=b"o",
                           Metadata={"mtime": "1500000000.5"})
        self.run_ok("copy", "lumo://site/other.txt", "other.txt")
        self.assertEqual(os.stat(os.path.join(self.work, "other.txt")).st_mtime_ns,
                         1_500_000_000_500_000_000)
        # Copies then syncs find nothing to do, either way.
        summary = "0 transferred, {} unchanged, 0 deleted, 0 failed"
        r = self.run_ok("sync", "tree", "lumo://site/")
        self.assertIn(summary.format(2), r.messages[-1][1])
        self.run_ok("sync", "lumo://site/", "synced")
        for rel in ("synced/a.txt", "synced/other.txt"):
            self.assertNotEqual(os.stat(os.path.join(self.work, rel)).st_mtime_ns, 0)
        r = self.run_ok("sync", "lumo://site/", "down")
        self.assertIn("1 transferred, 3 unchanged", r.messages[-1][1])  # other.txt was new
        r = self.run_ok("sync", "lumo://site/", "down")
        self.assertIn(summary.format(4), r.messages[-1][1])
        # A file changed since the object was stored goes again.
        with open(os.path.join(self.work, "down", "a.txt"), "wb") as f:
            f.write(b"0123456789")
        os.utime(os.path.join(self.work, "down", "a.txt"), ns=(FILE_NS - 10**9, FILE_NS - 10**9))
        r = self.run_ok("sync", "lumo://site/", "down")
        self.assertIn("1 transferred, 3 unchanged", r.messages[-1][1])

    def test_copies_on_the_service_keep_or_replace_what_the_source_carries(self):
        for ranged in (False, True):
            with self.subTest(ranged=ranged):
                body = os.urandom(11 * MIB if ranged else 10)
                self.s3.put_object(Bucket="site", Key="src", Body=body, ContentType="text/csv",
                                   CacheControl="no-cache", ContentLanguage="de",
                                   Metadata={"a": "1", "b": "2"}, Tagging="t1=x&t2=y")
                self.service.set_single_request_limit(5 * MIB if ranged else None)
                self.run_ok("copy", "--force", "lumo://site/src", "lumo://mirror/kept",
                            env=SMALL_PARTS)
                self.run_ok("copy", "--force", "--metadata", "b=3", "--metadata", "c=4",
                            "--cache-control", "max-age=60", "--tag", "t2=z",
                            "--storage", "STANDARD_IA", "lumo://site/src",
                            "lumo://mirror/replaced", env=SMALL_PARTS)
                kept = self.s3.head_object(Bucket="mirror", Key="kept")
                replaced = self.s3.head_object(Bucket="mirror", Key="replaced")
                # A copy in parts keeps the record it was made with.
                for head in (kept, replaced):
                    self.assertEqual(head["Metadata"].pop("lumo-upload", "").startswith(
                        f"size={len(body)};etag="), ranged)
                self.assertEqual(
                    (kept["ContentType"], kept["CacheControl"], kept["ContentLanguage"],
                     kept["Metadata"]), ("text/csv", "no-cache", "de", {"a": "1", "b": "2"}))
                self.assertEqual(
                    (replaced["ContentType"], replaced["CacheControl"],
                     replaced["ContentLanguage"], replaced["Metadata"],
                     replaced.get("StorageClass")),
                    ("text/csv", "max-age=60", "de", {"a": "1", "b": "3", "c": "4"},
                     "STANDARD_IA"))
                for key, want in (("kept", {"t1": "x", "t2": "y"}),
                                  ("replaced", {"t1": "x", "t2": "z"})):
                    tags = self.s3.get_object_tagging(Bucket="mirror", Key=key)["TagSet"]
                    self.assertEqual({t["Key"]: t["Value"] for t in tags}, want, key)
                    got = self.s3.get_object(Bucket="mirror", Key=key)["Body"].read()
                    self.assertTrue(got == body, key)
                copies = [r for r in self.service.requests()
                          if r["headers"].get("x-amz-copy-source") and r["path"].endswith("/kept")]
                if not ranged:
                    self.assertEqual(copies[0]["headers"].get("x-amz-metadata-directive"), None)
                replacing = [r["headers"] for r in self.service.requests()
                             if r["path"].endswith("/replaced") and r["method"] in ("PUT", "POST")
                             and "partNumber" not in r["query"] and "uploadId" not in r["query"]]
                if not ranged:
                    self.assertEqual(replacing[-1].get("x-amz-metadata-directive"), "REPLACE")
                    self.assertEqual(replacing[-1].get("x-amz-tagging-directive"), "REPLACE")
                self.service.reset(wipe=True)
                for bucket in ("site", "mirror"):
                    self.service.create_bucket(bucket)


if __name__ == "__main__":
    unittest.main()

"""copy in all four directions against the local lumo test service."""

import datetime
import glob
import os
import re
import unittest

import harness

AUDIT_LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) - \[([A-Za-z]+)\] - (.*)$")


def make_tree(root, files, links=(), dirs=()):
    """Creates files {rel: bytes}, symbolic links {rel: target} and empty dirs."""
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    for rel, target in dict(links).items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        os.symlink(target, p)
    for rel in dirs:
        os.makedirs(os.path.join(root, rel), exist_ok=True)


class CopyTestCase(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.audit_dir = os.path.join(self.home.root, "audit")
        os.makedirs(self.audit_dir)
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1",
                               auditlog=self.audit_dir)
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(self.work)
        self.s3 = self.service.s3()

    def audit(self):
        """(level, message) lines of the run's single audit file."""
        files = glob.glob(os.path.join(self.audit_dir, "*"))
        self.assertEqual(len(files), 1, files)
        lines = []
        with open(files[0], encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("\x1b", text)
        for line in text.splitlines():
            m = AUDIT_LINE.match(line)
            self.assertIsNotNone(m, line)
            lines.append((m.group(2), m.group(3)))
        return lines

    def keys(self, bucket):
        pages = self.s3.get_paginator("list_objects").paginate(Bucket=bucket)
        return sorted(o["Key"] for page in pages for o in page.get("Contents", []))

    def body(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def sent(self, method):
        """Requests of the given method sent by lumocli (seeding through boto3 left out)."""
        return [r for r in self.service.requests() if r["method"] == method
                and not r["headers"].get("user-agent", "").startswith("Boto3")]


class UploadTest(CopyTestCase):

    def test_recursive_upload_of_a_tree(self):
        self.service.create_bucket("up-bucket")
        src = os.path.join(self.work, "site")
        make_tree(src, {"index.html": b"<h1>", "css/a.css": b"a{}", "css/B.css": b"b",
                        "z/deep/x.bin": b"\x00\x01", "tmp/keep.txt": b"k", "a.b": b"ab"},
                  links={"link-file": "index.html", "link-dir": "css"}, dirs=["empty/inner"])
        self.service.clear_requests()
        r = self.run_cli("copy", "--jobs", "1", "--recursive", "--exclude", "^tmp$", src, "lumo://up-bucket")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1],
                         ("INFO", f"Helpers.Local2lumoCopy({src}, lumo://up-bucket): OK!"))
        want_order = ["a.b", "css/B.css", "css/a.css", "index.html", "tmp/keep.txt",
                      "z/deep/x.bin"]
        self.assertEqual([p["path"] for p in self.sent("PUT")],
                         ["/up-bucket/" + k for k in want_order])
        for p in self.sent("PUT"):
            self.assertEqual(p["headers"].get("content-type"), "application/octet-stream")
        self.assertEqual(self.keys("up-bucket"), sorted(want_order))
        self.assertEqual(self.body("up-bucket", "z/deep/x.bin"), b"\x00\x01")
        self.assertEqual(self.audit(), [
            ("INFO", f"copy({src}/{k}, lumo://up-bucket/{k}): OK!") for k in want_order])

    def test_directory_needs_recursive_and_a_bucket_root(self):
        self.service.create_bucket("up-bucket")
        src = os.path.join(self.work, "d")
        make_tree(src, {"f": b"x"})
        r = self.run_cli("copy", src, "lumo://up-bucket")
        self.assertEqual(r.status, 1)
        text = f"{src} is a directory (not copied). Please using --recursive option."
        self.assertEqual(r.messages[-1],
                         ("ERROR", f"Helpers.Local2lumoCopy({src}, lumo://up-bucket): {text}"))
        self.assertEqual(r.raw_err, text + "\n")
        r = self.run_cli("copy", "-recursive", src, "lumo://up-bucket/some/key")
        self.assertEqual(r.status, 1)
        self.assertIn(f"{src} is a directory and lumo://up-bucket/some/key is an object (not copied).",
                      r.raw_err)
        self.assertEqual(self.sent("PUT"), [])

    def test_single_file_keys(self):
        self.service.create_bucket("up-bucket")
        make_tree(self.work, {"dir/photo.jpg": b"jpg"})
        for dst, key in [("lumo://up-bucket", "photo.jpg"), ("lumo://up-bucket/folder/", "folder/"),
                         ("lumo://up-bucket/named.bin", "named.bin")]:
            r = self.run_cli("cp", "--exclude", "photo", "dir/photo.jpg", dst, cwd=self.work)
            self.assertEqual(r.status, 0, (dst, r.err))
            self.assertEqual(self.body("up-bucket", key), b"jpg", dst)
        shown = [m for l, m in r.messages if l == "INFO"][-1]
        self.assertEqual(shown, "Helpers.Local2lumoCopy(dir/photo.jpg, lumo://up-bucket/named.bin): OK!")

    def test_named_pipe_never_hangs_the_run(self):
        self.service.create_bucket("up-bucket")
        src = os.path.join(self.work, "p")
        make_tree(src, {"a.txt": b"a", "z.txt": b"z"})
        os.mkfifo(os.path.join(src, "m-pipe"))
        # Both walks report it, copy the rest and fail counting it.
        r = self.run_cli("copy", "--jobs", "1", "--recursive", src, "lumo://up-bucket", timeout=60)
        self.assertEqual(r.status, 1)
        self.assertIn("a named pipe, not a regular file (not copied)", r.err)
        self.assertEqual(r.raw_err, "1 file was not copied\n")
        self.assertEqual(self.keys("up-bucket"), ["a.txt", "z.txt"])
        r = self.run_cli("copy", "--recursive", src, os.path.join(self.work, "q"), timeout=60)
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.raw_err, "1 file was not copied\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "q"))), ["a.txt", "z.txt"])

    def test_existing_objects_of_a_named_bucket_are_replaced(self):
        self.service.create_bucket("up-bucket")
        self.service.put_object("up-bucket", "f.txt", b"old")
        make_tree(self.work, {"f.txt": b"new"})
        r = self.run_cli("copy", "f.txt", "lumo://up-bucket", cwd=self.work)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.body("up-bucket", "f.txt"), b"new")
        # A destination bucket that does not exist is no refusal: the upload itself fails.
        r = self.run_cli("copy", "f.txt", "lumo://no-such-bucket/f.txt", cwd=self.work)
        self.assertEqual(r.status, 1)
        level, msg = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(msg.startswith("Helpers.Local2lumoCopy(f.txt, lumo://no-such-bucket/f.txt): "
                                       "NoSuchBucket: "), msg)

    def test_failing_object_stops_the_walk(self):
        self.service.create_bucket("up-bucket")
        src = os.path.join(self.work, "t")
        make_tree(src, {"1.txt": b"1", "2.txt": b"2", "3.txt": b"3"})
        self.service.inject_fault(method="PUT", path=r"/2\.txt$", status=403, code="AccessDenied",
                                  message="Access Denied", count=5)
        r = self.run_cli("copy", "--jobs", "1", "--recursive", src, "lumo://up-bucket")
        self.assertEqual(r.status, 1)
        self.assertEqual(self.keys("up-bucket"), ["1.txt"])
        audit = self.audit()
        self.assertEqual(audit[0], ("INFO", f"copy({src}/1.txt, lumo://up-bucket/1.txt): OK!"))
        level, msg = audit[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(msg.startswith(f"copy({src}/2.txt, lumo://up-bucket/2.txt): AccessDenied: "
                                       "Access Denied (status code 403"), msg)
        self.assertEqual(len(audit), 2)


class DownloadTest(CopyTestCase):
    max_attempts = 2  # counts the requests of faults: one retry

    def test_bucket_with_prefix_into_nested_paths(self):
        self.service.create_bucket("down-bucket")
        for key in ["photos/2016/a.jpg", "photos/b.jpg", "other/c.jpg", "photos/../../escape"]:
            self.service.put_object("down-bucket", key, key.encode())
        out = os.path.join(self.work, "out")
        r = self.run_cli("copy", "--prefix", "photos/", "lumo://down-bucket", out)
        # The key that would climb out is passed over, warned about and counted.
        self.assertEqual(r.status, 1, r.err)
        self.assertIn(("WARN", f"copy(lumo://down-bucket/photos/../../escape, {out}/photos/../../"
                               "escape): the key does not map to a local path of its own "
                               "(not copied)"), r.messages)
        self.assertEqual(r.messages[-1], ("ERROR", f"Helpers.Lumo2localCopy(lumo://down-bucket, "
                                                   f"{out}): 1 object was not copied"))
        got = sorted(os.path.relpath(os.path.join(d, f), out)
                     for d, _, fs in os.walk(out) for f in fs)
        self.assertEqual(got, ["photos/2016/a.jpg", "photos/b.jpg"])
        self.assertFalse(os.path.exists(os.path.join(self.work, "escape")))
        with open(os.path.join(out, "photos/2016/a.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"photos/2016/a.jpg")
        listing = [p for p in self.sent("GET") if p["path"] == "/down-bucket"]
        self.assertEqual(len(listing), 1)
        self.assertIn("prefix=photos%2F", listing[0]["query"])

    def test_pages_of_100_without_next_marker(self):
        self.service.create_bucket("many-bucket")
        for i in range(250):
            self.service.put_object("many-bucket", f"k{i:03d}", b"x")
        self.service.set_omit_next_marker(True)
        self.service.clear_requests()
        out = os.path.join(self.work, "many")
        r = self.run_cli("copy", "--jobs", "1", "lumo://many-bucket", out)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(len(os.listdir(out)), 250)
        listings = [p for p in self.sent("GET") if p["path"] == "/many-bucket"]
        self.assertEqual(len(listings), 3)
        self.assertIn("marker=k099", listings[1]["query"])
        pages = [m for l, m in self.audit() if m.startswith("OK! ")]
        self.assertEqual(pages, ["OK! {NextMarker: k099, IsTruncated: true}",
                                 "OK! {NextMarker: k199, IsTruncated: true}"])
        self.assertEqual(len(self.sent("GET")), 253)
        self.assertEqual(len({p["conn"] for p in self.service.requests()}), 1)

    def test_one_object_to_the_named_file_and_failures_keep_existing_files(self):
        self.service.create_bucket("down-bucket")
        self.service.put_object("down-bucket", "doc.txt", b"new content")
        target = os.path.join(self.work, "doc.txt")
        with open(target, "wb") as f:
            f.write(b"old content that is longer")
        r = self.run_cli("copy", "lumo://down-bucket/doc.txt", target)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages[-1], ("WARN", f"The destination of {target} has been existed!"))
        self.assertEqual(r.raw_err, "The destination of copy has been existed!\n")
        r = self.run_cli("copy", "--force", "lumo://down-bucket/doc.txt", target)
        self.assertEqual(r.status, 0, r.err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"new content")
        # A download that fails leaves the existing file as it was and no stray file.
        self.service.inject_fault(method="GET", path=r"/doc\.txt$", status=500, count=2)
        r = self.run_cli("copy", "--force", "lumo://down-bucket/doc.txt", target)
        self.assertEqual(r.status, 1)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"new content")
        self.assertEqual(os.listdir(self.work), ["doc.txt"])


class ServiceToServiceTest(CopyTestCase):

    def test_bucket_copy_with_prefix_and_exclude(self):
        self.service.create_bucket("src-bucket")
        self.service.create_bucket("dst-bucket")
        for key in ["photos/a.jpg", "photos/b.tmp", "photos/x y.jpg", "docs/c.txt"]:
            self.service.put_object("src-bucket", key, key.encode())
        r = self.run_cli("cp", "--jobs", "1", "--prefix", "photos/", "--exclude", r"\.tmp$",
                         "lumo://src-bucket", "lumo://dst-bucket")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys("dst-bucket"), ["photos/a.jpg", "photos/x y.jpg"])
        self.assertEqual(self.body("dst-bucket", "photos/x y.jpg"), b"photos/x y.jpg")
        sources = [p["headers"]["x-amz-copy-source"] for p in self.sent("PUT")
                   if "x-amz-copy-source" in p["headers"]]
        # Encoded segment by segment like the request path.
        self.assertEqual(sources, ["/src-bucket/photos/a.jpg", "/src-bucket/photos/x%20y.jpg"])
        self.assertEqual(self.audit(), [
            ("INFO", "copy(lumo://src-bucket/photos/a.jpg, lumo://dst-bucket/photos/a.jpg): OK!"),
            ("INFO", "copy(lumo://src-bucket/photos/x y.jpg, lumo://dst-bucket/photos/x y.jpg): OK!")])

    def test_object_copy_and_the_force_rule(self):
        self.service.create_bucket("src-bucket")
        self.service.create_bucket("dst-bucket")
        self.service.put_object("src-bucket", "a.txt", b"A")
        self.service.put_object("dst-bucket", "dir/", b"")
        r = self.run_cli("cp", "lumo://src-bucket/a.txt", "lumo://dst-bucket/dir/")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages[-1],
                         ("WARN", "The destination of lumo://dst-bucket/dir/ has been existed!"))
        r = self.run_cli("cp", "--force", "lumo://src-bucket/a.txt", "lumo://dst-bucket/dir/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1], ("INFO", "Helpers.Lumo2lumoCopy(lumo://src-bucket/a.txt, "
                                                  "lumo://dst-bucket/dir): OK!"))
        self.assertEqual(self.body("dst-bucket", "dir/"), b"A")
        r = self.run_cli("cp", "lumo://src-bucket", "lumo://dst-bucket/key")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.raw_err, "lumo://src-bucket is a bucket and lumo://dst-bucket/key is an "
                                    "object (not copied).\n")

    def test_missing_source_object(self):
        self.service.create_bucket("src-bucket")
        r = self.run_cli("cp", "lumo://src-bucket/photos/", "lumo://src-bucket/x")
        self.assertEqual(r.status, 1)
        text = "The requested object is missing or you do not have access right!"
        self.assertEqual(r.messages[-1], ("ERROR", "Helpers.ParseAndCheckLumoUri(?, "
                                                   f"lumo://src-bucket/photos/): {text}"))
        self.assertEqual(r.raw_err, text + "\n")


class LocalCopyTest(CopyTestCase):

    def test_recursive_copy_recreates_links(self):
        src = os.path.join(self.work, "data")
        make_tree(src, {"x/y.txt": b"y", "top.txt": b"t"},
                  links={"x/rel-link": "y.txt", "outside": "/etc/hostname", "nowhere": "../missing"},
                  dirs=["empty"])
        dst = os.path.join(self.work, "backup")
        r = self.run_cli("copy", "--recursive", "./data/", "backup", cwd=self.work)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1],
                         ("INFO", "Helpers.LocalCopy(./data/, backup, true, ?): OK!"))
        with open(os.path.join(dst, "x/y.txt"), "rb") as f:
            self.assertEqual(f.read(), b"y")
        self.assertEqual(os.readlink(os.path.join(dst, "x/rel-link")), "y.txt")
        self.assertEqual(os.readlink(os.path.join(dst, "outside")), "/etc/hostname")
        self.assertEqual(os.readlink(os.path.join(dst, "nowhere")), "../missing")
        self.assertTrue(os.path.isdir(os.path.join(dst, "empty")))
        self.assertEqual(sorted(m for _, m in self.audit()), sorted([
            f"copy({src}/top.txt, {dst}/top.txt): OK!", f"copy({src}/x/y.txt, {dst}/x/y.txt): OK!"]))

    def test_identical_files_are_refused_and_kept(self):
        make_tree(self.work, {"f.txt": b"precious"})
        os.link(os.path.join(self.work, "f.txt"), os.path.join(self.work, "hard.txt"))
        os.symlink("f.txt", os.path.join(self.work, "soft.txt"))
        for dst in ["f.txt", "./f.txt", "hard.txt", "soft.txt"]:
            r = self.run_cli("copy", "--force", "f.txt", dst, cwd=self.work)
            self.assertEqual(r.status, 1, dst)
            self.assertEqual(r.raw_err, f"f.txt and {dst} are identical (not copied).\n", dst)
            with open(os.path.join(self.work, "f.txt"), "rb") as f:
                self.assertEqual(f.read(), b"precious", dst)
        r = self.run_cli("copy", "f.txt", "g.txt", cwd=self.work)
        self.assertEqual(r.messages[-1], ("INFO", "Helpers.LocalCopy(f.txt, g.txt, false, ?): OK!"))

    def test_force_rule_for_local_destinations(self):
        make_tree(self.work, {"a.txt": b"new", "b.txt": b"old old"}, dirs=["adir"])
        r = self.run_cli("copy", "a.txt", "adir", cwd=self.work)
        self.assertEqual((r.status, r.messages[-1]),
                         (1, ("WARN", "The destination of adir has been existed!")))
        r = self.run_cli("copy", "--force", "a.txt", "b.txt", cwd=self.work)
        self.assertEqual(r.status, 0, r.err)
        with open(os.path.join(self.work, "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")


class CopyArgumentsAndAuditTest(CopyTestCase):

    def test_one_argument_shows_help_and_makes_no_audit_file(self):
        r = self.run_cli("copy", "only-one")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages, [("WARN", "Both source and destination are required of copy!")])
        self.assertTrue(r.out.startswith("NAME:\n   lumocli copy - "), r.out)
        self.assertEqual(r.raw_err, "Both source and destination are required of copy!\n")
        self.assertEqual(os.listdir(self.audit_dir), [])

    def test_missing_local_source_logs_nothing_but_makes_the_audit_file(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        r = self.run_cli("copy", "LUMO://b/k", "lumo://whatever-bucket")
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual((r.status, r.messages), (1, []))
        self.assertEqual(r.raw_err, "Missing source of copy!\n")
        (name,) = os.listdir(self.audit_dir)
        self.assertRegex(name, r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log$")
        stamp = datetime.datetime.strptime(name, "%Y-%m-%dT%H-%M-%S.log").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= stamp <= after, (before, stamp, after))
        self.assertEqual(self.audit(), [])

    def test_invalid_pattern_copies_nothing(self):
        self.service.create_bucket("up-bucket")
        make_tree(self.work, {"a.txt": b"a"})
        r = self.run_cli("copy", "--exclude", "(a", "a.txt", "lumo://up-bucket", cwd=self.work)
        self.assertEqual(r.status, 1)
        level, msg = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(msg.startswith("regexp.Compile((a): "), msg)
        self.assertEqual(self.sent("PUT"), [])

    def test_without_audit_directory_no_file_is_written(self):
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        make_tree(self.work, {"a.txt": b"a"})

        def files():
            return {os.path.join(d, f) for d, _, fs in os.walk(self.home.root) for f in fs}

        before = files()
        r = self.run_cli("copy", "a.txt", "b.txt", cwd=self.work)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(files() - before, {os.path.join(self.work, "b.txt")})

    def test_unopenable_audit_directory_stops_the_run(self):
        missing = os.path.join(self.home.root, "no-such-dir")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", auditlog=missing)
        make_tree(self.work, {"a.txt": b"a"})
        r = self.run_cli("copy", "a.txt", "b.txt", cwd=self.work)
        self.assertEqual(r.status, 1)
        level, msg = r.messages[-1]
        self.assertEqual(level, "FATAL")
        self.assertTrue(msg.startswith(f"Init audit logger with Failed to open log file {missing}/"),
                        msg)
        self.assertFalse(os.path.exists(os.path.join(self.work, "b.txt")))


if __name__ == "__main__":
    unittest.main()

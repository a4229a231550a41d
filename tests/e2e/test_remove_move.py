"""object remove of many keys, bucket remove --force, move and the deletion
guards, against the local lumo test service."""

import hashlib
import json
import os
import signal
import time
import unittest

import harness
from lumo_service import LumoService


class RemoveTestCase(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.service.create_bucket("bkt")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket="bkt")

    def keys(self, bucket="bkt"):
        """Every key of the bucket, listed with boto3 (not with lumocli)."""
        keys, kw = [], {}
        while True:
            page = self.service.s3().list_objects_v2(Bucket=bucket, **kw)
            keys += [o["Key"] for o in page.get("Contents", [])]
            if not page.get("IsTruncated"):
                return keys
            kw = {"ContinuationToken": page["NextContinuationToken"]}

    def put(self, *keys, bucket="bkt"):
        for key in keys:
            self.service.put_object(bucket, key, key.encode())

    def sent(self, method, query=None):
        return [r for r in self.service.requests()
                if r["method"] == method and (query is None or query in r.get("query", ""))]


class RemoveManyTest(RemoveTestCase):

    def test_several_keys_in_one_request(self):
        self.put("a", "b/c", "d e+f", "keep")
        self.service.clear_requests()
        r = self.run_cli("object", "remove", "lumo://bkt/a", "b/c", "lumo://bkt/d e+f")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["keep"])
        self.assertEqual(len(self.sent("POST", "delete")), 1)
        self.assertEqual(self.sent("DELETE"), [])
        self.assertEqual(r.messages, [
            ("INFO", "remove(lumo://bkt/a): OK!"), ("INFO", "remove(lumo://bkt/b/c): OK!"),
            ("INFO", "remove(lumo://bkt/d e+f): OK!"),
            ("INFO", "remove: 3 removed, 0 not removed")])

    def test_a_single_missing_key_is_told_of(self):
        self.put("tree/d8/1", "tree/d8/2")
        cases = [("lumo://bkt/tree/d8/",
                  "there is no object lumo://bkt/tree/d8/: objects lie below it, which "
                  "--recursive removes"),
                 ("lumo://bkt/nothing", "there is no object lumo://bkt/nothing")]
        for location, warning in cases:
            r = self.run_cli("object", "rm", location)
            self.assertEqual(r.status, 0, r.err)
            self.assertIn(("WARN", warning), r.messages)
        self.assertEqual(self.keys(), ["tree/d8/1", "tree/d8/2"])

    def test_recursive_selection_against_an_independent_listing(self):
        keys = [f"t/{d}/{n}.{ext}" for d in ("a", "b", "c") for n in range(3)
                for ext in ("txt", "log")]
        self.put(*keys, "t-other/x.txt", "top.txt")
        cases = [
            ([], lambda k: k.startswith("t/")),
            (["--exclude", r"\.log$"], lambda k: k.startswith("t/") and not k.endswith(".log")),
            (["--include", "/b/", "--exclude", "."],
             lambda k: k.startswith("t/b/")),
            (["--from", "b/", "--to", "c/1"],
             lambda k: k.startswith("t/") and "b/" <= k[2:] < "c/1"),
        ]
        for flags, removed in cases:
            with self.subTest(flags=flags):
                self.service.reset(wipe=True)
                self.service.create_bucket("bkt")
                self.put(*keys, "t-other/x.txt", "top.txt")
                before = self.keys()
                r = self.run_cli("object", "remove", "--recursive", *flags, "lumo://bkt/t")
                self.assertEqual(r.status, 0, r.err)
                expected = [k for k in before if not removed(k)]
                self.assertEqual(self.keys(), expected)
                gone = len(before) - len(expected)
                self.assertEqual(r.messages[-1],
                                 ("INFO", f"remove(lumo://bkt/t/): {gone} removed, 0 not removed"))
                lines = [m for m in r.messages if m[1].endswith("): OK!")]
                self.assertEqual(len(lines), gone)

    def test_dry_run_removes_nothing(self):
        self.put("p/1", "p/2", "q")
        self.service.clear_requests()
        r = self.run_cli("object", "remove", "--recursive", "--dry-run", "lumo://bkt/p/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["p/1", "p/2", "q"])
        self.assertEqual([m for m in r.messages if m[1].startswith("(dry run)")],
                         [("INFO", "(dry run) remove(lumo://bkt/p/1)"),
                          ("INFO", "(dry run) remove(lumo://bkt/p/2)")])
        self.assertEqual({r["method"] for r in self.service.requests()}, {"GET"})

    def test_an_empty_prefix_says_so(self):
        self.put("q")
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/nothing/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1],
                         ("INFO", "remove(lumo://bkt/nothing/): there is no object to remove"))

    def test_batches_of_a_thousand(self):
        self.service.seed_objects("bkt", 2500, prefix="many/")
        self.service.clear_requests()
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/many")
        self.assertEqual(r.status, 0, r.err[-2000:])
        self.assertEqual(self.keys(), [])
        self.assertEqual(len(self.sent("POST", "delete")), 3)
        listings = [q for q in self.sent("GET") if "max-keys" in q.get("query", "")]
        self.assertEqual(len(listings), 3)  # pages of 1,000
        self.assertEqual(len(self.sent("DELETE")), 0)

    def test_keys_refused_in_a_batch_are_counted_and_kept(self):
        self.put(*[f"p/{i}" for i in range(10)])
        self.service.set_refused_batch_keys(r"^p/[37]$")
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/p")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.keys(), ["p/3", "p/7"])
        errors = [m[1] for m in r.messages if m[0] == "ERROR"]
        self.assertEqual(errors, ["remove(lumo://bkt/p/3): AccessDenied: Access Denied",
                                  "remove(lumo://bkt/p/7): AccessDenied: Access Denied"])
        self.assertIn(("INFO", "remove(lumo://bkt/p/): 8 removed, 2 not removed"), r.messages)
        self.assertEqual(r.raw_err, "2 objects were not removed\n")

    def test_json_summary(self):
        # One record on standard output, whatever the form, with the counts
        # the service's listing confirms afterwards.
        cases = [
            ("one key", ["lumo://bkt/keep"], None, 0,
             {"dry_run": False, "removed": 1, "not_removed": 0, "ok": True}, ["d/1", "d/2", "d/3"]),
            ("a key not there", ["lumo://bkt/nothing"], None, 0,
             {"dry_run": False, "removed": 0, "not_removed": 0, "ok": True},
             ["d/1", "d/2", "d/3", "keep"]),
            ("dry run", ["--recursive", "--dry-run", "lumo://bkt/d"], None, 0,
             {"dry_run": True, "removed": 3, "not_removed": 0, "ok": True},
             ["d/1", "d/2", "d/3", "keep"]),
            ("refused by --max-delete", ["--recursive", "--max-delete", "2", "lumo://bkt/d"], None,
             1, {"dry_run": False, "removed": 0, "not_removed": 0, "ok": False},
             ["d/1", "d/2", "d/3", "keep"]),
            ("one refused in the batch", ["--recursive", "lumo://bkt/d"], r"^d/2$", 1,
             {"dry_run": False, "removed": 2, "not_removed": 1, "ok": False}, ["d/2", "keep"]),
            ("several named", ["lumo://bkt/d/1", "lumo://bkt/keep"], None, 0,
             {"dry_run": False, "removed": 2, "not_removed": 0, "ok": True}, ["d/2", "d/3"]),
        ]
        for label, args, refused, status, record, left in cases:
            with self.subTest(label):
                self.addCleanup(self.service.set_refused_batch_keys, None)
                for key in self.keys():
                    self.service.s3().delete_object(Bucket="bkt", Key=key)
                self.put("d/1", "d/2", "d/3", "keep")
                self.service.set_refused_batch_keys(refused)
                r = self.run_cli("object", "remove", "--json", *args)
                self.assertEqual(r.status, status, r.err)
                self.assertEqual([json.loads(line) for line in r.out.splitlines()], [record])
                self.assertEqual(self.keys(), left)

    def test_a_batch_that_fails_whole(self):
        keys = [f"p/{i}" for i in range(5)]
        # Once: sent again, and all removed.
        self.put(*keys)
        self.service.inject_fault(method="POST", query="delete", status=500)
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/p")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), [])
        # Every time: nothing reported removed, everything there.
        self.put(*keys)
        self.service.inject_fault(method="POST", query="delete", status=500, count=100)
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/p", env={
            "AWS_MAX_ATTEMPTS": "2"})
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.keys(), keys)
        self.assertFalse([m for m in r.messages if m[1].endswith(": OK!")], r.err)
        self.assertEqual(len([m for m in r.messages if m[0] == "ERROR"]), 5)
        self.assertEqual(r.raw_err, "5 objects were not removed\n")

    def test_a_service_without_batches_gets_single_deletes(self):
        keys = [f"p/{i}" for i in range(30)]
        self.put(*keys)
        for status, code in ((501, "NotImplemented"), (405, "MethodNotAllowed")):
            with self.subTest(status=status):
                self.put(*keys)
                self.service.clear_requests()
                self.service.inject_fault(method="POST", query="delete", status=status,
                                          code=code, count=1000)
                r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/p")
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(self.keys(), [])
                self.assertEqual(len(self.sent("DELETE")), 30)
                warnings = [m[1] for m in r.messages if m[0] == "WARN"]
                self.assertEqual(len(warnings), 1, r.err)
                self.assertTrue(warnings[0].startswith(
                    "the service does not remove many objects in one request"), warnings[0])

    def test_throttling_mid_run(self):
        self.service.seed_objects("bkt", 3000, prefix="t/")
        self.service.set_throttle(rate=2, burst=1)
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt/t")
        refused = self.service.throttle_refused()
        self.service.set_throttle(None, None)
        self.assertEqual(r.status, 0, r.err[-2000:])
        self.assertEqual(self.keys(), [])
        self.assertGreater(refused, 0)

    def test_max_delete_refuses_before_deleting(self):
        self.put("p/1", "p/2", "p/3")
        r = self.run_cli("object", "remove", "--recursive", "--max-delete", "2", "lumo://bkt/p")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.keys(), ["p/1", "p/2", "p/3"])
        self.assertEqual(self.sent("POST"), [])
        self.assertEqual(r.raw_err, "3 objects would be removed, more than --max-delete 2: "
                                    "nothing was removed\n")
        r = self.run_cli("object", "remove", "--recursive", "--max-delete", "3", "lumo://bkt/p")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), [])

    def test_selection_needs_recursive(self):
        self.put("a")
        for flags in (["--exclude", "x"], ["--max-delete", "1"], ["--from", "a"]):
            r = self.run_cli("object", "remove", *flags, "lumo://bkt/a")
            self.assertEqual(r.status, 1, r.err)
            self.assertIn("select the keys of object remove --recursive", r.err)
        self.assertEqual(self.keys(), ["a"])

    def test_keys_with_special_characters(self):
        keys = ["sp ace/a+b", "amp&lt;/x", "uni/ünï", "cr/a\rb", "lf/a\nb", "pct/%41"]
        self.put(*keys)
        r = self.run_cli("object", "remove", "--recursive", "lumo://bkt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), [])


class BucketRemoveForceTest(RemoveTestCase):

    def test_force_removes_objects_uploads_and_the_bucket(self):
        self.put("a", "b/c")
        self.service.seed_objects("bkt", 1200, prefix="s/")
        upload = self.service.s3().create_multipart_upload(Bucket="bkt", Key="big")
        r = self.run_cli("bucket", "remove", "bkt")
        self.assertEqual(r.status, 1, r.err)  # not empty, without --force
        r = self.run_cli("bucket", "remove", "--force", "bkt")
        self.assertEqual(r.status, 0, r.err[-2000:])
        self.assertIn(("INFO", f"abort(lumo://bkt/big, {upload['UploadId']}): OK!"), r.messages)
        names = [b["Name"] for b in self.service.s3().list_buckets()["Buckets"]]
        self.assertNotIn("bkt", names)

    def test_a_refused_object_keeps_the_bucket(self):
        self.put("a", "locked")
        self.service.set_refused_batch_keys("^locked$")
        r = self.run_cli("bucket", "remove", "--force", "bkt")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.keys(), ["locked"])
        self.assertEqual(self.sent("DELETE"), [])


class CleanTest(RemoveTestCase):

    def test_clean_keeps_its_lines_and_sends_batches(self):
        self.put("css/a.css", "css/b.css", "js/x.js")
        self.service.clear_requests()
        r = self.run_cli("bucket", "clean", "bkt", "--prefix", "css/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [
            ("INFO", "Cleaning objects of bucket lumo://bkt with prefix css/"),
            ("INFO", "Removing object lumo://bkt/css/a.css"), ("INFO", "OK\n{\n}"),
            ("INFO", "Removing object lumo://bkt/css/b.css"), ("INFO", "OK\n{\n}")])
        self.assertEqual(self.keys(), ["js/x.js"])
        self.assertEqual(len(self.sent("POST", "delete")), 1)


class MoveTest(RemoveTestCase):

    def digest(self, bucket, key):
        body = self.service.s3().get_object(Bucket=bucket, Key=key)["Body"].read()
        return hashlib.md5(body).hexdigest()

    def test_each_direction(self):
        self.service.create_bucket("other")
        site = os.path.join(self.home.path, "site")
        self.home.write("site/index.html", "<html>")
        self.home.write("site/css/main.css", "body{}")
        r = self.run_cli("move", "--recursive", "site", "lumo://bkt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["css/main.css", "index.html"])
        self.assertFalse(os.path.exists(os.path.join(site, "index.html")))
        self.assertEqual(r.messages[-1], ("INFO", "move(site, lumo://bkt): OK!"))

        r = self.run_cli("mv", "lumo://bkt", "lumo://other", "--prefix", "css/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["index.html"])
        self.assertEqual(self.keys("other"), ["css/main.css"])
        self.assertEqual(self.digest("other", "css/main.css"), hashlib.md5(b"body{}").hexdigest())

        r = self.run_cli("mv", "lumo://other", "back")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys("other"), [])
        self.assertEqual(self.home.read("back/css/main.css"), "body{}")

        r = self.run_cli("mv", "back/css/main.css", "main.css")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.home.read("main.css"), "body{}")
        self.assertFalse(self.home.exists("back/css/main.css"))

        # One object each way.
        r = self.run_cli("mv", "lumo://bkt/index.html", "index.html")
        self.assertEqual(r.status, 0, r.err)
        r = self.run_cli("mv", "index.html", "lumo://bkt/home.html")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["home.html"])
        self.assertFalse(self.home.exists("index.html"))

    def test_the_audit_trail_records_both_halves(self):
        audit_dir = os.path.join(self.home.root, "audit")
        os.makedirs(audit_dir)
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket="bkt",
                               auditlog=audit_dir)
        self.put("a", "b")
        r = self.run_cli("mv", "lumo://bkt", "out")
        self.assertEqual(r.status, 0, r.err)
        (name,) = os.listdir(audit_dir)
        with open(os.path.join(audit_dir, name), encoding="utf-8") as f:
            lines = [line.split(" - ", 2)[-1] for line in f.read().splitlines()]
        out = os.path.join(self.home.path, "out")
        for key in ("a", "b"):
            self.assertIn(f"copy(lumo://bkt/{key}, {out}/{key}): OK!", lines)
            self.assertIn(f"remove(lumo://bkt/{key}): OK!", lines)
            # The removal comes after its copy.
            self.assertLess(lines.index(f"copy(lumo://bkt/{key}, {out}/{key}): OK!"),
                            lines.index(f"remove(lumo://bkt/{key}): OK!"))

    def test_a_failed_copy_keeps_its_source(self):
        self.home.write("f.txt", "data")
        self.service.inject_fault(method="PUT", status=403, code="AccessDenied")
        r = self.run_cli("mv", "f.txt", "lumo://bkt/f.txt")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.home.read("f.txt"), "data")
        self.assertEqual(self.keys(), [])

        self.put("k")
        self.service.inject_fault(method="PUT", status=500, count=2)  # the copy, twice
        r = self.run_cli("mv", "lumo://bkt/k", "lumo://bkt/k2", env={"AWS_MAX_ATTEMPTS": "2"})
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.keys(), ["k"])

    def test_a_move_onto_itself_is_refused(self):
        # A copy in place with new headers succeeds on S3, so the removal that
        # follows would leave nothing.
        self.put("k")
        for args in (["lumo://bkt/k", "lumo://bkt", "--mime", "text/plain"],
                     ["--force", "--metadata", "a=b", "lumo://bkt/k", "lumo://bkt/k"]):
            with self.subTest(args):
                self.service.clear_requests()
                r = self.run_cli("mv", *args)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn("the source and the destination are the same object",
                              r.messages[-1][1])
                self.assertEqual(self.keys(), ["k"])
                self.assertFalse([q for q in self.service.requests()
                                  if q["method"] in ("PUT", "DELETE", "POST")])

    def test_json_summary(self):
        self.service.create_bucket("other")
        self.put("a", "b", "c")
        r = self.run_cli("mv", "--json", "--dry-run", "lumo://bkt", "lumo://other")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(json.loads(r.out), {"source": "lumo://bkt", "destination": "lumo://other",
                                             "dry_run": True, "moved": 3, "not_removed": 0,
                                             "ok": True})
        r = self.run_cli("mv", "--json", "lumo://bkt", "out")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(json.loads(r.out), {"source": "lumo://bkt", "destination": "out",
                                             "dry_run": False, "moved": 3, "not_removed": 0,
                                             "ok": True})
        self.assertEqual(self.keys(), [])
        # The first upload refused ends the walk: every file stays, the record
        # says none moved.
        self.service.inject_fault(method="PUT", status=403, code="AccessDenied")
        r = self.run_cli("mv", "--json", "--jobs", "1", "--recursive", "out", "lumo://other")
        self.assertEqual(r.status, 1, r.err)
        record = json.loads(r.out)
        self.assertEqual((record["moved"], record["not_removed"], record["ok"]), (0, 0, False))
        self.assertEqual(self.keys("other"), [])
        self.assertEqual(sorted(os.listdir(os.path.join(self.home.path, "out"))), ["a", "b", "c"])
        # A source the service refuses to remove is counted as copied, not moved.
        self.run_cli("mv", "--recursive", "out", "lumo://bkt")
        self.service.set_refused_batch_keys(r"^b$")
        self.addCleanup(self.service.set_refused_batch_keys, None)
        r = self.run_cli("mv", "--json", "lumo://bkt", "lumo://other")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(json.loads(r.out), {"source": "lumo://bkt", "destination": "lumo://other",
                                             "dry_run": False, "moved": 2, "not_removed": 1,
                                             "ok": False})
        self.assertEqual(self.keys(), ["b"])
        self.assertEqual(self.keys("other"), ["a", "b", "c"])

    def test_object_headers_go_with_the_copy(self):
        # The flags of what an object carries, as copy takes them: each
        # direction that writes an object writes them.
        self.service.create_bucket("other")
        self.home.write("f.txt", "data")
        flags = ["--metadata", "color=blue", "--cache-control", "max-age=60",
                 "--content-language", "fr"]
        r = self.run_cli("mv", *flags, "f.txt", "lumo://bkt/f.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertFalse(self.home.exists("f.txt"))
        head = self.service.s3().head_object(Bucket="bkt", Key="f.txt")
        self.assertEqual((head["Metadata"].get("color"), head["CacheControl"],
                          head["ContentLanguage"]), ("blue", "max-age=60", "fr"))
        # On the service the flags given go over the source's headers, the
        # others kept.
        r = self.run_cli("mv", "--metadata", "color=red", "--cache-control", "no-cache",
                         "lumo://bkt/f.txt", "lumo://other/g.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), [])
        head = self.service.s3().head_object(Bucket="other", Key="g.txt")
        self.assertEqual((head["Metadata"].get("color"), head["CacheControl"],
                          head["ContentLanguage"]), ("red", "no-cache", "fr"))
        self.assertEqual(self.service.s3().get_object(Bucket="other", Key="g.txt")["Body"].read(),
                         b"data")

    def test_dry_run_moves_nothing(self):
        self.put("a", "b")
        r = self.run_cli("mv", "--dry-run", "lumo://bkt", "out")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["a", "b"])
        self.assertFalse(self.home.exists("out"))
        self.assertEqual(r.messages[-1], ("INFO", "move(lumo://bkt, out) (dry run): 2 to move"))

    def test_keys_with_special_characters(self):
        self.service.create_bucket("other")
        keys = ["sp ace/a+b", "amp&/x<y>", "uni/ünï", "pct/%41"]
        self.put(*keys)
        r = self.run_cli("mv", "lumo://bkt", "lumo://other")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), [])
        self.assertEqual(sorted(self.keys("other")), sorted(keys))
        for key in keys:
            self.assertEqual(self.digest("other", key), hashlib.md5(key.encode()).hexdigest())


class InterruptedMoveTest(RemoveTestCase):
    """An interrupt while objects are being moved on a slow service."""

    @classmethod
    def setUpClass(cls):
        if not harness.namespaces_available():
            return
        cls.service = LumoService(delay_ms=150)
        cls.service.start()

    def test_nothing_is_lost(self):
        self.service.create_bucket("dst")
        keys = [f"k{i:03d}" for i in range(120)]
        self.put(*keys)
        p = self.home.start("mv", "--jobs", "8", "lumo://bkt", "lumo://dst")
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.keys("dst"):
            time.sleep(0.05)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=20)
        self.assertEqual(p.returncode, -signal.SIGINT)
        src, dst = set(self.keys()), set(self.keys("dst"))
        for key in keys:
            self.assertTrue(key in src or key in dst, key)
            if key in dst:
                body = self.service.s3().get_object(Bucket="dst", Key=key)["Body"].read()
                self.assertEqual(body, key.encode(), key)
        self.assertTrue(src, "the interrupt came after the whole move")


class GuardsTest(RemoveTestCase):

    def test_sync_max_delete_refuses_with_nothing_deleted(self):
        self.put("s/a", "s/b", "s/c")
        os.makedirs(os.path.join(self.home.path, "src"))
        r = self.run_cli("sync", "--delete", "--max-delete", "2", "src", "lumo://bkt/s/")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(self.keys(), ["s/a", "s/b", "s/c"])
        self.assertIn("more than --max-delete 2: nothing was deleted", r.err)
        r = self.run_cli("sync", "--delete", "--max-delete", "3", "src", "lumo://bkt/s/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), [])

    def test_sync_delete_removes_the_directories_it_emptied(self):
        self.put("s/keep.txt")
        for rel in ("dst/keep.txt", "dst/gone/a/b.txt", "dst/gone/c.txt", "dst/half/x.txt"):
            self.home.write(rel, "x")
        self.put("s/half/y.txt")
        os.makedirs(os.path.join(self.home.path, "dst/empty-before"))
        os.makedirs(os.path.join(self.home.path, "dst/half/sub-empty"))
        r = self.run_cli("sync", "--delete", "lumo://bkt/s/", "dst")
        self.assertEqual(r.status, 0, r.err)
        left = sorted(os.path.relpath(os.path.join(d, n), self.home.path)
                      for d, dirs, files in os.walk(os.path.join(self.home.path, "dst"))
                      for n in dirs + files)
        self.assertEqual(left, ["dst/empty-before", "dst/half", "dst/half/sub-empty",
                                "dst/half/y.txt", "dst/keep.txt"])


if __name__ == "__main__":
    unittest.main()

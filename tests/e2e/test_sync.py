"""sync in each direction against the local lumo test service.

A sync transfers what the destination lacks or has older or different,
deletes with --delete only after every transfer succeeded, changes nothing
with --dry-run, and a second run of an unchanged tree sends only listings.
"""

import os
import time
import unittest

from test_copy_command import CopyTestCase, make_tree
from test_no_silent_failures import tree

FILES = {"a.txt": b"alpha", "d/b.txt": b"bravo!", "d/e/c.bin": bytes(range(256)) * 5,
         "a-z.txt": b"sorts before a/ but after a"}


def closing(run, transferred, unchanged, deleted, failed):
    return ("INFO", f"{run}: {transferred} transferred, {unchanged} unchanged, "
                    f"{deleted} deleted, {failed} failed")


class SyncTestCase(CopyTestCase):

    def sync(self, *args):
        return self.run_cli("sync", *args, cwd=self.work)

    def lumocli_requests(self):
        """(method, path) of lumocli's requests since the last clear."""
        return [(r["method"], r["path"]) for r in self.service.requests()
                if not r["headers"].get("user-agent", "").startswith("Boto3")]

    def assert_only_listings(self, bucket_paths):
        reqs = self.lumocli_requests()
        self.assertTrue(reqs)
        for method, path in reqs:
            self.assertEqual(method, "GET", reqs)
            self.assertIn(path, bucket_paths, reqs)

    def fresh_audit(self):
        """The audit lines of the last run; the audit directory is emptied."""
        lines = self.audit()
        for name in os.listdir(self.audit_dir):
            os.remove(os.path.join(self.audit_dir, name))
        return lines

    def objects(self, bucket, prefix=""):
        return {k[len(prefix):]: self.body(bucket, k) for k in self.keys(bucket)
                if k.startswith(prefix)}


class UploadSyncTest(SyncTestCase):
    max_attempts = 2  # counts the requests of faults: one retry

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.work, "src")
        make_tree(self.src, FILES)
        self.service.create_bucket("upb")
        self.dst = "lumo://upb/pre/"
        self.run_name = f"sync({self.src}, {self.dst})"

    def test_first_second_changed_and_removed(self):
        r = self.sync(self.src, self.dst)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 4, 0, 0, 0)]), r.err)
        self.assertEqual(self.objects("upb", "pre/"), FILES)
        self.assertEqual(sorted(self.fresh_audit()), sorted(
            ("INFO", f"copy({self.src}/{rel}, lumo://upb/pre/{rel}): OK!") for rel in FILES))

        self.service.clear_requests()
        r = self.sync(self.src, self.dst)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 0, 4, 0, 0)]), r.err)
        self.assert_only_listings({"/upb"})
        self.assertEqual(self.fresh_audit(), [])

        # A new size, and the same size with a later time: only those two go.
        make_tree(self.src, {"d/b.txt": b"bravo, longer"})
        make_tree(self.src, {"a-z.txt": b"SORTS BEFORE A/ BUT AFTER A"})
        # A second after the object's time, and not in the future (a file
        # newer than any upload of it would go every time).
        stamped = self.s3.head_object(Bucket="upb", Key="pre/a-z.txt")["LastModified"]
        later = int(stamped.timestamp()) + 1
        while time.time() < later + 0.05:
            time.sleep(0.05)
        os.utime(os.path.join(self.src, "a-z.txt"), (later, later))
        self.service.clear_requests()
        r = self.sync(self.src, self.dst)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 2, 2, 0, 0)]), r.err)
        self.assertEqual(sorted(p for m, p in self.lumocli_requests() if m == "PUT"),
                         ["/upb/pre/a-z.txt", "/upb/pre/d/b.txt"])
        self.assertEqual(self.body("upb", "pre/d/b.txt"), b"bravo, longer")
        self.fresh_audit()

        # A removed file stays on the service until --delete.
        os.remove(os.path.join(self.src, "a.txt"))
        r = self.sync(self.src, self.dst)
        self.assertEqual((r.status, r.messages[-1]), (0, closing(self.run_name, 0, 3, 0, 0)))
        self.assertIn("pre/a.txt", self.keys("upb"))
        self.fresh_audit()
        self.service.clear_requests()
        r = self.sync("--delete", self.src, self.dst)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 0, 3, 1, 0)]), r.err)
        self.assertNotIn("pre/a.txt", self.keys("upb"))
        self.assertEqual([q for q in self.lumocli_requests() if q[0] != "GET"],
                         [("DELETE", "/upb/pre/a.txt")])
        self.assertEqual(self.fresh_audit(), [("INFO", "remove(lumo://upb/pre/a.txt): OK!")])

    def test_dry_run_reports_and_changes_nothing(self):
        self.service.put_object("upb", "pre/stale", b"x")
        self.service.put_object("upb", "other/kept", b"x")
        self.service.clear_requests()
        r = self.sync("--dry-run", "--delete", self.src, self.dst)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(sorted(r.messages[:-1]), sorted(
            [("INFO", f"(dry run) copy({self.src}/{rel}, lumo://upb/pre/{rel})") for rel in FILES]
            + [("INFO", "(dry run) remove(lumo://upb/pre/stale)")]))
        self.assertEqual(r.messages[-1], (
            "INFO", f"{self.run_name} (dry run): 4 to transfer, 0 unchanged, 1 to delete"))
        self.assert_only_listings({"/upb"})
        self.assertEqual(self.keys("upb"), ["other/kept", "pre/stale"])

    def test_filters_select_and_protect_destination_entries(self):
        make_tree(self.src, {"skip.log": b"local log", "keep.log": b"kept"})
        for key in ("pre/remote.log", "pre/remote.tmp"):
            self.service.put_object("upb", key, b"remote")
        r = self.sync("--delete", "--exclude", r"\.log$", "--include", r"^keep", self.src,
                      self.dst)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 5, 0, 1, 0)]), r.err)
        self.assertEqual(self.keys("upb"), sorted(
            ["pre/remote.log", "pre/keep.log"] + [f"pre/{rel}" for rel in FILES]))

    def test_failure_in_the_middle_deletes_nothing(self):
        self.service.put_object("upb", "pre/stale", b"x")
        self.service.inject_fault(method="PUT", path=r"/upb/pre/d/b\.txt$", status=403,
                                  code="AccessDenied", message="no")
        r = self.sync("--delete", "--jobs", "2", self.src, self.dst)
        self.assertEqual(r.status, 1)
        errors = [m for l, m in r.messages if l == "ERROR"]
        self.assertEqual(len(errors), 2, r.err)
        self.assertTrue(errors[0].startswith(
            f"copy({self.src}/d/b.txt, lumo://upb/pre/d/b.txt): AccessDenied: no"), errors)
        self.assertEqual(errors[1], f"{self.run_name}: 1 entry was not synced")
        self.assertIn(("WARN", "Nothing deleted: 1 entry of lumo://upb/pre/ kept after the failure"),
                      r.messages)
        self.assertIn(closing(self.run_name, 3, 0, 0, 1), r.messages)
        self.assertIn("pre/stale", self.keys("upb"))
        self.assertNotIn("pre/d/b.txt", self.keys("upb"))
        self.assertEqual(r.err.count("1 entry was not synced\n"), 2)  # the line and the exit text

    def test_checksum_compares_contents_of_the_same_size(self):
        self.assertEqual(self.sync(self.src, self.dst).status, 0)
        path = os.path.join(self.src, "a.txt")
        make_tree(self.src, {"a.txt": b"ALPHA"})
        os.utime(path, (1_000_000, 1_000_000))  # older than the object
        r = self.sync(self.src, self.dst)
        self.assertEqual(r.messages, [closing(self.run_name, 0, 4, 0, 0)])
        self.assertEqual(self.body("upb", "pre/a.txt"), b"alpha")
        r = self.sync("--checksum", self.src, self.dst)
        self.assertEqual(r.messages, [closing(self.run_name, 1, 3, 0, 0)], r.err)
        self.assertEqual(self.body("upb", "pre/a.txt"), b"ALPHA")

    def test_links_are_neither_sent_nor_followed(self):
        outside = os.path.join(self.work, "outside")
        make_tree(outside, {"secret": b"s"})
        make_tree(self.src, {}, links={"ln-dir": outside, "ln-file": "a.txt"})
        r = self.sync(self.src, self.dst)
        self.assertEqual(r.messages, [closing(self.run_name, 4, 0, 0, 0)], r.err)
        self.assertEqual(sorted(self.objects("upb", "pre/")), sorted(FILES))

    def test_missing_bucket_fails_without_writes(self):
        r = self.sync("--delete", self.src, "lumo://no-such/x")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages[-1][0], "ERROR")
        self.assertIn("NoSuchBucket", r.messages[-1][1])
        self.assertEqual([m for m, _ in self.lumocli_requests()], ["GET"])


class DownloadSyncTest(SyncTestCase):
    max_attempts = 2  # counts the requests of faults: one retry

    def setUp(self):
        super().setUp()
        self.service.create_bucket("down")
        for rel, data in FILES.items():
            self.service.put_object("down", "pre/" + rel, data)
        self.service.put_object("down", "pre/folder/", b"")  # a folder marker
        self.service.put_object("down", "elsewhere", b"not below the prefix")
        self.src = "lumo://down/pre"
        self.out = os.path.join(self.work, "out")
        self.run_name = f"sync({self.src}, {self.out})"

    def test_first_second_changed_and_removed(self):
        r = self.sync(self.src, self.out)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 4, 0, 0, 0)]), r.err)
        self.assertEqual(tree(self.out), FILES)
        for rel in FILES:
            listed = self.s3.head_object(Bucket="down", Key="pre/" + rel)["LastModified"]
            self.assertEqual(os.stat(os.path.join(self.out, rel)).st_mtime,
                             int(listed.timestamp()), rel)
        self.assertEqual(sorted(self.fresh_audit()), sorted(
            ("INFO", f"copy(lumo://down/pre/{rel}, {self.out}/{rel}): OK!") for rel in FILES))

        self.service.clear_requests()
        r = self.sync(self.src, self.out)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 0, 4, 0, 0)]), r.err)
        self.assert_only_listings({"/down"})
        self.fresh_audit()

        self.service.put_object("down", "pre/d/b.txt", b"bravo, changed")
        self.service.clear_requests()
        r = self.sync(self.src, self.out)
        self.assertEqual((r.status, r.messages), (0, [closing(self.run_name, 1, 3, 0, 0)]), r.err)
        self.assertEqual([q for q in self.lumocli_requests() if q != ("GET", "/down")],
                         [("GET", "/down/pre/d/b.txt")])
        self.assertEqual(tree(self.out)["d/b.txt"], b"bravo, changed")
        self.fresh_audit()

        # A removed object stays as a file until --delete; directories stay.
        self.s3.delete_object(Bucket="down", Key="pre/d/e/c.bin")
        r = self.sync(self.src, self.out)
        self.assertEqual(r.messages, [closing(self.run_name, 0, 3, 0, 0)], r.err)
        self.assertTrue(os.path.exists(os.path.join(self.out, "d/e/c.bin")))
        self.fresh_audit()
        r = self.sync("--delete", self.src, self.out)
        self.assertEqual(r.messages, [closing(self.run_name, 0, 3, 1, 0)], r.err)
        self.assertFalse(os.path.exists(os.path.join(self.out, "d/e/c.bin")))
        self.assertTrue(os.path.isdir(os.path.join(self.out, "d/e")))
        self.assertEqual(self.fresh_audit(),
                         [("INFO", f"remove({self.out}/d/e/c.bin): OK!")])

    def test_dry_run_reports_and_changes_nothing(self):
        make_tree(self.out, {"local-only": b"mine", "a.txt": b"alpha"})
        before = tree(self.out)
        self.service.clear_requests()
        r = self.sync("--dry-run", "--delete", self.src, self.out)
        self.assertEqual(r.status, 0, r.err)
        # a.txt is the same size as the object but newer than it: unchanged.
        self.assertEqual(sorted(r.messages[:-1]), sorted(
            [("INFO", f"(dry run) copy(lumo://down/pre/{rel}, {self.out}/{rel})")
             for rel in FILES if rel != "a.txt"]
            + [("INFO", f"(dry run) remove({self.out}/local-only)")]))
        self.assertEqual(r.messages[-1], (
            "INFO", f"{self.run_name} (dry run): 3 to transfer, 1 unchanged, 1 to delete"))
        self.assertEqual(tree(self.out), before)
        self.assert_only_listings({"/down"})

    def test_dry_run_into_a_missing_directory_makes_nothing(self):
        r = self.sync("--dry-run", self.src, self.out)
        self.assertEqual(r.status, 0, r.err)
        self.assertFalse(os.path.exists(self.out))

    def test_filters_protect_local_files(self):
        make_tree(self.out, {"notes.log": b"mine", "extra.txt": b"mine"})
        r = self.sync("--delete", "--exclude", r"\.(log|bin)$", self.src, self.out)
        self.assertEqual(r.messages, [closing(self.run_name, 3, 0, 1, 0)], r.err)
        self.assertEqual(sorted(tree(self.out)), ["a-z.txt", "a.txt", "d/b.txt", "notes.log"])

    def test_failure_in_the_middle_deletes_nothing(self):
        make_tree(self.out, {"local-only": b"mine"})
        self.service.inject_fault(method="GET", path=r"/down/pre/d/b\.txt$", status=500,
                                  count=2)
        r = self.sync("--delete", self.src, self.out)
        self.assertEqual(r.status, 1)
        self.assertIn(closing(self.run_name, 3, 0, 0, 1), r.messages)
        self.assertTrue(os.path.exists(os.path.join(self.out, "local-only")))
        self.assertNotIn("d/b.txt", tree(self.out))
        self.assertEqual([n for n in os.listdir(os.path.join(self.out, "d"))], ["e"],
                         "no temporary file is left")

    def test_links_inside_the_directory_are_never_written_through(self):
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        make_tree(self.out, {}, links={"d": outside})
        r = self.sync("--delete", self.src, self.out)
        self.assertEqual(r.status, 1)
        warnings = sorted(m for l, m in r.messages if l == "WARN")
        self.assertEqual(len(warnings), 2, r.err)
        self.assertTrue(warnings[0].startswith(
            f"copy(lumo://down/pre/d/b.txt, {self.out}/d/b.txt): "), warnings)
        self.assertEqual(os.listdir(outside), [])
        self.assertTrue(os.path.islink(os.path.join(self.out, "d")))


class ServiceSyncTest(SyncTestCase):

    def test_copies_what_changed_and_deletes_with_delete(self):
        self.service.create_bucket("from")
        self.service.create_bucket("tob")
        for rel, data in FILES.items():
            self.service.put_object("from", "src/" + rel, data)
        self.service.put_object("tob", "dst/stale", b"x")
        run = "sync(lumo://from/src/, lumo://tob/dst/)"
        r = self.sync("lumo://from/src/", "lumo://tob/dst/")
        self.assertEqual((r.status, r.messages), (0, [closing(run, 4, 0, 0, 0)]), r.err)
        self.assertEqual(self.objects("tob", "dst/"), {**FILES, "stale": b"x"})

        self.service.clear_requests()
        r = self.sync("--delete", "lumo://from/src/", "lumo://tob/dst/")
        self.assertEqual((r.status, r.messages), (0, [closing(run, 0, 4, 1, 0)]), r.err)
        self.assertEqual(self.objects("tob", "dst/"), FILES)
        self.assertEqual([q for q in self.lumocli_requests() if q[0] != "GET"],
                         [("DELETE", "/tob/dst/stale")])

        self.service.put_object("from", "src/a.txt", b"ALPHA")
        self.service.clear_requests()
        r = self.sync("--checksum", "lumo://from/src/", "lumo://tob/dst/")
        self.assertEqual((r.status, r.messages), (0, [closing(run, 1, 3, 0, 0)]), r.err)
        self.assertEqual(self.body("tob", "dst/a.txt"), b"ALPHA")


class SyncArgumentsTest(SyncTestCase):

    def test_bad_arguments_warn_show_help_and_send_nothing(self):
        os.makedirs(os.path.join(self.work, "dir"))
        make_tree(self.work, {"file": b"x"})
        cases = [
            ((), "A source and a destination are required of sync!"),
            (("dir",), "A source and a destination are required of sync!"),
            (("dir", "other"), "One side of sync must be a lumo:// location!"),
            (("missing", "lumo://b"), "Missing source of sync!"),
            (("file", "lumo://b"), "The source of sync must be a directory!"),
            (("lumo://b", "file"), "The destination of sync must be a directory!"),
            (("--jobs", "-1", "dir", "lumo://b"), "invalid value -1 for flag -jobs: the transfers "
                                                   "in flight must be 0 (the default, 32) to 1024"),
        ]
        self.service.clear_requests()
        for args, warning in cases:
            with self.subTest(args=args):
                r = self.sync(*args)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.messages, [("WARN", warning)])
                self.assertIn("lumocli sync - sync all files to remote bucket", r.out)
                self.assertIn("--dry-run", r.out)
                self.assertTrue(r.err.endswith(warning + "\n"), r.err)
        self.assertEqual(self.lumocli_requests(), [])
        self.assertEqual(os.listdir(self.audit_dir), [])

    def test_an_argument_too_many_is_a_usage_error(self):
        os.makedirs(os.path.join(self.work, "dir"))
        self.service.clear_requests()
        r = self.sync(os.path.join(self.work, "dir"), "lumo://b", "extra")
        self.assertEqual(r.status, 1)
        self.assertTrue(r.out.startswith("Incorrect Usage.\n\nNAME:\n   lumocli sync - "), r.out)
        self.assertEqual(r.raw_err, "unexpected argument: extra\n")
        self.assertEqual(self.lumocli_requests(), [])
        self.assertEqual(os.listdir(self.audit_dir), [])


if __name__ == "__main__":
    unittest.main()

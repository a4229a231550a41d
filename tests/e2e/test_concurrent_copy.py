"""copy with several transfers in flight against the local lumo test service.

The concurrent engines must leave exactly what one transfer at a time
leaves, use no more connections than jobs, stop at a failure with every
failure named, and leave no temporary file when interrupted.
"""

import os
import signal
import time
import unittest

import harness
from lumo_service import LumoService
from test_copy_command import CopyTestCase, make_tree
from test_no_silent_failures import tree

# Mixed sizes, nested directories, more than one listing page of 100.
FILES = {f"d{i % 4}/sub{i % 3}/f{i:03d}.bin": bytes([i % 251]) * (i * 997 % 70_000)
         for i in range(160)}


def without_bucket(lines, bucket):
    """Audit lines as a sorted list, the bucket's name replaced."""
    return sorted((level, msg.replace(bucket, "BUCKET")) for level, msg in lines)


class ConcurrentCopyTest(CopyTestCase):

    def audit_of_last_run(self):
        lines = self.audit()
        for name in os.listdir(self.audit_dir):
            os.remove(os.path.join(self.audit_dir, name))
        return lines

    def conns(self):
        """Distinct client connections of lumocli's requests since the last clear."""
        return {r["conn"] for r in self.service.requests()
                if not r["headers"].get("user-agent", "").startswith("Boto3")}

    def test_default_jobs_leave_what_one_job_leaves(self):
        src = os.path.join(self.work, "src")
        make_tree(src, FILES)
        results = {}
        for label, jobs in (("one", ["--jobs", "1"]), ("many", []), ("four", ["--jobs", "4"])):
            with self.subTest(jobs=label):
                bucket = f"b-{label}"
                self.service.create_bucket(bucket)
                self.service.clear_requests()
                r = self.run_cli("copy", *jobs, "--recursive", src, f"lumo://{bucket}")
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages, [
                    ("INFO", f"Helpers.Local2lumoCopy({src}, lumo://{bucket}): OK!")])
                upload_audit = without_bucket(self.audit_of_last_run(), bucket)
                upload_conns = len(self.conns())

                out = os.path.join(self.work, f"out-{label}")
                self.service.clear_requests()
                r = self.run_cli("copy", *jobs, f"lumo://{bucket}", out)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages, [
                    ("INFO", f"Helpers.Lumo2localCopy(lumo://{bucket}, {out}): OK!")])
                download_audit = sorted((lv, m.replace(bucket, "BUCKET").replace(out, "OUT"))
                                        for lv, m in self.audit_of_last_run())
                download_conns = len(self.conns())
                self.assertEqual(tree(out), FILES)
                results[label] = (upload_audit, download_audit)
                if label == "one":
                    self.assertEqual((upload_conns, download_conns), (1, 1))
                elif label == "four":
                    self.assertLessEqual(upload_conns, 4)
                    self.assertLessEqual(download_conns, 4)
                    self.assertGreater(download_conns, 1)
                else:
                    self.assertLessEqual(upload_conns, 32)
                    self.assertGreater(download_conns, 1)
        self.assertEqual(results["many"], results["one"])
        self.assertEqual(results["four"], results["one"])

        # Service to service, the same way.
        for label, jobs in (("one", ["--jobs", "1"]), ("many", [])):
            r = self.run_cli("copy", *jobs, "lumo://b-one", f"lumo://c-{label}")
            self.assertEqual(r.status, 1)  # the destination bucket must exist
            self.audit_of_last_run()
            self.service.create_bucket(f"c-{label}")
            r = self.run_cli("copy", *jobs, "lumo://b-one", f"lumo://c-{label}")
            self.assertEqual(r.status, 0, r.err)
            results[label] = without_bucket(self.audit_of_last_run(), f"c-{label}")
            self.assertEqual(self.keys(f"c-{label}"), sorted(FILES))
        self.assertEqual(results["many"], results["one"])
        self.assertEqual(self.body("c-many", "d1/sub2/f005.bin"), FILES["d1/sub2/f005.bin"])

    def test_negative_or_huge_jobs_are_refused_before_any_request(self):
        for value in ("-1", "1025", "x"):
            with self.subTest(value=value):
                self.service.clear_requests()
                r = self.run_cli("copy", "--jobs", value, "lumo://bkt", self.work)
                self.assertEqual(r.status, 1)
                self.assertIn("-jobs", r.out + r.err)
                self.assertEqual(self.service.requests(), [])

    def test_failure_in_the_middle_stops_and_names_the_object(self):
        self.service.create_bucket("bkt")
        for i in range(400):
            self.service.put_object("bkt", f"k{i:03d}", b"x" * 2000)
        self.service.inject_fault(method="GET", path=r"/bkt/k010$", status=403,
                                  code="AccessDenied", message="Access Denied", count=10)
        out = os.path.join(self.work, "out")
        r = self.run_cli("copy", "lumo://bkt", out)
        self.assertEqual(r.status, 1)
        target = os.path.join(out, "k010")
        named = f"copy(lumo://bkt/k010, {target}): AccessDenied: Access Denied"
        errors = [m for level, m in r.messages if level == "ERROR"]
        self.assertTrue(errors[0].startswith(named), errors)
        self.assertTrue(errors[-1].startswith(f"Helpers.Lumo2localCopy(lumo://bkt, {out}): "
                                              "AccessDenied: Access Denied"), errors)
        self.assertTrue(any(level == "ERROR" and m.startswith(named)
                            for level, m in self.audit()))
        # What is on disk is whole: no temporary file, no cut-short file.
        files = tree(out)
        self.assertNotIn("k010", files)
        self.assertLess(len(files), 399)
        for name, data in files.items():
            self.assertFalse(name.startswith("."), name)
            self.assertEqual(data, b"x" * 2000, name)
        gets = [q for q in self.sent("GET") if q["path"].startswith("/bkt/k")]
        self.assertLess(len(gets), 400)


class InterruptTest(CopyTestCase):
    """An interrupt while many downloads wait on a slow service."""

    @classmethod
    def setUpClass(cls):
        if not harness.namespaces_available():
            return
        cls.service = LumoService(delay_ms=400)
        cls.service.start()

    def test_interrupt_removes_every_temporary_file(self):
        self.service.create_bucket("bkt")
        for i in range(40):
            self.service.put_object("bkt", f"k{i:02d}", b"y" * 100)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.work, f"out-{sig.name}")
                p = self.home.start("copy", "--jobs", "16", "lumo://bkt", out)
                self.addCleanup(p.kill)
                # Downloads are in flight once their GETs reach the service
                # (each answered 400 ms later); new files have no name until
                # they are whole, so the directory does not tell.
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    if any(q["method"] == "GET" and q["path"].startswith("/bkt/k")
                           for q in self.service.requests()):
                        break
                    time.sleep(0.01)
                else:
                    self.fail("no download started")
                sent = time.monotonic()
                p.send_signal(sig)
                p.communicate(timeout=10)
                self.assertLess(time.monotonic() - sent, 1.0)
                self.assertEqual(p.returncode, -sig)
                left = [n for n in os.listdir(out)] if os.path.isdir(out) else []
                self.assertEqual([n for n in left if n.startswith(".")], [])
                for name in left:
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(f.read(), b"y" * 100)
                for name in os.listdir(self.audit_dir):
                    os.remove(os.path.join(self.audit_dir, name))


if __name__ == "__main__":
    unittest.main()

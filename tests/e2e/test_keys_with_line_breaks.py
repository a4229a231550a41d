"""Keys holding carriage returns, line feeds and tabs, reached through listings
of the local lumo test service: each is listed as itself, so sync, bucket du
and copy name the objects and files that exist."""

import os
import shutil
import unittest
from urllib.parse import quote

from test_copy_command import CopyTestCase, make_tree
from interop_table import BREAK_KEYS, data as break_data, escaped
from test_sync import closing


class LineBreakKeysTest(CopyTestCase):

    def lumocli_requests(self):
        return [r for r in self.service.requests()
                if not r["headers"].get("user-agent", "").startswith("Boto3")]

    def test_sync_with_delete_in_both_directions(self):
        # "stale\rname.txt" is on the destination only and goes; its twin with
        # a line feed is on the source and stays: a listing that turned CR
        # into LF would take the one for the other.
        files = {k: break_data(k) for k in [*BREAK_KEYS, "stale\nname.txt"]}
        stale = "stale\rname.txt"
        local = os.path.join(self.work, "local")
        self.service.create_bucket("bkt")
        for direction, src, dst in (("upload", local, "lumo://bkt/"),
                                    ("download", "lumo://bkt/", local)):
            with self.subTest(direction=direction):
                shutil.rmtree(local, ignore_errors=True)
                if direction == "upload":
                    make_tree(local, files)
                    self.service.put_object("bkt", stale, b"stale")
                else:  # the bucket holds the tree now
                    make_tree(local, {stale: b"stale"})
                run = f"sync({src}, {dst})"
                for attempt in range(3):
                    self.service.clear_requests()
                    r = self.run_cli("sync", "--delete", src, dst, cwd=self.work)
                    self.assertEqual(r.status, 0, r.err)
                    want_closing = closing(run, len(files), 0, 1, 0) if attempt == 0 else \
                        closing(run, 0, len(files), 0, 0)
                    self.assertEqual(r.messages[-1], want_closing, (attempt, r.err))
                    sent = [(q["method"], q["path"]) for q in self.lumocli_requests()]
                    paths = sorted("/bkt/" + quote(k, safe="/") for k in files)
                    if direction == "upload":
                        want = {"PUT": paths, "DELETE": ["/bkt/" + quote(stale)]}
                    else:
                        want = {"GET": paths}
                    for method in ("PUT", "DELETE", "GET"):
                        got = sorted(p for m, p in sent if m == method and p != "/bkt")
                        self.assertEqual(got, want.get(method, []) if attempt == 0 else [],
                                         (attempt, method, sent))
                    self.assertTrue(all(q["status"] in (200, 204)
                                        for q in self.lumocli_requests()), sent)
                self.assertEqual({k: self.body("bkt", k) for k in self.keys("bkt")}, files)
                got = {}
                for d, _, names in os.walk(local):
                    for name in names:
                        with open(os.path.join(d, name), "rb") as f:
                            got[os.path.relpath(os.path.join(d, name), local)] = f.read()
                self.assertEqual(got, files)

    def test_du_with_a_line_feed_delimiter(self):
        self.service.create_bucket("bkt")
        for key, size in (("a\nb", 1), ("a\nc\nd", 2), ("a\rb\nx", 4), ("a\r\nz", 8),
                          ("tab\there", 16)):
            self.service.put_object("bkt", key, b"x" * size)
        r = self.run_cli("bucket", "du", "lumo://bkt", "--delimiter", "\n")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.out.splitlines(), [
            "2\t3\t3 B\tlumo://bkt/a\\x0a",
            "1\t8\t8 B\tlumo://bkt/a\\x0d\\x0a",
            "1\t4\t4 B\tlumo://bkt/a\\x0db\\x0a",
            "5\t31\t31 B\tlumo://bkt/",
        ])

    def test_copy_both_ways(self):
        files = {k: break_data(k) for k in BREAK_KEYS}
        src = os.path.join(self.work, "src")
        make_tree(src, files)
        self.service.create_bucket("bkt")
        r = self.run_cli("copy", "--recursive", src, "lumo://bkt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual({k: self.body("bkt", k) for k in self.keys("bkt")}, files)

        self.service.clear_requests()
        out = os.path.join(self.work, "out")
        r = self.run_cli("copy", "lumo://bkt", out)
        self.assertEqual(r.status, 0, r.err)
        for rel, data in files.items():
            with open(os.path.join(out, rel), "rb") as f:
                self.assertEqual(f.read(), data, escaped(rel))
        gets = [q for q in self.lumocli_requests() if q["method"] == "GET" and q["path"] != "/bkt"]
        self.assertEqual(sorted(q["path"] for q in gets),
                         sorted("/bkt/" + quote(k, safe="/") for k in files))
        self.assertTrue(all(q["status"] == 200 for q in gets), gets)

        # Every listing asked for URL-encoded names.
        listings = [q for q in self.lumocli_requests()
                    if q["method"] == "GET" and q["path"] == "/bkt"]
        self.assertTrue(listings)
        self.assertTrue(all("encoding-type=url" in q["query"].split("&") for q in listings),
                        listings)

        self.s3.create_bucket(Bucket="dst")
        r = self.run_cli("copy", "lumo://bkt", "lumo://dst")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual({k: self.body("dst", k) for k in self.keys("dst")}, files)

    def test_uploads_listed_by_their_keys(self):
        self.service.create_bucket("bkt")
        ids = {k: self.s3.create_multipart_upload(Bucket="bkt", Key=k)["UploadId"]
               for k in ("up\rload", "up\nload")}
        r = self.run_cli("bucket", "uploads", "lumo://bkt")
        self.assertEqual(r.status, 0, r.err)
        for key, upload_id in ids.items():
            self.assertIn(f"{escaped(key)}\t{upload_id}\t", r.raw_err + r.out)
        r = self.run_cli("bucket", "uploads", "--abort", "--older-than", "1d", "lumo://bkt/up%0D")
        self.assertEqual(r.status, 0, r.err)
        left = self.s3.list_multipart_uploads(Bucket="bkt").get("Uploads", [])
        self.assertEqual([u["UploadId"] for u in left], [ids["up\nload"]])


if __name__ == "__main__":
    unittest.main()

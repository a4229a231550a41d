"""copy and sync cut into key ranges (--from, --to) against the local lumo test service.

A range selects the half-open range [from, to) of keys below the prefix (for
a local source, of the relative paths that become keys), compared as bytes;
its listing begins at the range and stops at its end; ranges that cut a run
together do exactly the whole run, each object moved once.
"""

import os
import unittest
import urllib.parse

from test_copy_command import CopyTestCase, make_tree
from test_no_silent_failures import tree

# Names below the prefix: shared prefixes, a name that a directory's contents
# sort around ("a.txt" < "a/..." < "a0"), and names that are not ASCII.
NAMES = ["a.txt", "a/b.txt", "a/b/c.txt", "a0", "ab", "b", "z", "\u00e9.txt", "\u00e9t\u00e9/x",
         "\u65e5\u672c"]

# (from, to): the empty bounds, bounds that are and are not names, bounds
# inside a shared prefix, and non-ASCII bounds.
RANGES = [("", ""), ("", "a/"), ("a/", "a0"), ("a/b", "b"), ("b", "\u00e9"),
          ("\u00e9", ""), ("\u00e9t\u00e9", "\u65e5"), ("ab", "ab/"), ("zz", "\u00e9")]


def in_range(name, lo, hi):
    b = name.encode()
    return (not lo or b >= lo.encode()) and (not hi or b < hi.encode())


def body(name):
    return f"body of {name}".encode()


class KeyRangeTestCase(CopyTestCase):

    def lumocli(self, method=None):
        return [r for r in self.service.requests()
                if not r["headers"].get("user-agent", "").startswith("Boto3")
                and (method is None or r["method"] == method)]

    def listings(self, bucket):
        """The query fields of lumocli's ListObjects requests on bucket, in order."""
        return [urllib.parse.parse_qs(r["query"], keep_blank_values=True)
                for r in self.lumocli("GET") if r["path"] == f"/{bucket}"]

    def seed(self, bucket, prefix, names=NAMES):
        self.service.create_bucket(bucket)
        for name in names:
            self.service.put_object(bucket, prefix + name, body(name))
        self.service.put_object(bucket, "other/k", b"outside the prefix")

    def assert_listing_opens_at(self, bucket, prefix, lo, all_keys):
        """The first listing carries a marker just before prefix + lo: no key
        of the bucket lies after it and before the range."""
        first = self.listings(bucket)[0]
        marker = first["marker"][0]
        start = (prefix + lo).encode()
        if not lo:
            self.assertEqual(marker, "")
            return
        self.assertLess(marker.encode(), start)
        between = [k for k in all_keys if marker.encode() < k.encode() < start]
        self.assertEqual(between, [], (lo, marker))


class RangeTableTest(KeyRangeTestCase):

    def test_copy_and_sync_select_the_range_in_every_direction(self):
        self.seed("src", "d/")
        all_keys = [f"d/{n}" for n in NAMES] + ["other/k"]
        local = os.path.join(self.work, "local")
        make_tree(local, {n: body(n) for n in NAMES})
        for i, (lo, hi) in enumerate(RANGES):
            want = [n for n in NAMES if in_range(n, lo, hi)]
            bounds = ["--from", lo, "--to", hi]
            with self.subTest(lo=lo, hi=hi):
                # Download, below --prefix.
                out = os.path.join(self.work, f"down{i}")
                self.service.clear_requests()
                r = self.run_cli("copy", "--prefix", "d/", *bounds, "lumo://src", out)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(tree(out), {f"d/{n}": body(n) for n in want})
                self.assert_listing_opens_at("src", "d/", lo, all_keys)
                self.assertEqual(len(self.listings("src")), 1)

                # On the service.
                dst = f"dst{i}"
                self.service.create_bucket(dst)
                self.service.clear_requests()
                r = self.run_cli("copy", "--prefix", "d/", *bounds, "lumo://src", f"lumo://{dst}")
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(self.keys(dst), sorted(f"d/{n}" for n in want))
                self.assert_listing_opens_at("src", "d/", lo, all_keys)

                # Upload of a tree: its relative paths are the keys.
                up = f"up{i}"
                self.service.create_bucket(up)
                r = self.run_cli("copy", "--recursive", *bounds, local, f"lumo://{up}")
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(self.keys(up), sorted(want))

                # sync both ways: names below the location's prefix.
                out = os.path.join(self.work, f"sync{i}")
                self.service.clear_requests()
                r = self.run_cli("sync", *bounds, "lumo://src/d/", out)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(tree(out), {n: body(n) for n in want})
                self.assert_listing_opens_at("src", "d/", lo, all_keys)
                r = self.run_cli("sync", *bounds, local, f"lumo://{up}/s/")
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual([k for k in self.keys(up) if k.startswith("s/")],
                                 sorted(f"s/{n}" for n in want))

    def test_sync_delete_removes_only_inside_its_range(self):
        self.seed("src", "d/", ["a", "b/1", "c"])
        self.service.create_bucket("dst")
        for name in ("a.old", "b/0.old", "bz.old", "d.old"):
            self.service.put_object("dst", f"p/{name}", b"x")
        r = self.run_cli("sync", "--delete", "--from", "a.", "--to", "c", "lumo://src/d/",
                         "lumo://dst/p/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys("dst"), ["p/b/1", "p/d.old"])
        self.assertEqual(r.messages[-1], (
            "INFO", "sync(lumo://src/d/, lumo://dst/p/): 1 transferred, 0 unchanged, 3 deleted, "
                    "0 failed"))

    def test_bounds_that_select_nothing_or_no_keys_are_refused_before_any_request(self):
        self.seed("src", "d/", ["a"])
        f = os.path.join(self.work, "f")
        make_tree(self.work, {"f": b"x", "dir/g": b"y"})
        cases = [
            (["sync", "--from", "b", "--to", "a", "lumo://src/d/", self.work],
             "--from must sort before --to (the range [from, to) would be empty)"),
            (["copy", "--from", "a", "--to", "a", "lumo://src", self.work],
             "--from must sort before --to (the range [from, to) would be empty)"),
            (["copy", "--from", "\udcff", "lumo://src", self.work],
             "--from is not valid UTF-8, so no key can be compared with it"),
            (["copy", "--from", "a", "lumo://src/d/a", os.path.join(self.work, "one")],
             "--from and --to select the keys of a copy of a bucket, or of a directory to "
             "lumo with --recursive"),
            (["copy", "--to", "a", f, "lumo://src"],
             "--from and --to select the keys of a copy of a bucket, or of a directory to "
             "lumo with --recursive"),
            (["copy", "--recursive", "--to", "a", os.path.join(self.work, "dir"),
              os.path.join(self.work, "copy")],
             "--from and --to select the keys of a copy of a bucket, or of a directory to "
             "lumo with --recursive"),
        ]
        for args, warning in cases:
            with self.subTest(args=args):
                self.service.clear_requests()
                r = self.run_cli(*args)  # "\udcff" goes out as the byte 0xff
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(("WARN", warning), r.messages)
                self.assertEqual(self.lumocli(), [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "copy")))


class RangesMakeTheWholeTest(KeyRangeTestCase):
    """Runs cut at boundaries do what one whole run does, each object once."""

    CUTS = ["", "k0250", "k0251", "k07", "k1", "k1499-", "k2", ""]

    def setUp(self):
        super().setUp()
        names = [f"k{i:04d}" for i in range(2400)] + ["k1499-x", "k\u00e9"]
        self.names = sorted(names, key=str.encode)
        self.seed("src", "", self.names)

    def test_sync_ranges_transfer_each_object_once(self):
        whole = os.path.join(self.work, "whole")
        self.service.clear_requests()
        r = self.run_cli("sync", "lumo://src", whole)
        self.assertEqual(r.status, 0, r.err)
        whole_listings = len(self.listings("src"))
        self.assertEqual(whole_listings, 3)

        parts = os.path.join(self.work, "parts")
        self.service.clear_requests()
        for lo, hi in zip(self.CUTS, self.CUTS[1:]):
            r = self.run_cli("sync", "--from", lo, "--to", hi, "lumo://src", parts)
            self.assertEqual(r.status, 0, r.err)
        self.assertEqual(tree(parts), tree(whole))
        gets = [urllib.parse.unquote(r["path"]) for r in self.lumocli("GET")
                if r["path"].startswith("/src/")]
        self.assertEqual(sorted(gets), sorted(f"/src/{n}" for n in self.names + ["other/k"]))
        ranged_listings = len(self.listings("src"))
        self.assertLessEqual(ranged_listings, whole_listings + len(self.CUTS) - 1)

        # Run again, each range is only listings.
        self.service.clear_requests()
        for lo, hi in zip(self.CUTS, self.CUTS[1:]):
            r = self.run_cli("sync", "--from", lo, "--to", hi, "lumo://src", parts)
            self.assertEqual(r.status, 0, r.err)
        self.assertEqual({r["path"] for r in self.lumocli()}, {"/src"})

    def test_copy_ranges_on_the_service_copy_each_object_once(self):
        self.service.create_bucket("dst")
        self.service.clear_requests()
        for lo, hi in zip(self.CUTS, self.CUTS[1:]):
            r = self.run_cli("copy", "--from", lo, "--to", hi, "lumo://src", "lumo://dst")
            self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys("dst"), self.keys("src"))
        copies = [urllib.parse.unquote(r["path"]) for r in self.lumocli("PUT")]
        self.assertEqual(sorted(copies), sorted(f"/dst/{k}" for k in self.keys("src")))
        # A range of keys that pays for pages of its own: the first listing
        # of [k1, k2) begins after k0999 and none asks past k1999; its 1,000
        # keys take 10 pages of 100, and one more at most for the page cut
        # by the range's start.
        self.service.clear_requests()
        r = self.run_cli("copy", "--force", "--from", "k1", "--to", "k2", "lumo://src",
                         "lumo://dst")
        self.assertEqual(r.status, 0, r.err)
        markers = [q["marker"][0] for q in self.listings("src")]
        self.assertLessEqual(len(markers), 11, markers)
        self.assertTrue("k0999" < markers[0] < "k1000", markers)
        self.assertTrue(all(m < "k1999" for m in markers), markers)


if __name__ == "__main__":
    unittest.main()

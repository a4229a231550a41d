"""bucket split against the local lumo test service.

One listing of the location, then the boundary keys (below its prefix), one a
line and nothing else on standard output, so that N ranges hold about the same
number of objects (or with --by size, bytes).
"""

import bisect
import os
import unittest

from test_copy_command import CopyTestCase, make_tree


def range_weights(names, weights, bounds):
    out = [0] * (len(bounds) + 1)
    encoded = [b.encode() for b in bounds]
    for name, w in zip(names, weights):
        out[bisect.bisect_right(encoded, name.encode())] += w
    return out


class BucketSplitTest(CopyTestCase):

    def split(self, *args):
        return self.run_cli("bucket", "split", *args)

    def listings(self, bucket):
        return [r for r in self.service.requests()
                if r["method"] == "GET" and r["path"] == f"/{bucket}"
                and not r["headers"].get("user-agent", "").startswith("Boto3")]

    def test_ten_thousand_keys_in_ranges_of_about_the_same_count(self):
        self.service.create_bucket("big")
        names = sorted((f"d{i % 7}/k{i:05d}" for i in range(10000)), key=str.encode)
        src = os.path.join(self.work, "src")
        make_tree(src, {f"data/{n}": b"" for n in names})
        make_tree(src, {"other/x": b"", "dat": b""})  # outside the prefix
        r = self.run_cli("copy", "--recursive", src, "lumo://big")
        self.assertEqual(r.status, 0, r.err)
        for parts in (1, 2, 7, 64):
            with self.subTest(parts=parts):
                self.service.clear_requests()
                r = self.split("lumo://big/data", "--parts", str(parts))
                self.assertEqual(r.status, 0, r.err)
                bounds = r.out.splitlines()
                self.assertEqual(r.out, "".join(b + "\n" for b in bounds))
                self.assertEqual(len(bounds), parts - 1)
                self.assertEqual(bounds, sorted(set(bounds), key=str.encode))
                counts = range_weights(names, [1] * len(names), bounds)
                self.assertLessEqual(max(counts) - min(counts), max(counts) / 10, counts)
                # One listing: ten pages of 1,000 below the prefix.
                self.assertEqual(len(self.listings("big")), 10)
                self.assertEqual(r.messages[-1], (
                    "INFO", f"bucket split(lumo://big/data/): 10000 objects, 0 bytes, "
                            f"{parts} ranges by count"))

    def test_by_size_balances_bytes_of_skewed_objects(self):
        self.service.create_bucket("skew")
        sizes = {f"f{i:03d}": (20_000 if 100 <= i < 110 else 10) for i in range(300)}
        for name, size in sizes.items():
            self.service.put_object("skew", name, b"x" * size)
        names = sorted(sizes)
        total = sum(sizes.values())
        for parts in (2, 4):
            with self.subTest(parts=parts):
                r = self.split("skew", "--parts", str(parts), "--by", "size")
                self.assertEqual(r.status, 0, r.err)
                bounds = r.out.splitlines()
                self.assertEqual(len(bounds), parts - 1)
                for b in range_weights(names, [sizes[n] for n in names], bounds):
                    self.assertLessEqual(abs(b - total / parts), 20_000, (parts, b))
        # By count the same objects split their bytes far apart.
        r = self.split("skew", "--parts", "2")
        by_count = range_weights(names, [sizes[n] for n in names], r.out.splitlines())
        self.assertGreater(max(by_count), 2 * min(by_count))

    def test_keys_with_line_breaks_are_never_boundaries(self):
        # The test service stores no key with a line break, so the listing is
        # the service's reply as S3 would send it.
        self.service.create_bucket("newlines")
        contents = "".join(
            f"<Contents><Key>{key}</Key><Size>1</Size><ETag>&quot;e&quot;</ETag>"
            f"<LastModified>2026-12-15T16:20:11.000Z</LastModified></Contents>"
            for key in ("a", "b&#10;x", "b&#13;y", "b&#9;z", "c"))
        body = ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult '
                'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>newlines</Name>'
                f'<Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>'
                f'<IsTruncated>false</IsTruncated>{contents}</ListBucketResult>')
        self.service.inject_fault(method="GET", path="^/newlines$", status=200, body=body)
        r = self.split("lumo://newlines", "--parts", "5")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.out, "c\n")
        self.assertEqual(r.messages[-1], (
            "WARN", "bucket split(lumo://newlines): only 2 ranges of the 5 asked for: too few "
                    "keys to cut finer"))

    def test_bad_arguments_are_refused_before_any_request(self):
        for args, warning in (
                (["lumo://b"], "--parts is required: a whole number from 1 to 1000"),
                (["lumo://b", "--parts", "0"], "--parts is required: a whole number from 1 to 1000"),
                (["lumo://b", "--parts", "1001"],
                 "--parts is required: a whole number from 1 to 1000"),
                (["lumo://b", "--parts", "2", "--by", "weight"], "--by is count or size")):
            with self.subTest(args=args):
                self.service.clear_requests()
                r = self.split(*args)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(("WARN", warning), r.messages)
                self.assertEqual(self.service.requests(), [])
                self.assertTrue(r.out.startswith("NAME:\n   lumocli bucket split - "), r.out)

    def test_listing_failure_is_an_error_with_nothing_on_the_output(self):
        r = self.split("lumo://missing", "--parts", "3")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, "")
        level, line = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(line.startswith("s3client.ListObjects(lumo://missing): NoSuchBucket"), line)


if __name__ == "__main__":
    unittest.main()

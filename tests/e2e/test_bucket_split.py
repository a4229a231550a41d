"""bucket split against the local lumo test service.

One listing of the location, then the boundary keys (below its prefix), one a
line and nothing else on standard output, so that N ranges hold about the same
number of objects (or with --by size, bytes).
"""

import bisect
import os
import unittest

from harness import closed_port
from test_copy_command import CopyTestCase, make_tree


def parse_ranges(out):
    """The (from, to) pairs of --ranges output; fails on a line of another form."""
    pairs = []
    for line in out.split("\n")[:-1]:
        fields = line.split("\t")
        if len(fields) != 2:
            raise AssertionError(f"not a range line: {line!r}")
        pairs.append(tuple(fields))
    if not out.endswith("\n"):
        raise AssertionError(f"output does not end with a line break: {out[-40:]!r}")
    return pairs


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
        # The help goes to standard error: the output a script redirects into
        # its ranges file stays empty.
        for args, warning in (
                (["lumo://b"], "--parts is required: a whole number from 1 to 100000"),
                (["lumo://b", "--parts", "0"],
                 "--parts 0 is out of range: a whole number from 1 to 100000"),
                (["lumo://b", "--parts", "100001"],
                 "--parts 100001 is out of range: a whole number from 1 to 100000"),
                (["lumo://b", "--parts", "2", "--by", "weight"], "--by is count or size"),
                (["lumo://b", "--parts", "2", "--from", "m", "--to", "c"],
                 '--from must sort before --to (the range [from, to) would be empty)'),
                (["lumo://b", "--parts", "2", "--ranges", "--from", "a\tb"],
                 "--from and --to of bucket split hold no control character (a tab, a line "
                 "break)")):
            with self.subTest(args=args):
                self.service.clear_requests()
                r = self.split(*args)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(("WARN", warning), r.messages)
                self.assertEqual(self.service.requests(), [])
                self.assertEqual(r.out, "")
                self.assertIn("NAME:\n   lumocli bucket split - ", r.err)
        r = self.split("lumo://b", "--parts", "2", "--ranges=maybe")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertTrue(r.err.startswith("Incorrect Usage.\n\nNAME:\n   lumocli bucket split"),
                        r.err)

    def test_listing_failure_is_an_error_with_nothing_on_the_output(self):
        for args in (["--parts", "3"], ["--parts", "3", "--ranges"]):
            with self.subTest(args=args):
                r = self.split("lumo://missing", *args)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.out, "")
                level, line = r.messages[-1]
                self.assertEqual(level, "ERROR")
                self.assertTrue(
                    line.startswith("s3client.ListObjects(lumo://missing): NoSuchBucket"), line)
        # An unreachable service: the same, after its attempts.
        self.home.write_config(endpoint=f"http://127.0.0.1:{closed_port()}", region="cn-east-1")
        r = self.split("lumo://src", "--parts", "8", "--ranges")
        self.assertEqual((r.status, r.out), (1, ""))
        self.assertIn("Couldn't connect to server", r.messages[-1][1])


class SplitRangesTest(CopyTestCase):
    """--ranges over 100,000 keys, and --from/--to cutting one range again."""

    names = [f"g{i // 1000:05d}/{i:07d}" for i in range(100000)]

    def setUp(self):
        super().setUp()
        self.service.create_bucket("many")
        self.service.seed_objects("many", 100000, prefix="data/", group_size=1000)
        self.service.seed_objects("many", 3, prefix="other/")
        self.service.clear_requests()

    def ranges(self, *args):
        r = self.run_cli("bucket", "split", "lumo://many/data/", "--ranges", *args)
        self.assertEqual(r.status, 0, r.err)
        return r, parse_ranges(r.out)

    def check_tiling(self, pairs, first, last, names, parts):
        label = f"{parts} parts from {first!r} to {last!r}"
        self.assertEqual(len(pairs), parts, label)
        self.assertEqual((pairs[0][0], pairs[-1][1]), (first, last), label)
        self.assertEqual([p[1] for p in pairs[:-1]], [p[0] for p in pairs[1:]], label)
        inner = [p[1] for p in pairs[:-1]]
        self.assertEqual(inner, sorted(set(inner), key=str.encode), label)
        counts = range_weights(names, [1] * len(names), inner)
        share = len(names) / parts
        for c in counts:  # within 1/64 of a share, and a key for the rounding
            self.assertLessEqual(abs(c - share), share / 64 + 1, (label, c))

    def test_ranges_of_a_hundred_thousand_keys(self):
        for parts in (1, 2, 7, 1000, 10000):
            with self.subTest(parts=parts):
                r, pairs = self.ranges("--parts", str(parts))
                self.check_tiling(pairs, "", "", self.names, parts)
                self.assertEqual(r.messages[-1], (
                    "INFO", f"bucket split(lumo://many/data/): 100000 objects, 0 bytes, "
                            f"{parts} ranges by count"))
                if parts == 1:
                    self.assertEqual(r.out, "\t\n")

    def test_from_and_to_cut_only_their_range(self):
        lo, hi = "g00020/0020500", "g00060/0060000"
        names = [n for n in self.names if lo <= n < hi]
        r, pairs = self.ranges("--parts", "16", f"--from={lo}", f"--to={hi}")
        self.check_tiling(pairs, lo, hi, names, 16)
        self.assertEqual(r.messages[-1], (
            "INFO", "bucket split(lumo://many/data/): 39500 objects, 0 bytes, 16 ranges by count"))
        # The listing begins at the range and stops at its end: 40 pages, not 100.
        listings = [q for q in self.service.requests()
                    if q["method"] == "GET" and q["path"] == "/many"
                    and not q["headers"].get("user-agent", "").startswith("Boto3")]
        self.assertLessEqual(len(listings), 41)
        # Open at one end: from the range's start to the last key.
        _, pairs = self.ranges("--parts", "3", f"--from={hi}")
        self.check_tiling(pairs, hi, "", [n for n in self.names if n >= hi], 3)
        # The boundaries alone, as without --from/--to: the inner keys only.
        r = self.run_cli("bucket", "split", "lumo://many/data/", "--parts", "4", f"--to={lo}")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.out.splitlines(), [p[1] for p in parse_ranges(
            self.run_cli("bucket", "split", "lumo://many/data/", "--parts", "4", "--ranges",
                         f"--to={lo}").out)][:-1])


if __name__ == "__main__":
    unittest.main()

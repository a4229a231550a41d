"""bucket du: totals and common prefixes of one streamed listing, against an independent count."""

import os
import random
import re
import unittest

import harness

LINE = re.compile(r"^(\d+)\t(\d+)\t([0-9.]+ (?:B|KiB|MiB|GiB))\t(lumo://.*)$")


def binary_size(n):
    if n < 1024:
        return f"{n} B"
    for unit in ("KiB", "MiB", "GiB"):
        n /= 1024
        if f"{n:.1f}" != "1024.0" and n < 1024:
            return f"{n:.1f} {unit}"
    raise ValueError(n)


class BucketDuTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.service.create_bucket("bkt")

    def du(self, *args, status=0):
        r = self.run_cli("bucket", "du", *args)
        self.assertEqual(r.status, status, (args, r.err))
        return r

    def expected(self, bucket, prefix, delimiter):
        """The lines du should print, counted through boto3's own paging."""
        groups, total = {}, [0, 0]
        for page in self.s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix):
            for o in page.get("Contents", []):
                total[0] += 1
                total[1] += o["Size"]
                at = o["Key"].find(delimiter, len(prefix)) if delimiter else -1
                if at >= 0:
                    g = groups.setdefault(o["Key"][:at + len(delimiter)], [0, 0])
                    g[0] += 1
                    g[1] += o["Size"]
        rows = [(g, *groups[g]) for g in sorted(groups, key=lambda k: k.encode())]
        rows.append((prefix, *total))
        return "".join(f"{n}\t{b}\t{binary_size(b)}\tlumo://{bucket}/{p}\n" for p, n, b in rows)

    def test_totals_against_an_independent_count(self):
        rnd = random.Random(23)
        for i in range(300):
            depth = rnd.choice(["", "a/", "a/b/", "c/", "c/d/e/", "é x/"])
            self.service.put_object("bkt", f"{depth}k{i:03}", os.urandom(rnd.randrange(0, 5000)))
        # 2,500 more keys, so that the listing runs over several pages.
        self.service.seed_objects("bkt", 2500, prefix="many/", size=3, group_size=700)
        cases = [("lumo://bkt", ""), ("bkt", ""), ("lumo://bkt/a/", ""), ("lumo://bkt", "/"),
                 ("lumo://bkt/a/", "/"), ("lumo://bkt/c", "/"), ("lumo://bkt/many/", "/"),
                 ("lumo://bkt/", "/d/"), ("lumo://bkt/%C3%A9 x/", "/")]
        for location, delimiter in cases:
            prefix = {"bkt": ""}.get(location, location[len("lumo://bkt/"):])
            prefix = prefix.replace("%C3%A9", "é")
            self.service.clear_requests()
            args = [location] + (["--delimiter", delimiter] if delimiter else [])
            r = self.du(*args)
            self.assertEqual(r.out, self.expected("bkt", prefix, delimiter), args)
            for line in r.out.splitlines():
                self.assertRegex(line, LINE)
            self.assertEqual(r.messages, [("INFO", f"Measuring objects of lumo://bkt/{prefix}")])
            # One listing, every page once, no delimiter asked of the service.
            listings = [q for q in self.service.requests() if q["method"] == "GET"]
            self.assertEqual(len(listings), len(self.service.requests()), args)
            self.assertTrue(all("delimiter" not in q["query"] for q in listings), args)
        r = self.du("lumo://bkt/many/", "--delimiter", "/")
        self.assertEqual(r.out.splitlines(), [
            "700\t2100\t2.1 KiB\tlumo://bkt/many/g00000/",
            "700\t2100\t2.1 KiB\tlumo://bkt/many/g00001/",
            "700\t2100\t2.1 KiB\tlumo://bkt/many/g00002/",
            "400\t1200\t1.2 KiB\tlumo://bkt/many/g00003/",
            "2500\t7500\t7.3 KiB\tlumo://bkt/many/"])

    def test_empty_prefix_default_bucket_and_missing_bucket(self):
        self.service.put_object("bkt", "x", b"123")
        self.assertEqual(self.du("lumo://bkt/none/", "--delimiter", "/").out,
                         "0\t0\t0 B\tlumo://bkt/none/\n")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket="bkt")
        self.assertEqual(self.du().out, "1\t3\t3 B\tlumo://bkt/\n")
        r = self.du("lumo://nosuch", status=1)
        self.assertEqual(r.out, "")
        self.assertEqual(r.messages[-1][0], "ERROR")
        self.assertIn("NoSuchBucket", r.messages[-1][1])
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        r = self.du(status=1)
        self.assertEqual(r.messages[0], ("WARN", "The name of bucket cannot be empty!"))
        # A listing that fails midway prints no total.
        self.service.seed_objects("bkt", 1500, prefix="p/")
        self.service.inject_fault(method="GET", query="marker=p", status=403, code="AccessDenied",
                                  message="Access Denied")
        r = self.du("lumo://bkt/p/", "--delimiter", "/", status=1)
        self.assertEqual(r.out, "")
        self.assertIn("AccessDenied", r.messages[-1][1])

    def test_peak_memory_does_not_grow_with_the_keys(self):
        self.service.seed_objects("bkt", 1000, prefix="small/", size=1, group_size=100)
        self.service.seed_objects("bkt", 20000, prefix="large/", size=1, group_size=100)
        peaks = {}
        report = os.path.join(self.home.root, "time.txt")
        saved = harness.LUMOCLI
        harness.LUMOCLI = "/usr/bin/time"
        # Under AddressSanitizer freed memory waits in a quarantine that grows with
        # the allocations made: without it the peak is the program's own.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                                      "thread_local_quarantine_size_kb=0"]))
        try:
            for prefix, count in (("small/", 1000), ("large/", 20000)):
                r = self.home.run("-v", "-o", report, saved, "bucket", "du", "--delimiter", "/",
                                  f"lumo://bkt/{prefix}", timeout=600,
                                  env={"ASAN_OPTIONS": asan})
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.out.splitlines()[-1],
                                 f"{count}\t{count}\t{binary_size(count)}\tlumo://bkt/{prefix}")
                self.assertEqual(len(r.out.splitlines()), count // 100 + 1)
                with open(report, encoding="utf-8") as f:
                    peaks[count] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                                                 f.read()).group(1))
        finally:
            harness.LUMOCLI = saved
        # 20 times the keys: the same peak within 2 MiB (one page of 1,000 keys is held at a time).
        self.assertLess(peaks[20000] - peaks[1000], 2048, peaks)
        print(f"\npeak RSS of bucket du: {peaks} KiB", flush=True)


if __name__ == "__main__":
    unittest.main()

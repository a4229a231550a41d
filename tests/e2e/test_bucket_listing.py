"""bucket list and bucket clean against the local lumo test service."""

from urllib.parse import parse_qs

import harness

EMPTY_BUCKET = "The name of bucket cannot be empty!"
EMPTY_PREFIX = "Object prefix is required!"
# Every listing asks for its names URL-encoded.
URL_NAMES = {"encoding-type": ["url"]}


def summary(next_marker, truncated):
    return f"OK!\n{{\n\tNextMarker: {next_marker},\n\tIsTruncated: {truncated}\n}}"


def prefix_entry(prefix):
    """A common prefix as written to standard error."""
    return '{\n  Prefix: "%s"\n}\n' % prefix


class ListingTestCase(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.service.create_bucket("bkt")
        self.etags = {}

    def seed(self, *keys, bucket="bkt"):
        for key in keys:
            reply = self.s3.put_object(Bucket=bucket, Key=key, Body=key.encode())
            self.etags[key] = reply["ETag"]

    def run_cli(self, *args, **kw):
        self.service.clear_requests()
        return super().run_cli(*args, **kw)

    def listings(self):
        """The query of every ListObjects request sent, decoded."""
        return [parse_qs(r["query"], keep_blank_values=True) for r in self.service.requests()
                if r["method"] == "GET"]

    def keys(self):
        return sorted(o["Key"] for o in self.s3.list_objects(Bucket="bkt").get("Contents", []))


class ListTest(ListingTestCase):

    def test_prefixes_then_objects_of_one_page(self):
        self.seed("a/1.txt", "a/2.txt", "a/sub/x", "a/sub/y", "a/tub/z", "b/other", "top")
        r = self.run_cli("bucket", "list", "lumo://bkt", "--delimiter", "/", "--prefix", "a/",
                         "--max-keys", "100")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "Listing objects of lumo://bkt"),
                                      ("INFO", summary("", "false"))])
        self.assertEqual(r.raw_err,
                         prefix_entry("a/sub/") + prefix_entry("a/tub/") +
                         f"a/1.txt ({self.etags['a/1.txt']})\n"
                         f"a/2.txt ({self.etags['a/2.txt']})\n")
        # The summary comes before the entries.
        self.assertLess(r.err.index("IsTruncated"), r.err.index("a/1.txt ("))
        self.assertEqual(r.stdout, b"")
        self.assertEqual(self.listings(), [{"delimiter": ["/"], "prefix": ["a/"],
                                            "marker": [""], "max-keys": ["100"], **URL_NAMES}])

    def test_text_fields_are_sent_even_when_empty_and_max_keys_only_when_given(self):
        self.seed("k")
        cases = [([], {}), (["--max-keys", "0"], {"max-keys": ["0"]}),
                 (["--max-keys=7"], {"max-keys": ["7"]})]
        for args, max_keys in cases:
            with self.subTest(args=args):
                r = self.run_cli("bucket", "ls", "lumo://bkt/photos/", *args)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[0], ("INFO", "Listing objects of lumo://bkt"))
                self.assertEqual(self.listings(), [{"delimiter": [""], "prefix": [""],
                                                    "marker": [""], **max_keys, **URL_NAMES}])

    def test_without_max_keys_the_service_fills_the_page(self):
        # max-keys=0 would ask for an empty page: S3 services answer it with nothing.
        self.seed("a", "b/c")
        r = self.run_cli("bucket", "list", "bkt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.raw_err, "".join(f"{k} ({self.etags[k]})\n" for k in ("a", "b/c")))

    def test_with_detail_writes_whole_records(self):
        self.seed("dir/k.txt")
        r = self.run_cli("bucket", "list", "bkt", "--with-detail", "--max-keys", "10")
        self.assertEqual(r.status, 0, r.err)
        entry = r.raw_err
        self.assertTrue(entry.startswith("{\n  ETag: ") and entry.endswith("\n}\n"), entry)
        etag = self.etags["dir/k.txt"].replace('"', '\\"')
        for line in (f'  ETag: "{etag}",', '  Key: "dir/k.txt",', "  LastModified: ",
                     "  Owner: {", "  Size: 9,", "  StorageClass: "):
            self.assertIn("\n" + line, entry)
        self.assertNotIn("dir/k.txt (", entry)

    def test_paging_by_marker(self):
        self.seed("k1", "k2", "k3")
        cases = [
            # (omit NextMarker, --marker, summary, entries)
            (False, "", summary("k2", "true"), ["k1", "k2"]),
            (False, "k2", summary("", "false"), ["k3"]),
            (True, "", summary("", "true"), ["k1", "k2"]),
        ]
        for omit, marker, want_summary, entries in cases:
            with self.subTest(omit_next_marker=omit, marker=marker):
                self.service.set_omit_next_marker(omit)
                r = self.run_cli("bucket", "list", "bkt", "--max-keys", "2", "--marker", marker)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[1], ("INFO", want_summary))
                self.assertEqual(r.raw_err, "".join(f"{k} ({self.etags[k]})\n" for k in entries))
                self.assertEqual(len(self.listings()), 1)

    def test_bucket_from_default_or_refused(self):
        self.seed("k")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket="bkt")
        r = self.run_cli("bucket", "list", "  ", "--max-keys", "5")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[0], ("INFO", "Listing objects of lumo://bkt"))
        self.assertEqual(r.raw_err, f"k ({self.etags['k']})\n")

        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        for args in ([], [" \t"]):
            with self.subTest(args=args):
                r = self.run_cli("bucket", "list", *args)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages, [("WARN", EMPTY_BUCKET)])
                self.assertEqual(r.raw_err, EMPTY_BUCKET + "\n")
                self.assertTrue(r.out.startswith(
                    "NAME:\n   lumocli bucket list - list objects within the bucket\n"), r.out)
                self.assertEqual(self.service.requests(), [])

    def test_missing_bucket_fails_with_the_request_record(self):
        r = self.run_cli("bucket", "list", "lumo://nope", "--prefix", "p")
        self.assertEqual(r.status, 1, r.err)
        level, line = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(line.startswith(
            's3client.ListObjects(s3.ListObjectsInput{Bucket: "nope", Delimiter: "", Marker: "", '
            'Prefix: "p"}): NoSuchBucket: '), line)
        self.assertEqual(r.raw_err, line[line.index("NoSuchBucket"):] + "\n")


class CleanTest(ListingTestCase):

    def test_cleans_every_page_under_the_prefix(self):
        keys = [f"p/{i:03d}" for i in range(250)]
        for omit in (True, False):
            with self.subTest(omit_next_marker=omit):
                for key in keys:
                    self.s3.put_object(Bucket="bkt", Key=key, Body=b"")
                self.seed("keep", "q/p/x")
                self.service.set_omit_next_marker(omit)
                r = self.run_cli("bucket", "clean", "lumo://bkt/ignored", "--prefix", "p/")
                self.assertEqual(r.status, 0, r.err)
                want = [("INFO", "Cleaning objects of bucket lumo://bkt with prefix p/")]
                for key in keys:
                    want += [("INFO", f"Removing object lumo://bkt/{key}"), ("INFO", "OK\n{\n}")]
                self.assertEqual(r.messages, want)
                self.assertEqual(r.raw_err, "")
                self.assertEqual(self.listings(), [
                    {"prefix": ["p/"], "marker": [marker], "max-keys": ["100"], **URL_NAMES}
                    for marker in ("", "p/099", "p/199")])
                # Deletions go out in one batch of every key, and none alone.
                batches = [q for q in self.service.requests()
                           if q["method"] == "POST" and q["query"] == "delete="]
                self.assertEqual(len(batches), 1)
                self.assertEqual(
                    [q for q in self.service.requests() if q["method"] == "DELETE"], [])
                self.assertEqual(self.keys(), ["keep", "q/p/x"])

    def test_refused_deletions_are_logged_counted_and_fail_the_clean(self):
        self.seed("p/1", "p/2", "p/3")
        self.service.set_refused_batch_keys(r"^p/[12]$")
        r = self.run_cli("bucket", "clean", "bkt", "--prefix", "p/")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.raw_err, "2 objects were not deleted\n")
        lines = r.messages[1:]
        for i, key in enumerate(("p/1", "p/2")):
            self.assertEqual(lines[2 * i], ("INFO", f"Removing object lumo://bkt/{key}"))
            level, line = lines[2 * i + 1]
            self.assertEqual(level, "ERROR", key)
            self.assertTrue(line.startswith(
                f's3client.DeleteObject(s3.DeleteObjectInput{{Bucket: "bkt", Key: "{key}"}}): '
                "AccessDenied: Access Denied"), line)
        self.assertEqual(lines[4:], [("INFO", "Removing object lumo://bkt/p/3"),
                                     ("INFO", "OK\n{\n}")])
        self.assertEqual(self.keys(), ["p/1", "p/2"])

    def test_nothing_to_clean(self):
        self.seed("q/1")
        r = self.run_cli("bucket", "clean", "bkt", "--prefix", "p/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "Cleaning objects of bucket lumo://bkt with prefix p/")])
        self.assertEqual(len(self.listings()), 1)
        self.assertEqual(self.keys(), ["q/1"])

    def test_refusals_show_help_and_send_nothing(self):
        self.seed("p/1")
        cases = [
            # (default bucket, arguments, warning); the bucket is checked first
            (None, ["--prefix", "p/"], EMPTY_BUCKET),
            (None, [], EMPTY_BUCKET),
            (None, ["bkt"], EMPTY_PREFIX),
            ("bkt", [], EMPTY_PREFIX),
            (None, ["bkt", "--prefix", ""], EMPTY_PREFIX),
        ]
        for bucket, args, warning in cases:
            with self.subTest(args=args, default_bucket=bucket):
                config = {"bucket": bucket} if bucket else {}
                self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1",
                                       **config)
                r = self.run_cli("bucket", "clean", *args)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages, [("WARN", warning)])
                self.assertEqual(r.raw_err, warning + "\n")
                self.assertTrue(r.out.startswith(
                    "NAME:\n   lumocli bucket clean - clean up objects with supplied prefix in "
                    "the bucket\n"), r.out)
                self.assertEqual(self.service.requests(), [])
        self.assertEqual(self.keys(), ["p/1"])

    def test_listing_failure_stops_the_clean(self):
        r = self.run_cli("bucket", "clean", "nope", "--prefix", "p/")
        self.assertEqual(r.status, 1, r.err)
        level, line = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(line.startswith(
            's3client.ListObjects(s3.ListObjectsInput{Bucket: "nope", Marker: "", MaxKeys: 100, '
            'Prefix: "p/"}): NoSuchBucket: '), line)


if __name__ == "__main__":
    import unittest
    unittest.main()

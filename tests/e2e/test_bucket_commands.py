"""bucket new, info and remove against the local lumo test service."""

import json
import re

import harness
from texts import JSON_USAGE, command_help

EAST = "https://s3-cn-east-1.vessacloud.com"
EMPTY_BUCKET = "The name of bucket cannot be empty!"
HELPS = {
    "new": command_help(
        "lumocli bucket new", "create a new bucket, assigning storage class with --storage option",
        ["--storage value  assign storage class for new bucket, available values are standard | line"]),
    "info": command_help("lumocli bucket info", "show details of the bucket",
                         ["--json  " + JSON_USAGE]),
    "remove": command_help("lumocli bucket remove", "remove the bucket"),
}


def service_error(code, message, status):
    """A pattern for the client's text of a service error."""
    return (re.escape(f"{code}: {message} (status code {status}, ") +
            r"request id [0-9A-Za-z]*\)")


def info_block(endpoint, region, storage):
    return f'OK\n{{\n\t"endpoint": "{endpoint}",\n\t"region": "{region}",\n\t"storage": "{storage}"\n}}'


class BucketTestCase(harness.ServiceTestCase):

    def run_cli(self, *args, **kw):
        self.service.clear_requests()
        return super().run_cli(*args, **kw)

    def sent(self, method):
        """(path, headers) of every request of that method the service received."""
        return [(r["path"], r["headers"]) for r in self.service.requests() if r["method"] == method]

    def buckets(self):
        return sorted(b["Name"] for b in self.service.s3().list_buckets()["Buckets"])

    def assertFailure(self, run, first_line, pattern):
        """The progress line, one ERROR line matching pattern, the error text from the framework."""
        self.assertEqual(run.status, 1, run.err)
        self.assertEqual([m[0] for m in run.messages], ["INFO", "ERROR"], run.err)
        self.assertEqual(run.messages[0][1], first_line)
        self.assertRegex(run.messages[1][1], "^" + pattern + "$")
        message = run.messages[1][1]
        self.assertEqual(run.raw_err, message[message.index("): ") + 3:] + "\n")


class RefusalTest(BucketTestCase):

    def test_no_bucket_is_refused_without_a_request(self):
        # new never takes the default bucket; info and remove do, so they are
        # refused only when none is configured.
        cases = [("new", {"bucket": "dflt"}), ("new", {}), ("info", {}), ("remove", {})]
        for command, extra in cases:
            self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", **extra)
            for args in [(), ("  ",), ("lumo://",)]:
                label = f"{command} {args} {extra}"
                r = self.run_cli("bucket", command, *args)
                self.assertEqual(r.status, 1, label)
                self.assertEqual(r.messages, [("WARN", EMPTY_BUCKET)], label)
                self.assertEqual(r.out, HELPS[command], label)
                self.assertEqual(r.raw_err, EMPTY_BUCKET + "\n", label)
                self.assertEqual(self.service.requests(), [], label)


class NewTest(BucketTestCase):

    def test_storage_class_header(self):
        cases = [
            ((), "standard"),
            (("--storage", "LINE"), "line"),
            (("--storage", "Line"), "line"),
            (("--storage", "line"), "line"),
            (("--storage", "cold"), "standard"),
            (("--storage", "standard"), "standard"),
            (("--storage", ""), "standard"),
        ]
        for i, (flags, storage) in enumerate(cases):
            name = f"class-{i}"
            r = self.run_cli("bucket", "new", name, *flags)
            self.assertEqual(r.status, 0, r.err)
            self.assertEqual(r.messages, [("INFO", f"Creating new bucket lumo://{name}"),
                                          ("INFO", "OK")], flags)
            puts = self.sent("PUT")
            self.assertEqual([p for p, _ in puts], [f"/{name}"], flags)
            self.assertEqual(puts[0][1].get("x-amz-storage-class"), storage, flags)
            self.assertEqual(puts[0][1]["content-length"], "0", flags)
        self.assertEqual(self.buckets(), [f"class-{i}" for i in range(len(cases))])

    def test_refused_class_header_is_left_out_when_nobody_asked_for_it(self):
        # S3 services other than lumo refuse the header: without --storage the
        # bucket is made once more without it; with --storage the refusal stands.
        note = ("The service refused the X-Amz-Storage-Class header ({}): creating the bucket "
                "without it")
        cases = [
            ("InvalidStorageClass", (), True),
            ("InvalidArgument", (), True),
            ("InvalidArgument", ("--storage", "standard"), False),
            ("AccessDenied", (), False),
        ]
        for i, (code, flags, retried) in enumerate(cases):
            with self.subTest(code=code, flags=flags):
                name = f"refused-{i}"
                self.service.inject_fault(method="PUT", path=f"^/{name}$", status=400, code=code,
                                          message="refused")
                r = self.run_cli("bucket", "new", name, *flags)
                puts = self.sent("PUT")
                self.assertEqual(puts[0][1].get("x-amz-storage-class"), "standard")
                if retried:
                    self.assertEqual(r.status, 0, r.err)
                    self.assertEqual(r.messages, [("INFO", f"Creating new bucket lumo://{name}"),
                                                  ("INFO", note.format(code)), ("INFO", "OK")])
                    self.assertEqual(len(puts), 2)
                    self.assertNotIn("x-amz-storage-class", puts[1][1])
                    self.assertIn(name, self.buckets())
                else:
                    self.assertEqual(r.status, 1, r.err)
                    self.assertEqual(r.messages[-1][0], "ERROR")
                    self.assertEqual(len(puts), 1)
                    self.assertNotIn(name, self.buckets())

    def test_bucket_argument_forms(self):
        for args, name in [(("n", "lumo://from-uri/ignored/key"), "from-uri"),
                           (("new", "  spaced\t"), "spaced")]:
            r = self.run_cli("bucket", *args)
            self.assertEqual(r.status, 0, r.err)
            self.assertEqual(r.messages[0], ("INFO", f"Creating new bucket lumo://{name}"))
        # A second name is not taken in silence: nothing is made.
        r = self.run_cli("bucket", "new", "first", "second")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.raw_err, "unexpected argument: second\n")
        self.assertEqual(self.buckets(), ["from-uri", "spaced"])

    def test_failure(self):
        self.service.create_bucket("taken")
        r = self.run_cli("bucket", "new", "taken")
        self.assertFailure(
            r, "Creating new bucket lumo://taken",
            re.escape('s3client.CreateBucket(s3.CreateBucketInput{Bucket: "taken"}): ') +
            service_error("BucketAlreadyOwnedByYou",
                          "Your previous request to create the named bucket succeeded and you "
                          "already own it.", 409))


class InfoTest(BucketTestCase):

    def test_region_storage_and_catalogue_endpoint(self):
        self.home.write(".aws/global.json", json.dumps({"regions": [
            {"name": "cn-east-1", "host": "http://east"},
            {"name": "cn-north-1", "host": "http://north"}]}))
        self.assertEqual(self.run_cli("bucket", "new", "lined", "--storage", "line").status, 0)
        self.service.set_bucket_region("lined", "cn-north-1")
        r = self.run_cli("bucket", "info", " lumo://lined/x ")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "Exploring bucket lumo://lined"),
                                      ("INFO", info_block("http://north", "cn-north-1", "line"))])
        self.assertEqual([p for p, _ in self.sent("HEAD")], ["/lined"])

    def test_values_are_inserted_unescaped(self):
        self.home.write(".aws/global.json", json.dumps({"regions": [
            {"name": 'r"1\\', "host": "http://a\"b"}]}))
        self.service.create_bucket("odd")
        self.service.set_bucket_region("odd", 'r"1\\')
        r = self.run_cli("bucket", "info", "odd")
        self.assertEqual(r.messages[-1], ("INFO", info_block('http://a"b', 'r"1\\', "")))

    def test_reply_without_headers(self):
        # No region header: the bucket's location says (the service's is
        # empty: us-east-1). A region the catalogue lacks shows the endpoint
        # lumocli is configured with, never the catalogue's first host.
        self.service.create_bucket("plain")
        self.service.set_bucket_region("plain", None)
        for catalogue in (None, '{"regions": null}'):
            if catalogue:
                self.home.write(".aws/global.json", catalogue)
            r = self.run_cli("bucket", "info", "plain")
            self.assertEqual(r.status, 0, r.err)
            self.assertEqual(r.messages[-1],
                             ("INFO", info_block(self.service.endpoint, "us-east-1", "")))
            self.assertEqual([(q["method"], q["query"]) for q in self.service.requests()],
                             [("HEAD", ""), ("GET", "location=")])

    def test_region_outside_the_catalogue_shows_the_configured_endpoint(self):
        self.service.create_bucket("far")
        self.service.set_bucket_region("far", "eu-far-1")
        r = self.run_cli("bucket", "info", "far")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1],
                         ("INFO", info_block(self.service.endpoint, "eu-far-1", "")))

    def test_failed_location_is_reported(self):
        self.service.create_bucket("plain")
        self.service.set_bucket_region("plain", None)
        self.service.inject_fault(method="GET", query="^location=$", status=403,
                                  code="AccessDenied", message="Access Denied")
        r = self.run_cli("bucket", "info", "plain")
        self.assertFailure(r, "Exploring bucket lumo://plain",
                           re.escape("Helpers.BucketLocation(?, plain): ") +
                           service_error("AccessDenied", "Access Denied", 403))

    def test_default_bucket(self):
        self.service.create_bucket("dflt")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket="dflt")
        r = self.run_cli("bucket", "info")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "Exploring bucket lumo://dflt"),
                                      ("INFO", info_block(EAST, "cn-east-1", ""))])

    def test_missing_bucket(self):
        r = self.run_cli("bucket", "info", "nope")
        self.assertFailure(r, "Exploring bucket lumo://nope",
                           re.escape('s3client.HeadBucket(s3.HeadBucketInput{Bucket: "nope"}): ') +
                           service_error("NotFound", "Not Found", 404))


class RemoveTest(BucketTestCase):

    def test_no_content_reply_warns_with_the_reason_phrase(self):
        self.service.create_bucket("gone")
        r = self.run_cli("bucket", "remove", "gone")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "Removing bucket lumo://gone"), ("WARN", "No Content")])
        self.assertEqual(self.buckets(), [])

    def test_ok_reply(self):
        self.service.create_bucket("kept")
        self.service.inject_fault(method="DELETE", path="^/kept$", status=200)
        r = self.run_cli("bucket", "rm", "kept")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "Removing bucket lumo://kept"), ("INFO", "OK")])

    def test_default_bucket(self):
        self.service.create_bucket("dflt")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket="dflt")
        r = self.run_cli("bucket", "rm")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[0], ("INFO", "Removing bucket lumo://dflt"))
        self.assertEqual([p for p, _ in self.sent("DELETE")], ["/dflt"])
        self.assertEqual(self.buckets(), [])

    def test_failures(self):
        self.service.create_bucket("full")
        self.service.put_object("full", "k", b"x")
        r = self.run_cli("bucket", "remove", "full")
        self.assertFailure(r, "Removing bucket lumo://full",
                           re.escape('s3client.DeleteBucket(s3.DeleteBucketInput{Bucket: "full"}): ') +
                           service_error("BucketNotEmpty",
                                         "The bucket you tried to delete is not empty", 409))
        self.assertEqual(self.buckets(), ["full"])

        r = self.run_cli("bucket", "remove", "missing")
        self.assertFailure(r, "Removing bucket lumo://missing",
                           re.escape('s3client.DeleteBucket(s3.DeleteBucketInput{Bucket: "missing"}): ') +
                           service_error("NoSuchBucket", "The specified bucket does not exist", 404))

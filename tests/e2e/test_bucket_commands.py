"""bucket new, info and remove against the local lumo test service."""

import json
import re

import harness
from texts import command_help

EAST = "https://s3-cn-east-1.vessacloud.com"
EMPTY_BUCKET = "The name of bucket cannot be empty!"
HELPS = {
    "new": command_help(
        "lumocli bucket new", "create a new bucket, assigning storage class with --storage option",
        ["--storage value  assign storage class for new bucket, available values are standard | line"]),
    "info": command_help("lumocli bucket info", "show details of the bucket"),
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

    def test_bucket_argument_forms(self):
        for args, name in [(("n", "lumo://from-uri/ignored/key"), "from-uri"),
                           (("new", "  spaced\t"), "spaced"),
                           (("new", "first", "second"), "first")]:
            r = self.run_cli("bucket", *args)
            self.assertEqual(r.status, 0, r.err)
            self.assertEqual(r.messages[0], ("INFO", f"Creating new bucket lumo://{name}"))
        self.assertEqual(self.buckets(), ["first", "from-uri", "spaced"])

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
        # No region: the catalogue's answer for an empty region (its first host,
        # or nothing when the catalogue is empty).
        self.service.create_bucket("plain")
        self.service.set_bucket_region("plain", None)
        r = self.run_cli("bucket", "info", "plain")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1], ("INFO", info_block(EAST, "", "")))
        self.home.write(".aws/global.json", '{"regions": null}')
        r = self.run_cli("bucket", "info", "plain")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1], ("INFO", info_block("", "", "")))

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

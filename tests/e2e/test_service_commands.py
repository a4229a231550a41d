"""list, config use, config update and stats against the local lumo test service."""

import json
import os
import re

import harness
from texts import command_help

EAST = "https://s3-cn-east-1.vessacloud.com"
NORTH = "https://s3-cn-north-1.vessacloud.com"
EMPTY_BUCKET = "The name of bucket cannot be empty!"
INVALID_REGION = "Invalid vessa storage region"
USE_HELP = command_help("lumocli config use", "set default bucket of sub operations")
REQUEST_ID = r"request id [0-9A-Za-z]*"


def service_error(code, message, status):
    """A pattern for the client's text of a service error."""
    return re.escape(f"{code}: {message} (status code {status}, ") + REQUEST_ID + r"\)"


class CommandTestCase(harness.ServiceTestCase):

    def run_cli(self, *args, **kw):
        self.service.clear_requests()
        return super().run_cli(*args, **kw)

    def sent(self):
        """(method, path, query) of every request the service received."""
        return [(r["method"], r["path"], r["query"]) for r in self.service.requests()]

    def assertFailure(self, run, pattern):
        """One ERROR line matching pattern; the framework then prints the error text."""
        self.assertEqual(run.status, 1, run.err)
        self.assertEqual(len(run.messages), 1, run.err)
        level, message = run.messages[0]
        self.assertEqual(level, "ERROR")
        self.assertRegex(message, "^" + pattern + "$")
        error_text = message[message.index("): ") + 3:]
        self.assertEqual(run.raw_err, error_text + "\n")
        return message


class ListTest(CommandTestCase):

    def test_ok_then_one_block_per_bucket_on_stderr(self):
        for name in ["beta", "alpha", "gamma-1"]:
            self.service.create_bucket(name)
        for command in ["list", "ls"]:
            r = self.run_cli(command)
            self.assertEqual(r.status, 0, r.err)
            self.assertEqual(r.messages, [("INFO", "OK")], command)
            # In reply order (the test service answers in creation order).
            self.assertEqual(r.raw_err, '{\n  Name:"beta"\n}\n{\n  Name:"alpha"\n}\n'
                             '{\n  Name:"gamma-1"\n}\n', command)
            self.assertLess(r.err.index("[INFO] - OK"), r.err.index("Name:"), command)
            self.assertEqual(r.out, "", command)
            self.assertEqual(self.sent(), [("GET", "/", "")], command)

    def test_no_buckets_gives_only_ok(self):
        r = self.run_cli("list")
        self.assertEqual((r.status, r.messages, r.raw_err, r.out), (0, [("INFO", "OK")], "", ""))

    def test_failure(self):
        self.service.inject_fault(method="GET", path="^/$", status=403, code="AccessDenied",
                                  message="Access Denied")
        r = self.run_cli("list")
        self.assertFailure(r, re.escape("s3client.ListBuckets(s3.ListBucketsInput{}): ") +
                           service_error("AccessDenied", "Access Denied", 403))


class ConfigUseTest(CommandTestCase):

    def setUp(self):
        super().setUp()
        self.service.create_bucket("photos")
        self.config_path = self.home.aws + "/config.json"

    def test_stores_bucket_region_and_catalogue_host(self):
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1",
                               auditlog="/tmp/audit", debug=False)
        self.home.write(".aws/global.json", json.dumps({"regions": [
            {"name": "cn-east-1", "host": "http://east"},
            {"name": "r-far", "host": "http://far"}]}))
        self.service.set_bucket_region("photos", "r-far")
        r = self.run_cli("config", "use", "  photos \t")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "OK")])
        self.assertEqual(self.sent(), [("HEAD", "/photos", "")])
        data = self.home.config()
        self.assertEqual((data["bucket"], data["region"], data["endpoint"]),
                         ("photos", "r-far", "http://far"))
        self.assertEqual((data["auditlog"], data["debug"]), ("/tmp/audit", False))

    def test_failed_lookup_changes_nothing(self):
        # A missing bucket, and a service that cannot be reached: the command
        # fails with the lookup's error and never points at another service.
        cases = [
            ("ghost", self.service.endpoint, "^" + re.escape(
                "Helpers.ResolveRegionOfBucket(?, ghost): ") + service_error(
                    "NotFound", "Not Found", 404) + "$"),
            ("photos", "http://127.0.0.1:1", "^" + re.escape(
                "Helpers.ResolveRegionOfBucket(?, photos): ")),
        ]
        for bucket, endpoint, pattern in cases:
            with self.subTest(bucket=bucket, endpoint=endpoint):
                self.home.write_config(endpoint=endpoint, region="cn-east-1")
                before = self.home.read(".aws/config.json")
                r = self.run_cli("config", "use", bucket)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual([level for level, _ in r.messages], ["ERROR"], r.err)
                self.assertRegex(r.messages[0][1], pattern)
                self.assertEqual(self.home.read(".aws/config.json"), before)

    def test_region_outside_the_catalogue_changes_nothing(self):
        before = self.home.read(".aws/config.json")
        # A region the catalogue lacks, and a reply without the region header,
        # whose bucket location (empty: us-east-1) the catalogue lacks too.
        for region in ["cn-south-9", "CN-NORTH-1", None]:
            self.service.set_bucket_region("photos", region)
            r = self.run_cli("config", "use", "photos")
            self.assertEqual((r.status, r.messages, r.out, r.raw_err),
                             (1, [], "", INVALID_REGION + "\n"), region)
            self.assertEqual(self.home.read(".aws/config.json"), before, region)
            asked = [("HEAD", "/photos", "")] + ([("GET", "/photos", "location=")]
                                                 if region is None else [])
            self.assertEqual(self.sent(), asked, region)

    def test_missing_argument_is_refused_without_a_request(self):
        before = self.home.read(".aws/config.json")
        for args in [(), ("  ",)]:
            r = self.run_cli("config", "use", *args)
            self.assertEqual(r.status, 1, args)
            self.assertEqual(r.messages, [("WARN", EMPTY_BUCKET)], args)
            self.assertEqual(r.out, USE_HELP, args)
            self.assertEqual(r.raw_err, EMPTY_BUCKET + "\n", args)
            self.assertEqual(self.sent(), [], args)
        self.assertEqual(self.home.read(".aws/config.json"), before)

    def test_flush_failure_is_reported(self):
        # A file-size limit stops the write for any user, root included.
        before = self.home.read(".aws/config.json")
        r = self.run_cli("config", "use", "photos", preexec_fn=harness.file_size_limit(10))
        self.assertFailure(r, re.escape("s3config.Flush(): ") + ".+")
        self.assertEqual(self.home.read(".aws/config.json"), before)


class ConfigUpdateTest(CommandTestCase):

    def global_path(self):
        return self.home.aws + "/global.json"

    def test_writes_the_reply_catalogue_in_order(self):
        self.service.set_regions([{"name": "r1", "host": "http://h1"}, {"name": "r2"},
                                  {"host": "http://h3"}, {"name": "r4", "host": "http://h4"}])
        r = self.run_cli("config", "update")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", f"OK ({self.global_path()})")])
        self.assertEqual(self.sent(), [("GET", "/", "globalConfig=")])
        data = json.loads(self.home.read(".aws/global.json"))
        self.assertEqual(data["regions"], [
            {"name": "r1", "host": "http://h1"}, {"name": "r2", "host": None},
            {"name": None, "host": "http://h3"}, {"name": "r4", "host": "http://h4"}])
        self.assertTrue(data["created_at"] and data["updated_at"], data)
        # The new catalogue is the one the next run uses.
        self.assertEqual(self.run_cli("config", "switch", "r4").status, 0)
        self.assertEqual(self.home.config()["endpoint"], "http://h4")

    def test_empty_reply_writes_null_regions(self):
        self.service.set_regions([])
        r = self.run_cli("config", "update")
        self.assertEqual(r.status, 0, r.err)
        text = self.home.read(".aws/global.json")
        self.assertTrue(text.startswith('{\n    "regions": null,\n'), text)
        r = self.run_cli("config", "switch", "cn-east-1")
        self.assertEqual((r.status, r.raw_err), (1, INVALID_REGION + "\n"))

    def test_failure_leaves_global_json_untouched(self):
        original = '{"regions": [{"name": "keep", "host": "http://keep"}]}'
        self.home.write(".aws/global.json", original)
        self.service.inject_fault(method="GET", query="globalConfig", status=403,
                                  code="AccessDenied", message="Access Denied")
        r = self.run_cli("config", "update")
        self.assertFailure(r, re.escape("s3client.GetServiceSubresource(config): ") +
                           service_error("AccessDenied", "Access Denied", 403))
        self.assertEqual(self.home.read(".aws/global.json"), original)

    def test_flush_failure_is_reported(self):
        os.symlink(self.home.path + "/missing-dir/global.json", self.global_path())
        r = self.run_cli("config", "update")
        self.assertFailure(r, re.escape("LumoConfig.Flush(): ") + ".+")


DEFAULT_STATS_TEXT = """{
  "storage": [
    {
      "date": 20240101,
      "size": 1024
    }
  ],
  "usage": [
    {
      "date": 20240101,
      "size": 2048,
      "days": 3
    }
  ],
  "addition": null,
  "egress": [
    {
      "date": 20240101,
      "size": 0
    }
  ]
}"""


class StatsTest(CommandTestCase):

    def test_no_flags_sends_empty_start_and_end(self):
        r = self.run_cli("stats")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages, [("INFO", "OK\n" + DEFAULT_STATS_TEXT)])
        self.assertEqual(r.out, "")
        self.assertEqual(self.sent(), [("GET", "/", "end=&line=true&start=&stats=true")])

    def test_flags_are_sent_unchanged(self):
        r = self.run_cli("stats", "--start", "2016-12-01", "--end", "2016 11&30")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.sent(), [
            ("GET", "/", "end=2016%2011%2630&line=true&start=2016-12-01&stats=true")])

    def test_reply_forms(self):
        cases = [
            ("no lists", "<StatsLineResult></StatsLineResult>",
             '{\n  "storage": null,\n  "usage": null,\n  "addition": null,\n  "egress": null\n}'),
            ("no Egress, an entry without date, an error with &",
             "<StatsLineResult><Storage><Item><Size>5</Size><Error>a&amp;b</Error></Item>"
             "</Storage><Usage><Item><Date>1</Date><Size>2</Size></Item></Usage>"
             "</StatsLineResult>",
             '{\n  "storage": [\n    {\n      "date": null,\n      "size": 5,\n'
             '      "error_message": "a\\u0026b"\n    }\n  ],\n  "usage": [\n    {\n'
             '      "date": 1,\n      "size": 2\n    }\n  ],\n  "addition": null,\n'
             '  "egress": null\n}'),
        ]
        for label, xml, text in cases:
            self.service.set_stats_xml(xml)
            r = self.run_cli("stats")
            self.assertEqual(r.status, 0, label + r.err)
            self.assertEqual(r.messages, [("INFO", "OK\n" + text)], label)

    def test_failures(self):
        prefix = re.escape('s3client.GetServiceSubresource(lumo.StatsInput{End: "", Line: true, '
                           'Start: "", Stats: true}): ')
        self.service.inject_fault(method="GET", query="stats", status=403, code="AccessDenied",
                                  message="Access Denied")
        r = self.run_cli("stats")
        self.assertFailure(r, prefix + service_error("AccessDenied", "Access Denied", 403))

        self.service.set_stats_xml("<StatsLineResult><Usage><Item><Date>2024-01-01</Date>"
                                   "</Item></Usage></StatsLineResult>")
        r = self.run_cli("stats")
        message = self.assertFailure(r, prefix + "SerializationError: .+")
        self.assertIn('"2024-01-01" is not a decimal integer', message)

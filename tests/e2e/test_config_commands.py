"""config current and config switch, and the config.json they read and write."""

import datetime
import json
import unittest

import harness
from texts import switch_help

EAST = "https://s3-cn-east-1.vessacloud.com"
NORTH = "https://s3-cn-north-1.vessacloud.com"
KEYS = ["endpoint", "region", "bucket", "auditlog", "debug", "created_at", "updated_at"]


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class ConfigSwitchTest(harness.TestCase):

    def test_switch_creates_the_file_with_every_key(self):
        r = self.run_cli("config", "switch", "  cn-north-1 \t")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1], ("INFO", "OK"))
        text = self.home.read(".aws/config.json")
        self.assertFalse(text.endswith("\n"))
        self.assertTrue(text.startswith('{\n    "endpoint": "' + NORTH + '",\n'), text)
        data = json.loads(text)
        self.assertEqual(list(data), KEYS)
        self.assertEqual(data["region"], "cn-north-1")
        self.assertEqual((data["bucket"], data["auditlog"], data["debug"]), ("", "", False))
        self.assertEqual(data["created_at"], data["updated_at"])
        self.assertIsNotNone(parse_time(data["created_at"]).utcoffset())

    def test_switch_keeps_other_fields_and_created_at(self):
        self.home.write_config(Bucket="photos", auditlog="/tmp/audit", debug=True,
                               created_at="2016-10-21T09:05:33.5+08:00",
                               updated_at="2016-10-21T09:05:33.5+08:00")
        r = self.run_cli("config", "switch", "cn-north-1")
        self.assertEqual(r.status, 0, r.err)
        data = self.home.config()
        self.assertEqual(data["endpoint"], NORTH)
        self.assertEqual((data["bucket"], data["auditlog"], data["debug"]),
                         ("photos", "/tmp/audit", True))
        self.assertEqual(data["created_at"], "2016-10-21T09:05:33.5+08:00")
        self.assertGreater(parse_time(data["updated_at"]), parse_time(data["created_at"]))

    def test_refusals_leave_the_file_alone(self):
        original = self.home.write_config(region="cn-east-1")
        before = self.home.read(".aws/config.json")
        r = self.run_cli("config", "switch")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages, [("WARN", "The name of region cannot be empty!")])
        self.assertEqual(r.out, switch_help(["cn-east-1", "cn-north-1"]))
        self.assertEqual(r.raw_err, "The name of region cannot be empty!\n")

        for name in ["cn-south-9", "CN-NORTH-1", "   "]:
            r = self.run_cli("config", "switch", name)
            self.assertEqual(r.status, 1, name)
            self.assertEqual(r.out, switch_help(["cn-east-1", "cn-north-1"]), name)
        r = self.run_cli("config", "switch", "cn-south-9")
        self.assertEqual(r.messages, [])
        self.assertEqual(r.raw_err, "Invalid vessa storage region\n")
        self.assertEqual(self.home.read(".aws/config.json"), before, original)

    def test_catalogue_from_global_json(self):
        self.home.write(".aws/global.json", json.dumps({"regions": [
            {"name": "r-one", "host": "http://one"}, {"name": "r-two", "host": ""},
            {"name": "r-one", "host": "http://shadowed"}]}))
        self.assertEqual(self.run_cli("config", "switch", "r-two").status, 1)
        self.assertFalse(self.home.exists(".aws/config.json"))
        self.assertEqual(self.run_cli("config", "switch", "r-one").status, 0)
        self.assertEqual(self.home.config()["endpoint"], "http://one")
        self.home.write(".aws/global.json", '{"regions": null}')
        r = self.run_cli("config", "switch", "cn-east-1")
        self.assertEqual((r.status, r.raw_err), (1, "Invalid vessa storage region\n"))

    def test_flush_failure_is_reported(self):
        # A config.json link into a missing directory reads as absent but cannot be written.
        import os
        os.symlink(self.home.path + "/missing-dir/config.json", self.home.aws + "/config.json")
        r = self.run_cli("config", "switch", "cn-north-1")
        self.assertEqual(r.status, 1)
        level, msg = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(msg.startswith("s3config.Flush(): "), msg)
        self.assertEqual(r.raw_err, msg[len("s3config.Flush(): "):] + "\n")


class ConfigCurrentTest(harness.TestCase):

    def test_shows_the_file_as_stored(self):
        text = '{"BUCKET": "photos",\n  "region": "cn-north-1"}'
        self.home.write(".aws/config.json", text)
        r = self.run_cli("config", "current")
        self.assertEqual(r.status, 0)
        path = self.home.aws + "/config.json"
        self.assertEqual(r.messages, [("INFO", f"OK ({path})\n{text}")])
        self.assertEqual(r.out, "")

    def test_without_a_file_fails_with_the_read_error(self):
        r = self.run_cli("config", "current")
        self.assertEqual(r.status, 1)
        path = self.home.aws + "/config.json"
        level, msg = r.messages[-1]
        self.assertEqual(level, "ERROR")
        self.assertTrue(msg.startswith(f"ioutil.ReadFile({path}): "), msg)
        error_text = msg[len(f"ioutil.ReadFile({path}): "):]
        self.assertIn("No such file or directory", error_text)
        self.assertEqual(r.raw_err, error_text + "\n")


if __name__ == "__main__":
    unittest.main()

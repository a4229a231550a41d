"""object presign: a query-signed GET URL, fetched with curl from the local test service."""

import re
import subprocess
import time
import unittest
from urllib.parse import parse_qs, urlsplit

import harness

URL_LINE = re.compile(r"^http://127\.0\.0\.1:\d+/[^\s]+\n$")


class PresignTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.service.create_bucket("photos")

    def presign(self, *args, env=None):
        r = self.run_cli("object", "presign", *args, env=env)
        self.assertEqual(r.status, 0, r.err)
        self.assertRegex(r.out, URL_LINE)
        return r.out.strip()

    def test_urls_fetch_the_object_without_credentials(self):
        keys = ["hello.txt", "a b+c/ü%41?#=&.txt", "dir//x"]
        for key in keys:
            self.service.put_object("photos", key, key.encode())
        self.service.clear_requests()
        for key, written in zip(keys, ["hello.txt", "a b+c/ü%2541%3F%23=&.txt", "dir//x"]):
            url = self.presign("lumo://photos/" + written)
            self.assertEqual(harness.curl_get(url), (200, key.encode()), key)
            query = parse_qs(urlsplit(url).query)
            self.assertEqual(query["X-Amz-Expires"], ["3600"])
            self.assertEqual(query["X-Amz-SignedHeaders"], ["host"])
            self.assertRegex(query["X-Amz-Credential"][0],
                             r"^AKIDLUMOTEST/\d{8}/cn-east-1/s3/aws4_request$")
        # Nothing was sent by lumocli: the only requests are curl's GETs.
        self.assertEqual([(r["method"], "authorization" in r["headers"])
                          for r in self.service.requests()], [("GET", False)] * len(keys))

    def test_a_key_with_dot_segments_is_signed_as_it_is_with_a_warning(self):
        key = "x/../y"
        self.service.put_object("photos", key, b"dots")
        r = self.run_cli("object", "presign", "lumo://photos/" + key)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[-1][0], "WARN")
        self.assertIn("--path-as-is", r.messages[-1][1])
        url = r.out.strip()
        # curl squashes the segments and asks for another key; kept, it is the object.
        self.assertEqual(harness.curl_get(url)[0], 403)
        p = subprocess.run(["curl", "-sS", "-g", "--path-as-is", url], capture_output=True,
                           timeout=30, check=True)
        self.assertEqual(p.stdout, b"dots")
        # Dots inside a segment are no segment of their own: no warning.
        r = self.run_cli("object", "presign", "lumo://photos/x..y/.z")
        self.assertEqual([level for level, _ in r.messages], ["INFO"], r.err)

    def test_output_and_default_bucket(self):
        self.service.put_object("photos", "k", b"v")
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1",
                               bucket="photos")
        r = self.run_cli("object", "presign", "k", "--expires", "604800")
        self.assertEqual(r.status, 0, r.err)
        self.assertRegex(r.out, URL_LINE)
        self.assertEqual(r.messages,
                         [("INFO", "Presigning object lumo://photos/k for 604800 seconds")])
        self.assertEqual(harness.curl_get(r.out.strip()), (200, b"v"))

    def test_expired_and_tampered_urls_are_refused(self):
        self.service.put_object("photos", "k", b"v")
        url = self.presign("lumo://photos/k", "--expires", "1")
        time.sleep(2.2)
        status, body = harness.curl_get(url)
        self.assertEqual(status, 403, body)
        self.assertIn(b"<Code>AccessDenied</Code>", body)
        self.assertIn(b"Request has expired", body)
        fresh = self.presign("lumo://photos/k")
        changed = fresh.replace("X-Amz-Expires=3600", "X-Amz-Expires=3601")
        status, body = harness.curl_get(changed)
        self.assertEqual(status, 403, body)
        self.assertIn(b"SignatureDoesNotMatch", body)

    def test_session_token_is_in_the_signed_query(self):
        self.service.put_object("photos", "k", b"v")
        env = {"AWS_ACCESS_KEY_ID": "AKIDLUMOTEST", "AWS_SECRET_ACCESS_KEY": "lumo-test-secret-key",
               "AWS_SESSION_TOKEN": "tok/en+="}
        url = self.presign("lumo://photos/k", env=env)
        self.assertEqual(parse_qs(urlsplit(url).query)["X-Amz-Security-Token"], ["tok/en+="])
        self.assertEqual(harness.curl_get(url), (200, b"v"))

    def test_refusals(self):
        cases = [
            (["lumo://photos/k", "--expires", "0"], "invalid --expires 0: a presigned URL lasts "
             "1 to 604800 seconds (seven days)"),
            (["lumo://photos/k", "--expires", "604801"], "invalid --expires 604801: a presigned "
             "URL lasts 1 to 604800 seconds (seven days)"),
            (["lumo://photos/k", "--expires", "-5"], "invalid --expires -5: a presigned URL "
             "lasts 1 to 604800 seconds (seven days)"),
            (["lumo://photos"], "The name of bucket cannot be empty!"),
        ]
        self.service.clear_requests()
        for args, warning in cases:
            r = self.run_cli("object", "presign", *args)
            self.assertEqual(r.status, 1, args)
            self.assertEqual(r.stdout[:5], b"NAME:", args)  # the help, no URL
            self.assertNotIn(b"http://", r.stdout, args)
            self.assertEqual(r.messages[0], ("WARN", warning), args)
        r = self.run_cli("object", "presign", "lumo://photos/k", "--expires", "ten")
        self.assertEqual(r.status, 1)
        self.assertIn("Incorrect Usage.", r.out)
        r = self.run_cli("object", "presign", "lumo://photos/k", env={
            "AWS_ACCESS_KEY_ID": "AKIDLUMOTEST", "AWS_SECRET_ACCESS_KEY": ""})
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, "")
        self.assertEqual(r.messages[-1][0], "ERROR")
        self.assertEqual(self.service.requests(), [])


if __name__ == "__main__":
    unittest.main()

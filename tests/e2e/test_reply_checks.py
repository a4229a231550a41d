"""Replies that are not what the request asked for fail the command; copy sources are encoded."""

import os
import re
import urllib.parse

import harness

REQUEST_ID = r"request id [0-9A-Za-z]*"
NS = ' xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'
BUCKET_LIST = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult' + NS +
               '><Owner><ID>o</ID></Owner><Buckets><Bucket><Name>photos</Name>'
               '<CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>'
               '</ListAllMyBucketsResult>')
LISTING = ('<ListBucketResult' + NS + '><Name>photos</Name><IsTruncated>false</IsTruncated>'
           '</ListBucketResult>')
CATALOGUE = ('<ServiceCliConfigResult><Regions><Name>cn-east-1</Name><Host>http://h</Host>'
             '</Regions></ServiceCliConfigResult>')
ERROR_DOC = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
             '<Message>Reduce your rate.</Message></Error>')
STATS_INPUT = 'lumo.StatsInput{End: "", Line: true, Start: "", Stats: true}'


def decode_error(detail):
    """A pattern for the client's text of a reply it could not decode."""
    return (re.escape(f"SerializationError: failed to decode the XML reply: {detail} "
                      "(status code 200, ") + REQUEST_ID + r"\)")


def service_error(code, message, status):
    """A pattern for the client's text of a service error."""
    return re.escape(f"{code}: {message} (status code {status}, ") + REQUEST_ID + r"\)"


def wrong_root(got, want):
    return decode_error(f"the root element is <{got}>, not <{want}>")


NO_DOCUMENT = decode_error("the reply holds no XML document")
# An <Error> in a 200 reply is retried once like a 5xx, so it is served twice.
ERROR_IN_200 = service_error("SlowDown", "Reduce your rate.", 200)


class ReplyTestCase(harness.ServiceTestCase):

    def assertFailure(self, run, pattern):
        """Exit 1, one ERROR line matching pattern, then the error text alone on stderr."""
        self.assertEqual(run.status, 1, run.err)
        self.assertEqual(len(run.messages), 1, run.err)
        level, message = run.messages[0]
        self.assertEqual(level, "ERROR", run.err)
        self.assertRegex(message, "^" + pattern + "$")
        self.assertEqual(run.raw_err, message[message.index("): ") + 3:] + "\n")
        self.assertEqual(run.out, "")


class DocumentReplyTest(ReplyTestCase):
    max_attempts = 2  # counts the requests of faults: one retry

    def test_replies_that_answer_something_else_fail_the_command(self):
        list_line = re.escape("s3client.ListBuckets(s3.ListBucketsInput{}): ")
        stats_line = re.escape(f"s3client.GetServiceSubresource({STATS_INPUT}): ")
        update_line = re.escape("s3client.GetServiceSubresource(config): ")
        list_fault = {"method": "GET", "path": "^/$", "query": "^$"}
        stats_fault = {"method": "GET", "query": "stats=true"}
        update_fault = {"method": "GET", "query": "globalConfig"}
        cases = [
            ("list", list_fault, LISTING, list_line + wrong_root(
                "ListBucketResult", "ListAllMyBucketsResult")),
            ("list", list_fault, "", list_line + NO_DOCUMENT),
            ("list", list_fault, ERROR_DOC, list_line + ERROR_IN_200),
            ("stats", stats_fault, CATALOGUE, stats_line + wrong_root(
                "ServiceCliConfigResult", "StatsLineResult")),
            ("stats", stats_fault, BUCKET_LIST, stats_line + wrong_root(
                "ListAllMyBucketsResult", "StatsLineResult")),
            ("stats", stats_fault, " \n", stats_line + NO_DOCUMENT),
            ("stats", stats_fault, ERROR_DOC, stats_line + ERROR_IN_200),
            ("config update", update_fault, BUCKET_LIST, update_line + wrong_root(
                "ListAllMyBucketsResult", "ServiceCliConfigResult")),
            ("config update", update_fault, "", update_line + NO_DOCUMENT),
            ("config update", update_fault, ERROR_DOC, update_line + ERROR_IN_200),
        ]
        self.service.create_bucket("photos")
        for command, fault, body, pattern in cases:
            with self.subTest(command=command, body=body):
                self.service.reset()
                self.service.inject_fault(status=200, body=body, count=2, **fault)
                r = self.run_cli(*command.split())
                self.assertFailure(r, pattern)
                want = 2 if body == ERROR_DOC else 1
                self.assertEqual(len(self.service.requests()), want, r.err)

    def test_update_with_a_wrong_reply_leaves_global_json_as_it_was(self):
        aws = self.home.aws
        global_path = os.path.join(aws, "global.json")
        # Odd spacing and key order: a rewrite of any kind would show.
        existing = b'{"regions":[ {"host": "http://keep", "name": "keep"} ],\n"x": 1}'
        for before in (existing, None):
            with self.subTest(existing=before is not None):
                if before is not None:
                    with open(global_path, "wb") as f:
                        f.write(before)
                elif os.path.exists(global_path):
                    os.remove(global_path)
                files = sorted(os.listdir(aws))
                self.service.reset()
                self.service.inject_fault(method="GET", query="globalConfig", status=200,
                                          body=BUCKET_LIST)
                r = self.run_cli("config", "update")
                self.assertFailure(r, re.escape("s3client.GetServiceSubresource(config): ") +
                                   wrong_root("ListAllMyBucketsResult", "ServiceCliConfigResult"))
                self.assertEqual(sorted(os.listdir(aws)), files, "no file made or left behind")
                if before is not None:
                    with open(global_path, "rb") as f:
                        self.assertEqual(f.read(), before)
        # The same command with the real catalogue reply does write the file.
        r = self.run_cli("config", "update")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(os.path.exists(global_path))


class ListingReplyTest(ReplyTestCase):

    def test_listing_without_is_truncated_fails_the_download(self):
        self.service.create_bucket("many-bucket")
        for i in range(150):
            self.service.put_object("many-bucket", f"k{i:03d}", b"x")
        out = os.path.join(self.home.root, "many")
        self.service.set_omit_is_truncated(True)
        r = self.run_cli("copy", "--recursive", "lumo://many-bucket", out)
        self.assertFailure(r, re.escape(f"Helpers.Lumo2localCopy(lumo://many-bucket, {out}): ") +
                           decode_error("the listing has no IsTruncated element"))
        files = [f for _, _, fs in os.walk(out) for f in fs] if os.path.exists(out) else []
        self.assertEqual(files, [], "nothing is taken from a page that cannot be trusted")
        # With the element present the same command downloads every object.
        self.service.set_omit_is_truncated(False)
        out = os.path.join(self.home.root, "many-again")
        r = self.run_cli("copy", "--recursive", "lumo://many-bucket", out)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(len(os.listdir(out)), 150)


class CopySourceTest(ReplyTestCase):

    def test_service_to_service_copy_names_exactly_the_source_key(self):
        s3 = self.service.s3()
        self.service.create_bucket("src-bucket")
        # Neighbours each key would turn into if the copy source were decoded once more.
        neighbours = {"p%41": b"neighbour p%41", "pA": b"neighbour pA", "what": b"neighbour what",
                      "hash": b"neighbour hash"}
        for key, data in neighbours.items():
            self.service.put_object("src-bucket", key, data)
        cases = [
            ("p%2541", "/src-bucket/p%252541"),
            ("p%41", "/src-bucket/p%2541"),
            ("what?versionId=null", "/src-bucket/what%3FversionId%3Dnull"),
            ("hash#tag", "/src-bucket/hash%23tag"),
            ("ñandú/日本 語", "/src-bucket/%C3%B1and%C3%BA/%E6%97%A5%E6%9C%AC%20%E8%AA%9E"),
            ("a+b c/~x", "/src-bucket/a%2Bb%20c/~x"),
        ]
        for n, (key, header) in enumerate(cases):
            with self.subTest(key=key):
                data = f"body {n} of {key}".encode()
                self.service.put_object("src-bucket", key, data)
                dst = f"dst-bucket-{n}"
                self.service.create_bucket(dst)
                location = urllib.parse.quote(key, safe="/")
                self.service.clear_requests()
                r = self.run_cli("copy", f"lumo://src-bucket/{location}", f"lumo://{dst}/{location}")
                self.assertEqual(r.status, 0, r.err)
                sources = [q["headers"]["x-amz-copy-source"] for q in self.service.requests()
                           if "x-amz-copy-source" in q["headers"]]
                self.assertEqual(sources, [header])
                listed = [o["Key"] for o in s3.list_objects(Bucket=dst).get("Contents", [])]
                self.assertEqual(listed, [key])
                got = s3.get_object(Bucket=dst, Key=key)["Body"].read()
                self.assertEqual(got, data)

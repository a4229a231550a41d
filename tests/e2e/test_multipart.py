"""Files larger than 64 MiB go in parts: object put against the local lumo
test service (parts of 16 MiB at the same time, completed in order, aborted
on any failure, one PutObject for a service without multipart uploads)."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

import harness
import pinned_python
from server_process import die_with_parent, stop_process_group, wait_answering
from test_object_commands import ObjectTestCase

MIB = 1 << 20
SIZE = 64 * MIB + 5  # just past the threshold: four parts of 16 MiB and one of 5 bytes


class MultipartPutTest(ObjectTestCase):
    max_attempts = 2  # counts the requests of faults: one retry

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(MIB) * 64 + b"tail!"

    def setUp(self):
        super().setUp()
        self.path = self.write("big.bin", self.data)

    def uploads_left(self):
        return self.s3.list_multipart_uploads(Bucket="bkt").get("Uploads", [])

    def test_a_large_file_goes_in_parts_completed_in_order(self):
        r = self.run_cli("object", "put", "lumo://bkt/big.txt", "--input", "big.bin", "--force")
        self.assertEqual(r.status, 0, r.err)
        level, ok = r.messages[1]
        self.assertEqual(level, "INFO")
        parts = [hashlib.md5(self.data[i:i + 16 * MIB]).digest()
                 for i in range(0, SIZE, 16 * MIB)]
        etag = f'"{hashlib.md5(b"".join(parts)).hexdigest()}-5"'
        self.assertEqual(ok, "OK\n{\n  ETag: \"\\\"" + etag.strip('"') + "\\\"\"\n}")
        sent = [(q["method"], q["query"]) for q in self.service.requests()]
        self.assertEqual(sent[0], ("POST", "uploads="))
        self.assertEqual([m for m, _ in sent[1:-1]], ["PUT"] * 5)
        self.assertEqual(sorted(int(re.search(r"partNumber=(\d+)", q).group(1))
                                for _, q in sent[1:-1]), [1, 2, 3, 4, 5])
        self.assertEqual(sent[-1][0], "POST")
        self.assertTrue(sent[-1][1].startswith("uploadId="), sent[-1])
        create = self.service.requests()[0]
        self.assertEqual(create["headers"].get("content-type"), "text/plain")
        body, ctype = self.obj("big.txt")
        self.assertTrue(body == self.data, "stored object differs")
        self.assertEqual(ctype, "text/plain")

    def test_a_failed_or_damaged_part_aborts_the_upload(self):
        cases = [
            ("refused", dict(method="PUT", query="partNumber=3&", status=403,
                             code="AccessDenied", message="Access Denied"), "AccessDenied"),
            # Refused (Content-MD5) on every attempt: the refusal outlasts the retries.
            ("damaged", dict(method="PUT", query="partNumber=2&", corrupt=True, count=5),
             "BadDigest"),
        ]
        for label, fault, code in cases:
            with self.subTest(label):
                self.service.inject_fault(**fault)
                r = self.run_cli("object", "put", "lumo://bkt/big.bin", "--input", "big.bin",
                                 "--force")
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[-1][0], "ERROR", r.err)
                self.assertTrue(r.messages[-1][1].startswith(
                    "s3client.PubObject(lumo://bkt/big.bin, big.bin): " + code), r.messages)
                self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
                self.assertEqual(self.uploads_left(), [])
                self.assertEqual(self.keys(), [])

    def test_a_service_without_parts_gets_one_put(self):
        self.service.inject_fault(method="POST", query="uploads", status=501,
                                  code="NotImplemented",
                                  message="A header you provided implies functionality "
                                          "that is not implemented")
        r = self.run_cli("object", "put", "lumo://bkt/big.bin", "--input", "big.bin", "--force")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual([(q["method"], q["query"]) for q in self.service.requests()],
                         [("POST", "uploads="), ("PUT", "")])
        self.assertTrue(self.obj("big.bin")[0] == self.data)

    def test_a_completion_whose_reply_was_lost_is_found_done(self):
        # Lost at once, or after the spaces of a completion that took long.
        for hold_s in (0, 1.5):
            with self.subTest(hold_s=hold_s):
                self.service.inject_fault(method="POST", query="uploadId=", drop=True,
                                          serve=True, hold_s=hold_s)
                r = self.run_cli("object", "put", "lumo://bkt/big.bin", "--input", "big.bin",
                                 "--force")
                self.assertEqual(r.status, 0, r.err)
                sent = [(q["method"], q["query"].split("=")[0]) for q in self.service.requests()]
                self.assertEqual(sent[-3:],
                                 [("POST", "uploadId"), ("POST", "uploadId"), ("HEAD", "")])
                self.assertTrue(self.obj("big.bin")[0] == self.data)

    def test_an_upload_gone_without_its_object_is_a_failure(self):
        # The completion finds the upload gone, but the key holds another
        # object: not this upload's, so the run fails.
        self.s3.put_object(Bucket="bkt", Key="big.bin", Body=b"older")
        self.service.inject_fault(method="POST", query="uploadId=", status=404,
                                  code="NoSuchUpload", message="The specified upload does not exist.")
        r = self.run_cli("object", "put", "lumo://bkt/big.bin", "--input", "big.bin", "--force")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("NoSuchUpload", r.messages[-1][1])
        sent = [(q["method"], q["query"].split("=")[0]) for q in self.service.requests()]
        self.assertEqual(sent[-3:], [("POST", "uploadId"), ("HEAD", ""), ("DELETE", "uploadId")])
        self.assertEqual(self.obj("big.bin")[0], b"older")
        self.assertEqual(self.uploads_left(), [])

    def test_a_long_completion_is_waited_for_through_its_spaces(self):
        # Past a second the service answers as S3 does to a long completion:
        # 200 at once, spaces, then the result, which may be an error.
        cases = [
            ("completed", dict(serve=True), 0),
            # An <Error> after the 200 is a late failure, tried again once.
            ("refused", dict(status=400, code="InvalidPart", count=2,
                             message="One or more of the specified parts could not be found."), 1),
        ]
        for label, fault, status in cases:
            with self.subTest(label):
                self.service.inject_fault(method="POST", query="uploadId=", hold_s=2.5, **fault)
                r = self.run_cli("object", "put", "lumo://bkt/big.bin", "--input", "big.bin",
                                 "--force")
                self.assertEqual(r.status, status, r.err)
                if status:
                    self.assertIn("InvalidPart", r.messages[-1][1])
                    self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
                    self.assertEqual(self.uploads_left(), [])
                else:
                    self.assertTrue(self.obj("big.bin")[0] == self.data)

    def test_an_interrupt_aborts_the_upload_then_ends_by_the_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.service.clear_requests()
                p = self.home.start("object", "put", "lumo://bkt/big.bin", "--input", self.path,
                                    "--force")
                self.addCleanup(p.kill)
                deadline = time.monotonic() + 20
                while not any(q["query"].startswith("partNumber=")
                              for q in self.service.requests()):
                    self.assertLess(time.monotonic(), deadline, "no part was sent")
                    time.sleep(0.01)
                sent = time.monotonic()
                p.send_signal(sig)
                p.communicate(timeout=20)
                self.assertEqual(p.returncode, -sig)
                self.assertLess(time.monotonic() - sent, 3.0)
                self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
                self.assertEqual(self.uploads_left(), [])
                self.assertEqual(self.keys(), [])


class UnpatchedCompletionTest(harness.TestCase):
    """moto's own server, without the test service's layer, names the root of
    its completion reply CompleteMultipartUploadResponse: an upload it
    completed is a success, with the ETag its reply gives."""

    def start_moto(self):
        """moto's own server in a process of its own on the pinned packages
        (as the test service runs), so that no package installed beside them
        changes its replies; returns its endpoint."""
        port = harness.closed_port()
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        process = subprocess.Popen(
            pinned_python.command("-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=die_with_parent)
        self.addCleanup(stop_process_group, process)

        def probe():
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

        try:
            wait_answering(process, time.monotonic() + 30, probe, RuntimeError)
        except RuntimeError:
            log.seek(0)
            self.fail(f"moto's server did not start: {log.read().decode(errors='replace')}")
        return f"http://127.0.0.1:{port}"

    def test_object_put_in_parts(self):
        import boto3
        from botocore.config import Config
        endpoint = self.start_moto()
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="AKIDLUMOTEST", aws_secret_access_key="x",
                          config=Config(s3={"addressing_style": "path"}))
        s3.create_bucket(Bucket="raw")
        self.home.write_config(endpoint=endpoint, region="us-east-1")
        data = os.urandom(MIB) * 6 + b"!"
        path = os.path.join(self.home.root, "six.bin")
        with open(path, "wb") as f:
            f.write(data)
        r = self.run_cli("object", "put", "lumo://raw/six.bin", "--input", path,
                         env={"LUMOCLI_MULTIPART_THRESHOLD_MIB": "0",
                              "LUMOCLI_PART_SIZE_MIB": "5"})
        self.assertEqual(r.status, 0, r.err)
        etag = s3.head_object(Bucket="raw", Key="six.bin")["ETag"]
        self.assertTrue(etag.endswith('-2"'), etag)
        # moto also names the version "null" of a bucket without versions.
        self.assertEqual(r.messages[-1], ("INFO", 'OK\n{\n  ETag: "\\"' + etag.strip('"') +
                                          '\\"",\n  VersionId: "null"\n}'))
        self.assertTrue(s3.get_object(Bucket="raw", Key="six.bin")["Body"].read() == data)


class RangedGetTest(ObjectTestCase):
    """object get to a file of an object over 64 MiB: the first reply gives
    its first 16 MiB, the rest comes as ranges conditional on its ETag."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(MIB) * 64 + b"tail!"
        cls.etag = '"' + hashlib.md5(cls.data).hexdigest() + '"'

    def setUp(self):
        super().setUp()
        self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data)

    def test_the_rest_arrives_in_ranges_that_must_match_the_first_etag(self):
        r = self.run_cli("object", "get", "lumo://bkt/big.bin", "--output", "out.bin")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.read("out.bin") == self.data, "downloaded file differs")
        gets = self.service.requests()
        self.assertNotIn("range", gets[0]["headers"])
        self.assertNotIn("if-match", gets[0]["headers"])
        ranges = sorted(q["headers"].get("range", "") for q in gets[1:])
        want = sorted(f"bytes={i * 16 * MIB}-{min(SIZE, (i + 1) * 16 * MIB) - 1}"
                      for i in range(1, 5))
        self.assertEqual(ranges, want)
        self.assertEqual({q["headers"].get("if-match") for q in gets[1:]}, {self.etag})

    def test_a_changed_or_damaged_object_leaves_no_file(self):
        cases = [
            ("changed", dict(status=412, code="PreconditionFailed",
                             message="At least one of the pre-conditions you specified did "
                                     "not hold"), "the object changed during the download"),
            # Damaged on every fetch: it outlasts the attempts.
            ("damaged", dict(corrupt=True, count=1000), "BadDigest: the MD5 of the bytes "
                                                        "received for bkt/big.bin"),
        ]
        for label, fault, text in cases:
            with self.subTest(label):
                self.service.inject_fault(method="GET", path="^/bkt/big.bin$", skip=2, **fault)
                r = self.run_cli("object", "get", "lumo://bkt/big.bin", "--output", "out.bin")
                self.service.reset()
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[-1][0], "ERROR")
                self.assertTrue(r.messages[-1][1].startswith(
                    "io.Copy(out.bin, lumo://bkt/big.bin): "), r.messages[-1])
                self.assertIn(text, r.messages[-1][1])
                self.assertFalse(os.path.exists(os.path.join(self.work, "out.bin")))
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith(".")], [])


class EarlyRangesTest(ObjectTestCase):
    """On a link that caps each connection, the ranges of a large download
    are on their way while the first reply still streams its first part."""

    @classmethod
    def setUpClass(cls):
        if not harness.namespaces_available():
            return
        from lumo_service import LumoService
        cls.service = LumoService(bandwidth_mib=8)
        cls.service.start()

    def test_ranges_start_before_the_first_part_has_arrived(self):
        data = os.urandom(MIB) * 48
        self.s3.put_object(Bucket="bkt", Key="big.bin", Body=data)
        self.service.clear_requests()
        r = self.run_cli("object", "get", "lumo://bkt/big.bin", "--output", "out.bin",
                         env={"LUMOCLI_MULTIPART_THRESHOLD_MIB": "16",
                              "LUMOCLI_PART_SIZE_MIB": "16"})
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.read("out.bin") == data, "downloaded file differs")
        first, *ranges = self.service.requests()
        self.assertNotIn("range", first["headers"])
        self.assertEqual(sorted(q["headers"]["range"] for q in ranges),
                         [f"bytes={16 * MIB}-{32 * MIB - 1}", f"bytes={32 * MIB}-{48 * MIB - 1}"])
        # 16 MiB at 8 MiB/s take two seconds on the first connection.
        for q in ranges:
            self.assertLess(q["arrived"], first["reply_ended"] - 1.0, q["headers"]["range"])


class CopyTest(ObjectTestCase):
    """copy and sync move large files in parts and ranges too, on the
    connections of their transfers."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(MIB) * 64 + b"tail!"

    def test_large_files_go_in_parts_and_come_back_in_ranges(self):
        os.makedirs(os.path.join(self.work, "tree", "sub"))
        self.write("tree/sub/big.bin", self.data)
        self.write("tree/small.txt", b"small")
        for args in (["copy", "--recursive", "tree", "lumo://bkt"],
                     ["sync", "tree", "lumo://bkt/synced/"]):
            with self.subTest(args[0]):
                r = self.run_cli(*args)
                self.assertEqual(r.status, 0, r.err)
                sent = [(q["method"], q["query"].split("=")[0]) for q in self.service.requests()
                        if q["method"] in ("PUT", "POST")]
                self.assertEqual(sorted(sent), sorted(
                    [("POST", "uploads"), ("POST", "uploadId"), ("PUT", "")] +
                    [("PUT", "partNumber")] * 5))
                self.assertLessEqual(len({q["conn"] for q in self.service.requests()}), 32)
        self.assertTrue(self.obj("sub/big.bin")[0] == self.data)
        self.assertTrue(self.obj("synced/sub/big.bin")[0] == self.data)

        r = self.run_cli("copy", "lumo://bkt", "out")
        self.assertEqual(r.status, 0, r.err)
        ranges = [q["headers"]["range"] for q in self.service.requests() if "range" in q["headers"]]
        self.assertEqual(len(ranges), 2 * 4, ranges)  # two large objects, four ranges each
        with open(os.path.join(self.work, "out", "sub", "big.bin"), "rb") as f:
            self.assertTrue(f.read() == self.data, "downloaded file differs")
        self.assertEqual(self.read("out/small.txt"), b"small")


class ServiceCopyTest(ObjectTestCase):
    """Objects too large for one CopyObject (S3 refuses above 5 GiB; the test
    service here above 20 MiB) are copied on the service in ranges with
    UploadPartCopy, each on condition that the source is unchanged."""

    SIZE = 40 * MIB + 7  # parts of 16, 16 and 8 MiB + 7 bytes

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(MIB) * 40 + b"seven!!"

    def setUp(self):
        super().setUp()
        self.s3.create_bucket(Bucket="dst")
        self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data, ContentType="image/png",
                           CacheControl="no-cache", Metadata={"note": "kept"})
        self.s3.put_object(Bucket="bkt", Key="small.txt", Body=b"small")
        self.etag = self.s3.head_object(Bucket="bkt", Key="big.bin")["ETag"]
        self.service.set_single_request_limit(20 * MIB)

    def part_copies(self):
        return [q for q in self.service.requests() if "x-amz-copy-source-range" in q["headers"]]

    def test_a_refused_copy_goes_in_ranges(self):
        invalid = dict(method="PUT", path="^/dst/", status=400, code="InvalidRequest",
                       message="The specified copy source is larger than the maximum "
                               "allowable size for a copy source: 5368709120")
        cases = [
            ("one object", ["copy", "lumo://bkt/big.bin", "lumo://dst/big.bin"], None),
            ("S3's refusal text", ["copy", "lumo://bkt/big.bin", "lumo://dst/big.bin"], invalid),
            ("recursive", ["copy", "lumo://bkt", "lumo://dst"], None),
            ("sync", ["sync", "lumo://bkt/", "lumo://dst/"], None),
        ]
        for label, args, fault in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.set_single_request_limit(None if fault else 20 * MIB)
                for key in self.keys("dst"):
                    self.s3.delete_object(Bucket="dst", Key=key)
                if fault:
                    self.service.inject_fault(**fault)
                r = self.run_cli(*args)
                self.assertEqual(r.status, 0, r.err)
                copies = self.part_copies()
                self.assertEqual(sorted(q["headers"]["x-amz-copy-source-range"] for q in copies),
                                 [f"bytes=0-{16 * MIB - 1}", f"bytes={16 * MIB}-{32 * MIB - 1}",
                                  f"bytes={32 * MIB}-{self.SIZE - 1}"])
                self.assertEqual({q["headers"]["x-amz-copy-source-if-match"] for q in copies},
                                 {self.etag})
                got = self.s3.get_object(Bucket="dst", Key="big.bin")
                self.assertTrue(got["Body"].read() == self.data, "copied object differs")
                # The copy in parts keeps the record it was made with: the
                # source's size and ETag, and the part size.
                self.assertRegex(got["Metadata"].pop("lumo-upload", ""),
                                 f"^size={self.SIZE};etag={self.etag.strip(chr(34))};"
                                 f"part={16 * MIB};head=[0-9a-f]{{16}}$")
                self.assertEqual((got["ContentType"], got["CacheControl"], got["Metadata"]),
                                 ("image/png", "no-cache", {"note": "kept"}))
                self.assertEqual(self.s3.list_multipart_uploads(Bucket="dst").get("Uploads", []),
                                 [])
                if label in ("recursive", "sync"):
                    self.assertEqual(self.obj("small.txt", bucket="dst")[0], b"small")

    def test_a_refused_condition_of_an_unchanged_source(self):
        # A service that checks the condition against another ETag than the one
        # it shows refuses the first part although the source is unchanged: the
        # parts then go without the condition, and the source is checked after
        # the last one. When the fresh look at the source fails, the refusal stands.
        refused = dict(method="PUT", query="^partNumber=1&", status=412,
                       code="PreconditionFailed",
                       message="At least one of the pre-conditions you specified did not hold")
        cases = [("unchanged", None), ("not seen again", dict(status=404, code="NoSuchKey"))]
        for label, head_fault in cases:
            with self.subTest(label):
                self.service.reset()
                self.service.set_single_request_limit(20 * MIB)
                for key in self.keys("dst"):
                    self.s3.delete_object(Bucket="dst", Key=key)
                self.service.inject_fault(**refused)
                if head_fault:
                    self.service.inject_fault(method="HEAD", path="^/bkt/big.bin$", skip=2,
                                              message="gone", **head_fault)
                r = self.run_cli("copy", "lumo://bkt/big.bin", "lumo://dst/big.bin")
                copies = self.part_copies()
                conditions = [(q["query"].split("&")[0],
                               q["headers"].get("x-amz-copy-source-if-match")) for q in copies]
                if head_fault:
                    self.assertEqual(r.status, 1, r.err)
                    self.assertIn("PreconditionFailed", r.messages[-1][1])
                    self.assertEqual(conditions, [("partNumber=1", self.etag)])
                    self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
                    self.assertEqual(self.keys("dst"), [])
                    continue
                self.assertEqual(r.status, 0, r.err)
                warnings = [m for level, m in r.messages if level == "WARN"]
                self.assertEqual(warnings, [
                    f"bkt/big.bin: the service refused the copy on condition of the source's "
                    f"ETag {self.etag} although the source still has it; copying the parts "
                    f"without the condition and checking the source's ETag and size after the "
                    f"last part"])
                self.assertEqual(conditions[:2], [("partNumber=1", self.etag),
                                                  ("partNumber=1", None)])
                self.assertEqual(sorted(conditions[2:]), [("partNumber=2", None),
                                                          ("partNumber=3", None)])
                heads = [q for q in self.service.requests()
                         if q["method"] == "HEAD" and q["path"] == "/bkt/big.bin"]
                # The existence check, the size and ETag, after the refusal, after the last part.
                self.assertEqual(len(heads), 4)
                got = self.s3.get_object(Bucket="dst", Key="big.bin")
                self.assertTrue(got["Body"].read() == self.data, "copied object differs")
                self.assertEqual(self.s3.list_multipart_uploads(Bucket="dst").get("Uploads", []),
                                 [])

    def test_a_failed_part_aborts_the_copy(self):
        cases = [
            ("refused", dict(status=403, code="AccessDenied", message="Access Denied"),
             "AccessDenied"),
            ("source changed", dict(status=412, code="PreconditionFailed",
                                    message="At least one of the pre-conditions you specified "
                                            "did not hold"), "PreconditionFailed"),
        ]
        for label, fault, code in cases:
            with self.subTest(label):
                self.service.inject_fault(method="PUT", query="partNumber=2&", **fault)
                r = self.run_cli("copy", "lumo://bkt/big.bin", "lumo://dst/big.bin")
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[-1][0], "ERROR")
                self.assertIn(code, r.messages[-1][1])
                self.assertEqual(self.service.requests()[-1]["method"], "DELETE")
                self.assertEqual(self.s3.list_multipart_uploads(Bucket="dst").get("Uploads", []),
                                 [])
                self.assertEqual(self.keys("dst"), [])


if __name__ == "__main__":
    import unittest
    unittest.main()

"""A killed upload in parts goes on where it stopped on the next run, and a
run is held to a bandwidth (--bwlimit), against the local lumo test service."""

import hashlib
import os
import re
import time

import harness
from test_object_commands import ObjectTestCase

MIB = 1 << 20
PARTS = 6
PART = 5 * MIB
SIZE = PARTS * PART - 1234  # the last part is short
# The request a run is killed in is held this long (the whole service with
# it, the test's look at its log included), then refused with a Retry-After
# longer than the test takes to kill the run, so that the run cannot try it
# again and go on first, however loaded the machine.
HOLD_S = 2.0
HELD = {"hold_s": HOLD_S, "headers": {"Retry-After": "20"}}


def part_numbers(requests):
    return sorted(int(re.search(r"partNumber=(\d+)", q["query"]).group(1)) for q in requests
                  if q["method"] == "PUT" and "partNumber=" in q["query"])


def kill_while_held(test, fault, seen, args):
    """Runs lumocli with args while the service holds the request fault names,
    kills it (SIGKILL) once seen(requests) holds, and waits out the hold. The
    scenario is what the test needs only when the run left its unfinished
    upload; on a machine so loaded that the run got past the point first, it
    is set up again (three tries)."""
    for _ in range(3):
        test.service.inject_fault(**HELD, **fault)
        p = test.home.start(*args)
        test.addCleanup(p.kill)
        deadline = time.monotonic() + 30
        while not seen(test.service.requests()):
            test.assertLess(time.monotonic(), deadline, "the run never reached the point")
            time.sleep(0.01)
        p.kill()
        p.communicate(timeout=20)
        time.sleep(HOLD_S + 0.2)  # the held request ends
        test.service.clear_requests()
        if test.uploads():
            return
    test.fail("no unfinished upload was left by three runs killed at the point")


class UploadResumeTest(ObjectTestCase):

    def setUp(self):
        super().setUp()
        self.home.env_defaults.update(LUMOCLI_MULTIPART_THRESHOLD_MIB="0",
                                      LUMOCLI_PART_SIZE_MIB="5")
        self.data = os.urandom(SIZE)
        self.path = self.write("big.bin", self.data)

    def uploads(self):
        return [u["UploadId"] for u in
                self.s3.list_multipart_uploads(Bucket="bkt").get("Uploads", [])]

    def kill_at(self, fault, seen):
        """Starts a copy of one part at a time, holds the request the fault
        names, kills the run (SIGKILL) once seen(requests) holds, and waits
        out the hold."""
        kill_while_held(self, fault, seen,
                        ("copy", self.path, "lumo://bkt/big.bin", "--jobs", "1", "--force"))

    def again(self, *extra):
        r = self.run_cli("copy", self.path, "lumo://bkt/big.bin", "--force", *extra)
        self.assertEqual(r.status, 0, r.err)
        got, _ = self.obj("big.bin")
        self.assertTrue(got == self.data, "the object is not the file")
        self.assertEqual(self.uploads(), [])
        return r

    def test_killed_runs_go_on_with_the_missing_parts(self):
        def part_held(n):
            return lambda reqs: any(f"partNumber={n}&" in q["query"] or
                                    q["query"].endswith(f"partNumber={n}") for q in reqs)
        cases = [
            # (where it is killed, fault, seen, parts resent, parts kept)
            ("before the first part", dict(method="PUT", query="partNumber=1&"), part_held(1),
             list(range(1, PARTS + 1)), 0),
            ("mid-part", dict(method="PUT", query="partNumber=4&"), part_held(4),
             [4, 5, 6], 3),
            ("before completion", dict(method="POST", query="uploadId="),
             lambda reqs: any(q["method"] == "POST" and q["query"].startswith("uploadId=")
                              for q in reqs), [], PARTS),
        ]
        for label, fault, seen, resent, kept in cases:
            with self.subTest(label):
                self.service.reset(wipe=True)
                self.service.create_bucket("bkt")
                self.kill_at(fault, seen)
                self.assertEqual(len(self.uploads()), 1)
                r = self.again()
                sent = self.service.requests()
                self.assertEqual(part_numbers(sent), resent)
                self.assertFalse(any(q["query"] == "uploads=" and q["method"] == "POST"
                                     for q in sent), "a new upload was created")
                self.assertIn(("INFO", f"resumed lumo://bkt/big.bin: {kept} of {PARTS} parts "
                                       "already stored"), r.messages)
                self.assertTrue(any(q["method"] == "GET" and "uploadId=" in q["query"]
                                    for q in sent), "the parts were not listed")

    def test_parts_are_listed_page_by_page(self):
        self.kill_at(dict(method="POST", query="uploadId="),
                     lambda reqs: any(q["method"] == "POST" and q["query"].startswith("uploadId=")
                                      for q in reqs))
        self.service.set_list_parts_page(2)
        self.again()
        pages = [q["query"] for q in self.service.requests()
                 if q["method"] == "GET" and "uploadId=" in q["query"]]
        self.assertEqual(len(pages), 3, pages)
        self.assertIn("part-number-marker=2", pages[1])
        self.assertIn("part-number-marker=4", pages[2])
        self.assertEqual(part_numbers(self.service.requests()), [])

    def test_a_changed_file_other_flags_or_no_resume_start_afresh_and_abort_the_old_upload(self):
        # Other flags of what the object carries make another upload too: the
        # object must not get the earlier run's headers.
        for label in ("changed", "--no-resume", "--acl"):
            with self.subTest(label):
                self.service.reset(wipe=True)
                self.service.create_bucket("bkt")
                self.kill_at(dict(method="PUT", query="partNumber=3&"),
                             lambda reqs: any("partNumber=3&" in q["query"] for q in reqs))
                old = self.uploads()
                self.assertEqual(len(old), 1)
                extra = ()
                if label == "changed":
                    self.data = b"X" + self.data[1:]
                    self.path = self.write("big.bin", self.data)
                elif label == "--acl":
                    extra = ("--acl", "public-read")
                else:
                    extra = ("--no-resume",)
                self.again(*extra)
                sent = self.service.requests()
                self.assertIn(("DELETE", "uploadId=" + old[0]),
                              [(q["method"], q["query"]) for q in sent])
                self.assertEqual(part_numbers(sent), list(range(1, PARTS + 1)))

    def test_a_part_of_other_bytes_is_sent_again(self):
        self.kill_at(dict(method="PUT", query="partNumber=4&"),
                     lambda reqs: any("partNumber=4&" in q["query"] for q in reqs))
        [upload] = self.uploads()
        # Part 2 now holds other bytes of the right size.
        self.s3.upload_part(Bucket="bkt", Key="big.bin", UploadId=upload, PartNumber=2,
                            Body=os.urandom(PART))
        self.service.clear_requests()
        self.again()
        self.assertEqual(part_numbers(self.service.requests()), [2, 4, 5, 6])

    def test_other_uploads_of_the_key_are_never_touched(self):
        other = self.s3.create_multipart_upload(Bucket="bkt", Key="big.bin")["UploadId"]
        self.s3.upload_part(Bucket="bkt", Key="big.bin", UploadId=other, PartNumber=1,
                            Body=self.data[:PART])
        self.kill_at(dict(method="PUT", query="partNumber=3&"),
                     lambda reqs: any("partNumber=3&" in q["query"] for q in reqs))
        self.assertEqual(len(self.uploads()), 2)
        r = self.run_cli("copy", self.path, "lumo://bkt/big.bin", "--force")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.obj("big.bin")[0] == self.data)
        sent = self.service.requests()
        self.assertEqual(part_numbers(sent), [3, 4, 5, 6])
        self.assertEqual(self.uploads(), [other])
        self.assertFalse(any(other in q["query"] for q in sent), "another client's upload")

    def test_the_record_goes_with_the_upload_and_object_put_resumes_too(self):
        self.kill_at(dict(method="PUT", query="partNumber=2&"),
                     lambda reqs: any("partNumber=2&" in q["query"] for q in reqs))
        r = self.run_cli("object", "put", "lumo://bkt/big.bin", "--input", self.path, "--force")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn(("INFO", f"resumed lumo://bkt/big.bin: 1 of {PARTS} parts already stored"),
                      r.messages)
        head = self.s3.head_object(Bucket="bkt", Key="big.bin")
        st = os.stat(self.path)
        self.assertRegex(head["Metadata"].get("lumo-upload", ""),
                         f"^size={SIZE};mtime={st.st_mtime_ns};part={PART};head=[0-9a-f]{{16}}$")
        self.assertTrue(self.obj("big.bin")[0] == self.data)


class BandwidthLimitTest(ObjectTestCase):

    def test_the_values_of_the_flag(self):
        self.write("small.txt", b"x")
        cases = [("4M", 0), ("512K", 0), ("10MiB", 0), ("1.5m", 0), ("2M:1M", 0), ("0", 0),
                 ("fast", 1), ("4X", 1), ("-1M", 1), ("1M:", 0), (":", 0), ("1M:2Q", 1)]
        for value, status in cases:
            with self.subTest(value):
                self.service.clear_requests()
                r = self.run_cli("object", "put", "lumo://bkt/small.txt", "--input", "small.txt",
                                 "--force", "--bwlimit", value)
                self.assertEqual(r.status, status, value + ": " + r.err)
                if status:
                    self.assertIn("lumocli object put [command options]", r.out + r.err)
                    self.assertIn(("WARN", f'invalid rate "{value}": give bytes a second such '
                                           "as 512K, 4M or 10MiB, or UP:DOWN"), r.messages)
                    self.assertEqual(self.service.requests(), [])

    def test_the_run_holds_its_rate_over_every_connection(self):
        rate = 2 * MIB
        data = os.urandom(12 * MIB)
        self.write("up.bin", data)
        env = dict(LUMOCLI_MULTIPART_THRESHOLD_MIB="0", LUMOCLI_PART_SIZE_MIB="5")
        started = time.monotonic()
        r = self.run_cli("copy", "up.bin", "lumo://bkt/up.bin", "--bwlimit", "2M", env=env)
        up_s = time.monotonic() - started
        self.assertEqual(r.status, 0, r.err)
        parts = [q for q in self.service.requests() if "partNumber=" in q["query"]]
        self.assertEqual(len(parts), 3)
        # The body of the last part arrived no sooner than the rate allows.
        self.assertGreaterEqual(up_s, (12 * MIB - rate / 16) / rate * 0.95, up_s)
        self.assertLess(up_s, 12 * MIB / rate * 1.6, up_s)
        self.service.clear_requests()
        started = time.monotonic()
        r = self.run_cli("copy", "lumo://bkt/up.bin", "down.bin", "--bwlimit", "4M:2M", env=env)
        down_s = time.monotonic() - started
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.read("down.bin") == data)
        ranges = [q for q in self.service.requests() if q["method"] == "GET"]
        self.assertGreater(len(ranges), 1, "the download went in one request")
        self.assertGreaterEqual(down_s, (12 * MIB - rate / 16) / rate * 0.95, down_s)
        self.assertLess(down_s, 12 * MIB / rate * 1.6, down_s)



class DownloadResumeTest(ObjectTestCase):
    """copy --resume of an object in ranges killed mid-way: what the next run
    fetches, and what is kept beside the file."""

    def setUp(self):
        super().setUp()
        self.home.env_defaults.update(LUMOCLI_MULTIPART_THRESHOLD_MIB="0",
                                      LUMOCLI_PART_SIZE_MIB="5")
        self.data = os.urandom(SIZE)
        self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data)
        self.target = os.path.join(self.work, "got.bin")

    def gets(self):
        """The Range of each GET of the object ("" for the plain one)."""
        return sorted(next((v for k, v in q["headers"].items() if k.lower() == "range"), "")
                      for q in self.service.requests()
                      if q["method"] == "GET" and q["path"].endswith("/big.bin"))

    def kept(self):
        return sorted(n for n in os.listdir(self.work) if n.startswith(".partial~kept~"))

    def kill_in_range(self, *extra):
        """Kills (SIGKILL) a copy of one range at a time while its fourth
        range (bytes from 3 parts on) is held."""
        self.service.inject_fault(method="GET", path="big.bin", skip=3, **HELD)
        p = self.home.start("copy", "lumo://bkt/big.bin", self.target, "--jobs", "1", *extra)
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 30
        while len(self.gets()) < 4:
            self.assertLess(time.monotonic(), deadline, "the run never reached the range")
            time.sleep(0.01)
        p.kill()
        p.communicate(timeout=20)
        time.sleep(HOLD_S + 0.2)
        self.service.clear_requests()

    def again(self):
        r = self.run_cli("copy", "lumo://bkt/big.bin", self.target, "--resume")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.read("got.bin") == self.data, "the file is not the object")
        self.assertEqual(self.kept(), [])
        return self.gets(), r.messages

    def ranges_from(self, part):
        return sorted(f"bytes={i * PART}-{min(SIZE, (i + 1) * PART) - 1}"
                      for i in range(part, PARTS))

    def test_a_killed_download_goes_on_while_the_object_is_the_same(self):
        def replace():
            self.data = os.urandom(SIZE)
            self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data)

        def damage():
            with open(os.path.join(self.work, self.kept()[1]), "w") as f:
                f.write("etag=x\nsize=oops\n")

        cases = [
            # (label, between the runs, ranges the second run asks for, the
            # parts it says it found kept)
            ("unchanged", lambda: None, self.ranges_from(3), 3),
            ("object replaced", replace, self.ranges_from(1), None),
            ("record damaged", damage, self.ranges_from(1), None),
        ]
        for label, between, want, resumed in cases:
            with self.subTest(label):
                self.service.reset(wipe=True)
                self.service.create_bucket("bkt")
                self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data)
                if os.path.exists(self.target):
                    os.unlink(self.target)
                self.kill_in_range("--resume")
                self.assertEqual(len(self.kept()), 2, self.kept())
                between()
                # The first part comes with the plain GET, again.
                gets, messages = self.again()
                self.assertEqual(gets, ["", *want])
                said = [m for m in messages if m[1].startswith("resumed ")]
                self.assertEqual(said, [] if resumed is None else [
                    ("INFO", f"resumed lumo://bkt/big.bin: {resumed} of {PARTS} parts already kept")])

    def test_object_get_refuses_resume_where_nothing_could_be_kept(self):
        cases = [
            (("--output", self.target, "--range", "0,99"),
             "--resume cannot go with --range: it keeps the bytes of a whole object beside the "
             "file of --output"),
            ((), "--resume needs --output FILE: bytes written to standard output cannot be kept "
                 "for a later run"),
        ]
        for extra, warning in cases:
            with self.subTest(warning[:30]):
                self.service.clear_requests()
                r = self.run_cli("object", "get", "lumo://bkt/big.bin", "--resume", *extra)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(("WARN", warning), r.messages)
                self.assertIn("lumocli object get [command options]", r.out + r.err)
                self.assertNotIn(self.data[:64], r.stdout)
                self.assertEqual(self.service.requests(), [])
                self.assertFalse(os.path.exists(self.target))
                self.assertEqual(self.kept(), [])
        # Without --resume both go on as before.
        r = self.run_cli("object", "get", "lumo://bkt/big.bin", "--range", "0,99")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(r.stdout == self.data[:100])

    def test_without_resume_nothing_is_kept(self):
        self.kill_in_range()
        self.assertEqual(self.kept(), [])
        r = self.run_cli("copy", "lumo://bkt/big.bin", self.target)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.gets(), ["", *self.ranges_from(1)])
        self.assertTrue(self.read("got.bin") == self.data)


def part_held(n):
    return lambda reqs: any(f"partNumber={n}&" in q["query"] or
                            q["query"].endswith(f"partNumber={n}") for q in reqs)


def completion_held(reqs):
    return any(q["method"] == "POST" and q["query"].startswith("uploadId=") for q in reqs)


class CopyResumeTest(ObjectTestCase):
    """A killed copy on the service in parts (the test service copies at most
    20 MiB in one request here) goes on with the parts it had not copied."""

    ARGS = ("copy", "lumo://bkt/big.bin", "lumo://dst/big.bin", "--force")

    def setUp(self):
        super().setUp()
        self.home.env_defaults.update(LUMOCLI_MULTIPART_THRESHOLD_MIB="0",
                                      LUMOCLI_PART_SIZE_MIB="5")
        self.data = os.urandom(SIZE)
        self.fresh_service()

    def fresh_service(self):
        self.service.reset(wipe=True)
        self.service.create_bucket("bkt")
        self.service.create_bucket("dst")
        self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data, Metadata={"note": "kept"})
        self.service.set_single_request_limit(20 * MIB)

    def uploads(self):
        return [u["UploadId"] for u in
                self.s3.list_multipart_uploads(Bucket="dst").get("Uploads", [])]

    def records(self):
        d = os.path.join(self.home.aws, "uploads")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def kill_at(self, fault, seen):
        """Kills (SIGKILL) a copy of one part at a time once seen(requests)
        holds, while the request the fault names is held."""
        kill_while_held(self, fault, seen, (*self.ARGS, "--jobs", "1"))

    def again(self, *extra):
        r = self.run_cli(*self.ARGS, *extra)
        self.assertEqual(r.status, 0, r.err)
        got = self.s3.get_object(Bucket="dst", Key="big.bin")
        self.assertTrue(got["Body"].read() == self.data, "the copy is not the source")
        self.assertEqual(got["Metadata"]["note"], "kept")
        self.assertEqual(self.uploads(), [])
        self.assertEqual(self.records(), [])
        return r

    def test_killed_copies_go_on_with_the_missing_parts(self):
        cases = [
            # (where it is killed, fault, seen, parts copied again, parts kept)
            ("before the first part", dict(method="PUT", query="partNumber=1&"), part_held(1),
             list(range(1, PARTS + 1)), 0),
            ("mid-part", dict(method="PUT", query="partNumber=4&"), part_held(4), [4, 5, 6], 3),
            ("before completion", dict(method="POST", query="uploadId="), completion_held, [],
             PARTS),
        ]
        for label, fault, seen, copied, kept in cases:
            with self.subTest(label):
                self.fresh_service()
                self.kill_at(fault, seen)
                self.assertEqual(len(self.uploads()), 1)
                self.assertEqual(len(self.records()), 1)
                listed = self.s3.list_parts(Bucket="dst", Key="big.bin",
                                            UploadId=self.uploads()[0]).get("Parts", [])
                self.service.clear_requests()
                self.service.set_list_parts_page(2)
                r = self.again()
                sent = self.service.requests()
                self.assertEqual(part_numbers(sent), copied)
                self.assertFalse(any(q["query"] == "uploads=" and q["method"] == "POST"
                                     for q in sent), "a new upload was created")
                self.assertIn(("INFO", f"resumed lumo://dst/big.bin: {kept} of {PARTS} parts "
                                       "already stored"), r.messages)
                etag = self.s3.head_object(Bucket="bkt", Key="big.bin")["ETag"]
                self.assertEqual({q["headers"]["x-amz-copy-source-if-match"] for q in sent
                                  if "x-amz-copy-source-range" in q["headers"]},
                                 {etag} if copied else set())
                pages = [q["query"] for q in sent
                         if q["method"] == "GET" and "uploadId=" in q["query"]]
                # Parts listed two at a time.
                self.assertEqual(len(pages), max(1, (len(listed) + 1) // 2), pages)
                self.assertRegex(
                    self.s3.head_object(Bucket="dst", Key="big.bin")["Metadata"]["lumo-upload"],
                    f"^size={SIZE};etag={etag.strip(chr(34))};part={PART};head=[0-9a-f]{{16}}$")

    def test_a_changed_source_or_no_resume_start_afresh_and_abort_the_old_copy(self):
        for label in ("source changed", "--no-resume"):
            with self.subTest(label):
                self.fresh_service()
                self.kill_at(dict(method="PUT", query="partNumber=3&"), part_held(3))
                old = self.uploads()
                self.assertEqual(len(old), 1)
                extra = ()
                if label == "source changed":
                    self.data = os.urandom(SIZE)
                    self.service.set_single_request_limit(None)
                    self.s3.put_object(Bucket="bkt", Key="big.bin", Body=self.data,
                                       Metadata={"note": "kept"})
                    self.service.set_single_request_limit(20 * MIB)
                else:
                    extra = ("--no-resume",)
                r = self.again(*extra)
                sent = self.service.requests()
                self.assertIn(("DELETE", "uploadId=" + old[0]),
                              [(q["method"], q["query"]) for q in sent])
                self.assertEqual(part_numbers(sent), list(range(1, PARTS + 1)))
                self.assertFalse(any(m.startswith("resumed") for _, m in r.messages))

    def test_a_part_sent_since_under_the_same_number_is_copied_again(self):
        self.kill_at(dict(method="PUT", query="partNumber=4&"), part_held(4))
        [upload] = self.uploads()
        # Part 2 now holds other bytes of the right size: its ETag is not the
        # one its copy gave.
        self.s3.upload_part(Bucket="dst", Key="big.bin", UploadId=upload, PartNumber=2,
                            Body=os.urandom(PART))
        self.service.clear_requests()
        self.again()
        self.assertEqual(part_numbers(self.service.requests()), [2, 4, 5, 6])

    def test_another_clients_upload_of_the_key_is_never_touched(self):
        other = self.s3.create_multipart_upload(Bucket="dst", Key="big.bin")["UploadId"]
        self.kill_at(dict(method="PUT", query="partNumber=3&"), part_held(3))
        r = self.run_cli(*self.ARGS)
        self.assertEqual(r.status, 0, r.err)
        sent = self.service.requests()
        self.assertEqual(part_numbers(sent), [3, 4, 5, 6])
        self.assertEqual(self.uploads(), [other])
        self.assertFalse(any(other in q["query"] for q in sent), "another client's upload")


class FailedRunResumeTest(ObjectTestCase):
    """A run whose part fails past its attempts (a network down) keeps its
    upload for the next run; --no-resume, standard input and a part the
    service refuses still abort it (an interrupt too: test_multipart)."""

    max_attempts = 2

    def setUp(self):
        super().setUp()
        self.home.env_defaults.update(LUMOCLI_MULTIPART_THRESHOLD_MIB="0",
                                      LUMOCLI_PART_SIZE_MIB="5")
        self.data = os.urandom(SIZE)
        self.path = self.write("big.bin", self.data)
        self.service.create_bucket("dst")
        self.s3.put_object(Bucket="bkt", Key="src.bin", Body=self.data)
        self.service.set_single_request_limit(20 * MIB)

    def fresh_faults(self):
        self.service.reset()
        self.service.set_single_request_limit(20 * MIB)

    def uploads(self, bucket):
        return [u["UploadId"] for u in
                self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])]

    def test_a_part_failing_past_its_attempts_keeps_the_upload_for_the_next_run(self):
        cases = [
            ("upload", ("copy", self.path, "lumo://bkt/big.bin"), "bkt", "big.bin"),
            ("service copy", ("copy", "lumo://bkt/src.bin", "lumo://dst/big.bin"), "dst",
             "big.bin"),
        ]
        for label, args, bucket, key in cases:
            with self.subTest(label):
                self.fresh_faults()
                # Every attempt of part 4 finds the connection dropped.
                self.service.inject_fault(method="PUT", query="^partNumber=4&", drop=True,
                                          count=100)
                r = self.run_cli(*args, "--jobs", "1", "--force")
                self.assertEqual(r.status, 1, r.err)
                [upload] = self.uploads(bucket)
                self.assertIn(("WARN", f"kept the unfinished upload {upload} of "
                                       f"lumo://{bucket}/{key} (3 of {PARTS} parts stored) for "
                                       f"the next run to go on with; lumocli bucket uploads "
                                       f"--abort lumo://{bucket}/{key} removes it"), r.messages)
                self.assertFalse(any(q["method"] == "DELETE" for q in self.service.requests()))
                self.fresh_faults()
                r = self.run_cli(*args, "--force")
                self.assertEqual(r.status, 0, r.err)
                self.assertIn(("INFO", f"resumed lumo://{bucket}/{key}: 3 of {PARTS} parts "
                                       "already stored"), r.messages)
                self.assertEqual(part_numbers(self.service.requests()), [4, 5, 6])
                self.assertTrue(self.obj(key, bucket=bucket)[0] == self.data)
                self.assertEqual(self.uploads(bucket), [])

    def test_no_resume_standard_input_and_answers_still_abort(self):
        cases = [
            ("--no-resume", ("copy", self.path, "lumo://bkt/big.bin", "--no-resume", "--jobs", "1"),
             None,
             dict(drop=True, count=100)),
            ("standard input", ("object", "put", "lumo://bkt/big.bin", "--input", "-"),
             self.data, dict(drop=True, count=100)),
            ("refused part", ("copy", self.path, "lumo://bkt/big.bin", "--jobs", "1"), None,
             dict(status=403, code="AccessDenied", message="Access Denied")),
        ]
        for label, args, stdin, fault in cases:
            with self.subTest(label):
                self.fresh_faults()
                self.service.inject_fault(method="PUT", query="^partNumber=2&", **fault)
                r = self.run_cli(*args, "--force", stdin=stdin)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(self.uploads("bkt"), [])
                self.assertFalse(any(m.startswith("kept the unfinished upload")
                                     for _, m in r.messages))
                self.assertTrue(any(q["method"] == "DELETE" and q["query"].startswith("uploadId=")
                                    for q in self.service.requests()),
                                [(q["method"], q["query"]) for q in self.service.requests()])


if __name__ == "__main__":
    harness.main()

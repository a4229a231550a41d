"""Nothing lost at the edges: overlapping locations, flags after arguments,
damaged bodies, names that cannot be keys, objects uploaded in parts,
files that change while read, special files, and what a killed run leaves."""

import base64
import hashlib
import os
import signal
import socket
import threading
import time

from test_sync import SyncTestCase, make_tree

MIB = 1 << 20


class EdgeTestCase(SyncTestCase):

    def setUp(self):
        super().setUp()
        self.service.create_bucket("bkt")

    def put(self, key, data, bucket="bkt"):
        self.s3.put_object(Bucket=bucket, Key=key, Body=data)

    def put_in_parts(self, key, data, part_size, bucket="bkt"):
        """Stores data as a multipart upload of part_size parts; returns its ETag."""
        up = self.s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
        parts = []
        for n, at in enumerate(range(0, len(data), part_size), start=1):
            got = self.s3.upload_part(Bucket=bucket, Key=key, UploadId=up, PartNumber=n,
                                      Body=data[at:at + part_size])
            parts.append({"PartNumber": n, "ETag": got["ETag"]})
        return self.s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=up,
                                                 MultipartUpload={"Parts": parts})["ETag"]

    def uploads_left(self, bucket="bkt"):
        return self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])

    def cli(self, *args, **kw):
        self.service.clear_requests()
        kw.setdefault("cwd", self.work)
        return self.run_cli(*args, **kw)

    def wait_for_open(self, pid, path, seconds=20):
        """Waits until the process has path open."""
        deadline = time.monotonic() + seconds
        fds = f"/proc/{pid}/fd"
        while True:
            self.assertLess(time.monotonic(), deadline, "the file was never opened")
            try:
                if any(os.readlink(os.path.join(fds, fd)) == path for fd in os.listdir(fds)):
                    return
            except OSError:
                pass
            time.sleep(0.005)

    def wait_for_request(self, predicate, seconds=20):
        deadline = time.monotonic() + seconds
        while not any(predicate(q) for q in self.service.requests()):
            self.assertLess(time.monotonic(), deadline, "the request never came")
            time.sleep(0.01)


class OverlapTest(EdgeTestCase):
    """1. Locations where one holds the other are refused before any request."""

    def test_overlapping_locations_are_refused_before_any_request(self):
        for key in ("a/0", "a/1", "a/2", "top.txt"):
            self.put(key, key.encode())
        make_tree(self.work, {"src/f.txt": b"f", "src/sub/g.txt": b"g"})
        cases = [
            ("sync --delete lumo://bkt/a/ lumo://bkt/", ["sync", "--delete", "lumo://bkt/a/", "lumo://bkt/"]),
            ("sync lumo://bkt/ lumo://bkt/backup/", ["sync", "lumo://bkt/", "lumo://bkt/backup/"]),
            ("sync lumo://bkt lumo://bkt", ["sync", "lumo://bkt", "lumo://bkt"]),
            ("copy lumo://bkt lumo://bkt", ["copy", "--force", "lumo://bkt", "lumo://bkt"]),
            ("copy --recursive src src/sub/in", ["copy", "--recursive", "src", "src/sub/in"]),
            ("copy --recursive src/sub src", ["copy", "--force", "--recursive", "src/sub", "src"]),
        ]
        for label, args in cases:
            with self.subTest(label):
                r = self.cli(*args)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn("overlap: one holds the other", r.err)
                self.assertEqual(self.lumocli_requests(), [])
                self.assertEqual(self.keys("bkt"), ["a/0", "a/1", "a/2", "top.txt"])
                self.assertFalse(os.path.exists(os.path.join(self.work, "src", "sub", "in")))
                self.assertEqual(sorted(os.listdir(os.path.join(self.work, "src"))),
                                 ["f.txt", "sub"])
        # Locations side by side still sync.
        r = self.cli("sync", "lumo://bkt/a/", "lumo://bkt/b/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys("bkt"), ["a/0", "a/1", "a/2", "b/0", "b/1", "b/2", "top.txt"])


class FlagAfterArgumentTest(EdgeTestCase):
    """2. A flag after an argument that stopped parsing is a usage error."""

    def test_unread_flags_are_refused_and_reordered_forms_still_work(self):
        self.put("doc.txt", b"old")
        make_tree(self.work, {"data.txt": b"new", "tree/t.txt": b"t"})
        refused = [
            ["object", "put", "--force", "lumo://bkt/doc.txt", "--input", "data.txt"],
            ["object", "get", "--force", "lumo://bkt/doc.txt", "--output", "out.txt"],
            ["copy", "--force", "tree", "lumo://bkt", "--recursive"],
        ]
        for args in refused:
            with self.subTest(" ".join(args)):
                r = self.cli(*args)
                self.assertEqual(r.status, 1, r.err)
                self.assertTrue(r.out.startswith("Incorrect Usage.\n\nNAME:\n"), r.out)
                self.assertEqual(self.lumocli_requests(), [])
                self.assertEqual(self.body("bkt", "doc.txt"), b"old")
                self.assertFalse(os.path.exists(os.path.join(self.work, "out.txt")))
        working = [
            (["object", "put", "lumo://bkt/doc.txt", "--input", "data.txt", "--force"], "doc.txt"),
            (["object", "get", "lumo://bkt/doc.txt", "--output", "out.txt", "--force"], None),
            (["copy", "tree", "lumo://bkt", "--recursive", "--force"], "t.txt"),
        ]
        for args, key in working:
            with self.subTest(" ".join(args)):
                r = self.cli(*args)
                self.assertEqual(r.status, 0, r.err)
                if key:
                    self.assertIn(key, self.keys("bkt"))
        self.assertEqual(self.body("bkt", "doc.txt"), b"new")
        with open(os.path.join(self.work, "out.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        # After "--" a word that begins with "-" is an argument.
        make_tree(self.work, {"-dash.txt": b"dash"})
        r = self.cli("copy", "--force", "--", "-dash.txt", "lumo://bkt/dash.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.body("bkt", "dash.txt"), b"dash")


class DamagedBodyTest(EdgeTestCase):
    """3. Every body carries Content-MD5: the service refuses a damaged one."""

    def test_a_flipped_body_is_refused_and_sent_again_intact(self):
        self.put("doc.txt", b"the good old text")
        data = b"the new text " * 1000
        make_tree(self.work, {"data.txt": data})
        self.service.inject_fault(method="PUT", path="^/bkt/doc.txt$", corrupt=True)
        r = self.cli("object", "put", "--force", "--input", "data.txt", "lumo://bkt/doc.txt")
        puts = [q for q in self.service.requests() if q["method"] == "PUT"]
        want_md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
        self.assertTrue(puts)
        self.assertEqual({q["headers"].get("content-md5") for q in puts}, {want_md5})
        # Refused (BadDigest), sent again from the file, stored intact.
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual([q["status"] for q in puts], [400, 200])
        self.assertEqual(self.body("bkt", "doc.txt"), data)

    def test_a_damaged_object_stored_anyway_is_removed(self):
        # A service that does not check Content-MD5 stores the damaged body
        # twice: the object does not stay to pass for a copy.
        make_tree(self.work, {"src/doc.txt": b"content " * 100})
        self.service.inject_fault(method="PUT", path="^/bkt/doc.txt$", corrupt=True,
                                  ignore_content_md5=True, count=2)
        r = self.cli("sync", "src", "lumo://bkt/")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("BadDigest", r.err)
        self.assertIn("(the object stored was removed)", r.err)
        self.assertEqual(self.keys("bkt"), [])
        r = self.cli("sync", "src", "lumo://bkt/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.body("bkt", "doc.txt"), b"content " * 100)


class NonUtf8NameTest(EdgeTestCase):
    """4. A local name that is not UTF-8 is passed over, never mapped to a key."""

    def test_three_sync_delete_runs_keep_everything(self):
        src = os.path.join(self.work, "src").encode()
        make_tree(self.work, {"src/good.txt": b"good"})
        with open(os.path.join(src, b"\xff\xfebad.txt"), "wb") as f:
            f.write(b"bad")
        self.put("s/stale.txt", b"stale")
        for run in range(3):
            with self.subTest(run=run):
                r = self.cli("sync", "--delete", "src", "lumo://bkt/s/")
                self.assertEqual(r.status, 1, r.err)
                warnings = [m for level, m in r.messages if level == "WARN"]
                self.assertTrue(any("\\xff\\xfebad.txt" in m and "not valid UTF-8" in m
                                    for m in warnings), warnings)
                self.assertIn("1 entry was not synced", r.err)
                self.assertEqual(self.keys("bkt"), ["s/good.txt", "s/stale.txt"])
        r = self.cli("copy", "--recursive", "src", "lumo://bkt")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("1 file was not copied", r.err)
        self.assertIn("good.txt", self.keys("bkt"))
        # Named alone, it is refused before any request.
        bad = os.path.join(src, b"\xff\xfebad.txt").decode("utf-8", "surrogateescape")
        r = self.cli("copy", bad, "lumo://bkt")
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("\\xff\\xfebad.txt: the name is not valid UTF-8", r.err)
        self.assertFalse([k for k in self.keys("bkt") if "bad" in k])


class MultipartIntegrityTest(EdgeTestCase):
    """5. Objects uploaded in parts are checked part by part as they arrive."""

    def test_a_flipped_byte_in_one_part_leaves_no_file(self):
        small = os.urandom(12 * MIB)  # whole GET, cut at 5 MiB boundaries
        large = os.urandom(66 * MIB)  # ranged GET, one range per 6 MiB part
        self.put_in_parts("small.bin", small, 5 * MIB)
        self.put_in_parts("large.bin", large, 6 * MIB)
        # Parts of 6 MiB in a 12 MiB object: 8 MiB is tried first, then 6 MiB
        # by reading the file back.
        odd = os.urandom(12 * MIB)
        self.put_in_parts("odd.bin", odd, 6 * MIB)
        for key, data in (("small.bin", small), ("large.bin", large), ("odd.bin", odd)):
            with self.subTest(intact=key):
                r = self.cli("object", "get", f"lumo://bkt/{key}", "--output", key)
                self.assertEqual(r.status, 0, r.err)
                with open(os.path.join(self.work, key), "rb") as f:
                    self.assertTrue(f.read() == data, "downloaded file differs")
                os.remove(os.path.join(self.work, key))
        if os.path.isdir(os.path.join(self.work, "dir")):
            os.rmdir(os.path.join(self.work, "dir"))
        cases = [
            ("object get whole", "small.bin", 0,
             ["object", "get", "lumo://bkt/small.bin", "--output", "out.bin"], "out.bin"),
            ("object get range", "large.bin", 3,
             ["object", "get", "lumo://bkt/large.bin", "--output", "out.bin"], "out.bin"),
            ("copy", "small.bin", 0,
             ["copy", "lumo://bkt/small.bin", "out.bin"], "out.bin"),
            ("sync", "large.bin", 2, ["sync", "lumo://bkt/", "dir"], "dir/large.bin"),
        ]
        for label, key, skip, args, target in cases:
            with self.subTest(label):
                # Damaged on every fetch: it outlasts the attempts.
                self.service.inject_fault(method="GET", path=f"^/bkt/{key}$", skip=skip,
                                          corrupt=True, count=1000)
                r = self.cli(*args)
                self.service.reset()
                self.assertEqual(r.status, 1, r.err)
                self.assertIn("BadDigest: the MD5s of the parts received for bkt/" + key, r.err)
                self.assertFalse(os.path.exists(os.path.join(self.work, target)))
                left = [n for _, _, names in os.walk(self.work) for n in names
                        if n.startswith(".")]
                self.assertEqual(left, [])

    def test_sync_checksum_compares_part_digests(self):
        data = os.urandom(11 * MIB)
        make_tree(self.work, {"src/f.bin": data})
        self.put_in_parts("f.bin", data, 5 * MIB)
        r = self.cli("sync", "--checksum", "src", "lumo://bkt/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.sent("PUT"), [])
        changed = bytearray(data)
        changed[7 * MIB] ^= 1
        make_tree(self.work, {"src/f.bin": bytes(changed)})
        r = self.cli("sync", "--checksum", "src", "lumo://bkt/")
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(self.body("bkt", "f.bin") == bytes(changed))


class ChangingFileTest(EdgeTestCase):
    """6. A file that changes while it is read is never reported as copied."""

    def rewrite_while(self, path, process, stop):
        n = 0
        while not stop.is_set() and process.poll() is None:
            with open(path, "r+b") as f:
                f.seek(0)
                f.write(b"%08d" % n)
            n += 1
            time.sleep(0.05)

    def test_a_file_rewritten_during_its_upload(self):
        # "always" holds every PUT: a body that changed between its
        # Content-MD5 and its sending is refused (BadDigest) and sent again at
        # once, and a PUT not held could pass between two rewrites.
        cases = [
            ("once", 1, 0, b"changed!"),
            ("always", 50, 1, None),
        ]
        for label, holds, status, stored in cases:
            with self.subTest(label):
                key = f"f-{label}.txt"
                path = os.path.join(self.work, key)
                with open(path, "wb") as f:
                    f.write(b"original" * 1000)
                # The service holds each PUT for a while; the file changes
                # meanwhile (after its bytes were sent, or during the sending).
                self.service.inject_fault(method="PUT", path=f"^/bkt/{key}$", hold_s=1.0,
                                          serve=True, count=holds)
                self.service.clear_requests()
                p = self.home.start("object", "put", "--force", "--input", path,
                                    f"lumo://bkt/{key}")
                self.addCleanup(p.kill)
                # The service answers nothing while it holds a request, so
                # the file's being open tells that the upload has begun.
                self.wait_for_open(p.pid, path)
                stop = threading.Event()
                if label == "once":
                    time.sleep(0.3)
                    with open(path, "r+b") as f:
                        f.write(b"changed!")
                else:
                    t = threading.Thread(target=self.rewrite_while, args=(path, p, stop))
                    t.start()
                _, err = p.communicate(timeout=60)
                stop.set()
                self.assertEqual(p.returncode, status, err)
                puts = [q for q in self.service.requests() if q["method"] == "PUT"]
                if stored:
                    # Sent again once after the change, then stored whole.
                    self.assertEqual(len(puts), 2, puts)
                    self.assertEqual(self.body("bkt", key)[:8], stored)
                else:
                    # Sent twice, changed both times: not copied, nothing stored.
                    self.assertGreaterEqual(len(puts), 2, puts)
                    self.assertIn(b"changed while it was read", err)
                    self.assertNotIn(key, self.keys("bkt"))


class SpecialFileTest(EdgeTestCase):
    """7. Fifos and sockets in a tree are passed over; every regular file is sent."""

    def test_a_fifo_and_a_socket_in_a_tree(self):
        src = os.path.join(self.work, "src")
        make_tree(src, {"a.txt": b"a", "z.txt": b"z"})
        os.mkfifo(os.path.join(src, "m-pipe"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(src, "0.sock"))
        cases = [
            (["copy", "--jobs", "1", "--recursive", "src", "lumo://bkt"], "", "2 files were not copied"),
            (["sync", "src", "lumo://bkt/synced/"], "synced/", "2 entries were not synced"),
        ]
        for args, prefix, closing in cases:
            with self.subTest(args[0]):
                r = self.cli(*args, timeout=60)
                self.assertEqual(r.status, 1, r.err)
                warnings = [m for level, m in r.messages if level == "WARN"]
                self.assertEqual(len(warnings), 2, r.err)
                self.assertTrue(any("m-pipe" in w and "named pipe" in w for w in warnings))
                self.assertTrue(any("0.sock" in w and "socket" in w for w in warnings))
                self.assertIn(closing, r.err)
                self.assertEqual([k for k in self.keys("bkt") if k.startswith(prefix)],
                                 [prefix + "a.txt", prefix + "z.txt"])


class NoHangTest(EdgeTestCase):
    """8. A fifo at a download's destination or as a settings file never hangs a run."""

    def test_a_fifo_where_a_download_lands(self):
        self.put("doc.txt", b"doc")
        os.makedirs(os.path.join(self.work, "dir"))
        os.mkfifo(os.path.join(self.work, "dir", "doc.txt"))
        cases = [
            ["object", "get", "--force", "--output", "dir/doc.txt", "lumo://bkt/doc.txt"],
            ["copy", "--force", "lumo://bkt/doc.txt", "dir/doc.txt"],
            ["copy", "--force", "lumo://bkt", "dir"],
            ["sync", "lumo://bkt/", "dir"],
        ]
        for args in cases:
            with self.subTest(" ".join(args)):
                r = self.cli(*args, timeout=30)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn("dir/doc.txt: not a regular file", r.err)
                self.assertFalse([q for q in self.service.requests()
                                  if q["method"] == "GET" and q["path"] == "/bkt/doc.txt"])

    def test_settings_files_that_are_not_regular_files(self):
        aws = os.path.join(self.home.path, ".aws")
        for name in ("config.json", "credentials"):
            with self.subTest(name):
                path = os.path.join(aws, name)
                saved = path + ".saved"
                os.rename(path, saved)
                os.symlink("/dev/zero", path)
                try:
                    r = self.cli("bucket", "list", "bkt", timeout=30)
                finally:
                    os.remove(path)
                    os.rename(saved, path)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[-1][0], "FATAL", r.err)
                self.assertIn(f"{path}: not a regular file", r.messages[-1][1])
                self.assertEqual(self.service.requests(), [])


class LeftoverTest(EdgeTestCase):
    """9. What a SIGKILL leaves is found and cleaned by the next runs."""

    def test_an_upload_killed_is_listed_and_aborted(self):
        make_tree(self.work, {"big.bin": os.urandom(64 * MIB + 5)})
        self.put("other/x", b"x")
        self.service.inject_fault(method="PUT", query="partNumber=", hold_s=3, serve=True)
        p = self.home.start("object", "put", "--force", "--input",
                            os.path.join(self.work, "big.bin"), "lumo://bkt/big.bin")
        self.addCleanup(p.kill)
        self.wait_for_request(lambda q: q["query"].startswith("partNumber="))
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=20)
        upload_id = self.uploads_left()[0]["UploadId"]

        # One line per upload (key, upload id, start), written like the
        # listing of bucket list.
        r = self.cli("bucket", "uploads", "lumo://bkt/other/")
        self.assertEqual((r.status, r.raw_err), (0, ""), r.err)
        r = self.cli("bucket", "uploads", "lumo://bkt")
        self.assertEqual(r.status, 0, r.err)
        key, uid, started = r.raw_err.rstrip("\n").split("\t")
        self.assertEqual((key, uid), ("big.bin", upload_id))
        self.assertRegex(started, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        # (The test service dates every upload 2010-11-10.)
        r = self.cli("bucket", "uploads", "--abort", "--older-than", "36500d", "bkt")
        self.assertEqual((r.status, r.raw_err), (0, ""), r.err)
        self.assertEqual(len(self.uploads_left()), 1)
        r = self.cli("bucket", "uploads", "--abort", "--older-than", "1d2h", "lumo://bkt/big")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.raw_err.split("\t")[:2], ["big.bin", upload_id])
        self.assertEqual(self.uploads_left(), [])
        r = self.cli("bucket", "uploads", "--older-than", "soon", "bkt")
        self.assertEqual(r.status, 1, r.err)

    def test_a_download_killed_leaves_a_file_the_next_runs_know(self):
        data = os.urandom(64 * MIB + 5)
        self.put("big.bin", data)
        os.makedirs(os.path.join(self.work, "dir"))
        self.service.inject_fault(method="GET", path="^/bkt/big.bin$", skip=1, hold_s=3,
                                  serve=True)
        p = self.home.start("object", "get", "lumo://bkt/big.bin", "--output",
                            os.path.join(self.work, "dir", "big.bin"))
        self.addCleanup(p.kill)
        self.wait_for_request(lambda q: "range" in q["headers"])
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=20)
        left = os.listdir(os.path.join(self.work, "dir"))
        self.assertEqual(len(left), 1, left)
        self.assertTrue(left[0].startswith(".partial~"), left)

        r = self.cli("sync", "dir", "lumo://bkt/up/")
        self.assertEqual(r.status, 0, r.err)
        self.assertFalse([k for k in self.keys("bkt") if k.startswith("up/")])
        r = self.cli("copy", "--recursive", "dir", "lumo://bkt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys("bkt"), ["big.bin"])

        r = self.cli("object", "get", "lumo://bkt/big.bin", "--output", "dir/big.bin")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(os.listdir(os.path.join(self.work, "dir")), ["big.bin"])

"""Downloads whose bytes arrive damaged (the test service changes the first
byte of a GET's body) are fetched again from their start within the
attempts: an intact file and exit 0 when the damage passes; no file and the
BadDigest text when it outlasts the attempts."""

import hashlib
import os
import shutil

from test_edges import EdgeTestCase

MIB = 1 << 20
# Objects above 8 MiB come in ranges of 5 MiB.
RANGED = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "8", "LUMOCLI_PART_SIZE_MIB": "5"}


class DamagedDownloadTest(EdgeTestCase):
    max_attempts = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = {"plain.bin": os.urandom(300_000),  # one GET, checked by its MD5
                    "large.bin": os.urandom(12 * MIB + 7),  # in ranges, checked by its MD5
                    "parts.bin": os.urandom(12 * MIB)}  # uploaded in parts of 5 MiB

    def setUp(self):
        super().setUp()
        self.put("plain.bin", self.data["plain.bin"])
        self.put("large.bin", self.data["large.bin"])
        self.parts_etag = self.put_in_parts("parts.bin", self.data["parts.bin"], 5 * MIB).strip('"')

    def whole_gets(self, key):
        """The GETs of key since the last clear that asked for the whole object."""
        return [q for q in self.service.requests()
                if q["method"] == "GET" and q["path"] == f"/bkt/{key}"
                and "range" not in q["headers"]]

    def mismatch(self, key):
        """The start and the end of the BadDigest text of key."""
        if key == "parts.bin":
            return ("BadDigest: the MD5s of the parts received for bkt/parts.bin give the ETag ",
                    f", but its ETag is {self.parts_etag}")
        return (f"BadDigest: the MD5 of the bytes received for bkt/{key} is ",
                f", but its ETag says {hashlib.md5(self.data[key]).hexdigest()}")

    def test_damage_once_is_fetched_again_and_damage_always_leaves_no_file(self):
        # (label, key, matching GETs let through first, command, target, environment)
        cases = [
            ("GET, object get", "plain.bin", 0,
             ["object", "get", "lumo://bkt/plain.bin", "--output", "out.bin"], "out.bin", {}),
            ("GET, copy", "plain.bin", 0, ["copy", "lumo://bkt/plain.bin", "out.bin"], "out.bin",
             {}),
            ("GET, recursive copy", "plain.bin", 0, ["copy", "lumo://bkt/", "dir"],
             "dir/plain.bin", {}),
            ("range, object get", "large.bin", 2,
             ["object", "get", "lumo://bkt/large.bin", "--output", "out.bin"], "out.bin", RANGED),
            ("range, sync", "large.bin", 1, ["sync", "lumo://bkt/", "dir"], "dir/large.bin",
             RANGED),
            ("part, in one reply", "parts.bin", 0,
             ["object", "get", "lumo://bkt/parts.bin", "--output", "out.bin"], "out.bin", {}),
            ("part, in ranges", "parts.bin", 2, ["copy", "lumo://bkt/parts.bin", "out.bin"],
             "out.bin", RANGED),
        ]
        for label, key, skip, args, target, env in cases:
            path = os.path.join(self.work, target)
            with self.subTest(label, damaged="once"):
                self.service.inject_fault(method="GET", path=f"^/bkt/{key}$", skip=skip,
                                          corrupt=True)
                r = self.cli(*args, env=env)
                self.assertEqual(r.status, 0, r.err)
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == self.data[key], "the file is not intact")
                self.assertEqual(len(self.whole_gets(key)), 2)
            self.clean_work()
            with self.subTest(label, damaged="always"):
                self.service.inject_fault(method="GET", path=f"^/bkt/{key}$", skip=skip,
                                          corrupt=True, count=1000)
                r = self.cli(*args, env=env)
                fetches = len(self.whole_gets(key))
                self.service.reset()  # the fault's other matches go too
                self.assertEqual(r.status, 1, r.err)
                start, end = self.mismatch(key)
                self.assertIn(start, r.err)
                self.assertIn(end, r.err)
                self.assertFalse(os.path.exists(path))
                self.assertEqual(fetches, self.max_attempts)
                left = [n for _, _, names in os.walk(self.work) for n in names
                        if n.startswith(".")]
                self.assertEqual(left, [])
            self.clean_work()

    def clean_work(self):
        for name in os.listdir(self.work):
            shutil.rmtree(os.path.join(self.work, name), ignore_errors=True)
            if os.path.exists(os.path.join(self.work, name)):
                os.remove(os.path.join(self.work, name))

    def test_each_fetch_starts_over_and_the_attempts_bound_them(self):
        self.service.inject_fault(method="GET", path="^/bkt/large.bin$", skip=2, corrupt=True,
                                  count=1000)
        r = self.cli("object", "get", "lumo://bkt/large.bin", "--output", "out.bin", env=RANGED)
        self.assertEqual(r.status, 1, r.err)
        gets = [q["headers"].get("range", "") for q in self.service.requests()
                if q["method"] == "GET"]
        # Three fetches of a whole GET (its first 5 MiB taken) and two ranges each.
        one = ["", f"bytes={5 * MIB}-{10 * MIB - 1}", f"bytes={10 * MIB}-{12 * MIB + 6}"]
        self.assertEqual(sorted(gets), sorted(one * 3))
        self.assertEqual(gets[0::3], ["", "", ""])


class ManyObjectsTest(EdgeTestCase):
    """One damaged reply among the GETs of a recursive copy of 200 objects."""

    def test_all_200_objects_arrive_intact(self):
        data = {f"d/{n:03d}.bin": os.urandom(2000 + n) for n in range(200)}
        for key, body in data.items():
            self.put(key, body)
        self.service.inject_fault(method="GET", path="^/bkt/d/137.bin$", corrupt=True)
        r = self.cli("copy", "lumo://bkt/", "out")
        self.assertEqual(r.status, 0, r.err)
        got = {}
        for root, _, names in os.walk(os.path.join(self.work, "out")):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    got[os.path.relpath(os.path.join(root, name),
                                        os.path.join(self.work, "out"))] = f.read()
        self.assertEqual(sorted(got), sorted(data))
        self.assertTrue(got == data, "a file is not intact")
        damaged = [q for q in self.service.requests()
                   if q["method"] == "GET" and q["path"] == "/bkt/d/137.bin"]
        self.assertEqual([q["status"] for q in damaged], [200, 200])

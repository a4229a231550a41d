"""The interoperability table shared by the modules of production S3 servers.

Each module names its server (started once for the module on a free loopback
port) and where that server falls short of S3; the table runs the commands
plain S3 serves with keys that need care, written escaped in locations and
reached through listings, and checks every result through botocore, byte for
byte. Multipart uploads, ranged downloads and ranged copies on the service
run with lowered sizes (parts of 5 MiB).
"""

import hashlib
import json
import os
import re
import time

import harness

MIB = 1 << 20

# Keys that need care: blanks, "+", "%" (with and without a valid escape
# after it), "?", "#", "=", "&", non-ASCII, nested "/", a leading "-".
KEYS = [
    "plain.txt",
    "a b.txt",
    "a+b.txt",
    "50%off.txt",
    "p%41",
    "what?.txt",
    "hash#tag",
    "k=v&x=y",
    "café/日本.txt",
    "nested/deep/path/x.bin",
    "-leading.txt",
]
# Keys with the control characters a listing must keep: XML reading turns a
# carriage return into a line feed unless the names come URL-encoded.
BREAK_KEYS = [
    "cr\rname.txt",
    "lf\nname.txt",
    "tab\tname.txt",
    "crlf\r\nname.txt",
    "dir\r/inner.txt",
]
LARGE_KEYS = ["big file?#=&.bin", "big+100%41.bin"]
LARGE_SIZE = 11 * MIB + 3  # parts of 5, 5 and 1 MiB + 3 bytes
SMALL_PARTS = {"LUMOCLI_MULTIPART_THRESHOLD_MIB": "0", "LUMOCLI_PART_SIZE_MIB": "5"}


def data(key):
    """Distinct, binary contents for each key."""
    return key.encode() + b"\x00\r\n\xff" + key.encode()[::-1]


def escaped(text):
    """text as the console shows it: control characters as "\\xHH"."""
    return re.sub("[\x00-\x1f\x7f\x80-\x9f]", lambda m: f"\\x{ord(m.group()):02x}", text)


def uri(bucket, key=""):
    """A lumo:// location as a user writes it: "%", "?" and "#" escaped, the rest as it is."""
    return f"lumo://{bucket}/" + key.replace("%", "%25").replace("?", "%3F").replace("#", "%23")


def s3_order(keys):
    """Keys in S3's listing order, byte-wise on UTF-8."""
    return sorted(keys, key=lambda k: k.encode())


def write_tree(root, keys):
    for key in keys:
        path = os.path.join(root, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data(key))


def read_tree(root):
    """{relative path: bytes} of every file below root."""
    tree = {}
    for d, _, files in os.walk(root):
        for name in files:
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, root)] = f.read()
    return tree


class ServerInteropCase(harness.TestCase):
    """Subclasses set start_server() (returning an object with endpoint,
    s3(), region, access_key, secret_key and stop()) and may override the
    hooks that say where their server falls short of S3."""

    server = None

    @classmethod
    def start_server(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        # Fails (never skips) when the server is missing: scripts/setup.sh installs it.
        if cls is not ServerInteropCase:
            cls.server = cls.start_server()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server = None

    def setUp(self):
        super().setUp()
        self.s3 = self.server.s3()
        self.wipe()
        self.home.write(".aws/credentials", harness.CREDENTIALS.format(
            key=self.server.access_key, secret=self.server.secret_key))
        self.home.write_config(endpoint=self.server.endpoint, region=self.server.region)
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(self.work)

    def wipe(self):
        for bucket in self.s3.list_buckets()["Buckets"]:
            name = bucket["Name"]
            for upload in self.s3.list_multipart_uploads(Bucket=name).get("Uploads", []):
                self.s3.abort_multipart_upload(Bucket=name, Key=upload["Key"],
                                               UploadId=upload["UploadId"])
            for page in self.s3.get_paginator("list_objects").paginate(Bucket=name):
                for obj in page.get("Contents", []):
                    self.s3.delete_object(Bucket=name, Key=obj["Key"])
            self.s3.delete_bucket(Bucket=name)

    def run_ok(self, *args, **kw):
        r = self.run_cli(*args, **kw)
        self.assertEqual(r.status, 0, (args, r.err))
        self.assertNotIn("ERROR", [level for level, _ in r.messages], r.err)
        return r

    def keys(self, bucket):
        pages = self.s3.get_paginator("list_objects").paginate(Bucket=bucket)
        return [o["Key"] for page in pages for o in page.get("Contents", [])]

    def body(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def assertObjects(self, bucket, objects):
        """The bucket holds exactly these objects: {key: contents}."""
        self.assertEqual(self.keys(bucket), s3_order(objects))
        for key, contents in objects.items():
            self.assertTrue(self.body(bucket, key) == contents, f"{bucket}/{key} differs")

    def seed(self, bucket, keys=KEYS):
        self.s3.create_bucket(Bucket=bucket)
        for key in keys:
            self.s3.put_object(Bucket=bucket, Key=key, Body=data(key))

    # --- The table ---

    def test_buckets_and_configuration(self):
        # bucket new: the service refuses lumo's storage-class header, and the
        # bucket is made without it.
        r = self.run_ok("bucket", "new", "interop-one")
        self.assertEqual(r.messages[0], ("INFO", "Creating new bucket lumo://interop-one"))
        self.assertEqual(r.messages[-1], ("INFO", "OK"))
        self.assertRegex(r.messages[1][1], "^The service refused the X-Amz-Storage-Class header "
                                           r"\((InvalidStorageClass|InvalidArgument)\): creating "
                                           "the bucket without it$")
        self.s3.head_bucket(Bucket="interop-one")
        # --storage asks for the class: its refusal stands.
        r = self.run_cli("bucket", "new", "interop-two", "--storage", "standard")
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.messages[-1][1], r"^s3client\.CreateBucket\(.*\): "
                                            r"(InvalidStorageClass|InvalidArgument): ")
        self.assertEqual([b["Name"] for b in self.s3.list_buckets()["Buckets"]], ["interop-one"])

        # bucket info: the region from GetBucketLocation, the endpoint in use.
        region = self.s3.get_bucket_location(Bucket="interop-one")["LocationConstraint"] or \
            "us-east-1"
        r = self.run_ok("bucket", "info", "lumo://interop-one")
        self.assertEqual(r.messages[-1], ("INFO", (
            f'OK\n{{\n\t"endpoint": "{self.server.endpoint}",\n\t"region": "{region}",\n'
            f'\t"storage": ""\n}}')))

        # config use: a misspelt bucket fails and changes nothing; a bucket of a
        # region outside the catalogue is refused as before.
        before = self.home.read(".aws/config.json")
        r = self.run_cli("config", "use", "interop-oen")
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.messages[-1][1],
                         r"^Helpers\.ResolveRegionOfBucket\(\?, interop-oen\): NotFound: ")
        r = self.run_cli("config", "use", "interop-one")
        self.assertEqual((r.status, r.raw_err), (1, "Invalid vessa storage region\n"), r.err)
        self.assertEqual(self.home.read(".aws/config.json"), before)
        # With the region in the catalogue, the bucket becomes the default one.
        self.home.write(".aws/global.json", json.dumps({"regions": [
            {"name": region, "host": self.server.endpoint}]}))
        self.run_ok("config", "use", "interop-one")
        self.assertEqual((self.home.config()["bucket"], self.home.config()["region"],
                          self.home.config()["endpoint"]),
                         ("interop-one", region, self.server.endpoint))

        r = self.run_ok("list")
        self.assertIn('Name:"interop-one"', r.raw_err)
        self.s3.put_object(Bucket="interop-one", Key="x", Body=b"x")
        r = self.run_cli("bucket", "remove", "interop-one")
        self.assertEqual(r.status, 1, r.err)
        self.assertRegex(r.messages[-1][1], r"^s3client\.DeleteBucket\(.*\): BucketNotEmpty: ")
        self.s3.delete_object(Bucket="interop-one", Key="x")
        self.run_ok("bucket", "remove", "interop-one")
        self.assertEqual(self.s3.list_buckets()["Buckets"], [])

    def test_each_key_written_in_locations(self):
        self.s3.create_bucket(Bucket="interop")
        self.s3.create_bucket(Bucket="interop-dst")
        source = os.path.join(self.work, "source")
        for i, key in enumerate(KEYS):
            with self.subTest(key=key):
                with open(source, "wb") as f:
                    f.write(data(key))
                r = self.run_ok("object", "put", uri("interop", key), "--input", source)
                self.assertEqual(r.messages[0], ("INFO", f"Uploading object lumo://interop/{key}"))
                self.assertEqual(self.keys("interop"), [key])
                self.assertEqual(self.body("interop", key), data(key))
                etag = self.s3.head_object(Bucket="interop", Key=key)["ETag"]
                self.assertIn(etag.strip('"'), r.messages[-1][1])

                r = self.run_ok("object", "info", uri("interop", key))
                self.assertIn(f"ContentLength: {len(data(key))}", r.messages[-1][1])
                r = self.run_ok("object", "get", uri("interop", key))
                self.assertTrue(r.stdout == data(key))
                target = os.path.join(self.work, f"got-{i}")
                self.run_ok("copy", uri("interop", key), target)
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == data(key))

                self.run_ok("copy", uri("interop", key), uri("interop-dst", "copies/" + key))
                self.assertEqual(self.body("interop-dst", "copies/" + key), data(key))
                self.run_ok("copy", source, uri("interop-dst", "up/" + key))
                self.assertEqual(self.body("interop-dst", "up/" + key), data(key))

                r = self.run_ok("object", "remove", uri("interop", key))
                self.assertEqual(r.messages[0], ("INFO", f"Removing object lumo://interop/{key}"))
                self.assertEqual(self.keys("interop"), [])
        self.assertObjects("interop-dst", {**{"copies/" + k: data(k) for k in KEYS},
                                           **{"up/" + k: data(k) for k in KEYS}})

    def test_keys_through_listings(self):
        tree = os.path.join(self.work, "tree")
        write_tree(tree, KEYS)
        everything = {k: data(k) for k in KEYS}
        self.s3.create_bucket(Bucket="interop")
        self.run_ok("copy", "--recursive", tree, "lumo://interop")
        self.assertObjects("interop", everything)

        r = self.run_ok("bucket", "list", "lumo://interop", "--max-keys", "4")
        listed = re.findall(r'^(.*) \("[0-9a-f]{32}"\)$', r.raw_err, re.M)
        self.assertEqual(listed, s3_order(KEYS)[:4])

        out = os.path.join(self.work, "download")
        self.run_ok("copy", "lumo://interop", out)
        self.assertEqual(read_tree(out), everything)

        self.s3.create_bucket(Bucket="interop-dst")
        self.run_ok("copy", "lumo://interop", "lumo://interop-dst")
        self.assertObjects("interop-dst", everything)

        # sync both ways, after a change on each side.
        with open(os.path.join(tree, "a b.txt"), "wb") as f:
            f.write(b"changed locally")
        self.run_ok("sync", tree, "lumo://interop-dst/")
        self.assertEqual(self.body("interop-dst", "a b.txt"), b"changed locally")
        self.s3.put_object(Bucket="interop-dst", Key="hash#tag", Body=b"changed remotely")
        self.run_ok("sync", "lumo://interop-dst/", out)
        self.assertEqual(read_tree(out), {**everything, "a b.txt": b"changed locally",
                                          "hash#tag": b"changed remotely"})

        r = self.run_ok("bucket", "clean", "lumo://interop", "--prefix", "a")
        self.assertEqual(self.keys("interop"), [k for k in s3_order(KEYS) if not
                                                k.startswith("a")])

    def test_key_ranges_and_their_markers(self):
        # Ranges from bucket split, then one bound inside a non-ASCII name:
        # each range's listing opens with a marker that ends in U+10FFFF.
        self.seed("interop")
        everything = {k: data(k) for k in KEYS}
        r = self.run_ok("bucket", "split", "lumo://interop", "--parts", "3")
        bounds = r.out.splitlines()
        self.assertEqual(len(bounds), 2, r.out)
        for cuts in (["", *bounds, ""], ["", "caf\u00e9/\u65e5", ""]):
            with self.subTest(cuts=cuts):
                out = os.path.join(self.work, "ranges-" + str(len(cuts)))
                got = {}
                for i, (lo, hi) in enumerate(zip(cuts, cuts[1:])):
                    part = os.path.join(out, f"copy-{i}")
                    self.run_ok("copy", f"--from={lo}", f"--to={hi}", "lumo://interop", part)
                    piece = read_tree(part)
                    self.assertEqual(set(piece), {k for k in KEYS
                                                  if (not lo or k.encode() >= lo.encode())
                                                  and (not hi or k.encode() < hi.encode())})
                    got.update(piece)
                    self.run_ok("sync", f"--from={lo}", f"--to={hi}", "lumo://interop/",
                                os.path.join(out, "sync"))
                self.assertEqual(got, everything)
                self.assertEqual(read_tree(os.path.join(out, "sync")), everything)

    def test_keys_with_line_breaks_through_listings(self):
        # The tree and the bucket agree after the first sync: the two later
        # runs have nothing to do, and the stale object goes, not its twin.
        files = {k: data(k) for k in [*BREAK_KEYS, "stale\nname.txt"]}
        tree = os.path.join(self.work, "tree")
        write_tree(tree, files)
        self.seed("interop", ["stale\rname.txt"])
        run = f"sync({tree}, lumo://interop/)"
        for attempt in range(3):
            r = self.run_ok("sync", "--delete", tree, "lumo://interop/")
            counts = (len(files), 0, 1) if attempt == 0 else (0, len(files), 0)
            self.assertEqual(r.messages[-1], ("INFO", "{}: {} transferred, {} unchanged, {} "
                                                      "deleted, 0 failed".format(run, *counts)),
                             (attempt, r.err))
            self.assertObjects("interop", files)

        # bucket du groups by a line feed, a key's carriage return kept.
        r = self.run_ok("bucket", "du", "lumo://interop", "--delimiter", "\n")
        groups = {}
        for key in files:
            if "\n" in key:
                prefix = key[:key.index("\n") + 1]
                groups.setdefault(prefix, []).append(len(data(key)))
        total = [len(data(k)) for k in files]
        want = [f"{len(sizes)}\t{sum(sizes)}\t{sum(sizes)} B\tlumo://interop/{escaped(p)}"
                for p, sizes in sorted(groups.items(), key=lambda g: g[0].encode())]
        want.append(f"{len(total)}\t{sum(total)}\t{sum(total)} B\tlumo://interop/")
        self.assertEqual(r.out.splitlines(), want)

        out = os.path.join(self.work, "download")
        self.run_ok("copy", "lumo://interop", out)
        self.assertEqual(read_tree(out), files)
        self.s3.create_bucket(Bucket="interop-dst")
        self.run_ok("copy", "lumo://interop", "lumo://interop-dst")
        self.assertObjects("interop-dst", files)

    def check_batch_removal(self, messages, err):
        """Checks the console lines of a removal of many keys; by default the
        service took DeleteObjects: no warning, no key refused."""
        self.assertEqual([m for level, m in messages if level in ("WARN", "ERROR")], [], err)

    def test_move_remove_and_force(self):
        everything = {k: data(k) for k in KEYS}
        self.seed("interop")
        self.s3.create_bucket(Bucket="interop-dst")
        # move on the service, then down to a tree and back up: every key at
        # its new place with its bytes, none left where it was.
        r = self.run_ok("move", "lumo://interop", "lumo://interop-dst")
        self.check_batch_removal(r.messages, r.err)
        self.assertObjects("interop-dst", everything)
        self.assertEqual(self.keys("interop"), [])
        out = os.path.join(self.work, "moved")
        self.run_ok("move", "lumo://interop-dst", out)
        self.assertEqual(read_tree(out), everything)
        self.assertEqual(self.keys("interop-dst"), [])
        self.run_ok("move", "--recursive", out, "lumo://interop")
        self.assertObjects("interop", everything)
        self.assertEqual(read_tree(out), {})

        # object remove --recursive below a prefix, then with a pattern.
        r = self.run_ok("object", "remove", "--recursive", "lumo://interop/nested")
        self.check_batch_removal(r.messages, r.err)
        left = {k: v for k, v in everything.items() if not k.startswith("nested/")}
        self.assertObjects("interop", left)
        r = self.run_ok("object", "remove", "--recursive", "--include", r"\.txt$", "--exclude",
                        ".", "lumo://interop")
        self.check_batch_removal(r.messages, r.err)
        left = {k: v for k, v in left.items() if not k.endswith(".txt")}
        self.assertObjects("interop", left)
        self.assertEqual(r.messages[-1], ("INFO", "remove(lumo://interop/): {} removed, 0 not "
                                                  "removed".format(len(everything) - 1 -
                                                                   len(left))))

        # bucket remove --force: the objects, an unfinished upload, then the bucket.
        upload = self.s3.create_multipart_upload(Bucket="interop", Key="unfinished")["UploadId"]
        self.s3.upload_part(Bucket="interop", Key="unfinished", UploadId=upload, PartNumber=1,
                            Body=b"part")
        r = self.run_ok("bucket", "remove", "--force", "lumo://interop")
        # DeleteBucket's 204 is shown as bucket remove always shows it.
        self.assertEqual(r.messages[-1], ("WARN", "No Content"), r.err)
        self.check_batch_removal(r.messages[:-1], r.err)
        self.assertEqual([b["Name"] for b in self.s3.list_buckets()["Buckets"]], ["interop-dst"])

    def ranged_copy_endpoint(self):
        """The endpoint through which a CopyObject of the large object is
        refused for its size, and a context that serves it for the test."""
        raise NotImplementedError

    def test_large_objects_in_parts_and_ranges(self):
        self.s3.create_bucket(Bucket="interop")
        self.s3.create_bucket(Bucket="interop-dst")
        big = os.urandom(MIB) * 11 + b"end"
        path = os.path.join(self.work, "big")
        with open(path, "wb") as f:
            f.write(big)
        for key in LARGE_KEYS:
            with self.subTest(key=key):
                # A multipart upload: the ETag shown is the object's.
                r = self.run_ok("object", "put", uri("interop", key), "--input", path,
                                env=SMALL_PARTS)
                head = self.s3.head_object(Bucket="interop", Key=key)
                self.assertTrue(head["ETag"].endswith('-3"'), head["ETag"])
                self.assertEqual(r.messages[-1][1], 'OK\n{\n  ETag: "\\"' +
                                 head["ETag"].strip('"') + '\\""\n}')
                self.assertTrue(self.body("interop", key) == big, "uploaded object differs")

                # A download in ranges.
                target = os.path.join(self.work, "big.back")
                self.run_ok("object", "get", uri("interop", key), "--output", target, "--force",
                            env=SMALL_PARTS)
                with open(target, "rb") as f:
                    self.assertEqual(hashlib.md5(f.read()).digest(), hashlib.md5(big).digest())

                # A copy on the service in ranges, the single copy refused for its size.
                with self.ranged_copy_endpoint() as endpoint:
                    self.home.write_config(endpoint=endpoint, region=self.server.region)
                    r = self.run_cli("copy", uri("interop", key), uri("interop-dst", key),
                                     env=SMALL_PARTS)
                self.home.write_config(endpoint=self.server.endpoint, region=self.server.region)
                self.assertEqual(
                    self.s3.list_multipart_uploads(Bucket="interop-dst").get("Uploads", []), [])
                if self.check_ranged_copy(key, r):
                    self.assertTrue(self.body("interop-dst", key) == big, "copied object differs")

    def test_a_killed_upload_goes_on_where_it_stopped(self):
        # S3 lists no metadata of an unfinished upload (ListMultipartUploads
        # and ListParts give key, id, part numbers, sizes and ETags only), so
        # the record is read from this machine's copy in ~/.aws/uploads/; the
        # metadata sent with CreateMultipartUpload reaches the object.
        self.s3.create_bucket(Bucket="interop")
        big = os.urandom(4 * 5 * MIB + 3)  # parts of 5 MiB, the last of 3 bytes
        path = os.path.join(self.work, "big")
        with open(path, "wb") as f:
            f.write(big)
        for key in ("resume/big.bin", "resume/big file.bin"):
            with self.subTest(key=key):
                args = ("copy", path, uri("interop", key), "--force")
                old, stored = self.kill_upload_after_two_parts(args, key)
                self.home.write_config(endpoint=self.server.endpoint, region=self.server.region,
                                       debug=True)
                r = self.run_ok(*args, env=SMALL_PARTS)
                self.home.write_config(endpoint=self.server.endpoint, region=self.server.region)
                # A request line may follow the colour reset of a log line.
                sent = sorted(int(n) for n in re.findall(r"> PUT [^ ]*[?&]partNumber=(\d+)",
                                                         r.err))
                left = [u["UploadId"] for u in
                        self.s3.list_multipart_uploads(Bucket="interop").get("Uploads", [])]
                self.assertTrue(self.body("interop", key) == big, "uploaded object differs")
                self.assertEqual(os.listdir(os.path.join(self.home.aws, "uploads")), [])
                self.check_upload_record(self.s3.head_object(Bucket="interop", Key=key), path)
                if not self.check_resumed_upload(key, r, sent, left, old):
                    continue
                self.assertIn(("INFO", f"resumed lumo://interop/{key}: {len(stored)} of 5 parts "
                                       "already stored"), r.messages, r.err)
                self.assertEqual(sent, [n for n in range(1, 6) if n not in stored], r.err)
                self.assertNotIn("?uploads=", r.err.replace("encoding-type=url&", ""))
                self.assertEqual(left, [])

    def kill_upload_after_two_parts(self, args, key):
        """Starts the upload of args one part at a time at 4 MiB/s and kills
        it (SIGKILL: nothing is cleaned up) once the server holds two parts;
        the upload's id and the numbers of the parts it then holds."""
        p = self.home.start(*args, "--jobs", "1", "--bwlimit", "4M:", env=SMALL_PARTS)
        self.addCleanup(p.kill)
        deadline = time.monotonic() + 60
        while True:
            self.assertLess(time.monotonic(), deadline, "two parts were never stored")
            uploads = self.s3.list_multipart_uploads(Bucket="interop", Prefix=key)
            uploads = [u for u in uploads.get("Uploads", []) if u["Key"] == key]
            if uploads and len(self.s3.list_parts(Bucket="interop", Key=key,
                                                  UploadId=uploads[0]["UploadId"])
                               .get("Parts", [])) >= 2:
                break
            time.sleep(0.05)
        p.kill()
        p.communicate(timeout=20)
        time.sleep(0.5)
        [upload] = uploads
        self.assertNotIn("Metadata", upload)
        listed = self.s3.list_parts(Bucket="interop", Key=key, UploadId=upload["UploadId"])
        self.assertNotIn("Metadata", listed)
        return upload["UploadId"], {part["PartNumber"] for part in listed["Parts"]}

    def check_resumed_upload(self, key, run, sent, left, old):
        """Where a server falls short in taking up the killed upload of key:
        True to check the resumed run as plain S3 serves it (by default),
        False when the hook checked the run itself. sent are the numbers of
        the parts the run sent, left the uploads still unfinished after it,
        old the killed upload's id."""
        return True

    def check_upload_record(self, head, path):
        """Checks the object of an upload in parts (its HeadObject reply) for
        the record it was created with. By default the object keeps it."""
        st = os.stat(path)
        self.assertRegex(head["Metadata"].get("lumo-upload", ""),
                         f"^size={st.st_size};mtime={st.st_mtime_ns};part={5 * MIB};"
                         "head=[0-9a-f]{16}$")

    def check_ranged_copy(self, key, run):
        """Checks the run of a ranged copy of key; True when the copy is to be
        found at its destination. By default: a success without warnings."""
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual([m for level, m in run.messages if level in ("WARN", "ERROR")], [],
                         run.err)
        return True

"""What a script needs of lumocli against the local lumo test service: --json
records on standard output (compared with boto3's own listing), bucket list
--all, the per-run aim flags, keys in the environment without a credentials
file, arguments too many refused with nothing changed, usage errors that name
the word, and copy downloads that a following sync finds unchanged."""

import json
import os
import resource
import subprocess

import harness

# Keys a script must get back exactly: blanks, quotes, backslashes, control
# characters, non-ASCII.
HOSTILE_KEYS = [
    "plain.txt",
    "with space/and more.txt",
    'quote"d',
    "back\\slash",
    "tab\there",
    "line\nbreak",
    "bell\x07esc\x1b[31m",
    "caf\u00e9/\u65e5\u672c/\U0001f600",
]


def records(run):
    """The JSON Lines of a run's standard output, each parsed on its own."""
    text = run.stdout.decode("utf-8", "surrogateescape")
    assert text == "" or text.endswith("\n"), text
    return [json.loads(line) for line in text.splitlines()]


class ScriptingTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.s3.create_bucket(Bucket="bkt")

    def run_ok(self, *args, **kw):
        r = self.run_cli(*args, **kw)
        self.assertEqual(r.status, 0, (args, r.err))
        return r

    def lumocli_requests(self):
        return [q for q in self.service.requests()
                if not q["headers"].get("user-agent", "").startswith("Boto3")]

    # --json -------------------------------------------------------------

    def test_bucket_list_records_match_an_independent_listing(self):
        for i, key in enumerate(HOSTILE_KEYS):
            self.s3.put_object(Bucket="bkt", Key=key, Body=b"x" * i)
        want = [{"key": o["Key"], "size": o["Size"], "etag": o["ETag"].strip('"'),
                 "last_modified": o["LastModified"].strftime("%Y-%m-%dT%H:%M:%S")}
                for o in self.s3.list_objects(Bucket="bkt")["Contents"]]
        r = self.run_ok("bucket", "list", "bkt", "--json")
        got = records(r)
        self.assertEqual(len(got), len(HOSTILE_KEYS))
        for g, w in zip(got, want):
            self.assertEqual({k: g[k] for k in ("key", "size", "etag")},
                             {k: w[k] for k in ("key", "size", "etag")})
            # RFC 3339 in UTC; the fraction, when there is one, after the seconds.
            self.assertTrue(g["last_modified"].startswith(w["last_modified"]), g)
            self.assertTrue(g["last_modified"].endswith("Z"), g)
            self.assertIn("storage_class", g)
        # Standard output holds records only; the log lines stay on standard error.
        self.assertIn(("INFO", "Listing objects of lumo://bkt"), r.messages)
        self.assertNotIn("plain.txt", r.err)

        # Common prefixes as {"prefix"} records, then the objects at the top.
        r = self.run_ok("bucket", "list", "bkt", "--json", "--delimiter", "/")
        got = records(r)
        self.assertEqual([g["prefix"] for g in got if "prefix" in g],
                         ["caf\u00e9/", "with space/"])
        self.assertEqual([g["key"] for g in got if "key" in g],
                         sorted(k for k in HOSTILE_KEYS if "/" not in k))

    def test_a_truncated_page_ends_with_its_next_marker(self):
        self.service.seed_objects("bkt", 5)
        r = self.run_ok("bucket", "list", "bkt", "--json", "--max-keys", "2")
        self.assertEqual(records(r), [
            {"key": "0000000", "size": 0, "etag": records(r)[0]["etag"],
             "last_modified": records(r)[0]["last_modified"], "storage_class": "STANDARD"},
            {"key": "0000001", "size": 0, "etag": records(r)[1]["etag"],
             "last_modified": records(r)[1]["last_modified"], "storage_class": "STANDARD"},
            {"next_marker": "0000001"}])
        r = self.run_ok("bucket", "list", "bkt", "--json", "--max-keys", "2",
                        "--marker", "0000003")
        self.assertEqual([g["key"] for g in records(r)], ["0000004"])

    def test_every_showing_command_writes_records(self):
        self.s3.create_bucket(Bucket="second")
        self.s3.put_object(Bucket="bkt", Key="dir/a.txt", Body=b"aaaa",
                           Metadata={"colour": "blue"}, ContentType="text/plain")
        self.s3.put_object(Bucket="bkt", Key="dir/sub/b.txt", Body=b"bb")
        self.s3.put_object(Bucket="bkt", Key="top.txt", Body=b"c")
        upload = self.s3.create_multipart_upload(Bucket="bkt", Key="dir/pending")["UploadId"]
        self.addCleanup(lambda: self.s3.abort_multipart_upload(
            Bucket="bkt", Key="dir/pending", UploadId=upload))

        buckets = records(self.run_ok("list", "--json"))
        want = self.s3.list_buckets()["Buckets"]
        self.assertEqual([b["name"] for b in buckets], [b["Name"] for b in want])
        for b in buckets:
            self.assertRegex(b["creation_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")

        du = records(self.run_ok("bucket", "du", "lumo://bkt/dir/", "--json",
                                 "--delimiter", "/"))
        self.assertEqual(du, [
            {"bucket": "bkt", "prefix": "dir/sub/", "objects": 1, "size_bytes": 2,
             "total": False},
            {"bucket": "bkt", "prefix": "dir/", "objects": 2, "size_bytes": 6, "total": True}])

        uploads = records(self.run_ok("bucket", "uploads", "lumo://bkt/dir/", "--json"))
        self.assertEqual([(u["key"], u["upload_id"]) for u in uploads],
                         [("dir/pending", upload)])
        self.assertRegex(uploads[0]["initiated"], r"Z$")

        head = self.s3.head_object(Bucket="bkt", Key="dir/a.txt")
        info = records(self.run_ok("object", "info", "lumo://bkt/dir/a.txt", "--json"))
        self.assertEqual(info, [{
            "bucket": "bkt", "key": "dir/a.txt", "size": 4, "etag": head["ETag"].strip('"'),
            "last_modified": head["LastModified"].strftime("%Y-%m-%dT%H:%M:%SZ"),
            "content_type": "text/plain", "metadata": {"colour": "blue"},
            **({"storage_class": head["StorageClass"]} if "StorageClass" in head else {})}])

        binfo = records(self.run_ok("bucket", "info", "bkt", "--json"))
        self.assertEqual(len(binfo), 1)
        self.assertEqual(binfo[0]["bucket"], "bkt")
        self.assertEqual(set(binfo[0]), {"bucket", "endpoint", "region", "storage_class"})

        config = records(self.run_ok("config", "current", "--json"))
        self.assertEqual(config, [{
            "file": os.path.join(self.home.aws, "config.json"),
            "endpoint": self.service.endpoint, "region": "cn-east-1", "bucket": "",
            "auditlog": "", "debug": False, "created_at": None, "updated_at": None}])

        # Without the flag nothing reaches standard output, as before.
        for args in (["list"], ["bucket", "list", "bkt"], ["object", "info", "lumo://bkt/top.txt"],
                     ["bucket", "info", "bkt"], ["config", "current"]):
            self.assertEqual(self.run_ok(*args).stdout, b"", args)

    def test_copy_and_sync_summaries(self):
        src = os.path.join(self.home.path, "src")
        os.makedirs(os.path.join(src, "d"))
        for rel, data in {"a.txt": b"12345", "d/b.txt": b"678"}.items():
            with open(os.path.join(src, rel), "wb") as f:
                f.write(data)
        r = self.run_ok("copy", "--recursive", "--json", src, "lumo://bkt")
        self.assertEqual(records(r), [{"source": src, "destination": "lumo://bkt",
                                       "objects": 2, "size_bytes": 8, "ok": True}])
        down = os.path.join(self.home.path, "down")
        r = self.run_ok("sync", "--json", "lumo://bkt", down)
        self.assertEqual(records(r), [{"source": "lumo://bkt", "destination": down,
                                       "dry_run": False, "transferred": 2, "unchanged": 0,
                                       "deleted": 0, "failed": 0, "ok": True}])
        r = self.run_ok("sync", "--json", "--dry-run", "--delete", src, "lumo://bkt/up2/")
        self.assertEqual(records(r)[0]["transferred"], 2)
        self.assertTrue(records(r)[0]["dry_run"])

    # --all --------------------------------------------------------------

    def test_all_follows_every_page_in_order(self):
        self.service.seed_objects("bkt", 2500)
        want = [f"{i:07d}" for i in range(2500)]
        r = self.run_ok("bucket", "list", "bkt", "--all", "--json", "--max-keys", "100")
        self.assertEqual([g["key"] for g in records(r)], want)
        lists = [q for q in self.lumocli_requests() if q["method"] == "GET"]
        self.assertEqual(len(lists), 25)
        # The text form shows every page's entries too, each once.
        r = self.run_ok("bucket", "list", "bkt", "--all", "--max-keys", "100")
        lines = [l for l in r.raw_err.splitlines() if l.endswith(")")]
        self.assertEqual([l.split(" ")[0] for l in lines], want)
        # Without --all one page, as before.
        r = self.run_ok("bucket", "list", "bkt", "--json", "--max-keys", "100")
        self.assertEqual(len(records(r)), 101)

    def test_all_holds_one_page_at_a_time(self):
        self.service.seed_objects("bkt", 100000, prefix="m/")
        self.service.seed_objects("bkt", 1000, prefix="s/")
        peaks = {}
        for prefix in ("s/", "m/"):
            script = (f'/usr/bin/time -f %M -o "$HOME/peak" lumocli bucket list bkt --all '
                      f'--json --prefix {prefix} > /dev/null 2>&1 && cat "$HOME/peak"')
            p = self.home.run_shell(script)
            self.assertEqual(p.status, 0, p.err)
            peaks[prefix] = int(p.stdout.split()[-1])
        # The same pages of 1,000 keys, held one at a time: the peak resident
        # size does not grow with the number of pages.
        self.assertLess(peaks["m/"], peaks["s/"] * 1.25 + 2048, peaks)

    # The aim of one run ---------------------------------------------------

    def test_endpoint_url_over_a_dead_config_leaves_it_as_it_was(self):
        path = self.home.write_config(endpoint=f"http://127.0.0.1:{harness.closed_port()}",
                                      region="cn-east-1")
        with open(path, "rb") as f:
            before = f.read()
        self.s3.put_object(Bucket="bkt", Key="k", Body=b"v")
        r = self.run_ok("--endpoint-url", self.service.endpoint, "bucket", "list", "bkt",
                        "--json")
        self.assertEqual([g["key"] for g in records(r)], ["k"])
        self.run_ok("--endpoint-url", self.service.endpoint, "list")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_profile_chooses_a_profile_of_the_file(self):
        self.home.write(".aws/credentials",
                        "[default]\naws_access_key_id = WRONG\naws_secret_access_key = wrong\n"
                        "[lumo]\naws_access_key_id = AKIDLUMOTEST\n"
                        "aws_secret_access_key = lumo-test-secret-key\n")
        refused = self.run_cli("list")
        self.assertEqual(refused.status, 1)
        self.run_ok("--profile", "lumo", "list")
        # Over AWS_PROFILE too.
        self.run_ok("--profile", "lumo", "list", env={"AWS_PROFILE": "default"})
        missing = self.run_cli("--profile", "nope", "list")
        self.assertEqual(missing.status, 1)
        self.assertIn('profile "nope" not found', missing.err)

    def test_bad_aim_values_are_usage_errors_naming_them(self):
        cases = [
            (["--endpoint-url", "ftp://h", "list"],
             'invalid value "ftp://h" for flag -endpoint-url: the scheme must be http or https'),
            (["--endpoint-url", "http://h/path", "list"],
             'invalid value "http://h/path" for flag -endpoint-url: a path is not supported'),
            (["--endpoint-url=", "list"],
             'invalid value "" for flag -endpoint-url: not a URL'),
            (["--region", "a b", "list"],
             'invalid value "a b" for flag -region: a region name holds letters, digits, "-" '
             'and "_" only'),
            (["--profile", "", "list"], 'invalid value "" for flag -profile: empty'),
            (["--nosuch", "list"], "flag provided but not defined: -nosuch"),
        ]
        self.service.clear_requests()
        for args, line in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.status, 1)
                self.assertTrue(r.out.startswith("Incorrect Usage.\n\nNAME:\n   lumocli - "))
                self.assertEqual(r.err, line + "\n")
        self.assertEqual(self.lumocli_requests(), [])

    def test_keys_in_the_environment_without_a_credentials_file(self):
        os.remove(os.path.join(self.home.aws, "credentials"))
        keys = {"AWS_ACCESS_KEY_ID": "AKIDLUMOTEST",
                "AWS_SECRET_ACCESS_KEY": "lumo-test-secret-key"}
        local = self.home.write("up.txt", "from the environment")
        self.run_ok("copy", local, "lumo://bkt/up.txt", env=keys)
        self.assertEqual(self.s3.get_object(Bucket="bkt", Key="up.txt")["Body"].read(),
                         b"from the environment")
        # One of the two is not enough: the start-up check stays.
        r = self.run_cli("list", env={"AWS_ACCESS_KEY_ID": "AKIDLUMOTEST"})
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages[0][0], "FATAL")
        self.assertIn("Please ensure that you've configured s3 credentials", r.err)

    # Arguments too many ---------------------------------------------------

    def test_an_argument_too_many_changes_nothing(self):
        work = os.path.join(self.home.path, "w")
        os.makedirs(work)
        files = {}
        for name in ("a.jpg", "b.jpg", "c.jpg"):
            files[name] = f"the bytes of {name}".encode()
            with open(os.path.join(work, name), "wb") as f:
                f.write(files[name])
        self.s3.put_object(Bucket="bkt", Key="kept", Body=b"kept")
        cases = [
            # What a shell makes of copy --force *.jpg lumo://bkt/.
            (["copy", "--force", "a.jpg", "b.jpg", "c.jpg", "lumo://bkt/"], "c.jpg"),
            (["copy", "a.jpg", "b.jpg", "c.jpg"], "c.jpg"),
            (["object", "put", "lumo://bkt/new", "a.jpg"], "a.jpg"),
            (["object", "get", "lumo://bkt/kept", "a.jpg"], "a.jpg"),
            (["bucket", "info", "bkt", "other"], "other"),
            (["bucket", "new", "b1", "b2"], "b2"),
            (["bucket", "remove", "bkt", "x"], "x"),
            (["bucket", "list", "bkt", "x"], "x"),
            (["sync", ".", "lumo://bkt/", "c.jpg"], "c.jpg"),
            (["list", "bkt"], "bkt"),
            (["config", "use", "bkt", "x"], "x"),
            (["config", "current", "x"], "x"),
            (["stats", "x"], "x"),
        ]
        config = self.home.read(".aws/config.json")
        self.service.clear_requests()
        for args, word in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args, cwd=work)
                self.assertEqual(r.status, 1)
                self.assertTrue(r.out.startswith("Incorrect Usage.\n\nNAME:\n"), r.out)
                self.assertEqual(r.err, f"unexpected argument: {word}\n")
                self.assertEqual(self.lumocli_requests(), [])
                for name, data in files.items():
                    with open(os.path.join(work, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                self.assertEqual(sorted(os.listdir(work)), sorted(files))
                self.assertEqual(self.home.read(".aws/config.json"), config)
        self.assertEqual([o["Key"] for o in self.s3.list_objects(Bucket="bkt")["Contents"]],
                         ["kept"])

    def test_usage_errors_name_the_word(self):
        for args, line in [(["copy", "--recurse", "a", "lumo://bkt/"],
                            "flag provided but not defined: -recurse"),
                           (["sync", "--dryrun", ".", "lumo://bkt/"],
                            "flag provided but not defined: -dryrun"),
                           (["bucket", "list", "--max-keys", "ten", "bkt"],
                            'invalid value "ten" for flag -max-keys')]:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.status, 1)
                self.assertTrue(r.out.startswith("Incorrect Usage.\n\n"))
                self.assertEqual(r.err, line + "\n")

    # Copy, then sync ------------------------------------------------------

    def test_copy_down_then_sync_up_finds_nothing_to_send(self):
        for i in range(5):
            self.s3.put_object(Bucket="bkt", Key=f"d/f{i}.txt", Body=f"file {i}".encode())
        single = self.s3.head_object(Bucket="bkt", Key="d/f0.txt")["LastModified"]
        down = os.path.join(self.home.path, "down")
        self.run_ok("copy", "--recursive", "lumo://bkt", down)
        one = os.path.join(self.home.path, "one.txt")
        self.run_ok("copy", "lumo://bkt/d/f0.txt", one)
        for path in (one, os.path.join(down, "d", "f0.txt")):
            self.assertEqual(int(os.stat(path).st_mtime), int(single.timestamp()), path)
        r = self.run_ok("sync", "--dry-run", "--json", down, "lumo://bkt")
        self.assertEqual(records(r)[0]["transferred"], 0)
        self.assertEqual(records(r)[0]["unchanged"], 5)


if __name__ == "__main__":
    harness.unittest.main()

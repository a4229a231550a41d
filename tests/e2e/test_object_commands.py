"""object put, get, info and remove against the local lumo test service."""

import os
import stat

import harness

EMPTY_BUCKET = "The name of bucket cannot be empty!"
EMPTY_KEY = "The name of object cannot be empty!"
DUPLICATED = "The object has been existed!"
OPEN_FLAGS = "os.O_CREATE|os.O_WRONLY|os.O_TRUNC, 0666"


def help_head(command, usage):
    """The first lines of a command's help on standard output."""
    return f"NAME:\n   lumocli object {command} - {usage}\n"


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class ObjectTestCase(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.service.create_bucket("bkt")
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(os.path.join(self.work, "dir"))

    def use_default_bucket(self, bucket="bkt"):
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", bucket=bucket)

    def write(self, rel, data):
        path = os.path.join(self.work, rel)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, rel):
        with open(os.path.join(self.work, rel), "rb") as f:
            return f.read()

    def obj(self, key, bucket="bkt"):
        """(body, content type) of a stored object."""
        got = self.s3.get_object(Bucket=bucket, Key=key)
        return got["Body"].read(), got["ContentType"]

    def keys(self, bucket="bkt"):
        return sorted(o["Key"] for o in self.s3.list_objects(Bucket=bucket).get("Contents", []))

    def sent(self):
        """(method, path) of every request the run sent."""
        return [(r["method"], r["path"]) for r in self.service.requests()]

    def run_cli(self, *args, **kw):
        self.service.clear_requests()
        kw.setdefault("cwd", self.work)
        return super().run_cli(*args, **kw)

    def assertFailed(self, r, messages, error_text):
        """Exit status 1, exactly these log lines, and the error's text after them."""
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.messages, messages, r.err)
        self.assertEqual(r.raw_err, error_text + "\n", r.err)


class PutTest(ObjectTestCase):
    max_attempts = 2  # counts the requests of faults: one retry

    def test_uploads_under_the_resolved_key(self):
        self.write("a.txt", b"file bytes")
        self.write("dir/a.jpg", b"\xff\xd8jpeg")
        cases = [
            # (arguments, key, body, content type)
            (["lumo://bkt/notes"], "notes", b"", "application/octet-stream"),
            (["lumo://bkt/dir/", "--input", "a.txt"], "dir/", b"file bytes",
             "application/octet-stream"),
            (["lumo://bkt", "--input", "./dir/a.jpg"], "a.jpg", b"\xff\xd8jpeg", "image/jpeg"),
            (["lumo://bkt/x.txt", "--key", "other.html", "--content", "hi"], "other.html", b"hi",
             "text/html"),
            (["lumo://bkt/both", "--input", "a.txt", "--content", "ignored"], "both",
             b"file bytes", "application/octet-stream"),
            (["lumo://bkt/m.txt", "--content", "x", "--mime", "text/x-lumo"], "m.txt", b"x",
             "text/x-lumo"),
        ]
        for args, key, body, ctype in cases:
            with self.subTest(args=args):
                r = self.run_cli("object", "put", *args)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[0], ("INFO", f"Uploading object lumo://bkt/{key}"))
                self.assertEqual(len(r.messages), 2, r.err)
                level, ok = r.messages[1]
                self.assertEqual(level, "INFO")
                self.assertTrue(ok.startswith("OK\n{"), ok)
                self.assertIn("ETag: ", ok)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(self.sent(), [("HEAD", f"/bkt/{key}"), ("PUT", f"/bkt/{key}")])
                self.assertEqual(self.obj(key), (body, ctype))

    def test_default_bucket_serves_plain_keys_and_missing_locations(self):
        self.use_default_bucket()
        self.write("x.bin", b"x")
        self.write("dir/a.jpg", b"j")
        for args, key in [(["photos/a.jpg", "--input", "x.bin"], "photos/a.jpg"),
                          (["--input", "./dir/a.jpg"], "a.jpg")]:
            with self.subTest(args=args):
                r = self.run_cli("object", "put", *args)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[0], ("INFO", f"Uploading object lumo://bkt/{key}"))
        self.assertEqual(self.keys(), ["a.jpg", "photos/a.jpg"])

    def test_refusals_show_help_and_send_nothing(self):
        self.write("x.bin", b"x")
        cases = [
            # (default bucket, arguments, warning)
            (None, ["--input", "x.bin"], EMPTY_BUCKET),
            (None, ["photos/a.jpg", "--input", "x.bin"], EMPTY_BUCKET),
            ("bkt", ["--content", "hi"], EMPTY_KEY),
            (None, ["lumo://bkt", "--content", "hi"], EMPTY_KEY),
        ]
        for bucket, args, warning in cases:
            with self.subTest(args=args, default_bucket=bucket):
                if bucket:
                    self.use_default_bucket(bucket)
                else:
                    self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
                r = self.run_cli("object", "put", *args)
                self.assertFailed(r, [("WARN", warning)], warning)
                self.assertTrue(r.out.startswith(
                    help_head("put", "upload a new object to the bucket")), r.out)
                self.assertEqual(self.sent(), [])
        self.assertEqual(self.keys(), [])

    def test_existing_object_is_kept_unless_forced(self):
        self.service.put_object("bkt", "k", b"old")
        r = self.run_cli("object", "put", "lumo://bkt/k", "--content", "new")
        self.assertFailed(r, [("INFO", "Uploading object lumo://bkt/k"), ("WARN", DUPLICATED)],
                          DUPLICATED)
        self.assertEqual(r.stdout, b"", "no help for an existing object")
        self.assertEqual(self.sent(), [("HEAD", "/bkt/k")])
        self.assertEqual(self.obj("k")[0], b"old")

        r = self.run_cli("object", "put", "lumo://bkt/k", "--content", "new", "--force")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.sent(), [("PUT", "/bkt/k")])
        self.assertEqual(self.obj("k")[0], b"new")

    def test_failed_existence_check_is_reported_as_itself(self):
        # Only not-found means missing: a refused or failed check stops the put
        # with its own error, never "has been existed" and never an upload.
        cases = [
            ("forbidden", dict(method="HEAD", status=403, no_body=True),
             "Forbidden: Forbidden (status code 403"),
            ("server error", dict(method="HEAD", status=500, code="InternalError", count=2),
             "InternalServerError: Internal Server Error (status code 500"),
            ("service down", None, "Couldn't connect to server"),
        ]
        for label, fault, text in cases:
            with self.subTest(label):
                self.service.clear_requests()
                if fault:
                    self.service.inject_fault(**fault)
                else:
                    self.home.write_config(endpoint=f"http://127.0.0.1:{harness.closed_port()}",
                                           region="cn-east-1")
                r = self.run_cli("object", "put", "lumo://bkt/k", "--content", "new")
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages[0], ("INFO", "Uploading object lumo://bkt/k"))
                level, line = r.messages[-1]
                self.assertEqual(level, "ERROR")
                self.assertTrue(line.startswith("s3client.HeadObject(lumo://bkt/k): "), line)
                self.assertIn(text, line)
                self.assertNotIn(DUPLICATED, r.err)
                self.assertNotIn("PUT", [m for m, _ in self.sent()])
        self.assertEqual(self.keys(), [])

    def test_missing_source_file(self):
        error = "open missing.bin: No such file or directory"
        for force in (False, True):
            with self.subTest(force=force):
                r = self.run_cli("object", "put", "lumo://bkt/k", "--input", "missing.bin",
                                 *(["--force"] if force else []))
                self.assertFailed(r, [("INFO", "Uploading object lumo://bkt/k"),
                                      ("ERROR", f"os.Open(missing.bin): {error}")], error)
                self.assertEqual(self.sent(), [] if force else [("HEAD", "/bkt/k")])

    def test_failed_upload_names_the_source(self):
        self.write("a.txt", b"a")
        cases = [(["--input", "a.txt"], "a.txt"), (["--content", "c"], "os.Stdin")]
        for args, label in cases:
            with self.subTest(args=args):
                r = self.run_cli("object", "put", "lumo://nobucket/k", *args)
                self.assertEqual(r.status, 1, r.err)
                level, line = r.messages[-1]
                self.assertEqual(level, "ERROR")
                prefix = f"s3client.PubObject(lumo://nobucket/k, {label}): NoSuchBucket: "
                self.assertTrue(line.startswith(prefix), line)
                self.assertEqual(r.raw_err, line[line.index("NoSuchBucket"):] + "\n")


class GetTest(ObjectTestCase):

    def test_stdout_carries_exactly_the_object(self):
        data = bytes(range(256)) * 3
        self.service.put_object("bkt", "bin", data)
        r = self.run_cli("object", "get", "lumo://bkt/bin")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.stdout, data)
        self.assertEqual(r.messages, [("INFO", "Downloading object lumo://bkt/bin")])
        self.assertEqual(r.raw_err, "")
        [get] = [q for q in self.service.requests() if q["method"] == "GET"]
        self.assertNotIn("range", get["headers"])
        # With a range, exactly those bytes (first and last included).
        r = self.run_cli("object", "get", "lumo://bkt/bin", "--range", "1,10")
        self.assertEqual((r.status, r.stdout), (0, data[1:11]), r.err)

    def test_output_file_new_and_replaced(self):
        self.service.put_object("bkt", "k", b"short")
        r = self.run_cli("object", "get", "lumo://bkt/k", "--output", "new.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.read("new.txt"), b"short")
        mode = stat.S_IMODE(os.stat(os.path.join(self.work, "new.txt")).st_mode)
        self.assertEqual(mode, 0o666 & ~current_umask())

        self.write("old.txt", b"a much longer old content")
        r = self.run_cli("object", "get", "lumo://bkt/k", "--output", "old.txt")
        self.assertFailed(r, [("INFO", "Downloading object lumo://bkt/k"), ("WARN", DUPLICATED)],
                          DUPLICATED)
        self.assertEqual(self.sent(), [])
        self.assertEqual(self.read("old.txt"), b"a much longer old content")

        r = self.run_cli("object", "get", "lumo://bkt/k", "--output", "old.txt", "--force")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(self.read("old.txt"), b"short")
        self.assertEqual(sorted(os.listdir(self.work)), ["dir", "new.txt", "old.txt"])

    def test_failed_get_leaves_no_file_and_keeps_an_existing_one(self):
        self.write("old.txt", b"old")
        for target in ("old.txt", "new.txt"):
            with self.subTest(target=target):
                r = self.run_cli("object", "get", "lumo://bkt/missing", "--output", target,
                                 "--force")
                self.assertEqual(r.status, 1, r.err)
                level, line = r.messages[-1]
                self.assertEqual(level, "ERROR")
                self.assertTrue(line.startswith(
                    's3client.GetObject(s3.GetObjectInput{Bucket: "bkt", Key: "missing"}): '
                    "NoSuchKey: "), line)
                self.assertEqual(sorted(os.listdir(self.work)), ["dir", "old.txt"])
                self.assertEqual(self.read("old.txt"), b"old")

    def test_unopenable_target_fails_before_any_request(self):
        self.service.put_object("bkt", "k", b"body")
        cases = [
            # (output, error after the format)
            ("dir", "open dir: Is a directory"),
            ("nodir/x.txt", "open nodir/x.txt: No such file or directory"),
        ]
        for output, error in cases:
            with self.subTest(output=output):
                r = self.run_cli("object", "get", "lumo://bkt/k", "--output", output, "--force")
                self.assertFailed(r, [("INFO", "Downloading object lumo://bkt/k"),
                                      ("ERROR", f"os.OpenFile({output}, {OPEN_FLAGS}): {error}")],
                                  error)
                self.assertEqual(self.sent(), [])
        self.assertEqual(sorted(os.listdir(self.work)), ["dir"])
        self.assertEqual(os.listdir(os.path.join(self.work, "dir")), [])

    def test_refusals_show_help(self):
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        for args in (["lumo://bkt"], ["lumo://bkt/"], [], ["plain/key"]):
            with self.subTest(args=args):
                r = self.run_cli("object", "get", *args)
                self.assertFailed(r, [("WARN", EMPTY_BUCKET)], EMPTY_BUCKET)
                self.assertTrue(r.out.startswith(
                    help_head("get", "download an object from the bucket")), r.out)
                self.assertEqual(self.sent(), [])

    def test_default_bucket_with_plain_key(self):
        self.use_default_bucket()
        self.service.put_object("bkt", "a/b.txt", b"ab")
        r = self.run_cli("object", "get", "a//b.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.stdout, b"ab")


class InfoRemoveTest(ObjectTestCase):

    def test_info_shows_the_metadata(self):
        self.s3.put_object(Bucket="bkt", Key="dir/k.txt", Body=b"hello", ContentType="text/plain",
                           Metadata={"colour": "blue"})
        r = self.run_cli("object", "info", "lumo://bkt/dir/k.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[0], ("INFO", "Exploring object lumo://bkt/dir/k.txt"))
        level, ok = r.messages[1]
        self.assertEqual(level, "INFO")
        self.assertTrue(ok.startswith("OK\n{"), ok)
        for field in ("ContentLength: 5", 'ContentType: "text/plain"', "ETag: ", "LastModified: ",
                      "colour"):
            self.assertIn(field, ok)
        self.assertEqual(self.sent(), [("HEAD", "/bkt/dir/k.txt")])

    def test_remove_deletes_one_object(self):
        self.use_default_bucket()
        for key in ("a/b.txt", "a/b.txt/", "a/b.txt/c"):
            self.service.put_object("bkt", key, b"x")
        r = self.run_cli("object", "remove", "a/b.txt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.messages[0], ("INFO", "Removing object lumo://bkt/a/b.txt"))
        self.assertEqual(r.messages[1][0], "INFO")
        self.assertTrue(r.messages[1][1].startswith("OK\n"), r.messages[1][1])
        self.assertEqual(self.sent(), [("DELETE", "/bkt/a/b.txt")])
        r = self.run_cli("object", "rm", "lumo://bkt/a/b.txt/")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.keys(), ["a/b.txt/c"])

    def test_failures_name_the_target(self):
        self.service.put_object("bkt", "k", b"x")
        self.service.inject_fault(method="DELETE", status=403, code="AccessDenied",
                                  message="Access Denied")
        cases = [
            ("info", "lumo://bkt/nope", "ERROR", "s3client.HeadObject(lumo://bkt/nope): NotFound: "),
            ("remove", "lumo://bkt/k", "ERROR",
             "s3client.DeleteObject(lumo://bkt/k): AccessDenied: Access Denied"),
        ]
        for command, target, level, prefix in cases:
            with self.subTest(command=command):
                r = self.run_cli("object", command, target)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(len(r.messages), 2, r.err)
                self.assertEqual(r.messages[1][0], level)
                self.assertTrue(r.messages[1][1].startswith(prefix), r.messages[1][1])
                self.assertEqual(r.raw_err, r.messages[1][1][r.messages[1][1].index(": ") + 2:]
                                 + "\n")
        self.assertEqual(self.keys(), ["k"])

    def test_refusals_show_help_and_send_nothing(self):
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        usages = {"info": "show metadata of the object", "remove": "remove object from the bucket"}
        for command, usage in usages.items():
            for args in (["lumo://bkt"], ["lumo://bkt/"], ["a/b.txt"], []):
                with self.subTest(command=command, args=args):
                    r = self.run_cli("object", command, *args)
                    self.assertFailed(r, [("WARN", EMPTY_BUCKET)], EMPTY_BUCKET)
                    self.assertTrue(r.out.startswith(help_head(command, usage)), r.out)
                    self.assertEqual(self.sent(), [])


class LocationTest(ObjectTestCase):
    """A key is written in a location with "%", "?" and "#" escaped; a location
    that a URL parser would cut short or decode into another key is refused
    before any request."""

    def test_escaped_keys_name_exactly_their_object(self):
        cases = [
            # (location, the key it names)
            ("lumo://bkt/rm/report%3Fv=2", "rm/report?v=2"),
            ("lumo://bkt/q%3Fmark.txt", "q?mark.txt"),
            ("lumo://bkt/hash%23tag", "hash#tag"),
            ("lumo://bkt/50%25off.txt", "50%off.txt"),
            ("lumo://bkt/p%2541", "p%41"),  # decoded once
            ("lumo://bkt/a b+c=d&e.txt", "a b+c=d&e.txt"),
        ]
        for location, key in cases:
            with self.subTest(location=location):
                r = self.run_cli("object", "put", location, "--content", key)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(self.obj(key)[0], key.encode())
                r = self.run_cli("object", "get", location)
                self.assertEqual((r.status, r.stdout), (0, key.encode()), r.err)
                r = self.run_cli("object", "remove", location)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[0], ("INFO", f"Removing object lumo://bkt/{key}"))
                self.assertEqual(self.keys(), [])

    def test_query_fragment_and_bad_escape_are_refused_before_any_request(self):
        for key in ("rm/report", "rm/report?v=2", "q", "50"):
            self.s3.put_object(Bucket="bkt", Key=key, Body=b"kept")
        cut = ('the location "{}" holds "{}", which would end the key there: write "?" in a key '
               'as %3F and "#" as %23 (or give the key with --key where the command has it)')
        escape = 'the location "{}" holds "{}", which is no escape: write "%" in a key as %25'
        cases = [
            (["object", "remove", "lumo://bkt/rm/report?v=2"], cut.format(
                "lumo://bkt/rm/report?v=2", "?")),
            (["object", "put", "lumo://bkt/q?mark.txt", "--content", "x"], cut.format(
                "lumo://bkt/q?mark.txt", "?")),
            (["object", "get", "lumo://bkt/rm/report#v2"], cut.format(
                "lumo://bkt/rm/report#v2", "#")),
            (["object", "info", "lumo://bkt/50%off.txt"], escape.format(
                "lumo://bkt/50%off.txt", "%of")),
            (["bucket", "list", "lumo://bkt?prefix=rm"], cut.format("lumo://bkt?prefix=rm", "?")),
            (["copy", "lumo://bkt/rm/report?v=2", os.path.join(self.work, "out")], cut.format(
                "lumo://bkt/rm/report?v=2", "?")),
            (["sync", "lumo://bkt/50%", os.path.join(self.work, "dir")], escape.format(
                "lumo://bkt/50%", "%")),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(text, r.messages[-1][1])
                self.assertEqual(self.sent(), [])
        self.assertEqual(self.keys(), ["50", "q", "rm/report", "rm/report?v=2"])
        self.assertFalse(os.path.exists(os.path.join(self.work, "out")))


if __name__ == "__main__":
    import unittest
    unittest.main()

"""Failures are reported, nothing is lost or written where it must not be.

Each case makes the failing situation real: a full file system, a file-size
limit, a symbolic link in the destination, keys that name no local path of
their own, control characters in keys, a refused range.
"""

import os
import unittest

import harness
from test_copy_command import CopyTestCase, make_tree


def tree(root):
    """{rel: bytes} of the files below root, "rel -> target" keys for links."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[f"{rel} -> {os.readlink(p)}"] = None
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


class LocalCopyTest(CopyTestCase):

    def test_tree_onto_a_full_disk_reports_each_file_and_fails(self):
        src = os.path.join(self.work, "src")
        make_tree(src, {"a.txt": b"a" * 1000, "big.bin": b"x" * 300_000, "c/d.txt": b"d"})
        small = os.path.join(self.work, "small")
        os.makedirs(small)
        r = self.run_cli("copy", "--recursive", src, os.path.join(small, "dst"),
                         tmpfs=(small, "128k"))
        self.assertEqual(r.status, 1, r.err)
        dst = os.path.join(small, "dst")
        line = (f"copy({src}/big.bin, {dst}/big.bin): write {dst}/big.bin: "
                "No space left on device")
        self.assertIn(("ERROR", line), r.messages)
        self.assertEqual(r.messages[-1],
                         ("ERROR", f"Helpers.LocalCopy({src}, {dst}, true, ?): "
                                   "1 file was not copied"))
        self.assertEqual(r.raw_err, "1 file was not copied\n")
        self.assertIn(("ERROR", line), self.audit())
        # The walk went on; no cut-short or empty file is left behind.
        self.assertEqual(tree(small + ".after"), {"dst/a.txt": b"a" * 1000, "dst/c/d.txt": b"d"})

    def test_forced_copy_onto_a_file_keeps_it_whole_when_the_copy_fails(self):
        make_tree(self.work, {"big.bin": b"x" * 300_000})
        small = os.path.join(self.work, "small")
        make_tree(small, {"b": b"old content"})
        r = self.run_cli("copy", "--force", "big.bin", os.path.join(small, "b"), cwd=self.work,
                         tmpfs=(small, "128k"))
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.raw_err, f"write {small}/b: No space left on device\n")
        self.assertEqual(tree(small + ".after"), {"b": b"old content"})
        # The same with a file-size limit instead of a full disk.
        r = self.run_cli("copy", "--force", "big.bin", os.path.join(small, "b"), cwd=self.work,
                         preexec_fn=harness.file_size_limit(100_000))
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.raw_err, f"write {small}/b: File too large\n")
        self.assertEqual(tree(small), {"b": b"old content"})

    def test_directories_are_made_for_selected_files(self):
        src = os.path.join(self.work, "t")
        make_tree(src, {"top": b"1", "skip/deeper/f": b"2", "skip/g": b"3", "n/x.txt": b"4"})
        cases = [
            # The directory t/skip is excluded, the files below it are not.
            (["--exclude", "skip$"], {"top": b"1", "skip/deeper/f": b"2", "skip/g": b"3",
                                      "n/x.txt": b"4"}),
            # Only nested .txt files are included; their directories are made.
            (["--include", r"\.txt$", "--exclude", "^t/"], {"n/x.txt": b"4"}),
        ]
        for i, (flags, want) in enumerate(cases):
            with self.subTest(flags=flags):
                r = self.run_cli("copy", "--recursive", *flags, "t", f"t{i}", cwd=self.work)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(tree(os.path.join(self.work, f"t{i}")), want)


class DownloadTest(CopyTestCase):

    def seed(self, bucket, keys):
        self.service.create_bucket(bucket)
        for key in keys:
            self.service.put_object(bucket, key, key.encode())

    def test_links_inside_the_destination_are_never_followed(self):
        elsewhere = os.path.join(self.work, "elsewhere")
        make_tree(elsewhere, {"victim.txt": b"precious"})
        out = os.path.join(self.work, "out")
        make_tree(out, {}, links={"link": elsewhere,
                                  "leaf": os.path.join(elsewhere, "victim.txt")})
        self.seed("dlb", ["leaf", "link/victim.txt", "ok.txt"])
        r = self.run_cli("copy", "--jobs", "1", "--force", "lumo://dlb", out)
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.raw_err, "2 objects were not copied\n")
        warnings = [m for level, m in r.messages if level == "WARN"]
        self.assertEqual(len(warnings), 2, r.err)
        self.assertTrue(warnings[0].startswith(f"copy(lumo://dlb/leaf, {out}/leaf): open "),
                        warnings[0])
        self.assertTrue(warnings[1].startswith(
            f"copy(lumo://dlb/link/victim.txt, {out}/link/victim.txt): "), warnings[1])
        self.assertEqual(tree(elsewhere), {"victim.txt": b"precious"})
        with open(os.path.join(out, "ok.txt"), "rb") as f:
            self.assertEqual(f.read(), b"ok.txt")
        errors = [m for level, m in self.audit() if level == "ERROR"]
        self.assertEqual(errors, warnings)

    def test_keys_without_a_local_path_of_their_own_are_passed_over(self):
        refused = ["/lead", "a//b", "./c", "d/./e", "f/..", "g/../../up", "n" * 300]
        self.seed("odd", refused + ["fine/x"])
        out = os.path.join(self.work, "out")
        r = self.run_cli("copy", "lumo://odd", out)
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.raw_err, f"{len(refused)} objects were not copied\n")
        warned = [m for level, m in r.messages if level == "WARN"]
        self.assertEqual(len(warned), len(refused), r.err)
        for key in refused:
            self.assertTrue(any(m.startswith(f"copy(lumo://odd/{key}, ") for m in warned), key)
        self.assertEqual(tree(out), {"fine/x": b"fine/x"})
        self.assertFalse(os.path.exists(os.path.join(self.work, "up")))
        self.assertEqual(len([1 for level, _ in self.audit() if level == "ERROR"]), len(refused))
        # Only the one file was asked for.
        self.assertEqual([p["path"] for p in self.sent("GET") if p["path"] != "/odd"],
                         ["/odd/fine/x"])

    def test_folder_markers_make_their_directory_and_the_download_goes_on(self):
        self.seed("marked", ["a.txt", "photos/", "photos/p.jpg", "empty/"])
        out = os.path.join(self.work, "out")
        r = self.run_cli("copy", "lumo://marked", out)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(tree(out), {"a.txt": b"a.txt", "photos/p.jpg": b"photos/p.jpg"})
        self.assertTrue(os.path.isdir(os.path.join(out, "empty")))
        self.assertEqual(sorted(p["path"] for p in self.sent("GET") if p["path"] != "/marked"),
                         ["/marked/a.txt", "/marked/photos/p.jpg"])


class ConfigFileTest(harness.ServiceTestCase):

    def test_failed_write_leaves_the_previous_file_whole(self):
        before = self.home.read(".aws/config.json")
        r = self.run_cli("config", "switch", "cn-north-1", preexec_fn=harness.file_size_limit(20))
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("File too large", r.raw_err)
        self.assertEqual(self.home.read(".aws/config.json"), before)
        self.assertEqual(sorted(os.listdir(self.home.aws)), ["config.json", "credentials"])

    def test_a_linked_file_is_replaced_at_its_target_and_keeps_its_bits(self):
        real = os.path.join(self.home.root, "dotfiles", "lumo.json")
        os.makedirs(os.path.dirname(real))
        os.replace(os.path.join(self.home.aws, "config.json"), real)
        os.chmod(real, 0o600)
        link = os.path.join(self.home.aws, "config.json")
        os.symlink(real, link)
        r = self.run_cli("config", "switch", "cn-north-1")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(os.readlink(link), real)
        self.assertEqual(self.home.config()["region"], "cn-north-1")
        self.assertEqual(os.stat(real).st_mode & 0o777, 0o600)


class ObjectRangeTest(CopyTestCase):

    def setUp(self):
        super().setUp()
        self.service.create_bucket("bkt")
        self.service.put_object("bkt", "k", b"0123456789")
        self.service.clear_requests()

    def test_range_selects_the_bytes(self):
        r = self.run_cli("object", "get", "lumo://bkt/k", "--range", "2,5")
        self.assertEqual((r.status, r.stdout), (0, b"2345"), r.err)
        out = os.path.join(self.work, "part")
        r = self.run_cli("object", "get", "lumo://bkt/k", "--range=0,0", "--output", out)
        self.assertEqual(r.status, 0, r.err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"0")
        self.assertEqual([p["headers"].get("range") for p in self.sent("GET")],
                         ["bytes=2-5", "bytes=0-0"])

    def test_malformed_range_is_refused_before_any_request(self):
        for value in ("5,2", "a,b", "-1,3", "1", "1,", ",2", "1-2", "1,2,3", " 1,2"):
            with self.subTest(value=value):
                r = self.run_cli("object", "get", "lumo://bkt/k", "--range", value)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.stdout, b"")
                self.assertIn(f'invalid range "{value}"', r.raw_err)
                self.assertEqual(r.messages[0][0], "WARN")
        self.assertEqual(self.service.requests(), [])

    def test_range_the_object_does_not_satisfy_is_the_service_error(self):
        out = os.path.join(self.work, "part")
        r = self.run_cli("object", "get", "lumo://bkt/k", "--range", "100,200", "--output", out)
        self.assertEqual(r.status, 1, r.err)
        self.assertIn("InvalidRange", r.raw_err)
        self.assertFalse(os.path.exists(out))


class ConsoleKeyTest(CopyTestCase):

    KEY = "esc\x1b[31mred\x7f\u009b2J"
    SHOWN = "esc\\x1b[31mred\\x7f\\x9b2J"

    def test_control_characters_of_keys_are_escaped_on_the_console_only(self):
        self.service.create_bucket("bkt")
        etag = self.s3.put_object(Bucket="bkt", Key=self.KEY, Body=b"v")["ETag"]
        r = self.run_cli("bucket", "list", "bkt")
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.raw_err, f"{self.SHOWN} ({etag})\n")
        # Files keep the key's bytes.
        out = os.path.join(self.work, "out")
        r = self.run_cli("copy", "lumo://bkt", out)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(os.listdir(out), [self.KEY])
        r = self.run_cli("bucket", "clean", "bkt", "--prefix", "esc")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn(("INFO", f"Removing object lumo://bkt/{self.SHOWN}"), r.messages)
        self.assertNotIn("\x1b[31m", r.err)
        self.assertEqual(self.keys("bkt"), [])


if __name__ == "__main__":
    unittest.main()

"""Keys and service texts holding terminal controls: audit files and console
lines show them escaped ("\\x1b"), while files written and requests keep the
bytes."""

import glob
import os
import re
import unittest
from urllib.parse import quote

from interop_table import escaped
from test_copy_command import CopyTestCase

HOSTILE_KEYS = [
    "e/\x1b]52;c;aGVsbG8=\x07clip",  # writes to the clipboard
    "\x1b[2J\x1b[H",                  # clears the screen
    "c1/\u009b31mred",                # C1 CSI, two bytes in UTF-8
    "del\x7fkey",
    "lf\nforged - [INFO] - x",        # a line of its own in the audit file
    "tab\tkey",
]
# Any byte below 0x20 but tab and line feed, DEL, or a C1 control in UTF-8.
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
# The colour sequences the logger wraps console lines in.
COLOUR = re.compile(rb"\x1b\[0(;\d+)?m")


def raw_control_on_console(stderr):
    """The first control byte on standard error that is not the logger's colour."""
    return RAW_CONTROL.search(COLOUR.sub(b"", stderr))


class HostileKeysTest(CopyTestCase):

    def audit_bytes(self):
        files = glob.glob(os.path.join(self.audit_dir, "*"))
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as f:
            data = f.read()
        os.remove(files[0])
        return data

    def test_audit_file_after_copies_of_hostile_keys(self):
        self.s3.create_bucket(Bucket="src")
        for key in HOSTILE_KEYS:
            self.s3.put_object(Bucket="src", Key=key, Body=key.encode())
        out = os.path.join(self.work, "out")
        for label, args in (("download", ["lumo://src", out]),
                            ("upload", ["--recursive", out, "lumo://dst"]),
                            ("on the service", ["lumo://src", "lumo://dst2"])):
            with self.subTest(label):
                if label != "download":
                    self.s3.create_bucket(Bucket=args[-1][len("lumo://"):])
                r = self.run_cli("copy", *args)
                self.assertEqual(r.status, 0, r.err)
                self.assertIsNone(raw_control_on_console(r.stderr), r.stderr)
                audit = self.audit_bytes()
                self.assertIsNone(RAW_CONTROL.search(audit), audit)
                # One line per key: a key's line feed is escaped too.
                lines = audit.decode().splitlines()
                self.assertEqual(len(lines), len(HOSTILE_KEYS), lines)
                for key in HOSTILE_KEYS:
                    self.assertEqual(sum(escaped(key) in line for line in lines), 1, key)
        # The files and objects hold the bytes.
        for key in HOSTILE_KEYS:
            with open(os.path.join(out, key), "rb") as f:
                self.assertEqual(f.read(), key.encode(), escaped(key))
        self.assertEqual(self.keys("dst"), sorted(HOSTILE_KEYS))
        self.assertEqual(self.keys("dst2"), sorted(HOSTILE_KEYS))

    def test_service_texts_and_typed_keys_on_the_console(self):
        self.s3.create_bucket(Bucket="bkt")
        self.s3.put_object(Bucket="bkt", Key="k", Body=b"x", ContentType="text/plain\x07bell")
        r = self.run_cli("object", "info", "lumo://bkt/k")
        self.assertEqual(r.status, 0, r.err)
        # The record's quoting writes BEL as "\\a".
        self.assertIn('ContentType: "text/plain\\abell"', r.err)
        self.assertNotIn("\x07", r.err)
        # The multi-line block keeps its layout.
        self.assertRegex(r.messages[-1][1], r"^OK\n\{\n  [A-Za-z]+: ")

        # A missing key typed with percent escapes: the error line names it escaped.
        r = self.run_cli("object", "info", "lumo://bkt/x%1b%5b2J")
        self.assertEqual(r.status, 1, r.err)
        self.assertEqual(r.messages[0], ("INFO", "Exploring object lumo://bkt/x\\x1b[2J"))
        self.assertTrue(r.messages[-1][1].startswith("s3client.HeadObject(lumo://bkt/x\\x1b[2J): "),
                        r.err)
        self.assertIsNone(raw_control_on_console(r.stderr), r.stderr)

        # Keys typed with escapes are echoed escaped, and stored as their bytes.
        source = os.path.join(self.work, "f")
        with open(source, "wb") as f:
            f.write(b"data")
        for typed, key in (("bell%07", "bell\x07"), ("x%1b%5b2J", "x\x1b[2J")):
            with self.subTest(typed):
                self.service.clear_requests()
                r = self.run_cli("object", "put", f"lumo://bkt/{typed}", "--input", source)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(r.messages[0], ("INFO", f"Uploading object lumo://bkt/{escaped(key)}"))
                self.assertIsNone(raw_control_on_console(r.stderr), r.stderr)
                self.assertEqual(self.body("bkt", key), b"data")
                self.assertIn("/bkt/" + quote(key), [q["path"] for q in self.sent("PUT")])


if __name__ == "__main__":
    unittest.main()

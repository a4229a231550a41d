"""The progress line on a terminal, against a distant local lumo test service.

Every S3 request waits DELAY_MS before it is served, so that each command
runs past the half second after which the line appears. Standard error goes
to a pseudo-terminal; what it receives is played on a small screen model to
see what the user is left with.
"""

import os
import re
import shutil
import signal
import unittest

import harness
from lumo_service import LumoService

DELAY_MS = 800
COLUMNS = 100

# One draw of the status line: carriage return, the text, erase to the end of
# the line. A lone erase ("\r\x1b[K") draws nothing.
DRAW = re.compile(rb"\r([^\r\n\x1b]+)\x1b\[K")
ERASE = b"\r\x1b[K"
SGR = re.compile(r"\x1b\[[0-9;]*m")
TIMESTAMP = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d")


def screen(data):
    """What a terminal shows after data: (lines, row, column) of the cursor.
    Knows what lumocli writes: text, line feeds (taken as a new line, as
    after output processing), carriage returns, erase to the end of the line
    and colours, which it drops."""
    text = data.decode("utf-8", "replace")
    lines, row, col = [""], 0, 0
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\x1b":
            m = re.match(r"\x1b\[([0-9;]*)([A-Za-z])", text[i:])
            if m is None or m.group(2) not in "Km" or (m.group(2) == "K" and m.group(1)):
                raise AssertionError(f"unexpected sequence at {i}: {text[i:i + 10]!r}")
            if m.group(2) == "K":
                lines[row] = lines[row][:col]
            i += m.end()
            continue
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row, col = row + 1, 0
            if row == len(lines):
                lines.append("")
        else:
            line = lines[row].ljust(col)
            lines[row] = line[:col] + ch + line[col + 1:]
            col += 1
        i += 1
    return lines, row, col


def plain(text):
    """Log text without colours and with the times blanked."""
    return TIMESTAMP.sub("TIME", SGR.sub("", text))


def draws(data):
    """The texts of the status line drawn, in order."""
    return [m.group(1).decode() for m in DRAW.finditer(data)]


class ProgressTest(harness.ServiceTestCase):

    @classmethod
    def setUpClass(cls):
        if not harness.namespaces_available():
            return
        cls.service = LumoService(delay_ms=DELAY_MS)
        cls.service.start()
        cls.service.create_bucket("prog")
        for i in range(3):
            cls.service.put_object("prog", f"dl/k{i}", bytes([65 + i]) * 100 * 1024)
        cls.service.put_object("prog", "get.bin", b"g" * (1 << 20))

    def setUp(self):
        harness.TestCase.setUp(self)  # keeps the objects seeded once for the class
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")
        self.home.write("big.bin", "u" * (2 << 20))

    def on_terminal(self, *args, env=None, columns=COLUMNS):
        run = self.home.start_on_terminal(*args, env=env, columns=columns)
        self.addCleanup(run.kill)
        return run

    def assertCleanScreen(self, data, label):
        """The status line is gone and nothing it touched is left: the cursor
        at the start of an empty last line, every other line whole."""
        lines, row, col = screen(data)
        self.assertEqual((row, col, lines[-1]), (len(lines) - 1, 0, ""), f"{label}: {lines!r}")
        # The screen holds exactly the text written, draws and erases taken out.
        written = plain(DRAW.sub(b"", data).replace(ERASE, b"").decode())
        self.assertEqual([plain(l) for l in lines], written.split("\n"), label)
        return lines

    def test_each_command_shows_the_line_and_leaves_what_a_pipe_gets(self):
        def clean_prefix():
            for i in range(3):
                self.service.put_object("prog", f"clean/c{i}", b"c")

        def remove(rel):
            path = os.path.join(self.home.path, rel)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)

        cases = [
            ("object put", ["object", "put", "--force", "--input", "big.bin", "lumo://prog/up.bin"],
             r"^\S+ (B|KiB|MiB) / 2\.0 MiB  \S+ \S*B/s", None),
            ("object put held to a bandwidth",
             ["object", "put", "--force", "--bwlimit", "1M:", "--input", "big.bin",
              "lumo://prog/up.bin"],
             r"^\S+ (B|KiB|MiB) / 2\.0 MiB  \S+ \S*B/s \(limit 1\.0 MiB/s up\)", None),
            ("object get to a file",
             ["object", "get", "--force", "--output", "got.bin", "lumo://prog/get.bin"],
             r"^\S+ (B|KiB|MiB)( / 1\.0 MiB)?  \S+ \S*B/s", lambda: remove("got.bin")),
            ("copy of a bucket's objects",
             ["copy", "--jobs", "1", "--prefix", "dl/", "lumo://prog", "out"],
             r"^\S+ (B|KiB) / 300\.0 KiB\+?  [0-3]/3\+? objects  ", lambda: remove("out")),
            ("sync of a prefix into a directory", ["sync", "lumo://prog/dl/", "synced"],
             r"^\S+ (B|KiB) / 300\.0 KiB\+?  [0-3]/3\+? objects  ", lambda: remove("synced")),
            ("bucket clean", ["bucket", "clean", "prog", "--prefix", "clean/"],
             r"^[0-3]/3\+? objects  \d+\.\d objects/s", clean_prefix),
        ]
        for label, args, line_pattern, prepare in cases:
            with self.subTest(command=label):
                if prepare:
                    prepare()
                run = self.on_terminal(*args).finish()
                self.assertEqual(run.status, 0, run.err)
                shown = draws(run.stderr)
                self.assertTrue(shown, f"{label}: no progress line in {run.stderr!r}")
                self.assertTrue(any(re.search(line_pattern, s) for s in shown), shown)
                for s in shown:
                    self.assertLess(len(s), COLUMNS, s)
                lines = self.assertCleanScreen(run.stderr, label)

                if prepare:
                    prepare()
                piped = self.run_cli(*args)
                self.assertEqual(piped.status, 0, piped.err)
                self.assertNotIn("\r", piped.err)
                self.assertNotIn("\x1b[K", piped.err)
                self.assertEqual(piped.stdout, run.stdout, label)
                self.assertEqual("\n".join(plain(l) for l in lines), plain(piped.err), label)

    def test_no_line_when_turned_off_or_on_a_dumb_terminal(self):
        args = ["object", "get", "--force", "--output", "got.bin", "lumo://prog/get.bin"]
        piped = self.run_cli(*args)
        self.assertEqual(piped.status, 0, piped.err)
        for label, env in (("LUMOCLI_NO_PROGRESS=1", {"LUMOCLI_NO_PROGRESS": "1"}),
                           ("LUMOCLI_NO_PROGRESS empty", {"LUMOCLI_NO_PROGRESS": ""}),
                           ("TERM=dumb", {"TERM": "dumb"})):
            with self.subTest(env=label):
                os.remove(os.path.join(self.home.path, "got.bin"))
                run = self.on_terminal(*args, env=env).finish()
                self.assertEqual(run.status, 0, run.err)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(os.path.getsize(os.path.join(self.home.path, "got.bin")), 1 << 20)
                self.assertNotIn(b"\r", run.stderr)
                self.assertNotIn(b"\x1b[K", run.stderr)
                self.assertEqual(plain(run.err), plain(piped.err))

    def test_get_to_standard_output_writes_only_the_object_there(self):
        run = self.on_terminal("object", "get", "lumo://prog/get.bin").finish()
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(run.stdout, b"g" * (1 << 20))
        self.assertEqual(draws(run.stderr), [])

    def test_debug_dump_and_log_lines_never_mix_with_the_line(self):
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", debug=True)
        run = self.on_terminal("copy", "--jobs", "2", "--prefix", "dl/", "lumo://prog",
                               "out").finish()
        self.assertEqual(run.status, 0, run.err)
        self.assertTrue(draws(run.stderr), run.stderr)
        lines = self.assertCleanScreen(run.stderr, "debug")
        self.assertIn("> GET /prog/dl/k2 HTTP/1.1", lines)
        self.assertEqual(plain(lines[-2]),
                         "TIME - [INFO] - Helpers.Lumo2localCopy(lumo://prog, out): OK!")

    def test_interrupt_erases_the_line(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                out = f"out-{sig.name}"
                run = self.on_terminal("copy", "--jobs", "1", "--prefix", "dl/", "lumo://prog", out)
                self.assertTrue(run.wait_for(lambda data: DRAW.search(data)), run.terminal)
                run.process.send_signal(sig)
                result = run.finish(timeout=20)
                self.assertEqual(result.status, -sig, result.err)
                self.assertCleanScreen(result.stderr, sig.name)
                left = []
                for _, _, files in os.walk(os.path.join(self.home.path, out)):
                    left += [f for f in files if f.startswith(".")]
                self.assertEqual(left, [], "temporary files left")

    def test_resize_fits_the_line_to_the_new_width(self):
        run = self.on_terminal("copy", "--jobs", "1", "--prefix", "dl/", "lumo://prog", "out")
        self.assertTrue(run.wait_for(lambda data: any(len(s) >= 24 for s in draws(data))),
                        run.terminal)
        resized_at = len(run.terminal)
        run.resize(24)
        self.assertTrue(run.wait_for(
            lambda data: any(len(s) < 24 for s in draws(data[resized_at:]))), run.terminal)
        result = run.finish()
        self.assertEqual(result.status, 0, result.err)
        later = draws(result.stderr[resized_at:])
        narrow_from = next(i for i, s in enumerate(later) if len(s) < 24)
        self.assertEqual([s for s in later[narrow_from:] if len(s) >= 24], [], later)
        self.assertCleanScreen(result.stderr, "resized")


if __name__ == "__main__":
    unittest.main()

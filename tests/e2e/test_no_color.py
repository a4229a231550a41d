"""NO_COLOR: a non-empty value turns the colour sequences of console lines off."""

import os
import re
import unittest

import harness

# A console line without colour: the header, the level, the message.
PLAIN_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d - \[([A-Z]+)\] - (.*)$")


class NoColorTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.service.create_bucket("full")
        self.service.put_object("full", "k", b"x")
        # A broken catalogue warns; removing a bucket that is not empty logs
        # INFO, then ERROR; a part size out of range is FATAL at start-up.
        self.home.write(".aws/global.json", "[1,")

    def runs(self, no_color):
        env = {} if no_color is None else {"NO_COLOR": no_color}
        every = self.run_cli("bucket", "rm", "full", env=env)
        fatal = self.run_cli("bucket", "rm", "full", env={**env, "LUMOCLI_PART_SIZE_MIB": "1"})
        self.assertEqual((every.status, fatal.status), (1, 1), every.err + fatal.err)
        return every, fatal

    def test_unset_and_empty_keep_the_colours(self):
        for no_color in (None, ""):
            every, fatal = self.runs(no_color)
            # Run.logs checks each level's colour code and the reset after the line break.
            self.assertEqual([l.level for l in every.logs], ["WARN", "INFO", "ERROR"], no_color)
            self.assertEqual([l.level for l in fatal.logs], ["FATAL"], no_color)
            # Nothing of the lines is left outside the coloured ones but the error's own text.
            self.assertNotIn(" - [", every.raw_err + fatal.raw_err, no_color)

    def test_a_non_empty_value_writes_the_same_lines_without_sequences(self):
        coloured, coloured_fatal = self.runs(None)
        for no_color in ("1", "true", "0"):
            every, fatal = self.runs(no_color)
            for run, want in ((every, coloured), (fatal, coloured_fatal)):
                self.assertNotIn("\x1b", run.err, no_color)
                lines = [PLAIN_LINE.match(l) for l in run.err.splitlines()]
                got = [(m.group(1), m.group(2)) for m in lines if m]
                self.assertEqual([lvl for lvl, _ in got], [lvl for lvl, _ in want.messages])
                # Same messages (request ids differ between the runs).
                for (_, msg), (_, msg_want) in zip(got, want.messages):
                    self.assertEqual(re.sub(r"request id \w+", "", msg),
                                     re.sub(r"request id \w+", "", msg_want.split("\n")[0]))

    def test_audit_files_never_have_colours(self):
        audit = os.path.join(self.home.path, "audit")
        os.makedirs(audit)
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", auditlog=audit)
        self.home.write("src/a.txt", "a")
        r = self.run_cli("copy", "--recursive", "src", "lumo://full")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("\x1b[0;36m", r.err)
        (name,) = os.listdir(audit)
        with open(os.path.join(audit, name), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("[INFO] - copy(", text)
        self.assertNotIn("\x1b", text)


if __name__ == "__main__":
    unittest.main()

"""The "Many machines" recipe of the README, run end to end: bucket split, the
ranges file, GNU parallel over it, and a failed range run again alone.

Each range is its own lumocli sync process, eight at once against the local
lumo test service; together they must leave byte for byte what one sync
leaves, each object fetched once.
"""

import os
import shutil
import unittest
import urllib.parse

from test_copy_command import CopyTestCase, make_tree
from test_no_silent_failures import tree

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# The recipe as the README gives it (the test checks that it does).
SPLIT = "lumocli bucket split lumo://src/data/ --parts 8 > bounds"
PAIRS = ("awk 'BEGIN { prev = \"\" } { print prev \"\\t\" $0; prev = $0 } "
         "END { print prev \"\\t\" }' bounds > ranges")
PARALLEL = ("parallel --colsep '\\t' --jobs 8 --joblog ranges.log "
            "lumocli sync --jobs 4 --from={1} --to={2} lumo://src/data/ /srv/data :::: ranges")
AGAIN = ("parallel --colsep '\\t' --jobs 8 --joblog ranges.log --resume-failed "
         "lumocli sync --jobs 4 --from={1} --to={2} lumo://src/data/ /srv/data :::: ranges")


def names():
    out = [f"k{i:04d}" for i in range(1600)]
    out += ["k0100-sub", "k0100.d/x", "\u00e4/k", "\u65e5\u672c/x", "z/last"]
    return out


def body(i, name):
    return (name.encode() + b"\n") * (i % 97)


class ManyMachinesTest(CopyTestCase):
    max_attempts = 2  # a fault of two requests fails its object

    def setUp(self):
        super().setUp()
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh installs it)")
        self.service.create_bucket("src")
        seed = os.path.join(self.work, "seed")
        make_tree(seed, {f"data/{n}": body(i, n) for i, n in enumerate(names())})
        make_tree(seed, {"other/outside": b"not below the prefix"})
        r = self.run_cli("copy", "--recursive", seed, "lumo://src")
        self.assertEqual(r.status, 0, r.err)
        self.whole = os.path.join(self.work, "whole")
        r = self.run_cli("sync", "--jobs", "32", "lumo://src/data/", self.whole)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(len(tree(self.whole)), len(names()))

    def recipe(self, *commands, target):
        script = "set -e\n" + "\n".join(c.replace("/srv/data", target) for c in commands)
        return self.home.run_shell(script, cwd=self.work)

    def lumocli(self):
        return [r for r in self.service.requests()
                if not r["headers"].get("user-agent", "").startswith("Boto3")]

    def joblog(self):
        with open(os.path.join(self.work, "ranges.log"), encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f][1:]
        return [(int(row[0]), int(row[6])) for row in rows]  # (sequence, exit value)

    def test_the_readme_gives_this_recipe(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        for command in (SPLIT, PAIRS, PARALLEL, AGAIN):
            self.assertTrue(command in text, command)

    def test_eight_ranges_at_once_leave_what_one_sync_leaves(self):
        parts = os.path.join(self.work, "parts")
        self.service.clear_requests()
        r = self.recipe(SPLIT, PAIRS, PARALLEL, target=parts)
        self.assertEqual(r.status, 0, r.err)
        with open(os.path.join(self.work, "ranges"), encoding="utf-8") as f:
            ranges = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(len(ranges), 8)
        self.assertEqual((ranges[0][0], ranges[-1][1]), ("", ""))
        self.assertEqual([a[1] for a in ranges[:-1]], [b[0] for b in ranges[1:]])
        self.assertEqual(sorted(self.joblog()), [(i, 0) for i in range(1, 9)])

        self.assertEqual(tree(parts), tree(self.whole))
        gets = sorted(urllib.parse.unquote(r["path"]) for r in self.lumocli()
                      if r["method"] == "GET" and r["path"].startswith("/src/"))
        self.assertEqual(gets, sorted(f"/src/data/{n}" for n in names()))
        # The split's one listing (two pages) and each range's own pages, at
        # most one partial page more each than one whole listing.
        listings = [r for r in self.lumocli() if r["method"] == "GET" and r["path"] == "/src"]
        self.assertLessEqual(len(listings), 2 + 2 + 8)

    def test_a_failed_range_runs_again_alone(self):
        parts = os.path.join(self.work, "parts")
        self.service.inject_fault(method="GET", path=r"^/src/data/k0777$", status=500,
                                  code="InternalError", message="boom", count=2)
        r = self.recipe(SPLIT, PAIRS, PARALLEL, target=parts)
        self.assertEqual(r.status, 1, r.err)  # parallel: the number of failed jobs
        failed = [seq for seq, code in self.joblog() if code != 0]
        self.assertEqual(len(failed), 1, self.joblog())
        self.assertNotIn("data/k0777", {f"data/{k}" for k in tree(parts)})

        self.service.clear_requests()
        r = self.recipe(AGAIN, target=parts)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(tree(parts), tree(self.whole))
        # Only the failed range ran: its listing and the one object it lacked,
        # besides a HeadObject of objects of that range whose stored mtime
        # tells that the files the first run wrote are their copies.
        sent = [(r["method"], urllib.parse.unquote(r["path"])) for r in self.lumocli()]
        self.assertEqual([s for s in sent if s[1] != "/src" and s[0] != "HEAD"],
                         [("GET", "/src/data/k0777")])
        with open(os.path.join(self.work, "ranges"), encoding="utf-8") as f:
            low, high = [line.rstrip("\n").split("\t") for line in f][failed[0] - 1]
        for method, path in sent:
            if method == "HEAD":
                name = path[len("/src/data/"):]
                self.assertTrue(low <= name and (not high or name < high), (path, low, high))
        listings = [r for r in self.lumocli() if r["path"] == "/src"]
        self.assertEqual(len(listings), 1)
        self.assertNotEqual(urllib.parse.parse_qs(listings[0]["query"]).get("marker"), None)


if __name__ == "__main__":
    unittest.main()

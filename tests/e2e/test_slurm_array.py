"""The Slurm recipe of the README's "Many machines", run end to end on a
one-node Slurm cluster (munged, slurmctld and slurmd on loopback, see
slurm_cluster.py): bucket split --ranges, sbatch --array=0-(N-1) of
docs/range-array.sbatch, a task killed and requeued that runs again alone,
and the union of the ranges equal to one whole sync. A failing split submits
nothing.
"""

import collections
import os
import re
import time
import unittest
import urllib.parse

from harness import closed_port
from slurm_cluster import SlurmCluster, missing_programs
from test_copy_command import CopyTestCase, make_tree
from test_no_silent_failures import tree

SBATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "range-array.sbatch")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

# The recipe as the README and the sbatch file's header give it.
RECIPE = """set -euo pipefail
lumocli bucket split lumo://src/data/ --parts 8 --ranges | shuf > ranges
n=$(wc -l < ranges)
sbatch --array=0-$((n - 1)) docs/range-array.sbatch ranges lumo://src/data/ /srv/data"""


def names():
    return [f"k{i:04d}" for i in range(800)] + ["\u00e4/k", "\u65e5\u672c/x", "z/last"]


class SlurmArrayTest(CopyTestCase):
    max_attempts = 2

    def setUp(self):
        super().setUp()
        missing = missing_programs()
        if missing:
            self.fail(f"{', '.join(missing)} not installed (scripts/setup.sh installs them)")
        self.service.create_bucket("src")
        seed = os.path.join(self.work, "seed")
        make_tree(seed, {f"data/{n}": (n.encode() + b"\n") * (i % 50)
                         for i, n in enumerate(names())})
        r = self.run_cli("copy", "--recursive", seed, "lumo://src")
        self.assertEqual(r.status, 0, r.err)
        self.whole = os.path.join(self.work, "whole")
        r = self.run_cli("sync", "--jobs", "32", "lumo://src/data/", self.whole)
        self.assertEqual(r.status, 0, r.err)
        os.makedirs(os.path.join(self.work, "docs"))
        with open(SBATCH, encoding="utf-8") as f, \
                open(os.path.join(self.work, "docs", "range-array.sbatch"), "w",
                     encoding="utf-8") as out:
            out.write(f.read())
        self.cluster = SlurmCluster(self.home)
        self.addCleanup(self.cluster.stop)
        self.cluster.start()

    def submit(self, target):
        return self.cluster.run(f"cd {self.work}\n" + RECIPE.replace("/srv/data", target))

    def lumocli_gets(self):
        return [urllib.parse.unquote(q["path"]) for q in self.service.requests()
                if q["method"] == "GET" and q["path"].startswith("/src/data/")
                and not q["headers"].get("user-agent", "").startswith("Boto3")]

    def test_the_readme_and_the_sbatch_file_give_this_recipe(self):
        for path in (README, SBATCH):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for line in RECIPE.splitlines():
                self.assertTrue(line in text, (path, line))

    def test_a_failing_split_submits_nothing(self):
        self.home.write_config(endpoint=f"http://127.0.0.1:{closed_port()}", region="cn-east-1")
        r = self.submit(os.path.join(self.work, "parts"))
        self.assertEqual(r.status, 1, r.err)
        self.assertNotIn("Submitted", r.out)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "ranges")), 0)
        r = self.cluster.run("squeue -h -t all -o %i; scontrol show jobs")
        self.assertIn("No jobs in the system", r.out)

    def test_an_array_with_a_task_killed_and_requeued_leaves_one_whole_sync(self):
        parts = os.path.join(self.work, "parts")
        # The task of k0400's range is told to wait 20 s before asking for
        # that object again: it is killed while it waits.
        self.service.inject_fault(method="GET", path=r"^/src/data/k0400$", status=503,
                                  code="SlowDown", headers={"Retry-After": "20"})
        self.service.clear_requests()
        r = self.submit(parts)
        self.assertEqual(r.status, 0, r.err)
        job = re.fullmatch(r"Submitted batch job (\d+)\n", r.out).group(1)
        with open(os.path.join(self.work, "ranges"), encoding="utf-8") as f:
            ranges = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual(len(ranges), 8)
        self.assertEqual(sorted(r[0] for r in ranges)[0], "")
        index = next(i for i, (a, b) in enumerate(ranges)
                     if a <= "k0400" and (b == "" or "k0400" < b))
        deadline = time.monotonic() + 30
        while "/src/data/k0400" not in self.lumocli_gets():
            if time.monotonic() > deadline:
                self.fail("k0400 never asked for: " + self.cluster.run("scontrol show jobs").out
                          + self.cluster.logs() + str(os.listdir(self.work)))
            time.sleep(0.05)
        r = self.cluster.run(f"scontrol requeue {job}_{index}")
        self.assertEqual(r.status, 0, r.err)
        self.cluster.wait_idle(timeout=45)

        self.assertEqual(tree(parts), tree(self.whole))
        fetched = collections.Counter(self.lumocli_gets())
        lo, hi = ranges[index]
        twice = {k for k, n in fetched.items() if n > 1}
        self.assertIn("/src/data/k0400", twice)
        # Only the killed range fetched anything again.
        for key in twice:
            name = key[len("/src/data/"):]
            self.assertTrue(lo <= name and (hi == "" or name < hi), (name, lo, hi))
        self.assertEqual(set(fetched), {f"/src/data/{n}" for n in names()})
        r = self.cluster.run(f"scontrol show job {job}_{index}")
        self.assertIn("Restarts=1", r.out)
        self.assertIn("JobState=COMPLETED", r.out)
        # Every task's own output: its sync summary, nothing failed; the
        # requeued task found what the killed one had fetched already.
        for i in range(8):
            with open(os.path.join(self.work, f"slurm-{job}_{i}.out"), encoding="utf-8") as f:
                m = re.search(r"sync\(lumo://src/data/, .*\): (\d+) transferred, (\d+) unchanged, "
                              r"0 deleted, 0 failed", f.read())
            self.assertIsNotNone(m, i)
            transferred, unchanged = int(m.group(1)), int(m.group(2))
            self.assertGreater(transferred, 0, i)
            if i == index:
                self.assertGreater(unchanged, 0)
            else:
                self.assertEqual(unchanged, 0, i)


if __name__ == "__main__":
    unittest.main()

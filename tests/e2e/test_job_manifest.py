"""docs/range-job.yaml, the Kubernetes indexed Job of the README's "Many
machines": a valid Job of the right fields, sized by the command of its
header, whose container script, run here for each completion index against
the local lumo test service as a user without an account record, syncs
exactly its range (there is no cluster here to run the Job itself).
"""

import os
import re
import shlex
import subprocess
import unittest

from test_copy_command import CopyTestCase, make_tree
from test_many_machines import SPLIT

MANIFEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "range-job.yaml")

try:
    import yaml
except ImportError:  # PyYAML comes with the test service's packages
    yaml = None


def fields(obj):
    """What a Kubernetes object (the Job, its pod template) is made of, under
    the key Kubernetes gives it."""
    return obj["spec"]


@unittest.skipIf(yaml is None, "PyYAML is not installed")
class JobManifestTest(CopyTestCase):

    def load(self, text=None):
        if text is None:
            with open(MANIFEST, encoding="utf-8") as f:
                text = f.read()
        docs = [d for d in yaml.safe_load_all(text) if d is not None]
        self.assertEqual(len(docs), 1)
        return docs[0]

    def sized(self, count):
        """The manifest as the header's sed command makes it for count ranges."""
        with open(MANIFEST, encoding="utf-8") as f:
            header = f.read()
        command = re.search(r"^#   (sed -E .*\| kubectl apply -f -)$", header, re.M).group(1)
        command = command.replace(" | kubectl apply -f -", "").replace("docs/range-job.yaml",
                                                                          shlex.quote(MANIFEST))
        p = subprocess.run(["bash", "-c", f"n={count}; " + command], capture_output=True,
                           text=True, check=True)
        return self.load(p.stdout)

    def test_an_indexed_job_that_takes_its_range_from_the_completion_index(self):
        job = self.load()
        self.assertEqual((job["apiVersion"], job["kind"]), ("batch/v1", "Job"))
        job_body = fields(job)
        self.assertEqual(job_body["completionMode"], "Indexed")
        self.assertGreater(job_body["backoffLimitPerIndex"], 0)
        self.assertGreater(job_body["ttlSecondsAfterFinished"], 0)
        (rule,) = job_body["podFailurePolicy"]["rules"]
        self.assertEqual((rule["action"], rule["onPodConditions"]),
                         ("Ignore", [{"type": "DisruptionTarget"}]))
        pod = fields(job_body["template"])
        self.assertEqual(pod["restartPolicy"], "Never")
        (container,) = pod["containers"]
        self.assertEqual(container["command"], ["sh", "-c"])
        requests = container["resources"]["requests"]
        self.assertEqual(set(requests), {"cpu", "memory"})
        self.assertIn("memory", container["resources"]["limits"])
        script = container["args"][0]
        self.assertIn("JOB_COMPLETION_INDEX", script)
        self.assertNotIn("config.json", script)
        env = {e["name"]: e["value"] for e in container["env"]}
        self.assertEqual(container["envFrom"], [{"secretRef": {"name": "lumocli-keys"}}])
        mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
        self.assertEqual(mounts["home"], env["HOME"])
        self.assertEqual(set(mounts), {v["name"] for v in pod["volumes"]})

        # Sized by the header's command: the three counts follow the file.
        for count in (8, 13, 1000):
            sized = fields(self.sized(count))
            sized_env = {e["name"]: e["value"]
                         for e in fields(sized["template"])["containers"][0]["env"]}
            self.assertEqual((sized["completions"], sized["parallelism"],
                              sized_env["RANGE_COUNT"]), (count, count, str(count)))
        parts = 6
        job = self.sized(parts)

        # The container script, pod by pod, on ranges the README's recipe made
        # and stored in the bucket, as a user without an account record whose
        # keys and aim come from the environment.
        self.service.create_bucket("src")
        self.service.create_bucket("dst")
        seed = os.path.join(self.work, "seed")
        make_tree(seed, {f"data/d{i % 5}/k{i:04d}": bytes([i % 256]) * (i % 50)
                         for i in range(1200)})
        make_tree(seed, {"other/outside": b"x"})
        r = self.run_cli("copy", "--recursive", seed, "lumo://src")
        self.assertEqual(r.status, 0, r.err)
        r = self.home.run_shell(
            "exec bash -euo pipefail -c " + shlex.quote(
                SPLIT.replace("--parts 8", f"--parts {parts}") +
                "\nlumocli object put --force --input ranges lumo://src/ranges/job.tsv"),
            cwd=self.work)
        self.assertEqual(r.status, 0, r.err)
        os.remove(os.path.join(self.home.aws, "credentials"))
        os.remove(os.path.join(self.home.aws, "config.json"))
        self.home.drop_account_record()
        pod_home = os.path.join(self.work, "pod-home")
        run_env = dict(env, ENDPOINT=self.service.endpoint, HOME=pod_home,
                       AWS_ACCESS_KEY_ID="AKIDLUMOTEST",
                       AWS_SECRET_ACCESS_KEY="lumo-test-secret-key")
        script = fields(fields(job)["template"])["containers"][0]["args"][0]
        run_env["RANGE_COUNT"] = str(parts)
        sent = []
        for index in range(parts):
            os.makedirs(pod_home)  # each pod its own empty directory
            self.service.clear_requests()
            r = self.home.run_shell(script, env=dict(run_env, JOB_COMPLETION_INDEX=str(index)))
            self.assertEqual(r.status, 0, (index, r.err))
            self.assertIn("the home directory is $HOME, " + pod_home, r.err)
            sent.append(sorted(q["path"] for q in self.service.requests() if q["method"] == "PUT"))
            subprocess.run(["rm", "-rf", pod_home], check=True)
        src = [k for k in self.keys("src") if k.startswith("data/")]
        self.assertEqual(self.keys("dst"), src)
        # Each pod copied its own share: no object twice, none left out.
        self.assertEqual(sorted(p for pod in sent for p in pod), [f"/dst/{k}" for k in src])
        self.assertTrue(all(len(pod) > 0 for pod in sent), [len(p) for p in sent])

        # An index past the ranges file, or a Job of another size, is an
        # error in every pod, never the whole run.
        os.makedirs(pod_home)
        for index, count, says in ((parts, parts, f"no range {parts} in"),
                                   (0, parts + 1, f"has {parts} ranges, the Job {parts + 1}")):
            with self.subTest(index=index, count=count):
                self.service.clear_requests()
                r = self.home.run_shell(script, env=dict(run_env, JOB_COMPLETION_INDEX=str(index),
                                                         RANGE_COUNT=str(count)))
                self.assertEqual(r.status, 1)
                self.assertIn(says, r.err)
                self.assertEqual([q["method"] for q in self.service.requests()], ["GET"])


if __name__ == "__main__":
    unittest.main()

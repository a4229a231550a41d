"""docs/range-job.yaml, the Kubernetes indexed Job of the README's "Many
machines": a valid Job of the right fields, whose container script, run here
for each completion index against the local lumo test service, syncs exactly
its range (there is no cluster here to run the Job itself).
"""

import os
import shutil
import unittest

from test_copy_command import CopyTestCase, make_tree
from test_many_machines import PAIRS

MANIFEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "range-job.yaml")

try:
    import yaml
except ImportError:  # PyYAML comes with the test service's packages
    yaml = None


@unittest.skipIf(yaml is None, "PyYAML is not installed")
class JobManifestTest(CopyTestCase):

    def load(self):
        with open(MANIFEST, encoding="utf-8") as f:
            docs = [d for d in yaml.safe_load_all(f) if d is not None]
        self.assertEqual(len(docs), 1)
        return docs[0]

    def test_an_indexed_job_that_takes_its_range_from_the_completion_index(self):
        job = self.load()
        self.assertEqual((job["apiVersion"], job["kind"]), ("batch/v1", "Job"))
        indexed_job = job["spec"]
        self.assertEqual(indexed_job["completionMode"], "Indexed")
        self.assertEqual(indexed_job["parallelism"], indexed_job["completions"])
        self.assertGreater(indexed_job["backoffLimitPerIndex"], 0)
        pod = indexed_job["template"]["spec"]
        self.assertEqual(pod["restartPolicy"], "Never")
        (container,) = pod["containers"]
        self.assertEqual(container["command"], ["sh", "-c"])
        script = container["args"][0]
        self.assertIn("JOB_COMPLETION_INDEX", script)
        env = {e["name"]: e["value"] for e in container["env"]}
        mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
        volumes = {v["name"]: v for v in pod["volumes"]}
        self.assertEqual(set(mounts), set(volumes))
        self.assertEqual(volumes["ranges"]["configMap"]["name"], "lumocli-ranges")
        self.assertEqual(env["RANGES_FILE"], mounts["ranges"] + "/ranges")
        self.assertEqual(volumes["lumo-secret"]["secret"]["secretName"], "lumocli-aws")
        self.assertEqual(env["LUMO_SECRET_DIR"], mounts["lumo-secret"])

        # The container script, pod by pod, on ranges the README's recipe made.
        parts = indexed_job["completions"]
        self.service.create_bucket("src")
        self.service.create_bucket("dst")
        seed = os.path.join(self.work, "seed")
        make_tree(seed, {f"data/d{i % 5}/k{i:04d}": bytes([i % 256]) * (i % 50)
                         for i in range(1200)})
        make_tree(seed, {"other/outside": b"x"})
        r = self.run_cli("copy", "--recursive", seed, "lumo://src")
        self.assertEqual(r.status, 0, r.err)
        r = self.home.run_shell(f"lumocli bucket split {env['SOURCE']} --parts {parts} > bounds\n"
                                + PAIRS, cwd=self.work)
        self.assertEqual(r.status, 0, r.err)
        secret = os.path.join(self.work, "secret")
        os.makedirs(secret)
        for name in ("credentials", "config.json"):
            shutil.copy(os.path.join(self.home.aws, name), secret)
        run_env = dict(env, RANGES_FILE=os.path.join(self.work, "ranges"), LUMO_SECRET_DIR=secret)
        sent = []
        for index in range(parts):
            self.service.clear_requests()
            r = self.home.run_shell(script, env=dict(run_env, JOB_COMPLETION_INDEX=str(index)))
            self.assertEqual(r.status, 0, (index, r.err))
            sent.append(sorted(q["path"] for q in self.service.requests() if q["method"] == "PUT"))
        src = [k for k in self.keys("src") if k.startswith("data/")]
        self.assertEqual(self.keys("dst"), src)
        # Each pod copied its own share: no object twice, none left out.
        self.assertEqual(sorted(p for pod in sent for p in pod), [f"/dst/{k}" for k in src])
        self.assertTrue(all(len(pod) > 0 for pod in sent), [len(p) for p in sent])

        # An index past the ranges file is an error, never the whole run.
        self.service.clear_requests()
        r = self.home.run_shell(script, env=dict(run_env, JOB_COMPLETION_INDEX=str(parts)))
        self.assertEqual(r.status, 1)
        self.assertIn(f"no range {parts} in", r.err)
        self.assertEqual(self.service.requests(), [])


if __name__ == "__main__":
    unittest.main()

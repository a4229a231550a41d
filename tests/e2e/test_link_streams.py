"""Large downloads follow the link: through bench/link_proxy.cc in front of
the local lumo test service, a link that caps each connection makes a
download open more streams, and a link whose total is the cap keeps them few.
The count is read from the debug line of each change."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY_SOURCE = os.path.join(HERE, "..", "..", "bench", "link_proxy.cc")
MIB = 1 << 20
SIZE = 80 * MIB  # above the threshold of 64 MiB: 16 ranges of 5 MiB
# "<location>: N streams, M before (R MiB/s)"
CHANGE = re.compile(r"^DEBUG lumo://bkt/big\.bin: (\d+) streams, (\d+) before", re.M)
# Ranges of 5 MiB, so that they outnumber the streams the links reward.
SIZES = {"LUMOCLI_PART_SIZE_MIB": "5"}


class LinkStreamsTest(harness.ServiceTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.build = tempfile.mkdtemp(prefix="lumocli-link-proxy-")
        cls.proxy_path = os.path.join(cls.build, "link_proxy")
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", cls.proxy_path, PROXY_SOURCE],
                       check=True, timeout=120)
        cls.data = os.urandom(MIB) * (SIZE // MIB)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.service.s3().create_bucket(Bucket="bkt")
        self.service.s3().put_object(Bucket="bkt", Key="big.bin", Body=self.data)
        self.work = tempfile.mkdtemp(prefix="lumocli-link-work-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def through_proxy(self, *link):
        """Points the home at a link_proxy with the given options."""
        proxy = subprocess.Popen(
            [self.proxy_path, "--target", str(self.service.port), "--delay-ms", "2", *link],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(proxy.wait, 10)
        self.addCleanup(proxy.kill)
        line = proxy.stdout.readline()
        self.assertTrue(line.startswith("port "), line)
        self.home.write_config(endpoint=f"http://127.0.0.1:{line.split()[1]}",
                               region="cn-east-1", debug=True)

    def counts(self, run):
        """The stream counts a run went through: the first, then each change."""
        changes = [(int(now), int(before)) for now, before in CHANGE.findall(run.err)]
        return ([changes[0][1]] if changes else []) + [now for now, _ in changes]

    def download(self):
        """Downloads the object whole; the stream counts the download went through."""
        down = self.run_cli("object", "get", "lumo://bkt/big.bin", "--output", "back.bin",
                            cwd=self.work, env=SIZES, timeout=120)
        self.assertEqual(down.status, 0, down.err[-3000:])
        with open(os.path.join(self.work, "back.bin"), "rb") as f:
            self.assertTrue(f.read() == self.data, "the file came back changed")
        return self.counts(down)

    def test_a_cap_per_connection_opens_more_streams(self):
        self.through_proxy("--rate-mib", "3")
        counts = self.download()
        # Each doubling doubles the rate: the count climbs past the start.
        self.assertGreaterEqual(max(counts, default=0), 8, counts)

    def test_a_cap_on_the_total_keeps_the_streams_few(self):
        self.through_proxy("--total-rate-mib", "24")
        counts = self.download()
        # A probe upwards gains nothing and is undone; a service slow to
        # answer may make one doubling pay, not more.
        self.assertLessEqual(max(counts, default=2), 8, counts)
        if counts:
            self.assertLessEqual(counts[-1], 4, counts)


if __name__ == "__main__":
    unittest.main()

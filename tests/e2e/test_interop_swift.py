"""The interoperability table against OpenStack Swift with s3api (Debian's
Swift 2.30), started once for the module."""

import contextlib
import unittest

import interop_table
from swift_service import Swift


class SwiftTest(interop_table.ServerInteropCase):

    @classmethod
    def start_server(cls):
        # One request carries at most 8 MiB: the 11 MiB object is copied in ranges.
        return Swift(max_file_size=8 << 20).start()

    @contextlib.contextmanager
    def ranged_copy_endpoint(self):
        yield self.server.endpoint

    def check_ranged_copy(self, key, run):
        # Swift's shortfall: it checks x-amz-copy-source-if-match against its
        # own ETag of a multipart object, not the one it shows, and refuses
        # the first part (412) although the source is unchanged. lumocli goes
        # on without the condition, says so, and checks the source at the end.
        self.assertEqual(run.status, 0, run.err)
        etag = self.s3.head_object(Bucket="interop", Key=key)["ETag"]
        self.assertEqual([m for level, m in run.messages if level in ("WARN", "ERROR")], [
            f"interop/{key}: the service refused the copy on condition of the source's ETag "
            f"{etag} although the source still has it; copying the parts without the "
            "condition and checking the source's ETag and size after the last part"], run.err)
        return True


if __name__ == "__main__":
    unittest.main()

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


if __name__ == "__main__":
    unittest.main()

"""Runs one end-to-end test module for CTest.

Exit status: 0 when every test passed, 1 when any failed, and 77 (the CTest
entry's SKIP_RETURN_CODE) when the module could not run here or any of its
tests was skipped, so that CTest reports a skip and never a pass.
"""

import sys
import unittest

import harness

SKIPPED = 77


def main(argv):
    if len(argv) != 2:
        print("usage: run_module.py MODULE", file=sys.stderr)
        return 2
    if not harness.namespaces_available():
        print("skipped: no user and mount namespace can be made here (unshare -rm), and runs "
              "need a private /etc/passwd", file=sys.stderr)
        return SKIPPED
    program = unittest.main(module=argv[1], argv=[argv[0], "-v"], exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print(f"skipped: {test.id()}: {reason}", file=sys.stderr)
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

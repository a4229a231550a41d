"""A short tour of lumocli in a scratch home directory (see scripts/demo.sh)."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402


def show(home, *args):
    print("\n$ lumocli " + " ".join(args), flush=True)
    r = home.run(*args)
    sys.stdout.write(r.out)
    sys.stdout.write(r.err)
    print(f"[exit status {r.status}]", flush=True)
    return r


def main():
    if not harness.namespaces_available():
        sys.exit("demo: needs mount namespaces (unshare -m) to give lumocli a scratch home")
    home = harness.Home()
    try:
        print(f"scratch home: {home.path}")
        show(home, "--help")
        show(home, "--version")
        show(home, "config", "switch", "cn-north-1")
        show(home, "config", "current")
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

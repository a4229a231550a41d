#!/usr/bin/env python3
"""The pinned versions of requirements.txt against the installed packages.

The test service replaces private parts of moto and werkzeug (werkzeug's
LimitedStream reads its `_stream`; moto's FakeMultipart.complete is rewritten),
which another release may change without notice: the service starts only on the
versions it was written against. Run as a script (scripts/setup.sh does), it
prints what differs and exits 1.
"""

import importlib.metadata
import os
import re
import sys

REQUIREMENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "requirements.txt")
PIN = re.compile(r"^([A-Za-z0-9_.-]+)(?:\[[^\]]*\])?==(\S+)$")


def pinned(path=REQUIREMENTS):
    """{package: version} of the `name==version` lines of requirements.txt."""
    pins = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            match = PIN.match(line)
            if not match:
                raise ValueError(f"{path}: not a pinned requirement: {line!r}")
            pins[match.group(1)] = match.group(2)
    return pins


def mismatches(pins=None):
    """One line for each pinned package that is missing or of another version."""
    problems = []
    for name, want in (pins if pins is not None else pinned()).items():
        try:
            have = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            problems.append(f"{name} {want} is pinned, but {name} is not installed")
            continue
        if have != want:
            problems.append(f"{name} {want} is pinned, but {name} {have} is installed")
    return problems


def check_or_exit(program):
    """Exits with status 1 and says what differs unless every pin holds."""
    problems = mismatches()
    if problems:
        sys.stderr.write(
            f"{program}: the test service runs only on the package versions it was written "
            f"against ({REQUIREMENTS}), for {sys.executable}:\n" +
            "".join(f"  {p}\n" for p in problems) +
            f"  install them with: {sys.executable} -m pip install -r {REQUIREMENTS}\n")
        sys.exit(1)


if __name__ == "__main__":
    check_or_exit(os.path.basename(sys.argv[0]))

#!/usr/bin/env python3
"""Checks that every include of the C++ tree follows the direction of its rooms.

platform/ knows nothing of lumo; each role of library/ may include only the
roles below it (the same table library/CMakeLists.txt links by); main/ may
include everything but the test doubles. Tests (*_test.cc, library/testing/)
may include anything. Prints each include against the direction and exits 1
when there is one.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# role -> the roles it may include besides its own
BELOW = {
    "platform": set(),
    "base": {"platform"},
    "config": {"base", "platform"},
    "subresources": {"config", "base", "platform"},
    "transfer": {"base", "platform"},
    "copy": {"transfer", "base", "platform"},
    "sync": {"transfer", "base", "platform"},
    "commands": {"sync", "copy", "transfer", "subresources", "config", "base", "platform"},
    "main": {"commands", "sync", "copy", "transfer", "subresources", "config", "base",
             "platform"},
}
LIBRARY_ROOMS = {"config", "subresources", "transfer", "copy", "sync", "commands", "testing"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def role_of(path):
    """The role of a file or include path relative to the root, or None."""
    parts = path.split("/")
    if parts[0] in ("platform", "main"):
        return parts[0]
    if parts[0] == "library":
        return parts[1] if len(parts) > 2 and parts[1] in LIBRARY_ROOMS else "base"
    return None


def main():
    wrong = []
    for top in ("platform", "library", "main"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for name in sorted(names):
                if not name.endswith((".cc", ".h")) or name.endswith("_test.cc"):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                role = role_of(rel)
                if role == "testing":
                    continue
                with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    target = role_of(included)
                    if target is None or target == role or target in BELOW[role]:
                        continue
                    wrong.append(f"{rel}: {role} includes {included} ({target})")
    for line in wrong:
        print(line)
    if wrong:
        print(f"{len(wrong)} includes against the direction", file=sys.stderr)
        return 1
    print("every include follows the direction")
    return 0


if __name__ == "__main__":
    sys.exit(main())

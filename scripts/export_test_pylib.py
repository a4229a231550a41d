"""Copies the Python packages of the local lumo test service into one directory.

Run by the Python that has them installed (scripts/setup.sh runs it with the
python3 on PATH). The test service runs on the directory alone, without any
site-packages (tests/server/pinned_python.py), so that nothing else installed
changes it; and the copy lets another interpreter of the same version, such as
/usr/bin/python3, run the tests: that is how the end-to-end tests run as a user
who cannot read the installing Python's own site-packages (one under /root, say).

What is copied is the dependency closure of ROOTS as the installed
distributions declare it (markers evaluated for this interpreter), file by file
from each distribution's RECORD, byte code included. A MANIFEST file names the
distributions and versions copied; when it already matches, nothing is done.

usage: python3 export_test_pylib.py DIR
"""

import importlib.metadata
import os
import re
import shutil
import sys

try:
    from packaging.requirements import Requirement
except ImportError:  # pip carries its own copy; every pip-installed Python has it
    from pip._vendor.packaging.requirements import Requirement

# What tests/server imports: moto's S3 backend and server app (the server needs
# flask and flask-cors, which moto lists only under its all-services "server"
# extra), werkzeug (flask's WSGI toolkit), boto3/botocore for seeding and signing, and
# cryptography for the certificate authority of the TLS front.
ROOTS = ["moto[s3]", "flask", "flask-cors", "werkzeug", "boto3", "botocore", "cryptography"]


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def closure(roots):
    """{canonical name: Distribution} of roots and everything they require."""
    found = {}
    pending = [Requirement(r) for r in roots]
    seen = set()
    while pending:
        req = pending.pop()
        key = (canonical(req.name), tuple(sorted(req.extras)))
        if key in seen:
            continue
        seen.add(key)
        try:
            dist = importlib.metadata.distribution(req.name)
        except importlib.metadata.PackageNotFoundError:
            sys.exit(f"export_test_pylib: {req.name} is not installed for {sys.executable}")
        found[canonical(req.name)] = dist
        for text in dist.requires or []:
            sub = Requirement(text)
            if sub.marker is None:
                pending.append(sub)
                continue
            # An extra's requirement counts only when that extra was asked for.
            extras = req.extras or {""}
            if any(sub.marker.evaluate({"extra": e}) for e in extras):
                pending.append(sub)
    return found


def copy_distribution(dist, dest):
    """Copies the files of dist that live in its site-packages directory."""
    base = os.path.realpath(str(dist.locate_file("")))
    if dist.files is None:
        sys.exit(f"export_test_pylib: {dist.metadata['Name']} has no RECORD to copy from")
    for rel in dist.files:
        src = os.path.realpath(str(dist.locate_file(rel)))
        if not src.startswith(base + os.sep) or not os.path.isfile(src):
            continue  # console scripts outside site-packages, stale entries
        target = os.path.join(dest, os.path.relpath(src, base))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target)  # keeps mtimes, so the copied byte code stays valid


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    dest = os.path.abspath(argv[1])
    dists = closure(ROOTS)
    manifest = "".join(f"{name}=={dists[name].version}\n" for name in sorted(dists))
    manifest = f"python {sys.version_info.major}.{sys.version_info.minor}\n" + manifest
    manifest_path = os.path.join(dest, "MANIFEST")
    try:
        with open(manifest_path, encoding="utf-8") as f:
            if f.read() == manifest:
                return 0
    except FileNotFoundError:
        pass
    # Built next to the destination and swapped in, so a failed run leaves no half copy.
    staging = dest + ".new"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    for name in sorted(dists):
        copy_distribution(dists[name], staging)
    with open(os.path.join(staging, "MANIFEST"), "w", encoding="utf-8") as f:
        f.write(manifest)
    shutil.rmtree(dest, ignore_errors=True)
    os.rename(staging, dest)
    print(f"export_test_pylib: copied {len(dists)} distributions to {dest}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

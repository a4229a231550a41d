"""A short tour of lumocli against the bundled local lumo test service, in a
scratch home directory (see scripts/demo.sh)."""

import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))

import harness  # noqa: E402
from lumo_service import LumoService  # noqa: E402


def show(home, *args, cwd=None):
    print("\n$ lumocli " + " ".join(args), flush=True)
    r = home.run(*args, cwd=cwd)
    sys.stdout.write(r.out)
    sys.stdout.write(r.err)
    print(f"[exit status {r.status}]", flush=True)
    return r


def main():
    if not harness.namespaces_available():
        sys.exit("demo: needs mount namespaces (unshare -m) to give lumocli a scratch home")
    home = harness.Home()
    try:
        with LumoService() as service:
            print(f"scratch home: {home.path}\nlocal lumo test service: {service.endpoint}")
            show(home, "--version")
            show(home, "config", "switch", "cn-north-1")
            # Point the configuration at the local service instead of the real one.
            home.write_config(endpoint=service.endpoint, region="cn-east-1")
            show(home, "config", "current")
            show(home, "config", "update")
            show(home, "bucket", "new", "demo-photos", "--storage", "line")
            show(home, "bucket", "info", "demo-photos")
            show(home, "list")
            work = tempfile.mkdtemp(dir=home.root)
            for rel, text in [("site/index.html", "<h1>hello</h1>\n"),
                              ("site/css/main.css", "h1 { color: teal }\n")]:
                os.makedirs(os.path.dirname(os.path.join(work, rel)), exist_ok=True)
                with open(os.path.join(work, rel), "w") as f:
                    f.write(text)
            show(home, "copy", "--recursive", "site", "lumo://demo-photos", cwd=work)
            show(home, "object", "put", "lumo://demo-photos/notes.txt", "--content", "hi there")
            show(home, "bucket", "list", "demo-photos", "--max-keys", "100", "--delimiter", "/")
            show(home, "object", "get", "lumo://demo-photos/css/main.css")
            show(home, "copy", "lumo://demo-photos", "downloaded", cwd=work)
            # A backup kept in step: after an edit, the next sync sends only that file.
            show(home, "sync", "site", "lumo://demo-photos/backup/", cwd=work)
            with open(os.path.join(work, "site/index.html"), "a") as f:
                f.write("<p>edited</p>\n")
            show(home, "sync", "--delete", "site", "lumo://demo-photos/backup/", cwd=work)
            show(home, "stats", "--start", "20261201", "--end", "20261215")
            show(home, "bucket", "clean", "demo-photos", "--prefix", "css/")
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()

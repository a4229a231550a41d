"""Runs started with standard input, output or error closed: the null device
takes the closed descriptor, so no connection or file does; an upload from a
closed standard input and a download to a closed standard output are refused."""

import os
import unittest

import harness

DATA = os.urandom(300 * 1024) + b"end"
PUT_CLOSED = ("WARN", "standard input is closed: --input - uploads what a pipe or a redirection "
                      "gives, as in: tar c dir | lumocli object put --input - "
                      "lumo://bucket/dir.tar")
GET_CLOSED = ("ERROR", "io.Copy(os.Stdout, lumo://bkt/k): standard output is closed: the object "
                       "has nowhere to go; name a file with --output")


def closing(fd):
    """A preexec_fn that closes descriptor fd in the child before lumocli starts."""
    return lambda: os.close(fd)


class ClosedStdStreamsTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.s3 = self.service.s3()
        self.service.create_bucket("bkt")
        self.s3.put_object(Bucket="bkt", Key="k", Body=DATA)
        self.work = os.path.join(self.home.root, "work")
        os.makedirs(self.work)
        self.source = os.path.join(self.work, "source")
        with open(self.source, "wb") as f:
            f.write(DATA)

    def sent(self):
        return [(q["method"], q["path"], q["status"]) for q in self.service.requests()
                if not q["headers"].get("user-agent", "").startswith("Boto3")]

    def test_each_command_with_each_descriptor_closed(self):
        target = os.path.join(self.work, "got")
        # (label, arguments, descriptor closed, standard input, expected
        # status, expected requests, what must hold afterwards)
        cases = []
        for fd in (0, 1, 2):
            put_ok = fd != 0
            cases += [
                ("object put --input -", ["object", "put", "--force", "--input", "-",
                                          "lumo://bkt/put"], fd, DATA if fd else None,
                 0 if put_ok else 1, [("PUT", "/bkt/put", 200)] if put_ok else [],
                 ("object", "put") if put_ok else None),
                ("object get", ["object", "get", "lumo://bkt/k"], fd, None,
                 1 if fd == 1 else 0, [] if fd == 1 else [("GET", "/bkt/k", 200)],
                 ("stdout",) if fd != 1 else None),
                ("copy down", ["copy", "lumo://bkt/k", target], fd, None, 0,
                 [("HEAD", "/bkt/k", 200), ("GET", "/bkt/k", 200)], ("file",)),
                ("copy up", ["copy", self.source, "lumo://bkt/up"], fd, None, 0,
                 [("HEAD", "/bkt/up", 404), ("PUT", "/bkt/up", 200)], ("object", "up")),
            ]
        for label, args, fd, stdin, status, requests, holds in cases:
            with self.subTest(label, closed=fd):
                if os.path.exists(target):
                    os.remove(target)
                for key in ("put", "up"):
                    self.s3.delete_object(Bucket="bkt", Key=key)
                self.service.clear_requests()
                r = self.run_cli(*args, stdin=stdin, preexec_fn=closing(fd), timeout=60)
                self.assertEqual(r.status, status, r.err)
                # Only the requests of the command, each whole: no request
                # read its own socket, and no socket received a body.
                sent = self.sent()
                self.assertEqual(sent, requests, r.err)
                if fd == 2:
                    self.assertEqual(r.stderr, b"")
                if holds is None:
                    want = PUT_CLOSED if label.startswith("object put") else GET_CLOSED
                    self.assertEqual(r.messages[-1], want, r.err)
                    self.assertEqual(r.stdout, b"")
                elif holds[0] == "object":
                    self.assertTrue(self.s3.get_object(Bucket="bkt", Key=holds[1])[
                        "Body"].read() == DATA, label)
                elif holds[0] == "stdout":
                    self.assertTrue(r.stdout == DATA, label)
                else:
                    with open(target, "rb") as f:
                        self.assertTrue(f.read() == DATA, label)

    def test_empty_input_that_is_open_is_still_an_empty_object(self):
        # The null device and an empty pipe, open as standard input, upload
        # an empty object as before: only a closed one is refused.
        with open(os.devnull, "rb") as null:
            for label, stdin in (("null device", null), ("empty pipe", b"")):
                with self.subTest(label):
                    r = self.run_cli("object", "put", "--force", "--input", "-",
                                     "lumo://bkt/empty", stdin=stdin)
                    self.assertEqual(r.status, 0, r.err)
                    self.assertEqual(self.s3.get_object(Bucket="bkt", Key="empty")[
                        "Body"].read(), b"")


if __name__ == "__main__":
    unittest.main()

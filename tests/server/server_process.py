"""A test server in a process group of its own: waiting for it to come up,
and stopping it. Shared by the handles of the servers the tests start."""

import ctypes
import os
import selectors
import signal
import socket
import subprocess
import time

STOP_TIMEOUT_SECONDS = 5.0


def read_stdout_until(process, deadline, find, error):
    """Reads the process's standard output until find(bytes so far) returns
    something other than None, and returns that. Raises error(text) when the
    deadline passes or the process ends first."""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    buffered = b""
    try:
        while True:
            found = find(buffered)
            if found is not None:
                return found
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise error(f"nothing expected on its output in time: {buffered!r}")
            if not selector.select(remaining):
                continue
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                raise error(f"exited ({process.wait()}) before it was up: {buffered!r}")
            buffered += chunk
    finally:
        selector.close()


def wait_answering(process, deadline, probe, error):
    """Calls probe until it raises no OSError (nor error); raises error when
    the deadline passes or the process ends first."""
    while True:
        try:
            probe()
            return
        except (OSError, error):
            if time.monotonic() > deadline or process.poll() is not None:
                raise error("the server does not answer") from None
            time.sleep(0.05)


def stop_process_group(process):
    """SIGTERM to the process's group, a bounded wait, then SIGKILL."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(STOP_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(STOP_TIMEOUT_SECONDS)


def die_with_parent():
    """A preexec_fn: the child gets SIGKILL when the process that started it
    dies, so that a test killed midway leaves no server behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_ports(count):
    """count distinct loopback ports that were free a moment ago."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()

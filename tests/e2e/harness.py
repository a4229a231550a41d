"""Runs the built lumocli as a user would, in a fresh temporary home.

The program takes its home directory from the account record, not from $HOME,
so each run binds a copy of /etc/passwd, whose entry for the current user
points at the test's home, over the real one. That needs no privilege: a user
namespace maps the caller to root long enough to make the private mount, and a
nested one maps back to the caller's own uid and gid, so the program runs with
the caller's identity. Where no namespace can be made, run_module.py reports
the module as skipped to CTest instead of touching the real home.
"""

import dataclasses
import fcntl
import json
import os
import re
import resource
import selectors
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))

LUMOCLI = os.environ.get("LUMOCLI", os.path.join(HERE, "..", "..", "build", "main", "lumocli"))

LEVEL_COLOURS = {"INFO": 36, "WARN": 33, "ERROR": 35, "FATAL": 31}
LOG_LINE = re.compile(
    r"\x1b\[0;(\d+)m(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) - \[([A-Za-z]+)\] - (.*?)\x1b\[0m", re.S)

CREDENTIALS = "[default]\naws_access_key_id = {key}\naws_secret_access_key = {secret}\n"

_namespaces_ok = None


# The wrapper every run goes through: an outer user and mount namespace in
# which the caller is root, then the nested namespace of the caller's identity.
_UNSHARE = ["unshare", "-rm", "--propagation", "private"]


def _as_caller(program):
    """The command that runs program (a word list) as the caller inside the namespaces."""
    return ["unshare", f"--map-user={os.getuid()}", f"--map-group={os.getgid()}", *program]


def namespaces_available():
    """True when the private account record can be set up without privilege."""
    global _namespaces_ok
    if _namespaces_ok is None:
        try:
            cmd = [*_UNSHARE, "sh", "-c", 'mount -t tmpfs probe /tmp && exec "$@"', "sh",
                   *_as_caller(["id", "-u"])]
            p = subprocess.run(cmd, capture_output=True, timeout=10)
            _namespaces_ok = p.returncode == 0 and p.stdout.strip() == str(os.getuid()).encode()
        except (OSError, subprocess.TimeoutExpired):
            _namespaces_ok = False
    return _namespaces_ok


def file_size_limit(limit):
    """A preexec_fn for Home.run: writes past limit bytes fail with EFBIG (the
    signal that would otherwise end the process is ignored)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def closed_port():
    """A loopback port that nothing listens on (free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclasses.dataclass
class LogLine:
    level: str
    message: str
    colour: int
    timestamp: str


@dataclasses.dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    @property
    def logs(self):
        """The log lines on standard error, each checked for its colour."""
        lines = []
        for m in LOG_LINE.finditer(self.err):
            colour, ts, level, msg = int(m.group(1)), m.group(2), m.group(3), m.group(4)
            if level in LEVEL_COLOURS and LEVEL_COLOURS[level] != colour:
                raise AssertionError(f"level {level} written in colour {colour}: {m.group(0)!r}")
            if not msg.endswith("\n"):
                raise AssertionError(f"log line without its line break: {m.group(0)!r}")
            lines.append(LogLine(level, msg[:-1], colour, ts))
        return lines

    @property
    def messages(self):
        """(level, message) of every log line, in order."""
        return [(l.level, l.message) for l in self.logs]

    @property
    def raw_err(self):
        """Standard error with the log lines taken out: what was written straight to it."""
        return LOG_LINE.sub("", self.err)


def curl_get(url):
    """(HTTP status, body) of a plain GET of url by curl, without credentials."""
    p = subprocess.run(["curl", "-sS", "-g", "-o", "-", "-w", "\n%{http_code}", url],
                       capture_output=True, timeout=30, check=True)
    body, _, status = p.stdout.rpartition(b"\n")
    return int(status), body


def set_terminal_size(fd, columns, rows):
    """Gives the terminal fd is on that many columns and rows."""
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class TerminalRun:
    """lumocli running with standard error on a pseudo-terminal of its own,
    as Home.start_on_terminal starts it: `terminal` holds every byte the
    terminal has received so far, as written (no output processing)."""

    def __init__(self, process, master):
        self.process = process
        self.terminal = b""
        self._stdout = b""
        self._master = master
        self._selector = selectors.DefaultSelector()
        self._selector.register(master, selectors.EVENT_READ)
        self._selector.register(process.stdout, selectors.EVENT_READ)

    def _pump(self, timeout):
        """Reads what arrives within timeout; False once all output has ended."""
        if not self._selector.get_map():
            return False
        for key, _ in self._selector.select(timeout):
            try:
                data = os.read(key.fd, 65536)
            except OSError:  # EIO: every copy of the terminal side is closed
                data = b""
            if not data:
                self._selector.unregister(key.fileobj)
            elif key.fd == self._master:
                self.terminal += data
            else:
                self._stdout += data
        return bool(self._selector.get_map())

    def wait_for(self, predicate, timeout=30):
        """Reads until predicate(terminal bytes) holds: True, or False at the
        end of the output or after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not predicate(self.terminal):
            left = deadline - time.monotonic()
            if left <= 0 or not self._pump(min(left, 0.05)):
                return predicate(self.terminal)
        return True

    def resize(self, columns, rows=24):
        """Resizes the terminal and tells the program, as a terminal emulator
        would (it is no session's controlling terminal, so the kernel does not)."""
        set_terminal_size(self._master, columns, rows)
        self.process.send_signal(signal.SIGWINCH)

    def finish(self, timeout=120):
        """Reads to the end and waits for the program; a Run whose stderr is
        what the terminal received."""
        deadline = time.monotonic() + timeout
        while self._pump(max(0.0, min(0.05, deadline - time.monotonic()))):
            if time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError(f"lumocli still running after {timeout} s")
        self.process.wait(timeout=max(1.0, deadline - time.monotonic()))
        self._selector.close()
        os.close(self._master)
        self.process.stdout.close()
        return Run(self.process.returncode, self._stdout, self.terminal)

    def kill(self):
        """Ends a run left behind by a failed test."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Home:
    """A temporary home directory with .aws/credentials."""

    def __init__(self, credentials=True, key="AKIDLUMOTEST", secret="lumo-test-secret-key"):
        self.root = tempfile.mkdtemp(prefix="lumocli-e2e-")
        self.path = os.path.join(self.root, "home")
        self.aws = os.path.join(self.path, ".aws")
        os.makedirs(self.aws)
        if credentials:
            self.write(".aws/credentials", CREDENTIALS.format(key=key, secret=secret))
        self._passwd = os.path.join(self.root, "passwd")
        self._write_passwd()
        # Variables every run of this home gets unless its env says otherwise.
        self.env_defaults = {}
        # The private mounts each run makes: the account records ($0).
        self._bind = 'mount --bind "$0" /etc/passwd'

    def _write_passwd(self, account=True):
        uid = str(os.getuid())
        out = []
        with open("/etc/passwd", encoding="utf-8") as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if len(fields) >= 7 and fields[2] == uid:
                    if not account:
                        continue
                    fields[5] = self.path
                out.append(":".join(fields) + "\n")
        with open(self._passwd, "w", encoding="utf-8") as f:
            f.writelines(out)

    def drop_account_record(self):
        """Runs of this home from now on find no account record for the user
        (as a container run under an arbitrary user id): only $HOME is left.
        The name service is held to the file, since systemd's module makes up
        records for root and nobody."""
        self._write_passwd(account=False)
        nsswitch = os.path.join(self.root, "nsswitch.conf")
        with open(nsswitch, "w", encoding="utf-8") as f:
            f.write("passwd: files\ngroup: files\nhosts: files dns\n")
        self._bind += f" && mount --bind {shlex.quote(nsswitch)} /etc/nsswitch.conf"

    def write(self, rel, text, mode="w"):
        p = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, mode) as f:
            f.write(text)
        return p

    def read(self, rel):
        with open(os.path.join(self.path, rel), encoding="utf-8") as f:
            return f.read()

    def exists(self, rel):
        return os.path.lexists(os.path.join(self.path, rel))

    def write_config(self, **values):
        """Writes .aws/config.json holding exactly the given keys."""
        return self.write(".aws/config.json", json.dumps(values, indent=4))

    def config(self):
        return json.loads(self.read(".aws/config.json"))

    def run(self, *args, cwd=None, env=None, timeout=120, tmpfs=None, preexec_fn=None,
            stdin=None):
        """Runs lumocli with the given arguments; returns a Run.

        stdin: bytes written to the program's standard input through a pipe,
        or an open file (or descriptor) it reads; the null device when None.

        tmpfs=(dir, size) mounts a file system of that size (such as "64k")
        holding a copy of the existing directory dir over it, for this run
        only, to fill it up; afterwards its content is copied to dir + ".after"
        for the test to look at.
        preexec_fn runs in the child before the program (resource limits)."""
        clean_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        clean_env["HOME"] = self.path
        clean_env["TZ"] = "UTC"  # stable local times in logs, file names and config times
        clean_env.update(self.env_defaults)
        if env:
            clean_env.update(env)
        script = self._bind + ' && exec "$@"'
        if tmpfs:
            mount_dir, size = tmpfs
            q_dir, q_after = shlex.quote(mount_dir), shlex.quote(mount_dir + ".after")
            script = (f'{self._bind} && seed=$(mktemp -d) && '
                      f'cp -a {q_dir}/. "$seed"/ && '
                      f'mount -t tmpfs -o size={shlex.quote(size)} lumo-test {q_dir} && '
                      f'cp -a "$seed"/. {q_dir}/ && rm -rf "$seed" && '
                      f'{{ "$@"; rc=$?; mkdir -p {q_after} && cp -a {q_dir}/. {q_after}/; '
                      f'exit $rc; }}')
        cmd = [*_UNSHARE, "sh", "-c", script, self._passwd, *_as_caller([LUMOCLI, *args])]
        feed = {"input": stdin} if isinstance(stdin, bytes) else {
            "stdin": subprocess.DEVNULL if stdin is None else stdin}
        p = subprocess.run(cmd, capture_output=True, cwd=cwd or self.path, env=clean_env,
                           timeout=timeout, preexec_fn=preexec_fn, **feed)
        return Run(p.returncode, p.stdout, p.stderr)

    def run_shell(self, script, cwd=None, env=None, timeout=300):
        """Runs a sh script as run() runs lumocli (this home, the caller's
        identity), with the built lumocli first on PATH: for recipes that
        start lumocli through other programs, such as GNU parallel."""
        clean_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        clean_env.update(HOME=self.path, TZ="UTC", **self.env_defaults)
        clean_env["PATH"] = os.path.dirname(os.path.abspath(LUMOCLI)) + os.pathsep + \
            clean_env.get("PATH", "/usr/bin:/bin")
        if env:
            clean_env.update(env)
        cmd = [*_UNSHARE, "sh", "-c", self._bind + ' && exec "$@"',
               self._passwd, *_as_caller(["sh", "-c", script])]
        p = subprocess.run(cmd, capture_output=True, cwd=cwd or self.path, env=clean_env,
                           timeout=timeout)
        return Run(p.returncode, p.stdout, p.stderr)

    def wrapped(self, program):
        """The command that runs program (a word list) as run() runs lumocli:
        the caller's identity, this home's account record. For root, a mount
        namespace alone: no user namespace, so that the program keeps what
        root may do there (setgroups, which a user namespace refuses)."""
        if os.getuid() == 0:
            return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    self._bind + ' && exec "$@"', self._passwd, *program]
        return [*_UNSHARE, "sh", "-c", self._bind + ' && exec "$@"', self._passwd,
                *_as_caller(program)]

    def start(self, *args, cwd=None, env=None, stdin=None):
        """Starts lumocli as run() does, without waiting for it: a Popen with
        piped output, which receives the signals sent to it. stdin: as for
        Popen (subprocess.PIPE gives p.stdin to write to); inherited when None."""
        run_env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        run_env.update(HOME=self.path, TZ="UTC", **self.env_defaults)
        run_env.update(env or {})
        env = run_env
        cmd = [*_UNSHARE, "sh", "-c", self._bind + ' && exec "$@"',
               self._passwd, *_as_caller([LUMOCLI, *args])]
        return subprocess.Popen(cmd, cwd=cwd or self.path, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=stdin)

    def start_on_terminal(self, *args, cwd=None, env=None, columns=80, rows=24):
        """Starts lumocli as start() does, but with standard error on a new
        pseudo-terminal of that size, TERM=xterm and LUMOCLI_NO_PROGRESS unset
        unless env says otherwise (a None value unsets); standard output is a
        pipe and standard input /dev/null. The terminal passes bytes through
        as written (no output processing). Returns a TerminalRun."""
        run_env = {k: v for k, v in os.environ.items()
                   if not k.startswith("AWS_") and k != "LUMOCLI_NO_PROGRESS"}
        run_env.update(HOME=self.path, TZ="UTC", TERM="xterm", **self.env_defaults)
        for name, value in (env or {}).items():
            if value is None:
                run_env.pop(name, None)
            else:
                run_env[name] = value
        master, slave = os.openpty()
        try:
            set_terminal_size(slave, columns, rows)
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            cmd = [*_UNSHARE, "sh", "-c", self._bind + ' && exec "$@"',
                   self._passwd, *_as_caller([LUMOCLI, *args])]
            process = subprocess.Popen(cmd, cwd=cwd or self.path, env=run_env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=slave)
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        return TerminalRun(process, master)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class TestCase(unittest.TestCase):
    """A test with a fresh home per test; skips where namespaces are unavailable."""

    credentials = True
    # Attempts a request may take (AWS_MAX_ATTEMPTS) in this class's runs;
    # None: the program's default. Classes that count the requests of a
    # fault pin 2, one retry.
    max_attempts = None

    def setUp(self):
        if not namespaces_available():
            # run_module.py reports this to CTest as a skip before any test runs.
            self.fail("user and mount namespaces unavailable: runs need a private /etc/passwd")
        if not os.path.exists(LUMOCLI):
            self.fail(f"lumocli not built at {LUMOCLI}")
        self.home = Home(credentials=self.credentials)
        self.addCleanup(self.home.cleanup)
        if self.max_attempts is not None:
            self.home.env_defaults["AWS_MAX_ATTEMPTS"] = str(self.max_attempts)

    def run_cli(self, *args, **kw):
        return self.home.run(*args, **kw)

    def assertLogs_(self, run, expected):
        """Checks the (level, message) log lines of a run."""
        self.assertEqual(run.messages, expected, run.err)


class ServiceTestCase(TestCase):
    """A test with the local lumo test service, started once per class."""

    service = None

    @classmethod
    def setUpClass(cls):
        from lumo_service import LumoService
        if not namespaces_available():
            return
        cls.service = LumoService()
        cls.service.start()

    @classmethod
    def tearDownClass(cls):
        if cls.service is not None:
            cls.service.stop()
            cls.service = None

    def setUp(self):
        super().setUp()
        self.service.reset(wipe=True)
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1")

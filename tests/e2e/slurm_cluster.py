"""A one-node Slurm cluster on loopback for the end-to-end tests: munged,
slurmctld and slurmd from Debian's packages, each in the private namespace of
a test Home (so that jobs see its account record), with every file they write
in one temporary directory, and nothing left running after stop().

It runs as any user, root or not: the daemons run as the caller (SlurmUser and
SlurmdUser are the caller's name), and jobs are the caller's own.
"""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from server_process import free_ports

DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol")

CONFIG = """ClusterName=lumo
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={dir}/munge/socket,cred_expire=5
StateSaveLocation={dir}/state
SlurmdSpoolDir={dir}/spool
SlurmctldPidFile={dir}/slurmctld.pid
SlurmdPidFile={dir}/slurmd.pid
SlurmctldLogFile={dir}/log/slurmctld.log
SlurmdLogFile={dir}/log/slurmd.log
PlugStackConfig={dir}/plugstack.conf
ProctrackType=proctrack/pgid
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1
MpiDefault=none
JobRequeue=1
ReturnToService=2
KillWait=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
NodeName=lumo1 NodeAddr=127.0.0.1 NodeHostname={host} CPUs=8 RealMemory=2048 State=UNKNOWN
PartitionName=lumo Nodes=lumo1 Default=YES MaxTime=INFINITE State=UP
"""


# The daemons live in /usr/sbin, which an unprivileged user's PATH may lack.
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", "/usr/bin:/bin"), "/usr/sbin", "/sbin"])


def missing_programs():
    """The Slurm and munge programs this machine lacks (scripts/setup.sh installs them)."""
    return [p for p in DAEMONS if shutil.which(p, path=SEARCH_PATH) is None]


class SlurmCluster:
    """One controller and one node, started in the namespace of home."""

    def __init__(self, home):
        self.home = home
        self.dir = tempfile.mkdtemp(prefix="lumocli-slurm-", dir=home.root)
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        # munged wants its socket's directory searchable by all (and not
        # writable by others), up to the root.
        for path in (self.dir, os.path.join(self.dir, "munge")):
            os.chmod(path, 0o711)
        ctld_port, slurmd_port = free_ports(2)
        self.conf = os.path.join(self.dir, "slurm.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(ctld_port=ctld_port, slurmd_port=slurmd_port,
                                  user=_user_name(), dir=self.dir, host=os.uname().nodename))
        open(os.path.join(self.dir, "plugstack.conf"), "w", encoding="utf-8").close()
        key = os.path.join(self.dir, "munge", "key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(os.urandom(1024))
        self.env = {"SLURM_CONF": self.conf}
        self._daemons = []

    def _start(self, name, *args):
        argv = self.home.wrapped([shutil.which(name, path=SEARCH_PATH), *args])
        p = subprocess.Popen(argv, env=dict(os.environ, **self.env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True)
        self._daemons.append(p)
        return p

    def start(self, timeout=30):
        m = os.path.join(self.dir, "munge")
        self._start("munged", "--foreground", "--force", f"--key-file={m}/key", f"--socket={m}/socket",
                    f"--pid-file={m}/pid", f"--seed-file={m}/seed", f"--log-file={m}/log")
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join(m, "socket")):
            self._check_running(deadline, "munged")
        self._start("slurmctld", "-D", "-i")
        self._start("slurmd", "-D", "-N", "lumo1")
        while True:
            r = self.run("sinfo -h -o %T")
            if r.status == 0 and r.out.strip() == "idle":
                return
            self._check_running(deadline, "slurmd (sinfo: " + (r.out + r.err).strip() + ")")

    def _check_running(self, deadline, what):
        for p in self._daemons:
            if p.poll() is not None:
                raise RuntimeError(f"a Slurm daemon ended ({p.args[-1]}): "
                                   f"{p.stderr.read().decode(errors='replace')}{self.logs()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} not ready in time: {self.logs()}")
        time.sleep(0.1)

    def logs(self):
        out = []
        for name in ("log/slurmctld.log", "log/slurmd.log", "munge/log"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    out.append(f"== {name}\n" + "".join(f.readlines()[-15:]))
        return "\n".join(out)

    def run(self, script, env=None, timeout=60):
        """Runs a bash script in the home's namespace with this cluster's SLURM_CONF."""
        return self.home.run_shell("exec bash -euo pipefail -c " + shlex.quote(script),
                                   env=dict(self.env, **(env or {})), timeout=timeout)

    def wait_idle(self, timeout=60):
        """Waits until no job is pending or running; returns the seconds it took."""
        start = time.monotonic()
        while True:
            r = self.run("squeue -h -o %i")
            if r.status == 0 and not r.out.strip():
                return time.monotonic() - start
            if time.monotonic() - start > timeout:
                jobs = self.run("scontrol show jobs").out
                raise RuntimeError(f"jobs still queued: {r.out} {r.err}\n{jobs}\n{self.logs()}")
            time.sleep(0.2)

    def stop(self):
        self.run("scontrol shutdown || true", timeout=30)
        for p in reversed(self._daemons):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            if p.stderr:
                p.stderr.close()
        # Jobs' own processes (slurmstepd and what it started) end with slurmd;
        # none may outlive the cluster.
        for p in self._daemons:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._daemons = []


def _user_name():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name

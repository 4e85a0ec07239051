"""A Slurm cluster of its own for tests, on this machine.

`SlurmCluster.start()` starts munged with a key of its own, slurmctld and
one slurmd per node, all on 127.0.0.1 and on ports of their own, with a
slurm.conf, state, spool folders and logs in a private temporary folder.
Nothing of the system's /etc/slurm, /etc/munge or /run/munge is used, so
several clusters can run side by side, beside a real one too. Its default
partition is `test`; jobs sent to the partition `held` stay queued. It
returns once Slurm itself reports every node idle, and `stop()` ends every job and
daemon and removes the folder.

As root each daemon runs in a PID namespace of its own (unshare --pid
--kill-child --mount-proc), under a small first process that reaps the namespace's
orphans: when the daemon stops, the kernel ends every process it started,
so no job step outlives the cluster, and when the test process is killed,
the daemons go with it.

`running_cluster()` is one for a with-block, and the pytest fixture
`slurm_cluster` one shared by the tests of a module; both skip the test,
saying why, where Slurm cannot start here.
"""

import contextlib
import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "sinfo", "squeue", "scancel", "scontrol")

# Generous, for a machine under load: starting waits for Slurm's own word,
# these only bound how long a broken set-up can hold a test.
START_SECONDS = 120
COMMAND_SECONDS = 60
STOP_SECONDS = 30
PORT_ATTEMPTS = 3

# Slurm's commands take their defaults from these variables, and a test may
# itself run inside a Slurm job: none of them reaches this cluster.
CLIENT_VARIABLE_PREFIXES = ("SLURM_", "SBATCH_", "SALLOC_", "SRUN_", "SQUEUE_", "SINFO_", "SCONTROL_",
                            "SCANCEL_", "SACCT_")

# Each cluster's folder in TMPDIR (a name of its own: the clusters of an earlier version of this module,
# which held no lock, are not taken for dead).
FOLDER_PREFIX = "quorl-slurm-cluster."

# The partition whose jobs never start, for what a test does to queued jobs.
HELD_PARTITION = "held"

# Unix sockets live in the folder (munged's, and each job step's in the
# spool); their paths must fit in sun_path with room for the step's name.
LONGEST_ROOT = 64

# A PID namespace of its own, with a /proc of its own (what a sanitizer's leak check at a job's exit
# reads), whose processes all end with its first; that one ends when unshare does.
NAMESPACE = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]

# The first process of a daemon's PID namespace: it starts the daemon, passes SIGTERM on to it, and reaps
# the namespace's orphans (a job's processes whose parent ended, which Slurm waits for) until the daemon
# ends.
NAMESPACE_INIT = """
import os, signal, sys
daemon = os.fork()
if daemon == 0:
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
signal.signal(signal.SIGTERM, lambda *_: os.kill(daemon, signal.SIGTERM))
while True:
    pid, status = os.wait()
    if pid == daemon:
        code = os.waitstatus_to_exitcode(status)
        os._exit(code if code >= 0 else 128 - code)
"""


class CannotStart(Exception):
    """Why Slurm cannot run here; the fixture skips with it."""


class PortTaken(CannotStart):
    """A port chosen for a daemon was taken before the daemon bound it."""


class NotReady(Exception):
    """The daemons run but the cluster is not ready by the deadline: a fault to report, not a machine
    without Slurm, so the test fails instead of skipping."""


def free_ports(count):
    """Ports on 127.0.0.1 that were free a moment ago (a daemon may still lose one to a race, which the
    start sees and retries)."""
    probes = []
    try:
        for _ in range(count):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.bind(("127.0.0.1", 0))
            probes.append(probe)
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def own_folder():
    """A new private folder in TMPDIR and a descriptor that holds a lock on it for as long as this process
    lives; first removes the folders of clusters whose process died without stopping them. A folder gets
    its name only once it is locked, so that no other start takes it for a dead one."""
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        if name.startswith(FOLDER_PREFIX):
            remove_if_dead(os.path.join(tmp, name))
    born = tempfile.mkdtemp(prefix=FOLDER_PREFIX + "new.")
    lock = os.open(born, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    root = os.path.join(tmp, FOLDER_PREFIX + os.path.basename(born)[len(FOLDER_PREFIX + "new."):])
    os.rename(born, root)
    return root, lock


def remove_if_dead(folder):
    """Removes a cluster's folder that is this user's and that no live process holds a lock on."""
    try:
        lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return
    try:
        if os.fstat(lock).st_uid == os.geteuid() and not os.path.basename(folder).startswith(FOLDER_PREFIX + "new."):
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(folder, ignore_errors=True)
    except OSError:
        pass  # a live cluster's
    finally:
        os.close(lock)


def client_environment(conf):
    """The caller's environment with Slurm's own variables replaced by this cluster's slurm.conf."""
    env = {name: value for name, value in os.environ.items() if not name.startswith(CLIENT_VARIABLE_PREFIXES)}
    env["SLURM_CONF"] = conf
    return env


def pid_namespaces_work():
    """Whether this process may give each daemon a PID namespace of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    done = subprocess.run([*NAMESPACE, "true"], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=COMMAND_SECONDS, check=False)
    return done.returncode == 0


def slurm_conf(root, user, ctld_port, nodes, cpus):
    """slurm.conf of a cluster whose every file is under root; nodes maps each node's name to its port."""
    lines = [
        "ClusterName=quorltest",
        "SlurmctldHost=localhost(127.0.0.1)",
        f"SlurmctldPort={ctld_port}",
        f"SlurmUser={user}",
        f"SlurmdUser={user}",
        "AuthType=auth/munge",
        "CredType=cred/munge",
        f"AuthInfo=socket={root}/munge/socket",
        # Every daemon listens on 127.0.0.1 only, not on every address of the machine.
        "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny",
        f"StateSaveLocation={root}/state",
        f"SlurmdSpoolDir={root}/spool/%n",
        f"SlurmctldPidFile={root}/run/slurmctld.pid",
        f"SlurmdPidFile={root}/run/slurmd.%n.pid",
        # No cgroups, no accounting database, no MPI: plain processes in process groups.
        "ProctrackType=proctrack/pgid",
        "TaskPlugin=task/none",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "JobCompType=jobcomp/none",
        "MpiDefault=none",
        "SwitchType=switch/none",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_CPU",
        # The nodes have the CPUs named here, whatever the machine has.
        "SlurmdParameters=config_overrides",
        "ReturnToService=2",
        "MessageTimeout=30",
        "KillWait=5",
        # sbatch --wait asks every 2 s while a finished job's record stays this long, and every 8 s,
        # then 32, with the default of 300.
        "MinJobAge=5",
    ]
    for name, port in nodes.items():
        lines.append(f"NodeName={name} NodeHostname=localhost NodeAddr=127.0.0.1 Port={port} CPUs={cpus}"
                     " RealMemory=500 State=UNKNOWN")
    lines.append(f"PartitionName=test Nodes={','.join(nodes)} Default=YES MaxTime=INFINITE State=UP")
    # Jobs sent here wait in the queue until cancelled.
    lines.append(f"PartitionName={HELD_PARTITION} Nodes={','.join(nodes)} MaxTime=INFINITE State=DOWN")
    return "".join(line + "\n" for line in lines)


class SlurmCluster:
    """A running cluster: its folder, slurm.conf, the environment for Slurm's commands, and its nodes."""

    def __init__(self, nodes, cpus):
        self.cpus = cpus
        self.nodes = [f"q{i + 1}" for i in range(nodes)]
        self.root, self.lock = own_folder()
        self.conf = os.path.join(self.root, "slurm.conf")
        self.env = client_environment(self.conf)
        self.daemons = []  # (name, process), in the order they started
        self.namespaced = False

    @classmethod
    def start(cls, nodes=2, cpus=2):
        """A cluster of `nodes` nodes of `cpus` CPUs each, every node idle; CannotStart says why not."""
        missing = [program for program in DAEMONS + CLIENTS if shutil.which(program) is None]
        if missing:
            raise CannotStart(f"{', '.join(missing)} not found: scripts/install-deps.sh installs slurm-wlm "
                              "and munge")
        namespaced = pid_namespaces_work()
        for attempt in range(PORT_ATTEMPTS):
            cluster = cls(nodes, cpus)
            cluster.namespaced = namespaced
            try:
                cluster._start()
                return cluster
            except PortTaken:
                cluster.stop()
                if attempt + 1 == PORT_ATTEMPTS:
                    raise
            except BaseException:
                cluster.stop()
                raise
        raise AssertionError("unreachable")

    def run(self, *argv, timeout=COMMAND_SECONDS, **options):
        """One of Slurm's commands against this cluster, its output as text."""
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("capture_output", True)
        return subprocess.run(argv, env=self.env, text=True, timeout=timeout, check=False, **options)

    def node_states(self):
        """Each node's state as sinfo tells it (idle, mixed, allocated, down*, ...), or None while the
        controller does not answer."""
        done = self.run("sinfo", "--noheader", "--Node", "--format=%N %T")
        if done.returncode != 0:
            return None
        return dict(line.split() for line in done.stdout.splitlines() if line.strip())

    def logs(self):
        """The daemons' logs, for a message that says what went wrong."""
        texts = []
        for name, _ in self.daemons:
            with open(self._log_path(name), errors="replace") as log:
                texts.append(f"--- {name}\n" + "".join(log.readlines()[-20:]))
        return "\n".join(texts)

    def stop(self):
        """Ends every job, then every daemon, and removes the folder; safe to call on a cluster that
        never started."""
        if self.daemons:
            self._cancel_jobs()
        for name, process in reversed(self.daemons):
            self._end(process)
        self.daemons = []
        shutil.rmtree(self.root, ignore_errors=True)
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None

    # The start, step by step.

    def _start(self):
        if len(self.root) > LONGEST_ROOT:
            raise CannotStart(f"the temporary folder {self.root} is too long a path for Slurm's sockets; "
                              "set TMPDIR to a shorter one")
        for folder in ("munge", "state", "run", "log", *(os.path.join("spool", node) for node in self.nodes)):
            os.makedirs(os.path.join(self.root, folder), mode=0o700)
        ctld_port, *node_ports = free_ports(1 + len(self.nodes))
        user = pwd.getpwuid(os.geteuid()).pw_name
        with open(self.conf, "w") as conf:
            conf.write(slurm_conf(self.root, user, ctld_port, dict(zip(self.nodes, node_ports)), self.cpus))
        self._start_munged()
        self._launch("slurmctld", ["slurmctld", "-D", "-i", "-f", self.conf])
        for node in self.nodes:
            self._launch(f"slurmd.{node}", ["slurmd", "-D", "-N", node, "-f", self.conf])
        self._wait_for(lambda: (self.node_states() or {}) == {node: "idle" for node in self.nodes},
                       "every node idle")

    def _start_munged(self):
        munge = os.path.join(self.root, "munge")
        key = os.path.join(munge, "key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as out:
            out.write(os.urandom(1024))
        # --force: munged wants every folder above its socket open to all, and this one is private.
        self._launch("munged", ["munged", "--foreground", "--force", f"--key-file={key}",
                                f"--socket={munge}/socket", f"--pid-file={munge}/pid",
                                f"--seed-file={munge}/seed", f"--log-file={self.root}/log/munged.log"])

        def accepts():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                try:
                    client.connect(f"{munge}/socket")
                    return True
                except OSError:
                    return False

        self._wait_for(accepts, "munged's socket")

    def _log_path(self, name):
        return os.path.join(self.root, "log", f"{name}.out")

    def _launch(self, name, argv):
        # Should the test process die, its daemons get SIGKILL (and with them their namespaces).
        prefix = ["setpriv", "--pdeathsig", "KILL", "--"] if shutil.which("setpriv") else []
        if self.namespaced:
            prefix += [*NAMESPACE, sys.executable, "-c", NAMESPACE_INIT]
        # The daemons get a plain environment: none of the test's preloads or Slurm variables.
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "LC_ALL": "C",
               "SLURM_CONF": self.conf}
        with open(self._log_path(name), "wb") as log:
            process = subprocess.Popen(prefix + argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       env=env, start_new_session=True)
        self.daemons.append((name, process))

    def _wait_for(self, ready, what):
        """Polls `ready` until it holds; a daemon that ends meanwhile, or the deadline (a guard against a
        hang), ends the start."""
        deadline = time.monotonic() + START_SECONDS
        while not ready():
            for name, process in self.daemons:
                if process.poll() is not None:
                    logs = self.logs()
                    failure = PortTaken if "Address already in use" in logs else CannotStart
                    raise failure(f"{name} ended with status {process.returncode} while waiting for {what}:\n"
                                  f"{logs}")
            if time.monotonic() > deadline:
                raise NotReady(f"no {what} after {START_SECONDS} s:\n{self.logs()}")
            time.sleep(0.1)

    # The stop.

    def _cancel_jobs(self):
        """Cancels every job and waits, boundedly, until the controller has none left: outside a PID
        namespace this is what ends the job steps."""
        try:
            if self.run("scancel", f"--user={os.geteuid()}").returncode != 0:
                return
            deadline = time.monotonic() + STOP_SECONDS
            while time.monotonic() < deadline:
                queue = self.run("squeue", "--noheader", "--format=%i")
                if queue.returncode != 0 or not queue.stdout.strip():
                    return
                time.sleep(0.1)
        except subprocess.TimeoutExpired:
            pass

    def _end(self, process):
        """Stops one daemon: SIGTERM to it (in a namespace, to its first process, whose end takes the
        namespace's others with it), SIGKILL when it does not stop in time."""
        if process.poll() is not None:
            return
        target = self._namespace_init(process) if self.namespaced else process.pid
        try:
            if target is None:
                process.kill()  # unshare has not forked yet
            else:
                os.kill(target, signal.SIGTERM)
            process.wait(timeout=STOP_SECONDS)
        except ProcessLookupError:
            process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()  # unshare's death kills its child, and with it the namespace
            process.wait()

    @staticmethod
    def _namespace_init(process):
        """The PID of the daemon that unshare forked, or None before it has."""
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
                pids = children.read().split()
        except OSError:
            return None
        return int(pids[0]) if pids else None


@contextlib.contextmanager
def running_cluster(nodes=2, cpus=2):
    """A started cluster for the time of a with-block, stopped however the block ends; skips the test
    where Slurm cannot start here."""
    try:
        cluster = SlurmCluster.start(nodes, cpus)
    except CannotStart as why:
        pytest.skip(f"Slurm cannot start on this machine: {why}")
    try:
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture(scope="module")
def slurm_cluster():
    """A running cluster of two nodes of two CPUs, shared by a module's tests."""
    with running_cluster() as cluster:
        yield cluster

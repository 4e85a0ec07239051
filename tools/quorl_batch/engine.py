"""What runs the jobs: the interface that every engine (GNU parallel here and
over ssh, a cluster's scheduler) implements.

Each job runs `quorl-batch-job TOOL DIR SEQ BUNDLE [TOOL-OPTIONS...]`, which
writes DIR/SEQ.rank or DIR/SEQ.err and then DIR/SEQ.status, and prints
"SEQ<TAB>" and the same status line on standard output. DIR is the run
folder, or a folder of the job's own whose files the engine brings back into
the run folder. The run places each result from there; the engine only says
when a job's files are in, and how each job ended."""

import ctypes
import os
import signal
import time
from dataclasses import dataclass, field


@dataclass(frozen=True)
class JobSpec:
    seq: int       # 1, 2, ...: the job's files are SEQ.rank, SEQ.err, SEQ.status
    name: str      # the NAME of its outputs, for messages
    bundle: str    # the bundle's absolute path


@dataclass(frozen=True)
class RunSpec:
    tool: str
    tool_path: str      # the tool on this machine
    tool_options: tuple
    here: str           # the folder of quorl-batch-job and the tools
    rundir: str         # the run folder's absolute path, which only the caller can change
    run_id: str         # 16 hex digits, unique to the run
    jobs: int | None    # jobs at a time (on each host); None: one per core
    progress: bool      # standard error is a terminal: show a progress bar


@dataclass
class EngineReport:
    ended: dict = field(default_factory=dict)     # seq -> "exit status S on HOST" / "killed by signal S on HOST"
    messages: dict = field(default_factory=dict)  # seq -> the last word about it (ssh, rsync)
    joblog: str = ""                              # this run's job log, header first
    failure: str | None = None                    # the engine ran nothing: its own words
    error: str | None = None                      # what stopped it early, beside the jobs' outcomes
    status: int = 0                               # the engine's exit status


class Engine:
    JOBLOG_HEADER = "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"

    @staticmethod
    def missing():
        """Why this engine cannot run here (a program missing), or None."""
        return None

    def failure_message(self, report):
        """The refusal for a REPORT whose engine ran nothing at all."""
        return f"the engine ran no job (status {report.status})"

    def run(self, run, jobs, job_done):
        """Runs JOBS (JobSpecs) and calls job_done(seq, status) once a job's
        files are in the run folder, STATUS being (code, reason) as the job
        told it, or None to read SEQ.status; returns an EngineReport.
        Returns early, its jobs stopped, once stop() is called."""
        raise NotImplementedError

    def stop(self):
        """Called from a signal handler: every job is to stop."""
        raise NotImplementedError

    def remove_dead_runs(self, run_ids):
        """Removes what the runs of RUN_IDS, which died without cleaning up,
        left where this engine runs its jobs."""


# Processes that a job left when its parent went become ours, not init's, so
# that an interrupted run can stop them as its own children, by a number that
# no other process can have taken while they are unreaped.
PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def children():
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found.update(int(p) for p in f.read().split())
        except OSError:
            pass
    return found


def wait_for_children():
    """Waits until this process has no child left."""
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


def stop_children(grace=0.5):
    """Stops the processes that are still this one's children (SIGTERM, then
    SIGKILL after GRACE seconds) and reaps them."""
    left = children()
    for pid in left:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while left:
        for pid in list(left):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done:
                left.discard(pid)
        if left and time.monotonic() > deadline:
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            deadline = float("inf")
        if left:
            time.sleep(0.01)

"""Slurm as the engine: the jobs go to the cluster as one job array, one
array task per share of the bundles, submitted by sbatch --wait from the
machine where quorl-batch runs. OUTDIR, the bundles and quorl must be on a
file system that every node sees.

Slurm reads %-patterns and backslashes in the paths it is given (--chdir,
--output), so it is given none of the user's: the batch script is
slurm_task.py, run in / with its output discarded, and its one argument is
the run folder, which Slurm passes on byte for byte. What each task runs is
in the run folder's slurm/ (slurm_task.py says how), as NUL-terminated
fields. The partition, account, time limit and the like come from the
caller's environment (SBATCH_PARTITION, SBATCH_ACCOUNT, SBATCH_TIMELIMIT,
...), as sbatch reads them.

The array is named quorl-batch.RUN_ID: a stopped run cancels it by that
name, even before sbatch has told its number, and the next run cancels the
arrays of runs that died."""

import os
import shlex
import shutil
import subprocess
import sys
import time

from .engine import Engine, EngineReport
from .plan import escape, parse_joblog, parse_status

TASK_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slurm_task.py")
# Slurm's own default, for a controller that does not tell.
DEFAULT_MAX_ARRAY_SIZE = 1001
POLL_SECONDS = 1.0
# How long a stopped run waits for the cancelled tasks to end.
STOP_SECONDS = 120


def shares(jobs, wanted, max_tasks):
    """The jobs of each array task: as many tasks as `wanted` (None: one per job), at most max_tasks, the
    queue dealt out in turn, so that each task gets as much of the largest bundles as the others."""
    count = max(1, min(len(jobs), wanted or len(jobs), max_tasks))
    return [jobs[task::count] for task in range(count)]


def parse_max_array_size(config):
    """MaxArraySize from the text of scontrol show config, or Slurm's default."""
    for line in config.splitlines():
        key, _, value = line.partition("=")
        if key.strip() == "MaxArraySize" and value.strip().isdigit():
            return int(value.strip())
    return DEFAULT_MAX_ARRAY_SIZE


def parse_ended(text, share):
    """The complete lines of a task's .ended file whose SEQ is one of the task's own (`share`, a set):
    SEQ -> (node, start, runtime, exitval, signal, status), status being (code, reason) as the job printed
    it, or None."""
    found = {}
    for line in text.split("\n")[:-1]:
        f = line.split("\t", 6)
        if len(f) == 7 and f[0].isdigit() and int(f[0]) in share:
            found[int(f[0])] = (*f[1:6], parse_status(f[6]))
    return found


def joblog_text(ended, jobs, run):
    """The run's job log, in GNU parallel's columns, one line per job that ended, in the queue's order."""
    lines = [Engine.JOBLOG_HEADER]
    for job in jobs:
        if job.seq in ended:
            node, start, runtime, exitval, signal, _ = ended[job.seq]
            command = escape(shlex.join([run.tool, *run.tool_options, job.bundle]))
            lines.append(f"{job.seq}\t{node}\t{start}\t{runtime}\t0\t0\t{exitval}\t{signal}\t{command}\n")
    return "".join(lines)


class EndedFiles:
    """The tasks' .ended files, read again as they grow."""

    def __init__(self, folder, tasks):
        self.paths = [os.path.join(folder, f"task.{task}.ended") for task in range(len(tasks))]
        self.shares = [{job.seq for job in share} for share in tasks]
        self.sizes = [0] * len(tasks)
        self.found = {}

    def note(self, job_done):
        """Reads the files that grew, and calls job_done for each job that ended since."""
        new = {}
        for task, path in enumerate(self.paths):
            try:
                size = os.stat(path).st_size
                if size == self.sizes[task]:
                    continue
                with open(path) as f:
                    text = f.read()
            except OSError:
                continue
            self.sizes[task] = size
            new.update((seq, line) for seq, line in parse_ended(text, self.shares[task]).items()
                       if seq not in self.found)
        self.found.update(new)
        for seq in sorted(new):
            job_done(seq, new[seq][5])


def write_fields(path, values):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(b"".join(os.fsencode(value) + b"\0" for value in values))


def write_task_lists(folder, run, tasks):
    """RUNDIR/slurm/command and a task.K for each share, as slurm_task.py reads them."""
    os.mkdir(folder, 0o700)
    write_fields(os.path.join(folder, "command"),
                 [os.path.join(run.here, "quorl-batch-job"), run.tool_path, run.rundir, *run.tool_options])
    for task, share in enumerate(tasks):
        write_fields(os.path.join(folder, f"task.{task}"), [v for job in share for v in (str(job.seq), job.bundle)])


class SlurmEngine(Engine):
    def __init__(self, work, options):
        self.work = work        # the run's work folder, the caller's alone
        self.process = None     # sbatch --wait
        self.name = None        # the array's job name
        self.stopping = False
        self.cancelled = False

    @staticmethod
    def missing():
        absent = [command for command in ("sbatch", "scancel", "squeue") if shutil.which(command) is None]
        return f"{', '.join(absent)} not found: --slurm needs Slurm's commands" if absent else None

    def failure_message(self, report):
        return f"sbatch submitted no job array (status {report.status})"

    def run(self, run, jobs, job_done):
        folder = os.path.join(run.rundir, "slurm")
        tasks = shares(jobs, run.jobs, self.max_array_size())
        try:
            write_task_lists(folder, run, tasks)
        except OSError as e:
            # No job has run: every bundle keeps what it had.
            return EngineReport(joblog=Engine.JOBLOG_HEADER, error=f"cannot write in {folder}: {os.strerror(e.errno)}")
        self.name = f"quorl-batch.{run.run_id}"
        ended = EndedFiles(folder, tasks)
        status = self.submit_and_wait(run, len(tasks), lambda: ended.note(job_done))
        ended.note(job_done)
        report = EngineReport(joblog=joblog_text(ended.found, jobs, run), status=status)
        report.ended = parse_joblog(report.joblog)
        if self.stopping:
            return report
        if status != 0 and not self.job_id():
            report.failure = self.sbatch_messages() or f"sbatch ended with status {status}\n"
        else:
            self.tell_stopped_tasks(folder, tasks, ended.found)
        return report

    def submit_and_wait(self, run, count, note):
        """Submits the array and waits for its end, noting what ended as it goes; a stop cancels it, and so
        does an sbatch that ended early (killed, say) with tasks left. Returns sbatch's status."""
        command = ["sbatch", "--parsable", "--wait", f"--array=0-{count - 1}", f"--job-name={self.name}",
                   "--chdir=/", "--output=/dev/null", "--error=/dev/null", TASK_SCRIPT, run.rundir]
        with open(os.path.join(self.work, "sbatch.out"), "wb") as out, \
                open(os.path.join(self.work, "sbatch.err"), "wb") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            while not self.stopping:
                try:
                    self.process.wait(timeout=POLL_SECONDS)
                    break
                except subprocess.TimeoutExpired:
                    note()
        finally:
            self.cancel()
        return self.process.returncode

    def job_id(self):
        """The array's number as sbatch printed it (--parsable: ID or ID;CLUSTER), once it has."""
        try:
            with open(os.path.join(self.work, "sbatch.out")) as f:
                first = f.readline()
        except OSError:
            return ""
        return first.split(";")[0].strip() if first.endswith("\n") else ""

    def sbatch_messages(self):
        with open(os.path.join(self.work, "sbatch.err"), encoding="utf-8", errors="surrogateescape") as f:
            return f.read()

    def cancel(self):
        """Cancels what is left of the array, by its name, stops sbatch and waits, boundedly, until Slurm
        has none of the array's tasks left, so that none writes in the run folder after the run."""
        if self.cancelled:
            return
        self.cancelled = True
        self.scancel(self.name)
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        # A submission under way when sbatch stopped may still have gone through.
        self.scancel(self.name)
        deadline = time.monotonic() + STOP_SECONDS
        while time.monotonic() < deadline:
            left = subprocess.run(["squeue", "--noheader", "--format=%i", f"--name={self.name}",
                                   f"--user={os.geteuid()}"], stdin=subprocess.DEVNULL, capture_output=True)
            if left.returncode != 0 or not left.stdout.strip():
                return
            time.sleep(POLL_SECONDS)

    @staticmethod
    def scancel(name):
        subprocess.run(["scancel", f"--name={name}", f"--user={os.geteuid()}"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def max_array_size():
        shown = subprocess.run(["scontrol", "show", "config"], stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, errors="replace") if shutil.which("scontrol") else None
        return parse_max_array_size(shown.stdout) if shown and shown.returncode == 0 else DEFAULT_MAX_ARRAY_SIZE

    def tell_stopped_tasks(self, folder, tasks, ended):
        """Says which tasks ended before their share did (a time limit, a node lost, scancel), with the
        last line the task itself wrote, if any: their bundles are "not run"."""
        for task, share in enumerate(tasks):
            left = [job for job in share if job.seq not in ended]
            if not left:
                continue
            try:
                with open(os.path.join(folder, f"task.{task}.log"), errors="replace") as f:
                    last = (f.read().splitlines() or [""])[-1]
            except OSError:
                last = ""
            sys.stderr.write(f"quorl-batch: Slurm's array task {self.job_id()}_{task} ended with {len(left)} of "
                             f"its {len(share)} bundles not run{': ' + last if last else ''}\n")

    def stop(self):
        self.stopping = True

    def remove_dead_runs(self, run_ids):
        """The arrays of dead runs, still queued or running, are cancelled: their run folders are gone."""
        for run_id in run_ids:
            if run_id.isalnum():
                self.scancel(f"quorl-batch.{run_id}")

#!/usr/bin/python3 -I
"""One array task of quorl-batch --slurm, on a node of the cluster: ranks
its share of the bundles one after another, each by quorl-batch-job.

    slurm_task.py RUNDIR

Slurm runs a copy of this file as the batch script, so it stands alone. Its
one argument is the run folder, which only the caller can change, on a file
system that every node sees; it is the only path Slurm is handed, as an
argument, which Slurm passes on byte for byte. In RUNDIR/slurm:

  command         quorl-batch-job, the tool, the folder the job writes in,
                  then the tool's options: NUL-terminated fields
  task.K          SEQ and BUNDLE of each job of array task K, in turn:
                  NUL-terminated fields
  task.K.ended    written here: one line for each job that ended, SEQ,
                  node, start, run time, exit status, signal and the
                  status line that the job printed (tabs)
  task.K.log      written here: this task's own messages, if any

Each job gets the CPUs that Slurm gave the task (-j), before the user's
options, which may say otherwise. A signal from Slurm (scancel, the time
limit) stops the task with its job, which then gets no line: it did not run
to its end.
"""

import os
import subprocess
import sys
import time


def fields(path):
    """The NUL-terminated fields of a file, as the file system's strings."""
    with open(path, "rb") as f:
        data = f.read()
    return [os.fsdecode(field) for field in data.split(b"\0")[:-1]]


def ended_line(seq, node, start, runtime, returncode, output):
    """A job's line: its exit status, or the signal that ended it (a negative returncode), in the widths of
    GNU parallel's job log, then the status line that the job printed after SEQ and a tab, if it did."""
    exitval, signal = (returncode, 0) if returncode >= 0 else (0, -returncode)
    printed, tab, status = output.rstrip("\n").rpartition("\n")[2].partition("\t")
    status = status if tab and printed == seq else ""
    return f"{seq}\t{node}\t{start:.3f}\t{runtime:10.3f}\t{exitval}\t{signal}\t{status}\n"


def main(rundir):
    task = os.environ["SLURM_ARRAY_TASK_ID"]
    folder = os.path.join(rundir, "slurm")
    log = os.open(os.path.join(folder, f"task.{task}.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.dup2(log, 2)
    job, tool, workdir, *options = fields(os.path.join(folder, "command"))
    share = fields(os.path.join(folder, f"task.{task}"))
    node = os.environ.get("SLURMD_NODENAME") or os.uname().nodename
    threads = os.environ.get("SLURM_CPUS_PER_TASK") or "1"
    with open(os.path.join(folder, f"task.{task}.ended"), "a") as ended:
        for seq, bundle in zip(share[0::2], share[1::2]):
            start = time.time()
            done = subprocess.run([job, tool, workdir, seq, bundle, "-j", threads, *options],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            ended.write(ended_line(seq, node, start, time.time() - start, done.returncode,
                                   os.fsdecode(done.stdout)))
            ended.flush()


if __name__ == "__main__":
    main(sys.argv[1])

"""The test cluster is a real Slurm: job arrays run on it with their task IDs, jobs run on every node, and
stopping it, or killing the test process, ends every job and leaves nothing behind."""

import fcntl
import os
import subprocess
import sys

import pytest

import slurm_cluster
from polling import wait_for
from slurm_cluster import COMMAND_SECONDS, pid_namespaces_work, running_cluster

# Each array task writes its task ID and its node into a file of its own.
ARRAY_SCRIPT = """#!/bin/sh
printf '%s %s\\n' "$SLURM_ARRAY_TASK_ID" "$SLURMD_NODENAME" > "$1/task.$SLURM_ARRAY_TASK_ID"
"""


def submit_array(cluster, folder, tasks):
    """Runs ARRAY_SCRIPT as an array of `tasks` tasks with sbatch --wait: sbatch's run, the array's job ID
    and what each task wrote, by task ID."""
    script = folder / "task.sh"
    script.write_text(ARRAY_SCRIPT)
    out = folder / "out"
    out.mkdir()
    done = cluster.run("sbatch", "--parsable", "--wait", f"--array=0-{tasks - 1}", f"--output={folder}/%A_%a.log",
                       f"--chdir={folder}", str(script), str(out))
    job = done.stdout.split(";")[0].strip()
    written = {}
    for entry in os.listdir(out):
        task, node = (out / entry).read_text().split()
        assert entry == f"task.{task}"
        written[int(task)] = node
    return done, job, written


def test_array_tasks_see_their_task_ids_on_the_clusters_nodes(slurm_cluster, tmp_path):
    done, job, written = submit_array(slurm_cluster, tmp_path, 4)
    assert done.returncode == 0, (done.stderr, slurm_cluster.logs())
    assert sorted(written) == [0, 1, 2, 3]
    assert set(written.values()) <= set(slurm_cluster.nodes)
    assert sorted(entry.name for entry in tmp_path.glob("*.log")) == [f"{job}_{task}.log" for task in range(4)]


def unlocked(path):
    """No process holds a lock on PATH."""
    with open(path) as held:
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False


def test_every_node_runs_jobs(slurm_cluster, tmp_path):
    runs = {node: subprocess.Popen(["sbatch", "--wait", f"--nodelist={node}", f"--output={tmp_path}/{node}.log",
                                    f"--wrap=echo $SLURMD_NODENAME > {tmp_path}/{node}"],
                                   env=slurm_cluster.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            for node in slurm_cluster.nodes}
    for node, run in runs.items():
        assert run.wait(timeout=COMMAND_SECONDS) == 0, slurm_cluster.logs()
        assert (tmp_path / node).read_text() == f"{node}\n"


def test_stop_ends_the_running_jobs_and_removes_the_folder(tmp_path):
    # The job holds a lock for as long as any of its processes lives.
    lock, started = tmp_path / "lock", tmp_path / "started"
    lock.touch()
    with running_cluster(nodes=1, cpus=1) as cluster:
        submitted = cluster.run("sbatch", f"--output={tmp_path}/job.log",
                                f"--wrap=exec flock {lock} sh -c 'touch {started}; exec sleep 600'")
        assert submitted.returncode == 0, submitted.stderr
        wait_for(started.exists, COMMAND_SECONDS, cluster.logs)
        daemons = [process for _, process in cluster.daemons]
    assert all(process.poll() is not None for process in daemons)
    assert not os.path.exists(cluster.root)
    with open(lock) as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises while a process of the job lives


# A test process that starts a cluster, runs a job that holds a lock, says where its cluster is, and waits.
KILLED_TEST = """
import sys
sys.path.insert(0, sys.argv[1])
from slurm_cluster import CannotStart, SlurmCluster
try:
    cluster = SlurmCluster.start(nodes=1, cpus=1)
except CannotStart as why:
    print("cannot start:", why, flush=True)
    sys.exit(0)
lock, started = sys.argv[2:4]
cluster.run("sbatch", "--output=/dev/null", f"--wrap=exec flock {lock} sh -c 'touch {started}; exec sleep 600'")
print(cluster.root, flush=True)
sys.stdin.read()
"""


def test_a_killed_test_process_leaves_no_job_and_the_next_start_removes_its_folder(tmp_path):
    if not pid_namespaces_work():
        pytest.skip("the daemons end with the test process only in PID namespaces of their own, as root")
    lock, started = tmp_path / "lock", tmp_path / "started"
    lock.touch()
    test = subprocess.Popen([sys.executable, "-c", KILLED_TEST, os.path.dirname(slurm_cluster.__file__), str(lock),
                             str(started)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    root = test.stdout.readline().strip()
    if root.startswith("cannot start:"):
        test.wait()
        pytest.skip(f"Slurm cannot start on this machine: {root}")
    wait_for(started.exists, COMMAND_SECONDS)
    test.kill()
    test.wait()
    # The kernel ends the namespaces' processes once their daemons got SIGKILL.
    wait_for(lambda: unlocked(lock), COMMAND_SECONDS)
    with running_cluster(nodes=1, cpus=1):
        assert not os.path.exists(root)

"""quorl-batch --slurm on a real cluster (tests/support/slurm_cluster.py): the same rankings, index.tsv and
refusals as a run on this machine, for names that Slurm would read as patterns too; a stopped run cancels
its array, so does a run whose sbatch died, and the next run cancels the array of one that was killed; the
bundles of a task that never ran keep their rankings.

The build passes QUORL_BIN_DIR, with quorl-batch and the tools."""

import os
import pathlib
import shutil
import signal
import subprocess

import pytest

from polling import wait_for
from quorl_batch.plan import unescape
from slurm_cluster import COMMAND_SECONDS, HELD_PARTITION

BIN_DIR = os.environ.get("QUORL_BIN_DIR", "")
BATCH = os.path.join(BIN_DIR, "quorl-batch")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples")
RUN_SECONDS = 300

# NAME of each bundle and what it holds: Slurm reads % and \ in its paths as patterns, a newline ends a
# line of most lists, the longest name fills a file name's 255 bytes.
BUNDLES = {
    "small": "small.bundle",
    "minimal": "minimal.bundle",
    "per%jcent %a": "small.bundle",
    "back\\slash": "minimal.bundle",
    "new\nline": "small.bundle",
    "$(touch pwned); `touch pwned`": "minimal.bundle",
    "n" * 248: "small.bundle",
    "broken": None,
}


@pytest.fixture
def bundles(tmp_path):
    """The bundles' paths, in a folder whose name is a Slurm pattern too."""
    folder = tmp_path / "in %j\\"
    folder.mkdir()
    paths = []
    for name, example in BUNDLES.items():
        path = folder / f"{name}.bundle"
        if example:
            shutil.copy(os.path.join(EXAMPLES, example), path)
        else:
            path.write_text("not a bundle\n")
        paths.append(str(path))
    return paths


def batch(cluster, *args, stdin=None, **variables):
    """A run of quorl-batch against the cluster, with SBATCH_ variables set: (status, stderr)."""
    done = subprocess.run([BATCH, *args], env=dict(cluster.env, **variables), input=stdin, capture_output=True,
                          timeout=RUN_SECONDS, check=False)
    return done.returncode, os.fsdecode(done.stderr)


def outputs(outdir):
    """Every file that a run left in OUTDIR but the job log, whose hosts and times are the engine's."""
    return {name: (outdir / name).read_bytes() for name in os.listdir(outdir) if name != "joblog"}


def array_names(cluster):
    """The names of the cluster's jobs in the queue."""
    queue = cluster.run("squeue", "--noheader", "--format=%j")
    assert queue.returncode == 0, queue.stderr
    return queue.stdout.split()


def batch_arrays(cluster):
    """The names of the arrays of quorl-batch runs in the cluster's queue."""
    return [name for name in array_names(cluster) if name.startswith("quorl-batch.")]


def wait_for_queued_array(cluster, runner):
    """The name of the array that the runner submitted, once the queue shows it."""
    def queued():
        assert runner.poll() is None, runner.stderr.read()
        return batch_arrays(cluster)

    return wait_for(queued, COMMAND_SECONDS, cluster.logs)[0]


def test_ranks_like_a_local_run_as_the_readme_says(slurm_cluster, bundles, tmp_path):
    local, remote = tmp_path / "local", tmp_path / "out %j\\%%"
    local.mkdir()
    remote.mkdir()
    status, err = batch(slurm_cluster, "quorl", str(local), *bundles)
    assert status == 1, err
    # The README's form: sbatch's settings in its variables, the paths NUL-separated on standard input.
    listed = b"".join(os.fsencode(path) + b"\0" for path in bundles)
    status, err = batch(slurm_cluster, "-0", "--slurm", "--jobs", "3", "quorl", str(remote), stdin=listed,
                        SBATCH_PARTITION="test", SBATCH_TIMELIMIT="2:00:00")
    assert status == 1, (err, slurm_cluster.logs())
    assert outputs(remote) == outputs(local)
    assert sorted(outputs(remote)) == sorted([f"{name}.rank" for name in BUNDLES if BUNDLES[name]]
                                             + ["broken.err", "index.tsv", "settings.tsv"])
    hosts = {line.split(b"\t")[1] for line in (remote / "joblog").read_bytes().splitlines()[1:]}
    assert len((remote / "joblog").read_bytes().splitlines()) == 1 + len(BUNDLES)
    assert hosts <= {node.encode() for node in slurm_cluster.nodes}
    assert not (tmp_path / "pwned").exists() and not os.path.exists("pwned")

    # Again with --resume: every ranking is kept, the broken bundle fails again.
    status, err = batch(slurm_cluster, "--slurm", "--resume", "quorl", str(remote), *bundles)
    assert status == 1, err
    index = (remote / "index.tsv").read_text().splitlines()
    assert sorted(line.rsplit("\t", 1)[1] for line in index[1:]) == ["failed"] + ["skipped"] * (len(BUNDLES) - 1)


def test_a_refused_submission_is_told_and_changes_nothing(slurm_cluster, bundles, tmp_path):
    outdir = tmp_path / "out"
    outdir.mkdir()
    status, err = batch(slurm_cluster, "--slurm", "quorl", str(outdir), *bundles, SBATCH_PARTITION="nosuch")
    assert status == 2
    assert "sbatch: error:" in err and "quorl-batch: sbatch submitted no job array" in err, err
    assert not [name for name in os.listdir(outdir) if name.endswith(".rank")]


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_a_stopped_run_cancels_its_array_and_keeps_the_earlier_rankings(slurm_cluster, bundles, tmp_path, stop):
    outdir = tmp_path / "out"
    outdir.mkdir()
    assert batch(slurm_cluster, "quorl", str(outdir), *bundles[:2])[0] == 0
    earlier = outputs(outdir)
    runner = subprocess.Popen([BATCH, "--slurm", "quorl", str(outdir), *bundles],
                              env=dict(slurm_cluster.env, SBATCH_PARTITION=HELD_PARTITION),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for_queued_array(slurm_cluster, runner)
    runner.send_signal(stop)
    assert runner.wait(timeout=RUN_SECONDS) == 130, runner.stderr.read()
    assert not batch_arrays(slurm_cluster)
    for name in ("small.rank", "minimal.rank"):
        assert (outdir / name).read_bytes() == earlier[name]
    states = [line.rsplit("\t", 1)[1] for line in (outdir / "index.tsv").read_text().splitlines()[1:]]
    assert states == ["interrupted"] * len(BUNDLES)


def test_the_next_run_cancels_the_array_of_a_killed_run(slurm_cluster, bundles, tmp_path):
    outdir = tmp_path / "out"
    outdir.mkdir()
    runner = subprocess.Popen([BATCH, "--slurm", "quorl", str(outdir), *bundles[:2]],
                              env=dict(slurm_cluster.env, SBATCH_PARTITION=HELD_PARTITION),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dead = wait_for_queued_array(slurm_cluster, runner)
    runner.kill()
    runner.wait()
    assert dead in array_names(slurm_cluster)
    status, err = batch(slurm_cluster, "--slurm", "quorl", str(outdir), *bundles[:2])
    assert status == 0, err
    assert dead not in array_names(slurm_cluster)
    assert sorted(outputs(outdir)) == ["index.tsv", "minimal.rank", "settings.tsv", "small.rank"]


def test_bundles_of_a_task_that_never_ran_are_not_run_and_keep_their_rankings(slurm_cluster, bundles, tmp_path):
    outdir = tmp_path / "out"
    outdir.mkdir()
    assert batch(slurm_cluster, "quorl", str(outdir), *bundles)[0] == 1
    earlier = outputs(outdir)
    (outdir / "broken.err").unlink()
    # Two tasks wait in the queue; the second is cancelled there, the first moved to where it runs.
    runner = subprocess.Popen([BATCH, "--slurm", "--jobs", "2", "quorl", str(outdir), *bundles],
                              env=dict(slurm_cluster.env, SBATCH_PARTITION=HELD_PARTITION),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    name = wait_for_queued_array(slurm_cluster, runner)
    job = slurm_cluster.run("squeue", "--noheader", "--format=%F", f"--name={name}").stdout.split()[0]
    assert slurm_cluster.run("scancel", f"{job}_1").returncode == 0
    assert slurm_cluster.run("scontrol", "update", f"JobId={job}", "Partition=test").returncode == 0
    assert runner.wait(timeout=RUN_SECONDS) == 1
    err = runner.stderr.read().decode()
    assert f"quorl-batch: Slurm's array task {job}_1 ended with 4 of its 4 bundles not run" in err, err
    index = {unescape(name): state for name, _, state in
             (line.split("\t") for line in (outdir / "index.tsv").read_text().splitlines()[1:])}
    not_run = [name for name, state in index.items() if state == "not run"]
    assert len(not_run) == 4 and {index[name] for name in index if name not in not_run} <= {"ranked", "failed"}
    for name in not_run:
        if BUNDLES[name]:
            assert (outdir / f"{name}.rank").read_bytes() == earlier[f"{name}.rank"]


def test_a_run_whose_sbatch_dies_leaves_no_task_behind(slurm_cluster, bundles, tmp_path):
    outdir = tmp_path / "out"
    outdir.mkdir()
    assert batch(slurm_cluster, "quorl", str(outdir), *bundles[:2])[0] == 0
    earlier = outputs(outdir)
    runner = subprocess.Popen([BATCH, "--slurm", "quorl", str(outdir), *bundles[:2]],
                              env=dict(slurm_cluster.env, SBATCH_PARTITION=HELD_PARTITION),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for_queued_array(slurm_cluster, runner)
    children = pathlib.Path(f"/proc/{runner.pid}/task/{runner.pid}/children").read_text().split()
    sbatch = [int(pid) for pid in children if pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().startswith(b"sbatch\0")]
    assert len(sbatch) == 1
    os.kill(sbatch[0], signal.SIGKILL)
    assert runner.wait(timeout=RUN_SECONDS) == 1, runner.stderr.read()
    assert not batch_arrays(slurm_cluster)
    assert [line.rsplit("\t", 1)[1] for line in (outdir / "index.tsv").read_text().splitlines()[1:]] == \
        ["not run", "not run"]
    assert outputs(outdir)["small.rank"] == earlier["small.rank"]

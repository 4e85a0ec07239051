"""The Slurm engine's plain parts: the shares of the array's tasks, what the tasks write and the controller
tells, and the job log made of it. The engine on a real cluster: tests/slurm/test_batch_on_slurm.py."""

import pytest

from quorl_batch import slurm_engine, slurm_task
from quorl_batch.engine import Engine, JobSpec, RunSpec
from quorl_batch.plan import parse_joblog


def jobs(count):
    return [JobSpec(seq, f"b{seq}", f"/in/b{seq}.bundle") for seq in range(1, count + 1)]


@pytest.mark.parametrize("count, wanted, max_tasks, expected", [
    (5, None, 1001, [[1], [2], [3], [4], [5]]),     # one task per bundle by default
    (5, 2, 1001, [[1, 3, 5], [2, 4]]),              # the queue, largest first, dealt out in turn
    (5, 9, 1001, [[1], [2], [3], [4], [5]]),        # no task without a bundle
    (7, None, 3, [[1, 4, 7], [2, 5], [3, 6]]),      # at most MaxArraySize tasks
    (1, None, 1001, [[1]]),
])
def test_shares(count, wanted, max_tasks, expected):
    assert [[job.seq for job in share] for share in slurm_engine.shares(jobs(count), wanted, max_tasks)] == expected


@pytest.mark.parametrize("config, expected", [
    ("AuthType                = auth/munge\nMaxArraySize            = 40001\nMaxJobCount = 10000\n", 40001),
    ("MaxArraySize=7", 7),
    ("MaxArraySizeX = 5\n", 1001),            # another key
    ("MaxArraySize = (null)\n", 1001),
    ("", 1001),
])
def test_max_array_size(config, expected):
    assert slurm_engine.parse_max_array_size(config) == expected


def test_ended_lines_keep_only_the_tasks_own_complete_lines_with_the_jobs_status():
    text = (slurm_task.ended_line("3", "q1", 100.0, 0.25, 0, "3\t0\t\n")
            + slurm_task.ended_line("5", "q1", 101.0, 1.5, -15, "")           # killed by SIGTERM, no line
            + slurm_task.ended_line("7", "q2", 101.0, 1.5, 1, "7\t1\tcut\tshort (exit status 1)\n")
            + slurm_task.ended_line("8", "q2", 101.0, 1.5, 0, "9\t0\t\n")   # another job's line
            + slurm_task.ended_line("4", "q2", 102.0, 1.0, 1, "4\t1\tx\n")  # not this task's
            + "x\tq1\t1\t1\t0\t0\t\n"                                      # not a sequence number
            + "6\tq1\t1.000\t")                                             # still being written
    assert slurm_engine.parse_ended(text, {3, 5, 6, 7, 8}) == {
        3: ("q1", "100.000", "     0.250", "0", "0", (0, "")),
        5: ("q1", "101.000", "     1.500", "0", "15", None),
        7: ("q2", "101.000", "     1.500", "1", "0", (1, "cut\tshort (exit status 1)")),
        8: ("q2", "101.000", "     1.500", "0", "0", None),
    }


def test_job_log_reads_back_as_the_jobs_endings_whatever_the_names():
    run = RunSpec("quorl", "/bin/quorl", ("-p", "17"), "/bin", "/out/.quorl-batch.x", "ab12", None, False)
    specs = [JobSpec(1, "a", "/in/a.bundle"), JobSpec(2, "n", "/in/new\nline\t.bundle"), JobSpec(3, "c", "/in/c")]
    ended = {2: ("q2", "101.000", "     2.000", "0", "9", None), 1: ("q1", "100.000", "     1.000", "1", "0", (1, "x"))}
    log = slurm_engine.joblog_text(ended, specs, run)
    assert log.split("\n")[0] + "\n" == Engine.JOBLOG_HEADER
    assert len(log.splitlines()) == 3
    assert parse_joblog(log) == {1: "exit status 1 on q1", 2: "killed by signal 9 on q2"}

"""The outcome of each job, from its own status, the job log and the engine."""

import pytest

from quorl_batch import plan

R = plan.JobResult


@pytest.mark.parametrize("result, interrupted, state, reason", [
    (R(status=0), False, plan.RANKED, ""),
    (R(status=0), True, plan.RANKED, ""),                           # done before the signal
    (R(status=1, reason="quorl: bad (exit status 1)"), False, plan.FAILED, "quorl: bad (exit status 1)"),
    # The job's own status decides, whatever the job log says.
    (R(status=0, ended="exit status 1 on :"), False, plan.RANKED, ""),
    # It left none: it never ran, or it ran and its result did not come back.
    (R(), False, plan.NOT_RUN, "the job did not run"),
    (R(ended="exit status 255 on deadhost", message="ssh: Connection refused"), False, plan.FAILED,
     "no ranking came back: the job ended with exit status 255 on deadhost: ssh: Connection refused"),
    (R(ended="killed by signal 9 on :"), False, plan.FAILED,
     "no ranking came back: the job ended with killed by signal 9 on :"),
    (R(), True, plan.INTERRUPTED, ""),
    (R(ended="killed by signal 15 on :"), True, plan.INTERRUPTED, ""),
])
def test_outcome(result, interrupted, state, reason):
    assert plan.outcome(result, interrupted) == (state, reason)


@pytest.mark.parametrize("text, parsed", [
    ("0\t\n", (0, "")),
    ("1\tquorl: line 3 is missing (exit status 1)\n", (1, "quorl: line 3 is missing (exit status 1)")),
    ("127\tquorl is not installed on h\n", (127, "quorl is not installed on h")),
    ("", None),
    ("x\t0\n", None),
    ("٣\tArabic-Indic digit\n", None),
])
def test_parse_status(text, parsed):
    assert plan.parse_status(text) == parsed


def test_parse_joblog():
    header = "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
    text = header + ("1\t:\t1.0\t0.1\t0\t0\t0\t0\tjob a\tb\n"
                     "2\tnode1\t1.0\t0.1\t0\t0\t255\t0\tjob\n"
                     "3\t:\t1.0\t0.1\t0\t0\t0\t15\tjob\n"
                     "not a line\n")
    assert plan.parse_joblog(text) == {1: "exit status 0 on :", 2: "exit status 255 on node1",
                                       3: "killed by signal 15 on :"}
    assert plan.joined_joblog(text, header + "1\t:\t2\n") == text + "1\t:\t2\n"
    assert plan.joined_joblog("", header) == header

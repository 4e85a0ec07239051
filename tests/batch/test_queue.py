"""The queue: what --resume keeps, the settings it checks, the order."""

import pytest

from quorl_batch import plan

OWN, LINK, NONE = "own ranking", "link or another's", "no ranking"
SAME, OTHER, UNKNOWN = ("quorl", "1.0", ("-p", "17")), ("quorl", "1.0", ("-p", "5")), None


@pytest.mark.parametrize("resume, force, ranking, recorded, queued, refused", [
    (False, False, OWN, SAME, True, False),       # without --resume all is ranked anew
    (True, False, OWN, SAME, False, False),       # kept: skipped
    (True, False, LINK, SAME, True, False),       # a link or another user's file is no ranking
    (True, False, NONE, UNKNOWN, True, False),
    (True, False, OWN, OTHER, False, True),       # made with other options: the run refuses
    (True, False, OWN, UNKNOWN, False, True),     # made by a run that left no record
    (True, True, OWN, OTHER, True, True),         # --force ranks it again
    (True, True, OWN, UNKNOWN, True, True),
])
def test_resume_keeps_only_own_rankings_made_as_this_run_would(resume, force, ranking, recorded, queued, refused):
    b = plan.Bundle("q.bundle", "/w/q.bundle", "q")
    got, mismatched = plan.queue([b], resume, lambda name: ranking == OWN,
                                 lambda name: plan.same_settings(recorded, "quorl", ["-p", "17"]), force)
    assert (b in got) == queued
    assert (b in mismatched) == refused
    assert (b.state == plan.SKIPPED) == (not queued and not refused)


def test_largest_first_keeps_the_order_of_equal_sizes():
    bundles = [plan.Bundle(n, "/" + n, n, size=s) for n, s in [("a", 5), ("b", 9), ("c", 5), ("d", 0), ("e", 9)]]
    assert [b.name for b in plan.largest_first(bundles, lambda b: b.size)] == ["b", "e", "a", "c", "d"]


MINE = ("quorl", "1.0", ("-p", "17"))


@pytest.mark.parametrize("earlier, has_ranking, state, at_start, after", [
    # No ranking yet: whatever this run leaves is its own.
    (None, False, plan.RANKED, MINE, MINE),
    (None, False, plan.NOT_RUN, MINE, MINE),
    # A ranking of the same settings stays true, replaced or not.
    (MINE, True, plan.INTERRUPTED, MINE, MINE),
    # Another's ranking is unknown until this run replaces it, so a kill -9
    # in between leaves nothing that --resume would wrongly keep.
    (OTHER, True, plan.RANKED, None, MINE),
    (OTHER, True, plan.NOT_RUN, None, None),
    (OTHER, True, plan.FAILED, None, None),
    (UNKNOWN, True, plan.INTERRUPTED, None, None),
])
def test_settings_are_true_at_every_moment(earlier, has_ranking, state, at_start, after):
    b = plan.Bundle("q.bundle", "/w/q.bundle", "q")
    recorded = {"q": earlier} if earlier else {}
    start = plan.settings_at_start(recorded, [b], lambda name: has_ranking, "quorl", "1.0", ["-p", "17"])
    assert start.get("q") == at_start
    b.state = state
    assert plan.settings_after(start, [b], "quorl", "1.0", ["-p", "17"]).get("q") == after


def test_settings_keep_the_bundles_of_other_runs_and_read_back_as_written():
    b = plan.Bundle("/w/a\tb.bundle", "/w/a\tb.bundle", "a\tb", state=plan.RANKED)
    earlier = {"old": ("quorl-hits", "0.9", ("-a", "0.5"))}
    now = plan.settings_after(earlier, [b], "quorl", "1.0", ["-t", "1e-10{#}", "new\nline"])
    assert plan.parse_settings(plan.settings_text(now)) == {
        "old": ("quorl-hits", "0.9", ("-a", "0.5")),
        "a\tb": ("quorl", "1.0", ("-t", "1e-10{#}", "new\nline")),
    }

"""index.tsv and the summary."""

import pytest

from quorl_batch import plan


@pytest.mark.parametrize("text, field", [
    ("plain", "plain"),
    ("a\tb", "a\\tb"),
    ("new\nline\r", "new\\nline\\r"),
    ("back\\slash\\t", "back\\\\slash\\\\t"),
    ("", ""),
])
def test_escape_and_back(text, field):
    assert plan.escape(text) == field
    assert plan.unescape(field) == text


def bundles():
    states = [("good", plan.RANKED, ""), ("cut", plan.FAILED, "quorl: line 3 (exit status 1)"),
              ("kept", plan.SKIPPED, ""), ("slow", plan.INTERRUPTED, ""),
              ("late", plan.NOT_RUN, "the job did not run"), ("t\tab", plan.FAILED, "no such file")]
    return [plan.Bundle(f"in/{n}.bundle", f"/w/in/{n}.bundle", n, s, r) for n, s, r in states]


def test_index_lists_every_bundle_with_its_state():
    assert plan.index_text(bundles()).split("\n") == [
        "name\tbundle\tstatus",
        "good\t/w/in/good.bundle\tranked",
        "cut\t/w/in/cut.bundle\tfailed",
        "kept\t/w/in/kept.bundle\tskipped",
        "slow\t/w/in/slow.bundle\tinterrupted",
        "late\t/w/in/late.bundle\tnot run",
        "t\\tab\t/w/in/t\\tab.bundle\tfailed",
        "",
    ]


@pytest.mark.parametrize("states, lines", [
    ([plan.RANKED, plan.SKIPPED], []),
    ([plan.RANKED, plan.FAILED], ["quorl-batch: 1 of 2 bundles not ranked; each has NAME.err in /out:",
                                  "  in/1.bundle: why 1"]),
    ([plan.NOT_RUN, plan.FAILED, plan.NOT_RUN],
     ["quorl-batch: 1 of 3 bundles not ranked; each has NAME.err in /out:", "  in/1.bundle: why 1",
      "quorl-batch: 2 of 3 bundles did not run, and keep what they had in /out; run it again with --resume:",
      "  in/0.bundle: why 0", "  in/2.bundle: why 2"]),
])
def test_summary(states, lines):
    group = [plan.Bundle(f"in/{i}.bundle", f"/w/in/{i}.bundle", str(i), s, f"why {i}") for i, s in enumerate(states)]
    assert plan.summary(group, "/out") == (lines, bool(lines))

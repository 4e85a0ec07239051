"""quorl.rank gives the bits that each tool prints at -p 17, on every thread count, and from several Python
threads at once."""

import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.sparse as sparse

from conftest import bundle_text, random_arrays, tool_scores

TOOLS = ["quorl", "quorl-uniform-shift", "quorl-hits-shift", "quorl-shift", "quorl-uniform-hits", "quorl-hits",
         "quorl-uniform"]

# Small bundles of every kind, and two large enough for a team to share the ranking's steps and the shift's
# products, and for the links to be laid out in blocks.
CASES = [{"seed": seed} for seed in range(12)] + [
    {"seed": 100, "n": 40000, "terms": 300, "links": 300000},
    {"seed": 101, "n": 3000, "terms": 2000, "links": 200000},
]


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


@pytest.fixture(scope="module", params=CASES, ids=lambda case: f"seed{case['seed']}")
def case(request, tmp_path_factory):
    arrays = random_arrays(**request.param)
    path = tmp_path_factory.mktemp("bundle") / "case.bundle"
    path.write_text(bundle_text(arrays), encoding="utf-8")
    return arrays, path


def test_tools_list(quorl):
    assert list(quorl.TOOLS) == TOOLS


@pytest.mark.parametrize("tool", TOOLS)
def test_scores_are_the_bits_each_tool_prints(quorl, case, tool):
    arrays, path = case
    bundle = arrays.bundle(quorl)
    n = bundle.n
    for threads in (1, 4):
        expected, printed_order, refusal = tool_scores(tool, path, n, bundle.names, "-j", str(threads))
        if refusal is not None:
            with pytest.raises((quorl.BundleError, quorl.RankingError)) as raised:
                quorl.rank(bundle, tool=tool, threads=threads)
            assert str(raised.value) == refusal
            continue
        scores = quorl.rank(bundle, tool=tool, threads=threads)
        assert scores.dtype == np.float64 and scores.shape == (n,)
        assert same_bits(scores, expected), f"{tool} -j {threads}"
        assert np.array_equal(quorl.report_order(scores), printed_order)


def test_written_bundle_ranks_to_the_same_bits(quorl, case, tmp_path):
    arrays, _ = case
    bundle = arrays.bundle(quorl)
    path = tmp_path / "written.bundle"
    quorl.write_bundle(path, bundle)
    for tool in TOOLS:
        expected, _, refusal = tool_scores(tool, path, bundle.n, bundle.names)
        assert refusal == tool_scores(tool, case[1], bundle.n, bundle.names)[2]
        if refusal is None:
            assert same_bits(quorl.rank(bundle, tool=tool), expected)


def with_empty_columns(rm, before, trailing):
    """rm with an empty column put in before each column of `before`, and `trailing` more after its last, its
    stored entries as they are."""
    starts = list(rm.indptr[:-1])
    for place in sorted(before, reverse=True):
        starts.insert(place, rm.indptr[place])
    indptr = np.array(starts + [rm.nnz] * (trailing + 1), dtype=rm.indptr.dtype)
    return sparse.csc_matrix((rm.data, rm.indices, indptr), shape=(rm.shape[0], len(indptr) - 1))


def ranked(quorl, bundle, tool, threads=1):
    """The scores, or the message of the refusal."""
    try:
        return quorl.rank(bundle, tool=tool, threads=threads)
    except (quorl.BundleError, quorl.RankingError) as refusal:
        return str(refusal)


def test_columns_without_values_change_no_bit_of_the_shift(quorl, case):
    arrays, _ = case
    shift_tools = TOOLS[:4]
    expected = {tool: ranked(quorl, arrays.bundle(quorl), tool) for tool in shift_tools}
    last = arrays.rm.shape[1] - 1
    for before, trailing in (([], 1), ([0, 1, 1, last], 0), ([last // 2], 3)):
        rm = with_empty_columns(arrays.rm, before, trailing)
        bundle = quorl.Bundle(arrays.links, rm=rm, hits=arrays.hits, close=arrays.close,
                              close_terms=arrays.close_terms, names=arrays.names)
        for tool in shift_tools:
            for threads in (1, 2, 3, 8):
                scores = ranked(quorl, bundle, tool, threads)
                what = f"{tool} -j {threads}, empty columns before {before} and {trailing} after"
                if isinstance(expected[tool], str):
                    assert scores == expected[tool], what
                else:
                    assert same_bits(scores, expected[tool]), what


def test_alpha_and_threshold_as_the_command_line_takes_them(quorl):
    bundle = random_arrays(7).bundle(quorl)
    default = quorl.rank(bundle, tool="quorl")
    assert same_bits(quorl.rank(bundle, tool="quorl", alpha=0.4), default)
    assert not same_bits(quorl.rank(bundle, tool="quorl", alpha=0.8), default)
    assert same_bits(quorl.rank(bundle, tool="quorl-uniform", alpha=0.8, threshold=1e-10),
                     quorl.rank(bundle, tool="quorl-uniform"))


def test_teleport_vectors(quorl):
    arrays = random_arrays(3)
    bundle = arrays.bundle(quorl)
    n = bundle.n
    assert np.array_equal(quorl.teleport(bundle, tool="quorl-uniform"), np.full(n, 1.0 / n))
    length = len(arrays.hits[0])
    raw = np.array([sum(length - j for j, c in enumerate(v) if c == "1") for v in arrays.hits], dtype=float)
    assert np.array_equal(quorl.teleport(bundle, tool="quorl-hits"), raw / raw.sum())
    for tool in TOOLS:
        vector = quorl.teleport(bundle, tool=tool, threads=4)
        assert same_bits(vector, quorl.teleport(bundle, tool=tool))
        assert abs(vector.sum() - 1.0) < 1e-12


def test_report_order_is_ascending_with_ties_by_index(quorl):
    scores = np.array([0.5, 0.25, 0.5, 0.0, 0.25])
    assert quorl.report_order(scores).tolist() == [3, 1, 4, 0, 2]
    assert quorl.report_order([]).tolist() == []
    assert quorl.report_order([np.nan, 1.0, -0.0, 0.0, -np.inf]).tolist() == [4, 2, 3, 1, 0]  # NaN last


def test_report_order_on_a_team_is_the_order_on_one_thread(quorl):
    """Enough scores for a team of 4 to share the sort, with runs of ties that its pieces must keep by index."""
    rng = np.random.default_rng(8)
    scores = rng.integers(0, 5000, size=600000) / 7.0
    expected = np.lexsort((np.arange(scores.size), scores))
    for threads in (1, 4, 0):
        assert np.array_equal(quorl.report_order(scores, threads=threads), expected), threads


@pytest.fixture(scope="module")
def shared_bundle(quorl):
    return random_arrays(200, n=30000, terms=500, links=400000).bundle(quorl)


def test_rankings_from_several_python_threads_at_once(quorl, shared_bundle):
    expected = {tool: quorl.rank(shared_bundle, tool=tool) for tool in ("quorl", "quorl-uniform")}
    jobs = [tool for tool in expected for _ in range(4)]
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        results = list(pool.map(lambda tool: quorl.rank(shared_bundle, tool=tool, threads=4), jobs))
    for tool, scores in zip(jobs, results):
        assert same_bits(scores, expected[tool])


def test_the_gil_is_released_while_ranking(quorl, shared_bundle):
    """A Python thread counts on while a ranking runs in another. With a switch interval far longer than the
    ranking, a call that held the GIL would let it count nothing from entering the native function to leaving
    it; the counting thread gives the GIL back after every count."""
    from quorl import _quorl

    counted = 0
    stop = threading.Event()
    seen = []

    def count():
        nonlocal counted
        while not stop.is_set():
            counted += 1
            time.sleep(0)

    def note_count(frame, event, argument):
        if argument is _quorl.rank and event in ("c_call", "c_return"):
            seen.append(counted)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        sys.setprofile(note_count)
        for _ in range(3):
            quorl.rank(shared_bundle, tool="quorl-uniform", threshold=1e-14)
    finally:
        sys.setprofile(None)
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert len(seen) == 6
    assert sum(left - entered for entered, left in zip(seen[::2], seen[1::2])) > 0

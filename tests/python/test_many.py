"""quorl.rank_queries and quorl.rank_teleports: each row the bits of its own call and of the tools, on every
thread count, and their refusals."""

import dataclasses

import numpy as np
import pytest

from conftest import bundle_text, random_arrays, tool_scores

# Small bundles, one large enough for a team of four to share the steps (whose tall rm takes the guided
# search), and one whose rm is wide. The shift tools' queries share rm's own SVD.
CASES = [{"seed": seed} for seed in (3, 5, 8)] + [{"seed": 102, "n": 30000, "terms": 200, "links": 200000},
                                                  {"seed": 7, "n": 300, "terms": 2000, "links": 1500}]
TOOLS = ["quorl", "quorl-uniform-shift", "quorl-hits-shift", "quorl-shift", "quorl-uniform-hits", "quorl-hits",
         "quorl-uniform"]


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


@pytest.fixture(scope="module", params=CASES, ids=lambda case: f"seed{case['seed']}")
def arrays(request):
    return random_arrays(**request.param)


def queries_of(arrays):
    """Queries whose teleport vectors differ, so that their rankings stop at different steps: the bundle's own,
    one hit on the first resource alone, every resource a hit, and other close lists."""
    n = arrays.links.shape[0]
    length = len(arrays.hits[0])
    one_hit = ["1" * length if i == 0 else "0" * length for i in range(n)]
    return [(arrays.hits, arrays.close), (one_hit, [n - 1]), (["1" * length] * n, []),
            (arrays.hits, np.arange(0, n, 3))]


@pytest.mark.parametrize("tool", TOOLS)
def test_each_query_is_the_bits_of_rank_and_of_the_tool(quorl, arrays, tool, tmp_path):
    bundle = arrays.bundle(quorl)
    queries = [quorl.Query(hits, close) for hits, close in queries_of(arrays)]
    singles = []
    for q, (hits, close) in enumerate(queries):
        own = dataclasses.replace(arrays, hits=hits, close=close)
        path = tmp_path / f"query{q}.bundle"
        path.write_text(bundle_text(own), encoding="utf-8")
        expected, _, refusal = tool_scores(tool, path, bundle.n, bundle.names)
        singles.append((own.bundle(quorl), expected, refusal))
    refusals = [refusal for _, _, refusal in singles if refusal is not None]
    for threads in (1, 4):
        if refusals:
            # The call fails as the first query's own ranking fails.
            with pytest.raises((quorl.BundleError, quorl.RankingError)) as raised:
                quorl.rank_queries(bundle, queries, tool=tool, threads=threads)
            assert str(raised.value) == refusals[0]
            continue
        scores = quorl.rank_queries(bundle, queries, tool=tool, threads=threads)
        assert scores.dtype == np.float64 and scores.shape == (len(queries), bundle.n)
        for q, (own_bundle, expected, _) in enumerate(singles):
            assert same_bits(scores[q], expected), f"{tool}, query {q}, {threads} threads"
            assert same_bits(scores[q], quorl.rank(own_bundle, tool=tool, threads=threads))


def test_queries_as_pairs_and_none(quorl, arrays):
    bundle = arrays.bundle(quorl)
    pairs = queries_of(arrays)
    as_pairs = quorl.rank_queries(bundle, pairs, tool="quorl-hits", alpha=0.7, threshold=1e-12)
    as_queries = quorl.rank_queries(bundle, [quorl.Query(*pair) for pair in pairs], tool="quorl-hits", alpha=0.7,
                                    threshold=1e-12)
    assert same_bits(as_pairs, as_queries)
    # No hits: the uniform tool needs none.
    uniform = quorl.rank_queries(bundle, [quorl.Query(), quorl.Query(close=[0])], tool="quorl-uniform")
    assert same_bits(uniform[0], quorl.rank(bundle, tool="quorl-uniform"))
    assert same_bits(uniform[1], uniform[0])
    assert quorl.rank_queries(bundle, [], tool="quorl").shape == (0, bundle.n)


def test_each_teleport_row_is_the_bits_of_its_own_call(quorl, arrays):
    bundle = arrays.bundle(quorl)
    n = bundle.n
    rng = np.random.default_rng(7)
    teleports = rng.random((5, n))
    teleports[1] = 0.0
    teleports[1, n - 1] = 3.0  # all on one resource
    teleports[2, rng.random(n) < 0.5] = 0.0
    teleports[3] = 1.0  # the uniform tool's vector
    for threads in (1, 4):
        scores = quorl.rank_teleports(bundle, teleports, threads=threads)
        assert scores.shape == (5, n)
        for q in range(5):
            alone = quorl.rank_teleports(bundle, teleports[q], threads=threads)
            assert alone.shape == (n,)
            assert same_bits(scores[q], alone), f"row {q}, {threads} threads"
        # Ones divided by their sum are the uniform tool's 1/n.
        assert same_bits(scores[3], quorl.rank(bundle, tool="quorl-uniform", threads=threads))
    # Any scale of a row ranks alike; a list is taken as an array.
    doubled = quorl.rank_teleports(bundle, (teleports[2] * 2).tolist(), alpha=0.6)
    assert np.allclose(doubled, quorl.rank_teleports(bundle, teleports[2], alpha=0.6), rtol=1e-12, atol=0)


def test_teleports_match_the_uniform_tool(quorl, tmp_path):
    arrays = random_arrays(11)
    path = tmp_path / "uniform.bundle"
    path.write_text(bundle_text(arrays), encoding="utf-8")
    bundle = arrays.bundle(quorl)
    expected, _, refusal = tool_scores("quorl-uniform", path, bundle.n, bundle.names, "-a", "0.65")
    assert refusal is None
    scores = quorl.rank_teleports(bundle, np.ones((2, bundle.n)), alpha=0.65, threads=4)
    assert same_bits(scores[0], expected) and same_bits(scores[1], expected)


@pytest.mark.parametrize("value, message", [
    (-0.5, "teleports: row 2 holds the negative value -0.5 at 1"),
    (np.nan, "teleports: row 2 holds nan at 1, which is not finite"),
    (np.inf, "teleports: row 2 holds inf at 1, which is not finite"),
])
def test_teleport_rows_refused_by_their_values(quorl, value, message):
    bundle = random_arrays(4, n=6).bundle(quorl)
    teleports = np.ones((3, 6))
    teleports[2, 1] = value
    with pytest.raises(ValueError) as raised:
        quorl.rank_teleports(bundle, teleports)
    assert str(raised.value) == message


def test_teleport_refusals(quorl):
    bundle = random_arrays(4, n=6).bundle(quorl)
    teleports = np.ones((3, 6))
    teleports[1] = 0.0
    with pytest.raises(ValueError, match=r"^teleports: row 1 sums to 0, not to a positive number$"):
        quorl.rank_teleports(bundle, teleports)
    with pytest.raises(ValueError, match=r"^teleports: row 0 sums beyond the double range$"):
        quorl.rank_teleports(bundle, np.full(6, 1e308))
    with pytest.raises(ValueError, match="vector of 6 or an array of"):
        quorl.rank_teleports(bundle, np.ones(5))
    with pytest.raises(ValueError, match="vector of 6 or an array of"):
        quorl.rank_teleports(bundle, np.ones((1, 2, 6)))
    with pytest.raises(TypeError):
        quorl.rank_teleports(bundle, np.array(["a"] * 6))
    with pytest.raises(quorl.BundleError):
        quorl.rank_teleports(bundle, np.ones(6), alpha=0.0)
    with pytest.raises(quorl.BundleError):
        quorl.rank_teleports(bundle, np.ones(6), threshold=0.0)


def test_query_refusals(quorl):
    bundle = random_arrays(4, n=6).bundle(quorl)
    with pytest.raises(TypeError, match=r"queries\[1\] must be"):
        quorl.rank_queries(bundle, [quorl.Query(), (None,)], tool="quorl-uniform")
    with pytest.raises(TypeError, match=r"queries\[0\] must be"):
        quorl.rank_queries(bundle, ["10"], tool="quorl-uniform")
    with pytest.raises(ValueError, match="negative index"):
        quorl.rank_queries(bundle, [quorl.Query(close=[-1])], tool="quorl-uniform")
    with pytest.raises(ValueError, match="binary vectors where the bundle has 6"):
        quorl.rank_queries(bundle, [quorl.Query(hits=["1"])], tool="quorl-hits")
    with pytest.raises(ValueError, match="tool must be one of"):
        quorl.rank_queries(bundle, [], tool="nope")


def test_a_query_that_cannot_be_ranked_fails_the_call_as_its_own_rank(quorl):
    arrays = random_arrays(4, n=6)
    bundle = arrays.bundle(quorl)
    no_hits = ["0"] * 6
    with pytest.raises(quorl.BundleError) as alone:
        quorl.rank(dataclasses.replace(arrays, hits=no_hits).bundle(quorl), tool="quorl-hits")
    with pytest.raises(quorl.BundleError) as together:
        quorl.rank_queries(bundle, [quorl.Query(arrays.hits), quorl.Query(no_hits)], tool="quorl-hits")
    assert str(together.value) == str(alone.value)

"""Bundles from networkx and igraph graphs take their names, node order and weights as each library defines
them; top() names the best resources; a Bundle pickles and copies to the same bits."""

import copy
import pickle

import igraph
import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sparse

from conftest import random_arrays


def columns(n, links):
    """The CSC matrix of (source, target, weight) links, each column's links in the order given."""
    by_target = sorted(range(len(links)), key=lambda k: links[k][1])
    indptr = np.zeros(n + 1, dtype=np.int64)
    for _, target, _ in links:
        indptr[target + 1] += 1
    return sparse.csc_matrix(([float(links[k][2]) for k in by_target], [links[k][0] for k in by_target],
                              np.cumsum(indptr)), shape=(n, n))


def same_bundle(quorl, a, b):
    """Both bundles rank to the same bits with every tool, and have the same names."""
    assert a.names == b.names
    for tool in ("quorl-uniform", "quorl-uniform-hits"):
        assert quorl.rank(a, tool=tool).tobytes() == quorl.rank(b, tool=tool).tobytes(), tool


HITS = ["1", "0", "1", "0"]


# (case, graph, from_networkx's arguments, the links it stands for in the bundle's node order, names)
NETWORKX = [
    ("weighted_digraph", nx.DiGraph([("a", "b", {"weight": 0.5}), ("b", "c", {"weight": 2.0}), ("c", "a"),
                                     ("d", "d", {"weight": 3.0})]), {},
     [(0, 1, 0.5), (1, 2, 2.0), (2, 0, 1), (3, 3, 3.0)], ["a", "b", "c", "d"]),
    ("weight_none", nx.DiGraph([("a", "b", {"weight": 0.5}), ("b", "c"), ("c", "d")]), {"weight": None},
     [(0, 1, 1), (1, 2, 1), (2, 3, 1)], ["a", "b", "c", "d"]),
    ("undirected_both_ways_self_loop_once", nx.Graph([("a", "b"), ("b", "c"), ("c", "c"), ("c", "d")]), {},
     [(0, 1, 1), (1, 2, 1), (2, 2, 1), (2, 3, 1), (1, 0, 1), (2, 1, 1), (3, 2, 1)], ["a", "b", "c", "d"]),
    ("multidigraph_parallel_edges_repeat", nx.MultiDiGraph([(0, 1, {"weight": 1.0}), (0, 1, {"weight": 2.0}),
                                                            (1, 2), (2, 3), (3, 0)]), {},
     [(0, 1, 1.0), (0, 1, 2.0), (1, 2, 1), (2, 3, 1), (3, 0, 1)], ["0", "1", "2", "3"]),
    ("nodelist_order", nx.DiGraph([("a", "b"), ("b", "c"), ("c", "d"), ("d", "a")]),
     {"nodelist": ["d", "c", "b", "a"]}, [(3, 2, 1), (2, 1, 1), (1, 0, 1), (0, 3, 1)], ["d", "c", "b", "a"]),
]


@pytest.mark.parametrize("case, graph, arguments, links, names", NETWORKX, ids=[c[0] for c in NETWORKX])
def test_networkx_graphs_rank_as_their_links_do(quorl, case, graph, arguments, links, names):
    bundle = quorl.Bundle.from_networkx(graph, hits=HITS, **arguments)
    expected = quorl.Bundle(columns(4, links), hits=HITS, names=names)
    same_bundle(quorl, bundle, expected)
    assert bundle.links.nnz == len(links)


def test_networkx_close_is_given_as_nodes(quorl):
    graph = nx.les_miserables_graph()
    names = list(graph)
    neighbours = list(graph.neighbors("Valjean"))
    rm = nx.to_scipy_sparse_array(graph, nodelist=names, weight=None, format="csc")
    hits = [["1" if name == "Valjean" else "0"][0] for name in names]
    bundle = quorl.Bundle.from_networkx(graph, rm=rm, hits=hits, close=neighbours)
    by_index = quorl.Bundle(nx.to_scipy_sparse_array(graph, nodelist=names, format="csc"), rm=rm, hits=hits,
                            close=[names.index(node) for node in neighbours], names=names)
    assert quorl.rank(bundle, tool="quorl").tobytes() == quorl.rank(by_index, tool="quorl").tobytes()
    with pytest.raises(ValueError, match="Napoleon III"):
        quorl.Bundle.from_networkx(graph, close=["Napoleon III"])


def test_networkx_names_that_a_bundle_cannot_hold_are_refused(quorl):
    with pytest.raises(ValueError, match=r"names\[0\]"):
        quorl.Bundle.from_networkx(nx.davis_southern_women_graph())


# (case, graph, from_igraph's arguments, links, names)
IGRAPH = [
    ("named_weighted", igraph.Graph(n=4, edges=[(0, 1), (1, 2), (2, 0), (0, 1)], directed=True,
                                    vertex_attrs={"name": ["a", "b", "c", "d"]},
                                    edge_attrs={"w": [0.5, 2.0, 1.0, 4.0]}), {"weight": "w"},
     [(0, 1, 0.5), (1, 2, 2.0), (2, 0, 1.0), (0, 1, 4.0)], ["a", "b", "c", "d"]),
    ("unnamed_undirected", igraph.Graph(n=4, edges=[(0, 1), (1, 1), (2, 3)]), {},
     [(0, 1, 1), (1, 1, 1), (2, 3, 1), (1, 0, 1), (3, 2, 1)], ["r0", "r1", "r2", "r3"]),
]


@pytest.mark.parametrize("case, graph, arguments, links, names", IGRAPH, ids=[c[0] for c in IGRAPH])
def test_igraph_graphs_rank_as_their_links_do(quorl, case, graph, arguments, links, names):
    bundle = quorl.Bundle.from_igraph(graph, hits=HITS, **arguments)
    same_bundle(quorl, bundle, quorl.Bundle(columns(4, links), hits=HITS, names=names))


def test_igraph_close_by_index_name_or_vertex(quorl):
    graph = IGRAPH[0][1]
    expected = quorl.teleport(quorl.Bundle.from_igraph(graph, rm=np.eye(4), hits=HITS, close=[1, 2]),
                              tool="quorl-shift")
    for close in ([1, 2], ["b", "c"], [graph.vs[1], graph.vs[2]]):
        bundle = quorl.Bundle.from_igraph(graph, rm=np.eye(4), hits=HITS, close=close)
        assert quorl.teleport(bundle, tool="quorl-shift").tobytes() == expected.tobytes()
    with pytest.raises(ValueError, match="'e'"):
        quorl.Bundle.from_igraph(graph, close=["e"])


def test_top_names_the_best_first_and_ties_in_the_reverse_of_the_report(quorl):
    bundle = quorl.Bundle(sparse.csc_matrix((5, 5)), names=["a", "b", "c", "d", "e"])
    scores = np.array([0.1, 0.3, 0.3, 0.2, 0.1])
    assert quorl.top(bundle, scores, k=3) == [("c", 0.3), ("b", 0.3), ("d", 0.2)]
    assert [name for name, _ in quorl.top(bundle, scores, k=9)] == ["c", "b", "d", "e", "a"]
    assert quorl.top(bundle, scores, k=0) == []
    with pytest.raises(ValueError, match="one score per resource"):
        quorl.top(bundle, scores[:4])


def outcome(quorl, bundle, tool, threads=1):
    """The scores' bytes, or the refusal's type and message."""
    try:
        return quorl.rank(bundle, tool=tool, threads=threads).tobytes()
    except (quorl.BundleError, quorl.RankingError) as refused:
        return type(refused), str(refused)


def test_a_bundle_pickles_and_copies_to_the_same_bits(quorl, tmp_path):
    arrays = random_arrays(5, n=60, terms=20, links=300)
    given = arrays.bundle(quorl)
    path = tmp_path / "read.bundle"
    quorl.write_bundle(path, given)
    for bundle in (given, quorl.read_bundle(path), quorl.Bundle(arrays.links)):
        for copied in (pickle.loads(pickle.dumps(bundle)), copy.deepcopy(bundle), copy.copy(bundle)):
            assert copied.names == bundle.names and copied.n == bundle.n
            for tool in quorl.TOOLS:
                assert outcome(quorl, copied, tool, threads=3) == outcome(quorl, bundle, tool), tool
    # What was given reads back as given.
    assert pickle.loads(pickle.dumps(given)).hits == arrays.hits

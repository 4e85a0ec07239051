"""The tools a user would reach for instead, run on one query bundle.

    peers.py PEER BUNDLE SCORES ALPHA THRESHOLD

PEER is scipy, igraph, networkx, graph-tool or svds. The ranking peers write
their final scores as raw doubles to SCORES; svds writes sigma_1 of both
matrices as text. Each prints one JSON object of its phase times (seconds) on
stdout. graph-tool runs on OMP_NUM_THREADS threads (1 when it is not set).
"""

import json
import os
import sys
import time

import numpy as np
import scipy.sparse as sparse


def load_lines(path, wanted):
    """The bundle's lines as NumPy arrays; `wanted` maps line number to dtype."""
    arrays = {}
    with open(path, "rb") as bundle:
        for number, line in enumerate(bundle, start=1):
            if number == 1:
                arrays["n"] = line.count(b" ") + 1 - (1 if line.endswith(b" \n") else 0)
            elif number in wanted:
                arrays[number] = np.fromstring(line, dtype=wanted[number], sep=" ")
    return arrays


def load_links(path):
    arrays = load_lines(path, {8: np.float64, 9: np.int64, 10: np.int64})
    return arrays["n"], arrays[8], arrays[9], arrays[10]


def load_edges(path, phases):
    """The links as edge lists (sources, targets, weights), timed as loading."""
    start = time.perf_counter()
    n, weights, sources, starts = load_links(path)
    targets = np.repeat(np.arange(n), np.diff(starts))
    phases["load"] = time.perf_counter() - start
    return n, sources, targets, weights


def link_matrix(n, weights, sources, starts):
    """The column-stochastic flow matrix (target x source) and the dangling mask."""
    am = sparse.csc_matrix((weights, sources, starts), shape=(n, n))
    out_weight = np.asarray(am.sum(axis=1)).ravel()  # per source
    dangling = out_weight == 0
    inverse = np.where(dangling, 0.0, 1.0 / np.where(dangling, 1.0, out_weight))
    flow = (sparse.diags(inverse) @ am).T.tocsr()
    return flow, dangling


def scipy_ranking(path, alpha, threshold):
    phases = {}
    start = time.perf_counter()
    n, weights, sources, starts = load_links(path)
    phases["load"] = time.perf_counter() - start
    start = time.perf_counter()
    flow, dangling = link_matrix(n, weights, sources, starts)
    teleport = np.full(n, 1.0 / n)
    scores = np.full(n, 1.0 / n)
    steps = 0
    spmv = 0.0
    while True:
        steps += 1
        before = time.perf_counter()
        linked = flow @ scores
        spmv += time.perf_counter() - before
        factor = (1.0 - alpha) + alpha * scores[dangling].sum()
        following = alpha * linked + factor * teleport
        change = np.abs(following - scores).sum()
        scores = following
        if threshold > change:
            break
    phases["rank"] = time.perf_counter() - start
    phases["steps"] = steps
    phases["spmv_per_link"] = spmv / steps / max(1, flow.nnz)
    return scores, phases


def igraph_ranking(path, alpha, threshold):
    import igraph

    phases = {}
    n, sources, targets, weights = load_edges(path, phases)
    start = time.perf_counter()
    graph = igraph.Graph(n=n, edges=np.column_stack((sources, targets)).tolist(), directed=True)
    phases["build"] = time.perf_counter() - start
    start = time.perf_counter()
    scores = graph.personalized_pagerank(damping=alpha, weights=weights.tolist(), directed=True)
    phases["rank"] = time.perf_counter() - start
    return np.array(scores), phases


def networkx_ranking(path, alpha, threshold):
    import networkx

    phases = {}
    n, sources, targets, weights = load_edges(path, phases)
    start = time.perf_counter()
    graph = networkx.MultiDiGraph()
    graph.add_nodes_from(range(n))
    graph.add_weighted_edges_from(zip(sources.tolist(), targets.tolist(), weights.tolist()))
    phases["build"] = time.perf_counter() - start
    start = time.perf_counter()
    ranked = networkx.pagerank(graph, alpha=alpha, tol=threshold / n / 100, max_iter=10000, weight="weight")
    phases["rank"] = time.perf_counter() - start
    return np.array([ranked[i] for i in range(n)]), phases


def graph_tool_ranking(path, alpha, threshold):
    """graph-tool's pagerank on the same problem as quorl-uniform.

    Its graph is a multigraph: a link stored twice is two edges, each carrying
    its own share of the source's out-weight sum, and a self-loop is an
    ordinary edge, so duplicates add up as quorl's summed weights do. It
    divides each weight by its source's out-weight sum, spreads the score of
    a resource without out-edges by `pers`, starts from `pers` (1/n here,
    quorl's start) and stops once the L1 change of a step is below `epsilon`.
    Its damping is quorl's alpha, the share that follows links. It tells a
    dangling resource by its count of out-edges, not by their weight sum,
    which comes to the same here: every weight of the bundles is positive.

    After an odd number of steps (63 on L) it hands back the scores of the
    step before the last: it makes the same steps as quorl but returns a
    vector at most one step short of quorl's, within the threshold in L1.
    """
    import graph_tool
    import graph_tool.centrality

    graph_tool.openmp_set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    phases = {}
    n, sources, targets, weights = load_edges(path, phases)
    start = time.perf_counter()
    graph = graph_tool.Graph(directed=True)
    graph.add_vertex(n)
    graph.add_edge_list(np.column_stack((sources, targets)))
    weight = graph.new_edge_property("double", vals=weights)
    teleport = graph.new_vertex_property("double", vals=np.full(n, 1.0 / n))
    phases["build"] = time.perf_counter() - start
    start = time.perf_counter()
    ranked, steps = graph_tool.centrality.pagerank(graph, damping=alpha, pers=teleport, weight=weight,
                                                   epsilon=threshold, ret_iter=True)
    phases["rank"] = time.perf_counter() - start
    phases["steps"] = int(steps)
    return np.array(ranked.a), phases


def boosted(rm, close, hitscores):
    """rm with the weights of the boosted resources multiplied by 1000."""
    n = rm.shape[0]
    marked = np.zeros(n, dtype=bool)
    close = close[close < n]
    marked[close] = True
    count = min(n, max(1, -(-n // 100)))
    order = np.lexsort((np.arange(n), hitscores))  # ascending hitscore, ties by index
    marked[order[n - count:]] = True
    return sparse.diags(np.where(marked, 1000.0, 1.0)) @ rm


def raw_hitscores(line):
    vectors = line.rstrip(b"\n").split(b" ")
    length = len(vectors[0])
    return np.array([sum(length - j for j, c in enumerate(v) if c == 0x31) for v in vectors[:-1]], dtype=float)


def svds_pair(path):
    from scipy.sparse.linalg import svds

    arrays = load_lines(path, {3: np.float64, 4: np.int64, 5: np.int64, 6: np.int64})
    with open(path, "rb") as bundle:
        bundle.readline()
        hitscores = raw_hitscores(bundle.readline())
    n = arrays["n"]
    starts = np.append(arrays[5][:-1], len(arrays[3])) if len(arrays[5]) else np.array([0, len(arrays[3])])
    rm = sparse.csc_matrix((arrays[3], arrays[4], starts), shape=(n, len(starts) - 1))
    phases = {}
    sigmas = []
    for name, matrix in (("svd_rm", rm), ("svd_boosted", boosted(rm.tocsr(), arrays[6], hitscores).tocsc())):
        start = time.perf_counter()
        _, sigma, _ = svds(matrix, k=1)
        phases[name] = time.perf_counter() - start
        sigmas.append(float(sigma[0]))
    return sigmas, phases


def main():
    peer, path, output, alpha, threshold = sys.argv[1:6]
    alpha, threshold = float(alpha), float(threshold)
    if peer == "svds":
        sigmas, phases = svds_pair(path)
        with open(output, "w") as out:
            out.write(" ".join(repr(s) for s in sigmas) + "\n")
    else:
        ranking = {"scipy": scipy_ranking, "igraph": igraph_ranking, "networkx": networkx_ranking,
                   "graph-tool": graph_tool_ranking}[peer]
        scores, phases = ranking(path, alpha, threshold)
        scores.astype(np.float64).tofile(output)
    print(json.dumps(phases))


if __name__ == "__main__":
    main()

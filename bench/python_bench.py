"""quorl.rank from arrays already in memory against the SciPy pipeline a user would write for the same problem,
on M and L, at 1 and 8 threads; then the real graphs of graph-tool's collection and S, M and L against SciPy and
igraph, with many queries in one call.

    /usr/bin/python3 bench/python_bench.py [--sizes M L] [--threads 1 8] [--repeat 5] [--build build] [--work DIR]
                                           [--graphs NAME ...] [--graph-sizes S M L] [--queries 16]

Both start from the bundle's link matrix as a SciPy CSC matrix in memory (read once, untimed) and rank with
quorl-uniform's teleport vector (1/n everywhere), alpha 0.8 and the threshold 1e-10, until the L1 change of a
step falls below it. The SciPy pipeline builds the column-stochastic flow matrix with scipy.sparse, spreads the
dangling resources' mass by the teleport vector and steps with one sparse product each; it runs on one thread,
as SciPy's products do. quorl's call is quorl.Bundle(links), which checks the arrays where they are, then
quorl.rank(bundle, tool="quorl-uniform", threads=N), which copies am into the tools' own arrays, checks the copy
and ranks it, all on the call's team of N. Converting is Bundle() and that copy and check (timed alone, as the
module makes them on a team of N); ranking is the rest.
Each figure is the median of --repeat rounds, each round timing every contender once in turn. The scores of every thread count must be the same bits, and agree with SciPy's. Writes
bench/results-python.md and bench/results-python.json.

The graphs (graph_tool.collection.data; an undirected edge is a link each way, every link of weight 1, repeated
edges added up) and --graph-sizes, each round: the SciPy pipeline; igraph's personalized_pagerank on one thread
(OMP_NUM_THREADS=1, as this process runs) and on its default threads (in a process of its own without the
variable, timing the same call); quorl.rank at 1, 4 and 8 threads; and --queries queries of quorl-uniform-hits,
each with 20 hits drawn at random, through one quorl.rank_queries call and through one quorl.rank each, at 1 and
8 threads. Beside them, the step of quorl-uniform (quorl-phases) against a plain pull loop's (quorl-phases
--pull), both medians of the same rounds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

# One thread for the numerical libraries under SciPy, before NumPy starts.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np  # noqa: E402
import scipy.sparse as sparse  # noqa: E402

from bench import bundle_for, machine  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHA, THRESHOLD = 0.8, 1e-10
TOOL = "quorl-uniform"
GOALS = {1: 4.0, 8: 12.0}  # quorl.rank against the SciPy pipeline on L, at these threads
CONVERSION_GOAL = 0.05


def scipy_pipeline(links):
    """The SciPy user's ranking of quorl-uniform's problem; returns the scores and the steps."""
    n = links.shape[0]
    out_weight = np.asarray(links.sum(axis=1)).ravel()  # per source
    dangling = out_weight == 0
    inverse = np.where(dangling, 0.0, 1.0 / np.where(dangling, 1.0, out_weight))
    flow = (sparse.diags(inverse) @ links).T.tocsr()  # target x source
    teleport = np.full(n, 1.0 / n)
    scores = np.full(n, 1.0 / n)
    steps = 0
    while True:
        steps += 1
        following = ALPHA * (flow @ scores) + ((1.0 - ALPHA) + ALPHA * scores[dangling].sum()) * teleport
        change = np.abs(following - scores).sum()
        scores = following
        if change < THRESHOLD:
            return scores, steps


def quorl_call(quorl, links, threads):
    """The seconds of Bundle(), of the copy and check of am that rank() makes, and of rank(); and the scores."""
    from quorl import _quorl

    start = time.perf_counter()
    bundle = quorl.Bundle(links)
    built = time.perf_counter()
    scores = quorl.rank(bundle, tool=TOOL, alpha=ALPHA, threshold=THRESHOLD, threads=threads)
    ranked = time.perf_counter()
    _quorl.copy_links(bundle._held, threads)
    copied = time.perf_counter()
    return built - start, copied - ranked, ranked - built, scores


def bench_size(quorl, size, args, work):
    links = quorl.read_bundle(bundle_for(size, args.build, work), threads=8).links
    rounds = {"scipy": [], **{threads: [] for threads in args.threads}}
    scores_of = {}
    for _ in range(args.repeat):
        start = time.perf_counter()
        scipy_scores, steps = scipy_pipeline(links)
        rounds["scipy"].append(time.perf_counter() - start)
        for threads in args.threads:
            build, copy, rank, scores = quorl_call(quorl, links, threads)
            rounds[threads].append((build, copy, rank))
            scores_of.setdefault(threads, scores)
            if not np.array_equal(scores.view(np.uint64), scores_of[args.threads[0]].view(np.uint64)):
                sys.exit(f"{size}: the scores of threads={threads} differ from those of threads={args.threads[0]}")
    scipy_seconds = statistics.median(rounds["scipy"])
    result = {"n": links.shape[0], "links": links.nnz, "steps": steps, "scipy": scipy_seconds,
              "l1_to_scipy": float(np.abs(scores_of[args.threads[0]] - scipy_scores).sum()), "quorl": {}}
    for threads in args.threads:
        call = statistics.median(build + rank for build, _, rank in rounds[threads])
        convert = statistics.median(build + copy for build, copy, _ in rounds[threads])
        result["quorl"][threads] = {"call": call, "convert": convert, "rank": call - convert,
                                    "speedup": scipy_seconds / call, "convert_share": convert / call,
                                    "rounds": rounds[threads]}
    result["scipy_rounds"] = rounds["scipy"]
    return result


GRAPHS = ["email-Enron", "cond-mat-2005", "pgp-strong-2009", "astro-ph", "as-22july06"]
QUERY_HITS = 20

# igraph on its default threads, timing the call alone: a process of its own, as the variable of this one
# keeps every library on one thread.
IGRAPH_DEFAULT = """
import sys, time, numpy as np, igraph
edges = np.load(sys.argv[1])
graph = igraph.Graph(n=int(sys.argv[2]), edges=edges.tolist(), directed=True)
times = []
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    graph.personalized_pagerank(damping=float(sys.argv[4]), directed=True)
    times.append(time.perf_counter() - start)
print(" ".join(repr(t) for t in times))
"""


def graph_links(name):
    """The link matrix of a graph of graph-tool's collection: an undirected edge both ways, weights 1."""
    import graph_tool.collection

    graph = graph_tool.collection.data[name]
    edges = graph.get_edges()
    sources, targets = edges[:, 0], edges[:, 1]
    if not graph.is_directed():
        sources, targets = np.concatenate([sources, targets]), np.concatenate([targets, sources])
    n = graph.num_vertices()
    return sparse.csc_matrix((np.ones(len(sources)), (sources, targets)), shape=(n, n))


def unweighted_links(size, build, work):
    links = _quorl_module().read_bundle(bundle_for(size, build, work, [size, "1", "unweighted"]), threads=8).links
    return links


def _quorl_module():
    import quorl

    return quorl


def phases_figures(build, path, rounds):
    """The median steps (seconds) of quorl-uniform at one thread and of the plain pull loop, from `rounds`
    runs of each in turn."""
    phases = os.path.join(build, "bench", "quorl-phases")
    quorl_steps, pull_steps = [], []
    for _ in range(rounds):
        quorl_steps.append(float(subprocess.run([phases, "quorl-uniform", path], capture_output=True, text=True,
                                                check=True).stdout.split()[5]))
        pull_steps.append(float(subprocess.run([phases, "--pull", path], capture_output=True, text=True,
                                               check=True).stdout.split()[1]))
    return statistics.median(quorl_steps), statistics.median(pull_steps)


def random_hits(rng, n):
    hits = np.zeros((n, 1), dtype=np.uint8)
    hits[rng.choice(n, size=min(QUERY_HITS, n), replace=False), 0] = 1
    return hits


def bench_graph(quorl, name, links, args, work):
    """One real graph or bench size: every contender once a round, the medians."""
    import igraph

    n = links.shape[0]
    coo = links.tocoo()
    edges = np.column_stack((coo.row, coo.col)).astype(np.int64)
    graph = igraph.Graph(n=n, edges=edges.tolist(), directed=True)
    edges_path = os.path.join(work, f"{name}.edges.npy")
    np.save(edges_path, edges)
    rng = np.random.default_rng(1)
    queries = [quorl.Query(hits=random_hits(rng, n)) for _ in range(args.queries)]
    bundle = quorl.Bundle(links)
    one_query = [quorl.Bundle(links, hits=query.hits) for query in queries]
    rounds = {key: [] for key in ["scipy", "igraph", "igraph_default", "rank1", "rank4", "rank8",
                                  "queries1", "queries8", "singles1", "singles8"]}
    reference = None
    for _ in range(args.repeat):
        start = time.perf_counter()
        scipy_scores, steps = scipy_pipeline(links)
        rounds["scipy"].append(time.perf_counter() - start)
        start = time.perf_counter()
        graph.personalized_pagerank(damping=ALPHA, directed=True)
        rounds["igraph"].append(time.perf_counter() - start)
        environment = {key: value for key, value in os.environ.items() if key != "OMP_NUM_THREADS"}
        default = subprocess.run([sys.executable, "-c", IGRAPH_DEFAULT, edges_path, str(n), "1", str(ALPHA)],
                                 capture_output=True, text=True, check=True, env=environment)
        rounds["igraph_default"].append(float(default.stdout.split()[0]))
        for threads in (1, 4, 8):
            start = time.perf_counter()
            scores = quorl.rank(quorl.Bundle(links), tool=TOOL, alpha=ALPHA, threshold=THRESHOLD, threads=threads)
            rounds[f"rank{threads}"].append(time.perf_counter() - start)
            reference = scores if reference is None else reference
            if not np.array_equal(scores.view(np.uint64), reference.view(np.uint64)):
                sys.exit(f"{name}: the scores of threads={threads} differ")
        for threads in (1, 8):
            start = time.perf_counter()
            together = quorl.rank_queries(bundle, queries, tool="quorl-uniform-hits", threads=threads)
            rounds[f"queries{threads}"].append(time.perf_counter() - start)
            start = time.perf_counter()
            alone = [quorl.rank(single, tool="quorl-uniform-hits", threads=threads) for single in one_query]
            rounds[f"singles{threads}"].append(time.perf_counter() - start)
            if not np.array_equal(np.stack(alone).view(np.uint64), together.view(np.uint64)):
                sys.exit(f"{name}: rank_queries differs from rank at threads={threads}")
    path = os.path.join(work, f"{name}-graph.bundle")
    if not os.path.exists(path):
        quorl.write_bundle(path, bundle)
    quorl_step, pull_step = phases_figures(args.build, path, args.repeat)
    median = {key: statistics.median(values) for key, values in rounds.items()}
    return {"n": n, "links": links.nnz, "steps": steps, "median": median, "rounds": rounds,
            "l1_to_scipy": float(np.abs(reference - scipy_scores).sum()), "step": quorl_step, "pull_step": pull_step}


def graphs_report(graphs):
    lines = ["#### Real graphs and the bench sizes, quorl-uniform's problem", "",
             "| graph | links | steps | SciPy ms | igraph 1 / default threads ms | quorl.rank 1 / 4 / 8 threads ms | "
             "rank vs SciPy | rank vs igraph, 1 thread | rank 4 threads vs igraph default | 4 threads vs 1 | "
             "step / pull loop ms | queries: per query vs one rank, 1 / 8 threads |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, result in graphs.items():
        m = {key: 1000 * value for key, value in result["median"].items()}
        lines.append(
            f"| {name} | {result['links']:,} | {result['steps']} | {m['scipy']:.1f} | {m['igraph']:.1f} / "
            f"{m['igraph_default']:.1f} | {m['rank1']:.1f} / {m['rank4']:.1f} / {m['rank8']:.1f} | "
            f"{m['rank1'] / m['scipy']:.2f} | {m['rank1'] / m['igraph']:.2f} | {m['rank4'] / m['igraph_default']:.2f} | "
            f"{m['rank1'] / m['rank4']:.2f} | {1000 * result['step']:.3f} / {1000 * result['pull_step']:.3f} | "
            f"{m['queries1'] / m['singles1']:.2f} / {m['queries8'] / m['singles8']:.2f} |")
    lines += ["", f"Each query of quorl-uniform-hits has {QUERY_HITS} hits drawn at random; the queries column is "
              "one rank_queries call over the time of one rank call per query (the same queries), at each thread "
              "count.", ""]
    return lines


def load_of_machine():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def report(results, args):
    lines = [f"Measured on {machine()}, {args.repeat} rounds, median of each; load average {results['load']} "
             f"at the start, {results['load_after']} at the end.", ""]
    for size, result in results["sizes"].items():
        lines += [f"#### {size}: {result['n']} resources, {result['links']} links, {result['steps']} steps", "",
                  "| program | threads | call s | converting s | ranking s | converting share | vs SciPy |",
                  "|---|---:|---:|---:|---:|---:|---:|",
                  f"| SciPy pipeline | 1 | {result['scipy']:.3f} |  |  |  | 1.00 |"]
        for threads, figures in result["quorl"].items():
            lines.append(f"| quorl.rank | {threads} | {figures['call']:.3f} | {figures['convert']:.3f} | "
                         f"{figures['rank']:.3f} | {100 * figures['convert_share']:.1f} % | "
                         f"{figures['speedup']:.2f} |")
        lines += ["", f"L1 distance of the scores to SciPy's: {result['l1_to_scipy']:.2e}; the scores are the "
                  "same bits at every thread count.", ""]
    if "L" in results["sizes"]:
        lines += ["| goal on L | figure | target | met |", "|---|---:|---:|---|"]
        figures = results["sizes"]["L"]["quorl"]
        for threads, goal in GOALS.items():
            if threads in figures:
                speedup = figures[threads]["speedup"]
                lines.append(f"| quorl.rank vs SciPy pipeline, {threads} thread{'s' * (threads > 1)} | "
                             f"{speedup:.2f} | {goal:g} | {'yes' if speedup >= goal else 'no'} |")
        for threads, figure in figures.items():
            share = figure["convert_share"]
            lines.append(f"| converting share of the call, {threads} thread{'s' * (threads > 1)} (at most) | "
                         f"{100 * share:.1f} % | {100 * CONVERSION_GOAL:g} % | "
                         f"{'yes' if share <= CONVERSION_GOAL else 'no'} |")
    if results.get("graphs"):
        lines += [""] + graphs_report(results["graphs"])
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", nargs="*", default=["M", "L"], choices=["S", "M", "L"])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 8])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quorl-bench"))
    parser.add_argument("--graphs", nargs="*", default=GRAPHS)
    parser.add_argument("--graph-sizes", nargs="*", default=["S", "M", "L"], choices=["S", "M", "L"])
    parser.add_argument("--queries", type=int, default=16)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import quorl

    os.makedirs(args.work, exist_ok=True)
    results = {"load": load_of_machine(), "sizes": {}}
    for size in args.sizes:
        results["sizes"][size] = bench_size(quorl, size, args, args.work)
    results["graphs"] = {}
    for name in args.graphs:
        results["graphs"][name] = bench_graph(quorl, name, graph_links(name), args, args.work)
    for size in args.graph_sizes:
        results["graphs"][size] = bench_graph(quorl, size, unweighted_links(size, args.build, args.work), args,
                                              args.work)
    results["load_after"] = load_of_machine()
    text = report(results, args)
    with open(os.path.join(HERE, "results-python.md"), "w") as out:
        out.write(text)
    with open(os.path.join(HERE, "results-python.json"), "w") as out:
        json.dump(results, out, indent=1)
    print(text, end="")


if __name__ == "__main__":
    main()

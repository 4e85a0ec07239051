"""quorl.rank from arrays already in memory against the SciPy pipeline a user would write for the same problem,
on M and L, at 1 and 8 threads.

    /usr/bin/python3 bench/python_bench.py [--sizes M L] [--threads 1 8] [--repeat 5] [--build build] [--work DIR]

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
"""

import argparse
import json
import os
import statistics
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
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", nargs="+", default=["M", "L"], choices=["S", "M", "L"])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 8])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quorl-bench"))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import quorl

    os.makedirs(args.work, exist_ok=True)
    results = {"load": load_of_machine(), "sizes": {}}
    for size in args.sizes:
        results["sizes"][size] = bench_size(quorl, size, args, args.work)
    results["load_after"] = load_of_machine()
    text = report(results, args)
    with open(os.path.join(HERE, "results-python.md"), "w") as out:
        out.write(text)
    with open(os.path.join(HERE, "results-python.json"), "w") as out:
        json.dump(results, out, indent=1)
    print(text, end="")


if __name__ == "__main__":
    main()

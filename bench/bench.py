"""Times the quorl tools on generated bundles, side by side with the peers a
user would pick instead, checks that the peers agree, and writes the results.

    /usr/bin/python3 bench/bench.py [--sizes S M L] [--repeat 3] [--build build] [--work DIR]
                                    [--threads 1 2 4 8 CORES] [--only-threads | --only-shift]

Every process is timed whole (wall clock, CPU time and peak resident memory
from the operating system); the phases come from quorl-phases, which runs the
tools' own code. Each timing is the fastest of --repeat runs. The sizes run
on one thread; then quorl-uniform, quorl and graph-tool run on the largest
size at each count of --threads, beside the speed at which as many threads
read memory, and every -j N ranking must be the bytes of -j 1. Then the
shift on L and on an L whose rm has rows in no order and no dominant latent
dimension, at each count of --threads: quorl-uniform and quorl whole, the two
SVDs and their Gram products, a Gram product beside the read of its arrays,
and SciPy's svds pair. Writes bench/results.md (tables), bench/results.json,
bench/time_vs_size.png and bench/time_vs_threads.png. --only-threads and
--only-shift run those parts alone and keep the other tables of the last
run.
"""

import argparse
import hashlib
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
THRESHOLD = 1e-10
RANKING_PEERS = {"S": ["scipy", "igraph", "networkx"], "M": ["scipy", "igraph", "networkx"], "L": ["scipy", "igraph"]}
SIZES = {"S": (10**4, 10**5), "M": (10**5, 10**6), "L": (10**6, 10**7)}  # resources, links
# The bundles of the shift's sweep: L, and L whose rm lists each column's
# rows in no order and has no dominant latent dimension.
SHIFT_BUNDLES = {"L": ["L", "1"], "L random rm": ["L", "1", "random-rm"]}
SHIFT_HEADING = "### The shift on "
THREAD_TOOLS = ["quorl-uniform", "quorl"]
THREADS_HEADING = "### Threads on "


MEASURE = None  # quorl-measure in the build


def thread_env(threads):
    """The environment that sets the threads of the numerical libraries under the peers."""
    return dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                MKL_NUM_THREADS=str(threads))


# One thread for every program but in the thread counts: the numerical
# libraries under the peers would otherwise start one per core.
SINGLE_THREAD = thread_env(1)


def measure(command, output, env):
    """Runs a command under quorl-measure with its stdout in `output`; returns (wall s, CPU s, peak RSS bytes)."""
    measured = subprocess.run([MEASURE, output] + command, stderr=subprocess.PIPE, env=env)
    lines = measured.stderr.decode().strip().split("\n")
    if measured.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({measured.returncode}): {' '.join(lines)}")
    wall, cpu, rss, _ = lines[-1].split()
    return float(wall), float(cpu), int(rss)


def run(command, capture=False, env=SINGLE_THREAD):
    """Runs a command under quorl-measure; returns (wall s, CPU s, peak RSS bytes, stdout text)."""
    with tempfile.NamedTemporaryFile() as out:
        wall, cpu, rss = measure(command, out.name if capture else os.devnull, env)
        text = out.read().decode() if capture else ""
    return wall, cpu, rss, text


def run_hashed(command, env):
    """Like run(), but returns the SHA-256 of the standard output instead of its text."""
    with tempfile.NamedTemporaryFile() as out:
        wall, cpu, rss = measure(command, out.name, env)
        digest = hashlib.sha256(out.read()).hexdigest()
    return wall, cpu, rss, digest


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB, {platform.system()} {platform.release()}"


def array_bytes(bundle):
    """The bytes of the arrays a quorl-uniform run needs, from the bundle itself.

    It checks rm's stored values as they are read but keeps only its column starts."""
    with open(bundle, "rb") as text:
        lines = text.read().split(b"\n")
    n = lines[0].count(b" ") + 1
    rm_cols = lines[4].count(b" ") + 1
    am_vals = lines[7].count(b" ") + 1
    names = len(lines[0]) + 1 + 16 * n  # the line's text and a view per name
    rm = 8 * (rm_cols + 1)
    am = 16 * am_vals + 8 * (n + 1)
    lists = 8 * (lines[5].count(b" ") + lines[6].count(b" ") + 2)
    ranking = 8 * n * 3 + 16 * n  # current, next and dangling scores; report records
    return names + rm + am + lists + ranking


def agreement(reference, scores):
    """L1 distance, and whether the top 100 are the same apart from ties."""
    l1 = float(np.abs(reference - scores).sum())
    top = min(100, len(reference))
    ours = np.argsort(-reference, kind="stable")[:top]
    theirs = np.argsort(-scores, kind="stable")[:top]
    differ = set(ours) ^ set(theirs)
    cut = reference[ours[-1]]
    same = all(abs(reference[i] - cut) <= 1e-12 for i in differ)
    return l1, same


def fastest(kept, new):
    """Two rounds' figures merged figure by figure: each time (and peak) the
    smaller; counts, distances and singular values are the same in every
    round; an agreement holds only if it held in both."""
    if isinstance(kept, dict):
        return {name: fastest(kept[name], new[name]) for name in kept}
    if isinstance(kept, list):
        return [fastest(a, b) for a, b in zip(kept, new)]
    if isinstance(kept, bool):
        return kept and new
    return min(kept, new)


def tools(build):
    """The tools, in the order of the recipe table."""
    listed = subprocess.run([os.path.join(build, "bench", "quorl-phases"), "--recipes"], capture_output=True,
                            text=True, check=True)
    return [line.split()[0] for line in listed.stdout.splitlines()]


def bundle_for(size, build, work, arguments=None):
    """The bundle of a size (or of quorl-make-bundle's `arguments`), written
    on first use and kept for later runs."""
    arguments = arguments or [size, "1"]
    bundle = os.path.join(work, "-".join(arguments[:1] + arguments[2:]) + ".bundle")
    if not os.path.exists(bundle):
        with open(bundle + ".part", "wb") as out:
            subprocess.run([os.path.join(build, "bench", "quorl-make-bundle")] + arguments, stdout=out, check=True)
        os.replace(bundle + ".part", bundle)
    return bundle


def bench_size(size, args, work):
    build = args.build
    tool_names = tools(build)
    bundle = bundle_for(size, build, work)
    result = {"bytes": os.path.getsize(bundle), "arrays": array_bytes(bundle), "tools": {}, "peers": {}}
    phases_tool = os.path.join(build, "bench", "quorl-phases")

    reference_file = os.path.join(work, f"{size}.quorl-uniform.scores")
    run([phases_tool, "quorl-uniform", bundle, reference_file])
    reference = np.fromfile(reference_file)
    peers = os.path.join(HERE, "peers.py")

    # Round after round, every program once, so that a slow spell of the
    # machine falls on all of them alike; each figure keeps its fastest round.
    best = {}

    def keep(key, figures):
        best[key] = fastest(best[key], figures) if key in best else figures

    for round_number in range(args.repeat):
        for tool in tool_names:
            wall, cpu, rss, _ = run([os.path.join(build, "bin", tool), bundle])
            keep(tool, {"wall": wall, "cpu": cpu, "rss": rss})
            p = run([phases_tool, tool, bundle], True)[3].split()
            keep(tool + " phases", {"read": float(p[1]), "teleport": float(p[2]), "rank": float(p[3]),
                                    "steps": int(p[4]), "step": float(p[5])})
        svd_lines = [line.split() for line in run([phases_tool, "--svd", bundle], True)[3].split("\n") if line]
        keep("svd", [{"time": float(line[1]), "sigma": float(line[2])} for line in svd_lines])
        keep("strtod", float(run([os.path.join(build, "bench", "quorl-strtod-reader"), bundle], True)[3].split()[0]))
        for peer in RANKING_PEERS[size] + ["svds"]:
            output = os.path.join(work, f"{size}.{peer}.out")
            wall, cpu, rss, text = run([sys.executable, peers, peer, bundle, output, "0.8", str(THRESHOLD)], True)
            entry = {"wall": wall, "cpu": cpu, "rss": rss, "phases": json.loads(text)}
            if peer == "svds":
                with open(output) as sigmas:
                    entry["sigma"] = [float(s) for s in sigmas.read().split()]
            else:
                entry["l1"], entry["top100_same"] = agreement(reference, np.fromfile(output))
            keep(peer, entry)
        print(f"{size}: round {round_number + 1} of {args.repeat} done", flush=True)

    for tool in tool_names:
        result["tools"][tool] = dict(best[tool], **best[tool + " phases"])
    result["svd"] = best["svd"]
    result["strtod_read"] = best["strtod"]
    for peer in RANKING_PEERS[size] + ["svds"]:
        result["peers"][peer] = best[peer]
    return result


def load_average():
    return " ".join(f"{load:.1f}" for load in os.getloadavg())


def bench_threads(size, args, work):
    """quorl-uniform, quorl, graph-tool and the memory's read speed at each
    thread count, and the SciPy pipeline on one thread, round after round;
    each figure is its fastest round. Ends the bench when a -j N ranking
    differs from -j 1 by one byte."""
    build = args.build
    bundle = bundle_for(size, build, work)
    phases_tool = os.path.join(build, "bench", "quorl-phases")
    peers = os.path.join(HERE, "peers.py")
    counts = sorted(set([1] + args.threads))
    reference_file = os.path.join(work, f"{size}.quorl-uniform.scores")
    run([phases_tool, "quorl-uniform", bundle, reference_file])
    reference = np.fromfile(reference_file)
    load_before = load_average()
    digests = {}
    best = {}

    def keep(key, figures):
        best[key] = fastest(best[key], figures) if key in best else figures

    def keep_phases(key, figures):
        # The time of a step is the difference of two rankings, which the
        # fastest of the rounds would bias low (below 0 on a noisy machine):
        # it comes from the round of the fastest ranking.
        kept = best.get(key)
        keep(key, figures)
        if kept is not None and kept["rank"] <= figures["rank"]:
            best[key]["step"] = kept["step"]

    def check_output(tool, threads, digest):
        expected = digests.setdefault(tool, digest)  # the first run is -j 1
        if digest != expected:
            sys.exit(f"FAILED: {tool} -j {threads} printed a ranking other than -j 1's on {bundle} "
                     f"(SHA-256 {digest}, -j 1 {expected})")

    for round_number in range(args.repeat):
        for threads in counts:
            env = thread_env(threads)
            for tool in THREAD_TOOLS:
                wall, cpu, rss, digest = run_hashed([os.path.join(build, "bin", tool), "-j", str(threads), bundle],
                                                    env)
                check_output(tool, threads, digest)
                keep((tool, threads), {"threads": threads, "wall": wall, "cpu": cpu, "rss": rss})
                p = run([phases_tool, "-j", str(threads), tool, bundle], True, env)[3].split()
                keep_phases((tool, threads, "phases"), {"read": float(p[1]), "teleport": float(p[2]),
                                                        "rank": float(p[3]), "steps": int(p[4]),
                                                        "step": float(p[5])})
            p = run([phases_tool, "-j", str(threads), "--memory"], True)[3].split()
            keep(("memory", threads), {"threads": threads, "seconds": float(p[1]), "bytes": int(p[2])})
            output = os.path.join(work, f"{size}.graph-tool.out")
            wall, cpu, rss, text = run([sys.executable, peers, "graph-tool", bundle, output, "0.8", str(THRESHOLD)],
                                       True, env)
            l1, same = agreement(reference, np.fromfile(output))
            keep(("graph-tool", threads), dict({"threads": threads, "wall": wall, "cpu": cpu, "rss": rss,
                                                "l1": l1, "top100_same": same}, **json.loads(text)))
        output = os.path.join(work, f"{size}.scipy.out")
        wall, cpu, rss, text = run([sys.executable, peers, "scipy", bundle, output, "0.8", str(THRESHOLD)], True)
        keep("scipy", {"wall": wall, "cpu": cpu, "rss": rss, "phases": json.loads(text)})
        print(f"{size} threads: round {round_number + 1} of {args.repeat} done", flush=True)

    result = {"size": size, "counts": counts, "repeat": args.repeat, "machine": machine(),
              "date": time.strftime("%Y-%m-%d"), "load": [load_before, load_average()],
              "sha256": digests, "scipy": best["scipy"]}
    for tool in THREAD_TOOLS:
        result[tool] = [dict(best[(tool, threads)], **best[(tool, threads, "phases")]) for threads in counts]
    result["graph-tool"] = [best[("graph-tool", threads)] for threads in counts]
    result["memory"] = [best[("memory", threads)] for threads in counts]
    return result


def shift_array_bytes(bundle):
    """The bytes of the arrays a quorl run needs: quorl-uniform's, rm's stored
    values, row indices and column starts, its copy in blocks (a 32-bit word
    and a value per stored value), and the base vectors of the teleport."""
    with open(bundle, "rb") as text:
        lines = text.read().split(b"\n")
    n = lines[0].count(b" ") + 1
    rm_vals = lines[2].count(b" ") + 1
    return array_bytes(bundle) + 16 * rm_vals + 12 * rm_vals + 4 * 8 * n


def bench_shift(args, work):
    """On both bundles of SHIFT_BUNDLES and at each thread count:
    quorl-uniform and quorl whole, the shift's two SVDs (their times and
    Gram products) and one Gram product beside the time its members read as
    many bytes as its matrix arrays; then SciPy's svds pair on one thread.
    Round after round; each figure is its fastest round, counts and sigmas
    are those of every round. Ends the bench when a -j N ranking of quorl
    differs from -j 1 by one byte."""
    build = args.build
    phases_tool = os.path.join(build, "bench", "quorl-phases")
    peers = os.path.join(HERE, "peers.py")
    counts = sorted(set([1] + args.threads))
    bundles = {name: bundle_for(None, build, work, arguments) for name, arguments in SHIFT_BUNDLES.items()}
    load_before = load_average()
    digests = {}
    best = {}

    def keep(key, figures):
        best[key] = fastest(best[key], figures) if key in best else figures

    for round_number in range(args.repeat):
        for name, bundle in bundles.items():
            for threads in counts:
                env = thread_env(threads)
                for tool in THREAD_TOOLS:
                    wall, cpu, rss, digest = run_hashed(
                        [os.path.join(build, "bin", tool), "-j", str(threads), bundle], env)
                    expected = digests.setdefault((name, tool), digest)
                    if digest != expected:
                        sys.exit(f"FAILED: {tool} -j {threads} printed a ranking other than -j 1's on {bundle}")
                    keep((name, tool, threads), {"wall": wall, "cpu": cpu, "rss": rss})
                svd = [line.split() for line in
                       run([phases_tool, "-j", str(threads), "--svd", bundle], True, env)[3].split("\n") if line]
                keep((name, "svd", threads), {
                    "plain": float(svd[0][1]), "boosted": float(svd[1][1]),
                    "sigma": [float(svd[0][2]), float(svd[1][2])],
                    "products": [int(svd[0][3]), int(svd[1][3])], "guide_products": int(svd[1][4]),
                    "route": svd[1][5]})
                gram = run([phases_tool, "-j", str(threads), "--gram", bundle], True, env)[3].split()
                keep((name, "gram", threads), {"order": int(gram[1]), "product": float(gram[2]),
                                                "read": float(gram[3]), "bytes": int(gram[4]),
                                                "members": int(gram[5])})
            output = os.path.join(work, f"{name}.svds.out")
            wall, cpu, rss, text = run([sys.executable, peers, "svds", bundle, output, "0.8", str(THRESHOLD)], True)
            with open(output) as sigmas:
                keep((name, "svds"), {"wall": wall, "phases": json.loads(text),
                                      "sigma": [float(s) for s in sigmas.read().split()]})
        print(f"shift: round {round_number + 1} of {args.repeat} done", flush=True)

    result = {"counts": counts, "repeat": args.repeat, "machine": machine(), "date": time.strftime("%Y-%m-%d"),
              "load": [load_before, load_average()], "bundles": {}}
    for name, bundle in bundles.items():
        result["bundles"][name] = {
            "arrays": shift_array_bytes(bundle), "svds": best[(name, "svds")],
            "rows": [dict({"threads": threads, "svd": best[(name, "svd", threads)],
                           "gram": best[(name, "gram", threads)]},
                          **{tool: best[(name, tool, threads)] for tool in THREAD_TOOLS}) for threads in counts]}
    return result


def shift_goals(name, b):
    """The shift's goals on one bundle, as (goal, figure, target, met); a goal
    whose thread count was not run is left out."""
    rows = []
    one, eight = at_threads(b["rows"], 1), at_threads(b["rows"], 8)
    svds = b["svds"]["phases"]["svd_rm"] + b["svds"]["phases"]["svd_boosted"]

    def goal(text, figure, target, at_most=False):
        rows.append((f"{name}: {text}", figure, target, figure <= target if at_most else figure >= target))

    for threads, row in ((1, one), (8, eight)):
        if row is None:
            continue
        goal(f"quorl / quorl-uniform at -j {threads}, whole process (at most)",
             row["quorl"]["wall"] / row["quorl-uniform"]["wall"], 2, True)
        goal(f"two SVDs at -j {threads} vs SciPy's svds pair", svds / (row["svd"]["plain"] + row["svd"]["boosted"]),
             4 if threads == 1 else 12)
        goal(f"Gram product / its arrays' read at {threads} thread{'s' if threads > 1 else ''} (at most)",
             row["gram"]["product"] / row["gram"]["read"], 2, True)
    if one is not None and eight is not None:
        goal("quorl -j 8 vs -j 1, whole process", one["quorl"]["wall"] / eight["quorl"]["wall"], 3)
    if one is not None:
        goal("boosted SVD's products / the plain one's (at most)",
             one["svd"]["products"][1] / one["svd"]["products"][0], 1, True)
        goal("peak RSS of quorl / its arrays (at most)", one["quorl"]["rss"] / b["arrays"], 1.3, True)
        sigma_error = max(abs(a - c) / c for a, c in zip(one["svd"]["sigma"], b["svds"]["sigma"]))
        goal("sigma_1 relative difference to svds (at most)", sigma_error, 1e-12, True)
    return rows


def shift_markdown(sweep):
    """The shift's tables on both bundles and their goals."""
    lines = ["", f"{SHIFT_HEADING}both L bundles", "",
             f"Measured on {sweep['machine']}, {sweep['date']}; load average (1, 5, 15 minutes) "
             f"{sweep['load'][0]} before, {sweep['load'][1]} after; each figure is the fastest of "
             f"{sweep['repeat']} rounds, and every -j N run of quorl printed the bytes of -j 1. The SVDs' "
             f"products count every product with the Gram matrix, the check's included; the guide's are "
             f"those with the boosted rows' own matrix (about a hundredth of rm) plus the plain SVD's "
             f"rank-1 term, which guide the boosted SVD: the look at its top and the corrections.", ""]
    for name, b in sweep["bundles"].items():
        svds = b["svds"]
        lines += [f"#### {name}", "",
                  "| threads | quorl-uniform s | quorl s | quorl peak RSS MiB | plain SVD s | products | "
                  "boosted SVD s | route | products | guide's products | Gram product ms | read of its arrays ms | "
                  "ratio |",
                  "|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|"]
        for row in b["rows"]:
            svd, gram = row["svd"], row["gram"]
            lines.append(f"| {row['threads']} | {row['quorl-uniform']['wall']:.3f} | {row['quorl']['wall']:.3f} "
                         f"| {row['quorl']['rss'] / 2**20:.0f} | {svd['plain']:.3f} | {svd['products'][0]} "
                         f"| {svd['boosted']:.3f} | {svd['route']} | {svd['products'][1]} | {svd['guide_products']} "
                         f"| {gram['product'] * 1e3:.2f} | {gram['read'] * 1e3:.2f} "
                         f"| {gram['product'] / gram['read']:.2f} |")
        sigmas = ", ".join(f"{a:.17g} / {c:.17g}" for a, c in zip(b["rows"][0]["svd"]["sigma"], svds["sigma"]))
        lines += ["", f"SciPy's svds(k=1) on rm and on the boosted rm, one thread: {svds['phases']['svd_rm']:.3f} + "
                      f"{svds['phases']['svd_boosted']:.3f} s; sigma_1 quorl / svds: {sigmas}; the Gram "
                      f"product's matrix arrays hold {b['rows'][0]['gram']['bytes'] / 1e6:.0f} MB, quorl's arrays "
                      f"{b['arrays'] / 2**20:.0f} MiB.", ""]
    lines += ["#### The shift's goals", "", "| goal | figure | target | met |", "|---|---:|---:|---|"]
    for name, b in sweep["bundles"].items():
        for goal, figure, target, met in shift_goals(name, b):
            lines.append(f"| {goal} | {figure:.3g} | {target:g} | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def at_threads(rows, threads):
    return next((row for row in rows if row["threads"] == threads), None)


def thread_goals(sweep):
    """The goals of the thread counts, as (goal, figure, target, met); a goal
    whose thread count was not run is left out."""
    uniform, full, peer = sweep["quorl-uniform"], sweep["quorl"], sweep["graph-tool"]
    rows = []

    def ratio(goal, slow, fast, key, target):
        if slow is not None and fast is not None:
            rows.append((goal, slow[key] / fast[key], target, slow[key] / fast[key] >= target))

    def rss_growth(goal, single, many, target):
        if single is not None and many is not None:
            growth = (many["rss"] - single["rss"]) / 2**20
            rows.append((goal, growth, target, growth <= target))

    u1, u2, u8 = (at_threads(uniform, t) for t in (1, 2, 8))
    f1, f2, f8 = (at_threads(full, t) for t in (1, 2, 8))
    g8 = at_threads(peer, 8)
    ratio("quorl-uniform -j 8 vs -j 1, whole process", u1, u8, "wall", 4)
    ratio("quorl-uniform -j 8 vs SciPy pipeline, whole process", sweep["scipy"], u8, "wall", 10)
    ratio("quorl-uniform -j 8 vs graph-tool on 8 threads, whole process", g8, u8, "wall", 15)
    ratio("quorl-uniform ranking vs graph-tool's pagerank, both on 8 threads", g8, u8, "rank", 8)
    ratio("quorl -j 8 vs -j 1, whole process", f1, f8, "wall", 3.5)
    ratio("quorl-uniform -j 2 vs -j 1, whole process", u1, u2, "wall", 1.6)
    ratio("quorl -j 2 vs -j 1, whole process", f1, f2, "wall", 1.6)
    rss_growth("quorl-uniform peak RSS, -j 8 above -j 1, MiB (at most)", u1, u8, 8)
    rss_growth("quorl peak RSS, -j 8 above -j 1, MiB (at most)", f1, f8, 8)
    return rows


def goals(results):
    """The goals on the largest size measured, as (goal, figure, met)."""
    size = max(results, key=lambda s: SIZES[s][1])
    r = results[size]
    uniform, full = r["tools"]["quorl-uniform"], r["tools"]["quorl"]
    peers = r["peers"]
    read_rate = r["bytes"] / uniform["read"] / 1e6
    step_per_link = uniform["step"] / SIZES[size][1]
    svd_time = sum(s["time"] for s in r["svd"])
    svds_time = peers["svds"]["phases"]["svd_rm"] + peers["svds"]["phases"]["svd_boosted"]
    sigma_error = max(abs(a["sigma"] - b) / b for a, b in zip(r["svd"], peers["svds"]["sigma"]))
    rows = [
        ("quorl-uniform vs SciPy pipeline, whole process", peers["scipy"]["wall"] / uniform["wall"], 5),
        ("quorl-uniform vs igraph, whole process", peers["igraph"]["wall"] / uniform["wall"], 10),
        ("reading, MB/s", read_rate, 400),
        ("reading vs strtod reader", r["strtod_read"] / uniform["read"], 4),
        ("iteration step per link vs SciPy SpMV", peers["scipy"]["phases"]["spmv_per_link"] / step_per_link, 2),
        ("peak RSS of quorl-uniform / array bytes (at most)", uniform["rss"] / r["arrays"], 1.3),
        ("quorl / quorl-uniform whole process (at most)", full["wall"] / uniform["wall"], 2),
        ("two rank-1 SVDs vs two svds(k=1)", svds_time / svd_time, 2),
        ("sigma_1 relative difference to svds (at most)", sigma_error, 1e-10),
    ]
    at_most = {"peak RSS", "quorl / quorl-uniform", "sigma_1"}
    table = []
    for goal, figure, target in rows:
        upper = any(goal.startswith(prefix) for prefix in at_most)
        met = figure <= target if upper else figure >= target
        table.append((goal, figure, target, met))
    return size, table


def size_markdown(results):
    """The tables of the sizes, one thread, and their goals."""
    lines = [f"Measured on {machine()}, one thread, {time.strftime('%Y-%m-%d')}; each figure is the fastest of "
             f"the runs.", ""]
    for size, r in results.items():
        n, links = SIZES[size]
        lines += [f"### {size}: {n} resources, {links} links, {r['bytes'] / 1e6:.1f} MB of bundle text", "",
                  "| program | wall s | CPU s | peak RSS MiB | read s | teleport s | rank s | steps | ms per step |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for tool, t in r["tools"].items():
            lines.append(f"| {tool} | {t['wall']:.3f} | {t['cpu']:.3f} | {t['rss'] / 2**20:.0f} | {t['read']:.3f} "
                         f"| {t['teleport']:.3f} | {t['rank']:.3f} | {t['steps']} | {t['step'] * 1e3:.1f} |")
        for peer, p in r["peers"].items():
            ph = p["phases"]
            load = f"{ph['load']:.3f}" if "load" in ph else ""
            rank = ph.get("rank", ph.get("svd_rm", 0) + ph.get("svd_boosted", 0))
            steps = ph.get("steps", "")
            per_step = f"{ph['rank'] / steps * 1e3:.1f}" if steps else ""
            lines.append(f"| {peer} | {p['wall']:.3f} | {p['cpu']:.3f} | {p['rss'] / 2**20:.0f} | {load} |  "
                         f"| {rank:.3f} | {steps} | {per_step} |")
        lines += ["", "| peer | L1 difference to quorl-uniform | top 100 the same |", "|---|---:|---|"]
        for peer, p in r["peers"].items():
            if "l1" in p:
                lines.append(f"| {peer} | {p['l1']:.2e} | {'yes' if p['top100_same'] else 'no'} |")
        sigmas = ", ".join(f"{a['sigma']:.17g} / {b:.17g}" for a, b in zip(r["svd"], r["peers"]["svds"]["sigma"]))
        lines += ["", f"sigma_1 of rm and of the boosted rm, quorl / svds: {sigmas}; "
                      f"the two SVDs take {sum(s['time'] for s in r['svd']):.3f} s in quorl, "
                      f"{r['peers']['svds']['phases']['svd_rm'] + r['peers']['svds']['phases']['svd_boosted']:.3f} s "
                      f"in svds; the strtod reader takes {r['strtod_read']:.3f} s."]
        if "scipy" in r["peers"]:
            spmv = r["peers"]["scipy"]["phases"]["spmv_per_link"]
            step = r["tools"]["quorl-uniform"]["step"] / links
            lines += ["", f"Per stored link: a quorl-uniform step {step * 1e9:.2f} ns, SciPy's product {spmv * 1e9:.2f} ns."]
        lines.append("")
    size, table = goals(results)
    lines += [f"### Goals on {size}", "", "| goal | figure | target | met |", "|---|---:|---:|---|"]
    for goal, figure, target, met in table:
        lines.append(f"| {goal} | {figure:.3g} | {target:g} | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def threads_markdown(sweep):
    """The thread counts' tables and their goals."""
    size = sweep["size"]
    n, links = SIZES[size]
    lines = ["", f"{THREADS_HEADING}{size}: {n} resources, {links} links", "",
             f"Measured on {sweep['machine']}, {sweep['date']}; load average (1, 5, 15 minutes) "
             f"{sweep['load'][0]} before, {sweep['load'][1]} after; each figure is the fastest of "
             f"{sweep['repeat']} rounds. Every -j N run printed the bytes of -j 1. Speed-ups are against "
             f"the program's own 1-thread figure.", "",
             "| program | threads | wall s | speed-up | CPU s | peak RSS MiB | read s | teleport s | rank s "
             "| rank speed-up | steps | ms per step |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for tool in THREAD_TOOLS:
        one = sweep[tool][0]
        for t in sweep[tool]:
            lines.append(f"| {tool} | {t['threads']} | {t['wall']:.3f} | {one['wall'] / t['wall']:.2f} "
                         f"| {t['cpu']:.3f} | {t['rss'] / 2**20:.0f} | {t['read']:.3f} | {t['teleport']:.3f} "
                         f"| {t['rank']:.3f} | {one['rank'] / t['rank']:.2f} | {t['steps']} | {t['step'] * 1e3:.1f} |")
    lines += ["", "| graph-tool | threads | wall s | speed-up | CPU s | peak RSS MiB | load s | build s | iterate s "
                  "| iterate speed-up | steps | ms per step | L1 difference to quorl-uniform | top 100 the same |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    one = sweep["graph-tool"][0]
    for g in sweep["graph-tool"]:
        lines.append(f"| graph-tool | {g['threads']} | {g['wall']:.3f} | {one['wall'] / g['wall']:.2f} "
                     f"| {g['cpu']:.3f} | {g['rss'] / 2**20:.0f} | {g['load']:.3f} | {g['build']:.3f} "
                     f"| {g['rank']:.3f} | {one['rank'] / g['rank']:.2f} | {g['steps']} "
                     f"| {g['rank'] / g['steps'] * 1e3:.1f} | {g['l1']:.2e} | {'yes' if g['top100_same'] else 'no'} |")
    if "memory" in sweep:
        lines += ["", "| memory read | threads | GB/s | speed-up |", "|---|---:|---:|---:|"]
        one = sweep["memory"][0]
        for m in sweep["memory"]:
            lines.append(f"| memory read | {m['threads']} | {m['bytes'] / m['seconds'] / 1e9:.1f} "
                         f"| {one['seconds'] / m['seconds']:.2f} |")
    scipy = sweep["scipy"]
    lines += ["", f"The SciPy pipeline, one thread: {scipy['wall']:.3f} s whole process "
                  f"({scipy['phases']['load']:.3f} s loading, {scipy['phases']['rank']:.3f} s iteration).", "",
              f"### Thread goals on {size}", "", "| goal | figure | target | met |", "|---|---:|---:|---|"]
    for goal, figure, target, met in thread_goals(sweep):
        lines.append(f"| {goal} | {figure:.3g} | {target:g} | {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def kept_markdown(path, heading, end_heading=None):
    """The part of an earlier results.md from `heading` (the start where
    None) up to `end_heading` (the end where None), or "" without it."""
    with open(path) as old:
        text = old.read()
    first = 0 if heading is None else text.find("\n" + heading)
    if first < 0:
        return ""
    last = -1 if end_heading is None else text.find("\n" + end_heading, first + 1)
    return text[first:] if last < 0 else text[first:last]


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = list(results)
    links = [SIZES[s][1] for s in sizes]
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for tool in ("quorl-uniform", "quorl"):
        axes.plot(links, [results[s]["tools"][tool]["wall"] for s in sizes], marker="o", label=tool)
    for peer in ("scipy", "igraph", "networkx", "svds"):
        points = [(SIZES[s][1], results[s]["peers"][peer]["wall"]) for s in sizes if peer in results[s]["peers"]]
        if points:
            label = {"scipy": "SciPy pipeline", "svds": "svds(k=1) x 2 with loading"}.get(peer, peer)
            axes.plot(*zip(*points), marker="s", linestyle="--", label=label)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("stored links (resources = links / 10)")
    axes.set_ylabel("whole-process wall time, s")
    axes.set_title("Time against bundle size, one thread")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def plot_threads(sweep, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(9, 4.5))
    for tool in THREAD_TOOLS:
        rows = sweep[tool]
        counts = [t["threads"] for t in rows]
        axes.plot(counts, [t["wall"] for t in rows], marker="o", label=f"{tool}, whole process")
        axes.plot(counts, [t["rank"] for t in rows], marker="o", linestyle=":", label=f"{tool}, ranking")
    rows = sweep["graph-tool"]
    counts = [g["threads"] for g in rows]
    axes.plot(counts, [g["wall"] for g in rows], marker="s", linestyle="--", label="graph-tool, whole process")
    axes.plot(counts, [g["rank"] for g in rows], marker="s", linestyle="-.", label="graph-tool, pagerank")
    axes.axhline(sweep["scipy"]["wall"], color="grey", linestyle="--", label="SciPy pipeline (one thread)")
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(counts)
    axes.set_xticklabels([str(c) for c in counts])
    axes.set_xlabel("threads (-j N, OMP_NUM_THREADS)")
    axes.set_ylabel("wall time, s")
    axes.set_title(f"Time against threads, {sweep['size']}")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="small", loc="center left", bbox_to_anchor=(1.02, 0.5))
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main():
    global MEASURE
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", default=["S", "M", "L"], choices=list(SIZES))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--work", default=None, help="where the bundles go (kept between runs)")
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2, 4, 8, len(os.sched_getaffinity(0))],
                        help="the thread counts run on the largest size (default 1 2 4 8 and every core)")
    parser.add_argument("--only-threads", action="store_true",
                        help="run the thread counts alone and keep the sizes' and the shift's tables of the last run")
    parser.add_argument("--only-shift", action="store_true",
                        help="run the shift's sweep alone and keep the other tables of the last run")
    args = parser.parse_args()
    if min(args.threads) < 1:
        parser.error("--threads takes counts of 1 or more")
    MEASURE = os.path.join(args.build, "bench", "quorl-measure")
    work = args.work or os.path.join(tempfile.gettempdir(), "quorl-bench")
    os.makedirs(work, exist_ok=True)
    json_path, markdown_path = os.path.join(HERE, "results.json"), os.path.join(HERE, "results.md")
    if args.only_threads or args.only_shift:
        with open(json_path) as old:
            report = json.load(old)
        sizes_text = kept_markdown(markdown_path, None, THREADS_HEADING)
        threads_text = kept_markdown(markdown_path, THREADS_HEADING, SHIFT_HEADING)
        shift_text = kept_markdown(markdown_path, SHIFT_HEADING)
    else:
        results = {size: bench_size(size, args, work) for size in args.sizes}
        report = {"machine": machine(), "date": time.strftime("%Y-%m-%d"), "results": results}
        sizes_text = size_markdown(results)
        plot(results, os.path.join(HERE, "time_vs_size.png"))
    if not args.only_shift:
        largest = max(args.sizes, key=lambda s: SIZES[s][1])
        report["threads"] = bench_threads(largest, args, work)
        threads_text = threads_markdown(report["threads"])
        plot_threads(report["threads"], os.path.join(HERE, "time_vs_threads.png"))
    if not args.only_threads:
        report["shift"] = bench_shift(args, work)
        shift_text = shift_markdown(report["shift"])
    with open(json_path, "w") as out:
        json.dump(report, out, indent=1)
    text = sizes_text + threads_text + shift_text
    with open(markdown_path, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()

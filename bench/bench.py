"""Times the quorl tools on generated bundles, side by side with the peers a
user would pick instead, checks that the peers agree, and writes the results.

    /usr/bin/python3 bench/bench.py [--sizes S M L] [--repeat 3] [--build build] [--work DIR]

Every process is timed whole (wall clock, CPU time and peak resident memory
from the operating system); the phases come from quorl-phases, which runs the
tools' own code. Each timing is the fastest of --repeat runs. Writes
bench/results.md (tables), bench/results.json and bench/time_vs_size.png.
"""

import argparse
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


# One thread for every program: the numerical libraries under the peers would
# otherwise start one per core.
MEASURE = None  # quorl-measure in the build
SINGLE_THREAD = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")


def run(command, capture=False):
    """Runs a command under quorl-measure; returns (wall s, CPU s, peak RSS bytes, stdout text)."""
    with tempfile.NamedTemporaryFile() as out:
        measured = subprocess.run([MEASURE, out.name if capture else os.devnull] + command,
                                  stderr=subprocess.PIPE, env=SINGLE_THREAD)
        lines = measured.stderr.decode().strip().split("\n")
        if measured.returncode != 0:
            sys.exit(f"{' '.join(command)} failed ({measured.returncode}): {' '.join(lines)}")
        wall, cpu, rss, _ = lines[-1].split()
        text = out.read().decode() if capture else ""
    return float(wall), float(cpu), int(rss), text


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


def bench_size(size, args, work):
    global MEASURE
    build = args.build
    tool_names = tools(build)
    MEASURE = os.path.join(build, "bench", "quorl-measure")
    bundle = os.path.join(work, f"{size}.bundle")
    if not os.path.exists(bundle):
        with open(bundle, "wb") as out:
            subprocess.run([os.path.join(build, "bench", "quorl-make-bundle"), size, "1"], stdout=out, check=True)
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


def write_markdown(results, path):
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
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", default=["S", "M", "L"], choices=list(SIZES))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--work", default=None, help="where the bundles go (kept between runs)")
    args = parser.parse_args()
    work = args.work or os.path.join(tempfile.gettempdir(), "quorl-bench")
    os.makedirs(work, exist_ok=True)
    results = {size: bench_size(size, args, work) for size in args.sizes}
    with open(os.path.join(HERE, "results.json"), "w") as out:
        json.dump({"machine": machine(), "results": results}, out, indent=1)
    write_markdown(results, os.path.join(HERE, "results.md"))
    plot(results, os.path.join(HERE, "time_vs_size.png"))
    with open(os.path.join(HERE, "results.md")) as table:
        print(table.read())


if __name__ == "__main__":
    main()

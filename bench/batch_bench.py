"""Throughput of many bundles: 200 bundles of size M, each of its own seed,
ranked with every core through quorl-batch, and the same bundles through the
SciPy pipeline driven by the same GNU parallel.

    /usr/bin/python3 bench/batch_bench.py [--bundles 200] [--jobs N] [--repeat 5] [--build build] [--work DIR]

Every figure is a whole-process wall time: of quorl-batch, of GNU parallel
running the SciPy pipeline, and of each tool process (through quorl-measure).
Reports bundles per second for both and their ratio, against the ratio of one
bundle on M; and the runner's own cost per bundle: the batch's wall time less
the sum of the tools' own times divided by the job count, over the number of
bundles. The runner's cost is the small difference of two large times, so
each round pairs a batch with a measurement of the tools just before or after
it, and the report gives the median of each figure over the rounds. Writes
bench/results-batch.md, and every round's figures to bench/results-batch.json.
"""

import argparse
import concurrent.futures
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# One thread for every process, as in bench.py: the batch runs one per core.
from bench import SINGLE_THREAD, machine

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = "quorl-uniform"
ALPHA, THRESHOLD = "0.8", "1e-10"


def make_bundles(make_bundle, work, count, jobs):
    """M bundles of seeds 1 to count, written once and kept for the next run."""
    os.makedirs(work, exist_ok=True)
    paths = [os.path.join(work, f"M-{seed}.bundle") for seed in range(1, count + 1)]

    def write(seed_and_path):
        seed, path = seed_and_path
        if os.path.exists(path):
            return
        partial = path + ".partial"
        with open(partial, "wb") as out:
            subprocess.run([make_bundle, "M", str(seed)], stdout=out, check=True)
        os.rename(partial, path)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(write, enumerate(paths, start=1)))
    return paths


def busy_cores(seconds=1.0):
    """How many cores other work keeps busy, from /proc/stat over a second
    in which this benchmark runs nothing."""
    def sample():
        with open("/proc/stat") as stat:
            fields = [int(v) for v in stat.readline().split()[1:]]
        idle = fields[3] + fields[4]
        return sum(fields) - idle, sum(fields)

    busy_before, total_before = sample()
    time.sleep(seconds)
    busy_after, total_after = sample()
    return (busy_after - busy_before) / max(1, total_after - total_before) * os.cpu_count()


def warm(paths):
    """Reads every bundle once, so that every round finds them in the page cache."""
    for path in paths:
        with open(path, "rb") as bundle:
            while bundle.read(1 << 24):
                pass


def timed(command, **kwargs):
    """Wall seconds of one whole process (and of all it starts)."""
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - start


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def parallel_command(jobs, bundle_list, parallel_home):
    """GNU parallel as quorl-batch starts it: one job per bundle of a NUL-separated list, its output not
    gathered, each job started by /bin/sh."""
    return ["env", f"PARALLEL_HOME={parallel_home}", "PARALLEL_SHELL=/bin/sh", "parallel", "--will-cite", "-u",
            "-0", "-j", str(jobs), "-a", bundle_list]


def one_bundle(build, bundle, out):
    """Whole-process wall time of the tool and of the SciPy pipeline on one bundle."""
    measure = os.path.join(build, "bench", "quorl-measure")
    figures = {}
    for name, command in (("tool", [os.path.join(build, "bin", TOOL), bundle]),
                          ("scipy", [sys.executable, os.path.join(HERE, "peers.py"), "scipy", bundle,
                                     os.path.join(out, "one.scores"), ALPHA, THRESHOLD])):
        result = subprocess.run([measure, os.devnull] + command, stderr=subprocess.PIPE, env=SINGLE_THREAD,
                                check=True, text=True)
        figures[name] = float(result.stderr.strip().split("\n")[-1].split()[0])
    return figures


def run_batch(build, jobs, bundle_list, work, paths):
    """Wall time of quorl-batch over every bundle, whose rankings it checks."""
    out = fresh(os.path.join(work, "out-batch"))
    wall = timed([os.path.join(build, "bin", "quorl-batch"), "--jobs", str(jobs), "-0", "--list", bundle_list,
                  TOOL, out], env=SINGLE_THREAD)
    ranked = [name for name in os.listdir(out) if name.endswith(".rank")]
    if len(ranked) != len(paths):
        sys.exit(f"quorl-batch ranked {len(ranked)} of {len(paths)} bundles")
    with open(os.path.join(out, os.path.basename(paths[0])[:-len(".bundle")] + ".rank"), "rb") as rank:
        if rank.read() != subprocess.run([os.path.join(build, "bin", TOOL), paths[0]], capture_output=True,
                                         check=True).stdout:
            sys.exit(f"quorl-batch's ranking of {paths[0]} is not the tool's own")
    return wall


def run_measured(build, jobs, bundle_list, work, parallel_home, count):
    """The tools under GNU parallel alone, each writing its ranking to a file as
    in the batch: the wall time of it all and the sum of the tools' own times
    (one quorl-measure line per job on standard error)."""
    out = fresh(os.path.join(work, "out-measured"))
    start = time.perf_counter()
    measured = subprocess.run(parallel_command(jobs, bundle_list, parallel_home) +
                              [os.path.join(build, "bench", "quorl-measure"), os.path.join(out, "{#}.rank"),
                               os.path.join(build, "bin", TOOL), "{}"],
                              stderr=subprocess.PIPE, text=True, check=True, env=SINGLE_THREAD)
    wall = time.perf_counter() - start
    tool_walls = [float(line.split()[0]) for line in measured.stderr.split("\n") if line.strip()]
    if len(tool_walls) != count:
        sys.exit(f"quorl-measure reported {len(tool_walls)} of {count} runs: {measured.stderr[:500]}")
    return wall, sum(tool_walls)


def bench_round(number, args, paths, bundle_list, work, parallel_home):
    build, jobs, count = args.build, args.jobs, len(paths)
    figures = {"busy": busy_cores()}
    # The batch and the tools' measurement side by side, in turn first.
    if number % 2 == 0:
        figures["batch"] = run_batch(build, jobs, bundle_list, work, paths)
    figures["parallel_alone"], figures["tool_sum"] = run_measured(build, jobs, bundle_list, work, parallel_home,
                                                                  count)
    if number % 2 == 1:
        figures["batch"] = run_batch(build, jobs, bundle_list, work, paths)
    out = fresh(os.path.join(work, "out-scipy"))
    figures["scipy"] = timed(parallel_command(jobs, bundle_list, parallel_home) +
                             [sys.executable, os.path.join(HERE, "peers.py"), "scipy", "{}",
                              os.path.join(out, "{#}.scores"), ALPHA, THRESHOLD],
                             stdout=subprocess.DEVNULL, env=SINGLE_THREAD)
    one = one_bundle(build, paths[0], out)
    figures["one_tool"], figures["one_scipy"] = one["tool"], one["scipy"]
    # What each round gives for the goals.
    figures["ratio"] = figures["scipy"] / figures["batch"]
    figures["single_ratio"] = figures["one_scipy"] / figures["one_tool"]
    ideal = figures["tool_sum"] / jobs
    figures["runner_ms"] = (figures["batch"] - ideal) / count * 1e3
    # The ratio a runner that cost nothing would give: the SciPy pipeline
    # against the tools' own times spread over the jobs.
    figures["runnerless_ratio"] = figures["scipy"] / ideal
    figures["parallel_ms"] = (figures["parallel_alone"] - ideal) / count * 1e3
    figures["beyond_parallel_ms"] = (figures["batch"] - figures["parallel_alone"]) / count * 1e3
    return figures


def write_markdown(path, args, rounds, count, bundle_bytes):
    jobs = args.jobs
    median = {key: statistics.median(r[key] for r in rounds) for key in rounds[0]}

    def each(key, form):
        return ", ".join(form.format(r[key]) for r in rounds)

    ratio, single, runner_ms = median["ratio"], median["single_ratio"], median["runner_ms"]
    lines = [
        f"Measured on {machine()}, {jobs} jobs at a time, one thread each, {time.strftime('%Y-%m-%d')}; "
        f"{len(rounds)} rounds, each figure the median of the rounds. Cores kept busy by other work in the second "
        f"before each round: {each('busy', '{:.1f}')}.",
        "",
        f"{count} bundles of size M (seeds 1 to {count}), {bundle_bytes / 1e9:.2f} GB of bundle text in "
        f"`{args.work}`; `{TOOL}` in the batch.",
        "",
        "| run | wall s | bundles/s |",
        "|---|---:|---:|",
        f"| quorl-batch {TOOL} | {median['batch']:.3f} | {count / median['batch']:.1f} |",
        f"| SciPy pipeline, GNU parallel | {median['scipy']:.3f} | {count / median['scipy']:.1f} |",
        f"| {TOOL} under quorl-measure, GNU parallel alone | {median['parallel_alone']:.3f} "
        f"| {count / median['parallel_alone']:.1f} |",
        "",
        f"The tools' own whole-process times sum to {median['tool_sum']:.3f} s, {median['tool_sum'] / jobs:.3f} s "
        f"over {jobs} jobs ({median['tool_sum'] / count * 1e3:.1f} ms a bundle with {jobs} at a time). One bundle "
        f"alone: {TOOL} {median['one_tool']:.3f} s, the SciPy pipeline {median['one_scipy']:.3f} s.",
        "",
        "| goal | figure | target | met |",
        "|---|---:|---:|---|",
        f"| bundles/s, quorl-batch vs SciPy under GNU parallel (at least the ratio of one bundle on M) "
        f"| {ratio:.2f} | {single:.2f} | {'yes' if ratio >= single else 'no'} |",
        f"| runner's cost per bundle, ms (at most) | {runner_ms:.2f} | 5 | {'yes' if runner_ms <= 5 else 'no'} |",
        "",
        f"With no runner at all, the tools' own times spread over the {jobs} jobs, the ratio would be "
        f"{median['runnerless_ratio']:.2f} (by round {each('runnerless_ratio', '{:.2f}')}): under the load of "
        f"{jobs} jobs at once the tool takes {median['tool_sum'] / count / median['one_tool']:.2f} times its time "
        f"alone, the SciPy pipeline {median['scipy'] * jobs / count / median['one_scipy']:.2f} times.",
        "",
        f"By round: the batch's ratio {each('ratio', '{:.2f}')}; one bundle's {each('single_ratio', '{:.2f}')}; "
        f"the runner's cost {each('runner_ms', '{:.2f}')} ms. The runner's cost per bundle is (batch wall - sum "
        f"of the tools' times / {jobs}) / {count}. GNU parallel alone, starting quorl-measure for each bundle, "
        f"costs {each('parallel_ms', '{:.2f}')} ms a bundle by the same measure, and quorl-batch takes "
        f"{each('beyond_parallel_ms', '{:.2f}')} ms a bundle more than it (median "
        f"{median['beyond_parallel_ms']:.2f}).",
    ]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bundles", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quorl-bench", "batch"))
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if shutil.which("parallel") is None:
        sys.exit("GNU parallel is missing: install Debian's parallel")

    paths = make_bundles(os.path.join(args.build, "bench", "quorl-make-bundle"), args.work, args.bundles,
                         args.jobs)
    bundle_bytes = sum(os.path.getsize(p) for p in paths)
    warm(paths)
    with tempfile.TemporaryDirectory() as scratch:
        bundle_list = os.path.join(scratch, "bundles")
        with open(bundle_list, "wb") as out:
            out.write(b"".join(p.encode() + b"\0" for p in paths))
        # GNU parallel's own folder, with the bound on command lines that
        # quorl-batch gives it too, so that neither measures it at start.
        parallel_home = os.path.join(scratch, "parallel-home")
        cache = os.path.join(parallel_home, "tmp", "sshlogin", platform.node() or "nohostname")
        os.makedirs(cache)
        with open(os.path.join(cache, "linelen"), "w") as out:
            out.write("100000")
        rounds = []
        for number in range(args.repeat):
            rounds.append(bench_round(number, args, paths, bundle_list, args.work, parallel_home))
            print(f"batch: round {number + 1} of {args.repeat} done", flush=True)
    for folder in ("out-batch", "out-measured", "out-scipy"):
        shutil.rmtree(os.path.join(args.work, folder), ignore_errors=True)
    results = os.path.join(HERE, "results-batch.md")
    write_markdown(results, args, rounds, len(paths), bundle_bytes)
    with open(os.path.join(HERE, "results-batch.json"), "w") as out:
        json.dump({"machine": machine(), "bundles": len(paths), "jobs": args.jobs, "rounds": rounds}, out, indent=1)
    with open(results) as table:
        print(table.read())


if __name__ == "__main__":
    main()

"""quorl.rank mapped over many bundles on a real Dask LocalCluster, whose worker processes talk over loopback:
the results are the bits of the same calls made in this process (examples/dask_rank.py)."""

import os
import runpy
import subprocess
import types

import pytest

from conftest import random_arrays

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "dask_rank.py")

distributed = pytest.importorskip("dask.distributed")


def example():
    return types.SimpleNamespace(**runpy.run_path(EXAMPLE))


def shifts(quorl, bundle):
    try:
        quorl.teleport(bundle, tool="quorl")
        return True
    except quorl.RankingError:  # no shift vector: no stored value, or no boosted resource with one
        return False


def test_the_workers_rank_to_the_bits_of_this_process(quorl, tmp_path):
    bundles = [bundle for bundle in (random_arrays(seed).bundle(quorl) for seed in range(16)) if shifts(quorl, bundle)]
    path = tmp_path / "read.bundle"
    quorl.write_bundle(path, bundles[0])
    bundles.append(quorl.read_bundle(path))
    assert len(bundles) > 8
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        for tool, settings in (("quorl", {}), ("quorl-uniform-hits", {"alpha": 0.6, "threads": 2})):
            ranked = example().rank_all(client, bundles, tool=tool, **settings)
            expected = [quorl.rank(bundle, tool=tool, **settings) for bundle in bundles]
            assert [scores.tobytes() for scores in ranked] == [scores.tobytes() for scores in expected], tool


def test_the_example_prints_the_best_of_each_bundle(quorl):
    done = subprocess.run(["/usr/bin/python3", EXAMPLE], capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    paths = sorted(os.path.join(SOURCE_DIR, "examples", name) for name in os.listdir(os.path.join(SOURCE_DIR,
                                                                                                  "examples"))
                   if name.endswith(".bundle"))
    assert len(lines) == len(paths)
    for line, path in zip(lines, paths):
        bundle = quorl.read_bundle(path)
        best = quorl.top(bundle, quorl.rank(bundle), k=3)
        assert line == f"{os.path.basename(path)}: " + ", ".join(f"{name} {score:.6f}" for name, score in best)

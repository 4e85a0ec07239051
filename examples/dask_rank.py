"""Ranks many bundles on a Dask cluster: each bundle goes to a worker process pickled, and its scores come back
bit for bit those of quorl.rank in this process. Prints the three best resources of each bundle.

    PYTHONPATH=build/python /usr/bin/python3 examples/dask_rank.py [BUNDLE ...]

With no BUNDLE it ranks the examples beside this file. The LocalCluster's workers are processes of this
machine; Client("tcp://HOST:8786") reaches a cluster of many machines instead, each with quorl installed.
"""

import glob
import os
import sys

from dask.distributed import Client, LocalCluster

import quorl


def rank_all(client, bundles, tool="quorl", **settings):
    """The scores of each bundle, ranked on the cluster's workers, in the bundles' order."""
    futures = client.map(quorl.rank, bundles, tool=tool, **settings)
    return client.gather(futures)


def main(paths):
    bundles = [quorl.read_bundle(path) for path in paths]
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        for path, bundle, scores in zip(paths, bundles, rank_all(client, bundles)):
            best = ", ".join(f"{name} {score:.6f}" for name, score in quorl.top(bundle, scores, k=3))
            print(f"{os.path.basename(path)}: {best}")


if __name__ == "__main__":
    main(sys.argv[1:] or sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "*.bundle"))))

"""The Slurm tests run against a cluster of their own (tests/support/slurm_cluster.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

from slurm_cluster import slurm_cluster  # noqa: E402,F401  (the fixture)

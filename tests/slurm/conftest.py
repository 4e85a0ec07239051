"""The Slurm tests run against a cluster of their own (tests/support/slurm_cluster.py), and quorl-batch's
package from the build (QUORL_BIN_DIR/../lib/quorl-batch) or else the source tree."""

import os
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
BIN_DIR = os.environ.get("QUORL_BIN_DIR", "")
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(BIN_DIR, os.pardir, "lib", "quorl-batch") if BIN_DIR
                else os.path.join(TESTS, os.pardir, "tools"))

from slurm_cluster import slurm_cluster  # noqa: E402,F401  (the fixture)

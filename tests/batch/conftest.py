"""Shared parts of quorl-batch's tests: its package from the build (or the
source tree), and for the end-to-end tests the built tools and runner.

The build passes QUORL_BIN_DIR; QUORL_BATCH names another runner to try the
end-to-end tests on (an earlier one, say)."""

import os
import sys

BIN_DIR = os.environ.get("QUORL_BIN_DIR", "")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.join(BIN_DIR, "..", "lib", "quorl-batch") if BIN_DIR
                else os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
BATCH = os.environ.get("QUORL_BATCH") or os.path.join(BIN_DIR, "quorl-batch")

"""The module in processes of its own: running out of memory, installed under a prefix, and the example."""

import os
import subprocess
import sys

import pytest

from conftest import BIN_DIR, tool_scores

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"

# Ranks a bundle of a million links under address-space limits from tight to roomy. Each ranking must give
# the scores of the unlimited one or raise MemoryError, and the interpreter must go on.
OUT_OF_MEMORY = r"""
import resource
import numpy as np
import quorl
from conftest import random_csc

rng = np.random.default_rng(1)
n = 100000
links = random_csc(rng, n, n, 1000000)
bundle = quorl.Bundle(links, rm=random_csc(rng, n, 300, 200000), hits=np.ones((n, 2)), close=[0, 5])
expected = {tool: quorl.rank(bundle, tool=tool, threads=4) for tool in quorl.TOOLS}

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = set()
for headroom in [*range(1, 48, 3), 64, 128, 256]:
    for tool in ("quorl", "quorl-uniform"):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom * 2**20, hard))
        try:
            scores = quorl.rank(bundle, tool=tool, threads=4)
            outcome = "ranked" if np.array_equal(scores, expected[tool]) else "WRONG"
        except MemoryError as error:
            outcome = "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcomes.add(outcome)
print(" ".join(sorted(outcomes)))
"""


@pytest.mark.skipif(os.environ.get("QUORL_SANITIZED") == "1", reason="the sanitizers reserve the address space")
def test_running_out_of_memory_raises_memory_error_and_the_interpreter_goes_on():
    # One arena, whose large blocks are mapped afresh each time: a limit above the process's size then leaves
    # it only the headroom, where the spare room of other threads' arenas would serve it.
    environment = dict(os.environ, MALLOC_ARENA_MAX="1", MALLOC_MMAP_THRESHOLD_="65536")
    done = subprocess.run([PYTHON, "-c", OUT_OF_MEMORY], capture_output=True, text=True, cwd=HERE, env=environment,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "ranked"]


def test_install_puts_the_package_where_python_finds_it_for_the_prefix(tmp_path):
    build = os.environ["QUORL_BUILD_DIR"]
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True, capture_output=True)
    find = ("import site, sys; sys.path[:0] = site.getsitepackages([sys.argv[1]]); import quorl; "
            "print(quorl.__file__)")
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run([PYTHON, "-c", find, str(tmp_path)], capture_output=True, text=True, env=environment,
                          check=True)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    assert done.stdout.strip() == str(tmp_path / "lib" / version / "dist-packages" / "quorl" / "__init__.py")


def test_the_example_ranks_as_the_tool_does(tmp_path):
    path = tmp_path / "lesmis.bundle"
    done = subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "examples", "rank_graph.py"), str(path)],
                          capture_output=True, text=True, check=True)
    best = [line.split() for line in done.stdout.splitlines()]
    assert len(best) == 10 and best[0][0] == "Valjean"
    names = path.read_text().splitlines()[0].split(" ")
    scores, order, _ = tool_scores("quorl", path, len(names), names)
    assert [name for name, _ in best] == [names[i] for i in order[::-1][:10]]
    assert [score for _, score in best] == [f"{scores[i]:.6f}" for i in order[::-1][:10]]
    assert os.path.isdir(BIN_DIR)

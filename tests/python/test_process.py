"""The module in processes of its own: running out of memory, installed under a prefix, and the example."""

import os
import signal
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


# Ranks a million-resource cycle at alpha 0.99999, which would take hours, and says when its ranking is under
# way; the test then sends SIGINT. A ranking of another bundle in the same interpreter follows.
INTERRUPTED = r"""
import sys
import numpy as np
import scipy.sparse as sparse
import quorl
from conftest import random_arrays

n = 10**6
cycle = sparse.csc_matrix((np.ones(n), (np.arange(n), (np.arange(n) + 1) % n)), shape=(n, n))
hits = np.zeros((n, 1))
hits[0] = 1
bundle = quorl.Bundle(cycle, hits=hits)
small = random_arrays(3).bundle(quorl)
expected = quorl.rank(small, tool="quorl-uniform-hits")
calls = []

def under_way(phase, change):
    calls.append((phase, change))
    if change is not None and len([c for c in calls if c[1] is not None]) == 1:
        print("ranking", flush=True)

try:
    quorl.rank(bundle, tool="quorl-hits", alpha=0.99999, threshold=1e-15, threads=int(sys.argv[1]),
               progress=under_way)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", flush=True)
assert all(isinstance(phase, str) for phase, _ in calls)
print(quorl.rank(small, tool="quorl-uniform-hits").tobytes() == expected.tobytes())
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_call_and_the_interpreter_goes_on(threads):
    child = subprocess.Popen([PYTHON, "-c", INTERRUPTED, str(threads)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd=HERE)
    try:
        assert child.stdout.readline() == "ranking\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)  # a guard against a hang, not a bound on the time
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "True"]


def test_an_exception_of_the_progress_callback_stops_the_call(quorl):
    import numpy as np
    import scipy.sparse as sparse

    n = 10**5
    cycle = sparse.csc_matrix((np.ones(n), (np.arange(n), (np.arange(n) + 1) % n)), shape=(n, n))
    hits = np.zeros((n, 1))
    hits[0] = 1
    seen = []

    def enough(phase, change):
        seen.append(phase)
        if change is not None:
            raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        quorl.rank(quorl.Bundle(cycle, hits=hits), tool="quorl-hits", alpha=0.99999, progress=enough)
    assert seen[-1] == "ranking"
    with pytest.raises(TypeError, match="progress"):
        quorl.rank(quorl.Bundle(cycle), progress="yes")

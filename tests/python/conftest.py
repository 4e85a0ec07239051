"""Shared fixtures of the Python module's tests: random bundles as arrays,
their text written independently of the module, and the built tools.

The build passes QUORL_BIN_DIR (the tools) and QUORL_BUILD_DIR, and puts
the built package on PYTHONPATH.
"""

import os
import subprocess
from dataclasses import dataclass, field

import numpy as np
import pytest
import scipy.sparse as sparse

BIN_DIR = os.environ.get("QUORL_BIN_DIR", "")


@dataclass
class Arrays:
    """The arguments of a quorl.Bundle, kept as plain arrays."""

    links: sparse.csc_matrix
    rm: sparse.csc_matrix
    hits: list
    close: np.ndarray
    close_terms: np.ndarray
    names: list = field(default=None)

    def bundle(self, quorl):
        return quorl.Bundle(self.links, rm=self.rm, hits=self.hits, close=self.close, close_terms=self.close_terms,
                            names=self.names)


def random_csc(rng, rows, cols, entries, weights=(0.25, 2.0), loops=0):
    """A CSC matrix as it stands: columns in random row order, some entries stored twice, some rows without
    any, and `loops` columns j holding row j."""
    live_rows = np.flatnonzero(rng.random(rows) >= 0.1)
    if live_rows.size == 0:
        live_rows = np.array([0])
    counts = rng.multinomial(entries, np.full(cols, 1.0 / cols))
    looped = set(rng.choice(min(rows, cols), size=min(loops, rows, cols), replace=False).tolist())
    columns = []
    for j, count in enumerate(counts):
        column = rng.choice(live_rows, size=count)
        column = np.concatenate([column, column[rng.random(count) < 0.2], [j] if j in looped else []])
        rng.shuffle(column)
        columns.append(column.astype(np.int32))
    indptr = np.concatenate([[0], np.cumsum([len(c) for c in columns])]).astype(np.int32)
    indices = np.concatenate(columns)
    data = rng.uniform(*weights, size=indices.size)
    return sparse.csc_matrix((data, indices, indptr), shape=(rows, cols))


def random_arrays(seed, n=None, terms=None, links=None):
    """A bundle whose links hold repeats, self-loops and dangling resources, whose columns come in any row
    order, and whose rm repeats entries."""
    rng = np.random.default_rng(seed)
    n = n or int(rng.integers(1, 80))
    terms = terms or int(rng.integers(1, 50))
    links = links if links is not None else int(rng.integers(0, 6 * n))
    am = random_csc(rng, n, n, links, loops=3)
    rm = random_csc(rng, n, terms, int(rng.integers(n, 4 * n + 1)), weights=(1.0, 9.0))
    length = int(rng.integers(1, 9))
    hits = ["".join("1" if rng.random() < 0.3 else "0" for _ in range(length)) for _ in range(n)]
    hits[int(rng.integers(n))] = "1" * length  # some hit, so the hitscores sum above 0
    close = rng.integers(0, n + 3, size=int(rng.integers(0, 5)))
    close_terms = rng.integers(0, terms + 2, size=int(rng.integers(0, 3)))
    names = [f"r\u00e9{i}" for i in range(n)] if rng.random() < 0.5 else None
    return Arrays(am, rm, hits, close, close_terms, names)


def bundle_text(arrays):
    """The bundle of `arrays` as a file's text, written here without the module."""
    n = arrays.links.shape[0]

    def numbers(values):
        return " ".join(repr(float(v)) if isinstance(v, (float, np.floating)) else str(int(v)) for v in values)

    names = arrays.names or [f"r{i}" for i in range(n)]
    rm, am = arrays.rm, arrays.links
    lines = [" ".join(names), "".join(vector + " " for vector in arrays.hits),
             numbers(rm.data), numbers(rm.indices), numbers(rm.indptr[:-1]),
             numbers(np.asarray(arrays.close, dtype=np.int64)), numbers(np.asarray(arrays.close_terms, np.int64)),
             numbers(am.data), numbers(am.indices), numbers(am.indptr)]
    return "".join(line + "\n" for line in lines)


def run_tool(tool, path, *options):
    """A built tool's run: (stdout, stderr, exit status)."""
    done = subprocess.run([os.path.join(BIN_DIR, tool), *options, str(path)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, check=False)
    return done.stdout, done.stderr, done.returncode


def tool_scores(tool, path, n, names, *options):
    """The scores that a tool prints at -p 17, in resource order, and the order it prints them in; or, where it
    refuses the bundle, its message."""
    out, err, status = run_tool(tool, path, "-p", "17", *options)
    if status != 0:
        assert status == 1 and out == "" and err.endswith("\n"), (status, out, err)
        return None, None, err[:-1]
    index = {name: i for i, name in enumerate(names)}
    order, scores = [], np.full(n, np.nan)
    for line in out.splitlines():
        name, score = line.rsplit(" ", 1)
        order.append(index[name])
        scores[index[name]] = float(score)
    return scores, np.array(order), None


@pytest.fixture(scope="session")
def quorl():
    import quorl as module

    return module

"""The README's bundle from SciPy (examples/scipy_bundle.py): shown as it is, read back exactly, ranked as the
matrices are, the reversed graph from a CSR matrix's arrays, and the worked example of line 2's positions."""

import os
import re
import runpy
import subprocess
import types

import networkx
import numpy as np
import pytest
import scipy.sparse as sparse

from conftest import random_csc, tool_scores

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "scipy_bundle.py")


def example():
    """The example's functions, loaded as a module would be, without running its main part."""
    return types.SimpleNamespace(**runpy.run_path(EXAMPLE))


def test_the_readme_shows_the_example_as_it_is():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as readme:
        shown = re.search(r"### A bundle from SciPy\n.*?```python\n(.*?)```", readme.read(), re.S).group(1)
    with open(EXAMPLE, encoding="utf-8") as source:
        assert shown == source.read()


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def test_the_bundle_reads_back_exactly_and_ranks_as_the_matrices_do(quorl, tmp_path):
    rng = np.random.default_rng(7)
    n, terms = 40, 12
    links = random_csc(rng, n, n, 150)
    links.data = rng.standard_normal(links.data.size) ** 2 / 3  # values no short decimal holds
    rm = random_csc(rng, n, terms, 80)
    hits = ["".join(rng.choice(["0", "1"], size=3)) for _ in range(n)]
    hits[0] = "111"
    names = [f"page{i}" for i in range(n)]
    path = tmp_path / "random.bundle"
    example().write_bundle(path, names, hits, rm, links, close=[3, 7])

    read = quorl.read_bundle(str(path))
    for given, back in ((links, read.links), (rm, read.rm)):
        assert same_bits(given.data, back.data)
        assert np.array_equal(given.indices, back.indices) and np.array_equal(given.indptr, back.indptr)
    bundle = quorl.Bundle(links, rm=rm, hits=hits, close=[3, 7], names=names)
    for tool in ("quorl", "quorl-uniform"):
        scores, _, message = tool_scores(tool, path, n, names)
        assert message is None
        assert same_bits(scores, quorl.rank(bundle, tool=tool))


def test_a_csr_matrix_written_as_csc_ranks_the_reversed_graph(tmp_path):
    write_bundle = example().write_bundle
    links = sparse.csc_array(([1.0, 0.5, 2.0, 0.1, 0.7], ([0, 0, 1, 2, 3], [1, 2, 2, 0, 2])), shape=(4, 4))
    rm = sparse.csc_array(np.eye(4))
    names, hits = ["a", "b", "c", "d"], ["1", "0", "0", "0"]

    def ranking(links, name):
        path = tmp_path / name
        write_bundle(path, names, hits, rm, links)
        return path, tool_scores("quorl-uniform", path, 4, names)[0]

    path, _ = ranking(links, "as-csr.bundle")
    csr = links.tocsr()
    lines = path.read_text().splitlines()
    lines[7:10] = [" ".join(map(repr, map(float, csr.data))), " ".join(map(str, csr.indices)),
                   " ".join(map(str, csr.indptr))]
    path.write_text("".join(line + "\n" for line in lines))
    as_csr = tool_scores("quorl-uniform", path, 4, names)[0]
    _, forward = ranking(links, "forward.bundle")
    _, reversed_graph = ranking(links.T, "reversed.bundle")
    assert np.array_equal(as_csr, reversed_graph) and not np.array_equal(as_csr, forward)


def test_line_2_weighs_each_position_as_the_readme_works_out(quorl, tmp_path):
    path = tmp_path / "example.bundle"
    subprocess.run(["/usr/bin/python3", EXAMPLE, str(path)], check=True)
    assert path.read_text().splitlines()[1] == "10 01 11 00 "
    hitscores = quorl.teleport(quorl.read_bundle(str(path)), tool="quorl-hits")
    assert np.array_equal(hitscores, np.array([2, 1, 3, 0]) / 6)


@pytest.mark.parametrize("names, hits, words", [
    (["a", "b c", "d", "e"], ["1", "0", "0", "0"], "names[1] 'b c' holds a space or a newline"),
    (["a", "b", "c\nd", "e"], ["1", "0", "0", "0"], "names[2] 'c\\nd' holds a space or a newline"),
    (["a", "", "c", "d"], ["1", "0", "0", "0"], "names[1] '' is empty"),
    (["a", "b", "c", "d"], ["1", "0 1", "0", "0"], "hits[1] '0 1' holds a space or a newline"),
], ids=["space", "newline", "empty", "vector_with_a_space"])
def test_a_token_the_bundle_cannot_hold_is_refused_by_name(tmp_path, names, hits, words):
    path = tmp_path / "refused.bundle"
    with pytest.raises(ValueError) as raised:
        example().write_bundle(path, names, hits, sparse.csc_array(np.eye(4)), sparse.csc_array((4, 4)))
    assert words in str(raised.value) and not path.exists()


def test_a_graph_whose_names_hold_spaces_is_refused_before_anything_is_written(tmp_path):
    graph = networkx.davis_southern_women_graph()
    names = list(graph)
    links = networkx.to_scipy_sparse_array(graph, nodelist=names, format="csc")
    with pytest.raises(ValueError, match=r"names\[0\] 'Evelyn Jefferson' holds a space"):
        example().write_bundle(tmp_path / "davis.bundle", names, [""] * len(names), links, links)
    assert not (tmp_path / "davis.bundle").exists()
    # An empty vector is no hit, and names without spaces are written.
    example().write_bundle(tmp_path / "davis.bundle", [name.replace(" ", "_") for name in names],
                           [""] * len(names), links, links)
    assert (tmp_path / "davis.bundle").exists()

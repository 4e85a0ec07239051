"""Rank the resources of a linked collection for one query, as the quorl tools do.

A Bundle holds what a query bundle's ten lines hold, built from SciPy sparse
matrices and NumPy arrays or read from a bundle file by the tools' reader.
rank() returns the scores that a tool prints at -p 17, bit for bit, in
resource order; teleport() the tool's teleport vector; report_order() the
order in which the tool prints them. rank_queries() ranks many queries of one
bundle together, one pass over the links a step for all of them, and
rank_teleports() ranks with the caller's own teleport vectors. The work is
done by the tools' own code, with the GIL released.

    import quorl
    import scipy.sparse as sparse

    links = sparse.csc_matrix(([1.0, 1.0, 2.0], ([0, 1, 1], [1, 0, 2])), shape=(3, 3))
    bundle = quorl.Bundle(links, hits=["10", "01", "00"])
    scores = quorl.rank(bundle, tool="quorl-uniform-hits")
    for i in quorl.report_order(scores):
        print(bundle.names[i], scores[i])

Bundle.from_networkx() and Bundle.from_igraph() take a graph's names, node
order and weights; top() gives the k best as (name, score) pairs. A Bundle
pickles, so it can go to a process pool or a Dask cluster.

Errors: BundleError (a ValueError) for a bundle that the tools' reader
refuses, with its own message, and for a setting out of range; RankingError
(a RuntimeError) for a ranking, blend or shift that cannot be had;
MemoryError when memory runs out; OSError (FileNotFoundError, ...) for a
file that cannot be opened.
"""

from __future__ import annotations

import errno
import math
import numbers
import operator
import os
import stat
from collections.abc import Callable, Hashable, Iterable, Sequence
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import scipy.sparse as sparse

from ._quorl import TOOLS, BundleError, RankingError, __version__
from . import _quorl

__all__ = ["TOOLS", "Bundle", "BundleError", "Query", "RankingError", "rank", "rank_queries", "rank_teleports",
           "read_bundle", "report_order", "teleport", "top", "write_bundle", "__version__"]

# The most threads a call takes, as the tools' -j.
_MOST_THREADS = 1024

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Union[None, bool, Callable[[str, Optional[float]], object]]


def _csc(matrix, name):
    """The CSC form of a matrix argument: a CSC matrix as it stands."""
    if sparse.issparse(matrix):
        return matrix if matrix.format == "csc" else matrix.tocsc()
    if isinstance(matrix, np.ndarray):
        if matrix.ndim != 2:
            raise ValueError(f"{name} must be two-dimensional, not {matrix.ndim}-dimensional")
        return sparse.csc_matrix(matrix)
    raise TypeError(f"{name} must be a SciPy sparse matrix or a 2-D NumPy array, not {type(matrix).__name__}")


def _binary_vectors(hits, n):
    """Line 2 as bytes, or the list of n vectors that the native layer joins."""
    if hits is None:
        return b" " * n  # n empty vectors: no hits
    if isinstance(hits, (str, bytes)):
        raise TypeError("hits must be n strings of 0 and 1 or a 2-D array of 0/1, not one string")
    if isinstance(hits, np.ndarray) and hits.dtype.kind in "US":
        hits = hits.tolist()
    if not isinstance(hits, np.ndarray):
        hits = list(hits)
        if all(isinstance(vector, (str, bytes)) for vector in hits):
            if len(hits) != n:
                raise ValueError(f"hits holds {len(hits)} binary vectors where the bundle has {n} resources")
            return hits
        hits = np.asarray(hits)
    if hits.dtype.kind not in "biuf":
        raise TypeError(f"hits must hold 0 and 1, not {hits.dtype}")
    if hits.ndim != 2 or hits.shape[0] != n:
        raise ValueError(f"hits must have one row per resource ({n}), not the shape {hits.shape}")
    if not np.all((hits == 0) | (hits == 1)):
        raise ValueError("hits must hold only 0 and 1")
    line = np.full((n, hits.shape[1] + 1), ord(" "), dtype=np.uint8)
    line[:, :-1] = hits.astype(np.uint8) + ord("0")
    return line.tobytes()


def _index_list(indices, name):
    """Resource or term indices as uint64. A negative one is refused: in NumPy -1 is the last item, which a
    bundle's line cannot say."""
    array = np.asarray(indices)
    if array.size == 0:
        return np.zeros(0, dtype=np.uint64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional")
    if array.dtype.kind == "i" and np.any(array < 0):
        raise ValueError(f"{name} holds the negative index {array[array < 0][0]}: indices count from 0, and an "
                         "index of n or more is ignored")
    return array.astype(np.uint64)


def _names(names, n):
    if names is None:
        return None
    if isinstance(names, (str, bytes)):
        raise TypeError("names must be n strings, not one string")
    names = names.tolist() if isinstance(names, np.ndarray) else list(names)
    if len(names) != n:
        raise ValueError(f"names holds {len(names)} names where the bundle has {n} resources")
    return names


class Bundle:
    """A query bundle held in memory.

    Bundle(links, rm=None, hits=None, close=(), close_terms=(), names=None)

    Each argument stands for lines of a bundle file:

    - links (lines 8 to 10, am): an n x n SciPy sparse matrix, links[i, j] the
      weight of the link from resource i to resource j. A CSC matrix is taken
      as it stands: its repeated entries count one by one, in their stored
      order, as a bundle's do. Any other sparse format is converted with
      tocsc(): from CSR the repeats stay (in ascending row order within each
      column); from COO they are added up, which changes the ranking's sums
      and so the scores' last bits (DOK and LIL hold no repeats). A 2-D NumPy
      array keeps its non-zero entries.
    - rm (lines 3 to 5): an n x terms sparse matrix of term weights, taken
      the same way; None for no values (as empty lines 3 to 5, which give rm
      one column; so does an rm without columns).
    - hits (line 2): the binary vectors, one per resource, as n strings (a '1'
      marks a hit; any other character is none, as in the reader) or as a 2-D
      array of 0/1 with n rows; None for no hits.
    - close, close_terms (lines 6 and 7): indices of the resources and terms
      close to the query; an index of n or more is ignored, as the reader
      ignores it, and a negative one is refused (ValueError).
    - names (line 1): n names without spaces or newlines; r0, r1, ... when
      None.

    The arrays are checked as the reader checks a bundle, with its messages
    (BundleError). A CSC matrix with float64 values and 32- or 64-bit indices
    stays where it is (others are converted once, here): each call copies
    what it needs of it, am for a ranking and rm for a latent shift, and
    checks the copy again, so that a change made to the arrays since is
    ranked, or refused as the reader refuses it. The caller's arrays are
    never changed. Each attribute reads back as it was given; a bundle read
    from a file gives its lines as arrays. b.n is the number of resources.
    """

    def __init__(self, links: Any, rm: Any = None, hits: Any = None, close: Iterable[int] = (),
                 close_terms: Iterable[int] = (), names: Optional[Sequence[str]] = None) -> None:
        am = _csc(links, "links")
        n = am.shape[0]
        if am.shape[1] != n:
            raise ValueError(f"links must be square, not {am.shape[0]} x {am.shape[1]}")
        terms = None
        if rm is not None:
            rm_csc = _csc(rm, "rm")
            if rm_csc.shape[0] != n:
                raise ValueError(f"rm has {rm_csc.shape[0]} rows where links has {n}")
            terms = (rm_csc.data, rm_csc.indices, rm_csc.indptr, rm_csc.shape[1])
        self._held = _quorl.bundle_from_arrays(
            n, (am.data, am.indices, am.indptr), terms, _binary_vectors(hits, n), _names(names, n),
            _index_list(close, "close"), _index_list(close_terms, "close_terms"))
        self._given = {"links": links, "rm": rm, "hits": hits, "close": close, "close_terms": close_terms,
                       "names": names}

    @classmethod
    def _read(cls, held):
        bundle = cls.__new__(cls)
        bundle._held = held
        bundle._given = {}
        return bundle

    def __reduce__(self):
        # The arrays as the calls read them now, and the arguments as given, which read back after a copy.
        return _rebuilt, (self._held.state(), self._given)

    @classmethod
    def from_networkx(cls, graph: Any, weight: Optional[str] = "weight", nodelist: Optional[Sequence[Hashable]] = None,
                      hits: Any = None, rm: Any = None, close: Iterable[Hashable] = (),
                      close_terms: Iterable[int] = ()) -> "Bundle":
        """A bundle of a networkx graph's links: resource i is node i of `nodelist` (the graph's own order when
        None), named str(node).

        Each edge is a link of its `weight` attribute (1 where an edge has none, and for every edge when
        weight is None). An undirected graph's edge is a link both ways (a self-loop one link); a multigraph's
        parallel edges are repeated links, in the graph's order. `close` is given as nodes; hits, rm and
        close_terms are as for Bundle(), in `nodelist`'s order.
        """
        nodes = list(graph) if nodelist is None else list(nodelist)
        position = _positions(nodes, "nodelist")
        edges = graph.edges(keys=False, data=weight, default=1) if graph.is_multigraph() else \
            graph.edges(data=weight, default=1)
        sources, targets, weights = [], [], []
        for source, target, value in edges:
            if source not in position or target not in position:
                continue  # an edge of a node that nodelist leaves out
            sources.append(position[source])
            targets.append(position[target])
            weights.append(1.0 if weight is None else value)
        links = _links(len(nodes), sources, targets, weights, directed=graph.is_directed())
        return cls(links, rm=rm, hits=hits, close=_nodes_at(close, position, "close"), close_terms=close_terms,
                   names=[str(node) for node in nodes])

    @classmethod
    def from_igraph(cls, graph: Any, weight: Optional[str] = None, names: Optional[str] = "name", hits: Any = None,
                    rm: Any = None, close: Iterable[Any] = (), close_terms: Iterable[int] = ()) -> "Bundle":
        """A bundle of an igraph graph's links: resource i is vertex i, named by its `names` attribute (r0,
        r1, ... when the graph has no such attribute, or names is None).

        Each edge is a link of its `weight` attribute, or of weight 1 when weight is None; an undirected edge
        is a link both ways (a self-loop one link), and multiple edges are repeated links, in edge order.
        `close` is given as vertices: their indices, names or igraph.Vertex objects.
        """
        n = graph.vcount()
        given_names = None
        if names is not None and names in graph.vertex_attributes():
            given_names = [str(name) for name in graph.vs[names]]
        edges = np.array(graph.get_edgelist(), dtype=np.int64).reshape(-1, 2)
        weights = np.ones(len(edges)) if weight is None else np.asarray(graph.es[weight], dtype=float)
        by_name = {name: i for i, name in enumerate(given_names)} if given_names is not None else {}
        vertices = [_vertex_index(vertex, by_name, n) for vertex in close]
        links = _links(n, edges[:, 0], edges[:, 1], weights, directed=graph.is_directed())
        return cls(links, rm=rm, hits=hits, close=vertices, close_terms=close_terms, names=given_names)

    def _attribute(self, name, make):
        if name not in self._given or (name == "names" and self._given[name] is None):
            self._given[name] = make()
        return self._given[name]

    @property
    def n(self):
        """The number of resources."""
        return self._held.n

    @property
    def links(self):
        """am, the n x n link matrix."""
        return self._attribute("links", lambda: _matrix(self._held.links()))

    @property
    def rm(self):
        """The resources-terms matrix."""
        return self._attribute("rm", lambda: _matrix(self._held.rm()))

    @property
    def hits(self):
        """The binary vectors of line 2."""
        return self._attribute("hits", self._held.binary_vectors)

    @property
    def close(self):
        """The resources close to the query."""
        return self._attribute("close", self._held.close)

    @property
    def close_terms(self):
        """The terms close to the query."""
        return self._attribute("close_terms", self._held.close_terms)

    @property
    def names(self):
        """The n resource names."""
        return self._attribute("names", self._held.names)

    def __repr__(self):
        return f"<quorl.Bundle of {self.n} resources>"


def _matrix(arrays):
    data, indices, indptr, shape = arrays
    return sparse.csc_matrix((data, indices, indptr), shape=shape)


def _rebuilt(state, given):
    """The bundle of a pickle: the same arrays, checked again."""
    n, links, rm, hits_line, names, close, close_terms = state
    bundle = Bundle.__new__(Bundle)
    bundle._held = _quorl.bundle_from_arrays(n, links, rm, hits_line, names, close, close_terms)
    bundle._given = given
    return bundle


def _positions(nodes, name):
    position = {}
    for i, node in enumerate(nodes):
        if node in position:
            raise ValueError(f"{name} holds the node {node!r} twice")
        position[node] = i
    return position


def _nodes_at(nodes, position, name):
    indices = []
    for node in nodes:
        if node not in position:
            raise ValueError(f"{name}: the node {node!r} is not in the graph")
        indices.append(position[node])
    return indices


def _vertex_index(vertex, by_name, n):
    """A vertex given by index, by name or as an igraph.Vertex."""
    if hasattr(vertex, "index") and hasattr(vertex, "graph"):
        return vertex.index
    if isinstance(vertex, str):
        if vertex not in by_name:
            raise ValueError(f"close: no vertex is named {vertex!r}")
        return by_name[vertex]
    index = operator.index(vertex)
    if not 0 <= index < n:
        raise ValueError(f"close: the graph has no vertex {index}")
    return index


def _links(n, sources, targets, weights, directed):
    """The n x n link matrix in columns, every link kept, a column's links in the order given."""
    sources, targets = np.asarray(sources, dtype=np.int64), np.asarray(targets, dtype=np.int64)
    weights = np.asarray(weights, dtype=float)
    if not directed:
        back = sources != targets  # a self-loop is one link
        sources, targets = np.concatenate([sources, targets[back]]), np.concatenate([targets, sources[back]])
        weights = np.concatenate([weights, weights[back]])
    order = np.argsort(targets, kind="stable")
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(targets, minlength=n), out=indptr[1:])
    return sparse.csc_matrix((weights[order], sources[order], indptr), shape=(n, n))


def _bundle(bundle):
    if not isinstance(bundle, Bundle):
        raise TypeError(f"the bundle must be a quorl.Bundle, not {type(bundle).__name__}")
    return bundle._held


def _tool(tool):
    if not isinstance(tool, str):
        raise TypeError(f"tool must be a str, one of {', '.join(TOOLS)}")
    if tool not in TOOLS:
        raise ValueError(f"tool must be one of {', '.join(TOOLS)}, not {tool!r}")
    return tool


def _real(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _alpha(alpha):
    if alpha is None:
        return None
    value = _real(alpha, "alpha")
    if value == 0 or not math.isfinite(value):
        raise BundleError(f"alpha must be a finite number other than 0, not {alpha!r}")
    return value


def _threshold(threshold):
    value = _real(threshold, "threshold")
    if not value > 0:
        raise BundleError(f"threshold must be a positive number, not {threshold!r}")
    return value


def _threads(threads):
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}") from None
    if not 0 <= count <= _MOST_THREADS:
        raise BundleError(f"threads must be from 0 (every core) to {_MOST_THREADS}, not {count}")
    return count


def _progress(progress):
    if progress is None or isinstance(progress, bool) or callable(progress):
        return progress
    raise TypeError(f"progress must be None, True or a callable, not {type(progress).__name__}")


def _path(path, name="path"):
    try:
        return os.fsencode(path)
    except TypeError:
        raise TypeError(f"{name} must be a str, bytes or os.PathLike, not {type(path).__name__}") from None


def rank(bundle: Bundle, tool: str = "quorl", alpha: Optional[float] = None, threshold: float = 1e-10,
         threads: int = 1, progress: Progress = None) -> np.ndarray:
    """The scores that `tool` prints for the bundle at -p 17, in resource order.

    alpha is the share of a score that follows links, None for the tool's own
    default (0.4 for quorl, 0.8 for the others); threshold the L1 change below
    which the iteration stops; threads as the tools' -j (0 for every core the
    process may use). The scores are the same bits on every thread count.
    An alpha of 0 or not finite, a threshold that is not positive and a thread
    count outside 0 to 1024 raise BundleError; a ranking that does not settle
    or diverges, or a shift that cannot be had, RankingError.

    Ctrl-C stops the call within a moment (KeyboardInterrupt), all it holds
    freed. progress is None; True for the tools' progress line on standard
    error while it is a terminal; or a callable, called as progress(phase,
    change) at most about ten times a second with the phase and the last
    ranking step's L1 change (None before the first step), whose exception
    stops the call and is raised from it.
    """
    held = _bundle(bundle)
    return _quorl.rank(held, _tool(tool), _alpha(alpha), _threshold(threshold), _threads(threads),
                       _progress(progress))


def teleport(bundle: Bundle, tool: str = "quorl", threads: int = 1, progress: Progress = None) -> np.ndarray:
    """The teleport vector that `tool` builds for the bundle; Ctrl-C and progress as for rank()."""
    return _quorl.teleport(_bundle(bundle), _tool(tool), _threads(threads), _progress(progress))


class Query(NamedTuple):
    """One query of rank_queries(): its hits (line 2) and close resources, each as Bundle takes them."""

    hits: Any = None
    close: Iterable[int] = ()


def rank_queries(bundle: Bundle, queries: Iterable[Union[Query, tuple[Any, Any]]], tool: str = "quorl",
                 alpha: Optional[float] = None, threshold: float = 1e-10, threads: int = 1) -> np.ndarray:
    """The scores that `tool` prints for each query over the bundle's links, as a float64 array of (k, n).

    queries holds Query(hits, close) or (hits, close) pairs, hits and close as in Bundle; the bundle's own
    hits and close lists are not used. Row q is bit for bit rank() of the bundle with query q's hits and
    close list, on every thread count, but the queries are ranked together: each step is one pass over the
    links for every query still iterating, and each query stops at its own step; the shift tools make the
    SVD of rm itself once for all the queries. alpha, threshold and threads as for rank(); a ranking that
    cannot be had raises RankingError, as rank() would for it.

        queries = [quorl.Query(close=[i]) for i in range(16)]
        scores = quorl.rank_queries(bundle, queries, tool="quorl-uniform-shift")
        best = scores.argmax(axis=1)  # per query
    """
    held = _bundle(bundle)
    converted = []
    for q, query in enumerate(queries):
        if isinstance(query, (str, bytes)) or not isinstance(query, Sequence) or len(query) != 2:
            raise TypeError(f"queries[{q}] must be a quorl.Query or a (hits, close) pair")
        hits, close = query
        converted.append((_binary_vectors(hits, held.n), _index_list(close, "close")))
    scores = _quorl.rank_queries(held, _tool(tool), converted, _alpha(alpha), _threshold(threshold),
                                 _threads(threads))
    return scores.reshape(len(converted), held.n)


def rank_teleports(bundle: Bundle, teleports: Any, alpha: float = 0.8, threshold: float = 1e-10,
                   threads: int = 1) -> np.ndarray:
    """The scores of a ranking of the bundle's links for each of the caller's own teleport vectors.

    teleports is one vector of n (the result is then one of n) or a 2-D array of (k, n) (the result (k, n)).
    Each vector must be finite, without negative values and with a positive sum, else ValueError names its
    row; it is divided by its sum (added in index order) and ranked as the tools rank with their own
    teleport vectors: alpha 0.8 unless given (None too), threshold and threads as for rank(). All the rows are ranked
    together, one pass over the links a step, and each row of the result is bit for bit the call with that
    row alone, on every thread count.

        spread = np.ones(bundle.n)
        focused = np.zeros(bundle.n)
        focused[:10] = 1.0
        scores = quorl.rank_teleports(bundle, np.stack([spread, focused]))
    """
    held = _bundle(bundle)
    array = np.asarray(teleports)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"teleports must hold real numbers, not {array.dtype}")
    if array.ndim not in (1, 2) or array.shape[-1] != held.n:
        raise ValueError(f"teleports must be a vector of {held.n} or an array of (k, {held.n}), "
                         f"not of the shape {array.shape}")
    rows = np.ascontiguousarray(array.reshape(-1, held.n), dtype=np.float64)
    chosen = _alpha(alpha)
    scores = _quorl.rank_teleports(held, rows, 0.8 if chosen is None else chosen, _threshold(threshold),
                                   _threads(threads))
    return scores.reshape(array.shape)


def report_order(scores: Any, threads: int = 1) -> np.ndarray:
    """The resource indices in the tools' report order: ascending score, equal scores by index.

    threads as the tools' -j, as for rank(); the order is the same on every thread count.
    """
    array = np.asarray(scores)
    if array.ndim != 1:
        raise ValueError("scores must be one-dimensional")
    return _quorl.report_order(array, _threads(threads))


def top(bundle: Bundle, scores: Any, k: int = 10) -> list[tuple[str, float]]:
    """The k highest scores as (name, score) pairs, highest first; equal scores in the reverse of the report's
    order (the higher index first). Fewer where the bundle has fewer than k resources."""
    held = _bundle(bundle)
    array = np.asarray(scores)
    if array.ndim != 1 or array.size != held.n:
        raise ValueError(f"scores must hold one score per resource ({held.n}), not the shape {array.shape}")
    count = operator.index(k)
    if count < 0:
        raise ValueError(f"k must not be negative, not {count}")
    best = report_order(array)[::-1][:count]
    names = bundle.names
    return [(names[i], float(array[i])) for i in best]


def _opened_as_a_file(path):
    """Raises the OSError that opening `path` for reading meets: FileNotFoundError, PermissionError or
    IsADirectoryError, with the path. A pipe is not waited on."""
    handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if stat.S_ISDIR(os.fstat(handle).st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    finally:
        os.close(handle)


def read_bundle(path: PathLike, threads: int = 1, progress: Progress = None) -> Bundle:
    """The bundle at `path`, read and checked by the tools' reader ('-' is a file name here).

    A file that cannot be opened raises its OSError (FileNotFoundError,
    PermissionError, IsADirectoryError) with the path; one the reader refuses,
    BundleError with the reader's message. Line 2 is checked when a tool that
    scans it ranks the bundle, as the tools check it, not here: quorl-uniform
    never reads it. Reading b.hits checks it too, on the threads of the read.
    Ctrl-C and progress as for rank().
    """
    encoded = _path(path)
    count = _threads(threads)
    watch = _progress(progress)
    _opened_as_a_file(path)
    return Bundle._read(_quorl.read_bundle(encoded, count, watch))


def write_bundle(path: PathLike, bundle: Bundle) -> None:
    """Writes the bundle to `path` as a bundle file, which every tool reads back to the same arrays.

    The file is written beside `path`, synced and renamed over it, so that on any failure (OSError) `path`
    still holds its old file whole; a link at `path` is replaced, not written through. A device or a pipe at
    `path` is written as it is.
    """
    _quorl.write_bundle(_path(path), _bundle(bundle))

"""Rank the resources of a linked collection for one query, as the quorl tools do.

A Bundle holds what a query bundle's ten lines hold, built from SciPy sparse
matrices and NumPy arrays or read from a bundle file by the tools' reader.
rank() returns the scores that a tool prints at -p 17, bit for bit, in
resource order; teleport() the tool's teleport vector; report_order() the
order in which the tool prints them. The work is done by the tools' own code,
with the GIL released.

    import quorl
    import scipy.sparse as sparse

    links = sparse.csc_matrix(([1.0, 1.0, 2.0], ([0, 1, 1], [1, 0, 2])), shape=(3, 3))
    bundle = quorl.Bundle(links, hits=["10", "01", "00"])
    scores = quorl.rank(bundle, tool="quorl-uniform-hits")
    for i in quorl.report_order(scores):
        print(bundle.names[i], scores[i])

Errors: BundleError (a ValueError) for a bundle or a setting that the tools
refuse, RankingError (a RuntimeError) for a ranking, blend or shift that
cannot be had, MemoryError when memory runs out; each carries the tools' own
message.
"""

import numbers
import operator
import os

import numpy as np
import scipy.sparse as sparse

from ._quorl import TOOLS, BundleError, RankingError, __version__
from . import _quorl

__all__ = ["TOOLS", "Bundle", "BundleError", "RankingError", "rank", "read_bundle", "report_order", "teleport",
           "write_bundle", "__version__"]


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
    """Resource or term indices as uint64; negative ones wrap, as the reader's %zu does."""
    array = np.asarray(indices)
    if array.size == 0:
        return np.zeros(0, dtype=np.uint64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional")
    return array.astype(np.int64).view(np.uint64) if array.dtype.kind == "i" else array.astype(np.uint64)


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
      close to the query; an index of n or more, or a negative one, is
      ignored, as the reader ignores it.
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

    def __init__(self, links, rm=None, hits=None, close=(), close_terms=(), names=None):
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


def _threads(threads):
    try:
        return operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}") from None


def _path(path, name="path"):
    try:
        return os.fsencode(path)
    except TypeError:
        raise TypeError(f"{name} must be a str, bytes or os.PathLike, not {type(path).__name__}") from None


def rank(bundle, tool="quorl", alpha=None, threshold=1e-10, threads=1):
    """The scores that `tool` prints for the bundle at -p 17, in resource order.

    alpha is the share of a score that follows links, None for the tool's own
    default (0.4 for quorl, 0.8 for the others); threshold the L1 change below
    which the iteration stops; threads as the tools' -j (0 for every core the
    process may use). The scores are the same bits on every thread count.
    Settings that the command line refuses raise BundleError with its message;
    a ranking that does not settle or diverges, or a shift that cannot be had,
    RankingError.
    """
    held = _bundle(bundle)
    alpha = None if alpha is None else _real(alpha, "alpha")
    return _quorl.rank(held, _tool(tool), alpha, _real(threshold, "threshold"), _threads(threads))


def teleport(bundle, tool="quorl", threads=1):
    """The teleport vector that `tool` builds for the bundle."""
    return _quorl.teleport(_bundle(bundle), _tool(tool), _threads(threads))


def report_order(scores, threads=1):
    """The resource indices in the tools' report order: ascending score, equal scores by index.

    threads as the tools' -j, as for rank(); the order is the same on every thread count.
    """
    array = np.asarray(scores)
    if array.ndim != 1:
        raise ValueError("scores must be one-dimensional")
    return _quorl.report_order(array, _threads(threads))


def read_bundle(path, threads=1):
    """The bundle at `path`, read and checked by the tools' reader ('-' is a file name here).

    Line 2 is checked when a tool that scans it ranks the bundle, as the
    tools check it, not here: quorl-uniform never reads it. Reading b.hits
    checks it too, on the threads of the read.
    """
    return Bundle._read(_quorl.read_bundle(_path(path), _threads(threads)))


def write_bundle(path, bundle):
    """Writes the bundle to `path` as a bundle file, which every tool reads back to the same arrays.

    The file is written beside `path`, synced and renamed over it, so that on any failure (OSError) `path`
    still holds its old file whole; a link at `path` is replaced, not written through. A device or a pipe at
    `path` is written as it is.
    """
    _quorl.write_bundle(_path(path), _bundle(bundle))

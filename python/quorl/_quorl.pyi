# The native module quorl._quorl, for type checkers: the package quorl calls it, users call the package. Its
# functions take their arguments by position only, already checked and converted by the package.
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

TOOLS: tuple[str, ...]
__version__: str

class BundleError(ValueError): ...
class RankingError(RuntimeError): ...

# A held matrix read back: data, row indices, column starts and (rows, columns).
_MatrixArrays = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.int64], tuple[int, int]]
# The arrays of a CSC matrix as they stand: data, indices and indptr; with the number of columns for rm.
_CscArrays = tuple[npt.ArrayLike, npt.ArrayLike, npt.ArrayLike]
_RmArrays = tuple[npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, int]
# Names or binary vectors, one per resource, each a str (as UTF-8) or bytes.
_Tokens = list[str] | list[bytes] | list[str | bytes]
# None, True for the tools' progress line, or a callable of the phase and the last step's change.
_Progress = bool | Callable[[str, float | None], object] | None
# A pickle's state: n, am, rm, line 2, the names (None for r0, r1, ...), close and close_terms.
_State = tuple[
    int,
    tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]],
    tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any], int],
    bytes,
    list[str] | None,
    npt.NDArray[np.uint64],
    npt.NDArray[np.uint64],
]

class NativeBundle:
    @property
    def n(self) -> int: ...
    def names(self) -> list[str]: ...
    def binary_vectors(self) -> list[str]: ...
    def links(self) -> _MatrixArrays: ...
    def rm(self) -> _MatrixArrays: ...
    def close(self) -> npt.NDArray[np.uint64]: ...
    def close_terms(self) -> npt.NDArray[np.uint64]: ...
    def state(self) -> _State: ...

def bundle_from_arrays(
    n: int,
    links: _CscArrays,
    rm: _RmArrays | None,
    hits: bytes | _Tokens,
    names: _Tokens | None,
    close: npt.ArrayLike,
    close_terms: npt.ArrayLike,
    /,
) -> NativeBundle: ...
def read_bundle(path: str | bytes, threads: int, progress: _Progress, /) -> NativeBundle: ...
def write_bundle(path: str | bytes, bundle: NativeBundle, /) -> None: ...
def rank(
    bundle: NativeBundle, tool: str, alpha: float | None, threshold: float, threads: int, progress: _Progress, /
) -> npt.NDArray[np.float64]: ...
def teleport(bundle: NativeBundle, tool: str, threads: int, progress: _Progress, /) -> npt.NDArray[np.float64]: ...
def rank_queries(
    bundle: NativeBundle,
    tool: str,
    queries: list[tuple[bytes | list[str | bytes], npt.ArrayLike]],
    alpha: float | None,
    threshold: float,
    threads: int,
    /,
) -> npt.NDArray[np.float64]: ...
def rank_teleports(
    bundle: NativeBundle, teleports: npt.NDArray[np.float64], alpha: float, threshold: float, threads: int, /
) -> npt.NDArray[np.float64]: ...
def report_order(scores: npt.ArrayLike, threads: int, /) -> npt.NDArray[np.int64]: ...
def copy_links(bundle: NativeBundle, threads: int, /) -> None: ...

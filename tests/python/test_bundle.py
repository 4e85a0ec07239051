"""Bundles from arrays pass the reader's checks with the tools' messages, read back as given, write a bundle
that the reader reads back to the same arrays, and leave the caller's arrays as they were."""

import copy
import errno
import os
import stat
import subprocess

import numpy as np
import pytest
import scipy.sparse as sparse

from conftest import Arrays, bundle_text, random_arrays, run_tool, tool_scores


def csc(data, indices, indptr, shape):
    """A CSC matrix of these arrays as they stand, past SciPy's own checks, as a caller's code may leave one."""
    matrix = sparse.csc_matrix(shape)
    matrix.data = np.array(data, dtype=float)
    matrix.indices, matrix.indptr = np.array(indices, dtype=np.int32), np.array(indptr, dtype=np.int32)
    return matrix


def minimal(**changes):
    """The minimal bundle of the examples: a and b, two terms, one link from a to b."""
    arrays = Arrays(links=csc([1.0], [0], [0, 0, 1], (2, 2)), rm=csc([1.0, 1.0], [0, 1], [0, 1, 2], (2, 2)),
                    hits=["10", "01"], close=np.array([0]), close_terms=np.array([0]), names=["a", "b"])
    for name, value in changes.items():
        setattr(arrays, name, value)
    return arrays


def tool_message(tmp_path, arrays, tool, *options):
    """What the tool says on standard error of the bundle written without the module: its message lines, without
    the usage text that follows command-line errors."""
    path = tmp_path / "refused.bundle"
    path.write_text(bundle_text(arrays))
    out, err, status = run_tool(tool, path, *options)
    assert status in (1, 2) and out == "", (status, out, err)
    return err.split("usage:")[0].rstrip("\n")


# (case, arrays, tool, rank settings, the tools' options, the exception)
REFUSALS = [
    ("no_resources", minimal(links=sparse.csc_matrix((0, 0)), rm=sparse.csc_matrix((0, 1)), hits=[], names=[],
                             close=np.array([], int)), "quorl-uniform", {}, [], "BundleError"),
    ("am_row_outside", minimal(links=csc([1.0], [2], [0, 0, 1], (2, 2))), "quorl-uniform", {}, [], "BundleError"),
    ("am_not_finite", minimal(links=csc([np.inf], [0], [0, 0, 1], (2, 2))), "quorl-hits", {}, [], "BundleError"),
    ("am_first_start", minimal(links=csc([1.0, 1.0], [0, 1], [1, 1, 2], (2, 2))), "quorl", {}, [], "BundleError"),
    ("am_start_beyond", minimal(links=csc([1.0, 1.0], [0, 1], [0, 2, 1], (2, 2))), "quorl", {}, [],
     "BundleError"),
    ("rm_nan", minimal(rm=csc([1.0, np.nan], [0, 1], [0, 1, 2], (2, 2))), "quorl-uniform", {}, [], "BundleError"),
    ("rm_row_outside", minimal(rm=csc([1.0, 1.0], [0, -1], [0, 1, 2], (2, 2))), "quorl-shift", {}, [],
     "BundleError"),
    ("hitscores_sum_to_0", minimal(hits=["00", "00"]), "quorl-uniform-hits", {}, [], "BundleError"),
    ("no_shift", minimal(rm=sparse.csc_matrix((2, 3))), "quorl-shift", {}, [], "RankingError"),
    ("out_weights_beyond_range", minimal(links=csc([1e308, 1e308], [0, 0], [0, 1, 2], (2, 2))), "quorl-uniform",
     {}, [], "RankingError"),
    ("diverges", minimal(), "quorl-uniform", {"alpha": 3.0}, ["-a", "3"], "RankingError"),
]


@pytest.mark.parametrize("case, arrays, tool, settings, options, error", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_as_the_tools_refuse(quorl, tmp_path, case, arrays, tool, settings, options, error):
    expected = tool_message(tmp_path, arrays, tool, *options)
    with pytest.raises(getattr(quorl, error)) as raised:
        quorl.rank(arrays.bundle(quorl), tool=tool, **settings)
    assert str(raised.value) == expected


# (case, settings, the message): what the command line refuses, said in Python's words.
SETTING_FAULTS = [
    ("alpha_0", {"alpha": 0}, "alpha must be a finite number other than 0, not 0"),
    ("alpha_negative_0", {"alpha": -0.0}, "alpha must be a finite number other than 0, not -0.0"),
    ("alpha_infinite", {"alpha": float("inf")}, "alpha must be a finite number other than 0, not inf"),
    ("alpha_nan", {"alpha": float("nan")}, "alpha must be a finite number other than 0, not nan"),
    ("threshold_0", {"threshold": 0}, "threshold must be a positive number, not 0"),
    ("threshold_negative", {"threshold": -1e-3}, "threshold must be a positive number, not -0.001"),
    ("threshold_nan", {"threshold": float("nan")}, "threshold must be a positive number, not nan"),
    ("threads_negative", {"threads": -1}, "threads must be from 0 (every core) to 1024, not -1"),
    ("threads_too_many", {"threads": 1025}, "threads must be from 0 (every core) to 1024, not 1025"),
    ("threads_beyond_64_bits", {"threads": 2**64 + 1},
     "threads must be from 0 (every core) to 1024, not 18446744073709551617"),
]


@pytest.mark.parametrize("case, settings, message", SETTING_FAULTS, ids=[f[0] for f in SETTING_FAULTS])
def test_settings_out_of_range_are_said_in_pythons_words(quorl, tmp_path, case, settings, message):
    bundle = minimal().bundle(quorl)
    with pytest.raises(quorl.BundleError) as raised:
        quorl.rank(bundle, **settings)
    assert str(raised.value) == message
    if "threads" in settings:
        with pytest.raises(quorl.BundleError, match="^threads must be"):
            quorl.read_bundle(tmp_path / "none.bundle", threads=settings["threads"])


def test_errors_are_value_and_runtime_errors(quorl):
    assert issubclass(quorl.BundleError, ValueError)
    assert issubclass(quorl.RankingError, RuntimeError)
    assert quorl.BundleError.__module__ == "quorl"


def arguments(**changes):
    given = {"links": csc([1.0], [0], [0, 0, 1], (2, 2)), "rm": None, "hits": None, "close": (), "close_terms": (),
             "names": None}
    given.update(changes)
    return given


# (case, Bundle arguments, exception, words of its message)
WRONG_ARGUMENTS = [
    ("links_a_list", arguments(links=[[0, 1], [0, 0]]), TypeError, "links"),
    ("links_not_square", arguments(links=sparse.csc_matrix((2, 3))), ValueError, "links"),
    ("links_complex", arguments(links=sparse.csc_matrix(np.array([[0, 1j], [0, 0]]))), TypeError, "links.data"),
    ("rm_rows", arguments(rm=sparse.csc_matrix((3, 2))), ValueError, "rm"),
    ("rm_values_without_column", arguments(rm=csc([1.0], [0], [0], (2, 0))), ValueError, "rm"),
    ("hits_count", arguments(hits=["1"]), ValueError, "hits"),
    ("hits_one_string", arguments(hits="10"), TypeError, "hits"),
    ("hits_space", arguments(hits=["1 0", "01"]), ValueError, "hits[0]"),
    ("hits_not_binary", arguments(hits=np.array([[1, 2], [0, 0]])), ValueError, "hits"),
    ("hits_rows", arguments(hits=np.zeros((3, 2))), ValueError, "hits"),
    ("names_count", arguments(names=["a"]), ValueError, "names"),
    ("names_space", arguments(names=["a", "b c"]), ValueError, "names[1]"),
    ("names_newline", arguments(names=["a\n", "b"]), ValueError, "names[0]"),
    ("names_empty", arguments(names=["a", ""]), ValueError, "names[1]"),
    ("names_not_str", arguments(names=["a", 2]), TypeError, "names[1]"),
    ("close_floats", arguments(close=[0.5]), TypeError, "close"),
    ("close_negative", arguments(close=[0, -1]), ValueError, "close holds the negative index -1"),
    ("close_terms_negative", arguments(close_terms=np.array([-3])), ValueError,
     "close_terms holds the negative index -3"),
    ("close_terms_2d", arguments(close_terms=[[0], [1]]), ValueError, "close_terms"),
]


@pytest.mark.parametrize("case, given, error, words", WRONG_ARGUMENTS, ids=[w[0] for w in WRONG_ARGUMENTS])
def test_wrong_types_and_shapes_name_the_argument(quorl, case, given, error, words):
    with pytest.raises(error) as raised:
        quorl.Bundle(**given)
    assert words in str(raised.value)
    assert not isinstance(raised.value, quorl.BundleError)


@pytest.mark.parametrize("call, error, words", [
    (lambda quorl, b: quorl.rank(b, tool="quorl-fast"), ValueError, "tool"),
    (lambda quorl, b: quorl.rank(b, tool=None), TypeError, "tool"),
    (lambda quorl, b: quorl.rank(b, alpha="0.5"), TypeError, "alpha"),
    (lambda quorl, b: quorl.rank(b, threshold=None), TypeError, "threshold"),
    (lambda quorl, b: quorl.rank(b, threads=1.5), TypeError, "threads"),
    (lambda quorl, b: quorl.rank("a.bundle"), TypeError, "quorl.Bundle"),
    (lambda quorl, b: quorl.teleport(b, tool="uniform"), ValueError, "tool"),
    (lambda quorl, b: quorl.report_order([[1.0]]), ValueError, "scores"),
    (lambda quorl, b: quorl.report_order([1.0], threads="4"), TypeError, "threads"),
    (lambda quorl, b: quorl.write_bundle(3.5, b), TypeError, "path"),
], ids=["tool", "tool_type", "alpha", "threshold", "threads", "bundle", "teleport_tool", "order", "order_threads",
        "path"])
def test_wrong_call_arguments_name_the_argument(quorl, call, error, words):
    with pytest.raises(error) as raised:
        call(quorl, quorl.Bundle(**arguments()))
    assert words in str(raised.value)


def snapshot(arrays):
    return copy.deepcopy([arrays.links.data, arrays.links.indices, arrays.links.indptr, arrays.rm.data,
                          arrays.rm.indices, arrays.rm.indptr, arrays.hits, arrays.close, arrays.close_terms,
                          arrays.names])


def test_the_callers_arrays_are_never_changed(quorl, tmp_path):
    arrays = random_arrays(5, n=40000, terms=200, links=200000)
    before = snapshot(arrays)
    for array in before[:6]:
        array.setflags(write=False)
    bundle = arrays.bundle(quorl)
    for tool in quorl.TOOLS:
        quorl.rank(bundle, tool=tool, threads=4)
        quorl.teleport(bundle, tool=tool)
    quorl.write_bundle(tmp_path / "b.bundle", bundle)
    for was, now in zip(before, snapshot(arrays)):
        if isinstance(was, np.ndarray):
            assert np.array_equal(was.view(np.uint8), now.view(np.uint8))
        else:
            assert was == now


def test_attributes_read_back_as_given(quorl):
    arrays = random_arrays(2)
    bundle = arrays.bundle(quorl)
    assert bundle.links is arrays.links and bundle.rm is arrays.rm and bundle.hits is arrays.hits
    assert bundle.close is arrays.close and bundle.close_terms is arrays.close_terms
    assert bundle.n == arrays.links.shape[0]
    assert bundle.names == (arrays.names or [f"r{i}" for i in range(bundle.n)])
    empty = quorl.Bundle(csc([], [], [0, 0, 0], (2, 2)))
    assert empty.rm is None and empty.hits is None and empty.names == ["r0", "r1"]


def same_matrix(a, b):
    return (a.shape == b.shape and np.array_equal(a.data.view(np.uint64), b.data.view(np.uint64))
            and np.array_equal(a.indices, b.indices) and np.array_equal(a.indptr, b.indptr))


# Values that need every digit, or the sign of zero, to read back.
AWKWARD_VALUES = [0.1, -0.0, 5e-324, 1.7976931348623157e308, 1 / 3, -2.5e-300, 123456789012345678.0, 1.0]


def test_written_bundles_read_back_to_the_same_arrays(quorl, tmp_path):
    arrays = random_arrays(9, n=60, terms=7, links=300)
    arrays.links.data[: len(AWKWARD_VALUES)] = AWKWARD_VALUES
    arrays.rm.data[: len(AWKWARD_VALUES)] = AWKWARD_VALUES
    arrays.names = [f"n\u00e9me{i}" for i in range(59)] + ["crlf\r"]
    arrays.hits = [vector.replace("0", "x", 1) for vector in arrays.hits]
    for path, write in ((tmp_path / "module.bundle", quorl.write_bundle),
                        (tmp_path / "text.bundle", lambda p, b: p.write_text(bundle_text(arrays)))):
        write(path, arrays.bundle(quorl))
        read = quorl.read_bundle(path)
        assert same_matrix(read.links, arrays.links) and same_matrix(read.rm, arrays.rm)
        assert read.hits == arrays.hits and read.names == arrays.names
        assert np.array_equal(read.close, np.asarray(arrays.close).astype(np.uint64))
        assert np.array_equal(read.close_terms, arrays.close_terms)


def test_read_bundle_is_the_tools_reader(quorl, tmp_path, monkeypatch):
    text = bundle_text(minimal())
    (tmp_path / "-").write_text(text)
    monkeypatch.chdir(tmp_path)
    assert quorl.read_bundle("-").names == ["a", "b"]
    (tmp_path / "cut.bundle").write_text("".join(text.splitlines(keepends=True)[:9]))
    with pytest.raises(quorl.BundleError, match="^quorl: failed to read the pointr struct for am$"):
        quorl.read_bundle(tmp_path / "cut.bundle", threads=4)


def test_line_2_is_checked_by_the_tools_that_scan_it(quorl, tmp_path):
    lines = bundle_text(minimal()).splitlines(keepends=True)
    lines[1] = "10 01\n"  # the second vector lacks its space
    path = tmp_path / "line2.bundle"
    path.write_text("".join(lines))
    bundle = quorl.read_bundle(path)
    _, err, status = run_tool("quorl-hits", path)
    assert status == 1
    with pytest.raises(quorl.BundleError) as raised:
        quorl.rank(bundle, tool="quorl-hits")
    assert str(raised.value) == err.rstrip("\n")
    with pytest.raises(quorl.BundleError):
        bundle.hits
    scores, _, _ = tool_scores("quorl-uniform", path, 2, ["a", "b"])
    assert quorl.rank(bundle, tool="quorl-uniform").tolist() == scores.tolist()


def test_a_long_line_2_is_checked_on_the_team_of_the_read(quorl, tmp_path):
    """Line 2 of megabytes, shared among the read's threads when b.hits checks it: read back as written, or
    refused with the message that a tool on one thread gives for its last vector's missing space."""
    n = 600000
    arrays = minimal(links=sparse.csc_matrix((n, n)), rm=None, names=None, close=np.array([0]),
                     hits=[format(i % 64, "06b") for i in range(n)])
    arrays.rm = sparse.csc_matrix(([1.0], ([0], [0])), shape=(n, 1))
    text = bundle_text(arrays)
    good, bad = tmp_path / "good.bundle", tmp_path / "bad.bundle"
    good.write_text(text)
    lines = text.splitlines(keepends=True)
    lines[1] = lines[1].rstrip("\n").rstrip(" ") + "\n"
    bad.write_text("".join(lines))
    _, err, status = run_tool("quorl-hits", bad, "-j", "1")
    assert status == 1
    for threads in (1, 4):
        assert quorl.read_bundle(good, threads=threads).hits == arrays.hits
        with pytest.raises(quorl.BundleError) as raised:
            quorl.read_bundle(bad, threads=threads).hits
        assert str(raised.value) == err.rstrip("\n"), threads


def test_arrays_changed_since_are_ranked_or_refused_as_the_tools_do(quorl, tmp_path):
    arrays = random_arrays(4)
    bundle = arrays.bundle(quorl)
    arrays.links.data[-1] = 7.5
    arrays.rm.data[0] = 3.25
    path = tmp_path / "changed.bundle"
    path.write_text(bundle_text(arrays))
    for tool in ("quorl", "quorl-uniform"):
        scores, _, refusal = tool_scores(tool, path, bundle.n, bundle.names)
        if refusal is None:
            assert quorl.rank(bundle, tool=tool).tolist() == scores.tolist()
    arrays.links.indices[0] = bundle.n  # a row outside
    arrays.rm.data[1] = np.nan
    for tool, matrix in (("quorl-uniform", "am"), ("quorl-shift", "rm")):
        with pytest.raises(quorl.BundleError, match=f"^quorl: {matrix} is malformed: "):
            quorl.rank(bundle, tool=tool)
    with pytest.raises(quorl.BundleError, match="^quorl: rm is malformed: "):
        quorl.write_bundle(tmp_path / "b.bundle", bundle)


@pytest.fixture(scope="module")
def shared_links():
    """Links enough for a team of 4 to share the copy and check of am, each member a quarter of the 300000."""
    return random_arrays(13, n=40000, terms=20, links=300000)


# (case, the stored values changed: index -> (row index, value)). Each member of the team finds the first fault in
# its own quarter; the first of them is named, as a walk on one thread names it.
CHANGES_IN_SHARES = [
    ("row_in_the_last_quarter", {290000: (40000, None)}),
    ("value_before_a_row", {100000: (None, np.nan), 250000: (-1, None)}),
    ("row_before_a_value", {80000: (40001, None), 200000: (None, np.inf)}),
    ("row_and_value_in_one_entry", {160000: (-3, -np.inf), 230000: (None, np.nan)}),
]


@pytest.mark.parametrize("case, changes", CHANGES_IN_SHARES, ids=[c[0] for c in CHANGES_IN_SHARES])
def test_changed_arrays_are_refused_on_a_team_with_the_first_fault(quorl, tmp_path, shared_links, case, changes):
    arrays = copy.deepcopy(shared_links)
    bundle = arrays.bundle(quorl)
    for place, (row, value) in changes.items():
        if row is not None:
            arrays.links.indices[place] = row
        if value is not None:
            arrays.links.data[place] = value
    expected = tool_message(tmp_path, arrays, "quorl-uniform")
    for threads in (1, 4):
        with pytest.raises(quorl.BundleError) as raised:
            quorl.rank(bundle, tool="quorl-uniform", threads=threads)
        assert str(raised.value) == expected, threads


def test_a_bundle_that_cannot_be_written_raises_os_error(quorl, tmp_path):
    bundle = minimal().bundle(quorl)
    with pytest.raises(FileNotFoundError):
        quorl.write_bundle(tmp_path / "missing" / "b.bundle", bundle)
    with pytest.raises(OSError) as raised:
        quorl.write_bundle("/dev/full", bundle)
    assert raised.value.filename == "/dev/full"


def test_formats_other_than_csc_as_their_tocsc_gives_them(quorl, tmp_path):
    """CSR keeps the repeats, in row order within each column; COO adds them up."""
    arrays = random_arrays(11, n=30, links=150)
    csc = arrays.links
    coo = sparse.coo_matrix((csc.data, (csc.indices, np.repeat(np.arange(30), np.diff(csc.indptr)))), shape=(30, 30))
    for given in (coo.tocsr(), coo, coo.toarray()):
        expected = Arrays(given.tocsc() if sparse.issparse(given) else sparse.csc_matrix(given), arrays.rm,
                          arrays.hits, arrays.close, arrays.close_terms)
        path = tmp_path / "converted.bundle"
        path.write_text(bundle_text(expected))
        scores, _, _ = tool_scores("quorl-uniform", path, 30, [f"r{i}" for i in range(30)])
        bundle = quorl.Bundle(given, rm=arrays.rm, hits=arrays.hits, close=arrays.close,
                              close_terms=arrays.close_terms)
        assert quorl.rank(bundle, tool="quorl-uniform").tolist() == scores.tolist()


def unaligned(array):
    """The same values at an address that is not a multiple of their size."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(array.dtype)
    view[:] = array
    return view


def reversed_view(array):
    """The same values through a negative stride."""
    return np.ascontiguousarray(array[::-1])[::-1]


def strided(array):
    """The same values, every other item of a buffer twice their length."""
    return np.repeat(array, 2)[::2]


# (case, the arrays' layout): every layout must read as the contiguous arrays in native order.
LAYOUTS = [
    ("int16", lambda a: a.astype(np.int16)),
    ("uint16", lambda a: a.astype(np.uint16)),
    ("uint32", lambda a: a.astype(np.uint32)),
    ("uint64", lambda a: a.astype(np.uint64)),
    ("int64", lambda a: a.astype(np.int64)),
    ("int32_strided", lambda a: strided(a.astype(np.int32))),
    ("int64_strided", lambda a: strided(a.astype(np.int64))),
    ("int32_reversed", lambda a: reversed_view(a.astype(np.int32))),
    ("int32_unaligned", lambda a: unaligned(a.astype(np.int32))),
    ("int64_unaligned", lambda a: unaligned(a.astype(np.int64))),
    ("int32_big_endian", lambda a: a.astype(">i4")),
    ("int64_big_endian", lambda a: a.astype(">i8")),
    ("uint64_big_endian_strided", lambda a: strided(a.astype(">u8"))),
]


def laid_out(matrix, layout, values_layout):
    """The matrix with its index arrays in `layout` and its values in `values_layout`, set past SciPy's checks,
    which would keep such arrays as they are given or convert them."""
    copy_ = sparse.csc_matrix(matrix.shape)
    copy_.data, copy_.indices, copy_.indptr = values_layout(matrix.data), layout(matrix.indices), layout(matrix.indptr)
    return copy_


@pytest.mark.parametrize("case, layout", LAYOUTS, ids=[case for case, _ in LAYOUTS])
def test_arrays_of_any_dtype_stride_and_byte_order_rank_as_the_contiguous_ones(quorl, tmp_path, case, layout):
    arrays = random_arrays(23, n=40, terms=12, links=160)
    # Values that float32 holds exactly, so that its copy is the same matrix.
    arrays.links.data = np.round(arrays.links.data * 8) / 8
    plain = arrays.bundle(quorl)
    values_layouts = [lambda v: v, lambda v: v.astype(">f8"), lambda v: strided(v), lambda v: unaligned(v),
                      lambda v: v.astype(np.float32)]
    for values_layout in values_layouts:
        given = Arrays(laid_out(arrays.links, layout, values_layout), laid_out(arrays.rm, layout, lambda v: v),
                       arrays.hits, arrays.close, arrays.close_terms, arrays.names)
        bundle = given.bundle(quorl)
        for tool in ("quorl-uniform", "quorl-shift"):
            assert quorl.rank(bundle, tool=tool).tobytes() == quorl.rank(plain, tool=tool).tobytes(), tool
        quorl.write_bundle(tmp_path / "laid_out.bundle", bundle)
        quorl.write_bundle(tmp_path / "plain.bundle", plain)
        assert (tmp_path / "laid_out.bundle").read_bytes() == (tmp_path / "plain.bundle").read_bytes()


@pytest.mark.parametrize("dtype", [np.complex128, object, np.float64, "U3"])
def test_indices_that_are_not_integers_are_a_type_error(quorl, dtype):
    matrix = sparse.csc_matrix((2, 2))
    matrix.indices = np.array([], dtype=dtype)
    with pytest.raises(TypeError, match="indices must hold integers"):
        quorl.Bundle(matrix)


@pytest.mark.parametrize("threads", [-1, -2**70, 1025, 10**6, 2**63, 2**64 + 1])
def test_a_thread_count_out_of_range_is_one_error_whatever_its_size(quorl, threads):
    bundle = minimal().bundle(quorl)
    for call in (lambda: quorl.rank(bundle, threads=threads), lambda: quorl.teleport(bundle, threads=threads),
                 lambda: quorl.report_order([1.0], threads=threads)):
        with pytest.raises(quorl.BundleError) as raised:
            call()
        assert str(raised.value) == f"threads must be from 0 (every core) to 1024, not {threads}"


# Writes a large bundle over a small one under a file size limit that the large one exceeds.
OVER_THE_LIMIT = r"""
import resource, signal, sys
import numpy as np, scipy.sparse as sparse
import quorl
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path = sys.argv[1]
n = 20000
big = quorl.Bundle(sparse.identity(n, format="csc"))
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
try:
    quorl.write_bundle(path, big)
except OSError as error:
    print(error.errno, error.filename)
"""


def test_a_failed_write_leaves_the_old_bundle_whole_and_no_file_beside_it(quorl, tmp_path):
    path = tmp_path / "kept.bundle"
    quorl.write_bundle(path, minimal().bundle(quorl))
    old = path.read_bytes()
    done = subprocess.run(["/usr/bin/python3", "-c", OVER_THE_LIMIT, str(path)], capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(errno.EFBIG), str(path)]
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["kept.bundle"]


def test_a_link_at_the_path_is_replaced_and_its_target_kept(quorl, tmp_path):
    target = tmp_path / "private"
    target.write_text("mine\n")
    link = tmp_path / "linked.bundle"
    link.symlink_to(target)
    quorl.write_bundle(link, minimal().bundle(quorl))
    assert target.read_text() == "mine\n"
    assert not link.is_symlink() and quorl.read_bundle(link).n == 2


def test_a_rewritten_bundle_keeps_its_permissions(quorl, tmp_path):
    path = tmp_path / "shared.bundle"
    path.write_text("old\n")
    path.chmod(0o640)
    quorl.write_bundle(path, minimal().bundle(quorl))
    assert stat.S_IMODE(path.stat().st_mode) == 0o640 and quorl.read_bundle(path).n == 2


# Reads a bundle that only root may read, as another user.
READ_AS_NOBODY = r"""
import sys
import quorl
try:
    quorl.read_bundle(sys.argv[1])
except PermissionError as error:
    print(error.filename)
"""


def test_a_file_that_cannot_be_opened_raises_pythons_error_with_the_path(quorl, tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        quorl.read_bundle(tmp_path / "missing.bundle")
    assert raised.value.filename == str(tmp_path / "missing.bundle")
    with pytest.raises(IsADirectoryError) as raised:
        quorl.read_bundle(str(tmp_path))
    assert raised.value.filename == str(tmp_path)
    private = tmp_path / "private.bundle"
    private.write_text(bundle_text(minimal()))
    private.chmod(0)
    if os.geteuid() != 0:
        with pytest.raises(PermissionError):
            quorl.read_bundle(private)
        return
    # root reads any file: the reader is another user.
    done = subprocess.run(["/usr/bin/python3", "-c", READ_AS_NOBODY, str(private)], capture_output=True, text=True,
                          user=65534, group=65534, check=False)
    assert done.returncode == 0 and done.stdout.strip() == str(private), done.stderr

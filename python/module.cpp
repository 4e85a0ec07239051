// quorl._quorl, the native part of the Python package (python/quorl): bundles
// held in memory, built from NumPy arrays or read by the tools' reader, and
// the tools' teleport vectors and rankings of them (app/library.h). The
// package's __init__.py turns the user's arguments into the plain arrays
// taken here; this layer checks their types and lengths again, so that no
// call can read past an array. The GIL is released while the tools' code
// works, and the caller's arrays are only ever read.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "app/library.h"
#include "app/recipes.h"
#include "core/bundle_writer.h"
#include "core/failure.h"
#include "core/progress.h"
#include "core/report.h"
#include "core/smat.h"
#include "core/thread_team.h"

namespace py = pybind11;

namespace quorl {
namespace {

PyObject* bundle_error = nullptr;   // quorl.BundleError, a ValueError
PyObject* ranking_error = nullptr;  // quorl.RankingError, a RuntimeError

// A Failure as the exception of its kind, with its message as the text,
// less the newline that ends it on a tool's standard error. A call stopped
// by its watch raises what stopped it: the exception of a signal's handler
// (KeyboardInterrupt for Ctrl-C) or of the progress callback.
void raise_failure(const Failure& failure)
{
    if (failure.kind() == Failure::Kind::interrupted) {
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    std::string_view text = failure.message();
    if (text.ends_with('\n')) text.remove_suffix(1);
    PyObject* type = bundle_error;
    if (failure.kind() == Failure::Kind::computation) type = ranking_error;
    if (failure.kind() == Failure::Kind::memory) type = PyExc_MemoryError;
    PyErr_SetString(type, std::string(text).c_str());
}

// Stops a call when the interpreter has a signal to handle (Ctrl-C) whose
// handler raises, or when the progress callback raises; asked at most ten
// times a second, the GIL taken only then. Signals are handled only on
// Python's main thread, so Ctrl-C stops a call made there.
class PythonWatch final : public RunWatch {
public:
    explicit PythonWatch(py::object progress) : progress_(std::move(progress)) {}

    bool stop(const char* phase, double change) override
    {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) return true;
        if (progress_.is_none()) return false;
        try {
            progress_(phase, std::isnan(change) ? py::object(py::none()) : py::object(py::float_(change)));
        } catch (py::error_already_set& raised) {
            raised.restore();
            return true;
        }
        return false;
    }

private:
    py::object progress_;
};

// The watch of a call, made and ended with the GIL held, and watching the
// calling thread's work in between: `progress` is None, True for the tools'
// progress line on standard error while it is a terminal, or a callable
// given the phase and the last ranking step's change (None before one).
class CallWatch {
public:
    explicit CallWatch(const py::object& progress)
        : watch_(progress.is_none() || py::isinstance<py::bool_>(progress) ? py::none() : progress), scope_(watch_)
    {
        if (progress.is(py::bool_(true))) line_.emplace(stderr);
    }

private:
    PythonWatch watch_;
    WatchScope scope_;
    std::optional<ProgressScope> line_;
};

const Recipe& recipe_of(const std::string& tool)
{
    const Recipe* recipe = find_recipe(tool);
    if (recipe == nullptr) throw py::value_error("tool: no quorl tool is called '" + tool + "'");
    return *recipe;
}

// The size of the team of -j `threads`, refused as the command line refuses
// it, however far out of range. Each call is a run of its own, on a team of
// this size, as a tool's is.
unsigned team_size(const py::int_& threads)
{
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow != 0 || count < 0 || count > static_cast<long long>(most_threads))
        throw Failure(exit_usage, "%s", threads_fault);
    return threads_for(static_cast<unsigned>(count));
}

std::size_t size_of(py::ssize_t size) { return static_cast<std::size_t>(size); }

// A vector handed to Python without a copy: the array owns it.
template <class T>
py::array_t<T> array_owning(std::vector<T>&& values)
{
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    py::capsule owner(owned.get(), [](void* vector) { delete static_cast<std::vector<T>*>(vector); });
    std::vector<T>* vector = owned.release();
    return py::array_t<T>(static_cast<py::ssize_t>(vector->size()), vector->data(), owner);
}

// A copy of held values for Python.
template <class Vector>
py::array_t<typename Vector::value_type> array_copying(const Vector& values)
{
    return py::array_t<typename Vector::value_type>(static_cast<py::ssize_t>(values.size()), values.data());
}

// A 1-D array as the calls read it, `size` values of its dtype at `items`:
// a NumPy argument's buffer, taken while the GIL is held and read once it is
// released, or a held vector's.
struct Items {
    py::object owner;  // the array, which keeps the buffer alive; none for a held one
    const void* items = nullptr;
    std::size_t size = 0;
    bool narrow = false;  // 32-bit indices rather than 64-bit ones
};

py::array one_dimensional(py::handle argument, const std::string& name)
{
    if (!py::isinstance<py::array>(argument)) throw py::type_error(name + " must be a NumPy array");
    auto array = py::reinterpret_borrow<py::array>(argument);
    if (array.ndim() != 1) throw py::value_error(name + " must be one-dimensional");
    return array;
}

Items items_of(py::array array)
{
    Items items;
    items.items = array.data();
    items.size = size_of(array.size());
    items.owner = std::move(array);
    return items;
}

// Whether the array's items are Ts in native byte order, aligned and one
// after another, so that a call may read them where they are.
template <class T>
bool holds_plainly(const py::array& array)
{
    auto& api = py::detail::npy_api::get();
    const int layout = api.NPY_ARRAY_C_CONTIGUOUS_ | api.NPY_ARRAY_ALIGNED_;
    return py::array_t<T>::check_(array) && (array.flags() & layout) == layout;
}

// A copy of the array as plain Ts, whatever its dtype, strides and byte
// order: NumPy converts each value.
template <class T>
py::array plain_copy(const py::array& array)
{
    auto& api = py::detail::npy_api::get();
    const int flags = api.NPY_ARRAY_ENSUREARRAY_ | api.NPY_ARRAY_C_CONTIGUOUS_ | api.NPY_ARRAY_ALIGNED_ |
                      api.NPY_ARRAY_FORCECAST_;
    PyObject* copy = api.PyArray_FromAny_(array.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, flags, nullptr);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(copy);
}

// The values of a matrix as float64: real numbers of any dtype.
Items values_of(py::handle argument, const std::string& name)
{
    py::array array = one_dimensional(argument, name);
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::type_error(name + " must hold real numbers, not " + std::string(py::str(array.dtype())));
    if (!holds_plainly<double>(array)) array = plain_copy<double>(array);
    return items_of(std::move(array));
}

// Indices as plain int32 or int64 where they are (uint64 as int64: beyond
// its range they turn negative, which the checks refuse), any others
// converted to int64 once: other widths, strided views, other byte orders.
Items indices_of(py::handle argument, const std::string& name)
{
    py::array array = one_dimensional(argument, name);
    const char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u')
        throw py::type_error(name + " must hold integers, not " + std::string(py::str(array.dtype())));
    const bool narrow = holds_plainly<std::int32_t>(array);
    if (!narrow && !holds_plainly<std::int64_t>(array) && !holds_plainly<std::uint64_t>(array))
        array = plain_copy<std::int64_t>(array);
    Items items = items_of(std::move(array));
    items.narrow = narrow;
    return items;
}

// The three arrays of a CSC matrix of `rows` x `cols` as a call reads them:
// the caller's NumPy buffers, which may have changed since they were
// checked, or a held SMat's own.
struct MatrixArrays {
    Items values, row_indices, column_starts;
    std::size_t rows = 0, cols = 0;
    bool borrowed = false;
};

MatrixArrays csc_arrays(const py::tuple& csc, std::size_t rows, std::size_t cols, const std::string& name)
{
    if (csc.size() != 3) throw py::type_error(name + " must be (data, indices, indptr)");
    MatrixArrays arrays{values_of(csc[0], name + ".data"), indices_of(csc[1], name + ".indices"),
                        indices_of(csc[2], name + ".indptr"), rows, cols, true};
    if (arrays.row_indices.size != arrays.values.size)
        throw py::value_error(name + ": indices and data differ in length");
    if (arrays.column_starts.size != cols + 1)
        throw py::value_error(name + ": indptr holds " + std::to_string(arrays.column_starts.size) +
                              " column starts where the matrix has " + std::to_string(cols + 1));
    return arrays;
}

MatrixArrays arrays_of(const SMat& matrix)
{
    MatrixArrays arrays;
    arrays.values.items = matrix.value.data();
    arrays.values.size = matrix.value.size();
    arrays.row_indices.items = matrix.rowind.data();
    arrays.row_indices.size = matrix.rowind.size();
    arrays.column_starts.items = matrix.pointr.data();
    arrays.column_starts.size = matrix.pointr.size();
    arrays.rows = static_cast<std::size_t>(matrix.rows);
    arrays.cols = static_cast<std::size_t>(matrix.cols);
    return arrays;
}

template <class T>
std::span<const T> span_of(const Items& items)
{
    return {static_cast<const T*>(items.items), items.size};
}

template <class From, class T>
void copy_share(std::span<const From> from, Share share, TeamArray<T>& out)
{
    std::copy(from.data() + share.first, from.data() + share.end, out.data() + share.first);
}

// Copies the items into `out`, each member of the team its share: a fresh
// array is first touched, its pages found and zeroed, on every member's
// thread.
template <class T>
void copy_into(TeamArray<T>& out, const Items& items, ThreadTeam& team)
{
    out = allocate_team_array<T>(items.size);
    team.for_each_share(items.size, team.members_for(items.size), [&](Share share) {
        if constexpr (std::is_same_v<T, double>) copy_share(span_of<double>(items), share, out);
        else if (items.narrow) copy_share(span_of<std::int32_t>(items), share, out);
        else copy_share(span_of<std::int64_t>(items), share, out);
    });
}

SMat column_starts_of(const MatrixArrays& arrays, ThreadTeam& team)
{
    SMat matrix;
    matrix.rows = static_cast<std::int64_t>(arrays.rows);
    matrix.cols = static_cast<std::int64_t>(arrays.cols);
    matrix.vals = static_cast<std::int64_t>(arrays.values.size);
    copy_into(matrix.pointr, arrays.column_starts, team);
    return matrix;
}

// The reader's checks of the arrays where they are, without the GIL, on
// the caller's thread: a bundle is built without a team.
void check_arrays(const MatrixArrays& arrays, const char* name)
{
    ThreadTeam one(1);
    const SMat starts = column_starts_of(arrays, one);
    EntryCheck entries(starts.rows);
    const std::span values = span_of<double>(arrays.values);
    if (arrays.row_indices.narrow) note_entries(entries, span_of<std::int32_t>(arrays.row_indices), values);
    else note_entries(entries, span_of<std::int64_t>(arrays.row_indices), values);
    check_smat(starts, name, entries);
}

// A copy of the matrix for a call, made and checked by the call's team
// without the GIL: the ranking takes its am, and the caller's arrays, which
// may have changed since they were last checked, are checked again in the
// copy, which no one else can change.
SMat matrix_of(const MatrixArrays& arrays, const char* name, ThreadTeam& team)
{
    SMat matrix = column_starts_of(arrays, team);
    copy_into(matrix.rowind, arrays.row_indices, team);
    copy_into(matrix.value, arrays.values, team);
    if (arrays.borrowed) check_smat(matrix, name, team);
    return matrix;
}

// The bytes of a str (UTF-8, with the bytes that it stands for where it
// came from undecodable bytes) or of a bytes object, appended to `out`.
void append_text(std::string& out, py::handle item, const std::string& name)
{
    if (PyBytes_Check(item.ptr())) {
        out.append(PyBytes_AS_STRING(item.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())));
        return;
    }
    if (!PyUnicode_Check(item.ptr())) throw py::type_error(name + " must be a str");
    Py_ssize_t length = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &length)) {
        out.append(text, static_cast<std::size_t>(length));
        return;
    }
    PyErr_Clear();
    auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(item.ptr(), "utf-8", "surrogateescape"));
    if (!bytes) throw py::error_already_set();
    out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str decoded(std::string_view text)
{
    PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (str == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// Appends the token at `items[i]` to the line, refusing what a bundle's
// line cannot hold as one token.
void append_token(std::string& line, py::handle item, const std::string& name, bool may_be_empty)
{
    const std::size_t start = line.size();
    append_text(line, item, name);
    const std::string_view token = std::string_view(line).substr(start);
    if (token.find_first_of(" \n") != std::string_view::npos)
        throw py::value_error(name + " holds a space or a newline, which end a token of a bundle");
    if (token.empty() && !may_be_empty) throw py::value_error(name + " is empty");
}

// Line 1 and the names' views into it: name i ends at ends[i], and a space
// follows each.
void set_names_line(Bundle& bundle, const std::string& line, const std::vector<std::size_t>& ends)
{
    char* text = static_cast<char*>(reallocate(nullptr, line.size() + 1));
    bundle.names_text.reset(text);
    std::memcpy(text, line.data(), line.size() + 1);
    bundle.names = allocate_array<std::string_view>(ends.size());
    for (std::size_t i = 0, start = 0; i < ends.size(); start = ends[i] + 1, ++i)
        bundle.names[i] = {text + start, ends[i] - start};
}

// r0, r1, ...: needs no GIL.
void set_default_names(Bundle& bundle, std::size_t n)
{
    std::string line;
    std::vector<std::size_t> ends;
    ends.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        line += 'r' + std::to_string(i);
        ends.push_back(line.size());
        line += ' ';
    }
    set_names_line(bundle, line, ends);
}

py::list list_argument(py::handle argument, std::size_t n, const char* name, const char* what)
{
    if (!PyList_Check(argument.ptr())) throw py::type_error(std::string(name) + " must be a list");
    auto list = py::reinterpret_borrow<py::list>(argument);
    if (py::len(list) != n) throw py::value_error(std::string(name) + " must hold one " + what + " per resource");
    return list;
}

void set_given_names(Bundle& bundle, std::size_t n, py::handle names)
{
    const py::list list = list_argument(names, n, "names", "name");
    std::string line;
    std::vector<std::size_t> ends;
    ends.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        append_token(line, list[i], "names[" + std::to_string(i) + "]", false);
        ends.push_back(line.size());
        line += ' ';
    }
    set_names_line(bundle, line, ends);
}

// Line 2 from the bytes of a whole line, or from n vectors.
std::string binary_vectors(py::handle hits, std::size_t n)
{
    if (PyBytes_Check(hits.ptr())) {
        std::string line = py::reinterpret_borrow<py::bytes>(hits);
        if (line.find('\n') != std::string::npos) throw py::value_error("hits: line 2 holds a newline");
        return line;
    }
    const py::list list = list_argument(hits, n, "hits", "binary vector");
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        append_token(line, list[i], "hits[" + std::to_string(i) + "]", true);
        line += ' ';
    }
    return line;
}

std::vector<std::size_t> index_list(py::handle argument, const std::string& name)
{
    py::array array = one_dimensional(argument, name);
    if (!holds_plainly<std::uint64_t>(array)) array = plain_copy<std::uint64_t>(array);
    const auto* first = static_cast<const std::uint64_t*>(array.data());
    return with_memory_report([&] { return std::vector<std::size_t>(first, first + array.size()); });
}

// A bundle as the package holds it. One read from a file holds the
// reader's products; one from arrays reads the caller's matrices where they
// are at each call, and makes its names r0, r1, ... only when asked for.
struct NativeBundle {
    HeldBundle held;  // names, line 2, the close lists, and rm and am where they are held
    std::size_t n = 0;
    bool default_names = false;
    MatrixArrays rm, am;
    unsigned read_team_size = 1;  // of the read from a file, for line 2's later check
};

using Native = std::shared_ptr<NativeBundle>;

// A bundle from the arrays of quorl.Bundle, checked as the reader checks a
// bundle. `rm` is (data, indices, indptr, columns) or None, which stands
// for the empty lines 3 to 5 that give rm one column and no values.
Native bundle_from_arrays(std::size_t n, const py::tuple& links, py::handle rm, py::handle hits, py::handle names,
                          py::handle close, py::handle close_terms)
{
    auto native = std::make_shared<NativeBundle>();
    Bundle& bundle = native->held.bundle;
    native->n = n;
    native->am = csc_arrays(links, n, n, "links");
    if (!rm.is_none()) {
        auto four = py::reinterpret_borrow<py::tuple>(rm);
        if (four.size() != 4) throw py::type_error("rm must be (data, indices, indptr, columns)");
        native->rm = csc_arrays(py::make_tuple(four[0], four[1], four[2]), n, four[3].cast<std::size_t>(), "rm");
    }
    if (native->rm.cols == 0) {
        if (native->rm.values.size != 0) throw py::value_error("rm holds values but no column");
        bundle.rm.rows = static_cast<std::int64_t>(n);
        bundle.rm.cols = 1;
        with_memory_report([&] { bundle.rm.pointr.assign(2, 0); });
        native->rm = arrays_of(bundle.rm);
    }
    native->default_names = names.is_none();
    if (!native->default_names) set_given_names(bundle, n, names);
    native->held.binary_vectors = binary_vectors(hits, n);
    bundle.close_resources = index_list(close, "close");
    bundle.close_terms = index_list(close_terms, "close_terms");

    py::gil_scoped_release unlocked;
    require_resources(n);
    check_arrays(native->rm, "rm");
    check_arrays(native->am, "am");
    return native;
}

Native read_bundle_at(const std::string& path, const py::int_& threads, const py::object& progress)
{
    if (path.find('\0') != std::string::npos) throw py::value_error("path: embedded null byte");
    auto native = std::make_shared<NativeBundle>();
    native->read_team_size = team_size(threads);
    {
        CallWatch watch(progress);
        py::gil_scoped_release unlocked;
        ThreadTeam team(native->read_team_size);
        native->held = read_held_bundle(path.c_str(), team);
    }
    const Bundle& bundle = native->held.bundle;
    native->n = bundle.n();
    native->rm = arrays_of(bundle.rm);
    native->am = arrays_of(bundle.am);
    return native;
}

// The bundle of the caller's arrays as the writer takes it, its names
// pointing into the held line 1; nothing for a bundle read from a file.
std::optional<Bundle> bundle_of_arrays(const NativeBundle& native)
{
    if (!native.am.borrowed) return std::nullopt;
    const Bundle& held = native.held.bundle;
    Bundle bundle;
    if (native.default_names) set_default_names(bundle, native.n);
    else bundle.names = with_memory_report([&] { return held.names; });
    ThreadTeam one(1);
    bundle.rm = matrix_of(native.rm, "rm", one);
    bundle.am = matrix_of(native.am, "am", one);
    bundle.close_resources = with_memory_report([&] { return held.close_resources; });
    bundle.close_terms = with_memory_report([&] { return held.close_terms; });
    return bundle;
}

void write_bundle_at(const std::string& path, const Native& native)
{
    if (path.find('\0') != std::string::npos) throw py::value_error("path: embedded null byte");
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        const std::optional<Bundle> copy = bundle_of_arrays(*native);
        error = write_bundle_file(path.c_str(), copy ? *copy : native->held.bundle, native->held.binary_vectors);
    }
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

// rm for a call of the recipe: as it is held, or a copy of the caller's
// for the shift, which alone reads it.
const SMat& rm_for(const Recipe& recipe, const NativeBundle& native, SMat& copy, ThreadTeam& team)
{
    if (!recipe.uses(Base::shift) || !native.rm.borrowed) return native.held.bundle.rm;
    copy = matrix_of(native.rm, "rm", team);
    return copy;
}

CallBundle call_bundle(const NativeBundle& native, const SMat& rm)
{
    return {native.n, native.held.binary_vectors, rm, native.held.bundle.close_resources};
}

py::array_t<double> rank(const Native& native, const std::string& tool, py::object alpha, double threshold,
                         const py::int_& threads, const py::object& progress)
{
    const Recipe& recipe = recipe_of(tool);
    const double chosen_alpha = alpha.is_none() ? recipe.default_alpha : alpha.cast<double>();
    const unsigned size = team_size(threads);
    std::vector<double> scores;
    {
        CallWatch watch(progress);
        py::gil_scoped_release unlocked;
        ThreadTeam team(size);
        SMat rm_copy;
        const SMat& rm = rm_for(recipe, *native, rm_copy, team);
        SMat am = matrix_of(native->am, "am", team);
        scores = held_scores(recipe, call_bundle(*native, rm), std::move(am), chosen_alpha, threshold, team);
    }
    return array_owning(std::move(scores));
}

py::array_t<double> teleport(const Native& native, const std::string& tool, const py::int_& threads,
                             const py::object& progress)
{
    const Recipe& recipe = recipe_of(tool);
    const unsigned size = team_size(threads);
    std::vector<double> vector;
    {
        CallWatch watch(progress);
        py::gil_scoped_release unlocked;
        ThreadTeam team(size);
        SMat rm_copy;
        vector = held_teleport(recipe, call_bundle(*native, rm_for(recipe, *native, rm_copy, team)), team);
    }
    return array_owning(std::move(vector));
}

// Many queries of one bundle, each with its own line 2 and close list
// ((hits, close) as bundle_from_arrays takes them), ranked together: k rows
// of n, one after another.
py::array_t<double> rank_queries(const Native& native, const std::string& tool, const py::list& queries,
                                 py::object alpha, double threshold, const py::int_& threads)
{
    const Recipe& recipe = recipe_of(tool);
    const double chosen_alpha = alpha.is_none() ? recipe.default_alpha : alpha.cast<double>();
    const unsigned size = team_size(threads);
    std::vector<std::string> lines;
    std::vector<std::vector<std::size_t>> closes;
    for (py::handle query : queries) {
        const auto pair = py::reinterpret_borrow<py::tuple>(query);
        lines.push_back(binary_vectors(pair[0], native->n));
        closes.push_back(index_list(pair[1], "close"));
    }
    std::vector<double> scores;
    {
        CallWatch watch{py::none()};
        py::gil_scoped_release unlocked;
        ThreadTeam team(size);
        SMat rm_copy;
        const SMat& rm = rm_for(recipe, *native, rm_copy, team);
        std::vector<CallBundle> bundles;
        bundles.reserve(lines.size());
        for (std::size_t q = 0; q < lines.size(); ++q) bundles.push_back({native->n, lines[q], rm, closes[q]});
        SMat am = matrix_of(native->am, "am", team);
        scores = held_scores_of_queries(recipe, bundles, std::move(am), chosen_alpha, threshold, team);
    }
    return array_owning(std::move(scores));
}

// The caller's teleport vectors (k rows of n, C order), each refused unless
// its values are finite and none negative with a positive sum in the double
// range, then divided by that sum (added in index order), and ranked
// together: k rows of n, one after another.
py::array_t<double> rank_teleports(const Native& native, const py::array_t<double, py::array::c_style>& teleports,
                                   double alpha, double threshold, const py::int_& threads)
{
    const std::size_t n = native->n;
    const std::size_t k = size_of(teleports.shape(0));
    const double* given = teleports.data();
    const unsigned size = team_size(threads);
    std::vector<double> scaled = allocate_array<double>(k * n);
    for (std::size_t q = 0; q < k; ++q) {
        const double* row = given + q * n;
        const auto refuse = [&](const std::string& fault) {
            throw py::value_error("teleports: row " + std::to_string(q) + " " + fault);
        };
        const auto value_at = [&](std::size_t i) {
            return py::repr(py::float_(row[i])).cast<std::string>() + " at " + std::to_string(i);
        };
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(row[i])) refuse("holds " + value_at(i) + ", which is not finite");
            if (row[i] < 0.0) refuse("holds the negative value " + value_at(i));
            sum = sum + row[i];
        }
        if (!(sum > 0.0)) refuse("sums to 0, not to a positive number");
        if (!std::isfinite(sum)) refuse("sums beyond the double range");
        for (std::size_t i = 0; i < n; ++i) scaled[q * n + i] = row[i] / sum;
    }
    std::vector<double> scores;
    {
        CallWatch watch{py::none()};
        py::gil_scoped_release unlocked;
        ThreadTeam team(size);
        SMat am = matrix_of(native->am, "am", team);
        scores = held_scores_of_teleports(std::move(am), scaled, alpha, threshold, team);
    }
    return array_owning(std::move(scores));
}

py::array_t<std::int64_t> report_order(py::handle argument, const py::int_& threads)
{
    const Items scores = values_of(argument, "scores");
    const unsigned size = team_size(threads);
    std::vector<std::int64_t> order;
    {
        py::gil_scoped_release unlocked;
        ThreadTeam team(size);
        const std::vector<idouble> records =
            ranking_order(std::span(static_cast<const double*>(scores.items), scores.size), team);
        order = allocate_array<std::int64_t>(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) order[i] = records[i].index;
    }
    return array_owning(std::move(order));
}

// (data, indices, indptr, (rows, cols)) of a held matrix, copied.
py::tuple matrix_arrays(const SMat& matrix)
{
    return py::make_tuple(array_copying(matrix.value), array_copying(matrix.rowind), array_copying(matrix.pointr),
                          py::make_tuple(matrix.rows, matrix.cols));
}

py::list names_of(const NativeBundle& native)
{
    py::list names;
    if (native.default_names) {
        for (std::size_t i = 0; i < native.n; ++i) names.append(py::str('r' + std::to_string(i)));
        return names;
    }
    for (std::string_view name : native.held.bundle.names) names.append(decoded(name));
    return names;
}

// The vectors of line 2, refused as the tools that scan it refuse it, on
// the team of the read.
py::list binary_vectors_of(const NativeBundle& native)
{
    const std::size_t n = native.n;
    const std::string_view line = native.held.binary_vectors;
    {
        py::gil_scoped_release unlocked;
        HitscoreScan check(false, false);
        check.prepare(n);
        ThreadTeam team(native.read_team_size);
        check.scan(line, team);
    }
    py::list vectors;
    for (std::size_t k = 0, start = 0; k < n; ++k) {
        const std::size_t space = line.find(' ', start);
        vectors.append(decoded(line.substr(start, space - start)));
        start = space + 1;
    }
    return vectors;
}

// A matrix as (data, indices, indptr, columns): the caller's arrays, or
// copies of a held matrix's.
py::tuple matrix_state(const MatrixArrays& arrays)
{
    if (arrays.borrowed)
        return py::make_tuple(arrays.values.owner, arrays.row_indices.owner, arrays.column_starts.owner, arrays.cols);
    return py::make_tuple(array_copying(span_of<double>(arrays.values)),
                          array_copying(span_of<std::int64_t>(arrays.row_indices)),
                          array_copying(span_of<std::int64_t>(arrays.column_starts)), arrays.cols);
}

// What a pickle of the bundle holds, as bundle_from_arrays takes it: n, am,
// rm, line 2's bytes, the names (None for r0, r1, ...) and the two lists.
py::tuple state_of(const NativeBundle& native)
{
    const Bundle& held = native.held.bundle;
    py::tuple am = matrix_state(native.am);
    return py::make_tuple(native.n, py::make_tuple(am[0], am[1], am[2]), matrix_state(native.rm),
                          py::bytes(native.held.binary_vectors),
                          native.default_names ? py::object(py::none()) : py::object(names_of(native)),
                          array_copying(held.close_resources), array_copying(held.close_terms));
}

}  // namespace
}  // namespace quorl

PYBIND11_MODULE(_quorl, module)
{
    using namespace quorl;
    module.doc() = "The native part of quorl: use the package quorl instead.";

    bundle_error = PyErr_NewExceptionWithDoc(
        "quorl.BundleError", "A bundle, its arrays or a setting that the quorl tools refuse.", PyExc_ValueError,
        nullptr);
    ranking_error = PyErr_NewExceptionWithDoc(
        "quorl.RankingError", "A ranking, teleport blend or latent shift that cannot be had.", PyExc_RuntimeError,
        nullptr);
    if (bundle_error == nullptr || ranking_error == nullptr) throw py::error_already_set();
    module.add_object("BundleError", py::handle(bundle_error));
    module.add_object("RankingError", py::handle(ranking_error));
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Failure& failure) {
            raise_failure(failure);
        }
    });

    py::list tools;
    for (const Recipe& recipe : recipes) tools.append(py::str(recipe.name.data(), recipe.name.size()));
    module.attr("TOOLS") = py::tuple(tools);
    module.attr("__version__") = QUORL_VERSION;

    // The matrices and lists read back are copies of those held.
    py::class_<NativeBundle, Native>(module, "NativeBundle")
        .def_property_readonly("n", [](const NativeBundle& native) { return native.n; })
        .def("names", &names_of)
        .def("binary_vectors", &binary_vectors_of)
        .def("links", [](const NativeBundle& native) { return matrix_arrays(native.held.bundle.am); })
        .def("rm", [](const NativeBundle& native) { return matrix_arrays(native.held.bundle.rm); })
        .def("close", [](const NativeBundle& native) { return array_copying(native.held.bundle.close_resources); })
        .def("state", &state_of)
        .def("close_terms",
             [](const NativeBundle& native) { return array_copying(native.held.bundle.close_terms); });

    module.def("bundle_from_arrays", &bundle_from_arrays);
    module.def("read_bundle", &read_bundle_at);
    module.def("write_bundle", &write_bundle_at);
    module.def("rank", &rank);
    module.def("teleport", &teleport);
    module.def("rank_queries", &rank_queries);
    module.def("rank_teleports", &rank_teleports);
    module.def("report_order", &report_order);
    module.def(
        "copy_links",
        [](const Native& native, const py::int_& threads) {
            const unsigned size = team_size(threads);
            py::gil_scoped_release unlocked;
            ThreadTeam team(size);
            matrix_of(native->am, "am", team);
        },
        "For the benchmark: the copy and the check of am that each ranking makes on its team, thrown away.");
}

#include "core/bundle.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <sys/types.h>

#include "core/failure.h"
#include "core/str.h"
#include "teleport/hitscore.h"

namespace quorl {

void FreeDeleter::operator()(char* text) const { std::free(text); }

namespace {

// One line at a time, newline included, whatever its length. Only the current
// line's text is alive; the buffer is reused for the next line.
class LineReader {
public:
    explicit LineReader(std::FILE* file) : file_(file) {}
    ~LineReader() { std::free(buffer_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False at the end of the file or on a read error.
    bool next()
    {
        errno = 0;
        ssize_t read = getline(&buffer_, &capacity_, file_);
        if (read < 0) {
            if (errno == ENOMEM) out_of_memory("quorl", __LINE__);
            length_ = 0;
            return false;
        }
        length_ = static_cast<std::size_t>(read);
        return true;
    }

    std::string_view line() const { return {buffer_, length_}; }

    // Hands the current line's storage to the caller.
    std::unique_ptr<char, FreeDeleter> take_line()
    {
        std::unique_ptr<char, FreeDeleter> taken(buffer_);
        buffer_ = nullptr;
        capacity_ = 0;
        return taken;
    }

private:
    std::FILE* file_;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

const char* const line_content[] = {
    "",
    "the resources",
    "the binary vectors",
    "the nz values of rm",
    "the rowind of the nz values of rm",
    "the pointr struct for rm",
    "the resources close to the query",
    "the terms close to the query",
    "the nz values of am",
    "the rowind of the nz values of am",
    "the pointr struct for am",
};

void read_line(LineReader& lines, const char* message_if_missing)
{
    if (!lines.next()) fail("%s", message_if_missing);
}

bool is_empty_line(std::string_view line) { return line == "\n"; }

// The token count a line declares by its separators; lines 3, 6, 7 and 8
// declare none when they are exactly a newline.
std::size_t declared_count(std::string_view line, bool empty_line_declares_none)
{
    if (empty_line_declares_none && is_empty_line(line)) return 0;
    return count_char(line, ' ') + 1;
}

void expect_tokens(std::string_view line, int number, std::size_t expected)
{
    std::size_t found = count_tokens(line);
    if (found != expected)
        fail("quorl: line %d (%s) holds %zu tokens where %zu are expected\n", number,
             line_content[number], found, expected);
}

// Matrix arrays are allocated as their lines arrive, but a failure is only
// reported once all three lines of the matrix have been read, so that a
// missing line is reported first.
template <class T>
bool try_allocate(std::vector<T>& array, std::size_t count)
{
    try {
        array.resize(count);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    array = {};
    return false;
}

void read_names(LineReader& lines, Bundle& bundle)
{
    read_line(lines, "quorl: failed to read the resources\n");
    std::string_view line = lines.line();
    std::size_t n = declared_count(line, false);
    if (count_tokens(line) == 0) fail("quorl: there are no resources\n");
    expect_tokens(line, 1, n);
    bundle.names = allocate_array<std::string_view>(n);
    tokenize_str(line, bundle.names);
    bundle.names_text = lines.take_line();
}

void read_binary_vectors(LineReader& lines, const ReadOptions& options, Bundle& bundle)
{
    std::size_t n = bundle.n();
    if (options.hitscores()) bundle.hitscores = allocate_array<double>(n);
    if (options.hitscore_order) bundle.hitscore_order = allocate_array<idouble>(n);
    read_line(lines, "quorl: failed to read the binary vectors used to compute       the resources' hitscores\n");
    if (!options.hitscores()) return;
    std::int64_t total = compute_hitscores(lines.line(), n, bundle.hitscores.data());
    // Without a total the hitscores are 0/0. A teleport vector cannot be made
    // of them, but their raw values still order the resources.
    if (total == 0 && options.hitscore_vector)
        fail("quorl: the hitscores of the binary vectors sum to 0, so they cannot be normalised\n");
    if (options.hitscore_order) order_hitscores(bundle.hitscores.data(), n, bundle.hitscore_order.data());
}

// Lines `first` (values) and `first` + 1 (row indices) of a matrix; false when
// their arrays could not be allocated.
bool read_entries(LineReader& lines, int first, const char* values_missing,
                  const char* rows_missing, SMat& matrix)
{
    read_line(lines, values_missing);
    std::size_t vals = declared_count(lines.line(), true);
    expect_tokens(lines.line(), first, vals);
    matrix.vals = static_cast<std::int64_t>(vals);
    bool allocated = try_allocate(matrix.value, vals);
    if (allocated) tokenize_double(lines.line(), matrix.value);

    read_line(lines, rows_missing);
    expect_tokens(lines.line(), first + 1, vals);
    allocated = allocated && try_allocate(matrix.rowind, vals);
    if (allocated) tokenize_long(lines.line(), matrix.rowind);
    return allocated;
}

void read_rm(LineReader& lines, Bundle& bundle)
{
    SMat& rm = bundle.rm;
    bool allocated = read_entries(lines, 3,
                                  "quorl: failed to read the nz values of the resources-terms       matrix\n",
                                  "quorl: failed to read the rowind of the nz values of rm\n", rm);

    read_line(lines, "quorl: failed to read the pointr struct for rm\n");
    std::string_view line = lines.line();
    std::size_t cols = declared_count(line, false);
    // A line 5 that is exactly a newline gives rm one column.
    if (!is_empty_line(line)) expect_tokens(line, 5, cols);
    allocated = allocated && try_allocate(rm.pointr, cols + 1);
    if (!allocated) fail("quorl: failed to allocate sparse resources-terms matrix\n");
    tokenize_long(line, std::span(rm.pointr).first(cols));
    rm.rows = static_cast<std::int64_t>(bundle.n());
    rm.cols = static_cast<std::int64_t>(cols);
    // The last column ends at the number of stored values, so that a line 5
    // listing only the column starts loses no value of its last column.
    rm.pointr[cols] = rm.vals;
    check_smat(rm, "rm");
}

std::vector<std::size_t> read_index_list(LineReader& lines, int number, const char* message_if_missing)
{
    read_line(lines, message_if_missing);
    std::size_t count = declared_count(lines.line(), true);
    expect_tokens(lines.line(), number, count);
    auto list = allocate_array<std::size_t>(count);
    tokenize_size_t(lines.line(), list);
    return list;
}

void read_am(LineReader& lines, Bundle& bundle)
{
    SMat& am = bundle.am;
    std::size_t n = bundle.n();
    bool allocated = read_entries(lines, 8,
                                  "quorl: failed to read the nz values of the adjacency       matrix\n",
                                  "quorl: failed to read the rowind of the nz values of am\n", am);

    read_line(lines, "quorl: failed to read the pointr struct for am\n");
    std::string_view line = lines.line();
    // A line 10 that is exactly a newline leaves every column empty, which
    // only a matrix without stored values can be.
    if (!(is_empty_line(line) && am.vals == 0)) expect_tokens(line, 10, n + 1);
    allocated = allocated && try_allocate(am.pointr, n + 1);
    if (!allocated) fail("quorl: failed to allocate sparse adjacency matrix\n");
    tokenize_long(line, am.pointr);
    am.rows = static_cast<std::int64_t>(n);
    am.cols = static_cast<std::int64_t>(n);
    check_smat(am, "am");
}

}  // namespace

Bundle read_bundle(std::FILE* file, const ReadOptions& options)
{
    LineReader lines(file);
    Bundle bundle;
    read_names(lines, bundle);
    read_binary_vectors(lines, options, bundle);
    read_rm(lines, bundle);
    bundle.close_resources = read_index_list(lines, 6, "quorl: failed to read the resources close to the query\n");
    bundle.close_terms = read_index_list(lines, 7, "quorl: failed to read the terms close to the query\n");
    read_am(lines, bundle);
    return bundle;
}

Bundle read_bundle_file(const char* path, const ReadOptions& options)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) fail("quorl: failed to open the input file\n");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    return read_bundle(file, options);
}

}  // namespace quorl

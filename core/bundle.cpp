#include "core/bundle.h"

#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/failure.h"
#include "core/file_lines.h"
#include "core/str.h"
#include "core/stream_lines.h"

namespace quorl {
namespace {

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

constexpr int last_line = 10;

const char* const missing_line_message[] = {
    "",
    "quorl: failed to read the resources\n",
    "quorl: failed to read the binary vectors used to compute       the resources' hitscores\n",
    "quorl: failed to read the nz values of the resources-terms       matrix\n",
    "quorl: failed to read the rowind of the nz values of rm\n",
    "quorl: failed to read the pointr struct for rm\n",
    "quorl: failed to read the resources close to the query\n",
    "quorl: failed to read the terms close to the query\n",
    "quorl: failed to read the nz values of the adjacency       matrix\n",
    "quorl: failed to read the rowind of the nz values of am\n",
    "quorl: failed to read the pointr struct for am\n",
};

// Reads the next line, which is line `number` of the bundle.
void read_line(LineSource& lines, int number)
{
    if (!lines.next()) fail("%s", missing_line_message[number]);
}

// A bundle cut short is refused for its first missing line, whatever fault
// the lines before it hold: reads the lines after the current one, without
// looking into them, and fails at the first that is not there.
void require_remaining_lines(LineSource& lines)
{
    for (int number = lines.number() + 1; number <= last_line; ++number) read_line(lines, number);
}

// The matrix could not be made: no fault of the file's.
[[noreturn]] void fail_to_allocate(const char* message)
{
    throw Failure(exit_input, "%s", message).for_want_of_memory();
}

[[noreturn]] void fail_without_resources() { fail("quorl: there are no resources\n"); }

bool is_empty_line(std::string_view line) { return line == "\n"; }

// The token count a line declares by its separators; lines 3, 6, 7 and 8
// declare none when they are exactly a newline.
std::size_t declared_count(std::string_view line, bool empty_line_declares_none, ThreadTeam& team)
{
    if (empty_line_declares_none && is_empty_line(line)) return 0;
    return count_char(line, ' ', team) + 1;
}

void expect_count(std::size_t found, int number, std::size_t expected)
{
    if (found != expected)
        fail("quorl: line %d (%s) holds %zu tokens where %zu are expected\n", number,
             line_content[number], found, expected);
}

void expect_tokens(std::string_view line, int number, std::size_t expected)
{
    expect_count(count_tokens(line), number, expected);
}

// A token takes at least one character and a separator, so a line that is
// too short for its expected count is refused before its array is allocated.
void expect_room_for(std::string_view line, int number, std::size_t expected)
{
    if (expected > line.size() / 2 + 1) expect_tokens(line, number, expected);
}

std::size_t tokenize(std::string_view line, std::span<double> out, ThreadTeam& team)
{
    return tokenize_double(line, out, team);
}
std::size_t tokenize(std::string_view line, std::span<std::int64_t> out, ThreadTeam& team)
{
    return tokenize_long(line, out, team);
}
std::size_t tokenize(std::string_view piece, std::span<double> out, LineScan<double>& scan)
{
    return tokenize_double(piece, out, scan);
}
std::size_t tokenize(std::string_view piece, std::span<std::int64_t> out, LineScan<std::int64_t>& scan)
{
    return tokenize_long(piece, out, scan);
}

// Calls visit(i, value) for the i-th number of the line, in order, and returns
// the line's token count. The line is read in pieces through a small buffer,
// so that no array for the whole line is needed.
template <class T, class Visit>
std::size_t visit_numbers(std::string_view line, Visit visit)
{
    constexpr std::size_t buffered = 4096;
    // A token and the separator after it take two characters, so a piece of
    // this many characters and the rest of the token it cuts holds fewer
    // tokens than the buffer has room for.
    constexpr std::size_t piece = 2 * (buffered - 2);
    T values[buffered];
    LineScan<T> scan;
    std::size_t count = 0;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = piece_end(line, start + piece);
        const std::size_t found = tokenize(line.substr(start, end - start), std::span(values), scan);
        for (std::size_t i = 0; i < found; ++i) visit(count + i, values[i]);
        count += found;
        start = end;
    }
    return count;
}

// An entry's number as it passes a check: its stored value or its row index.
void note(EntryCheck& check, std::size_t entry, double value) { check.value(entry, value); }
void note(EntryCheck& check, std::size_t entry, std::int64_t row) { check.row(entry, row); }

// visit_numbers with each number noted in a check, the line's pieces shared
// among the team, each noting into a check of its own; the checks are merged
// in piece order, so `entries` notes the first faulty entry, as one walk
// does. A piece whose first tokens hold no number needs no second walk with
// the value before it: they repeat that value, whose fault, if any, comes
// earlier, and in the meantime they hold 0, which is only faulty where every
// row index is.
template <class T>
std::size_t check_numbers(std::string_view line, EntryCheck& entries, ThreadTeam& team)
{
    TextPieces cut = cut_into_pieces(line, team);
    auto checks =
        with_memory_report([&] { return std::vector<EntryCheck>(cut.count(), EntryCheck(entries.rows)); });
    const std::size_t count = read_pieces(cut, team, [&](unsigned k) {
        return visit_numbers<T>(cut.piece(k), [&](std::size_t e, T v) { note(checks[k], cut.first_token[k] + e, v); });
    });
    for (const EntryCheck& check : checks) entries.merge(check);
    return count;
}

// Stores the line's numbers in `out`, which has room for `expected` of them,
// and refuses a line that holds another count. Without an array (its
// allocation failed) the tokens are only counted.
template <class T>
void scan_numbers(std::string_view line, int number, std::size_t expected, bool allocated, std::span<T> out,
                  ThreadTeam& team)
{
    expect_count(allocated ? tokenize(line, out, team) : count_tokens(line), number, expected);
}

void read_names(LineSource& lines, Bundle& bundle, ThreadTeam& team)
{
    read_line(lines, 1);
    std::string_view line = lines.line();
    std::size_t n = declared_count(line, false, team);
    if (holds_no_token(line)) fail_without_resources();
    expect_room_for(line, 1, n);
    bundle.names = allocate_array<std::string_view>(n);
    // The names point into the line's storage, which moves when it is handed
    // over: take it first.
    const std::size_t length = line.size();
    bundle.names_text = lines.take_line();
    expect_count(tokenize_str({bundle.names_text.get(), length}, bundle.names, team), 1, n);
}

void read_binary_vectors(LineSource& lines, const ReadOptions& options, std::size_t n, ThreadTeam& team)
{
    if (options.binary_vectors != nullptr) options.binary_vectors->prepare(n);
    read_line(lines, 2);
    if (options.binary_vectors != nullptr) options.binary_vectors->scan(lines.line(), team);
}

// One line of a matrix's entries, which must hold `count` numbers. Kept,
// they are stored in `array`, whose allocation is only tried, and not made
// once one has failed (`kept` false); checked, they pass through `check`
// instead and `array` stays empty. Returns whether the entries are kept.
template <class T>
bool read_entry_line(LineSource& lines, int number, std::size_t count, TeamArray<T>& array, bool kept,
                     EntryCheck* check, ThreadTeam& team)
{
    const std::string_view line = lines.line();
    expect_room_for(line, number, count);
    if (check != nullptr) {
        expect_count(check_numbers<T>(line, *check, team), number, count);
        return kept;
    }
    kept = kept && try_allocate_array(array, count);
    scan_numbers(line, number, count, kept, std::span(array), team);
    return kept;
}

// Lines `first` (values) and `first` + 1 (row indices) of a matrix, kept in
// its arrays or, with `check`, checked and not kept: `check` then notes the
// first faulty entry. False where an array could not be allocated; a
// matrix's allocations are only tried, and a failure is reported once all
// three of its lines have been read, so that a missing line is reported
// first.
bool read_entries(LineSource& lines, int first, SMat& matrix, EntryCheck* check, ThreadTeam& team)
{
    read_line(lines, first);
    const std::size_t vals = declared_count(lines.line(), true, team);
    matrix.vals = static_cast<std::int64_t>(vals);
    const bool kept = read_entry_line(lines, first, vals, matrix.value, true, check, team);
    read_line(lines, first + 1);
    return read_entry_line(lines, first + 1, vals, matrix.rowind, kept, check, team);
}

void read_rm(LineSource& lines, const ReadOptions& options, Bundle& bundle, ThreadTeam& team)
{
    SMat& rm = bundle.rm;
    EntryCheck entries(static_cast<std::int64_t>(bundle.n()));
    bool allocated = read_entries(lines, 3, rm, options.rm_entries ? nullptr : &entries, team);

    read_line(lines, 5);
    std::string_view line = lines.line();
    std::size_t cols = declared_count(line, false, team);
    // A line 5 that is exactly a newline gives rm one column.
    const bool counted = !is_empty_line(line);
    if (counted) expect_room_for(line, 5, cols);
    allocated = allocated && try_allocate_array(rm.pointr, cols + 1);
    std::span starts = allocated ? std::span(rm.pointr).first(cols) : std::span<std::int64_t>();
    if (counted) scan_numbers(line, 5, cols, allocated, starts, team);
    if (!allocated) fail_to_allocate("quorl: failed to allocate sparse resources-terms matrix\n");
    rm.rows = static_cast<std::int64_t>(bundle.n());
    rm.cols = static_cast<std::int64_t>(cols);
    // The last column ends at the number of stored values, so that a line 5
    // listing only the column starts loses no value of its last column.
    rm.pointr[cols] = rm.vals;
    if (options.rm_entries) check_smat(rm, "rm", team);
    else check_smat(rm, "rm", entries);
}

std::vector<std::size_t> read_index_list(LineSource& lines, int number, ThreadTeam& team)
{
    read_line(lines, number);
    std::size_t count = declared_count(lines.line(), true, team);
    expect_tokens(lines.line(), number, count);
    auto list = allocate_array<std::size_t>(count);
    tokenize_size_t(lines.line(), list);
    return list;
}

void read_am(LineSource& lines, Bundle& bundle, ThreadTeam& team)
{
    SMat& am = bundle.am;
    std::size_t n = bundle.n();
    bool allocated = read_entries(lines, 8, am, nullptr, team);

    read_line(lines, 10);
    std::string_view line = lines.line();
    // A line 10 that is exactly a newline leaves every column empty, which
    // only a matrix without stored values can be.
    const bool counted = !(is_empty_line(line) && am.vals == 0);
    if (counted) expect_room_for(line, 10, n + 1);
    allocated = allocated && try_allocate_array(am.pointr, n + 1);
    if (counted) scan_numbers(line, 10, n + 1, allocated, std::span(am.pointr), team);
    if (!allocated) fail_to_allocate("quorl: failed to allocate sparse adjacency matrix\n");
    am.rows = static_cast<std::int64_t>(n);
    am.cols = static_cast<std::int64_t>(n);
    check_smat(am, "am", team);
}

Bundle parse_bundle(LineSource& lines, const ReadOptions& options, ThreadTeam& team)
{
    Bundle bundle;
    try {
        read_names(lines, bundle, team);
        read_binary_vectors(lines, options, bundle.n(), team);
        read_rm(lines, options, bundle, team);
        bundle.close_resources = read_index_list(lines, 6, team);
        bundle.close_terms = read_index_list(lines, 7, team);
        read_am(lines, bundle, team);
    } catch (const Failure& failure) {
        // A fault in a line's content: a missing line after it is reported
        // instead. Running out of memory is no fault of the file's.
        if (!failure.out_of_memory()) require_remaining_lines(lines);
        throw;
    }
    return bundle;
}

}  // namespace

// A regular file long enough for more than one member is read by offsets,
// its long lines by the members; anything else as a stream.
Bundle read_bundle(std::FILE* file, const ReadOptions& options, ThreadTeam& team)
{
    const auto range = regular_file_range(file);
    const unsigned members = range ? team.members_for(text_entries(range->size)) : 1;
    if (members > 1) {
        FileLines lines(*range, team, members);
        return parse_bundle(lines, options, team);
    }
    StreamLines lines(file);
    return parse_bundle(lines, options, team);
}

void require_resources(std::size_t n)
{
    if (n == 0) fail_without_resources();
}

Bundle read_bundle_file(const char* path, const ReadOptions& options, ThreadTeam& team)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        // A file that could not be opened for want of memory is no fault of
        // the file's.
        if (errno == ENOMEM) out_of_memory(__LINE__);
        fail("quorl: failed to open the input file\n");
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    return read_bundle(file, options, team);
}

}  // namespace quorl

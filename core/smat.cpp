/*
 * Makes, sorts and checks sparse matrices stored by column: the entries of column j lie in rowind
 * and value from pointr[j] up to, but not including, pointr[j + 1]. Sorting permutes rowind and
 * value together within each column and leaves pointr alone, choosing its method by column length.
 * Checking looks at the column starts first and then at the entries, whose faults are gathered in
 * an EntryCheck, made here by a team or handed in by the caller.
 */
#include "core/smat.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <new>
#include <numeric>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// Stable insertion sort of one short column by row.
void insertion_sort_column(std::int64_t* row, double* value, std::size_t count)
{
    for (std::size_t i = 1; i < count; ++i) {
        const std::int64_t r = row[i];
        const double v = value[i];
        std::size_t j = i;
        // Strictly greater, so entries of equal row never pass each other: rows 5, 2, 5 with
        // values a, b, c become 2, 5, 5 with b, a, c.
        for (; j > 0 && row[j - 1] > r; --j) {
            row[j] = row[j - 1];
            value[j] = value[j - 1];
        }
        row[j] = r;
        value[j] = v;
    }
}

// The longest column, in entries, that is sorted in place without the work arrays.
constexpr std::size_t short_column = 32;

// Sorts one long column through a stable order of its entries; the three
// work arrays keep their capacity from column to column.
void sort_long_column(SMat& matrix, std::size_t begin, std::size_t end, std::vector<std::size_t>& order,
                      std::vector<std::int64_t>& rows, std::vector<double>& values)
{
    auto* row = matrix.rowind.data();
    order.resize(end - begin);
    // The order holds positions in the whole matrix, not in the column: entries 40 to 43 with rows
    // 7, 3, 7, 1 give the order 43, 41, 40, 42.
    std::iota(order.begin(), order.end(), begin);
    std::stable_sort(order.begin(), order.end(), [row](std::size_t a, std::size_t b) { return row[a] < row[b]; });
    rows.clear();
    values.clear();
    for (std::size_t e : order) {
        rows.push_back(row[e]);
        values.push_back(matrix.value[e]);
    }
    // Copied back only once both arrays are gathered, since writing earlier would overwrite
    // entries still to be read.
    std::copy(rows.begin(), rows.end(), row + begin);
    std::copy(values.begin(), values.end(), matrix.value.begin() + static_cast<std::ptrdiff_t>(begin));
}

}  // namespace

// Needs column starts that do not decrease, because the length end - begin is unsigned.
void sort_columns_by_row(SMat& matrix)
{
    std::vector<std::size_t> order;
    std::vector<std::int64_t> rows;
    std::vector<double> values;
    for (std::int64_t j = 0; j < matrix.cols; ++j) {
        auto begin = index(matrix.pointr[index(j)]);
        auto end = index(matrix.pointr[index(j) + 1]);
        auto* row = matrix.rowind.data();
        // Empty columns and those with repeated rows in ascending order pass here too, untouched.
        if (std::is_sorted(row + begin, row + end)) continue;
        if (end - begin <= short_column) {
            insertion_sort_column(row + begin, matrix.value.data() + begin, end - begin);
            continue;
        }
        with_memory_report([&] { sort_long_column(matrix, begin, end, order, rows, values); });
    }
}

// Returns null for a negative size or when an allocation fails; whatever was already allocated is
// then freed with the matrix.
std::unique_ptr<SMat> svdNewSMat(std::int64_t rows, std::int64_t cols, std::int64_t vals)
{
    if (rows < 0 || cols < 0 || vals < 0) return nullptr;
    std::unique_ptr<SMat> matrix(new (std::nothrow) SMat);
    if (!matrix) return nullptr;
    matrix->rows = rows;
    matrix->cols = cols;
    matrix->vals = vals;
    // One start more than there are columns, so that the last column's end is read like any
    // other's.
    if (!try_allocate_array(matrix->pointr, static_cast<std::size_t>(cols) + 1) ||
        !try_allocate_array(matrix->rowind, static_cast<std::size_t>(vals)) ||
        !try_allocate_array(matrix->value, static_cast<std::size_t>(vals)))
        return nullptr;
    return matrix;
}

namespace {

// Needs cols + 1 starts. With 3 columns and 5 values, the starts 0, 2, 2, 5 pass, the second
// column being empty, while 0, 3, 2, 5 is refused at start 2.
void check_column_starts(const SMat& matrix, const char* name)
{
    const auto& start = matrix.pointr;
    if (start[0] != 0)
        fail("quorl: %s is malformed: its first column starts at %" PRId64 ", not at 0\n", name, start[0]);
    for (std::int64_t j = 1; j <= matrix.cols; ++j) {
        auto s = start[static_cast<std::size_t>(j)];
        if (s < start[static_cast<std::size_t>(j - 1)])
            fail("quorl: %s is malformed: column start %" PRId64 " (%" PRId64 ") is below the one before it\n",
                 name, j, s);
        if (s > matrix.vals)
            fail("quorl: %s is malformed: column start %" PRId64 " (%" PRId64 ") exceeds the %" PRId64
                 " stored values\n",
                 name, j, s, matrix.vals);
    }
    if (start[static_cast<std::size_t>(matrix.cols)] != matrix.vals)
        fail("quorl: %s is malformed: its last column ends at %" PRId64 ", not at the %" PRId64
             " stored values\n",
             name, start[static_cast<std::size_t>(matrix.cols)], matrix.vals);
}

void refuse_bad_entry(const EntryCheck& entries, const char* name)
{
    // The fault at the lower position is reported, and the row index wins a tie. This relies on
    // none comparing no lower than a real position; otherwise a bad row alone would go unreported.
    if (entries.bad_row_at != EntryCheck::none && entries.bad_row_at <= entries.bad_value_at)
        fail("quorl: %s is malformed: stored value %zu has row index %" PRId64 ", outside 0 to %" PRId64 "\n",
             name, entries.bad_row_at, entries.bad_row, entries.rows - 1);
    if (entries.bad_value_at != EntryCheck::none)
        fail("quorl: %s is malformed: stored value %zu is not a finite number\n", name, entries.bad_value_at);
}

// Each member notes its share of the entries in a check of its own; merged
// in member order, the checks hold the first faulty entry, as one walk's.
EntryCheck first_faulty_entry(const SMat& matrix, ThreadTeam& team)
{
    const std::size_t count = matrix.value.size();
    const unsigned members = team.members_for(count);
    auto checks = with_memory_report([&] { return std::vector<EntryCheck>(members, EntryCheck(matrix.rows)); });
    const std::span<const std::int64_t> rows(matrix.rowind);
    const std::span<const double> values(matrix.value);
    team.for_each_share(count, members, [&](Share share) {
        const std::size_t length = share.end - share.first;
        // The subspans count from zero, so share.first goes along to place a fault within the
        // whole matrix.
        note_entries(checks[share.member], rows.subspan(share.first, length), values.subspan(share.first, length),
                     share.first);
    });
    EntryCheck entries(matrix.rows);
    for (const EntryCheck& check : checks) entries.merge(check);
    return entries;
}

}  // namespace

void check_smat(const SMat& matrix, const char* name, ThreadTeam& team)
{
    check_column_starts(matrix, name);
    refuse_bad_entry(first_faulty_entry(matrix, team), name);
}

// Walks no entries itself: the caller's check must cover this matrix's entries and carry its row
// count, which the message on a bad row quotes.
void check_smat(const SMat& matrix, const char* name, const EntryCheck& entries)
{
    check_column_starts(matrix, name);
    refuse_bad_entry(entries, name);
}

}  // namespace quorl

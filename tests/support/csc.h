// The builder of the tests' compressed-column fixtures.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/smat.h"

namespace quorl::test {

struct Entry {
    std::int64_t row;
    std::int64_t col;
    double value;
};

// A rows x cols matrix that stores `entries`, column by column and, within a
// column, in the order given: repeats and stored zeros stay as they are.
inline SMat csc(std::int64_t rows, std::int64_t cols, const std::vector<Entry>& entries)
{
    SMat m;
    m.rows = rows;
    m.cols = cols;
    m.vals = static_cast<std::int64_t>(entries.size());
    m.pointr.assign(static_cast<std::size_t>(cols) + 1, 0);
    for (const Entry& entry : entries) ++m.pointr[static_cast<std::size_t>(entry.col) + 1];
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); ++j) m.pointr[j + 1] += m.pointr[j];
    std::vector<std::int64_t> next(m.pointr.begin(), m.pointr.end() - 1);
    m.rowind.resize(entries.size());
    m.value.resize(entries.size());
    for (const Entry& entry : entries) {
        const auto place = static_cast<std::size_t>(next[static_cast<std::size_t>(entry.col)]++);
        m.rowind[place] = entry.row;
        m.value[place] = entry.value;
    }
    return m;
}

// The non-zero entries of dense rows of `cols` entries each, every column in
// row order.
inline SMat csc_from_rows(const std::vector<std::vector<double>>& rows, std::int64_t cols)
{
    std::vector<Entry> entries;
    for (std::int64_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (double v = rows[i][static_cast<std::size_t>(j)]; v != 0.0)
                entries.push_back({static_cast<std::int64_t>(i), j, v});
    return csc(static_cast<std::int64_t>(rows.size()), cols, entries);
}

// A random rows x cols matrix of up to nine entries a column, the last row
// of each non-empty column stored twice, and every column's rows in
// ascending order (`sorted`) or descending.
inline SMat random_csc(std::int64_t rows, std::int64_t cols, bool sorted, std::mt19937_64& random)
{
    std::uniform_real_distribution<double> weight(-3.0, 5.0);
    std::vector<Entry> entries;
    for (std::int64_t j = 0; j < cols; ++j) {
        std::vector<std::int64_t> column;
        for (std::int64_t k = static_cast<std::int64_t>(random() % 9); k > 0; --k)
            column.push_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(rows)));
        if (!column.empty()) column.push_back(column.back());
        if (sorted) std::sort(column.begin(), column.end());
        else std::sort(column.rbegin(), column.rend());
        for (std::int64_t r : column) entries.push_back({r, j, weight(random)});
    }
    return csc(rows, cols, entries);
}

// m with empty columns put in before the columns at `before` (ascending, a
// place may repeat) and `trailing` more after its last, as a line 5 that lists the
// number of values last, or terms without a value, write it.
inline SMat with_empty_columns(const SMat& m, const std::vector<std::size_t>& before, std::size_t trailing)
{
    SMat wider = m;
    wider.pointr.clear();
    auto place = before.begin();
    for (std::size_t j = 0; j < static_cast<std::size_t>(m.cols); ++j) {
        for (; place != before.end() && *place == j; ++place) wider.pointr.push_back(m.pointr[j]);
        wider.pointr.push_back(m.pointr[j]);
    }
    wider.pointr.insert(wider.pointr.end(), trailing + 1, m.vals);
    wider.cols = static_cast<std::int64_t>(wider.pointr.size()) - 1;
    return wider;
}

// The flags of every `step`-th row of a, from row 0, and what boosting those
// rows by a factor stands for: a copy of a with their values multiplied.
struct HandBoost {
    std::vector<char> flags;
    SMat multiplied;
};

inline HandBoost boost_every(const SMat& a, std::size_t step, double factor)
{
    HandBoost boost{std::vector<char>(static_cast<std::size_t>(a.rows), 0), a};
    for (std::size_t r = 0; r < boost.flags.size(); r += step) boost.flags[r] = 1;
    SMat& m = boost.multiplied;
    for (std::size_t e = 0; e < m.value.size(); ++e)
        if (boost.flags[static_cast<std::size_t>(m.rowind[e])]) m.value[e] *= factor;
    return boost;
}

}  // namespace quorl::test

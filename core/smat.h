// Sparse matrix in compressed sparse columns. Column j holds the stored
// entries pointr[j] .. pointr[j + 1] - 1; entry e sits in row rowind[e] and
// holds value[e]. Counts and offsets are 64-bit throughout. The arrays are
// TeamArrays, so that the members of a team can fill a fresh one, each its
// own share: resize() leaves the new elements unset, where svdNewSMat and
// try_allocate_array zero-fill.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/failure.h"
#include "core/thread_team.h"

namespace quorl {

struct SMat {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t vals = 0;
    TeamArray<std::int64_t> pointr;  // cols + 1 column starts
    TeamArray<std::int64_t> rowind;  // vals row indices
    TeamArray<double> value;         // vals stored values
};

// A rows x cols matrix with room for vals entries, pointr zero-filled; no
// matrix when the memory cannot be had.
std::unique_ptr<SMat> svdNewSMat(std::int64_t rows, std::int64_t cols, std::int64_t vals);

// Puts each column's entries in ascending row order; entries that share a row
// keep their stored order.
void sort_columns_by_row(SMat& matrix);

// Refuses (exit status 1, a message naming `name` and the fault) a matrix whose
// column starts do not run from 0 up to vals without decreasing, whose row
// indices leave 0 .. rows - 1, or which stores a value that is not finite.
// The members of `team` share its entries; the fault named is the first, as
// on one thread.
void check_smat(const SMat& matrix, const char* name, ThreadTeam& team);

// The first stored value whose row index or value check_smat refuses, found
// as the entries pass by, for a matrix whose entries are not kept. The row
// index is refused first when one entry has both faults.
struct EntryCheck {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    explicit EntryCheck(std::int64_t row_count) : rows(row_count) {}
    void row(std::size_t entry, std::int64_t row_index)
    {
        if ((row_index < 0 || row_index >= rows) && bad_row_at == none) {
            bad_row_at = entry;
            bad_row = row_index;
        }
    }
    void value(std::size_t entry, double stored)
    {
        if (!std::isfinite(stored) && bad_value_at == none) bad_value_at = entry;
    }
    // Takes the faults of a check of later entries where this one has none.
    void merge(const EntryCheck& later)
    {
        if (bad_row_at == none) {
            bad_row_at = later.bad_row_at;
            bad_row = later.bad_row;
        }
        if (bad_value_at == none) bad_value_at = later.bad_value_at;
    }

    std::int64_t rows;
    std::size_t bad_row_at = none;
    std::int64_t bad_row = 0;
    std::size_t bad_value_at = none;
};

// check_smat for a matrix whose entries went through `entries` instead of
// being kept: its column starts, then the first faulty entry.
void check_smat(const SMat& matrix, const char* name, const EntryCheck& entries);

// Notes a matrix's entries in `entries` up to the first faulty one, as
// check_smat does: for entries kept elsewhere, with row indices of any
// integer type (beyond the int64 range they turn negative, and are refused).
// The entries are numbered from `first`, for a part of a matrix's.
template <class Row>
void note_entries(EntryCheck& entries, std::span<const Row> rowind, std::span<const double> value,
                  std::size_t first = 0)
{
    for (std::size_t e = 0; e < value.size(); ++e) {
        entries.row(first + e, static_cast<std::int64_t>(rowind[e]));
        entries.value(first + e, value[e]);
        if (entries.bad_row_at != EntryCheck::none || entries.bad_value_at != EntryCheck::none) return;
    }
}

}  // namespace quorl

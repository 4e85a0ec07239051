// The rows of B = scale * A, copied once from A's compressed columns, for the
// Gram product B'B x summed over B's rows on one thread (teleport/gram.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/smat.h"

namespace quorl {

// Rows of A to be multiplied by a factor before scaling, as the latent shift
// boosts them.
struct RowBoost {
    const std::vector<char>& boosted;  // one flag per row
    double factor;
};

// What the copy holds for a value of A in row r: scale times the value,
// multiplied by the boost's factor first where the row is boosted.
inline double scaled_value(double value, std::size_t r, double scale, const RowBoost* boost)
{
    const bool boosted = boost != nullptr && boost->boosted[r];
    return scale * (boosted ? value * boost->factor : value);
}

// The rows of B: per row its entries in column order (entries stored twice
// keep their order), each with its column and its scaled value.
struct ScaledRows {
    std::vector<std::int64_t> start;  // rows + 1
    std::vector<std::uint32_t> col;
    std::vector<double> value;
    std::int64_t cols;  // of A
    double scale;       // the factor from A's values to these

    std::int64_t rows() const { return static_cast<std::int64_t>(start.size()) - 1; }

    // Whether 32-bit columns and offsets suffice.
    static bool fit(const SMat& a);
    // Whether, besides, every column lists its rows in ascending order, so
    // that the rows keep every sum over a column in its order.
    static bool suit(const SMat& a);
    ScaledRows(const SMat& a, double scaling, const RowBoost* boost = nullptr);

    // Whether the values of scaling * A divide back by scaling to A's own
    // exactly: none of them lost bits below the normal range.
    static bool reversible(const SMat& a, double scaling);
    // Turns the values of a copy of scale * A into those of new_scale * (A
    // with boosted rows), the same bits a copy built for that would hold.
    // Only for a copy without a boost whose scaling is reversible.
    void rescale(double new_scale, const RowBoost& boost);
};

}  // namespace quorl

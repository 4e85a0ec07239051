// The Gram matrix of the smaller side of B = scale * A, for the rank-1 SVD:
// B'B x when A has no more columns than rows, B B' x otherwise, applied
// without being formed.
//
// As two sparse products, B'B x walks B twice and touches the long vector (one
// entry per row of A) at scattered rows. Summed as B'B x = sum over rows r of
// b_r (b_r . x), or B B' x = sum over columns j of b_j (b_j . x), it is one
// pass over B whose scattered reads and writes fall in the short vectors, with
// every product and every sum the same as in the two products, in the same
// order. B B' x takes the columns as stored. B'B x needs the rows, copied once
// with their values scaled, and every column's rows in ascending order (the
// order in which the rows add up); otherwise it stays with the two products.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/smat.h"

namespace quorl {

// Rows of A to be multiplied by a factor before scaling, as the latent shift
// boosts them.
struct RowBoost {
    const std::vector<char>& boosted;  // one flag per row
    double factor;
};

// The rows of B: per row its entries in column order (entries stored twice
// keep their order), each with its column and its scaled value.
struct ScaledRows {
    std::vector<std::int64_t> start;  // rows + 1
    std::vector<std::uint32_t> col;
    std::vector<double> value;
    double scale;  // the factor from A's values to these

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

class GramOperator {
public:
    using Scalar = double;

    GramOperator(const SMat& a, double scale);
    // The Gram matrix of scale * (A with boosted rows), which is A with each
    // column in row order and the boosted rows multiplied: always over the
    // rows, so A must have no more columns than rows and fit the row copy.
    // With `kept`, the unboosted row copy of scale' * A that an earlier
    // operator on A handed over, it is rescaled in place instead of built.
    GramOperator(const SMat& a, double scale, const RowBoost& boost, std::unique_ptr<ScaledRows> kept = nullptr);

    Eigen::Index rows() const { return over_columns_ ? a_.cols : a_.rows; }
    Eigen::Index cols() const { return rows(); }
    bool over_columns() const { return over_columns_; }

    // y = G x.
    void perform_op(const double* x, double* y) const;
    // y (rows of A) = B x (columns of A).
    void times(const double* x, double* y) const;
    // y (columns of A) = B' x (rows of A).
    void transpose_times(const double* x, double* y) const;
    // The diagonal of G: squared norms of B's columns or rows.
    Eigen::VectorXd diagonal() const;

    // Hands over the row copy, if there is one; the operator is spent.
    std::unique_ptr<ScaledRows> take_rows() { return std::move(rows_); }

private:
    double row_dot(std::size_t r, const double* x, std::size_t stride = 1) const;
    void over_rows(const double* x, double* y) const;
    void over_stored_columns(const double* x, double* y) const;

    const SMat& a_;
    double scale_;
    bool over_columns_;
    // A product's scratch: x and y side by side over the row copy, B x
    // without it.
    mutable std::vector<double> work_;
    std::unique_ptr<ScaledRows> rows_;
};

}  // namespace quorl

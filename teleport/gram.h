// The Gram matrix of the smaller side of B = scale * A, for the rank-1 SVD,
// applied without being formed: G = B'B when A has no more columns than
// rows, G = B B' otherwise. One operator per route:
//
//   ColumnGramOverRows     B'B x = sum over rows r of b_r (b_r . x), over a row copy of B
//   ColumnGramOverBlocks   the same sums over a copy of B in blocks of rows, shared by a team
//   ColumnGramByProducts   B'B x = B' (B x), two sparse products over A's columns
//   RowGramOverColumns     B B' x = sum over columns j of b_j (b_j . x), over A's columns
//
// Summed over rows or columns, a product is one pass over B whose scattered
// reads and writes fall in the short vector, and it makes every product and
// every sum of the two sparse products, in the same order. Over the rows that
// holds only where every column of A lists its rows in ascending order (the
// order in which the rows add up); otherwise B'B takes the two products.
//
// A thread team shares the products over the rows in two passes over a copy
// of B laid out as the links of a ranking step are (core/link_blocks.h):
// blocks of rows, each listing its entries by column and, within a column,
// by row. First the row dots, each member taking whole blocks; a row's dot
// meets its entries in column order. Then each y_j, each member taking a
// range of columns and adding each block's part of them in turn; y_j meets
// its rows in ascending order. Those are the sums of the walk over the rows,
// in the same order.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/limits.h"
#include "core/link_blocks.h"
#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/scaled_rows.h"

namespace quorl {

class GramOperator {
public:
    virtual ~GramOperator() = default;

    // The order of G: A's columns for B'B, its rows for B B'.
    Eigen::Index size() const { return size_; }
    // A's shape.
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    // The factor from A's values (boosted, where they are) to B's.
    virtual double scale() const = 0;
    // Whether G = B'B, whose eigenvectors are B's right singular vectors.
    virtual bool of_columns() const = 0;
    // y = G x.
    virtual void perform_op(const double* x, double* y) const = 0;
    // y = B x for B'B, B' x for B B': from an eigenvector of G, sigma times
    // the singular vector on the other side.
    virtual void other_side(const double* x, double* y) const = 0;
    // The diagonal of G: the squared norms of B's columns (B'B) or rows (B B'),
    // in which an entry stored more than once is the sum of its repeats.
    virtual Eigen::VectorXd diagonal() const = 0;
    // Whether the operator holds a copy of B, which rescale() can turn into
    // that of another scale with boosted rows.
    virtual bool keeps_copy() const { return false; }
    // Turns the copy of scale * A, built without a boost, into one of
    // new_scale * (A with boosted rows), the same bits a copy built for that
    // would hold. Only where keeps_copy() and ScaledRows::reversible(A, scale).
    virtual void rescale(double /*new_scale*/, const RowBoost& /*boost*/) {}

protected:
    GramOperator(const SMat& a, bool of_columns)
        : size_(of_columns ? a.cols : a.rows), rows_(a.rows), cols_(a.cols)
    {
    }

private:
    Eigen::Index size_;
    std::int64_t rows_;
    std::int64_t cols_;
};

class ColumnGramOverRows final : public GramOperator {
public:
    ColumnGramOverRows(const SMat& a, std::unique_ptr<ScaledRows> rows);

    double scale() const override { return rows_->scale; }
    bool of_columns() const override { return true; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;
    bool keeps_copy() const override { return true; }
    void rescale(double new_scale, const RowBoost& boost) override { rows_->rescale(new_scale, boost); }

private:
    double row_dot(std::size_t r, const double* x, std::size_t stride) const;

    std::unique_ptr<ScaledRows> rows_;
    // x and G x side by side, x_j beside y_j, so that a row's sums land in
    // the cache lines its dot has just read.
    mutable std::vector<double> xy_;
};

class ColumnGramOverBlocks final : public GramOperator {
public:
    // B = scale * (A with the boosted rows multiplied, if `boost` is given),
    // the values the row copy holds. A must have a stored value, and its
    // columns must list their rows in ascending order and fit the row copy;
    // the copy keeps all it needs of A and the boost, but `team` must outlive
    // the operator. Its products are shared among `members` members of the
    // team; blocks hold 2^shift rows.
    ColumnGramOverBlocks(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team, unsigned members,
                         int shift = default_shift);

    double scale() const override { return scale_; }
    bool of_columns() const override { return true; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;
    bool keeps_copy() const override { return true; }
    void rescale(double new_scale, const RowBoost& boost) override;

    // Blocks of 2^13 rows: a block's dots take 64 KiB, and the blocks are
    // many enough for each member of a large team to take several. The fuzz
    // build cuts even small matrices into several blocks.
    static constexpr int default_shift = small_limits ? 2 : 13;

private:
    void scale_values(double old_scale, double new_scale, const RowBoost* boost);
    void row_dots(const double* x, double* dots) const;

    ThreadTeam& team_;
    unsigned members_;
    double scale_ = 1.0;                     // the factor from A's values to the copy's
    std::vector<std::size_t> first_column_;  // per member, and the end
    LinkBlocks blocks_;
    std::vector<std::size_t> first_block_;   // per member, and the end, about as many entries each
    mutable std::vector<double> dots_;       // B x, one per row
};

class ColumnGramByProducts final : public GramOperator {
public:
    ColumnGramByProducts(const SMat& a, double scale);
    // Over a matrix of its own.
    ColumnGramByProducts(std::unique_ptr<const SMat> a, double scale);

    double scale() const override { return scale_; }
    bool of_columns() const override { return true; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;

private:
    std::unique_ptr<const SMat> own_;  // A, where the operator holds it
    const SMat& a_;
    double scale_;
    mutable std::vector<double> bx_;  // B x, one entry per row of A; the diagonal's scratch
};

class RowGramOverColumns final : public GramOperator {
public:
    RowGramOverColumns(const SMat& a, double scale);
    // Over a matrix of its own.
    RowGramOverColumns(std::unique_ptr<const SMat> a, double scale);

    double scale() const override { return scale_; }
    bool of_columns() const override { return false; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;

private:
    std::unique_ptr<const SMat> own_;  // A, where the operator holds it
    const SMat& a_;
    double scale_;
};

// A power of two that brings the largest stored magnitude of A (its boosted
// rows multiplied first, where `boost` is given) into [0.5, 1), or as close
// as a double allows, so that the Gram products neither overflow nor
// underflow; 0 where every stored value is 0. The products take repeated
// entries one by one, so it is the stored values, not their sums, that must
// not overflow.
double gram_scale(const SMat& a, const RowBoost* boost = nullptr);

// The matrix the latent shift boosts: A with every stored value of a boosted
// row multiplied by the factor, and each column in ascending row order
// (repeats in stored order). It is what transposing A, multiplying the
// columns of the boosted rows and transposing back gives, entry for entry.
std::unique_ptr<SMat> boosted_copy(const SMat& a, const RowBoost& boost);

// The one place that picks a route: the operator of B = scale * A, with the
// boosted rows multiplied first where `boost` is given. Unboosted, the route
// that A's shape and layout allow. Boosted, B is the boosted copy's, whose
// columns are in row order: over the rows whether or not A's columns are,
// where A has no more columns than rows and fits the row copy, and otherwise
// over the boosted copy itself, which the operator then holds. Over the rows
// the products are shared among `team`, if given, which must outlive the
// operator; the boost's flags need not.
std::unique_ptr<GramOperator> gram_operator(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team);

// The operator of A at gram_scale(A).
std::unique_ptr<GramOperator> gram_operator(const SMat& a, ThreadTeam& team);

// The operator of A with boosted rows at its gram_scale, made from `plain`,
// A's own operator: its copy of A rescaled in place where it keeps one that
// divides back exactly (ScaledRows::reversible), else built afresh.
std::unique_ptr<GramOperator> boosted_gram_operator(std::unique_ptr<GramOperator> plain, const SMat& a,
                                                    const RowBoost& boost, ThreadTeam& team);

}  // namespace quorl

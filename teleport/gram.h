// The Gram matrix of the smaller side of B = scale * A, for the rank-1 SVD,
// applied without being formed: G = B'B when A has no more columns than
// rows, G = B B' otherwise. One operator per route:
//
//   ColumnGramOverRows     B'B x = sum over rows r of b_r (b_r . x), over a row copy of B
//   ColumnGramByProducts   B'B x = B' (B x), two sparse products over A's columns
//   RowGramOverColumns     B B' x = sum over columns j of b_j (b_j . x), over A's columns
//
// Summed over rows or columns, a product is one pass over B whose scattered
// reads and writes fall in the short vector, and it makes every product and
// every sum of the two sparse products, in the same order. Over the rows that
// holds only where every column of A lists its rows in ascending order (the
// order in which the rows add up); otherwise B'B takes the two products.
//
// A thread team of four or more can share the products over the rows (fewer
// members lose more to the extra memory traffic than they gain): first the
// row dots, split by rows, then each y_j summed over A's column j, whose rows
// ascend, which adds the same products in the same order as the walk over
// the rows.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/scaled_rows.h"

namespace quorl {

class GramOperator {
public:
    virtual ~GramOperator() = default;

    // The order of G: A's columns for B'B, its rows for B B'.
    Eigen::Index size() const { return size_; }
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
    // Hands over the row copy, where the operator has one; it is spent then.
    virtual std::unique_ptr<ScaledRows> take_rows() { return nullptr; }

protected:
    explicit GramOperator(Eigen::Index size) : size_(size) {}

private:
    Eigen::Index size_;
};

class ColumnGramOverRows final : public GramOperator {
public:
    explicit ColumnGramOverRows(std::unique_ptr<ScaledRows> rows);

    bool of_columns() const override { return true; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;
    std::unique_ptr<ScaledRows> take_rows() override { return std::move(rows_); }

    // Shares the products among `team`. `a` is the matrix whose rows the copy
    // holds, and `boost` what was laid onto them, if anything; both must
    // outlive the operator.
    void share(ThreadTeam& team, const SMat& a, const RowBoost* boost);

private:
    double row_dot(std::size_t r, const double* x, std::size_t stride) const;
    // The value of A's entry e in the row copy.
    double copied_value(std::size_t e) const;
    void perform_shared(const double* x, double* y) const;

    std::unique_ptr<ScaledRows> rows_;
    // Set by share(): the team, A's columns split among its members, and the
    // row dots of the product under way.
    ThreadTeam* team_ = nullptr;
    const SMat* a_ = nullptr;
    const RowBoost* boost_ = nullptr;
    std::vector<std::size_t> row_split_;
    std::vector<std::size_t> column_split_;
    mutable std::vector<double> dots_;
    // x and G x side by side, x_j beside y_j, so that a row's sums land in
    // the cache lines its dot has just read.
    mutable std::vector<double> xy_;
};

class ColumnGramByProducts final : public GramOperator {
public:
    ColumnGramByProducts(const SMat& a, double scale);

    bool of_columns() const override { return true; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;

private:
    const SMat& a_;
    double scale_;
    mutable std::vector<double> bx_;  // B x, one entry per row of A; the diagonal's scratch
};

class RowGramOverColumns final : public GramOperator {
public:
    RowGramOverColumns(const SMat& a, double scale);

    bool of_columns() const override { return false; }
    void perform_op(const double* x, double* y) const override;
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;

private:
    const SMat& a_;
    double scale_;
};

// The operator of the route that A's shape and layout allow; over the rows
// it shares its products among `team`, if given.
std::unique_ptr<GramOperator> gram_operator(const SMat& a, double scale, ThreadTeam* team = nullptr);

// B'B for B = scale * (A with boosted rows), which is A with each column in
// row order and the boosted rows multiplied: always over the rows, so A must
// have no more columns than rows and fit the row copy. With `kept`, the
// unboosted row copy of scale' * A that an earlier operator on A handed over,
// the copy is rescaled in place instead of built.
std::unique_ptr<GramOperator> boosted_gram_operator(const SMat& a, double scale, const RowBoost& boost,
                                                    std::unique_ptr<ScaledRows> kept = nullptr,
                                                    ThreadTeam* team = nullptr);

}  // namespace quorl

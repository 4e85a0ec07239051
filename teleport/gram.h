// The Gram matrix of the smaller side of B = scale * A, for the rank-1 SVD,
// applied without being formed: G = B'B when A has no more columns than
// rows, G = B B' otherwise. One operator per side:
//
//   ColumnGramOverBlocks   B'B x = sum over rows r of b_r (b_r . x), over a copy of B in blocks of rows
//   RowGramOverColumns     B B' x = sum over columns j of b_j (b_j . x), over A's own columns
//
// Either way a product is one pass over the matrix, line by line (a row of B,
// or a column), whose scattered reads and writes fall in the two short
// vectors: each line's dot with x, then the line times its dot added into
// the product.
//
// The lines are cut into groups of about as many entries each, chosen by the
// matrix alone. Each group adds its lines' terms, in line order, into a
// partial product of its own, and G x is the sum of the partials in group
// order. A thread team's members take whole groups, then ranges of the
// partials' entries to add up, so every sum meets the same terms in the same
// order whatever the team.
//
// The copy in blocks is laid out as the links of a ranking step are
// (core/link_blocks.h): blocks of rows, each listing its entries by column
// and, within a column, by row, which is also the copy's sort of A's columns.
// A block's row dots take their entries in column order and stay in the
// cache; its column sums take their rows in ascending order.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/limits.h"
#include "core/link_blocks.h"
#include "core/progress.h"
#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/team_vector.h"

namespace quorl {

// Rows of A to be multiplied by a factor before scaling, as the latent shift
// boosts them.
struct RowBoost {
    const std::vector<char>& boosted;  // one flag per row
    double factor;
};

// What B holds for a value of A in row r: scale times the value, multiplied
// by the boost's factor first where the row is boosted.
inline double scaled_value(double value, std::size_t r, double scale, const RowBoost* boost)
{
    const bool boosted = boost != nullptr && boost->boosted[r];
    return scale * (boosted ? value * boost->factor : value);
}

// The partial products of the groups of a product, and their sum.
class GroupSums {
public:
    // `groups` partials of `size` entries each; none for a single group,
    // whose sums go straight into the product.
    GroupSums(std::size_t groups, std::size_t size);

    std::size_t groups() const { return groups_; }
    // y = the sum of the groups' partials in group order, each made afresh
    // by fill(member, group, partial) into a zero-filled partial, the groups
    // shared among `members` members of the team (at most one per group).
    template <class Fill>
    void sum(double* y, ThreadTeam& team, unsigned members, Fill fill);

private:
    double* partial(std::size_t group) { return sums_.data() + group * size_; }
    // y[i] = the sum of every partial's entry i, in group order.
    void add_up(double* y, ThreadTeam& team, unsigned members) const;

    std::size_t groups_;
    std::size_t size_;
    std::vector<double> sums_;
};

template <class Fill>
void GroupSums::sum(double* y, ThreadTeam& team, unsigned members, Fill fill)
{
    const auto fillers = static_cast<unsigned>(std::min<std::size_t>(members, groups_));
    team.for_each_share(groups_, fillers, [&](Share share) {
        for (std::size_t g = share.first; g < share.end; ++g) {
            double* into = groups_ == 1 ? y : partial(g);
            std::fill(into, into + size_, 0.0);
            fill(share.member, g, into);
        }
    });
    if (groups_ > 1) add_up(y, team, members);
}

// The columns of A that hold a stored value. B'B is taken over them alone:
// a column without one adds only a row and a column of zeros to G, but it
// would change G's order, and with it the route, the groups and the
// solvers' start, so that one matrix written with and without a last empty
// column would give different bits.
class HeldColumns {
public:
    // Those of A.
    explicit HeldColumns(const SMat& a);
    // All `cols` columns, as where each holds a value.
    static HeldColumns every(std::size_t cols);

    std::size_t count() const { return count_; }
    bool all() const { return column_.empty(); }
    // held[k] = full[k-th held column], and back; the other places of
    // `full` are left as they are.
    void gather(const double* full, double* held) const;
    void scatter(const double* held, double* full) const;

private:
    HeldColumns() = default;

    std::size_t count_ = 0;
    std::vector<std::size_t> column_;  // per held column, its place in A; empty where all are held
};

// A symmetric matrix known by its products, as the eigensolvers take it.
class SymmetricOperator {
public:
    virtual ~SymmetricOperator() = default;
    virtual Eigen::Index size() const = 0;
    // y = M x.
    virtual void perform_op(const double* x, double* y) const = 0;
};

class GramOperator : public SymmetricOperator {
public:
    // The order of G: A's columns that hold a value for B'B, its rows for B B'.
    Eigen::Index size() const override { return size_; }
    // A's shape.
    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    // The team the products are shared on.
    ThreadTeam& team() const { return team_; }
    // The factor from A's values (boosted, where they are) to B's.
    virtual double scale() const = 0;
    // Whether G = B'B, whose eigenvectors are B's right singular vectors.
    virtual bool of_columns() const = 0;
    // y = G x, counted.
    void perform_op(const double* x, double* y) const override
    {
        checkpoint();
        ++products_;
        product(x, y);
    }
    // The products made so far.
    std::size_t products() const { return products_; }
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
    // would hold. Only where keeps_copy() and divides_back(A, scale, team).
    virtual void rescale(double /*new_scale*/, const RowBoost& /*boost*/) {}
    // The bytes of the matrix's values and indices that a product reads.
    virtual std::size_t walked_bytes() const = 0;
    // The columns of A that hold a value: G's order for B'B.
    const HeldColumns& held_columns() const { return held_; }

protected:
    GramOperator(const SMat& a, bool of_columns, HeldColumns held, ThreadTeam& team)
        : size_(of_columns ? static_cast<Eigen::Index>(held.count()) : a.rows), rows_(a.rows), cols_(a.cols),
          held_(std::move(held)), team_(team)
    {
    }

    virtual void product(const double* x, double* y) const = 0;

private:
    Eigen::Index size_;
    std::int64_t rows_;
    std::int64_t cols_;
    HeldColumns held_;
    ThreadTeam& team_;
    mutable std::size_t products_ = 0;
};

class ColumnGramOverBlocks final : public GramOperator {
public:
    // B = scale * (A with the boosted rows multiplied, if `boost` is given),
    // G over the `held` columns of A. A must have a row and fewer than 2^32
    // columns; the copy keeps all it needs of A and the boost, but `team`
    // must outlive the operator. Its work is shared among `members`
    // members; blocks hold 2^shift rows, and the rows fall into `groups`
    // groups.
    ColumnGramOverBlocks(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team, unsigned members,
                         int shift, std::size_t groups, HeldColumns held);

    double scale() const override { return scale_; }
    bool of_columns() const override { return true; }
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;
    bool keeps_copy() const override { return true; }
    void rescale(double new_scale, const RowBoost& boost) override;
    std::size_t walked_bytes() const override;

    // Blocks of about `entries` entries (2^16 unless told, so that a
    // block's entries stay in the cache from its dots to its sums) whose
    // row dots fit 64 KiB. The fuzz build cuts even small matrices into
    // several blocks.
    static int shift_for(const SMat& a, std::size_t entries = std::size_t{1} << 16);

private:
    void product(const double* x, double* y) const override;
    // The product over all of A's columns.
    void columns_product(const double* x, double* y) const;
    // x over all of A's columns: x itself where all hold a value.
    const double* on_columns(const double* x) const;
    void scale_values(double old_scale, double new_scale, const RowBoost* boost);
    // dots[r] = b_r . x for the rows of block b, each from 0.0.
    void block_dots(std::size_t b, const double* x, double* dots) const;

    mutable std::vector<double> columns_x_;  // x and G x over all of A's columns, where some hold no value
    mutable std::vector<double> columns_y_;
    unsigned members_;
    double scale_ = 1.0;                     // the factor from A's values to the copy's
    std::vector<std::size_t> first_column_;  // per member, and the end: who built which columns
    LinkBlocks blocks_;
    std::vector<std::size_t> first_block_;   // per group, and the end
    mutable GroupSums sums_;
    mutable std::vector<double> dots_;       // per member, a block's row dots
};

class RowGramOverColumns final : public GramOperator {
public:
    // B = scale * (A with the boosted rows multiplied, if `boost` is given),
    // over A itself, which must outlive the operator, as must `team`; the
    // boost's flags need not. Shared among `members` members, the columns
    // falling into `groups` groups; `held` are those of A that hold a value.
    RowGramOverColumns(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team, unsigned members,
                       std::size_t groups, HeldColumns held);

    double scale() const override { return scale_; }
    bool of_columns() const override { return false; }
    void other_side(const double* x, double* y) const override;
    Eigen::VectorXd diagonal() const override;
    std::size_t walked_bytes() const override;

private:
    void product(const double* x, double* y) const override;
    // B's value of entry e, in row r: as scaled_value makes it.
    double value(std::size_t e, std::size_t r) const
    {
        return scale_ * (row_factor_.empty() ? a_.value[e] : a_.value[e] * row_factor_[r]);
    }

    const SMat& a_;
    double scale_;
    std::vector<double> row_factor_;         // per row, where rows are boosted: the boost's factor or 1
    unsigned members_;
    std::vector<std::size_t> first_column_;  // per group, and the end
    mutable GroupSums sums_;
};

// A guide to G = B'B: a matrix C close to G whose products cost little,
// C = R'R + weight d d', R some rows of B and d a unit vector of G's order
// (teleport/gram_guide.h). R is held twice, in blocks of its rows and in
// blocks of its columns: a product takes R x and then R' of that, each
// entry of either a dot whole in its block, so that R's few entries are
// shared among all the members they pay for, and the sums meet the terms of
// R'(R x) in ascending order.
class GramGuide final : public SymmetricOperator {
public:
    // R = scale * rows, whose columns are d's order; `team` must outlive it.
    GramGuide(const SMat& rows, double scale, Eigen::VectorXd direction, double weight, ThreadTeam& team);

    Eigen::Index size() const override { return direction_.size(); }
    void perform_op(const double* x, double* y) const override;
    // The products made so far.
    std::size_t products() const { return products_; }
    // The bytes of values and indices a product walks, to weigh its cost
    // against G's.
    std::size_t walked_bytes() const { return by_rows_->walked_bytes() + by_columns_->walked_bytes(); }

private:
    std::unique_ptr<ColumnGramOverBlocks> by_rows_;     // R
    std::unique_ptr<ColumnGramOverBlocks> by_columns_;  // R'
    TeamVectors vectors_;
    Eigen::VectorXd direction_;
    double weight_;
    mutable Eigen::VectorXd row_dots_;  // R x
    mutable std::size_t products_ = 0;
};

// The guide to G, the Gram operator of A with some rows boosted, from those
// rows alone (`rows`, on the columns G is taken over) and the plain SVD of
// A (sigma and its right singular vector over A's columns): the rows' own
// Gram matrix at G's scale times `boost_factor`, plus what the other rows
// add, roughly, (scale sigma)^2 v v'.
std::unique_ptr<GramGuide> boosted_rows_guide(const SMat& rows, double boost_factor, double sigma,
                                              const double* right_vector, const GramOperator& gram,
                                              ThreadTeam& team);

// The transpose: rows and columns exchanged, every stored value moved with its
// row and column; the entries of each new column in ascending row order.
std::unique_ptr<SMat> svdTransposeS(const SMat& matrix);

// The largest stored magnitude of A, its boosted rows multiplied first
// where `boost` is given, found by the members of `team` that A's values
// pay for.
double largest_magnitude(const SMat& a, ThreadTeam& team, const RowBoost* boost = nullptr);

// A power of two that brings the largest stored magnitude of A (its boosted
// rows multiplied first, where `boost` is given) into [0.5, 1), or as close
// as a double allows, so that the Gram products neither overflow nor
// underflow; 0 where every stored value is 0. The products take repeated
// entries one by one, so it is the stored values, not their sums, that must
// not overflow. Shared among the members of `team` that A's values pay for.
double gram_scale(const SMat& a, ThreadTeam& team, const RowBoost* boost = nullptr);

// Whether the values of scale * A divide back by scale to A's own exactly:
// none of them lost bits below the normal range.
bool divides_back(const SMat& a, double scale, ThreadTeam& team);

// How many groups a product over `entries` entries cuts its lines into, each
// with a partial of `size` entries: the partials' traffic stays within a
// small share of the matrix's, and a group is worth a member's work.
std::size_t groups_for(std::size_t entries, std::size_t size);

// The one place that picks a route: the operator of B = scale * A, with the
// boosted rows multiplied first where `boost` is given, over the blocks
// where A has no more columns holding a value than rows (and fewer than
// 2^32 columns), otherwise over A's columns. The products are shared among the members of `team`
// that A's entries pay for; `team` must outlive the operator, and so must A
// where the operator works over its columns.
std::unique_ptr<GramOperator> gram_operator(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team);

// The operator of A at gram_scale(A).
std::unique_ptr<GramOperator> gram_operator(const SMat& a, ThreadTeam& team);

// The operator of A with boosted rows at its gram_scale, made from `plain`,
// A's own operator, where it is given: its copy of A rescaled in place where
// it keeps one that divides back exactly, else built afresh, to the same
// bits.
std::unique_ptr<GramOperator> boosted_gram_operator(std::unique_ptr<GramOperator> plain, const SMat& a,
                                                    const RowBoost& boost, ThreadTeam& team);

}  // namespace quorl

#include "teleport/gram.h"

#include <algorithm>

#include "core/failure.h"
#include "core/limits.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// Scattered reads and writes are asked for this many entries ahead, which
// hides most of the wait for memory.
constexpr std::size_t prefetch_distance = 64;

// y (rows of A) = B x (columns of A), scattered column by column.
void times(const SMat& a, double scale, const double* x, double* y)
{
    std::fill(y, y + a.rows, 0.0);
    const std::size_t entries = a.value.size();
    for (std::int64_t j = 0; j < a.cols; ++j) {
        const double xj = x[j];
        for (auto e = index(a.pointr[index(j)]); e < index(a.pointr[index(j) + 1]); ++e) {
            if (e + prefetch_distance < entries) __builtin_prefetch(&y[a.rowind[e + prefetch_distance]], 1);
            y[a.rowind[e]] += (scale * a.value[e]) * xj;
        }
    }
}

// y (columns of A) = B' x (rows of A), summed column by column.
void transpose_times(const SMat& a, double scale, const double* x, double* y)
{
    const std::size_t entries = a.value.size();
    for (std::int64_t j = 0; j < a.cols; ++j) {
        double sum = 0.0;
        for (auto e = index(a.pointr[index(j)]); e < index(a.pointr[index(j) + 1]); ++e) {
            if (e + prefetch_distance < entries) __builtin_prefetch(&x[a.rowind[e + prefetch_distance]]);
            sum += (scale * a.value[e]) * x[a.rowind[e]];
        }
        y[j] = sum;
    }
}

// Calls add(row, b * b) for each entry b of column j of B, an entry stored
// more than once being the sum of its repeats in stored order. The repeats
// of a row need not be adjacent, so they gather in `merged`, one zero-filled
// place per row of A, which is zero-filled again after; the first of them
// adds the square and takes the sum away, and the others add 0.
template <class Add>
void merged_squares(const SMat& a, double scale, std::int64_t j, double* merged, Add add)
{
    const auto begin = index(a.pointr[index(j)]), end = index(a.pointr[index(j) + 1]);
    for (auto e = begin; e < end; ++e) merged[a.rowind[e]] += scale * a.value[e];
    for (auto e = begin; e < end; ++e) {
        double& b = merged[a.rowind[e]];
        add(a.rowind[e], b * b);
        b = 0.0;
    }
}

}  // namespace

ColumnGramOverRows::ColumnGramOverRows(std::unique_ptr<ScaledRows> rows)
    : GramOperator(rows->cols), rows_(std::move(rows)), xy_(allocate_array<double>(2 * index(rows_->cols)))
{
}

// b_r . x, adding row r's entries in column order, as the scatter over the
// columns adds them into B x; x_j lies at x[stride * j].
double ColumnGramOverRows::row_dot(std::size_t r, const double* x, std::size_t stride) const
{
    double dot = 0.0;
    for (auto e = index(rows_->start[r]); e < index(rows_->start[r + 1]); ++e)
        dot += rows_->value[e] * x[stride * rows_->col[e]];
    return dot;
}

void ColumnGramOverRows::share(ThreadTeam& team, const SMat& a, const RowBoost* boost)
{
    team_ = &team;
    a_ = &a;
    boost_ = boost;
    row_split_ = split_by_entries(rows_->start, team.size());
    column_split_ = split_by_entries(a.pointr, team.size());
    dots_ = allocate_array<double>(index(rows_->rows()));
}

// The product the copy stores: scale times the value, boosted first.
double ColumnGramOverRows::copied_value(std::size_t e) const
{
    return scaled_value(a_->value[e], index(a_->rowind[e]), rows_->scale, boost_);
}

// y_j = sum over the rows r of column j, ascending, of b_rj (b_r . x): the
// sums of the walk over the rows below, each whole on one member.
void ColumnGramOverRows::perform_shared(const double* x, double* y) const
{
    team_->run([&](unsigned member) {
        for (std::size_t r = row_split_[member]; r < row_split_[member + 1]; ++r) dots_[r] = row_dot(r, x, 1);
    });
    team_->run([&](unsigned member) {
        const auto end = index(a_->pointr[column_split_[member + 1]]);
        for (std::size_t j = column_split_[member]; j < column_split_[member + 1]; ++j) {
            double sum = 0.0;
            for (auto e = index(a_->pointr[j]); e < index(a_->pointr[j + 1]); ++e) {
                if (e + prefetch_distance < end)
                    __builtin_prefetch(&dots_[index(a_->rowind[e + prefetch_distance])]);
                sum += copied_value(e) * dots_[index(a_->rowind[e])];
            }
            y[j] = sum;
        }
    });
}

// y = B'B x = sum over rows r of b_r (b_r . x).
void ColumnGramOverRows::perform_op(const double* x, double* y) const
{
    if (team_ != nullptr) {
        perform_shared(x, y);
        return;
    }
    const auto cols = index(rows_->cols);
    double* xy = xy_.data();
    for (std::size_t j = 0; j < cols; ++j) {
        xy[2 * j] = x[j];
        xy[2 * j + 1] = 0.0;
    }
    for (std::size_t r = 0; r < index(rows_->rows()); ++r) {
        const double dot = row_dot(r, xy, 2);
        for (auto e = index(rows_->start[r]); e < index(rows_->start[r + 1]); ++e)
            xy[2 * std::size_t{rows_->col[e]} + 1] += rows_->value[e] * dot;
    }
    for (std::size_t j = 0; j < cols; ++j) y[j] = xy[2 * j + 1];
}

// y = B x, a row dot per row.
void ColumnGramOverRows::other_side(const double* x, double* y) const
{
    if (team_ != nullptr) {
        team_->run([&](unsigned member) {
            for (std::size_t r = row_split_[member]; r < row_split_[member + 1]; ++r) y[r] = row_dot(r, x, 1);
        });
        return;
    }
    for (std::size_t r = 0; r < index(rows_->rows()); ++r) y[r] = row_dot(r, x, 1);
}

// Row by row, each column's squares add up in row order. A row lists its
// entries in column order, so the repeats of an entry sit side by side and
// add up before they are squared.
Eigen::VectorXd ColumnGramOverRows::diagonal() const
{
    Eigen::VectorXd d = Eigen::VectorXd::Zero(size());
    for (std::size_t r = 0; r < index(rows_->rows()); ++r) {
        const auto end = index(rows_->start[r + 1]);
        for (auto e = index(rows_->start[r]); e < end;) {
            const std::uint32_t j = rows_->col[e];
            double b = rows_->value[e++];
            while (e < end && rows_->col[e] == j) b += rows_->value[e++];
            d[j] += b * b;
        }
    }
    return d;
}

ColumnGramByProducts::ColumnGramByProducts(const SMat& a, double scale)
    : GramOperator(a.cols), a_(a), scale_(scale), bx_(allocate_array<double>(index(a.rows)))
{
}

// y = B'B x = B' (B x).
void ColumnGramByProducts::perform_op(const double* x, double* y) const
{
    times(a_, scale_, x, bx_.data());
    transpose_times(a_, scale_, bx_.data(), y);
}

void ColumnGramByProducts::other_side(const double* x, double* y) const { times(a_, scale_, x, y); }

// The repeats gather in the scratch of B x, which the next product fills
// afresh.
Eigen::VectorXd ColumnGramByProducts::diagonal() const
{
    Eigen::VectorXd d = Eigen::VectorXd::Zero(size());
    std::fill(bx_.begin(), bx_.end(), 0.0);
    for (std::int64_t j = 0; j < a_.cols; ++j)
        merged_squares(a_, scale_, j, bx_.data(), [&](std::int64_t, double square) { d[j] += square; });
    return d;
}

RowGramOverColumns::RowGramOverColumns(const SMat& a, double scale) : GramOperator(a.rows), a_(a), scale_(scale) {}

// y = B B' x = sum over columns j of b_j (b_j . x).
void RowGramOverColumns::perform_op(const double* x, double* y) const
{
    std::fill(y, y + a_.rows, 0.0);
    for (std::int64_t j = 0; j < a_.cols; ++j) {
        const auto begin = index(a_.pointr[index(j)]), end = index(a_.pointr[index(j) + 1]);
        double dot = 0.0;
        for (auto e = begin; e < end; ++e) dot += (scale_ * a_.value[e]) * x[a_.rowind[e]];
        for (auto e = begin; e < end; ++e) y[a_.rowind[e]] += (scale_ * a_.value[e]) * dot;
    }
}

void RowGramOverColumns::other_side(const double* x, double* y) const { transpose_times(a_, scale_, x, y); }

Eigen::VectorXd RowGramOverColumns::diagonal() const
{
    Eigen::VectorXd d = Eigen::VectorXd::Zero(size());
    auto merged = allocate_array<double>(index(a_.rows));
    for (std::int64_t j = 0; j < a_.cols; ++j)
        merged_squares(a_, scale_, j, merged.data(), [&](std::int64_t row, double square) { d[row] += square; });
    return d;
}

namespace {

// A shared product reads the row copy for the dots, then A and the dots for
// the column sums, whose reads of the dots scatter: about three times the
// memory traffic of one thread's walk, which the fuzz build shares anyway.
constexpr unsigned least_sharing_members = small_limits ? 2 : 4;

// A team shares the products only where A's columns list their rows in
// ascending order, the order of the sums over the rows, and where it has
// members enough to gain.
bool shares_products(const ThreadTeam* team, bool columns_ascend)
{
    return team != nullptr && team->size() >= least_sharing_members && columns_ascend;
}

std::unique_ptr<GramOperator> over_rows(std::unique_ptr<ScaledRows> rows, const SMat& a, const RowBoost* boost,
                                        ThreadTeam* team, bool columns_ascend)
{
    auto gram = std::make_unique<ColumnGramOverRows>(std::move(rows));
    if (shares_products(team, columns_ascend)) gram->share(*team, a, boost);
    return gram;
}

}  // namespace

std::unique_ptr<GramOperator> gram_operator(const SMat& a, double scale, ThreadTeam* team)
{
    if (a.cols > a.rows) return std::make_unique<RowGramOverColumns>(a, scale);
    if (ScaledRows::suit(a))
        return over_rows(std::make_unique<ScaledRows>(a, scale, nullptr, team), a, nullptr, team, true);
    return std::make_unique<ColumnGramByProducts>(a, scale);
}

std::unique_ptr<GramOperator> boosted_gram_operator(const SMat& a, double scale, const RowBoost& boost,
                                                    std::unique_ptr<ScaledRows> kept, ThreadTeam* team)
{
    if (kept) kept->rescale(scale, boost);
    else kept = std::make_unique<ScaledRows>(a, scale, &boost, team);
    return over_rows(std::move(kept), a, &boost, team, shares_products(team, true) && ScaledRows::suit(a));
}

}  // namespace quorl

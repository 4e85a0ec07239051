#include "teleport/gram.h"

#include <algorithm>
#include <cmath>

#include "core/failure.h"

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

ColumnGramOverRows::ColumnGramOverRows(const SMat& a, std::unique_ptr<ScaledRows> rows)
    : GramOperator(a, true), rows_(std::move(rows)), xy_(allocate_array<double>(2 * index(rows_->cols)))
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

// y = B'B x = sum over rows r of b_r (b_r . x).
void ColumnGramOverRows::perform_op(const double* x, double* y) const
{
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

ColumnGramOverBlocks::ColumnGramOverBlocks(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team,
                                           unsigned members, int shift)
    : GramOperator(a, true), team_(team), members_(members), first_column_(split_by_entries(a.pointr, members)),
      blocks_(copy_into_blocks(a, shift, first_column_, team)),
      first_block_(split_blocks_by_links(blocks_, members)), dots_(allocate_array<double>(index(a.rows)))
{
    scale_values(1.0, scale, boost);
}

// Each value of the copy, old_scale times A's, becomes what the row copy
// holds for new_scale: A's value, divided back exactly, scaled and boosted.
void ColumnGramOverBlocks::scale_values(double old_scale, double new_scale, const RowBoost* boost)
{
    const std::uint32_t row_mask = blocks_.source_bits();
    team_.run(members_, [&](unsigned member) {
        for (std::size_t b = first_block_[member]; b < first_block_[member + 1]; ++b) {
            const std::size_t first_row = b << blocks_.shift;
            for (std::size_t e = blocks_.block_start[b]; e < blocks_.block_start[b + 1]; ++e) {
                const std::size_t row = first_row + (blocks_.word[e] & row_mask);
                blocks_.coefficient[e] = scaled_value(blocks_.coefficient[e] / old_scale, row, new_scale, boost);
            }
        }
    });
    scale_ = new_scale;
}

void ColumnGramOverBlocks::rescale(double new_scale, const RowBoost& boost) { scale_values(scale_, new_scale, &boost); }

// dots[r] = b_r . x, each member taking whole blocks, each dot from 0.0.
void ColumnGramOverBlocks::row_dots(const double* x, double* dots) const
{
    const std::uint32_t row_mask = blocks_.source_bits();
    const double* value = blocks_.coefficient.data();
    team_.run(members_, [&](unsigned member) {
        for (std::size_t b = first_block_[member]; b < first_block_[member + 1]; ++b) {
            double* block_dots = dots + (b << blocks_.shift);
            const std::size_t rows = std::min(blocks_.n - (b << blocks_.shift), std::size_t{1} << blocks_.shift);
            std::fill(block_dots, block_dots + rows, 0.0);
            for_each_link_in_block(blocks_, b, [&](std::size_t e, std::size_t j, std::uint32_t w) {
                double& dot = block_dots[w & row_mask];
                dot = value[e] * x[j] + dot;
            });
        }
    });
}

// y_j = sum over the rows r of column j, ascending, of b_rj (b_r . x).
void ColumnGramOverBlocks::perform_op(const double* x, double* y) const
{
    row_dots(x, dots_.data());
    const std::uint32_t row_mask = blocks_.source_bits();
    const double* value = blocks_.coefficient.data();
    team_.run(members_, [&](unsigned member) {
        add_block_flows(blocks_, member, first_column_[member], first_column_[member + 1], dots_.data(), y,
                        [=](std::size_t e, const double* block_dots, std::uint32_t w) {
                            return value[e] * block_dots[w & row_mask];
                        });
    });
}

void ColumnGramOverBlocks::other_side(const double* x, double* y) const { row_dots(x, y); }

// Block by block, each column's squares add up in row order, each member
// taking its own columns. A block lists a column's entries by row, so the
// repeats of an entry sit side by side and add up before they are squared.
Eigen::VectorXd ColumnGramOverBlocks::diagonal() const
{
    Eigen::VectorXd d = Eigen::VectorXd::Zero(size());
    const std::uint32_t row_mask = blocks_.source_bits();
    team_.run(members_, [&](unsigned member) {
        for (std::size_t b = 0; b < blocks_.blocks; ++b) {
            std::size_t column = 0;
            std::uint32_t row = 0;
            double sum = 0.0;
            bool open = false;  // an entry is adding up
            const auto add = [&](std::size_t e, std::size_t j, std::uint32_t w) {
                const std::uint32_t r = w & row_mask;
                if (open && j == column && r == row) {
                    sum += blocks_.coefficient[e];
                    return;
                }
                if (open) d[static_cast<Eigen::Index>(column)] += sum * sum;
                column = j;
                row = r;
                sum = blocks_.coefficient[e];
                open = true;
            };
            for_each_link_in_parts(blocks_, b, member, member + 1, add);
            if (open) d[static_cast<Eigen::Index>(column)] += sum * sum;
        }
    });
    return d;
}

ColumnGramByProducts::ColumnGramByProducts(const SMat& a, double scale)
    : GramOperator(a, true), a_(a), scale_(scale), bx_(allocate_array<double>(index(a.rows)))
{
}

ColumnGramByProducts::ColumnGramByProducts(std::unique_ptr<const SMat> a, double scale)
    : GramOperator(*a, true), own_(std::move(a)), a_(*own_), scale_(scale), bx_(allocate_array<double>(index(a_.rows)))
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

RowGramOverColumns::RowGramOverColumns(const SMat& a, double scale) : GramOperator(a, false), a_(a), scale_(scale) {}

RowGramOverColumns::RowGramOverColumns(std::unique_ptr<const SMat> a, double scale)
    : GramOperator(*a, false), own_(std::move(a)), a_(*own_), scale_(scale)
{
}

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

// The members that share the products over A. Two passes over the blocks
// move about twice the memory of one thread's walk over the rows, which two
// members already gain on.
unsigned product_members(const SMat& a, const ThreadTeam& team) { return team.members_for(a.value.size()); }

}  // namespace

double gram_scale(const SMat& a, const RowBoost* boost)
{
    double largest = 0.0;
    for (std::size_t e = 0; e < a.value.size(); ++e) {
        const bool boosted = boost != nullptr && boost->boosted[index(a.rowind[e])];
        largest = std::max(largest, std::fabs(a.value[e] * (boosted ? boost->factor : 1.0)));
    }
    if (largest == 0.0) return 0.0;
    int exponent;
    std::frexp(largest, &exponent);
    // Below 2^-1022 the exact power of two would overflow: the largest
    // power of two still brings such values well into the normal range.
    return std::ldexp(1.0, std::min(-exponent, 1023));
}

std::unique_ptr<SMat> boosted_copy(const SMat& a, const RowBoost& boost)
{
    std::unique_ptr<SMat> copy = with_memory_report([&] { return std::make_unique<SMat>(a); });
    sort_columns_by_row(*copy);
    for (std::size_t e = 0; e < copy->value.size(); ++e)
        if (boost.boosted[index(copy->rowind[e])]) copy->value[e] *= boost.factor;
    return copy;
}

std::unique_ptr<GramOperator> gram_operator(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team)
{
    // The matrix's working memory, one allocation site.
    return with_memory_report([&]() -> std::unique_ptr<GramOperator> {
        // B = 0 (A stores no value, or only zeros): the SVD needs no product.
        if (scale == 0.0) {
            if (a.cols > a.rows) return std::make_unique<RowGramOverColumns>(a, scale);
            return std::make_unique<ColumnGramByProducts>(a, scale);
        }
        if (boost != nullptr && (a.cols > a.rows || !ScaledRows::fit(a))) {
            std::unique_ptr<const SMat> copy = boosted_copy(a, *boost);
            if (copy->cols > copy->rows) return std::make_unique<RowGramOverColumns>(std::move(copy), scale);
            return std::make_unique<ColumnGramByProducts>(std::move(copy), scale);
        }
        if (a.cols > a.rows) return std::make_unique<RowGramOverColumns>(a, scale);
        const bool sorted = ScaledRows::suit(a);
        if (boost == nullptr && !sorted) return std::make_unique<ColumnGramByProducts>(a, scale);
        const unsigned members = product_members(a, team);
        if (members > 1 && sorted) return std::make_unique<ColumnGramOverBlocks>(a, scale, boost, team, members);
        return std::make_unique<ColumnGramOverRows>(a, std::make_unique<ScaledRows>(a, scale, boost));
    });
}

std::unique_ptr<GramOperator> gram_operator(const SMat& a, ThreadTeam& team)
{
    return gram_operator(a, gram_scale(a), nullptr, team);
}

std::unique_ptr<GramOperator> boosted_gram_operator(std::unique_ptr<GramOperator> plain, const SMat& a,
                                                    const RowBoost& boost, ThreadTeam& team)
{
    const double scale = gram_scale(a, &boost);
    if (plain->keeps_copy() && ScaledRows::reversible(a, plain->scale())) {
        plain->rescale(scale, boost);
        return plain;
    }
    plain.reset();
    return gram_operator(a, scale, &boost, team);
}

}  // namespace quorl

#include "teleport/gram.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// Scattered reads and writes are asked for this many entries ahead, which
// hides most of the wait for memory.
constexpr std::size_t prefetch_distance = 64;
constexpr std::size_t build_prefetch_distance = 32;

}  // namespace

bool ScaledRows::fit(const SMat& a)
{
    constexpr auto limit = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    return a.cols < limit && a.vals < limit;
}

bool ScaledRows::suit(const SMat& a)
{
    if (!fit(a)) return false;
    for (std::int64_t j = 0; j < a.cols; ++j) {
        const auto* row = a.rowind.data();
        if (!std::is_sorted(row + a.pointr[index(j)], row + a.pointr[index(j) + 1])) return false;
    }
    return true;
}

ScaledRows::ScaledRows(const SMat& a, double scaling, const RowBoost* boost) : scale(scaling)
{
    constexpr std::size_t ahead = build_prefetch_distance;
    const std::size_t entries = a.value.size();
    const std::int64_t* row = a.rowind.data();
    start = allocate_array<std::int64_t>(index(a.rows) + 1);
    for (std::size_t e = 0; e < entries; ++e) {
        if (e + ahead < entries) __builtin_prefetch(&start[index(row[e + ahead]) + 1], 1);
        ++start[index(row[e]) + 1];
    }
    for (std::size_t r = 0; r < index(a.rows); ++r) start[r + 1] += start[r];
    col = allocate_array<std::uint32_t>(entries);
    value = allocate_array<double>(entries);
    // Each row's next place, as an offset that fits 32 bits (suit checked).
    auto next = allocate_array<std::uint32_t>(index(a.rows));
    std::transform(start.begin(), start.end() - 1, next.begin(),
                   [](std::int64_t place) { return static_cast<std::uint32_t>(place); });
    // The entries land at scattered places: the next place of a row further
    // ahead is fetched first, then the place itself.
    for (std::int64_t j = 0; j < a.cols; ++j) {
        for (auto e = index(a.pointr[index(j)]); e < index(a.pointr[index(j) + 1]); ++e) {
            if (e + 2 * ahead < entries) __builtin_prefetch(&next[index(row[e + 2 * ahead])], 1);
            if (e + ahead < entries) {
                const std::size_t later = next[index(row[e + ahead])];
                __builtin_prefetch(&col[later], 1);
                __builtin_prefetch(&value[later], 1);
            }
            const std::size_t place = next[index(row[e])]++;
            col[place] = static_cast<std::uint32_t>(j);
            const bool boosted = boost != nullptr && boost->boosted[index(row[e])];
            value[place] = scale * (boosted ? a.value[e] * boost->factor : a.value[e]);
        }
    }
}

bool ScaledRows::reversible(const SMat& a, double scaling)
{
    if (scaling >= 1.0) return true;
    for (double v : a.value)
        if (v != 0.0 && std::fabs(scaling * v) < std::numeric_limits<double>::min()) return false;
    return true;
}

void ScaledRows::rescale(double new_scale, const RowBoost& boost)
{
    for (std::size_t r = 0; r + 1 < start.size(); ++r) {
        const bool boosted = boost.boosted[r] != 0;
        for (auto e = index(start[r]); e < index(start[r + 1]); ++e) {
            const double original = value[e] / scale;
            value[e] = new_scale * (boosted ? original * boost.factor : original);
        }
    }
    scale = new_scale;
}

GramOperator::GramOperator(const SMat& a, double scale) : a_(a), scale_(scale), over_columns_(a.cols <= a.rows)
{
    if (over_columns_ && ScaledRows::suit(a)) rows_ = std::make_unique<ScaledRows>(a, scale);
    if (rows_) work_.resize(2 * index(a.cols));
    else if (over_columns_) work_.resize(index(a.rows));
}

GramOperator::GramOperator(const SMat& a, double scale, const RowBoost& boost, std::unique_ptr<ScaledRows> kept)
    : a_(a), scale_(scale), over_columns_(true), rows_(std::move(kept))
{
    if (rows_) rows_->rescale(scale, boost);
    else rows_ = std::make_unique<ScaledRows>(a, scale, &boost);
    work_.resize(2 * index(a.cols));
}

void GramOperator::perform_op(const double* x, double* y) const
{
    if (rows_) {
        over_rows(x, y);
    } else if (!over_columns_) {
        over_stored_columns(x, y);
    } else {
        times(x, work_.data());            // w = B x
        transpose_times(work_.data(), y);  // y = B' w
    }
}

// b_r . x, adding row r's entries in column order, as the scatter over the
// columns adds them into B x; x_j lies at x[stride * j].
double GramOperator::row_dot(std::size_t r, const double* x, std::size_t stride) const
{
    double dot = 0.0;
    for (auto e = index(rows_->start[r]); e < index(rows_->start[r + 1]); ++e)
        dot += rows_->value[e] * x[stride * rows_->col[e]];
    return dot;
}

// B'B x = sum over rows r of b_r (b_r . x). The work vector holds x and y
// interleaved, x_j beside y_j, so that a row's sums land in the cache lines
// its dot has just read.
void GramOperator::over_rows(const double* x, double* y) const
{
    const auto cols = index(a_.cols);
    double* xy = work_.data();
    for (std::size_t j = 0; j < cols; ++j) {
        xy[2 * j] = x[j];
        xy[2 * j + 1] = 0.0;
    }
    for (std::size_t r = 0; r < index(a_.rows); ++r) {
        const double dot = row_dot(r, xy, 2);
        for (auto e = index(rows_->start[r]); e < index(rows_->start[r + 1]); ++e)
            xy[2 * std::size_t{rows_->col[e]} + 1] += rows_->value[e] * dot;
    }
    for (std::size_t j = 0; j < cols; ++j) y[j] = xy[2 * j + 1];
}

// B B' x = sum over columns j of b_j (b_j . x).
void GramOperator::over_stored_columns(const double* x, double* y) const
{
    std::fill(y, y + a_.rows, 0.0);
    for (std::int64_t j = 0; j < a_.cols; ++j) {
        const auto begin = index(a_.pointr[index(j)]), end = index(a_.pointr[index(j) + 1]);
        double dot = 0.0;
        for (auto e = begin; e < end; ++e) dot += (scale_ * a_.value[e]) * x[a_.rowind[e]];
        for (auto e = begin; e < end; ++e) y[a_.rowind[e]] += (scale_ * a_.value[e]) * dot;
    }
}

void GramOperator::times(const double* x, double* y) const
{
    if (rows_) {
        for (std::size_t r = 0; r < index(a_.rows); ++r) y[r] = row_dot(r, x);
        return;
    }
    std::fill(y, y + a_.rows, 0.0);
    const std::size_t entries = a_.value.size();
    for (std::int64_t j = 0; j < a_.cols; ++j) {
        const double xj = x[j];
        for (auto e = index(a_.pointr[index(j)]); e < index(a_.pointr[index(j) + 1]); ++e) {
            if (e + prefetch_distance < entries) __builtin_prefetch(&y[a_.rowind[e + prefetch_distance]], 1);
            y[a_.rowind[e]] += (scale_ * a_.value[e]) * xj;
        }
    }
}

void GramOperator::transpose_times(const double* x, double* y) const
{
    const std::size_t entries = a_.value.size();
    for (std::int64_t j = 0; j < a_.cols; ++j) {
        double sum = 0.0;
        for (auto e = index(a_.pointr[index(j)]); e < index(a_.pointr[index(j) + 1]); ++e) {
            if (e + prefetch_distance < entries) __builtin_prefetch(&x[a_.rowind[e + prefetch_distance]]);
            sum += (scale_ * a_.value[e]) * x[a_.rowind[e]];
        }
        y[j] = sum;
    }
}

Eigen::VectorXd GramOperator::diagonal() const
{
    Eigen::VectorXd d = Eigen::VectorXd::Zero(rows());
    if (rows_) {
        // Row by row, each column's squares add up in row order.
        for (std::size_t e = 0; e < rows_->value.size(); ++e) d[rows_->col[e]] += rows_->value[e] * rows_->value[e];
        return d;
    }
    for (std::int64_t j = 0; j < a_.cols; ++j) {
        for (auto e = index(a_.pointr[index(j)]); e < index(a_.pointr[index(j) + 1]); ++e) {
            double b = scale_ * a_.value[e];
            d[over_columns_ ? j : a_.rowind[e]] += b * b;
        }
    }
    return d;
}

}  // namespace quorl

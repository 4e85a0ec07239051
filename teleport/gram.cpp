#include "teleport/gram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// A group is worth at least a member's work; the fuzz build cuts even the
// smallest matrix into several groups.
constexpr std::size_t least_group_entries = small_limits ? 2 : ThreadTeam::entries_per_member;
constexpr std::size_t most_groups = 16;

constexpr int widest_shift = 13;

// Calls add(row, b * b) for each entry b of column j of B, an entry stored
// more than once being the sum of its repeats in stored order. The repeats
// of a row need not be adjacent, so they gather in `merged`, one zero-filled
// place per row of A, which is zero-filled again after; the first of them
// adds the square and takes the sum away, and the others add 0.
template <class Value, class Add>
void merged_squares(const SMat& a, std::int64_t j, Value value, double* merged, Add add)
{
    const auto begin = index(a.pointr[index(j)]), end = index(a.pointr[index(j) + 1]);
    for (auto e = begin; e < end; ++e) merged[a.rowind[e]] += value(e);
    for (auto e = begin; e < end; ++e) {
        double& b = merged[a.rowind[e]];
        add(index(a.rowind[e]), b * b);
        b = 0.0;
    }
}

}  // namespace

HeldColumns::HeldColumns(const SMat& a) : count_(0)
{
    for (std::size_t j = 0; j < index(a.cols); ++j)
        if (a.pointr[j] != a.pointr[j + 1]) ++count_;
    if (count_ == index(a.cols)) return;
    column_ = allocate_array<std::size_t>(count_);
    std::size_t k = 0;
    for (std::size_t j = 0; j < index(a.cols); ++j)
        if (a.pointr[j] != a.pointr[j + 1]) column_[k++] = j;
}

HeldColumns HeldColumns::every(std::size_t cols)
{
    HeldColumns held;
    held.count_ = cols;
    return held;
}

void HeldColumns::gather(const double* full, double* held) const
{
    if (all()) {
        std::copy(full, full + count_, held);
        return;
    }
    for (std::size_t k = 0; k < column_.size(); ++k) held[k] = full[column_[k]];
}

void HeldColumns::scatter(const double* held, double* full) const
{
    if (all()) {
        std::copy(held, held + count_, full);
        return;
    }
    for (std::size_t k = 0; k < column_.size(); ++k) full[column_[k]] = held[k];
}

GroupSums::GroupSums(std::size_t groups, std::size_t size)
    : groups_(groups), size_(size), sums_(allocate_array<double>(groups > 1 ? groups * size : 0))
{
}

void GroupSums::add_up(double* y, ThreadTeam& team, unsigned members) const
{
    team.for_each_share(size_, members, [&](Share share) {
        std::copy(sums_.begin() + static_cast<std::ptrdiff_t>(share.first),
                  sums_.begin() + static_cast<std::ptrdiff_t>(share.end), y + share.first);
        for (std::size_t g = 1; g < groups_; ++g) {
            const double* partial = sums_.data() + g * size_;
            for (std::size_t i = share.first; i < share.end; ++i) y[i] += partial[i];
        }
    });
}

std::size_t groups_for(std::size_t entries, std::size_t size)
{
    // The partials hold at most 3/8 as many doubles as the matrix holds
    // entries: writing them and reading them back moves at most half the
    // bytes of the walk over the copy (12 an entry).
    const std::size_t group_entries = std::max(least_group_entries, size * 8 / 3 + 1);
    return std::clamp<std::size_t>(entries / group_entries, 1, most_groups);
}

int ColumnGramOverBlocks::shift_for(const SMat& a, std::size_t entries)
{
    if constexpr (small_limits) return 2;
    const std::size_t rows_per_block = std::max<std::size_t>(1, index(a.rows) * entries /
                                                                    std::max<std::size_t>(1, a.value.size()));
    return std::min(widest_shift, static_cast<int>(std::bit_width(rows_per_block)) - 1);
}

ColumnGramOverBlocks::ColumnGramOverBlocks(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team,
                                           unsigned members, int shift, std::size_t groups, HeldColumns held)
    : GramOperator(a, true, std::move(held), team),
      columns_x_(allocate_array<double>(held_columns().all() ? 0 : index(a.cols))),
      columns_y_(allocate_array<double>(held_columns().all() ? 0 : index(a.cols))), members_(members),
      first_column_(split_by_entries(a.pointr, members)),
      blocks_(copy_into_blocks(a, shift, first_column_, team)),
      first_block_(split_blocks_by_links(blocks_, static_cast<unsigned>(std::min(groups, blocks_.blocks)))),
      sums_(first_block_.size() - 1, index(a.cols)),
      dots_(allocate_array<double>(std::size_t{members} << shift))
{
    scale_values(1.0, scale, boost);
}

// Each value of the copy, old_scale times A's, becomes what B holds for
// new_scale: A's value, divided back exactly, scaled and boosted.
void ColumnGramOverBlocks::scale_values(double old_scale, double new_scale, const RowBoost* boost)
{
    const std::uint32_t row_mask = blocks_.source_bits();
    team().for_each_share(blocks_.blocks, members_, [&](Share share) {
        for (std::size_t b = share.first; b < share.end; ++b) {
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

void ColumnGramOverBlocks::block_dots(std::size_t b, const double* x, double* dots) const
{
    const std::uint32_t row_mask = blocks_.source_bits();
    const double* value = blocks_.coefficient.data();
    const std::size_t rows = std::min(blocks_.n - (b << blocks_.shift), std::size_t{1} << blocks_.shift);
    std::fill(dots, dots + rows, 0.0);
    for_each_link_in_block(blocks_, b, [&](std::size_t e, std::size_t j, std::uint32_t w) {
        double& dot = dots[w & row_mask];
        dot = dot + value[e] * x[j];
    });
}

// Over all of A's columns where some hold no value: their places in x stay
// 0, and G x is read from the held ones. Each sum meets the terms it meets
// without those columns, in the same order.
void ColumnGramOverBlocks::product(const double* x, double* y) const
{
    if (held_columns().all()) return columns_product(x, y);
    columns_product(on_columns(x), columns_y_.data());
    held_columns().gather(columns_y_.data(), y);
}

const double* ColumnGramOverBlocks::on_columns(const double* x) const
{
    if (held_columns().all()) return x;
    held_columns().scatter(x, columns_x_.data());
    return columns_x_.data();
}

// Group by group, each block's row dots, then each row's entries times its
// dot added into the group's partial, column by column.
void ColumnGramOverBlocks::columns_product(const double* x, double* y) const
{
    const std::uint32_t row_mask = blocks_.source_bits();
    const double* value = blocks_.coefficient.data();
    sums_.sum(y, team(), members_, [&](unsigned member, std::size_t g, double* partial) {
        double* dots = dots_.data() + (std::size_t{member} << blocks_.shift);
        for (std::size_t b = first_block_[g]; b < first_block_[g + 1]; ++b) {
            block_dots(b, x, dots);
            for_each_link_in_block(blocks_, b, [&](std::size_t e, std::size_t j, std::uint32_t w) {
                partial[j] = partial[j] + value[e] * dots[w & row_mask];
            });
        }
    });
}

// y = B x, a row dot per row.
void ColumnGramOverBlocks::other_side(const double* x, double* y) const
{
    x = on_columns(x);
    team().for_each_share(blocks_.blocks, members_, [&](Share share) {
        for (std::size_t b = share.first; b < share.end; ++b) block_dots(b, x, y + (b << blocks_.shift));
    });
}

// Block by block, each column's squares add up in row order, each member
// taking the columns it built. A block lists a column's entries by row, so
// the repeats of an entry sit side by side and add up before they are
// squared.
Eigen::VectorXd ColumnGramOverBlocks::diagonal() const
{
    Eigen::VectorXd d = Eigen::VectorXd::Zero(cols());
    const std::uint32_t row_mask = blocks_.source_bits();
    team().run(blocks_.members, [&](unsigned member) {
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
    if (held_columns().all()) return d;
    Eigen::VectorXd held(size());
    held_columns().gather(d.data(), held.data());
    return held;
}

std::size_t ColumnGramOverBlocks::walked_bytes() const
{
    return blocks_.word.size() * sizeof(std::uint32_t) + blocks_.coefficient.size() * sizeof(double) +
           blocks_.block_start.size() * sizeof(std::size_t);
}

RowGramOverColumns::RowGramOverColumns(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team,
                                       unsigned members, std::size_t groups, HeldColumns held)
    : GramOperator(a, false, std::move(held), team), a_(a), scale_(scale), members_(members),
      first_column_(split_by_entries(a.pointr, static_cast<unsigned>(groups))), sums_(groups, index(a.rows))
{
    if (boost == nullptr) return;
    row_factor_ = allocate_array<double>(index(a.rows));
    for (std::size_t r = 0; r < row_factor_.size(); ++r) row_factor_[r] = boost->boosted[r] ? boost->factor : 1.0;
}

// Group by group, each column's dot, then the column times its dot added
// into the group's partial.
void RowGramOverColumns::product(const double* x, double* y) const
{
    sums_.sum(y, team(), members_, [&](unsigned, std::size_t g, double* partial) {
        for (std::size_t j = first_column_[g]; j < first_column_[g + 1]; ++j) {
            const auto begin = index(a_.pointr[j]), end = index(a_.pointr[j + 1]);
            double dot = 0.0;
            for (auto e = begin; e < end; ++e) {
                const auto r = index(a_.rowind[e]);
                dot = dot + value(e, r) * x[r];
            }
            for (auto e = begin; e < end; ++e) {
                const auto r = index(a_.rowind[e]);
                partial[r] = partial[r] + value(e, r) * dot;
            }
        }
    });
}

// y = B' x, a column dot per column.
void RowGramOverColumns::other_side(const double* x, double* y) const
{
    team().for_each_share(index(a_.cols), members_, [&](Share share) {
        for (std::size_t j = share.first; j < share.end; ++j) {
            double dot = 0.0;
            for (auto e = index(a_.pointr[j]); e < index(a_.pointr[j + 1]); ++e) {
                const auto r = index(a_.rowind[e]);
                dot = dot + value(e, r) * x[r];
            }
            y[j] = dot;
        }
    });
}

// Each group's squares in a partial of its own, its repeats gathered in a
// member's scratch of one place per row; then the partials added up.
Eigen::VectorXd RowGramOverColumns::diagonal() const
{
    const auto rows = static_cast<std::size_t>(size());
    const unsigned members = static_cast<unsigned>(std::min<std::size_t>(members_, sums_.groups()));
    auto merged = allocate_array<double>(members * rows);
    Eigen::VectorXd d(size());
    sums_.sum(d.data(), team(), members_, [&](unsigned member, std::size_t g, double* partial) {
        double* scratch = merged.data() + member * rows;
        for (std::size_t j = first_column_[g]; j < first_column_[g + 1]; ++j)
            merged_squares(
                a_, static_cast<std::int64_t>(j), [&](std::size_t e) { return value(e, index(a_.rowind[e])); },
                scratch, [&](std::size_t r, double square) { partial[r] += square; });
    });
    return d;
}

std::size_t RowGramOverColumns::walked_bytes() const
{
    return a_.value.size() * (sizeof(double) + sizeof(std::int64_t)) + a_.pointr.size() * sizeof(std::int64_t);
}

namespace {

// A copy of scale * m in blocks of rows for its products with the other
// side, in blocks of a member's work.
std::unique_ptr<ColumnGramOverBlocks> guide_blocks(const SMat& m, double scale, ThreadTeam& team)
{
    const std::size_t entries = m.value.size();
    return std::make_unique<ColumnGramOverBlocks>(
        m, scale, nullptr, team, TeamVectors::members_for(team, entries),
        ColumnGramOverBlocks::shift_for(m, TeamVectors::entries_per_member), 1, HeldColumns::every(index(m.cols)));
}

}  // namespace

GramGuide::GramGuide(const SMat& rows, double scale, Eigen::VectorXd direction, double weight, ThreadTeam& team)
    : by_rows_(guide_blocks(rows, scale, team)), by_columns_(guide_blocks(*svdTransposeS(rows), scale, team)),
      vectors_(team, index(rows.cols)), direction_(std::move(direction)), weight_(weight), row_dots_(rows.rows)
{
}

void GramGuide::perform_op(const double* x, double* y) const
{
    checkpoint();
    ++products_;
    by_rows_->other_side(x, row_dots_.data());
    by_columns_->other_side(row_dots_.data(), y);
    const double* d = direction_.data();
    const double along = weight_ * vectors_.dot(d, x);
    vectors_.each([&](std::size_t i) { y[i] = y[i] + along * d[i]; });
}

std::unique_ptr<GramGuide> boosted_rows_guide(const SMat& rows, double boost_factor, double sigma,
                                              const double* right_vector, const GramOperator& gram,
                                              ThreadTeam& team)
{
    return with_memory_report([&] {
        Eigen::VectorXd direction = Eigen::VectorXd::Zero(rows.cols);
        gram.held_columns().gather(right_vector, direction.data());
        const double scaled = gram.scale() * sigma;
        return std::make_unique<GramGuide>(rows, gram.scale() * boost_factor, std::move(direction), scaled * scaled,
                                           team);
    });
}

std::unique_ptr<SMat> svdTransposeS(const SMat& matrix)
{
    auto transpose = svdNewSMat(matrix.cols, matrix.rows, matrix.vals);
    if (!transpose) out_of_memory(__LINE__);
    auto& start = transpose->pointr;
    for (std::int64_t row : matrix.rowind) ++start[index(row) + 1];
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    auto next = allocate_array<std::int64_t>(index(matrix.rows));
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (std::int64_t j = 0; j < matrix.cols; ++j) {
        for (auto e = index(matrix.pointr[index(j)]); e < index(matrix.pointr[index(j) + 1]); ++e) {
            auto place = index(next[index(matrix.rowind[e])]++);
            transpose->rowind[place] = j;
            transpose->value[place] = matrix.value[e];
        }
    }
    return transpose;
}

// Each member takes the largest of its share, and the largest of theirs is
// the same on every team.
double largest_magnitude(const SMat& a, ThreadTeam& team, const RowBoost* boost)
{
    const std::size_t entries = a.value.size();
    const unsigned members = team.members_for(entries);
    auto largest = allocate_array<double>(members);
    team.for_each_share(entries, members, [&](Share share) {
        for (std::size_t e = share.first; e < share.end; ++e)
            largest[share.member] = std::max(largest[share.member],
                                             std::fabs(scaled_value(a.value[e], index(a.rowind[e]), 1.0, boost)));
    });
    return *std::max_element(largest.begin(), largest.end());
}

double gram_scale(const SMat& a, ThreadTeam& team, const RowBoost* boost)
{
    const double most = largest_magnitude(a, team, boost);
    if (most == 0.0) return 0.0;
    int exponent;
    std::frexp(most, &exponent);
    // Below 2^-1022 the exact power of two would overflow: the largest
    // power of two still brings such values well into the normal range.
    return std::ldexp(1.0, std::min(-exponent, 1023));
}

bool divides_back(const SMat& a, double scale, ThreadTeam& team)
{
    if (scale >= 1.0) return true;
    const std::size_t entries = a.value.size();
    const unsigned members = team.members_for(entries);
    auto lost = allocate_array<char>(members);
    team.for_each_share(entries, members, [&](Share share) {
        for (std::size_t e = share.first; e < share.end; ++e) {
            const double v = a.value[e];
            if (v != 0.0 && std::fabs(scale * v) < std::numeric_limits<double>::min()) lost[share.member] = 1;
        }
    });
    return std::find(lost.begin(), lost.end(), 1) == lost.end();
}

std::unique_ptr<GramOperator> gram_operator(const SMat& a, double scale, const RowBoost* boost, ThreadTeam& team)
{
    constexpr auto column_limit = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    const std::size_t entries = a.value.size();
    const unsigned members = team.members_for(entries);
    // The matrix's working memory, one allocation site.
    return with_memory_report([&]() -> std::unique_ptr<GramOperator> {
        HeldColumns held(a);
        // B = 0 (A stores no value, or only zeros): the SVD needs no product.
        if (scale == 0.0 || held.count() > index(a.rows) || a.cols >= column_limit)
            return std::make_unique<RowGramOverColumns>(a, scale, boost, team, members,
                                                        groups_for(entries, index(a.rows)), std::move(held));
        const std::size_t groups = groups_for(entries, held.count());
        return std::make_unique<ColumnGramOverBlocks>(a, scale, boost, team, members,
                                                      ColumnGramOverBlocks::shift_for(a), groups, std::move(held));
    });
}

std::unique_ptr<GramOperator> gram_operator(const SMat& a, ThreadTeam& team)
{
    return gram_operator(a, gram_scale(a, team), nullptr, team);
}

std::unique_ptr<GramOperator> boosted_gram_operator(std::unique_ptr<GramOperator> plain, const SMat& a,
                                                    const RowBoost& boost, ThreadTeam& team)
{
    const double scale = gram_scale(a, team, &boost);
    if (plain != nullptr && plain->keeps_copy() && divides_back(a, plain->scale(), team)) {
        plain->rescale(scale, boost);
        return plain;
    }
    plain.reset();
    return gram_operator(a, scale, &boost, team);
}

}  // namespace quorl

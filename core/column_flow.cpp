#include "core/column_flow.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/link_blocks.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

ColumnFlow::ColumnFlow(SMat am, ThreadTeam& team, unsigned members)
    : LinkFlow(team, split_by_entries(am.pointr, members))
{
    sort_columns_by_row(am);
    columns_ = std::move(am);
}

std::vector<double> ColumnFlow::out_weight_sums() const
{
    return out_weight_sums_of_columns(columns_, first_target_, {}, team_);
}

void ColumnFlow::make_coefficients(const std::vector<double>& sums, double alpha)
{
    team_.for_each_share(columns_.value.size(), members(), [&](Share links) {
        for (std::size_t e = links.first; e < links.end; ++e)
            columns_.value[e] = flow_coefficient(columns_.value[e], sums[index(columns_.rowind[e])], alpha);
    });
}

void ColumnFlow::flow_into(unsigned member, const double* score, double* flow) const
{
    const std::int64_t* start = columns_.pointr.data();
    const std::int64_t* source = columns_.rowind.data();
    const double* coefficient = columns_.value.data();
    const std::size_t links = columns_.value.size();
    for (std::size_t t = first_target_[member]; t < first_target_[member + 1]; ++t) {
        double sum = 0.0;
        for (auto e = index(start[t]); e < index(start[t + 1]); ++e) {
            if (e + prefetch_distance < links) __builtin_prefetch(&score[source[e + prefetch_distance]]);
            sum = coefficient[e] * score[source[e]] + sum;
        }
        flow[t] = sum;
    }
}

namespace {

// The flows of `width` rankings into targets [first, end), the rankings'
// scores `stride` apart: the `width` sums of a target advance together, each
// in its links' order. A width known when compiled keeps the sums in
// registers, and where the processor has them, in the wider vector registers;
// the products and adds are the scalar code's, one rounding each.
template <std::size_t width>
__attribute__((target_clones("avx2", "default"))) void add_flows_of(
    const std::int64_t* start, const std::int64_t* source, const double* coefficient, std::size_t first,
    std::size_t end, const double* score, std::size_t stride, double* flow)
{
    for (std::size_t t = first; t < end; ++t) {
        double sum[width] = {};
        for (auto e = index(start[t]); e < index(start[t + 1]); ++e) {
            const double c = coefficient[e];
            const double* from = score + index(source[e]) * stride;
            for (std::size_t q = 0; q < width; ++q) sum[q] = c * from[q] + sum[q];
        }
        std::copy(sum, sum + width, flow + t * stride);
    }
}

}  // namespace

template <std::size_t... widths>
using FlowsOf = decltype(&add_flows_of<1>);

// Up to sixteen rankings in one pass over the links, more in passes of
// sixteen: each pass's sums stay in registers.
void ColumnFlow::flow_into(unsigned member, const double* score, std::size_t k, double* flow) const
{
    constexpr std::size_t most = 16;
    static constexpr auto kernels = []<std::size_t... w>(std::index_sequence<w...>) {
        return std::array<FlowsOf<>, most>{&add_flows_of<w + 1>...};
    }(std::make_index_sequence<most>{});
    for (std::size_t q = 0; q < k; q += most) {
        const std::size_t width = std::min(most, k - q);
        kernels[width - 1](columns_.pointr.data(), columns_.rowind.data(), columns_.value.data(),
                           first_target_[member], first_target_[member + 1], score + q, k, flow + q);
    }
}

}  // namespace quorl

/*
 * Computes link flow by pulling: each target's flow is the sum, over the links in its column, of a
 * coefficient times the score of the link's source. The constructor orders the links,
 * make_coefficients turns their weights into coefficients, and flow_into then reads them for one
 * member's range of targets. The weights are overwritten in place, so out_weight_sums has to run
 * before make_coefficients, which must run once.
 */
#include "core/column_flow.h"

#include <algorithm>

#include "core/link_blocks.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

ColumnFlow::ColumnFlow(SMat am, ThreadTeam& team, unsigned members)
    : LinkFlow(team, split_by_entries(am.pointr, members))
{
    // The base initialiser has already read am's column starts, so am may be moved from only now.
    sort_columns_by_row(am);
    columns_ = std::move(am);
}

std::vector<double> ColumnFlow::out_weight_sums() const
{
    return out_weight_sums_of_columns(columns_, first_target_, {}, team_);
}

void ColumnFlow::make_coefficients(const std::vector<double>& sums, double alpha)
{
    // Shares are cut by link, even inside a column, since a coefficient depends on its own link
    // alone.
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
            // The bound is the whole array's end, so the look-ahead may reach into later columns.
            if (e + prefetch_distance < links) __builtin_prefetch(&score[source[e + prefetch_distance]]);
            sum = coefficient[e] * score[source[e]] + sum;
        }
        flow[t] = sum;
    }
}

// The k sums of a target advance together, each in its links' order.
void ColumnFlow::flow_into(unsigned member, const double* score, std::size_t k, double* flow) const
{
    const std::int64_t* start = columns_.pointr.data();
    const std::int64_t* source = columns_.rowind.data();
    const double* coefficient = columns_.value.data();
    for (std::size_t t = first_target_[member]; t < first_target_[member + 1]; ++t) {
        // Rows hold k neighbouring values: with k = 3, target 2 owns flow[6] to flow[8].
        double* sum = flow + t * k;
        std::fill(sum, sum + k, 0.0);
        for (auto e = index(start[t]); e < index(start[t + 1]); ++e)
            add_ranking_terms(coefficient[e], score + index(source[e]) * k, k, sum);
    }
}

}  // namespace quorl

// The link flow of one ranking step: for every target t, the sum from 0.0 of
// coefficient x score[source] over t's in-links, in ascending source order
// and, for one source, in the links' stored order.
//
// One route per layout of the links, each a type of its own, chosen in one
// place (link_flow):
//
//   LanesPerLink, LanesPerSource     the targets in lanes (core/lane_flow.h),
//                                    where the scores fit the cache
//   BlocksPerLink, BlocksPerSource   the links cut into blocks of sources
//                                    (core/block_flow.h), where they do not
//   ColumnFlow                       am's own columns (core/column_flow.h),
//                                    for indices beyond 32 bits
//
// "Per source" routes keep one coefficient for all the links of a source,
// where every link of each source has the same weight (the unweighted
// graphs): a step first multiplies each score by its source's coefficient,
// the product each of its links would make, and the links read only their
// sources. Every route adds the same terms in the same order.
//
// The flow is shared among the members of a thread team: each member owns a
// contiguous range of targets, about as many in-links each, and adds every
// sum of its range whole, in the same order, so the bits do not depend on
// the team.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/failure.h"
#include "core/link_blocks.h"
#include "core/smat.h"
#include "core/thread_team.h"

namespace quorl {

// A resource whose out-weights sum to 0 (including one without out-links) is
// dangling: its links carry nothing, where dividing by the sum would make
// every score NaN.
inline bool is_dangling(double out_weight_sum) { return out_weight_sum == 0.0; }

// The coefficient of a link of weight w from a source whose out-weights sum
// to out_weight_sum: alpha * (w / out_weight_sum), or 0 where it is dangling.
inline double flow_coefficient(double weight, double out_weight_sum, double alpha)
{
    return is_dangling(out_weight_sum) ? 0.0 : alpha * (weight / out_weight_sum);
}

class LinkFlow {
public:
    virtual ~LinkFlow() = default;
    LinkFlow(const LinkFlow&) = delete;
    LinkFlow& operator=(const LinkFlow&) = delete;

    // The sum of each source's weights over its out-links, in ascending
    // target order and, for one target, in the links' stored order.
    virtual std::vector<double> out_weight_sums() const = 0;
    // Each weight w of a source s becomes its flow coefficient
    // flow_coefficient(w, out_weight_sums[s], alpha).
    virtual void make_coefficients(const std::vector<double>& out_weight_sums, double alpha) = 0;

    virtual std::size_t blocks() const { return 1; }
    // Whether the route keeps one coefficient per source instead of one per link.
    virtual bool coefficients_per_source() const = 0;

    unsigned members() const { return static_cast<unsigned>(first_target_.size() - 1); }
    // The targets of member m.
    Share targets(unsigned member) const { return {member, first_target_[member], first_target_[member + 1]}; }

    // A step's flow, flow[t] = the link flow into t: first prepare(score) on
    // the team, then each member's flow_into(member, ...) for its targets,
    // in any order and at once.
    virtual void prepare(const double* /*score*/) const {}
    virtual void flow_into(unsigned member, const double* score, double* flow) const = 0;
    // The same for every target, on the team.
    void flow_into(const double* score, double* flow) const;
    // The flows of k rankings of the same links into the targets of `member`,
    // side by side: score[s * k + q] is ranking q's score of source s and
    // flow[t * k + q] its flow into t, each the sum that flow_into makes of
    // ranking q's scores alone, each link read once for all of them. Needs
    // no prepare().
    virtual void flow_into(unsigned member, const double* score, std::size_t k, double* flow) const = 0;

protected:
    LinkFlow(ThreadTeam& team, std::vector<std::size_t> first_target)
        : team_(team), first_target_(std::move(first_target))
    {
    }

    ThreadTeam& team_;
    std::vector<std::size_t> first_target_;  // per member, and the end
};

// Up to 2^17 resources (1 MiB of scores, twice a core's second-level cache)
// the lanes' step is the faster; from about 2^18 on, the blocks'. Between
// them the two are about even (bench/README.md).
inline constexpr std::int64_t lane_resources = std::int64_t{1} << 17;

// The targets of a step's `members` members, whose in-links begin at
// starts[t] (the end of the last last): member m takes [split[m],
// split[m + 1]). The caller, member 0, adds up the change of every target
// in order, each member's part as soon as that member is done, so it takes
// fewer targets, and the others end one after another, each as the caller
// is ready for its part of the sum. Only the time depends on the split,
// never the bits.
std::vector<std::size_t> split_for_steps(std::span<const std::int64_t> starts, unsigned members);

// The shift that leaves the route to the data: lanes up to lane_resources,
// else blocks of default_block_shift where block_shift finds that they pay.
inline constexpr int shift_by_data = -1;

// The flow of am, each column holding a target's in-links with a weight each,
// in any order, shared among `members` of `team`, who also build it; the flow
// multiplies the weights as they stand, or the coefficients
// make_coefficients makes of them. The data chooses the route, unless a
// shift is asked for: then blocks of 2^shift sources or more where
// block_shift finds that they pay (none for 0). Tests may narrow the target
// steps.
std::unique_ptr<LinkFlow> link_flow(SMat am, ThreadTeam& team, unsigned members, int shift = shift_by_data,
                                    int step_bits = 32);

// The out-weight sums of am, whose columns each list their links in
// ascending source order, for the routes that keep no blocks of sources:
// each link's weight, or its source's from `source_weight` where that is
// given. Member m of first_target.size() - 1 takes the links into its targets
// and sorts them by the share of sources they come from; then each member
// adds up the weights of its own share of sources, from each member's part in
// turn, so in ascending target order. One pass over the links per share.
// With one weight per source, whose sum is the same in any order, the
// members only count the out-links.
std::vector<double> out_weight_sums_of_columns(const SMat& am, std::span<const std::size_t> first_target,
                                               std::span<const double> source_weight, ThreadTeam& team);

// sum[q] = coefficient * from[q] + sum[q] for the k rankings q of a link:
// the term and the add of each ranking's own flow.
inline void add_ranking_terms(double coefficient, const double* from, std::size_t k, double* sum)
{
    for (std::size_t q = 0; q < k; ++q) sum[q] = coefficient * from[q] + sum[q];
}

// One coefficient per source, for the routes that keep them so: the weights
// until make_coefficients turns them into coefficients.
class SourceCoefficients {
public:
    explicit SourceCoefficients(TeamArray<double> weights) : coefficient_(std::move(weights)) {}

    std::span<const double> values() const { return coefficient_; }
    const double* data() const { return coefficient_.data(); }
    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha, ThreadTeam& team,
                           unsigned members);
    // product[s] = the coefficient of s times score[s], for the sources of `share`.
    void multiply(const double* score, double* product, Share share) const
    {
        for (std::size_t s = share.first; s < share.end; ++s) product[s] = coefficient_[s] * score[s];
    }

private:
    TeamArray<double> coefficient_;
};

}  // namespace quorl

// The link flow of one ranking step: for every target t, the sum from 0.0 of
// coefficient x score[source] over t's in-links, in ascending source order
// and, for one source, in the links' stored order.
//
// Small collections keep am's own columns, each sorted by source. Once the
// scores outgrow the caches, the links are cut into blocks of sources
// (core/link_blocks.h), which add the same terms in the same order.
//
// The flow is shared among the members of a thread team: each member owns a
// contiguous range of targets, about as many in-links each, and adds every
// sum of its range whole, in the same order, so the bits do not depend on
// the team.
#pragma once

#include <cstddef>
#include <vector>

#include "core/link_blocks.h"
#include "core/smat.h"
#include "core/thread_team.h"

namespace quorl {

// A resource whose out-weights sum to 0 (including one without out-links) is
// dangling: its links carry nothing, where dividing by the sum would make
// every score NaN.
inline bool is_dangling(double out_weight_sum) { return out_weight_sum == 0.0; }

class LinkFlow {
public:
    // Takes am, each column holding a target's in-links with a weight each,
    // in any order, to be shared among `members` of `team`, who also build
    // it; the flow multiplies the weights as they stand, or the coefficients
    // make_coefficients makes of them. Blocks hold 2^shift sources or more
    // (block_shift); tests may narrow the target steps.
    LinkFlow(SMat am, ThreadTeam& team, unsigned members, int shift = default_block_shift, int step_bits = 32);

    // The sum of each source's weights over its out-links, in ascending
    // target order and, for one target, in the links' stored order.
    std::vector<double> out_weight_sums() const;
    // Each weight w of a source s becomes its flow coefficient
    // alpha * (w / out_weight_sums[s]), or 0 where s is dangling.
    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha);

    std::size_t blocks() const { return blocked_ ? blocks_.blocks : 1; }
    // Whether the blocks keep one coefficient per source instead of one per link.
    bool coefficients_per_source() const { return blocks_.coefficients_per_source(); }

    unsigned members() const { return static_cast<unsigned>(first_target_.size() - 1); }
    // The targets of member m.
    Share targets(unsigned member) const { return {member, first_target_[member], first_target_[member + 1]}; }

    // A step's flow, flow[t] = the link flow into t: first prepare(score) on
    // the team, then each member's flow_into(member, ...) for its targets,
    // in any order and at once.
    void prepare(const double* score) const;
    void flow_into(unsigned member, const double* score, double* flow) const;
    // The same for every target, on the team.
    void flow_into(const double* score, double* flow) const;

private:
    void flow_unblocked(unsigned member, const double* score, double* flow) const;
    void flow_blocked(unsigned member, const double* score, double* flow) const;

    ThreadTeam& team_;
    std::vector<std::size_t> first_target_;  // per member, and the end
    std::vector<std::size_t> first_block_;   // blocked: per member, and the end, about as many links each
    bool blocked_ = false;
    SMat columns_;       // unblocked: am, each column in ascending source order
    LinkBlocks blocks_;  // blocked
    // With one coefficient per source, a step first multiplies each score by
    // it, the product each of the source's links would make.
    mutable TeamArray<double> product_;
};

}  // namespace quorl

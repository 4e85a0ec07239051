// The link flow of one ranking step: for every target t, the sum from 0.0 of
// coefficient x score[source] over t's in-links, in ascending source order
// and, for one source, in the links' stored order.
//
// Small collections keep am's own columns, each sorted by source. Once the
// scores outgrow the caches, the links are cut into blocks of sources
// (core/link_blocks.h), which add the same terms in the same order.
//
// The flow can be shared among the members of a thread team: each member owns
// a contiguous range of targets, about as many in-links each, and adds every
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
    // in any order, to be shared among `members`; the flow multiplies the
    // weights as they stand, or the coefficients make_coefficients makes of
    // them. Blocks hold 2^shift sources or more (block_shift); tests may
    // narrow the target steps. Built by the members one after another.
    explicit LinkFlow(SMat am, int shift = default_block_shift, int step_bits = 32, unsigned members = 1);
    // The same, shared among the team and built by it.
    LinkFlow(SMat am, ThreadTeam& team, int shift = default_block_shift, int step_bits = 32);

    // The sum of each source's weights over its out-links, in ascending
    // target order and, for one target, in the links' stored order.
    std::vector<double> out_weight_sums(ThreadTeam* team = nullptr) const;
    // Each weight w of a source s becomes its flow coefficient
    // alpha * (w / out_weight_sums[s]), or 0 where s is dangling.
    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha, ThreadTeam* team = nullptr);

    std::size_t blocks() const { return blocked_ ? blocks_.blocks : 1; }
    // Whether the blocks keep one coefficient per source instead of one per link.
    bool coefficients_per_source() const { return blocks_.coefficients_per_source(); }

    unsigned members() const { return static_cast<unsigned>(first_target_.size() - 1); }
    // The targets [first_target(m), first_target(m + 1)) of member m.
    std::size_t first_target(unsigned member) const { return first_target_[member]; }

    // flow[t] = the link flow into t, for every target.
    void flow_into(const double* score, double* flow) const;

    // Member m's part: for the one coefficient per source, products of the
    // sources in m's range, which every member must have made before any
    // flows; then the flow into the targets of m's range.
    void products(unsigned member, const double* score) const;
    void flow_into(unsigned member, const double* score, double* flow) const;

private:
    LinkFlow(SMat am, int shift, int step_bits, unsigned members, ThreadTeam* team);
    void flow_unblocked(unsigned member, const double* score, double* flow) const;
    void flow_blocked(unsigned member, const double* score, double* flow) const;

    std::vector<std::size_t> first_target_;  // per member, and the end
    std::vector<std::size_t> first_block_;   // blocked: per member, and the end, about as many links each
    bool blocked_ = false;
    SMat columns_;       // unblocked: am, each column in ascending source order
    LinkBlocks blocks_;  // blocked
    // With one coefficient per source, a step first multiplies each score by
    // it, the product each of the source's links would make.
    mutable std::vector<double> product_;
};

}  // namespace quorl

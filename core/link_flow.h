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

namespace quorl {

class LinkFlow {
public:
    // Takes am, each column holding a target's in-links with the flow
    // coefficient of each, in any order, to be shared among `members`. Blocks
    // hold 2^shift sources or more (block_shift); tests may narrow the target
    // steps.
    explicit LinkFlow(SMat am, int shift = default_block_shift, int step_bits = 32, unsigned members = 1);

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
    // Where a member's links start within a block: the place of its first
    // link, the target of the link before it, and the next long step.
    struct Split {
        std::size_t place;
        std::size_t target_before;
        std::size_t long_step;
    };

    void split_targets(const SMat& am, unsigned members);
    void split_blocks();
    void flow_unblocked(unsigned member, const double* score, double* flow) const;
    void flow_blocked(unsigned member, const double* score, double* flow) const;
    template <class Term>
    void add_block_flows(unsigned member, const double* per_source, double* flow, Term term) const;
    const Split& split(std::size_t block, unsigned member) const
    {
        return splits_[block * (first_target_.size()) + member];
    }

    std::vector<std::size_t> first_target_;  // per member, and the end
    std::vector<Split> splits_;              // per block, per member and the end
    bool blocked_ = false;
    SMat columns_;       // unblocked: am, each column in ascending source order
    LinkBlocks blocks_;  // blocked
    // With one coefficient per source, a step first multiplies each score by
    // it, the product each of the source's links would make.
    mutable std::vector<double> product_;
};

}  // namespace quorl

// The link flow of one ranking step: for every target t, the sum from 0.0 of
// coefficient x score[source] over t's in-links, in ascending source order
// and, for one source, in the links' stored order.
//
// Small collections keep am's own columns, each sorted by source. Once the
// scores outgrow the caches, the links are cut into blocks of sources
// (core/link_blocks.h), which add the same terms in the same order.
#pragma once

#include <cstddef>
#include <vector>

#include "core/link_blocks.h"
#include "core/smat.h"

namespace quorl {

class LinkFlow {
public:
    // Takes am, each column holding a target's in-links with the flow
    // coefficient of each, in any order. Blocks hold 2^shift sources or more
    // (block_shift); tests may narrow the target steps.
    explicit LinkFlow(SMat am, int shift = default_block_shift, int step_bits = 32);

    std::size_t blocks() const { return blocked_ ? blocks_.blocks : 1; }
    // Whether the blocks keep one coefficient per source instead of one per link.
    bool coefficients_per_source() const { return blocks_.coefficients_per_source(); }

    // flow[t] = the link flow into t, for every target.
    void flow_into(const double* score, double* flow) const;

private:
    void flow_unblocked(const double* score, double* flow) const;
    void flow_blocked(const double* score, double* flow) const;

    bool blocked_ = false;
    SMat columns_;       // unblocked: am, each column in ascending source order
    LinkBlocks blocks_;  // blocked
    // With one coefficient per source, a step first multiplies each score by
    // it, the product each of the source's links would make.
    mutable std::vector<double> product_;
};

}  // namespace quorl

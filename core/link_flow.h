// The link flow of one ranking step: for every target t, the sum from 0.0 of
// coefficient x score[source] over t's in-links, in ascending source order.
//
// The scores a step reads are scattered over the whole score vector. When it
// is larger than the caches, the sources are cut into blocks whose scores do
// fit, and the links are stored block by block: each block lists the links
// from its own sources, each with its target, in target order and within a
// target in source order. The blocks are taken in ascending order and each
// adds onto what the blocks before it left, so every target still receives
// exactly the same additions in the same order.
//
// A link of a block takes one 32-bit word beside its coefficient: the low
// bits hold its source within the block, the high bits how far its target
// lies past the previous link's. A step too long for them is marked as such
// and the target is kept aside with the link's place, so that the links
// between two long steps need no test of their own. Where each source gives
// all its links one coefficient, the links keep only their words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/smat.h"

namespace quorl {

// Blocks of 2^15 sources: their scores take 256 KiB, which stay in a core's
// second-level cache beside the links streaming past.
inline constexpr int default_block_shift = 15;

class LinkFlow {
public:
    // am holds, per target column, its in-links and the flow coefficient of
    // each, in any order: the flow takes them in ascending source order, the
    // links from one source in their stored order. Unblocked, am's columns are
    // sorted so. When the links are cut into blocks, they move into the
    // blocks, where each target's links are sorted, and am keeps only its
    // shape and column starts. Blocks hold 2^block_shift sources; tests may
    // narrow the target steps.
    explicit LinkFlow(SMat& am, int block_shift = default_block_shift, int step_bits = 32);

    std::size_t blocks() const { return blocks_; }
    // Whether the blocks keep one coefficient per source instead of one per link.
    bool coefficients_per_source() const { return !source_coefficient_.empty(); }

    // flow[t] = the link flow into t, for every target.
    void flow_into(const double* score, double* flow) const;

private:
    // The bits of a link's word that hold its source within its block.
    std::uint32_t source_bits() const { return (std::uint32_t{1} << shift_) - 1; }
    void cut_into_blocks(SMat& am);
    void sort_sources_within_targets();
    void insert_link(std::size_t first, std::size_t e);
    void sort_target_links(std::size_t first, std::size_t end);
    bool one_coefficient_per_source(const SMat& am);
    void flow_unblocked(const double* score, double* flow) const;
    void flow_blocked(const double* score, double* flow) const;
    template <class Term>
    void add_block_flows(const double* per_source, double* flow, Term term) const;

    const SMat& am_;
    std::size_t n_;
    std::size_t blocks_ = 1;
    // With blocks: sources per block 2^shift_; a target step of long_step
    // or more is a long one.
    int shift_ = 0;
    std::uint32_t long_step_ = 0;
    // The first link of each block (and the end of the last), each link's
    // word and coefficient, and the places and targets of the long steps in
    // link order (the places end with the number of links).
    std::vector<std::size_t> block_start_;
    std::vector<std::uint32_t> word_;
    std::vector<double> coefficient_;
    std::vector<std::size_t> long_step_place_;
    std::vector<std::uint32_t> long_step_target_;
    // Where every link of each source carries the same coefficient, as in a
    // collection of unweighted links, the links keep none of their own: a
    // step first multiplies each score by its source's coefficient, the
    // product each of its links would make, into `product_`.
    std::vector<double> source_coefficient_;
    mutable std::vector<double> product_;
};

}  // namespace quorl

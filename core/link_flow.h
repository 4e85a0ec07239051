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
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/smat.h"

namespace quorl {

// Blocks of 2^17 sources: their scores take 1 MiB.
inline constexpr int default_block_shift = 17;

class LinkFlow {
public:
    // am holds, per target column, its in-links in ascending source order
    // and the flow coefficient of each. When the links are cut into blocks,
    // they move into the blocks and am keeps only its shape and column starts.
    explicit LinkFlow(SMat& am, int block_shift = default_block_shift);

    std::size_t blocks() const { return blocks_; }

    // flow[t] = the link flow into t, for every target.
    void flow_into(const double* score, double* flow) const;

private:
    void cut_into_blocks(SMat& am, int shift);
    void flow_unblocked(const double* score, double* flow) const;
    void flow_blocked(const double* score, double* flow) const;

    const SMat& am_;
    std::size_t n_;
    std::size_t blocks_ = 1;
    // With blocks: the first link of each block (and the end of the last),
    // and per link its source, target and coefficient.
    std::vector<std::size_t> block_start_;
    std::vector<std::uint32_t> source_;
    std::vector<std::uint32_t> target_;
    std::vector<double> coefficient_;
};

}  // namespace quorl

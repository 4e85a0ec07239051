// The links of am laid out in blocks of sources, for the link flow of a
// ranking step (core/link_flow.h).
//
// The scores a step reads are scattered over the whole score vector. When it
// is larger than the caches, the sources are cut into blocks whose scores do
// fit, and the links are stored block by block: each block lists the links
// from its own sources, in target order and within a target in source order.
// The flow takes the blocks in ascending order and each adds onto what the
// blocks before it left, so every target still receives the same additions in
// the same order as over am's columns.
//
// A link takes one 32-bit word beside its coefficient: the low `shift` bits
// hold its source within the block, the high bits how far its target lies
// past the previous link's in the block (from target 0 for a block's first
// link). A step too long for its bits is written as `long_step` and the target
// is kept aside with the link's place, so that the links between two long
// steps need no test of their own. Where each source gives all its links one
// coefficient, the links keep only their words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/smat.h"

namespace quorl {

// Blocks of 2^15 sources: their scores take 256 KiB, which stay in a core's
// second-level cache beside the links streaming past.
inline constexpr int default_block_shift = 15;

// The flow asks for each link's score this many links ahead, which hides most
// of the wait for memory. The words end with this many zero words, so that it
// needs no bound check: a zero word names its block's first source.
inline constexpr std::size_t prefetch_distance = 64;

struct LinkBlocks {
    std::size_t n = 0;             // resources
    std::size_t blocks = 0;
    int shift = 0;                 // block b holds the sources b << shift to ((b + 1) << shift) - 1
    std::uint32_t long_step = 0;   // a target step of this or more is kept aside

    std::vector<std::size_t> block_start;       // the first link of each block, and the end of the last
    std::vector<std::uint32_t> word;            // per link, then prefetch_distance zero words
    std::vector<double> coefficient;            // per link; empty where source_coefficient holds them
    std::vector<std::size_t> long_step_place;   // the links with long steps, then the number of links
    std::vector<std::uint32_t> long_step_target;
    std::vector<double> source_coefficient;     // per source, where each gives all its links one

    // The bits of a word that hold its source within its block.
    std::uint32_t source_bits() const { return (std::uint32_t{1} << shift) - 1; }
    bool coefficients_per_source() const { return !source_coefficient.empty(); }
};

// The shift of blocks for n resources and `links` links, starting from blocks
// of 2^shift sources; 0 where one block serves best.
int block_shift(std::size_t n, std::size_t links, int shift);

// Moves the links of am (its columns: each target's in-links with their flow
// coefficients, in any order) into blocks of 2^shift sources, shift coming
// from block_shift. `step_bits` narrows the target steps, for the tests.
LinkBlocks cut_into_blocks(SMat am, int shift, int step_bits = 32);

}  // namespace quorl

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
// weight, the links keep only their words.
//
// The blocks can be built by the members of a thread team, each from the
// links into its own range of targets: a block's links from one member's
// targets lie together, after those of the members before it, so every
// member writes its own places, and the blocks are the same bits whoever
// builds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/failure.h"
#include "core/smat.h"
#include "core/thread_team.h"

namespace quorl {

// Blocks of 2^15 sources: their scores take 256 KiB, which stay in a core's
// second-level cache beside the links streaming past.
inline constexpr int default_block_shift = 15;

// The flow asks for each link's score this many links ahead, which hides most
// of the wait for memory. The words end with this many zero words, so that it
// needs no bound check: a zero word names its block's first source.
inline constexpr std::size_t prefetch_distance = 64;

// Where one member's links begin within a block: the place of its first
// link, the target of the link before it (0 at the block's start) and the
// first long step at or after that place.
struct BlockSplit {
    std::size_t place = 0;
    std::size_t target_before = 0;
    std::size_t long_step = 0;
};

struct LinkBlocks {
    std::size_t n = 0;             // resources
    std::size_t blocks = 0;
    int shift = 0;                 // block b holds the sources b << shift to ((b + 1) << shift) - 1
    std::uint32_t long_step = 0;   // a target step of this or more is kept aside

    std::vector<std::size_t> block_start;       // the first link of each block, and the end of the last
    TeamArray<std::uint32_t> word;              // per link, then prefetch_distance zero words
    TeamArray<double> coefficient;              // per link; empty where source_coefficient holds them
    std::vector<std::size_t> long_step_place;   // the links with long steps, then the number of links
    std::vector<std::uint32_t> long_step_target;
    std::vector<double> source_coefficient;     // per source, where each gives all its links one
    unsigned members = 1;                       // who built the blocks, each from its own targets
    std::vector<BlockSplit> split;              // per block: per member, then the block's end

    // The bits of a word that hold its source within its block.
    std::uint32_t source_bits() const { return (std::uint32_t{1} << shift) - 1; }
    bool coefficients_per_source() const { return !source_coefficient.empty(); }
    // Where member m's links in block b begin; member `members` holds the block's end.
    const BlockSplit& split_at(std::size_t block, unsigned member) const
    {
        return split[block * (members + 1) + member];
    }
};

// The shift of blocks for n resources and `links` links, starting from blocks
// of 2^shift sources; 0 where one block serves best.
int block_shift(std::size_t n, std::size_t links, int shift);

// Moves the links of am (its columns: each target's in-links with their
// weights, in any order) into blocks of 2^shift sources, shift coming from
// block_shift. Member m of `first_target.size() - 1` takes the targets
// [first_target[m], first_target[m + 1]); the members run on `team`, which
// has that many, or one after another where there is none. `step_bits`
// narrows the target steps, for the tests.
LinkBlocks cut_into_blocks(SMat am, int shift, int step_bits, std::span<const std::size_t> first_target,
                           ThreadTeam* team);

}  // namespace quorl

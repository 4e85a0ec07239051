// The links of am laid out in blocks of sources, for the link flow of a
// ranking step (core/link_flow.h); teleport's Gram products use the same
// layout for a copy of rm, its rows the sources and its columns the targets.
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

#include <algorithm>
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
    std::size_t n = 0;             // sources: am's rows
    std::size_t blocks = 0;
    int shift = 0;                 // block b holds the sources b << shift to ((b + 1) << shift) - 1
    std::uint32_t long_step = 0;   // a target step of this or more is kept aside

    std::vector<std::size_t> block_start;       // the first link of each block, and the end of the last
    TeamArray<std::uint32_t> word;              // per link, then prefetch_distance zero words
    TeamArray<double> coefficient;              // per link; empty where source_coefficient holds them
    std::vector<std::size_t> long_step_place;   // the links with long steps, then the number of links
    std::vector<std::uint32_t> long_step_target;
    TeamArray<double> source_coefficient;       // per source, where each gives all its links one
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

// Where every link of each source carries the same weight bit for bit, that
// weight per source (0 for a source without links); else nothing. Shared
// among `members` of `team`, each taking its share of the links.
TeamArray<double> one_weight_per_source(const SMat& am, ThreadTeam& team, unsigned members);

// The shift of blocks for n resources and `links` links, starting from blocks
// of 2^shift sources; 0 where one block serves best.
int block_shift(std::size_t n, std::size_t links, int shift);

// Moves the links of am (its columns: each target's in-links with their
// weights, in any order; its rows the sources) into blocks of 2^shift
// sources, shift coming from block_shift. Member m of
// `first_target.size() - 1` takes the targets [first_target[m],
// first_target[m + 1]); the members run on `team`. `step_bits` narrows the
// target steps, for the tests.
LinkBlocks cut_into_blocks(SMat am, int shift, int step_bits, std::span<const std::size_t> first_target,
                           ThreadTeam& team);

// The same for a matrix of at least one row that stays as it is: its entries
// are copied into the blocks, each with its value as its coefficient, and
// the targets' steps have all 32 bits.
LinkBlocks copy_into_blocks(const SMat& a, int shift, std::span<const std::size_t> first_target, ThreadTeam& team);

// Splits the blocks among `members`, about as many links each: member m
// takes the blocks [split[m], split[m + 1]).
std::vector<std::size_t> split_blocks_by_links(const LinkBlocks& blocks, unsigned members);

// Calls visit(e, target, word) for every link e of the parts of members
// [first_member, end_member) in block b, in their stored order. Each word's
// high bits step the target on from the link before; a long step's target
// comes from long_step_target instead.
template <class Visit>
void for_each_link_in_parts(const LinkBlocks& blocks, std::size_t b, unsigned first_member, unsigned end_member,
                            Visit visit)
{
    const std::uint32_t* word = blocks.word.data();
    const BlockSplit& from = blocks.split_at(b, first_member);
    std::size_t next_long = from.long_step;
    std::size_t target = from.target_before;
    std::size_t e = from.place;
    const std::size_t end = blocks.split_at(b, end_member).place;
    while (e < end) {
        const std::size_t stop = std::min(blocks.long_step_place[next_long], end);
        for (; e < stop; ++e) {
            const std::uint32_t w = word[e];
            target += w >> blocks.shift;
            visit(e, target, w);
        }
        if (e == end) break;
        target = blocks.long_step_target[next_long++];
        visit(e, target, word[e]);
        ++e;
    }
}

// The same for every link of block b: every member's part, one after another.
template <class Visit>
void for_each_link_in_block(const LinkBlocks& blocks, std::size_t b, Visit visit)
{
    for_each_link_in_parts(blocks, b, 0, blocks.members, visit);
}

// flow[t] = the sum over t's links, block by block, of term(e, the block's
// part of per_source, the word of link e), each added in its turn, for the
// targets [first_target, end_target) of `member`: in each block, its links
// from split_at(b, member) to split_at(b, member + 1). The inner loop runs
// from one long step to the next (long_step_place ends with the number of
// links) and tests nothing but its end.
template <class Term>
void add_block_flows(const LinkBlocks& blocks, unsigned member, std::size_t first_target, std::size_t end_target,
                     const double* per_source, double* flow, Term term)
{
    std::fill(flow + first_target, flow + end_target, 0.0);
    const std::uint32_t* word = blocks.word.data();
    const std::size_t* long_step_place = blocks.long_step_place.data();
    const std::uint32_t* long_step_target = blocks.long_step_target.data();
    const std::uint32_t source_mask = blocks.source_bits();
    const int shift = blocks.shift;
    for (std::size_t b = 0; b < blocks.blocks; ++b) {
        const double* block_values = per_source + (b << shift);
        const BlockSplit& from = blocks.split_at(b, member);
        std::size_t e = from.place;              // the next link
        std::size_t next_long = from.long_step;  // the next long step
        std::size_t target = from.target_before;
        const std::size_t end = blocks.split_at(b, member + 1).place;
        while (e < end) {
            const std::size_t stop = std::min(long_step_place[next_long], end);
#pragma GCC unroll 4
            for (; e < stop; ++e) {
                const std::uint32_t w = word[e];
                target += w >> shift;
                __builtin_prefetch(&block_values[word[e + prefetch_distance] & source_mask]);
                flow[target] = term(e, block_values, w) + flow[target];
            }
            if (e == end) break;
            target = long_step_target[next_long++];
            flow[target] = term(e, block_values, word[e]) + flow[target];
            ++e;
        }
    }
}

}  // namespace quorl

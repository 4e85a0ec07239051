#include "core/link_flow.h"

#include <algorithm>

#include "core/failure.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

// flow[t] = the sum over t's links, block by block, of term(e, the block's
// part of per_source, the word of link e), each added in its turn, for the
// targets of one member: in each block, its links from split(b, member) to
// split(b, member + 1). Each word's high bits step the target on from the
// link before; a long step's target comes from long_step_target instead, so
// the inner loop runs from one long step to the next (long_step_place ends
// with the number of links) and tests nothing but its end.
template <class Term>
void LinkFlow::add_block_flows(unsigned member, const double* per_source, double* flow, Term term) const
{
    const LinkBlocks& blocks = blocks_;
    std::fill(flow + first_target_[member], flow + first_target_[member + 1], 0.0);
    const std::uint32_t* word = blocks.word.data();
    const std::size_t* long_step_place = blocks.long_step_place.data();
    const std::uint32_t* long_step_target = blocks.long_step_target.data();
    const std::uint32_t source_mask = blocks.source_bits();
    const int shift = blocks.shift;
    for (std::size_t b = 0; b < blocks.blocks; ++b) {
        const double* block_values = per_source + (b << shift);
        const Split& from = split(b, member);
        std::size_t e = from.place;                  // the next link
        std::size_t next_long = from.long_step;      // the next long step
        std::size_t target = from.target_before;
        const std::size_t end = split(b, member + 1).place;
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

LinkFlow::LinkFlow(SMat am, int wanted_shift, int step_bits, unsigned members)
{
    split_targets(am, std::max(members, 1u));
    const int shift = block_shift(index(am.cols), am.value.size(), wanted_shift);
    if (shift == 0) {
        sort_columns_by_row(am);
        columns_ = std::move(am);
        return;
    }
    blocked_ = true;
    blocks_ = cut_into_blocks(std::move(am), shift, step_bits);
    split_blocks();
    if (blocks_.coefficients_per_source()) product_ = allocate_array<double>(blocks_.n);
}

// The members get about as many links each.
void LinkFlow::split_targets(const SMat& am, unsigned members)
{
    first_target_ = split_by_entries(am.pointr, members);
}

// Where each member's targets begin within each block. A block's links are
// in target order, so the first member's start at the block's start and the
// others' are found by walking the block's links once, which only a team
// needs.
void LinkFlow::split_blocks()
{
    const LinkBlocks& blocks = blocks_;
    const unsigned count = members();
    splits_ = with_memory_report([&] { return std::vector<Split>(blocks.blocks * (count + 1)); });
    const std::size_t* long_step_place = blocks.long_step_place.data();
    const std::size_t long_steps = blocks.long_step_target.size();
    for (std::size_t b = 0; b < blocks.blocks; ++b) {
        const std::size_t first = blocks.block_start[b], end = blocks.block_start[b + 1];
        std::size_t e = first;
        std::size_t target = 0;  // of the link before e
        auto next_long = static_cast<std::size_t>(
            std::lower_bound(long_step_place, long_step_place + long_steps, first) - long_step_place);
        for (unsigned m = 0; m < count; ++m) {
            while (e < end) {
                const bool long_step = long_step_place[next_long] == e;
                const std::size_t next =
                    long_step ? blocks.long_step_target[next_long] : target + (blocks.word[e] >> blocks.shift);
                if (next >= first_target_[m]) break;
                next_long += long_step ? 1 : 0;
                target = next;
                ++e;
            }
            splits_[b * (count + 1) + m] = {e, target, next_long};
        }
        splits_[b * (count + 1) + count] = {end, 0, 0};
    }
}

void LinkFlow::flow_into(const double* score, double* flow) const
{
    for (unsigned m = 0; m < members(); ++m) products(m, score);
    for (unsigned m = 0; m < members(); ++m) flow_into(m, score, flow);
}

void LinkFlow::products(unsigned member, const double* score) const
{
    if (!blocked_ || !blocks_.coefficients_per_source()) return;
    const std::size_t first = share_start(blocks_.n, member, members());
    const std::size_t end = share_start(blocks_.n, member + 1, members());
    for (std::size_t s = first; s < end; ++s) product_[s] = blocks_.source_coefficient[s] * score[s];
}

void LinkFlow::flow_into(unsigned member, const double* score, double* flow) const
{
    if (blocked_) flow_blocked(member, score, flow);
    else flow_unblocked(member, score, flow);
}

void LinkFlow::flow_unblocked(unsigned member, const double* score, double* flow) const
{
    const std::int64_t* start = columns_.pointr.data();
    const std::int64_t* source = columns_.rowind.data();
    const double* coefficient = columns_.value.data();
    const std::size_t links = columns_.value.size();
    for (std::size_t t = first_target_[member]; t < first_target_[member + 1]; ++t) {
        double sum = 0.0;
        for (auto e = index(start[t]); e < index(start[t + 1]); ++e) {
            if (e + prefetch_distance < links) __builtin_prefetch(&score[source[e + prefetch_distance]]);
            sum = coefficient[e] * score[source[e]] + sum;
        }
        flow[t] = sum;
    }
}

void LinkFlow::flow_blocked(unsigned member, const double* score, double* flow) const
{
    const std::uint32_t source_mask = blocks_.source_bits();
    if (!blocks_.coefficients_per_source()) {
        const double* coefficient = blocks_.coefficient.data();
        add_block_flows(member, score, flow, [=](std::size_t e, const double* block_score, std::uint32_t w) {
            return coefficient[e] * block_score[w & source_mask];
        });
        return;
    }
    add_block_flows(member, product_.data(), flow, [=](std::size_t, const double* block_product, std::uint32_t w) {
        return block_product[w & source_mask];
    });
}

}  // namespace quorl

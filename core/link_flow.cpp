#include "core/link_flow.h"

#include <algorithm>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// flow[t] = the sum over t's links, block by block, of term(e, the block's
// part of per_source, the word of link e), each added in its turn. Each
// word's high bits step the target on from the link before; a long step's
// target comes from long_step_target instead, so the inner loop runs from one
// long step to the next (long_step_place ends with the number of links) and
// tests nothing but its end.
template <class Term>
void add_block_flows(const LinkBlocks& blocks, const double* per_source, double* flow, Term term)
{
    std::fill(flow, flow + blocks.n, 0.0);
    const std::uint32_t* word = blocks.word.data();
    const std::size_t* long_step_place = blocks.long_step_place.data();
    const std::uint32_t* long_step_target = blocks.long_step_target.data();
    const std::uint32_t source_mask = blocks.source_bits();
    const int shift = blocks.shift;
    std::size_t e = 0;          // the next link
    std::size_t next_long = 0;  // the next long step
    for (std::size_t b = 0; b < blocks.blocks; ++b) {
        const double* block_values = per_source + (b << shift);
        const std::size_t end = blocks.block_start[b + 1];
        std::size_t target = 0;
        while (true) {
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

}  // namespace

LinkFlow::LinkFlow(SMat am, int wanted_shift, int step_bits)
{
    const int shift = block_shift(index(am.cols), am.value.size(), wanted_shift);
    if (shift == 0) {
        sort_columns_by_row(am);
        columns_ = std::move(am);
        return;
    }
    blocked_ = true;
    blocks_ = cut_into_blocks(std::move(am), shift, step_bits);
    if (blocks_.coefficients_per_source()) product_ = allocate_array<double>(blocks_.n);
}

void LinkFlow::flow_into(const double* score, double* flow) const
{
    if (blocked_) flow_blocked(score, flow);
    else flow_unblocked(score, flow);
}

void LinkFlow::flow_unblocked(const double* score, double* flow) const
{
    const std::int64_t* start = columns_.pointr.data();
    const std::int64_t* source = columns_.rowind.data();
    const double* coefficient = columns_.value.data();
    const std::size_t links = columns_.value.size();
    for (std::size_t t = 0; t < index(columns_.cols); ++t) {
        double sum = 0.0;
        for (auto e = index(start[t]); e < index(start[t + 1]); ++e) {
            if (e + prefetch_distance < links) __builtin_prefetch(&score[source[e + prefetch_distance]]);
            sum = coefficient[e] * score[source[e]] + sum;
        }
        flow[t] = sum;
    }
}

void LinkFlow::flow_blocked(const double* score, double* flow) const
{
    const std::uint32_t source_mask = blocks_.source_bits();
    if (!blocks_.coefficients_per_source()) {
        const double* coefficient = blocks_.coefficient.data();
        add_block_flows(blocks_, score, flow, [=](std::size_t e, const double* block_score, std::uint32_t w) {
            return coefficient[e] * block_score[w & source_mask];
        });
        return;
    }
    for (std::size_t s = 0; s < blocks_.n; ++s) product_[s] = blocks_.source_coefficient[s] * score[s];
    add_block_flows(blocks_, product_.data(), flow, [=](std::size_t, const double* block_product, std::uint32_t w) {
        return block_product[w & source_mask];
    });
}

}  // namespace quorl

#include "core/link_flow.h"

#include <algorithm>
#include <limits>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// Each link's score is asked for this many links ahead, which hides most of
// the wait for memory.
constexpr std::size_t prefetch_distance = 64;

// One block when the scores fit the cache anyway or the indices need more than
// 32 bits. Otherwise blocks of 2^shift sources, as many as the score vector
// needs, but no more than four per link per resource. A block's links add into
// the flow in ascending target order; while a block holds a good fraction as
// many links as there are resources, that is one sweep over the flow which
// the cache fetches ahead, but sparser blocks would wait on every target.
// Returns the shift, or 0 for one block.
int block_shift(std::size_t n, std::size_t links, int shift)
{
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    if (shift <= 0 || n == 0 || n >= limit || links >= limit) return 0;
    const std::size_t links_per_resource = links / n;
    if (links_per_resource < 2) return 0;
    while (((n - 1) >> shift) + 1 > 4 * links_per_resource) ++shift;
    return ((n - 1) >> shift) + 1 > 1 ? shift : 0;
}

}  // namespace

LinkFlow::LinkFlow(SMat& am, int shift, int step_bits) : am_(am), n_(index(am.cols))
{
    shift_ = block_shift(n_, am.value.size(), shift);
    if (shift_ == 0) return;
    blocks_ = ((n_ - 1) >> shift_) + 1;
    long_step_ = (std::uint32_t{1} << std::clamp(step_bits, 1, 32 - shift_)) - 1;
    cut_into_blocks(am);
}

void LinkFlow::cut_into_blocks(SMat& am)
{
    const std::size_t links = am.value.size();
    auto block_of = [&](std::size_t e) { return index(am.rowind[e]) >> shift_; };

    // Walking the columns in order appends each block's links in target order
    // and, within a target, in source order. visit(e, b, t) sees each link e
    // of block b and target t in that order.
    auto for_each_link = [&](auto visit) {
        for (std::size_t t = 0; t < n_; ++t)
            for (auto e = index(am.pointr[t]); e < index(am.pointr[t + 1]); ++e) visit(e, block_of(e), t);
    };
    // Calls step(e, b, place, gap, t) for each link e of block b and target
    // t, with its place in the blocks and the step from its block's previous
    // target (from 0 for a block's first link).
    auto for_each_step = [&](auto step) {
        auto next_place = allocate_array<std::size_t>(blocks_);
        std::copy(block_start_.begin(), block_start_.end() - 1, next_place.begin());
        auto last_target = allocate_array<std::size_t>(blocks_);
        for_each_link([&](std::size_t e, std::size_t b, std::size_t t) {
            step(e, b, next_place[b]++, t - last_target[b], t);
            last_target[b] = t;
        });
    };

    // Count each block's links and long steps, then turn the counts into starts.
    block_start_ = allocate_array<std::size_t>(blocks_ + 1);
    auto long_steps = allocate_array<std::size_t>(blocks_ + 1);
    {
        auto last_target = allocate_array<std::size_t>(blocks_);
        for_each_link([&](std::size_t, std::size_t b, std::size_t t) {
            ++block_start_[b + 1];
            if (t - last_target[b] >= long_step_) ++long_steps[b + 1];
            last_target[b] = t;
        });
    }
    for (std::size_t b = 0; b < blocks_; ++b) {
        block_start_[b + 1] += block_start_[b];
        long_steps[b + 1] += long_steps[b];
    }

    // Each array is released as soon as it has moved, so that only one is
    // ever held twice; the sources, which say where each link goes, move last.
    coefficient_ = allocate_array<double>(links);
    for_each_step([&](std::size_t e, std::size_t, std::size_t place, std::size_t, std::size_t) {
        coefficient_[place] = am.value[e];
    });
    std::vector<double>().swap(am.value);
    // Zero words past the end let the last links ask for scores ahead
    // without a bound check; they point at the last block's first score.
    word_ = allocate_array<std::uint32_t>(links + prefetch_distance);
    long_step_target_ = allocate_array<std::uint32_t>(long_steps[blocks_]);
    long_step_place_ = allocate_array<std::size_t>(long_steps[blocks_] + 1);
    long_step_place_[long_steps[blocks_]] = links;
    const std::uint32_t source_mask = (std::uint32_t{1} << shift_) - 1;
    for_each_step([&](std::size_t e, std::size_t b, std::size_t place, std::size_t gap, std::size_t t) {
        std::uint32_t step = static_cast<std::uint32_t>(std::min<std::size_t>(gap, long_step_));
        if (step == long_step_) {
            long_step_place_[long_steps[b]] = place;
            long_step_target_[long_steps[b]++] = static_cast<std::uint32_t>(t);
        }
        word_[place] = (step << shift_) | (static_cast<std::uint32_t>(am.rowind[e]) & source_mask);
    });
    std::vector<std::int64_t>().swap(am.rowind);
}

void LinkFlow::flow_into(const double* score, double* flow) const
{
    if (blocks_ == 1) flow_unblocked(score, flow);
    else flow_blocked(score, flow);
}

void LinkFlow::flow_unblocked(const double* score, double* flow) const
{
    const std::int64_t* start = am_.pointr.data();
    const std::int64_t* source = am_.rowind.data();
    const double* coefficient = am_.value.data();
    const std::size_t links = am_.value.size();
    for (std::size_t t = 0; t < n_; ++t) {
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
    std::fill(flow, flow + n_, 0.0);
    const std::uint32_t* word = word_.data();
    const double* coefficient = coefficient_.data();
    const std::size_t* long_step_place = long_step_place_.data();
    const std::uint32_t* long_step_target = long_step_target_.data();
    const std::uint32_t source_mask = (std::uint32_t{1} << shift_) - 1;
    const int shift = shift_;
    std::size_t e = 0;
    for (std::size_t b = 0; b < blocks_; ++b) {
        const double* block_score = score + (b << shift);
        const std::size_t end = block_start_[b + 1];
        std::size_t target = 0;
        while (true) {
            // The links up to the next long step, or to the block's end, step
            // from target to target by their words alone.
            const std::size_t stop = std::min(*long_step_place, end);
#pragma GCC unroll 4
            for (; e < stop; ++e) {
                const std::uint32_t w = word[e];
                target += w >> shift;
                __builtin_prefetch(&block_score[word[e + prefetch_distance] & source_mask]);
                flow[target] = coefficient[e] * block_score[w & source_mask] + flow[target];
            }
            if (e == end) break;
            target = *long_step_target++;
            ++long_step_place;
            flow[target] = coefficient[e] * block_score[word[e] & source_mask] + flow[target];
            ++e;
        }
    }
}

}  // namespace quorl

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
// needs, but no more than the links per resource: each block walks the scores
// it adds to once, which only pays while a block holds about as many links as
// there are resources. Returns the shift, or 0 for one block.
int block_shift(std::size_t n, std::size_t links, int shift)
{
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    if (shift <= 0 || n == 0 || n >= limit || links >= limit) return 0;
    const std::size_t most = links / n;
    if (most < 2) return 0;
    while (((n - 1) >> shift) + 1 > most) ++shift;
    return ((n - 1) >> shift) + 1 > 1 ? shift : 0;
}

}  // namespace

LinkFlow::LinkFlow(SMat& am, int shift) : am_(am), n_(index(am.cols))
{
    shift = block_shift(n_, am.value.size(), shift);
    if (shift == 0) return;
    blocks_ = ((n_ - 1) >> shift) + 1;
    cut_into_blocks(am, shift);
}

void LinkFlow::cut_into_blocks(SMat& am, int shift)
{
    const std::size_t links = am.value.size();
    auto block_of = [&](std::size_t e) { return index(am.rowind[e]) >> shift; };

    block_start_ = allocate_array<std::size_t>(blocks_ + 1);
    for (std::size_t e = 0; e < links; ++e) ++block_start_[block_of(e) + 1];
    for (std::size_t b = 0; b < blocks_; ++b) block_start_[b + 1] += block_start_[b];

    // Walking the columns in order appends each block's links in target order
    // and, within a target, in source order. Each array is released as soon
    // as it has moved, so that only one is ever held twice; the sources, which
    // say where each link goes, move last.
    auto place_each_link = [&](auto move) {
        auto next_place = allocate_array<std::size_t>(blocks_);
        std::copy(block_start_.begin(), block_start_.end() - 1, next_place.begin());
        for (std::size_t t = 0; t < n_; ++t)
            for (auto e = index(am.pointr[t]); e < index(am.pointr[t + 1]); ++e) move(e, next_place[block_of(e)]++, t);
    };
    coefficient_ = allocate_array<double>(links);
    place_each_link([&](std::size_t from, std::size_t to, std::size_t) { coefficient_[to] = am.value[from]; });
    std::vector<double>().swap(am.value);
    source_ = allocate_array<std::uint32_t>(links);
    target_ = allocate_array<std::uint32_t>(links);
    place_each_link([&](std::size_t from, std::size_t to, std::size_t t) {
        source_[to] = static_cast<std::uint32_t>(am.rowind[from]);
        target_[to] = static_cast<std::uint32_t>(t);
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
    const std::uint32_t* source = source_.data();
    const std::uint32_t* target = target_.data();
    const double* coefficient = coefficient_.data();
    for (std::size_t b = 0; b < blocks_; ++b) {
        const std::size_t end = block_start_[b + 1];
        for (std::size_t e = block_start_[b]; e < end; ++e) {
            if (e + prefetch_distance < end) __builtin_prefetch(&score[source[e + prefetch_distance]]);
            flow[target[e]] = coefficient[e] * score[source[e]] + flow[target[e]];
        }
    }
}

}  // namespace quorl

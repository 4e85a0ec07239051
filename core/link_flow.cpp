#include "core/link_flow.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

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
    if (shift_ == 0) {
        sort_columns_by_row(am);
        return;
    }
    blocks_ = ((n_ - 1) >> shift_) + 1;
    long_step_ = (std::uint32_t{1} << std::clamp(step_bits, 1, 32 - shift_)) - 1;
    cut_into_blocks(am);
    sort_sources_within_targets();
}

void LinkFlow::cut_into_blocks(SMat& am)
{
    const std::size_t links = am.value.size();
    auto block_of = [&](std::size_t e) { return index(am.rowind[e]) >> shift_; };

    // Walking the columns in order appends each block's links in target order
    // and, within a target, in stored order, to be sorted by source once all
    // have moved. visit(e, b, t) sees each link e of block b and target t in
    // that order.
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
    if (!one_coefficient_per_source(am)) {
        coefficient_ = allocate_array<double>(links);
        for_each_step([&](std::size_t e, std::size_t, std::size_t place, std::size_t, std::size_t) {
            coefficient_[place] = am.value[e];
        });
    }
    std::vector<double>().swap(am.value);
    // Zero words past the end let the last links ask for scores ahead
    // without a bound check; they point at the last block's first score.
    word_ = allocate_array<std::uint32_t>(links + prefetch_distance);
    long_step_target_ = allocate_array<std::uint32_t>(long_steps[blocks_]);
    long_step_place_ = allocate_array<std::size_t>(long_steps[blocks_] + 1);
    long_step_place_[long_steps[blocks_]] = links;
    const std::uint32_t source_mask = source_bits();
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

// Whether every link of each source carries the same coefficient, bit for
// bit; if so, keeps it per source (0 for a source without links).
bool LinkFlow::one_coefficient_per_source(const SMat& am)
{
    auto coefficient = allocate_array<double>(n_);
    auto seen = allocate_array<char>(n_);
    for (std::size_t e = 0; e < am.value.size(); ++e) {
        const auto s = index(am.rowind[e]);
        if (!seen[s]) {
            seen[s] = 1;
            coefficient[s] = am.value[e];
        } else if (std::bit_cast<std::uint64_t>(coefficient[s]) != std::bit_cast<std::uint64_t>(am.value[e])) {
            return false;
        }
    }
    source_coefficient_ = std::move(coefficient);
    product_ = allocate_array<double>(n_);
    return true;
}

// Within a block the links of one target sit together in their stored order,
// those after the first with a step of 0; sorting them there, rather than
// whole columns before they are cut, leaves little to sort, as a column's
// links spread over the blocks. Each link that comes below the one before it
// is inserted back among its target's links; a target with more links than
// an insertion suits is sorted at once.
void LinkFlow::sort_sources_within_targets()
{
    constexpr std::size_t insertion_limit = 32;
    const std::uint32_t source_mask = source_bits();
    for (std::size_t b = 0; b < blocks_; ++b) {
        const std::size_t end = block_start_[b + 1];
        std::size_t first = block_start_[b];  // the current target's first link
        for (std::size_t e = first + 1; e < end; ++e) {
            if ((word_[e] >> shift_) != 0) {
                first = e;
            } else if ((word_[e] & source_mask) < (word_[e - 1] & source_mask)) {
                if (e - first < insertion_limit) {
                    insert_link(first, e);
                    continue;
                }
                std::size_t last = e + 1;
                while (last < end && (word_[last] >> shift_) == 0) ++last;
                sort_target_links(first, last);
                e = last - 1;
            }
        }
    }
}

// Moves link e back among the links from `first` on, which are in order,
// past every link with a higher source. Only the sources and coefficients
// (where the links have their own) move: the step to the target stays with
// the first place.
void LinkFlow::insert_link(std::size_t first, std::size_t e)
{
    const std::uint32_t source_mask = source_bits();
    const bool own_coefficients = !coefficient_.empty();
    const std::uint32_t source = word_[e] & source_mask;
    const double coefficient = own_coefficients ? coefficient_[e] : 0.0;
    std::size_t place = e;
    for (; place > first && (word_[place - 1] & source_mask) > source; --place) {
        word_[place] = (word_[place] & ~source_mask) | (word_[place - 1] & source_mask);
        if (own_coefficients) coefficient_[place] = coefficient_[place - 1];
    }
    word_[place] = (word_[place] & ~source_mask) | source;
    if (own_coefficients) coefficient_[place] = coefficient;
}

// Sorts the links [first, end) of one target by source, stable.
void LinkFlow::sort_target_links(std::size_t first, std::size_t end)
{
    const std::uint32_t source_mask = source_bits();
    const bool own_coefficients = !coefficient_.empty();
    try {
        std::vector<std::pair<std::uint32_t, double>> links;
        links.reserve(end - first);
        for (std::size_t e = first; e < end; ++e)
            links.emplace_back(word_[e] & source_mask, own_coefficients ? coefficient_[e] : 0.0);
        std::stable_sort(links.begin(), links.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t e = first; e < end; ++e) {
            word_[e] = (word_[e] & ~source_mask) | links[e - first].first;
            if (own_coefficients) coefficient_[e] = links[e - first].second;
        }
    } catch (const std::bad_alloc&) {
        out_of_memory("quorl", __LINE__);
    }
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

// flow[t] = the sum over t's links, block by block, of term(e, the block's
// share of per_source, the link's word), each added in its turn.
template <class Term>
void LinkFlow::add_block_flows(const double* per_source, double* flow, Term term) const
{
    std::fill(flow, flow + n_, 0.0);
    const std::uint32_t* word = word_.data();
    const std::size_t* long_step_place = long_step_place_.data();
    const std::uint32_t* long_step_target = long_step_target_.data();
    const std::uint32_t source_mask = source_bits();
    const int shift = shift_;
    std::size_t e = 0;
    for (std::size_t b = 0; b < blocks_; ++b) {
        const double* block_values = per_source + (b << shift);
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
                __builtin_prefetch(&block_values[word[e + prefetch_distance] & source_mask]);
                flow[target] = term(e, block_values, w) + flow[target];
            }
            if (e == end) break;
            target = *long_step_target++;
            ++long_step_place;
            flow[target] = term(e, block_values, word[e]) + flow[target];
            ++e;
        }
    }
}

void LinkFlow::flow_blocked(const double* score, double* flow) const
{
    const std::uint32_t source_mask = source_bits();
    if (source_coefficient_.empty()) {
        const double* coefficient = coefficient_.data();
        add_block_flows(score, flow, [=](std::size_t e, const double* block_score, std::uint32_t w) {
            return coefficient[e] * block_score[w & source_mask];
        });
        return;
    }
    for (std::size_t s = 0; s < n_; ++s) product_[s] = source_coefficient_[s] * score[s];
    add_block_flows(product_.data(), flow, [=](std::size_t, const double* block_product, std::uint32_t w) {
        return block_product[w & source_mask];
    });
}

}  // namespace quorl

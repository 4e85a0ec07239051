#include "core/link_blocks.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

std::size_t block_of(const SMat& am, std::size_t e, int shift) { return index(am.rowind[e]) >> shift; }

// The place of each block's first link, to be advanced as links arrive.
std::vector<std::size_t> first_places(const LinkBlocks& blocks)
{
    auto places = allocate_array<std::size_t>(blocks.blocks);
    std::copy(blocks.block_start.begin(), blocks.block_start.end() - 1, places.begin());
    return places;
}

// Fills block_start with each block's first link and returns the index of
// each block's first long step (and their total at the end). Walking am's
// columns in order meets each block's links in target order, as the blocks
// store them, and finds each one's step from its block's previous target.
std::vector<std::size_t> count_links(const SMat& am, LinkBlocks& blocks)
{
    blocks.block_start = allocate_array<std::size_t>(blocks.blocks + 1);
    auto long_steps = allocate_array<std::size_t>(blocks.blocks + 1);
    auto last_target = allocate_array<std::size_t>(blocks.blocks);
    for (std::size_t t = 0; t < blocks.n; ++t) {
        for (auto e = index(am.pointr[t]); e < index(am.pointr[t + 1]); ++e) {
            const std::size_t b = block_of(am, e, blocks.shift);
            ++blocks.block_start[b + 1];
            if (t - last_target[b] >= blocks.long_step) ++long_steps[b + 1];
            last_target[b] = t;
        }
    }
    for (std::size_t b = 0; b < blocks.blocks; ++b) {
        blocks.block_start[b + 1] += blocks.block_start[b];
        long_steps[b + 1] += long_steps[b];
    }
    return long_steps;
}

// Where every link of each source carries the same coefficient bit for bit,
// keeps it per source (0 for a source without links) and returns true.
bool keep_one_coefficient_per_source(const SMat& am, LinkBlocks& blocks)
{
    auto coefficient = allocate_array<double>(blocks.n);
    auto seen = allocate_array<char>(blocks.n);
    for (std::size_t e = 0; e < am.value.size(); ++e) {
        const auto s = index(am.rowind[e]);
        if (!seen[s]) {
            seen[s] = 1;
            coefficient[s] = am.value[e];
        } else if (std::bit_cast<std::uint64_t>(coefficient[s]) != std::bit_cast<std::uint64_t>(am.value[e])) {
            return false;
        }
    }
    blocks.source_coefficient = std::move(coefficient);
    return true;
}

// Moves each link's coefficient to its place in the blocks.
void place_coefficients(const SMat& am, LinkBlocks& blocks)
{
    blocks.coefficient = allocate_array<double>(am.value.size());
    auto next_place = first_places(blocks);
    for (std::size_t t = 0; t < blocks.n; ++t)
        for (auto e = index(am.pointr[t]); e < index(am.pointr[t + 1]); ++e)
            blocks.coefficient[next_place[block_of(am, e, blocks.shift)]++] = am.value[e];
}

// Writes each link's word at its place in the blocks and keeps the long steps
// aside; `long_steps` is what count_links returned.
void place_words(const SMat& am, std::vector<std::size_t> long_steps, LinkBlocks& blocks)
{
    const std::size_t links = am.rowind.size();
    const std::size_t long_step_count = long_steps[blocks.blocks];
    blocks.word = allocate_array<std::uint32_t>(links + prefetch_distance);
    blocks.long_step_target = allocate_array<std::uint32_t>(long_step_count);
    blocks.long_step_place = allocate_array<std::size_t>(long_step_count + 1);
    blocks.long_step_place[long_step_count] = links;
    auto next_place = first_places(blocks);
    auto last_target = allocate_array<std::size_t>(blocks.blocks);
    const std::uint32_t source_mask = blocks.source_bits();
    for (std::size_t t = 0; t < blocks.n; ++t) {
        for (auto e = index(am.pointr[t]); e < index(am.pointr[t + 1]); ++e) {
            const std::size_t b = block_of(am, e, blocks.shift);
            const std::size_t place = next_place[b]++;
            const auto step = static_cast<std::uint32_t>(std::min<std::size_t>(t - last_target[b], blocks.long_step));
            last_target[b] = t;
            if (step == blocks.long_step) {
                blocks.long_step_place[long_steps[b]] = place;
                blocks.long_step_target[long_steps[b]++] = static_cast<std::uint32_t>(t);
            }
            blocks.word[place] = (step << blocks.shift) | (static_cast<std::uint32_t>(am.rowind[e]) & source_mask);
        }
    }
}

// Moves link e back among the links from `first` on, which are in order,
// past every link with a higher source. Only the sources and coefficients
// (where the links have their own) move: the step to the target stays with
// the first place.
void insert_link(LinkBlocks& blocks, std::size_t first, std::size_t e)
{
    auto& word = blocks.word;
    auto& coefficient = blocks.coefficient;
    const std::uint32_t source_mask = blocks.source_bits();
    const bool own_coefficients = !coefficient.empty();
    const std::uint32_t source = word[e] & source_mask;
    const double moved = own_coefficients ? coefficient[e] : 0.0;
    std::size_t place = e;
    for (; place > first && (word[place - 1] & source_mask) > source; --place) {
        word[place] = (word[place] & ~source_mask) | (word[place - 1] & source_mask);
        if (own_coefficients) coefficient[place] = coefficient[place - 1];
    }
    word[place] = (word[place] & ~source_mask) | source;
    if (own_coefficients) coefficient[place] = moved;
}

// Sorts the links [first, end) of one target by source, stable.
void sort_target_links(LinkBlocks& blocks, std::size_t first, std::size_t end)
{
    auto& word = blocks.word;
    auto& coefficient = blocks.coefficient;
    const std::uint32_t source_mask = blocks.source_bits();
    const bool own_coefficients = !coefficient.empty();
    with_memory_report([&] {
        std::vector<std::pair<std::uint32_t, double>> links;
        links.reserve(end - first);
        for (std::size_t e = first; e < end; ++e)
            links.emplace_back(word[e] & source_mask, own_coefficients ? coefficient[e] : 0.0);
        std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t e = first; e < end; ++e) {
            word[e] = (word[e] & ~source_mask) | links[e - first].first;
            if (own_coefficients) coefficient[e] = links[e - first].second;
        }
    });
}

// Within a block the links of one target sit together in their stored order,
// those after the first with a step of 0; sorting them there, rather than
// whole columns before they are cut, leaves little to sort, as a column's
// links spread over the blocks. Each link that comes below the one before it
// is inserted back among its target's links; a target with more links than
// an insertion suits is sorted at once.
void sort_sources_within_targets(LinkBlocks& blocks)
{
    constexpr std::size_t insertion_limit = 32;
    const auto& word = blocks.word;
    const std::uint32_t source_mask = blocks.source_bits();
    for (std::size_t b = 0; b < blocks.blocks; ++b) {
        const std::size_t end = blocks.block_start[b + 1];
        std::size_t first = blocks.block_start[b];  // the current target's first link
        for (std::size_t e = first + 1; e < end; ++e) {
            if ((word[e] >> blocks.shift) != 0) {
                first = e;
            } else if ((word[e] & source_mask) < (word[e - 1] & source_mask)) {
                if (e - first < insertion_limit) {
                    insert_link(blocks, first, e);
                    continue;
                }
                std::size_t last = e + 1;
                while (last < end && (word[last] >> blocks.shift) == 0) ++last;
                sort_target_links(blocks, first, last);
                e = last - 1;
            }
        }
    }
}

}  // namespace

// One block when the scores fit the cache anyway or the indices need more than
// 32 bits. Otherwise blocks of 2^shift sources, as many as the score vector
// needs, but no more than four per link per resource. A block's links add into
// the flow in ascending target order; while a block holds a good fraction as
// many links as there are resources, that is one sweep over the flow which
// the cache fetches ahead, but sparser blocks would wait on every target.
int block_shift(std::size_t n, std::size_t links, int shift)
{
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    if (shift <= 0 || n == 0 || n >= limit || links >= limit) return 0;
    const std::size_t links_per_resource = links / n;
    if (links_per_resource < 2) return 0;
    while (((n - 1) >> shift) + 1 > 4 * links_per_resource) ++shift;
    return ((n - 1) >> shift) + 1 > 1 ? shift : 0;
}

LinkBlocks cut_into_blocks(SMat am, int shift, int step_bits)
{
    LinkBlocks blocks;
    blocks.n = index(am.cols);
    blocks.shift = shift;
    blocks.blocks = ((blocks.n - 1) >> shift) + 1;
    blocks.long_step = (std::uint32_t{1} << std::clamp(step_bits, 1, 32 - shift)) - 1;
    std::vector<std::size_t> long_steps = count_links(am, blocks);

    // Each of am's arrays is released as soon as it has moved, so that only
    // one is ever held twice; the sources, which say where each link goes,
    // move last.
    if (!keep_one_coefficient_per_source(am, blocks)) place_coefficients(am, blocks);
    std::vector<double>().swap(am.value);
    place_words(am, std::move(long_steps), blocks);
    am = SMat{};
    sort_sources_within_targets(blocks);
    return blocks;
}

}  // namespace quorl

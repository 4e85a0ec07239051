#include "core/link_blocks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <limits>
#include <utility>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

std::size_t block_of(const SMat& am, std::size_t e, int shift) { return index(am.rowind[e]) >> shift; }

// What the links into one member's targets bring to one block.
struct MemberPart {
    std::size_t links = 0;
    std::size_t long_steps = 0;  // among its links after the first
    std::size_t first_target = 0;
    std::size_t last_target = 0;
};

// The cut of am among the members: which targets each takes, and per member
// and block, what its targets bring, then where its links go.
class Cut {
public:
    Cut(const SMat& am, LinkBlocks& blocks, std::span<const std::size_t> first_target, ThreadTeam& team)
        : am_(am), blocks_(blocks), first_target_(first_target), team_(team),
          members_(static_cast<unsigned>(first_target.size() - 1)),
          parts_(allocate_array<MemberPart>(blocks_.blocks * members_)),
          cursor_(allocate_array<std::size_t>(blocks_.blocks * members_))
    {
    }

    unsigned members() const { return members_; }

    // Every member counts the links of its targets in each block.
    void count_links()
    {
        run([&](unsigned member) {
            for_each_link(member, [&](std::size_t t, std::size_t e) {
                MemberPart& part = part_of(block_of(am_, e, blocks_.shift), member);
                if (part.links == 0) part.first_target = t;
                else if (t - part.last_target >= blocks_.long_step) ++part.long_steps;
                part.last_target = t;
                ++part.links;
            });
        });
    }

    // Lays the members' parts out one after another in each block: the
    // blocks' starts, each member's split, and the long steps in all.
    std::size_t lay_out()
    {
        blocks_.members = members_;
        blocks_.block_start = allocate_array<std::size_t>(blocks_.blocks + 1);
        blocks_.split = allocate_array<BlockSplit>(blocks_.blocks * (members_ + 1));
        std::size_t place = 0;
        std::size_t long_steps = 0;
        for (std::size_t b = 0; b < blocks_.blocks; ++b) {
            blocks_.block_start[b] = place;
            std::size_t target_before = 0;
            for (unsigned m = 0; m < members_; ++m) {
                blocks_.split[b * (members_ + 1) + m] = {place, target_before, long_steps};
                const MemberPart& part = part_of(b, m);
                if (part.links == 0) continue;
                if (part.first_target - target_before >= blocks_.long_step) ++long_steps;
                long_steps += part.long_steps;
                place += part.links;
                target_before = part.last_target;
            }
            blocks_.split[b * (members_ + 1) + members_] = {place, 0, 0};
        }
        blocks_.block_start[blocks_.blocks] = place;
        return long_steps;
    }

    // Moves each link's weight to its place in the blocks_.
    void place_weights()
    {
        run([&](unsigned member) {
            start_cursors(member);
            for_each_link(member, [&](std::size_t, std::size_t e) {
                blocks_.coefficient[cursor(block_of(am_, e, blocks_.shift), member)++] = am_.value[e];
            });
        });
    }

    // Writes each link's word at its place in the blocks, and its weight too
    // where asked, and keeps the long steps aside.
    void place_words(bool with_weights)
    {
        const std::uint32_t source_mask = blocks_.source_bits();
        run([&](unsigned member) {
            start_cursors(member);
            // Each part's last target is now the target before its next link,
            // and its long steps the index of its next long step.
            for (std::size_t b = 0; b < blocks_.blocks; ++b) {
                part_of(b, member).last_target = blocks_.split_at(b, member).target_before;
                part_of(b, member).long_steps = blocks_.split_at(b, member).long_step;
            }
            for_each_link(member, [&](std::size_t t, std::size_t e) {
                const std::size_t b = block_of(am_, e, blocks_.shift);
                MemberPart& part = part_of(b, member);
                const std::size_t place = cursor(b, member)++;
                const auto step =
                    static_cast<std::uint32_t>(std::min<std::size_t>(t - part.last_target, blocks_.long_step));
                part.last_target = t;
                if (step == blocks_.long_step) {
                    blocks_.long_step_place[part.long_steps] = place;
                    blocks_.long_step_target[part.long_steps++] = static_cast<std::uint32_t>(t);
                }
                const auto source = static_cast<std::uint32_t>(am_.rowind[e]) & source_mask;
                blocks_.word[place] = (step << blocks_.shift) | source;
                if (with_weights) blocks_.coefficient[place] = am_.value[e];
            });
        });
    }

    template <class Task>
    void run(Task&& task)
    {
        team_.run(members_, task);
    }

private:
    // Calls f(t, e) for every link e into the member's targets t, in column order.
    template <class F>
    void for_each_link(unsigned member, F f) const
    {
        for (std::size_t t = first_target_[member]; t < first_target_[member + 1]; ++t)
            for (auto e = index(am_.pointr[t]); e < index(am_.pointr[t + 1]); ++e) f(t, e);
    }

    void start_cursors(unsigned member)
    {
        for (std::size_t b = 0; b < blocks_.blocks; ++b) cursor(b, member) = blocks_.split_at(b, member).place;
    }

    // Each member's parts and cursors lie together, apart from the others'.
    MemberPart& part_of(std::size_t block, unsigned member) { return parts_[member * blocks_.blocks + block]; }
    std::size_t& cursor(std::size_t block, unsigned member) { return cursor_[member * blocks_.blocks + block]; }

    const SMat& am_;
    LinkBlocks& blocks_;
    std::span<const std::size_t> first_target_;
    ThreadTeam& team_;
    unsigned members_;
    std::vector<MemberPart> parts_;
    std::vector<std::size_t> cursor_;
};

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// The first of a source's links to come claims the source for its weight, and
// each other one is compared with the weight claimed, so two weights that
// differ always meet, whichever member comes first. No weight is NaN
// (check_smat refuses them), so a NaN marks a source not yet claimed. A
// member stops at its first difference.
TeamArray<double> one_weight_per_source(const SMat& am, ThreadTeam& team, unsigned members)
{
    constexpr double unclaimed = std::numeric_limits<double>::quiet_NaN();
    const auto n = index(am.rows);
    auto weight = allocate_team_array<double>(n);
    auto differs = allocate_array<char>(members);
    team.for_each_share(n, members, [&](Share sources) {
        std::fill(weight.begin() + static_cast<std::ptrdiff_t>(sources.first),
                  weight.begin() + static_cast<std::ptrdiff_t>(sources.end), unclaimed);
    });
    team.for_each_share(am.value.size(), members, [&](Share links) {
        for (std::size_t e = links.first; e < links.end; ++e) {
            std::atomic_ref<double> noted(weight[index(am.rowind[e])]);
            double claimed = noted.load(std::memory_order_relaxed);
            if (same_bits(claimed, unclaimed) &&
                noted.compare_exchange_strong(claimed, am.value[e], std::memory_order_relaxed))
                continue;
            if (!same_bits(claimed, am.value[e])) {
                differs[links.member] = 1;
                return;
            }
        }
    });
    if (std::find(differs.begin(), differs.end(), 1) != differs.end()) return {};
    team.for_each_share(n, members, [&](Share sources) {
        for (std::size_t s = sources.first; s < sources.end; ++s)
            if (same_bits(weight[s], unclaimed)) weight[s] = 0.0;
    });
    return weight;
}

namespace {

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

// Sorts the links [first, end) of one target by source, stable, through
// `scratch`, whose capacity stays for the next; false where it cannot grow.
// Members of a team sort at once, so this reports nothing itself.
bool sort_target_links(LinkBlocks& blocks, std::size_t first, std::size_t end,
                       std::vector<std::pair<std::uint32_t, double>>& scratch)
{
    auto& word = blocks.word;
    auto& coefficient = blocks.coefficient;
    const std::uint32_t source_mask = blocks.source_bits();
    const bool own_coefficients = !coefficient.empty();
    try {
        scratch.clear();
        scratch.reserve(end - first);
    } catch (const std::exception&) {
        return false;
    }
    for (std::size_t e = first; e < end; ++e)
        scratch.emplace_back(word[e] & source_mask, own_coefficients ? coefficient[e] : 0.0);
    // Without memory for its buffer the sort merges in place, more slowly.
    std::stable_sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t e = first; e < end; ++e) {
        word[e] = (word[e] & ~source_mask) | scratch[e - first].first;
        if (own_coefficients) coefficient[e] = scratch[e - first].second;
    }
    return true;
}

// Within a block the links of one target sit together in their stored order,
// those after the first with a step of 0; sorting them there, rather than
// whole columns before they are cut, leaves little to sort, as a column's
// links spread over the blocks. Each link that comes below the one before it
// is inserted back among its target's links; a target with more links than
// an insertion suits is sorted at once. Each member sorts the links of its
// own targets; false where one ran out of memory.
bool sort_sources_within_targets(LinkBlocks& blocks, Cut& cut)
{
    constexpr std::size_t insertion_limit = 32;
    const auto& word = blocks.word;
    const std::uint32_t source_mask = blocks.source_bits();
    auto scratch = with_memory_report(
        [&] { return std::vector<std::vector<std::pair<std::uint32_t, double>>>(cut.members()); });
    auto failed = allocate_array<char>(cut.members());
    cut.run([&](unsigned member) {
        for (std::size_t b = 0; b < blocks.blocks; ++b) {
            const std::size_t end = blocks.split_at(b, member + 1).place;
            std::size_t first = blocks.split_at(b, member).place;  // the current target's first link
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
                    if (!sort_target_links(blocks, first, last, scratch[member])) {
                        failed[member] = 1;
                        return;
                    }
                    e = last - 1;
                }
            }
        }
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end();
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

namespace {

// The blocks' shape, before any link is placed: sources are am's rows.
LinkBlocks empty_blocks(const SMat& am, int shift, int step_bits)
{
    LinkBlocks blocks;
    blocks.n = index(am.rows);
    blocks.shift = shift;
    blocks.blocks = ((blocks.n - 1) >> shift) + 1;
    blocks.long_step = (std::uint32_t{1} << std::clamp(step_bits, 1, 32 - shift)) - 1;
    return blocks;
}

void allocate_words(LinkBlocks& blocks, std::size_t links, std::size_t long_steps)
{
    blocks.word = allocate_team_array<std::uint32_t>(links + prefetch_distance);
    std::fill(blocks.word.begin() + static_cast<std::ptrdiff_t>(links), blocks.word.end(), 0u);
    blocks.long_step_target = allocate_array<std::uint32_t>(long_steps);
    blocks.long_step_place = allocate_array<std::size_t>(long_steps + 1);
    blocks.long_step_place[long_steps] = links;
}

}  // namespace

LinkBlocks cut_into_blocks(SMat am, int shift, int step_bits, std::span<const std::size_t> first_target,
                           ThreadTeam& team)
{
    LinkBlocks blocks = empty_blocks(am, shift, step_bits);
    Cut cut(am, blocks, first_target, team);
    cut.count_links();
    const std::size_t long_steps = cut.lay_out();

    // Each of am's arrays is released as soon as it has moved, so that only
    // one is ever held twice; the sources, which say where each link goes,
    // move last.
    const std::size_t links = am.value.size();
    blocks.source_coefficient = one_weight_per_source(am, team, cut.members());
    if (!blocks.coefficients_per_source()) {
        blocks.coefficient = allocate_team_array<double>(links);
        cut.place_weights();
    }
    TeamArray<double>().swap(am.value);
    allocate_words(blocks, links, long_steps);
    cut.place_words(false);
    am = SMat{};
    if (!sort_sources_within_targets(blocks, cut)) out_of_memory(__LINE__);
    return blocks;
}

std::vector<std::size_t> split_blocks_by_links(const LinkBlocks& blocks, unsigned members)
{
    auto block_start = allocate_array<std::int64_t>(blocks.blocks + 1);
    for (std::size_t b = 0; b <= blocks.blocks; ++b) block_start[b] = static_cast<std::int64_t>(blocks.block_start[b]);
    return split_by_entries(block_start, members);
}

LinkBlocks copy_into_blocks(const SMat& a, int shift, std::span<const std::size_t> first_target, ThreadTeam& team)
{
    LinkBlocks blocks = empty_blocks(a, shift, 32);
    Cut cut(a, blocks, first_target, team);
    cut.count_links();
    const std::size_t long_steps = cut.lay_out();
    blocks.coefficient = allocate_team_array<double>(a.value.size());
    allocate_words(blocks, a.value.size(), long_steps);
    cut.place_words(true);
    if (!sort_sources_within_targets(blocks, cut)) out_of_memory(__LINE__);
    return blocks;
}

}  // namespace quorl

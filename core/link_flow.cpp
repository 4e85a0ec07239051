#include "core/link_flow.h"

#include <algorithm>
#include <limits>

#include "core/block_flow.h"
#include "core/column_flow.h"
#include "core/failure.h"
#include "core/lane_flow.h"

namespace quorl {
namespace {

// A negative index would wrap to a huge size, so the matrix's signed indices must be 0 or more.
std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// A step's work on the lanes route, in links: a target's own beyond its
// links (its sum's slot and its new score), and its term of the change,
// which the caller adds (measured on the real graphs of bench/README.md).
constexpr double target_work = 3.5;
constexpr double change_work = 2.5;

// The ends of the members' targets, from a caller's part that ends at
// `caller_end` (in links); the last is where the targets run out, or past
// them.
class StepSplit {
public:
    explicit StepSplit(std::span<const std::int64_t> starts) : starts_(starts) {}

    std::size_t targets() const { return starts_.size() - 1; }

    // Member m > 0 takes the targets whose work fills the time the caller
    // takes to reach it: its own part, then the change of members 1 to m - 1.
    std::vector<std::size_t> ends(unsigned members, double caller_end) const
    {
        auto end = allocate_array<std::size_t>(members + 1);
        end[1] = first_beyond(0, caller_end, change_work);
        for (unsigned m = 1; m < members; ++m) {
            const double ready = caller_end + change_work * static_cast<double>(end[m] - end[1]);
            end[m + 1] = first_beyond(end[m], ready, 0.0);
        }
        return end;
    }

private:
    // The work of targets [first, last), each also costing `extra`.
    double work(std::size_t first, std::size_t last, double extra) const
    {
        return static_cast<double>(starts_[last] - starts_[first]) +
               (target_work + extra) * static_cast<double>(last - first);
    }
    // The first end past `first` whose work reaches `budget`, or the last.
    std::size_t first_beyond(std::size_t first, double budget, double extra) const
    {
        std::size_t low = first, high = targets();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (work(first, middle, extra) >= budget) high = middle;
            else low = middle + 1;
        }
        return low;
    }

    std::span<const std::int64_t> starts_;
};

}  // namespace

std::vector<std::size_t> split_for_steps(std::span<const std::int64_t> starts, unsigned members)
{
    const StepSplit split(starts);
    const std::size_t n = split.targets();
    // The shortest caller's part for which the members take every target.
    double low = 0.0;
    double high = static_cast<double>(starts[n] - starts[0]) + (target_work + change_work) * static_cast<double>(n);
    for (int round = 0; round < 64 && high - low > 0.5; ++round) {
        const double middle = (low + high) / 2;
        if (split.ends(members, middle)[members] >= n) high = middle;
        else low = middle;
    }
    std::vector<std::size_t> ends = split.ends(members, high);
    ends[members] = n;
    return ends;
}

void LinkFlow::flow_into(const double* score, double* flow) const
{
    // The products must be complete before any member starts, since a member's targets can draw on
    // sources from every share. flow must not overlap score, which members may still be reading
    // while others write.
    prepare(score);
    team_.run(members(), [&](unsigned member) { flow_into(member, score, flow); });
}

// Lanes where the scores fit the cache, else blocks where block_shift finds
// that they pay; lanes where not, unless the indices outgrow their 32 bits.
// The lanes' steps are short, so their split spares the caller the time of
// the change (split_for_steps); the blocks' members take as many links each.
// A route keeps one coefficient per source wherever the weights allow it.
std::unique_ptr<LinkFlow> link_flow(SMat am, ThreadTeam& team, unsigned members, int wanted_shift, int step_bits)
{
    constexpr auto index_limit = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    const bool lanes_fit = wanted_shift == shift_by_data && am.rows <= lane_resources;
    std::vector<std::size_t> first_target =
        lanes_fit ? split_for_steps(am.pointr, members) : split_by_entries(am.pointr, members);
    const int shift = lanes_fit ? 0
                                : block_shift(index(am.rows), am.value.size(),
                                              wanted_shift == shift_by_data ? default_block_shift : wanted_shift);
    return with_memory_report([&]() -> std::unique_ptr<LinkFlow> {
        if (shift > 0) {
            LinkBlocks blocks = cut_into_blocks(std::move(am), shift, step_bits, first_target, team);
            if (blocks.coefficients_per_source())
                return std::make_unique<BlocksPerSource>(std::move(blocks), std::move(first_target), team);
            return std::make_unique<BlocksPerLink>(std::move(blocks), std::move(first_target), team);
        }
        if (am.rows >= index_limit || am.cols >= index_limit)
            return std::make_unique<ColumnFlow>(std::move(am), team, members);
        TeamArray<double> weights = one_weight_per_source(am, team, members);
        if (!weights.empty())
            return std::make_unique<LanesPerSource>(std::move(am), std::move(weights), std::move(first_target), team);
        return std::make_unique<LanesPerLink>(std::move(am), std::move(first_target), team);
    });
}

namespace {

// Where every link of a source carries the source's one weight, the sum of
// its out-weights in any order of its links is the same: that weight added
// from 0.0 once per out-link. The members count each source's out-links
// among their shares of the links, then make the sums of their shares of
// the sources from the counts; nothing moves. The counts take 32 bits.
std::vector<double> out_weight_sums_by_counts(const SMat& am, unsigned members, std::span<const double> source_weight,
                                              ThreadTeam& team)
{
    const auto n = index(am.rows);
    auto count = allocate_array<std::uint32_t>(std::size_t{members} * n);
    team.for_each_share(am.value.size(), members, [&](Share links) {
        std::uint32_t* own = count.data() + std::size_t{links.member} * n;
        for (std::size_t e = links.first; e < links.end; ++e) ++own[index(am.rowind[e])];
    });
    auto sums = allocate_array<double>(n);
    team.for_each_share(n, members, [&](Share sources) {
        for (std::size_t s = sources.first; s < sources.end; ++s) {
            std::size_t out_links = 0;
            for (unsigned m = 0; m < members; ++m) out_links += count[m * n + s];
            double sum = 0.0;
            for (std::size_t k = 0; k < out_links; ++k) sum = sum + source_weight[s];
            sums[s] = sum;
        }
    });
    return sums;
}

}  // namespace

// The sources fall into shares of 2^bits, no more shares than members where
// 32 bits allow it, so that a link's source within its share takes 32 bits.
// Member m's part of share q holds the links into m's targets from q's
// sources, in column order; the parts of a share lie together in member
// order.
std::vector<double> out_weight_sums_of_columns(const SMat& am, std::span<const std::size_t> first_target,
                                               std::span<const double> source_weight, ThreadTeam& team)
{
    const auto n = index(am.rows);
    const auto members = static_cast<unsigned>(first_target.size() - 1);
    const std::size_t links = am.value.size();
    const bool per_link = source_weight.empty();
    if (!per_link && links <= std::numeric_limits<std::uint32_t>::max())
        return out_weight_sums_by_counts(am, members, source_weight, team);
    auto sums = allocate_array<double>(n);
    int bits = 0;
    while (bits < 32 && ((n - 1) >> bits) + 1 > members) ++bits;
    const std::size_t shares = ((n - 1) >> bits) + 1;
    if (shares == 1) {
        // One share: its links are am's own, in column order.
        for (std::size_t e = 0; e < links; ++e) {
            const auto s = index(am.rowind[e]);
            sums[s] = sums[s] + (per_link ? am.value[e] : source_weight[s]);
        }
        return sums;
    }
    const auto links_of = [&](unsigned member, auto visit) {
        for (auto e = index(am.pointr[first_target[member]]); e < index(am.pointr[first_target[member + 1]]); ++e)
            visit(e, index(am.rowind[e]) >> bits);
    };
    // cursor[m * shares + q]: the links of m's part of share q, then where the part begins.
    auto cursor = allocate_array<std::size_t>(std::size_t{members} * shares);
    team.run(members, [&](unsigned member) {
        std::size_t* count = cursor.data() + std::size_t{member} * shares;
        links_of(member, [&](std::size_t, std::size_t q) { ++count[q]; });
    });
    auto share_start = allocate_array<std::size_t>(shares + 1);
    std::size_t place = 0;
    for (std::size_t q = 0; q < shares; ++q) {
        share_start[q] = place;
        for (unsigned m = 0; m < members; ++m) {
            const std::size_t count = cursor[m * shares + q];
            cursor[m * shares + q] = place;
            place += count;
        }
    }
    share_start[shares] = place;
    auto source = allocate_team_array<std::uint32_t>(links);
    auto weight = allocate_team_array<double>(per_link ? links : 0);
    team.run(members, [&](unsigned member) {
        std::size_t* next = cursor.data() + std::size_t{member} * shares;
        links_of(member, [&](std::size_t e, std::size_t q) {
            const std::size_t p = next[q]++;
            source[p] = static_cast<std::uint32_t>(index(am.rowind[e]) - (q << bits));
            if (per_link) weight[p] = am.value[e];
        });
    });
    team.for_each_share(shares, members, [&](Share own) {
        for (std::size_t q = own.first; q < own.end; ++q) {
            double* share_sums = sums.data() + (q << bits);
            const double* share_weight = per_link ? nullptr : source_weight.data() + (q << bits);
            for (std::size_t p = share_start[q]; p < share_start[q + 1]; ++p) {
                const std::uint32_t s = source[p];
                share_sums[s] = share_sums[s] + (per_link ? weight[p] : share_weight[s]);
            }
        }
    });
    return sums;
}

void SourceCoefficients::make_coefficients(const std::vector<double>& sums, double alpha, ThreadTeam& team,
                                           unsigned members)
{
    team.for_each_share(coefficient_.size(), members, [&](Share sources) {
        for (std::size_t s = sources.first; s < sources.end; ++s)
            coefficient_[s] = flow_coefficient(coefficient_[s], sums[s], alpha);
    });
}

}  // namespace quorl

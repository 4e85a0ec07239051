/*
 * Rearranges a matrix whose columns are targets into slices of eight lanes, then computes each
 * member's part of a flow step over those slices. Construction sorts the columns, takes the
 * out-weight sums and only then gives the matrix up to the layout; make_coefficients has to follow
 * before flow_into yields flows. The ranges in first_target give each member its own slices, slots
 * and places, so the members fill the layout and write their flows without locking. The two routes
 * differ in whether a coefficient is stored with each link or with each source.
 */
#include "core/lane_flow.h"

#include <algorithm>

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// The slices of a range of `targets`: whole windows of lane_window / lanes
// slices, and the last window's targets in slices of up to `lanes`.
std::size_t slices_of(std::size_t targets)
{
    // A full window gives 2048 / 8 = 256 slices. For 5000 targets, two windows give 512 and the
    // remaining 904 give (904 + 7) / 8 = 113, so 625 in all. Only a member's last slice can have
    // fewer than eight targets.
    return targets / lane_window * (lane_window / lanes) + (targets % lane_window + lanes - 1) / lanes;
}

// Lays out one member's targets [first, end), from `place` on, with
// `order` as room for a window's targets.
class MemberLanes {
public:
    MemberLanes(const SMat& am, LaneLayout& layout, bool with_weights, std::uint32_t* order)
        : am_(am), layout_(layout), with_weights_(with_weights), order_(order)
    {
    }

    void lay_out(std::size_t first, std::size_t end, std::size_t slice)
    {
        // Each target takes one slot and keeps its links, so a member's slots and places span the
        // same ranges as its targets and links did in the matrix. That keeps the members' writes
        // apart.
        std::size_t slot = first;
        std::size_t place = index(am_.pointr[first]);
        for (std::size_t window = first; window < end; window += lane_window) {
            const std::size_t count = std::min(lane_window, end - window);
            for (std::size_t i = 0; i < count; ++i) order_[i] = static_cast<std::uint32_t>(window + i);
            // The stable sort leaves targets with equally many links in ascending order, so the
            // layout depends only on the matrix and the ranges.
            std::stable_sort(order_, order_ + count,
                             [&](std::uint32_t a, std::uint32_t b) { return links_of(a) > links_of(b); });
            for (std::size_t i = 0; i < count; i += lanes, ++slice) {
                const std::size_t slots = std::min<std::size_t>(lanes, count - i);
                const std::uint32_t* target = order_ + i;
                // The slice's targets come most links first: its last has the fewest.
                const std::size_t shared = slots == lanes ? links_of(target[lanes - 1]) : 0;
                layout_.slice_slot[slice] = slot;
                layout_.slice_place[slice] = place;
                // A slice with fewer than eight targets shares nothing, because add_lane_flows
                // reads all eight lanes for each shared link.
                layout_.slice_shared[slice] = static_cast<std::uint32_t>(shared);
                // With link counts 5, 4, 4, 3, 3, 3, 2, 2 the shared count is 2: 16 places are
                // filled across the lanes, then the lanes' own 3, 2, 2, 1, 1, 1, 0 and 0 links
                // follow, 26 in all.
                for (std::size_t k = 0; k < shared; ++k)
                    for (unsigned lane = 0; lane < lanes; ++lane) put(index(am_.pointr[target[lane]]) + k, place++);
                for (std::size_t lane = 0; lane < slots; ++lane) {
                    const std::size_t t = target[lane];
                    for (auto e = index(am_.pointr[t]) + shared; e < index(am_.pointr[t + 1]); ++e) put(e, place++);
                    layout_.slot_target[slot] = target[lane];
                    // One lane's end is also where the next lane's own links start; a lane with
                    // none left repeats the end before it.
                    layout_.slot_end[slot++] = place;
                }
            }
        }
    }

private:
    std::size_t links_of(std::size_t t) const { return index(am_.pointr[t + 1] - am_.pointr[t]); }

    void put(std::size_t e, std::size_t place)
    {
        layout_.source[place] = static_cast<std::uint32_t>(am_.rowind[e]);
        if (with_weights_) layout_.weight[place] = am_.value[e];
    }

    const SMat& am_;
    LaneLayout& layout_;
    bool with_weights_;
    std::uint32_t* order_;
};

// A copy of the sums made before the links moved.
std::vector<double> copy_of(const std::vector<double>& sums)
{
    auto copy = allocate_array<double>(sums.size());
    std::copy(sums.begin(), sums.end(), copy.begin());
    return copy;
}

}  // namespace

LaneLayout lay_out_in_lanes(SMat am, std::span<const std::size_t> first_target, bool with_weights, ThreadTeam& team)
{
    const auto members = static_cast<unsigned>(first_target.size() - 1);
    const auto targets = index(am.cols);
    const std::size_t links = am.value.size();
    LaneLayout layout;
    layout.first_slice = allocate_array<std::size_t>(members + 1);
    for (unsigned m = 0; m < members; ++m)
        layout.first_slice[m + 1] = layout.first_slice[m] + slices_of(first_target[m + 1] - first_target[m]);
    const std::size_t slices = layout.first_slice[members];
    layout.slot_target = allocate_array<std::uint32_t>(targets);
    layout.slot_end = allocate_array<std::size_t>(targets);
    layout.slice_slot = allocate_array<std::size_t>(slices + 1);
    // The extra entry closes the last slice, whose slot count is the difference between
    // neighbouring entries.
    layout.slice_slot[slices] = targets;
    layout.slice_place = allocate_array<std::size_t>(slices);
    layout.slice_shared = allocate_array<std::uint32_t>(slices);
    layout.source = allocate_team_array<std::uint32_t>(links);
    if (with_weights) layout.weight = allocate_team_array<double>(links);
    // One window of room per member, so that they can sort at the same time.
    auto order = allocate_array<std::uint32_t>(std::size_t{members} * lane_window);
    team.run(members, [&](unsigned member) {
        MemberLanes(am, layout, with_weights, order.data() + std::size_t{member} * lane_window)
            .lay_out(first_target[member], first_target[member + 1], layout.first_slice[member]);
    });
    return layout;
}

// Each member's values begin on a line of their own.
MemberValues::MemberValues(std::size_t n, unsigned members)
    : stride_((n + 7) / 8 * 8), values_(allocate_team_array<double>(stride_ * members))
{
}

LaneFlow::LaneFlow(SMat am, std::span<const double> source_weights, std::vector<std::size_t> first_target,
                   ThreadTeam& team)
    : LinkFlow(team, std::move(first_target))
{
    // The layout copies links in column order, so sorting first is what makes each target add its
    // links by ascending source. The sums must be taken before the move empties am.
    sort_columns_by_row(am);
    sums_ = out_weight_sums_of_columns(am, first_target_, source_weights, team_);
    lanes_ = lay_out_in_lanes(std::move(am), first_target_, source_weights.empty(), team_);
}

// A copy goes out because sums_ must stay: resources() is its size.
std::vector<double> LaneFlow::out_weight_sums() const { return copy_of(sums_); }

LanesPerLink::LanesPerLink(SMat am, std::vector<std::size_t> first_target, ThreadTeam& team)
    : LaneFlow(std::move(am), {}, std::move(first_target), team), scores_(members() > 1 ? resources() : 0, members())
{
}

void LanesPerLink::make_coefficients(const std::vector<double>& sums, double alpha)
{
    // Overwrites each weight with its coefficient, so a second call would take coefficients for
    // weights. Each place depends on itself alone, so the split is by links and ignores the
    // targets' ranges.
    team_.for_each_share(lanes_.source.size(), members(), [&](Share links) {
        for (std::size_t p = links.first; p < links.end; ++p)
            lanes_.weight[p] = flow_coefficient(lanes_.weight[p], sums[lanes_.source[p]], alpha);
    });
}

void LanesPerLink::flow_into(unsigned member, const double* score, double* flow) const
{
    const double* own = score;
    if (members() > 1) {
        double* copy = scores_.of(member);
        // The whole vector is copied, since the links of a member's targets may come from any
        // source.
        std::copy(score, score + resources(), copy);
        own = copy;
    }
    const std::uint32_t* source = lanes_.source.data();
    const double* coefficient = lanes_.weight.data();
    add_lane_flows(lanes_, lanes_.first_slice[member], lanes_.first_slice[member + 1], flow,
                   [=](std::size_t p) { return coefficient[p] * own[source[p]]; });
}

void LanesPerLink::flow_into(unsigned member, const double* score, std::size_t k, double* flow) const
{
    // Reads the scores in place: they hold k values per source, while a member's copy has room for
    // one.
    const double* coefficient = lanes_.weight.data();
    add_lane_flows_of_rankings(lanes_, lanes_.first_slice[member], lanes_.first_slice[member + 1], score, k, flow,
                               [=](std::size_t p, std::uint32_t) { return coefficient[p]; });
}

// The base reads the weights before coefficients_ takes them.
LanesPerSource::LanesPerSource(SMat am, TeamArray<double> source_weights, std::vector<std::size_t> first_target,
                               ThreadTeam& team)
    : LaneFlow(std::move(am), source_weights, std::move(first_target), team),
      coefficients_(std::move(source_weights)), products_(resources(), members())
{
}

void LanesPerSource::make_coefficients(const std::vector<double>& sums, double alpha)
{
    coefficients_.make_coefficients(sums, alpha, team_, members());
}

void LanesPerSource::flow_into(unsigned member, const double* score, double* flow) const
{
    double* product = products_.of(member);
    // The share covers every source, not a part of them, as this member's links may name any. Each
    // product is then made once per source and reused by all its links here.
    coefficients_.multiply(score, product, Share{member, 0, resources()});
    const std::uint32_t* source = lanes_.source.data();
    add_lane_flows(lanes_, lanes_.first_slice[member], lanes_.first_slice[member + 1], flow,
                   [=](std::size_t p) { return product[source[p]]; });
}

void LanesPerSource::flow_into(unsigned member, const double* score, std::size_t k, double* flow) const
{
    // products_ has room for one ranking only, so here the coefficient is looked up by source and
    // multiplied link by link.
    const double* coefficient = coefficients_.data();
    add_lane_flows_of_rankings(lanes_, lanes_.first_slice[member], lanes_.first_slice[member + 1], score, k, flow,
                               [=](std::size_t, std::uint32_t s) { return coefficient[s]; });
}

}  // namespace quorl

// The link flow over the targets in lanes, for scores that fit the cache.
//
// One target's sum is a chain of adds, each waiting for the one before; a
// step that takes the targets one by one waits on those chains more than on
// the links. Here the targets are taken eight at a time, a slice, each in a
// lane of its own: the slice's links are stored link by link across its
// lanes (the first link of each of its eight targets, then the second, ...)
// for as many links as its shortest target has, then each target's remaining
// links on their own. The eight chains so advance together, and each target
// still adds its own links from 0.0 in their order, ascending by source.
//
// Within each window of `lane_window` targets of a member's range, the
// targets are sorted by their number of links, most first, so that a slice's
// targets have about as many links each and few remain after the shared part.
// Sources and targets are 32-bit indices.
//
// Each member of a team reads the values of the sources (the scores, or
// their products with the sources' coefficients) from an array of its own,
// which it makes at the start of its part of a step, from the whole score
// vector in order: the scores that the other members wrote in the step
// before then come over in one sweep that the caches fetch ahead, where the
// links' scattered reads would each wait for another core's line. A team of
// one reads the scores where they are, unless it multiplies them.
#pragma once

#include <algorithm>

#include "core/link_flow.h"

namespace quorl {

inline constexpr unsigned lanes = 8;
inline constexpr std::size_t lane_window = 2048;

// The links of am laid out in lanes: their places, their sources, and the
// weights of their own where they keep them.
struct LaneLayout {
    std::vector<std::uint32_t> slot_target;  // per slot: the target whose sum it makes
    std::vector<std::size_t> slot_end;       // per slot: the place after its last link
    std::vector<std::size_t> slice_slot;     // per slice: its first slot, then the number of slots
    std::vector<std::size_t> slice_place;    // per slice: its first link's place
    std::vector<std::uint32_t> slice_shared; // per slice: the links each of its lanes holds across
    std::vector<std::size_t> first_slice;    // per member, and the end
    TeamArray<std::uint32_t> source;         // per place
    TeamArray<double> weight;                // per place; empty where the sources hold them
};

// Lays out the links of am (its columns sorted by source) in lanes, each
// member those of its own targets; with each link's weight, or only its
// source. am's arrays are released as they move.
LaneLayout lay_out_in_lanes(SMat am, std::span<const std::size_t> first_target, bool with_weights,
                            ThreadTeam& team);

// Per member, room for a value per source, each member's apart from the
// others' lines.
class MemberValues {
public:
    MemberValues(std::size_t n, unsigned members);
    double* of(unsigned member) const { return values_.data() + member * stride_; }

private:
    std::size_t stride_;
    mutable TeamArray<double> values_;
};

// What both lane routes share: the out-weight sums, made from am's columns
// before they move, and the links laid out in lanes.
class LaneFlow : public LinkFlow {
public:
    std::vector<double> out_weight_sums() const override;

protected:
    // Lays out am's links with their weights, or with only their sources
    // where `source_weights` holds the weights.
    LaneFlow(SMat am, std::span<const double> source_weights, std::vector<std::size_t> first_target,
             ThreadTeam& team);

    std::size_t resources() const { return sums_.size(); }

    std::vector<double> sums_;
    LaneLayout lanes_;
};

// Each link keeps its own coefficient beside its source.
class LanesPerLink final : public LaneFlow {
public:
    LanesPerLink(SMat am, std::vector<std::size_t> first_target, ThreadTeam& team);

    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha) override;
    bool coefficients_per_source() const override { return false; }
    void flow_into(unsigned member, const double* score, double* flow) const override;
    void flow_into(unsigned member, const double* score, std::size_t k, double* flow) const override;
    using LinkFlow::flow_into;

private:
    MemberValues scores_;  // with more than one member: each one's copy of the scores
};

// The links keep only their sources; the sources hold the coefficients.
class LanesPerSource final : public LaneFlow {
public:
    LanesPerSource(SMat am, TeamArray<double> source_weights, std::vector<std::size_t> first_target,
                   ThreadTeam& team);

    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha) override;
    bool coefficients_per_source() const override { return true; }
    void flow_into(unsigned member, const double* score, double* flow) const override;
    void flow_into(unsigned member, const double* score, std::size_t k, double* flow) const override;
    using LinkFlow::flow_into;

private:
    SourceCoefficients coefficients_;
    MemberValues products_;  // each member's products of the scores and coefficients
};

// flow[t] = the sum from 0.0 of term(place) over the links of each target t
// of the slices [first_slice, end_slice), in their order: the lanes' shared
// links across all eight sums at once, then each lane's own links.
template <class Term>
void add_lane_flows(const LaneLayout& layout, std::size_t first_slice, std::size_t end_slice, double* flow,
                    Term term)
{
    for (std::size_t i = first_slice; i < end_slice; ++i) {
        const std::size_t first_slot = layout.slice_slot[i];
        const std::size_t slots = layout.slice_slot[i + 1] - first_slot;
        std::size_t place = layout.slice_place[i];
        double sum[lanes] = {};
        for (std::uint32_t k = 0; k < layout.slice_shared[i]; ++k) {
#pragma GCC unroll 8
            for (unsigned lane = 0; lane < lanes; ++lane) sum[lane] = term(place + lane) + sum[lane];
            place += lanes;
        }
        for (std::size_t lane = 0; lane < slots; ++lane) {
            double own = sum[lane];
            for (const std::size_t end = layout.slot_end[first_slot + lane]; place < end; ++place)
                own = term(place) + own;
            flow[layout.slot_target[first_slot + lane]] = own;
        }
    }
}

// The sums of `count` rankings, from ranking `first` on, over one target's
// links, each from 0.0 in the links' order: for each place that
// for_each_place visits, coefficient(place, source) times the rankings'
// scores of its source. The sums stay in registers until they are stored
// at `out`.
template <std::size_t count, class Places, class Coefficient>
void sum_rankings(const std::uint32_t* source, const double* score, std::size_t k, std::size_t first,
                  Places for_each_place, Coefficient coefficient, double* out)
{
    double sum[count] = {};
    for_each_place([&](std::size_t place) {
        const std::uint32_t s = source[place];
        const double c = coefficient(place, s);
        const double* from = score + std::size_t{s} * k + first;
#pragma GCC unroll 8
        for (std::size_t q = 0; q < count; ++q) sum[q] = c * from[q] + sum[q];
    });
    std::copy(sum, sum + count, out);
}

// The flows of k rankings side by side (LinkFlow::flow_into with k) over the
// slices [first_slice, end_slice): target by target, the rankings eight at
// a time (as many sums as the registers hold), the rest four, two and one
// at a time, each pass over the target's links, the shared ones first.
template <class Coefficient>
void add_lane_flows_of_rankings(const LaneLayout& layout, std::size_t first_slice, std::size_t end_slice,
                                const double* score, std::size_t k, double* flow, Coefficient coefficient)
{
    const std::uint32_t* source = layout.source.data();
    for (std::size_t i = first_slice; i < end_slice; ++i) {
        const std::size_t first_slot = layout.slice_slot[i];
        const std::size_t slots = layout.slice_slot[i + 1] - first_slot;
        const std::size_t shared = layout.slice_shared[i];
        std::size_t own = layout.slice_place[i] + shared * lanes;
        for (std::size_t lane = 0; lane < slots; ++lane) {
            const std::size_t own_end = layout.slot_end[first_slot + lane];
            const auto for_each_place = [&, lane, own](auto visit) {
                for (std::size_t j = 0; j < shared; ++j) visit(layout.slice_place[i] + j * lanes + lane);
                for (std::size_t place = own; place < own_end; ++place) visit(place);
            };
            double* out = flow + std::size_t{layout.slot_target[first_slot + lane]} * k;
            std::size_t q = 0;
            const auto sums_of = [&]<std::size_t count>() {
                for (; k - q >= count; q += count)
                    sum_rankings<count>(source, score, k, q, for_each_place, coefficient, out + q);
            };
            sums_of.template operator()<8>();
            sums_of.template operator()<4>();
            sums_of.template operator()<2>();
            sums_of.template operator()<1>();
            own = own_end;
        }
    }
}

}  // namespace quorl

/*
 * Computes how much score each target receives over links grouped into blocks of consecutive
 * sources, either with one coefficient per link or with one per source. The out-weight sums are
 * taken first, while the arrays still hold raw weights; making the coefficients then overwrites
 * those weights, and the flows read the result. Work per source is split by whole blocks, work per
 * target by the members' target ranges, so members write to separate places and need no locks.
 */
#include "core/block_flow.h"

#include <algorithm>

namespace quorl {

// The members are initialised in declaration order, so the split reads blocks_ after the move has
// filled it; the parameter is already emptied by then.
BlockFlow::BlockFlow(LinkBlocks blocks, std::vector<std::size_t> first_target, ThreadTeam& team)
    : LinkFlow(team, std::move(first_target)), blocks_(std::move(blocks)),
      first_block_(split_blocks_by_links(blocks_, members()))
{
}

template <class Weight>
std::vector<double> BlockFlow::sum_over_blocks(Weight weight) const
{
    auto sums = allocate_array<double>(blocks_.n);
    const std::uint32_t source_mask = blocks_.source_bits();
    // A source lies in exactly one block and a block goes to one member, so each sum has a single
    // writer and its terms add in the same order for any number of members.
    team_.for_each_share(first_block_, [&](Share blocks) {
        for (std::size_t b = blocks.first; b < blocks.end; ++b) {
            const std::size_t first_source = b << blocks_.shift;
            double* block_sums = sums.data() + first_source;
            for (std::size_t e = blocks_.block_start[b]; e < blocks_.block_start[b + 1]; ++e) {
                // The low bits of a word give the source within its block: with a shift of 3,
                // block 2 starts at source 16, and low bits of 5 mean source 21.
                const std::uint32_t s = blocks_.word[e] & source_mask;
                block_sums[s] = block_sums[s] + weight(e, s, first_source);
            }
        }
    });
    return sums;
}

template <class Coefficient>
void BlockFlow::add_flows_of_rankings(unsigned member, const double* score, std::size_t k, double* flow,
                                      Coefficient coefficient) const
{
    // Clears only this member's rows of k flows, since other members may be filling theirs:
    // targets 10 to 19 with k = 8 are entries 80 to 159.
    std::fill(flow + first_target_[member] * k, flow + first_target_[member + 1] * k, 0.0);
    const std::uint32_t source_mask = blocks_.source_bits();
    for (std::size_t b = 0; b < blocks_.blocks; ++b) {
        const std::size_t first_source = b << blocks_.shift;
        for_each_link_in_parts(blocks_, b, member, member + 1, [&](std::size_t e, std::size_t t, std::uint32_t w) {
            const std::size_t s = first_source + (w & source_mask);
            add_ranking_terms(coefficient(e, s), score + s * k, k, flow + t * k);
        });
    }
}

BlocksPerLink::BlocksPerLink(LinkBlocks blocks, std::vector<std::size_t> first_target, ThreadTeam& team)
    : BlockFlow(std::move(blocks), std::move(first_target), team)
{
}

std::vector<double> BlocksPerLink::out_weight_sums() const
{
    return sum_over_blocks([&](std::size_t e, std::uint32_t, std::size_t) { return blocks_.coefficient[e]; });
}

// Replaces each link's weight by its coefficient in place, so a second call, or a later
// out_weight_sums, would take coefficients for weights.
void BlocksPerLink::make_coefficients(const std::vector<double>& sums, double alpha)
{
    const std::uint32_t source_mask = blocks_.source_bits();
    team_.for_each_share(first_block_, [&](Share blocks) {
        for (std::size_t b = blocks.first; b < blocks.end; ++b) {
            const double* block_sums = sums.data() + (b << blocks_.shift);
            for (std::size_t e = blocks_.block_start[b]; e < blocks_.block_start[b + 1]; ++e)
                blocks_.coefficient[e] =
                    flow_coefficient(blocks_.coefficient[e], block_sums[blocks_.word[e] & source_mask], alpha);
        }
    });
}

void BlocksPerLink::flow_into(unsigned member, const double* score, double* flow) const
{
    const std::uint32_t source_mask = blocks_.source_bits();
    const double* coefficient = blocks_.coefficient.data();
    add_block_flows(blocks_, member, first_target_[member], first_target_[member + 1], score, flow,
                    [=](std::size_t e, const double* block_score, std::uint32_t w) {
                        return coefficient[e] * block_score[w & source_mask];
                    });
}

void BlocksPerLink::flow_into(unsigned member, const double* score, std::size_t k, double* flow) const
{
    add_flows_of_rankings(member, score, k, flow,
                          [&](std::size_t e, std::size_t) { return blocks_.coefficient[e]; });
}

// The per-source values are moved out of blocks_, which the base class has already filled; from
// here on they are read through coefficients_ only.
BlocksPerSource::BlocksPerSource(LinkBlocks blocks, std::vector<std::size_t> first_target, ThreadTeam& team)
    : BlockFlow(std::move(blocks), std::move(first_target), team),
      coefficients_(std::move(blocks_.source_coefficient)), product_(allocate_team_array<double>(blocks_.n))
{
}

std::vector<double> BlocksPerSource::out_weight_sums() const
{
    const double* weight = coefficients_.values().data();
    return sum_over_blocks(
        [=](std::size_t, std::uint32_t s, std::size_t first_source) { return weight[first_source + s]; });
}

void BlocksPerSource::make_coefficients(const std::vector<double>& sums, double alpha)
{
    coefficients_.make_coefficients(sums, alpha, team_, members());
}

// Must run for the current scores before the single-ranking flow_into, which reads the products
// made here.
void BlocksPerSource::prepare(const double* score) const
{
    team_.for_each_share(blocks_.n, members(),
                         [&](Share sources) { coefficients_.multiply(score, product_.data(), sources); });
}

// The score argument goes unused: the multiplication was done once per source, leaving one lookup
// and one add per link.
void BlocksPerSource::flow_into(unsigned member, const double*, double* flow) const
{
    const std::uint32_t source_mask = blocks_.source_bits();
    add_block_flows(blocks_, member, first_target_[member], first_target_[member + 1], product_.data(), flow,
                    [=](std::size_t, const double* block_product, std::uint32_t w) {
                        return block_product[w & source_mask];
                    });
}

// Multiplies at each link instead of using product_, which has room for one ranking only, so it
// does not depend on prepare.
void BlocksPerSource::flow_into(unsigned member, const double* score, std::size_t k, double* flow) const
{
    const double* coefficient = coefficients_.data();
    add_flows_of_rankings(member, score, k, flow, [=](std::size_t, std::size_t s) { return coefficient[s]; });
}

}  // namespace quorl

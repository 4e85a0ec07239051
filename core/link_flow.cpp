/*
 * Computes, for every target, the sum of its in-links' coefficients times their sources' scores,
 * over one of two layouts fixed at construction: sorted columns or blocks of sources. The caller
 * may read out_weight_sums and hand it to make_coefficients, which overwrites the stored weights;
 * after that, each step runs prepare and then flow_into. Every parallel pass gives each output
 * entry to exactly one member, so no locks are needed and the order of additions stays fixed.
 */
#include "core/link_flow.h"

#include <algorithm>

#include "core/failure.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

// A negative index would wrap to a huge size, so the matrix's signed indices must be 0 or more.
std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

// The members get about as many links each.
LinkFlow::LinkFlow(SMat am, ThreadTeam& team, unsigned members, int wanted_shift, int step_bits)
    : team_(team), first_target_(split_by_entries(am.pointr, members))
{
    // first_target_ was split from am.pointr in the initializer list, before either branch moves
    // am away; both layouts share that split.
    const int shift = block_shift(index(am.cols), am.value.size(), wanted_shift);
    if (shift == 0) {
        sort_columns_by_row(am);
        columns_ = std::move(am);
        return;
    }
    // From here on columns_ stays empty, so each method must test blocked_ before it touches
    // either layout.
    blocked_ = true;
    blocks_ = cut_into_blocks(std::move(am), shift, step_bits, first_target_, team_);
    first_block_ = split_blocks_by_links(blocks_, members);
    if (blocks_.coefficients_per_source()) product_ = allocate_team_array<double>(blocks_.n);
}

// Over the blocks, each member takes whole blocks, so whole sources, and
// meets each source's links in the order of its out-links: a block lists them
// by target and, within a target, stably sorted by source. Over the columns,
// sorted by source just as stably, each member walks every link for the
// sources of its own range.
std::vector<double> LinkFlow::out_weight_sums() const
{
    auto sums = allocate_array<double>(blocked_ ? blocks_.n : index(columns_.rows));
    const unsigned count = members();
    team_.run(count, [&](unsigned member) {
        if (!blocked_) {
            const Share share = share_of(sums.size(), member, count);
            for (std::size_t e = 0; e < columns_.value.size(); ++e) {
                const auto s = index(columns_.rowind[e]);
                // The range test leaves each sum to one writer, at the price of every member
                // reading all the links.
                if (s >= share.first && s < share.end) sums[s] = sums[s] + columns_.value[e];
            }
            return;
        }
        const std::uint32_t source_mask = blocks_.source_bits();
        for (std::size_t b = first_block_[member]; b < first_block_[member + 1]; ++b) {
            // Words hold sources relative to their block, so the base moves with it: at shift 15,
            // block 2 starts at source 65536, and low bits of 5 mean source 65541.
            double* block_sums = sums.data() + (b << blocks_.shift);
            const std::size_t end = blocks_.block_start[b + 1];
            if (blocks_.coefficients_per_source()) {
                const double* weight = blocks_.source_coefficient.data() + (b << blocks_.shift);
                for (std::size_t e = blocks_.block_start[b]; e < end; ++e) {
                    const std::uint32_t s = blocks_.word[e] & source_mask;
                    // The weight is added once per link, not multiplied by a link count, which
                    // could round differently: ten additions of 0.1 give 0.9999999999999999, while
                    // 10 * 0.1 gives 1.
                    block_sums[s] = block_sums[s] + weight[s];
                }
            } else {
                for (std::size_t e = blocks_.block_start[b]; e < end; ++e) {
                    const std::uint32_t s = blocks_.word[e] & source_mask;
                    block_sums[s] = block_sums[s] + blocks_.coefficient[e];
                }
            }
        }
    });
    return sums;
}

namespace {

double flow_coefficient(double weight, double out_weight_sum, double alpha)
{
    // With weight 2, sum 8 and alpha 0.85 the coefficient is 0.85 * 0.25 = 0.2125.
    return is_dangling(out_weight_sum) ? 0.0 : alpha * (weight / out_weight_sum);
}

}  // namespace

// Each member takes its share of the links, or of the sources that keep one
// weight for all their links.
void LinkFlow::make_coefficients(const std::vector<double>& sums, double alpha)
{
    // Works in place, so the sums must be taken first, and a second call would scale coefficients
    // as if they were weights. sums needs an entry for each source.
    const unsigned count = members();
    team_.run(count, [&](unsigned member) {
        if (!blocked_) {
            const Share share = share_of(columns_.value.size(), member, count);
            for (std::size_t e = share.first; e < share.end; ++e)
                columns_.value[e] = flow_coefficient(columns_.value[e], sums[index(columns_.rowind[e])], alpha);
        } else if (blocks_.coefficients_per_source()) {
            const Share share = share_of(blocks_.n, member, count);
            for (std::size_t s = share.first; s < share.end; ++s)
                blocks_.source_coefficient[s] = flow_coefficient(blocks_.source_coefficient[s], sums[s], alpha);
        } else {
            const std::uint32_t source_mask = blocks_.source_bits();
            for (std::size_t b = first_block_[member]; b < first_block_[member + 1]; ++b) {
                const double* block_sums = sums.data() + (b << blocks_.shift);
                for (std::size_t e = blocks_.block_start[b]; e < blocks_.block_start[b + 1]; ++e)
                    blocks_.coefficient[e] =
                        flow_coefficient(blocks_.coefficient[e], block_sums[blocks_.word[e] & source_mask], alpha);
            }
        }
    });
}

void LinkFlow::flow_into(const double* score, double* flow) const
{
    // The products must be complete before any member starts, since a member's targets can draw on
    // sources from every share. flow must not overlap score, which members may still be reading
    // while others write.
    prepare(score);
    team_.run(members(), [&](unsigned member) { flow_into(member, score, flow); });
}

void LinkFlow::prepare(const double* score) const
{
    // Also returns for the column layout, whose blocks_ is empty. Otherwise product_ is
    // overwritten even though the method is const, so two steps must not run at once on one
    // LinkFlow.
    if (!coefficients_per_source()) return;
    team_.for_each_share(blocks_.n, members(), [&](Share sources) {
        for (std::size_t s = sources.first; s < sources.end; ++s)
            product_[s] = blocks_.source_coefficient[s] * score[s];
    });
}

void LinkFlow::flow_into(unsigned member, const double* score, double* flow) const
{
    if (blocked_) flow_blocked(member, score, flow);
    else flow_unblocked(member, score, flow);
}

void LinkFlow::flow_unblocked(unsigned member, const double* score, double* flow) const
{
    const std::int64_t* start = columns_.pointr.data();
    const std::int64_t* source = columns_.rowind.data();
    const double* coefficient = columns_.value.data();
    const std::size_t links = columns_.value.size();
    for (std::size_t t = first_target_[member]; t < first_target_[member + 1]; ++t) {
        double sum = 0.0;
        for (auto e = index(start[t]); e < index(start[t + 1]); ++e) {
            // The columns have no spare entries at their end, unlike the blocks' words, hence the
            // bound check. The look-ahead runs on into later targets' links, which suits short
            // columns.
            if (e + prefetch_distance < links) __builtin_prefetch(&score[source[e + prefetch_distance]]);
            sum = coefficient[e] * score[source[e]] + sum;
        }
        // A target without in-links gets 0.0, so flow needs no clearing beforehand.
        flow[t] = sum;
    }
}

void LinkFlow::flow_blocked(unsigned member, const double* score, double* flow) const
{
    // At shift 15 the mask is 32767: the word 98309 = 3 * 32768 + 5 steps the target on by 3 and
    // names source 5 of the block.
    const std::uint32_t source_mask = blocks_.source_bits();
    if (!blocks_.coefficients_per_source()) {
        const double* coefficient = blocks_.coefficient.data();
        add_block_flows(blocks_, member, first_target_[member], first_target_[member + 1], score, flow,
                        [=](std::size_t e, const double* block_score, std::uint32_t w) {
                            return coefficient[e] * block_score[w & source_mask];
                        });
        return;
    }
    // product_ stands in for the scores, already multiplied by prepare, so each link costs a load
    // and an addition. Without a prepare for the current score, this would add an earlier step's
    // products.
    add_block_flows(blocks_, member, first_target_[member], first_target_[member + 1], product_.data(), flow,
                    [=](std::size_t, const double* block_product, std::uint32_t w) {
                        return block_product[w & source_mask];
                    });
}

}  // namespace quorl

// The link flow over the links cut into blocks of sources
// (core/link_blocks.h), for scores that outgrow the caches: each block's
// scores stay in the cache while its links stream past, and the blocks add
// the same terms in the same order as am's columns sorted by source.
#pragma once

#include "core/link_flow.h"

namespace quorl {

// What both block routes share: the blocks, built by the members from the
// links into their own targets, and the members' shares of whole blocks,
// about as many links each, for the work done per source.
class BlockFlow : public LinkFlow {
public:
    std::size_t blocks() const override { return blocks_.blocks; }

protected:
    BlockFlow(LinkBlocks blocks, std::vector<std::size_t> first_target, ThreadTeam& team);

    // sums[s] = the sum over the out-links of each source s, in their order
    // in the blocks (by target, then stably by source, as over the columns),
    // of weight(e, s within its block, the block's first source); each
    // member takes whole blocks, so whole sources.
    template <class Weight>
    std::vector<double> sum_over_blocks(Weight weight) const;
    // The flows of k rankings side by side into the targets of `member`:
    // each link e from source s adds coefficient(e, s) times each ranking's
    // score of s, block by block.
    template <class Coefficient>
    void add_flows_of_rankings(unsigned member, const double* score, std::size_t k, double* flow,
                               Coefficient coefficient) const;

    LinkBlocks blocks_;
    std::vector<std::size_t> first_block_;  // per member, and the end
};

// Each link keeps its own coefficient beside its word.
class BlocksPerLink final : public BlockFlow {
public:
    BlocksPerLink(LinkBlocks blocks, std::vector<std::size_t> first_target, ThreadTeam& team);

    std::vector<double> out_weight_sums() const override;
    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha) override;
    bool coefficients_per_source() const override { return false; }
    void flow_into(unsigned member, const double* score, double* flow) const override;
    void flow_into(unsigned member, const double* score, std::size_t k, double* flow) const override;
    using LinkFlow::flow_into;
};

// The links keep only their words; the sources hold the coefficients.
class BlocksPerSource final : public BlockFlow {
public:
    BlocksPerSource(LinkBlocks blocks, std::vector<std::size_t> first_target, ThreadTeam& team);

    std::vector<double> out_weight_sums() const override;
    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha) override;
    bool coefficients_per_source() const override { return true; }
    void prepare(const double* score) const override;
    void flow_into(unsigned member, const double* score, double* flow) const override;
    void flow_into(unsigned member, const double* score, std::size_t k, double* flow) const override;
    using LinkFlow::flow_into;

private:
    SourceCoefficients coefficients_;
    mutable TeamArray<double> product_;  // per source: its coefficient times its score
};

}  // namespace quorl

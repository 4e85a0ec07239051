// The link flow over am's own columns, each sorted by source: a coefficient
// per link, and 64-bit indices, for collections whose resources or links
// outgrow the 32-bit indices of the other routes (core/link_flow.h).
#pragma once

#include "core/link_flow.h"

namespace quorl {

class ColumnFlow final : public LinkFlow {
public:
    ColumnFlow(SMat am, ThreadTeam& team, unsigned members);

    std::vector<double> out_weight_sums() const override;
    void make_coefficients(const std::vector<double>& out_weight_sums, double alpha) override;
    bool coefficients_per_source() const override { return false; }
    void flow_into(unsigned member, const double* score, double* flow) const override;
    using LinkFlow::flow_into;
    void flow_into(unsigned member, const double* score, std::size_t k, double* flow) const override;

private:
    SMat columns_;  // am, each column in ascending source order
};

}  // namespace quorl

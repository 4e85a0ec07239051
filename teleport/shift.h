// The latent query shift: how far each resource's standing in the dominant
// latent dimension of rm moves when the resources tied to the query weigh a
// thousand times more.
//
// The latent magnitude of resource i is |sigma_1 u_1[i]| from the rank-1 SVD.
// The boosted resources are those close to the query and the ceil(n / 100)
// with the highest hitscores; every stored weight of each is multiplied by
// 1000 once. The shift vector is |after - before|, normalised to sum to 1.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/idouble.h"
#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/gram.h"
#include "teleport/svd.h"

namespace quorl {

// How many resources of the hitscore order are boosted: ceil(n * 0.01).
std::size_t boost_count(std::size_t n);

// One flag per resource: 1 for the boosted ones.
std::vector<char> boosted_resources(std::size_t n, std::span<const std::size_t> close_resources,
                                    std::span<const idouble> hitscore_order);

// The Gram operator of rm with every stored weight of a boosted resource
// multiplied by 1000, made from `plain`, rm's own (teleport/gram.h). Refuses
// (exit status 1) a boosted weight beyond the double range.
std::unique_ptr<GramOperator> boosted_gram(std::unique_ptr<GramOperator> plain, const SMat& rm,
                                           const std::vector<char>& boosted, ThreadTeam& team);

// The subspace of Spectra's solver for the boosted SVD (teleport/svd.h),
// sized by the boosted rows. Their weights, a thousand times the others',
// dominate the boosted matrix, so where their own second singular value
// stands close to the first, the boosted matrix's will too, and the solver
// keeps a wide subspace. Their own matrix is looked at, at the cost of
// `products` products with it, where it holds at most an eighth of rm's
// stored values.
struct BoostedSubspace {
    int size = default_subspace;
    std::size_t products = 0;
};
BoostedSubspace boosted_subspace(const SMat& rm, const std::vector<char>& boosted, ThreadTeam& team);

// Refuses (exit status 1) a bundle in which the boost moves no magnitude
// beyond the SVD's rounding, where the shift vector would be 0/0 or noise.
// The SVDs share their products among the members of `team` that rm's size
// pays for, for the same bits on every team.
std::vector<double> make_shift_vector(const SMat& rm, std::size_t n, std::span<const std::size_t> close_resources,
                                      std::span<const idouble> hitscore_order, ThreadTeam& team);

}  // namespace quorl

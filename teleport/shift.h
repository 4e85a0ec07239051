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
#include "teleport/gram_guide.h"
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

// How the boosted SVD looks for its answer (teleport/svd.h). The boosted
// rows' weights, a thousand times the others', dominate the boosted Gram
// matrix G. Where rm is tall and they hold at most an eighth of its stored
// values, their own Gram matrix plus the plain SVD's rank-1 term (what the
// other rows add, roughly) make a guide to G whose products cost little;
// its dominant eigenvector, roughly (a few dozen of its products), is where
// the guided route (teleport/gram_guide.h) starts, and that route takes a
// few products of G where Spectra's Lanczos solver takes 14 to over 100.
//
// Where rm is wide, the boosted rows' own Gram matrix is looked at instead,
// and where its two leading eigenvalues stand close, so do G's, and
// Spectra's Lanczos solver keeps a wide subspace. Elsewhere it keeps its
// default one.
class BoostedRoute {
public:
    // `gram` is the boosted rm's operator, `plain` the SVD of rm itself.
    BoostedRoute(const SMat& rm, const std::vector<char>& boosted, const SVDRec& plain, const GramOperator& gram,
                 ThreadTeam& team);

    bool guided() const { return guided_; }
    int subspace() const { return subspace_; }
    // The products of the cheap operators so far: the look's, and on the
    // guided route those of its corrections.
    std::size_t cheap_products() const { return guide_ == nullptr ? look_products_ : guide_->products(); }
    // The boosted rm's rank-1 SVD over `gram`, by this route.
    SVDRec svd(const GramOperator& gram) const;

private:
    void look_at_guide(const SMat& rows, const SVDRec& plain, const GramOperator& gram, ThreadTeam& team);
    void look_at_rows(const SMat& rows, ThreadTeam& team);

    std::unique_ptr<GramGuide> guide_;
    RoughTop top_;
    bool guided_ = false;
    int subspace_ = default_subspace;
    std::size_t look_products_ = 0;
};

// Refuses (exit status 1) a bundle in which the boost moves no magnitude
// beyond the SVD's rounding, where the shift vector would be 0/0 or noise.
// The SVDs share their products among the members of `team` that rm's size
// pays for, for the same bits on every team.
std::vector<double> make_shift_vector(const SMat& rm, std::size_t n, std::span<const std::size_t> close_resources,
                                      std::span<const idouble> hitscore_order, ThreadTeam& team);

}  // namespace quorl

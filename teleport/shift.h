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
// multiplied by 1000, made from `plain`, rm's own, where it is given
// (teleport/gram.h). Refuses
// (exit status 1) a boosted weight beyond the double range.
std::unique_ptr<GramOperator> boosted_gram(std::unique_ptr<GramOperator> plain, const SMat& rm,
                                           const std::vector<char>& boosted, ThreadTeam& team);

// The one place that picks the boosted SVD's solver (teleport/svd.h). The
// boosted rows' weights, a thousand times the others', dominate the boosted
// Gram matrix G. Where rm is tall and they hold at most an eighth of its
// stored values, their own Gram matrix plus the plain SVD's rank-1 term
// (what the other rows add, roughly) make a guide to G whose products cost
// little, and the guided search (teleport/gram_guide.h) takes a few
// products of G where Spectra's Lanczos solver takes 14 to over 100.
//
// Where rm is wide, the boosted rows' own Gram matrix is looked at instead,
// and where its two leading eigenvalues stand close, so do G's, and
// Spectra's Lanczos solver keeps a wide subspace. Elsewhere it keeps its
// default one, and where G is tiny it is formed densely.
class BoostedRoute {
public:
    // `gram` is the boosted rm's operator, `plain` the SVD of rm itself.
    BoostedRoute(const SMat& rm, const std::vector<char>& boosted, const SVDRec& plain, const GramOperator& gram,
                 ThreadTeam& team);

    const TopSolver& solver() const { return *solver_; }
    // The guided search, where the route takes it.
    const GuidedSolver* guided() const { return guided_; }
    int subspace() const { return subspace_; }
    // The products of the cheap operators so far: the look's, and on the
    // guided route those of the guide.
    std::size_t cheap_products() const { return guided_ == nullptr ? look_products_ : guided_->guide().products(); }
    // The boosted rm's rank-1 SVD over `gram`, by this route.
    SVDRec svd(const GramOperator& gram, SvdTrace* trace = nullptr) const { return rank1_svd(gram, *solver_, trace); }

private:
    std::unique_ptr<TopSolver> solver_;
    const GuidedSolver* guided_ = nullptr;
    int subspace_ = default_subspace;
    std::size_t look_products_ = 0;
};

// The half of the shift that no query changes: rm's own rank-1 SVD and the
// latent magnitudes it gives. Many queries of one rm share it.
struct PlainLatent {
    SVDRec svd;
    std::vector<double> magnitudes;
};
PlainLatent plain_latent(const GramOperator& gram);
PlainLatent plain_latent(const SMat& rm, ThreadTeam& team);

// The latent magnitudes of rm's resources before and after the boost of the
// `boosted` ones, from the two rank-1 SVDs, and how the second was found.
// The SVDs share their products among the members of `team` that rm's size
// pays for, for the same bits on every team.
struct LatentMagnitudes {
    std::vector<double> before, after;
    std::size_t boosted_products = 0;  // the boosted SVD's products of its Gram matrix
    std::size_t cheap_products = 0;    // and of the cheap operators (BoostedRoute)
    int subspace = default_subspace;   // Spectra's, where it is not guided
    bool guided = false;               // the guided search ran
    bool guided_answer = false;        // and the check took its answer
};
LatentMagnitudes latent_magnitudes(const SMat& rm, const std::vector<char>& boosted, ThreadTeam& team);
// The same from rm's PlainLatent, made already: the same bits.
LatentMagnitudes latent_magnitudes(const SMat& rm, const std::vector<char>& boosted, const PlainLatent& plain,
                                   ThreadTeam& team);

// Refuses (exit status 1) a bundle in which the boost moves no magnitude
// beyond the SVD's rounding, where the shift vector would be 0/0 or noise.
// Makes rm's PlainLatent unless `plain` is given: the same bits either way.
std::vector<double> make_shift_vector(const SMat& rm, std::size_t n, std::span<const std::size_t> close_resources,
                                      std::span<const idouble> hitscore_order, ThreadTeam& team,
                                      const PlainLatent* plain = nullptr);

}  // namespace quorl

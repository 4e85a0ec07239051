// The guided search for the dominant eigenvector of a Gram matrix G, for
// the rank-1 SVD (teleport/svd.h): a Davidson loop whose correction step
// uses a guide C close to G whose products cost little (teleport/gram.h).
//
// Each step takes the Rayleigh-Ritz pair (theta, u) of G on the search
// space, from the space's products with G, by Eigen's dense solver; then
// solves the correction equation with C in G's place,
//
//     (I - u u') (C - theta I) (I - u u') t = -(G u - theta u),   t orthogonal to u,
//
// roughly, by MINRES over C's products, and adds t to the space at the
// cost of one product of G. Where C stands close to G, each product of G
// cuts the residual by about C's distance from G over G's gap between its
// two leading eigenvalues, far more than a Lanczos step does where that gap
// is small. Nothing here depends on a team's size: the products share their
// work as their operators do, the work on vectors as teleport/team_vector.h
// does.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <memory>

#include "teleport/gram.h"
#include "teleport/svd.h"
#include "teleport/top_look.h"

namespace quorl {

// How far the guided search goes.
struct GuidedSearch {
    double tolerance = 0.0;    // it ends at a residual of at most this
    double acceptable = 0.0;   // and at a residual of at most this that no longer halves from one step
                               // to the next: the rounding of the products holds it there
    int steps = 0;             // it makes at most this many products of G
    int correction_steps = 0;  // and each correction at most this many of the guide
};

// How the guided search ended.
enum class GuidedExit {
    settled,          // at the tolerance
    stopped_halving,  // at an acceptable residual that no longer halves
    out_of_steps,     // after its products of G
    no_direction,     // the correction added nothing to the search space
    no_start,         // the start was empty or not of G's order
};

// The exit's name, for the bench and the fuzz target's counts.
const char* exit_name(GuidedExit exit);

struct GuidedResult {
    Eigen::VectorXd vector;  // the last Ritz vector, unchecked; empty for no_start
    GuidedExit exit = GuidedExit::no_start;
};

// G's dominant eigenvector by the Davidson loop with the guide's correction,
// from `start` (roughly C's dominant eigenvector), as far as `search` says.
GuidedResult guided_search(const GramOperator& gram, const SymmetricOperator& guide, const Eigen::VectorXd& start,
                           const GuidedSearch& search);

// The guided search as a solver: from the guide's rough dominant
// eigenvector, to a residual that the guide's top eigenvalue scales; where
// the check refuses its answer, Spectra's Lanczos solver takes over on a
// subspace wide enough for a top that stands close.
class GuidedSolver final : public TopSolver {
public:
    // The guide's products and the look's work are shared on `team`.
    GuidedSolver(std::unique_ptr<GramGuide> guide, ThreadTeam& team);

    Eigen::VectorXd top_eigenvector(const GramOperator& gram) const override;
    const TopSolver* fallback() const override { return &lanczos_; }

    const GramGuide& guide() const { return *guide_; }
    // How the last search ended.
    GuidedExit last_exit() const { return last_exit_; }

private:
    std::unique_ptr<GramGuide> guide_;
    TopLook top_;
    LanczosSolver lanczos_;
    mutable GuidedExit last_exit_ = GuidedExit::no_start;
};

}  // namespace quorl
